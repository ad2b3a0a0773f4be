#include "packages/pxgit/tmp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/testing/temp_dir_test.h"

namespace px::pxgit {
namespace {

// TempDirTest saves and restores TMPDIR and PXTMPDIR; the other names are restored here.
class TmpDirTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    TempDirTest::TearDown();
  }
  static void setAll(const std::map<std::string, const char*>& values) {
    for (const char* name : kNames) {
      auto it = values.find(name);
      if (it == values.end()) unsetenv(name);
      else setenv(name, it->second, 1);
    }
  }
  static constexpr const char* kNames[] = {"PXTMPDIR", "PXDIR", "TMPDIR", "TMP", "TEMP"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(TmpDirTest, VariablePrecedence) {
  const struct {
    const char* label;
    std::map<std::string, const char*> env;
    const char* wantTmp;
    const char* wantPendrix;
  } cases[] = {
      {"nothing set", {}, "/tmp", "/tmp/pendrix"},
      {"TMPDIR first", {{"TMPDIR", "/a"}, {"TMP", "/b"}, {"TEMP", "/c"}}, "/a", "/a/pendrix"},
      {"empty TMPDIR skipped", {{"TMPDIR", ""}, {"TMP", "/b"}, {"TEMP", "/c"}}, "/b", "/b/pendrix"},
      {"TEMP last", {{"TEMP", "/c"}}, "/c", "/c/pendrix"},
      {"trailing slash kept, joined path cleaned", {{"TMPDIR", "/a//b/"}}, "/a//b/", "/a/b/pendrix"},
      {"relative system dir", {{"TMPDIR", "rel/./x"}}, "rel/./x", "rel/x/pendrix"},
      {"PXTMPDIR as set, no pendrix added", {{"PXTMPDIR", "/p/x/"}, {"PXDIR", "/q"}, {"TMPDIR", "/a"}},
       "/a", "/p/x/"},
      {"empty PXTMPDIR falls to PXDIR", {{"PXTMPDIR", ""}, {"PXDIR", "/q//r"}}, "/tmp", "/q//r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setAll(c.env);
    EXPECT_EQ(getTmpDir(), c.wantTmp);
    EXPECT_EQ(getPendrixTmpDir(), c.wantPendrix);
  }
}

}  // namespace
}  // namespace px::pxgit
