/*
 * Checks both directory lookups against a table of environments. The fixture saves the five
 * variables before each test and puts them back afterwards, so a case may overwrite them freely;
 * setAll() gives every case a complete environment of its own.
 */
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
  // The base runs first here and last in TearDown(), so the values saved are those in force after
  // its set-up, and its own restoring has the final word.
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // Copied into a string because setenv() may invalidate the pointer; nullopt keeps an unset
      // variable apart from an empty one.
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
  // Names missing from the map are unset, so nothing leaks in from the previous case or the
  // caller's environment.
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
  const std::optional<std::string> cwd = "/w/d";
  const std::optional<std::string> unknown;
  const struct {
    const char* label;
    std::map<std::string, const char*> env;
    std::optional<std::string> workingDir;
    // Checked in every case, also where a product variable decides: with PXTMPDIR "/p/x/" and
    // TMPDIR "/a", getTmpDir() still gives "/a".
    const char* wantTmp;
    // Shows where cleaning happens: TMPDIR "/a//b/" becomes "/a/b/pendrix" by joining, but PXDIR
    // "/q//r" comes back untouched.
    const char* wantPendrix;
  } cases[] = {
      {"nothing set", {}, cwd, "/tmp", "/tmp/pendrix"},
      {"TMPDIR first", {{"TMPDIR", "/a"}, {"TMP", "/b"}, {"TEMP", "/c"}}, cwd, "/a", "/a/pendrix"},
      {"empty TMPDIR skipped", {{"TMPDIR", ""}, {"TMP", "/b"}, {"TEMP", "/c"}}, cwd, "/b", "/b/pendrix"},
      {"TEMP last", {{"TEMP", "/c"}}, cwd, "/c", "/c/pendrix"},
      {"trailing slash kept, joined path cleaned", {{"TMPDIR", "/a//b/"}}, cwd, "/a//b/", "/a/b/pendrix"},
      {"relative system dir behind the working dir", {{"TMPDIR", "rel/./x"}}, cwd, "/w/d/rel/./x",
       "/w/d/rel/x/pendrix"},
      {"relative system dir, working dir unknown", {{"TMP", "rel"}}, unknown, "rel", "rel/pendrix"},
      {"PXTMPDIR as set, no pendrix added", {{"PXTMPDIR", "/p/x/"}, {"PXDIR", "/q"}, {"TMPDIR", "/a"}}, cwd,
       "/a", "/p/x/"},
      {"empty PXTMPDIR falls to PXDIR", {{"PXTMPDIR", ""}, {"PXDIR", "/q//r"}}, cwd, "/tmp", "/q//r"},
      {"relative PXTMPDIR behind the working dir, not cleaned", {{"PXTMPDIR", "../p/"}}, cwd, "/tmp", "/w/d/../p/"},
      {"relative PXDIR", {{"PXDIR", "p"}}, std::string("/"), "/tmp", "/p"},
      {"relative PXTMPDIR, working dir unknown", {{"PXTMPDIR", "p"}}, unknown, "/tmp", "p"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them share the two checks below.
    SCOPED_TRACE(c.label);
    setAll(c.env);
    EXPECT_EQ(getTmpDir(c.workingDir), c.wantTmp);
    EXPECT_EQ(getPendrixTmpDir(c.workingDir), c.wantPendrix);
  }
}

}  // namespace
}  // namespace px::pxgit
