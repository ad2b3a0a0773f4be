/*
 * Checks the path to the registration file, the parsing of its text, the wording of errors and the
 * reading of the file, each by calling the function directly. Parsing is fed literal JSON and the
 * shared corpus, and its path argument merely turns up in the messages, so no registration file
 * has to exist for it; the descriptor test works on a real temporary file. Failures are compared
 * as whole message texts, built by the small helpers at the top, so a change of wording in the
 * implementation has to be repeated there.
 */
#include "pendrix-mcp-launcher/registration.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/testing/json_suite.h"
#include "common/testing/temp_dir_test.h"

namespace px::mcp {
namespace {

// A std::string copy, because kSetupHint is a string_view and operator+ does not join one to a
// std::string before C++26.
const std::string kHint(kSetupHint);

std::string invalidText(const std::string& path) { return path + " is not valid JSON. " + kHint; }
// This text carries its own advice in place of kHint, so a change of kSetupHint leaves it as it
// is.
std::string versionText(const std::string& path) {
  return path + " was written for a different version of this plugin. Update Pendrix Desktop and the plugin.";
}
std::string incompleteText(const std::string& path) { return path + " is incomplete. " + kHint; }

// The path is worked out from the text alone, so none of these folders has to exist. In
// "/a//b/./c/../" the double slash becomes one, "./" drops out and "c/.." cancels, which leaves
// "/a/b" in front of the fixed tail.
TEST(RegistrationPath, Table) {
  const struct {
    const char* home;
    const char* want;  // nullptr: the home error
  } cases[] = {
      {nullptr, nullptr},                                    // HOME unset
      {"", nullptr},                                         // HOME empty
      {"/Users/ann", "/Users/ann/.pendrix/claude-plugin.json"},
      {"/Users/ann/", "/Users/ann/.pendrix/claude-plugin.json"},    // one slash before .pendrix
      {"/a//b/./c/../", "/a/b/.pendrix/claude-plugin.json"},        // cleaned lexically
      {"home", "home/.pendrix/claude-plugin.json"},                 // relative stays relative
      {"/", "/.pendrix/claude-plugin.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    Result<std::string> got = registrationPath(c.home);
    if (c.want) {
      // ASSERT rather than EXPECT: got holds no string on failure, so the test must stop before
      // *got is read.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "The home folder could not be found ($HOME is not defined).");
    }
  }
}

// The rows pin the order of the verdicts: JSON syntax, then version, then the other members. The
// empty input has no version either, yet gives kInvalid, while "{}" gives kVersion. The version is
// compared as a number, so 1.0, 1e0 and 10e-1 pass. In args, 1 is a number of the wrong type
// (kIncomplete), but 1e400 is beyond the range of a double and spoils the whole text (kInvalid). A
// command must start with a slash; "~/x" is not expanded.
TEST(ParseRegistration, Rules) {
  enum Want { kOk, kVersion, kIncomplete, kInvalid };
  const struct {
    const char* json;
    Want want;
    const char* command;  // for kOk: the command that wins
  } cases[] = {
      {R"({"version":1,"command":"/bin/x","args":[],"env":{}})", kOk, "/bin/x"},
      {R"({"version":1.0,"command":"/bin/x","args":[],"env":{}})", kOk, "/bin/x"},
      {R"({"version":1e0,"command":"/bin/x","args":[],"env":{}})", kOk, "/bin/x"},
      {R"({"version":10e-1,"command":"/bin/x","args":[],"env":{}})", kOk, "/bin/x"},
      // Version wrong: tested before everything else, so the other members do not matter.
      {R"({"version":"1","command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":true,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":2,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":1.5,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":0.9999999999999999})", kVersion, nullptr},     // close is not equal
      {R"({"Version":1,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":null,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {R"({"version":1,"version":2,"command":"/bin/x","args":[],"env":{}})", kVersion, nullptr},
      {"{}", kVersion, nullptr},
      {"null", kVersion, nullptr},             // a top level that is no object has no members
      {"[]", kVersion, nullptr},
      {R"("version")", kVersion, nullptr},
      {"1", kVersion, nullptr},
      // Incomplete, in the order the members are tested.
      {R"({"version":1})", kIncomplete, nullptr},
      {R"({"version":1,"command":"bin/x","args":[],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"~/x","args":[],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"","args":[],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":null,"args":[],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":["/bin/x"],"args":[],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":null,"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":"a","env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":["a",1],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[null],"env":{}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":{"A":1}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":{"A":null}})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[]})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":null})", kIncomplete, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":[]})", kIncomplete, nullptr},
      // Not JSON at all.
      {"", kInvalid, nullptr},
      {" \t\r\n", kInvalid, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":{}} x)", kInvalid, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[1e400],"env":{}})", kInvalid, nullptr},
      {R"({"version":1,"command":"/bin/x","args":[],"env":{})", kInvalid, nullptr},
      // Later occurrence wins; unknown members are ignored wherever they stand.
      {R"({"command":"/first","version":1,"command":"/second","args":[],"env":{}})", kOk, "/second"},
      {R"({"x":[{"y":null}],"version":1,"command":"/bin/x","args":[],"env":{},"Command":5})", kOk, "/bin/x"},
  };
  const std::string path = "/h/.pendrix/claude-plugin.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // json is a C string, so the view passed here ends at its first NUL; a row with a raw NUL byte
    // would need an explicit length.
    Result<Registration> got = parseRegistration(path, c.json);
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(got) << got.error().message();
        // command is a view into the document that got owns, so it is read while got is alive. The
        // comparison is by content, not by pointer.
        EXPECT_EQ(got->command, c.command);
        break;
      case kVersion:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), versionText(path));
        break;
      case kIncomplete:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), incompleteText(path));
        break;
      case kInvalid:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), invalidText(path));
        break;
    }
  }
}

// Empty and repeated arguments survive, and so do environment names that are empty or contain "=".
// Nothing is filtered at this stage; only repeated environment names are merged.
TEST(ParseRegistration, KeepsArgumentsInOrderAndEnvironmentAsWritten) {
  const std::string json =
      R"({"version":1,"command":"/srv/mcp","args":["--stdio","","a\u0000b","--stdio"],)"
      R"("env":{"A":"1","":"x","B=C":"d","A":"2","E":""}})";
  Result<Registration> got = parseRegistration("p", json);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->command, "/srv/mcp");
  std::vector<std::string> args;
  for (const JsonValue& arg : got->args) args.emplace_back(arg.asString());
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and hold
  // just "a".
  EXPECT_EQ(args, (std::vector<std::string>{"--stdio", "", std::string("a\0b", 3), "--stdio"}));
  // A vector of pairs rather than a map, so that a wrong order or a name left in twice would show.
  std::vector<std::pair<std::string, std::string>> env;
  for (const JsonMember& m : got->env) env.emplace_back(m.name(), m.value().asString());
  // Five members go in and four come out: A keeps the place of its first occurrence but has the
  // value of its last, "2".
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"A", "2"}, {"", "x"}, {"B=C", "d"}, {"E", ""}}));
  // What the reader does not keep is checked but not held: other members, nested containers.
  Result<Registration> nested =
      parseRegistration("p", R"({"x":[[1]],"version":1,"command":"/c","args":[["a"],{}],"env":{"A":{"B":"c"}}})");
  // The text is valid JSON with version 1 and an absolute command, so it gets as far as args,
  // whose array and object elements make it incomplete rather than invalid.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), incompleteText("p"));
}

// Every case of the shared JSON corpus: "invalid" gives the invalid-JSON text, "valid" (none has a
// usable version) the different-version text.
TEST(ParseRegistration, JsonSuite) {
  const std::string path = "/h/.pendrix/claude-plugin.json";
  std::vector<testing::SuiteCase> cases = testing::jsonSuiteCases(PX_JSON_SUITE, "expected-registration.tsv");
  // Pins the size of the corpus: with a lost or shortened list the loop below would check less, or
  // nothing, and still pass.
  EXPECT_EQ(cases.size(), 370u);
  for (const testing::SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Registration> got = parseRegistration(path, c.bytes);
    ASSERT_FALSE(got);
    // Without this check a misspelt outcome in the list would silently count as "invalid" in the
    // next line's choice.
    ASSERT_TRUE(c.outcome == "valid" || c.outcome == "invalid") << c.outcome;
    EXPECT_EQ(got.error().message(), c.outcome == "valid" ? versionText(path) : invalidText(path));
  }
}

// The wanted texts leave out the call and path given to sysError and start in lower case. The last
// row keeps its capitals, which shows that an error's own text is not lowered.
TEST(Underlying, Table) {
  const struct {
    Error error;
    const char* want;
  } cases[] = {
      {sysError("open", "/h/x", ELOOP), "too many levels of symbolic links"},
      {sysError("open", "/h/x", ENOTDIR), "not a directory"},
      {sysError("open", "/h/x", EACCES), "permission denied"},
      {bareSysError(ENOEXEC), "exec format error"},
      {Error("Already Finished"), "Already Finished"},  // no errno: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(underlying(c.error), c.want);
  }
}

class ReadRegistrationText : public testing::TempDirTest {
 protected:
  // The count includes ".", ".." and the descriptor opendir itself uses, so it is meaningful only
  // in comparison with another count made the same way. It is 0 when the folder cannot be opened.
  static size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }
};

// The descriptor lives only within the read, whichever way it ends.
TEST_F(ReadRegistrationText, ClosesTheFileOnEveryWayOut) {
  const std::string file = path("reg.json");
  const struct {
    mode_t mode;
    std::string content;
    bool ok;
  } cases[] = {
      {0600, "{}", true},
      {0644, "{}", false},                                          // permission test fails
      {0600, std::string(kMaxRegistrationBytes + 1, ' '), false},  // too long
  };
  for (const auto& c : cases) {
    // The mode is printed in decimal: 0600 appears as 384 and 0644 as 420.
    SCOPED_TRACE(c.mode);
    writeFile(file, c.content, c.mode);
    // Counted after writeFile, so that only the read lies between the two counts.
    size_t before = openDescriptors();
    Result<std::string> got = readRegistrationText(file);
    EXPECT_EQ(bool(got), c.ok);
    // got is still in scope, so the descriptor must have been closed by the return and not by
    // got's destruction.
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace px::mcp
