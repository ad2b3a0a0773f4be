#include "pendrix-mcp-launcher/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/json.h"

namespace px::mcp {
namespace {

// The merge of inherited entries with the members of envJson (a JSON object), as strings.
std::vector<std::string> merged(const std::vector<const char*>& inherited, const char* envJson) {
  Result<JsonDocument> env = readJson(envJson);
  EXPECT_TRUE(env) << envJson;
  if (!env) return {};
  std::vector<const char*> list = inherited;
  list.push_back(nullptr);
  StartEnvironment got = environment(list.data(), env->members());
  std::vector<std::string> out;
  for (const char* entry : got.entries.strings()) out.emplace_back(entry);
  return out;
}

TEST(Environment, Merge) {
  const struct {
    const char* why;
    std::vector<const char*> inherited;
    const char* env;
    std::vector<std::string> survivors;  // in inherited order
    std::vector<std::string> appended;   // any order
  } cases[] = {
      {"nothing registered: all pass, entries without = and repeats included",
       {"A=1", "NOEQ", "A=2", "B="}, "{}", {"A=1", "NOEQ", "A=2", "B="}, {}},
      {"registered PATH replaces the inherited one and comes after the survivors",
       {"A=1", "PATH=/usr/bin", "B=2"}, R"({"PATH":"/opt/bin"})", {"A=1", "B=2"}, {"PATH=/opt/bin"}},
      {"names differing in letter case are different variables",
       {"path=/a"}, R"({"PATH":"/b"})", {"path=/a"}, {"PATH=/b"}},
      {"an entry without = is dropped when its whole text is a registered name",
       {"FOO", "FO"}, R"({"FOO":"v"})", {"FO"}, {"FOO=v"}},
      {"the empty name: registered as =x, and inherited entries starting with = drop",
       {"=C:=C:\\", "=", "A=1"}, R"({"":"x"})", {"A=1"}, {"=x"}},
      {"a name holding = is taken whole; the inherited name ends at the first =",
       {"A=B=z"}, R"({"A=B":"c"})", {"A=B=z"}, {"A=B=c"}},
      {"a registered ELECTRON_RUN_AS_NODE passes, the inherited one never",
       {"ELECTRON_RUN_AS_NODE=0"}, R"({"ELECTRON_RUN_AS_NODE":"1"})", {}, {"ELECTRON_RUN_AS_NODE=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> got = merged(c.inherited, c.env);
    ASSERT_EQ(got.size(), c.survivors.size() + c.appended.size());
    std::vector<std::string> head(got.begin(), got.begin() + c.survivors.size());
    std::vector<std::string> tail(got.begin() + c.survivors.size(), got.end());
    std::vector<std::string> wantTail = c.appended;
    std::sort(tail.begin(), tail.end());
    std::sort(wantTail.begin(), wantTail.end());
    EXPECT_EQ(head, c.survivors);
    EXPECT_EQ(tail, wantTail);
  }
}

// Which inherited names count as ELECTRON_RUN_AS_NODE under simple case folding.
TEST(Environment, DropsElectronRunAsNodeInAnyCase) {
  const struct {
    const char* entry;
    bool dropped;
  } cases[] = {
      {"ELECTRON_RUN_AS_NODE=1", true},
      {"electron_run_as_node=1", true},
      {"Electron_Run_As_Node=", true},
      {"ELECTRON_RUN_AS_NODE", true},                    // no "=": the whole entry is the name
      {"ELECTRON_RUN_A\xC5\xBF_NODE=1", true},           // U+017F long s folds to s
      {"ELECTRON_RUN_A\xC5\xBF\xC5\xBF_NODE=1", false},  // but it is still one letter
      {"ELECTRON_RUN_A\xE2\x84\xAA_NODE=1", false},      // U+212A Kelvin folds to k, not s
      {"ELECTRON_RUN_A\xC5_NODE=1", false},              // truncated sequence
      {"ELECTRON_RUN_A\xC5\xBF", false},                 // ends early
      {"ELECTRON_RUN_AS_NODE\xC5\xBF=1", false},         // one character too many
      {"ELECTRON_RUN_A\xC0\xF3_NODE=1", false},          // overlong s is invalid UTF-8
      {"\xEF\xBC\xA5LECTRON_RUN_AS_NODE=1", false},      // fullwidth E folds to fullwidth e
      {"ELECTRON-RUN-AS-NODE=1", false},
      {"ELECTRON_RUN_AS_NOD=1", false},
      {"ELECTRON_RUN_AS_NODES=1", false},
      {"XELECTRON_RUN_AS_NODE=1", false},
      {"=ELECTRON_RUN_AS_NODE", false},                  // the name is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::vector<std::string> got = merged({c.entry}, "{}");
    EXPECT_EQ(got.empty(), c.dropped);
  }
}

}  // namespace
}  // namespace px::mcp
