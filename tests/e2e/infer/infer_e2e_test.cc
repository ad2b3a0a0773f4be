// End to end: the shipped pendrix-infer (no model on this system), pendrix-infer-scripted (the
// same program playing a script in place of the model) and pendrix-infer-standin (the same program
// with the Swift bridge, over a stand-in of the system's model framework that plays a script and
// records what reached it), run with explicit argv, envp and stdin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_unix.h"
#include "common/json.h"
#include "common/testing/json_suite.h"
#include "common/testing/temp_dir_test.h"

namespace px {
namespace {

using testing::RunResult;
using testing::runProgram;

const char kUsage[] = "{\"type\":\"error\",\"code\":\"usage\"}\n";
const char kBadRequest[] = "{\"type\":\"error\",\"code\":\"badRequest\"}\n";
const char kDone[] = "{\"type\":\"done\"}\n";
const char kValidRequest[] = R"({"instructions":"be brief","prompt":"hello"})";

std::string errorLine(const std::string& code) { return "{\"type\":\"error\",\"code\":\"" + code + "\"}\n"; }

std::string jsonString(const std::string& s) {
  JsonWriter w;
  w.string(s);
  return w.take();
}

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  EXPECT_EQ(start, out.size()) << "output does not end with a line feed";
  return lines;
}

// The last line of a text, without its line feed.
std::string lastLine(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  return lines.empty() ? std::string() : lines.back();
}

// The line of one snapshot holding text.
std::string snapshotLine(const std::string& text) { return "{\"type\":\"snapshot\",\"text\":" + jsonString(text) + "}\n"; }

// A request with instructions "i", prompt "p" and the given members after them.
std::string requestWith(const std::string& members) {
  return std::string(R"({"instructions":"i","prompt":"p")") + (members.empty() ? "" : ",") + members + "}";
}

// The stand-in's record of one response to requestWith(...): the options as it shows them, and for
// an answer shaped by a schema the schema's canonical text (tests/foundation-models-standin).
const char kNoOptions[] = "samplingMode=absent temperature=absent maximumResponseTokens=absent";

std::string responseRecord(const std::string& options, const std::string& schema = "") {
  return "session tools=0 instructions=i\nrespond prompt=p " + options +
         (schema.empty() ? "" : " schema=" + schema + " includeSchemaInPrompt=true") + "\nrelease\n";
}

class InferTest : public testing::TempDirTest {
 protected:
  // Only what the program may see: no script for the shipped one, the sanitizer settings passed on.
  std::vector<std::string> env(bool withScript) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + dir()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    if (withScript) {
      e.push_back("PENDRIX_INFER_SCRIPT=" + path("script.json"));
      e.push_back("STANDIN_FM_SCRIPT=" + path("standin-script"));
      // Should the program crash, the sanitizer's report is enough: the Swift runtime's own
      // backtrace of every thread takes minutes under it.
      e.push_back("SWIFT_BACKTRACE=enable=no");
    }
    return e;
  }

  // The stand-in framework's script: one directive per line (tests/foundation-models-standin).
  void standinScript(const std::string& lines) { writeFile(path("standin-script"), lines); }

  // The same for an available model that records what reaches it in "record", made anew.
  void recordingScript(const std::string& lines) {
    unlink(path("record").c_str());
    standinScript("availability available\nrecord " + path("record") + "\n" + lines);
  }

  bool frameworkWasAsked() { return access(path("record").c_str(), F_OK) == 0; }

  RunResult runStandin(std::vector<std::string> args, const std::string& input = "", double timeoutSeconds = 60) {
    return runAs(PX_INFER_STANDIN, std::move(args), input, true, timeoutSeconds);
  }

  void script(const std::string& json) { writeFile(path("script.json"), json); }

  // The shipped program (no script), pendrix-infer-scripted and pendrix-infer-standin.
  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    return runAs(PX_INFER, std::move(args), input, false);
  }

  RunResult runScripted(std::vector<std::string> args, const std::string& input = "") {
    return runAs(PX_INFER_SCRIPTED, std::move(args), input, true);
  }

  RunResult runAs(const char* program, std::vector<std::string> args, const std::string& input, bool withScript,
                  double timeoutSeconds = 60, const std::vector<std::string>& moreEnv = {}) {
    args.insert(args.begin(), program);
    testing::RunOptions options;
    options.input = input;
    options.timeoutSeconds = timeoutSeconds;
    std::vector<std::string> e = env(withScript);
    e.insert(e.end(), moreEnv.begin(), moreEnv.end());
    return runProgram(args, e, options);
  }

  // Runs "respond" on a script of the given steps and finish, with a valid request.
  RunResult stream(const std::string& steps, const std::string& finish) {
    script(R"({"availability":"available","steps":[)" + steps + R"(],"finish":")" + finish + "\"}");
    return runScripted({"respond"}, kValidRequest);
  }
};

TEST_F(InferTest, ShippedProgramDispatch) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string want;
    int status;
  } cases[] = {
      {{}, "", kUsage, 64},                                        // no command
      {{""}, "", kUsage, 64},                                      // empty command
      {{"Availability"}, "", kUsage, 64},                          // wrong case
      {{"RESPOND"}, kValidRequest, kUsage, 64},
      {{"help", "availability"}, "", kUsage, 64},                  // only the first argument counts
      {{"availability"}, "", "{\"available\":false,\"reason\":\"deviceNotEligible\"}\n", 0},
      {{"availability", "x", "--y"}, "", "{\"available\":false,\"reason\":\"deviceNotEligible\"}\n", 0},
      {{"respond"}, kValidRequest, errorLine("failed"), 1},        // no model here: fails at once
      {{"respond", "extra"}, kValidRequest, errorLine("failed"), 1},
      {{"respond"}, "", kBadRequest, 65},                          // empty input
      {{"count"}, kValidRequest, errorLine("failed"), 1},          // nothing to count with here
      {{"count"}, "", kBadRequest, 65},
      {{"Count"}, kValidRequest, kUsage, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(InferTest, BadRequestShapes) {
  script(R"({"availability":"available","record":")" + path("record.json") +
         R"(","steps":[{"snapshot":"x"}]})");
  const char* cases[] = {
      "",                                                                        // empty input
      "   \n",                                                                   // white space only
      R"({"prompt":"p"})",                                                       // instructions missing
      R"({"instructions":7,"prompt":"p"})",                                      // instructions not a string
      R"({"instructions":"i"})",                                                 // prompt missing
      R"({"instructions":"i","prompt":null})",                                   // prompt not a string
      R"({"instructions":"i","prompt":"p","maximumResponseTokens":"5"})",        // tokens a string
      R"({"instructions":"i","prompt":"p","maximumResponseTokens":1.5})",        // tokens a fraction
      R"({"instructions":"i","prompt":"p","maximumResponseTokens":9223372036854775808})",   // above int64
      R"({"instructions":"i","prompt":"p","maximumResponseTokens":-9223372036854775809})",  // below int64
      R"([{"instructions":"i","prompt":"p"}])",                                  // not an object
      R"({"instructions":"i","prompt":"p"} {"instructions":"i","prompt":"p"})",  // a second value
      R"({"instructions":"i","prompt":"p"}garbage)",                             // trailing garbage
  };
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    RunResult r = runScripted({"respond"}, input);
    EXPECT_EQ(r.out, kBadRequest);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(access(path("record.json").c_str(), F_OK), 0) << "the model was asked";
  }
  // A NUL byte after the object is trailing garbage too.
  RunResult nul = runScripted({"respond"}, std::string("{\"instructions\":\"i\",\"prompt\":\"p\"}\0", 35));
  EXPECT_EQ(nul.out, kBadRequest);
  EXPECT_EQ(nul.status, 65);
}

// What the request says reaches the session and the options unchanged.
TEST_F(InferTest, RequestReachesTheModel) {
  const struct {
    const char* input;
    const char* instructions;
    const char* prompt;
    std::optional<int64_t> tokens;
  } cases[] = {
      {R"({"instructions":"be brief","prompt":"hello"})", "be brief", "hello", std::nullopt},
      {R"({"instructions":"","prompt":"p","maximumResponseTokens":null})", "", "p", std::nullopt},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":0})", "i", "p", 0},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":-42})", "i", "p", -42},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":1e3})", "i", "p", 1000},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":-9223372036854775808})", "i", "p",
       INT64_MIN},
      {R"({"z":{"a":[1,2]},"prompt":"p","instructions":"i","extra":"x"})", "i", "p", std::nullopt},
      {R"({"instructions":"first","prompt":"p","instructions":"second"})", "second", "p", std::nullopt},
      {R"({"instructions":"tab\tline\n\u00e9","prompt":"\"q\" \\ /"})", "tab\tline\n\xc3\xa9", "\"q\" \\ /",
       std::nullopt},
  };
  script(R"({"availability":"available","record":")" + path("record.json") +
         R"(","steps":[{"snapshot":"ok"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    unlink(path("record.json").c_str());
    RunResult r = runScripted({"respond"}, c.input);
    EXPECT_EQ(r.out, std::string("{\"type\":\"snapshot\",\"text\":\"ok\"}\n") + kDone);
    EXPECT_EQ(r.status, 0);
    Result<JsonDocument> rec = readJson(readFile(path("record.json")));
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->find("instructions")->asString(), c.instructions);
    EXPECT_EQ(rec->find("prompt")->asString(), c.prompt);
    const JsonValue* tokens = rec->find("maximumResponseTokens");
    ASSERT_EQ(tokens != nullptr, c.tokens.has_value());
    if (tokens) {
      EXPECT_EQ(tokens->numberText(), std::to_string(*c.tokens));
    }
    EXPECT_EQ(rec->find("samplingMode"), nullptr);  // the model's own defaults apply
    EXPECT_EQ(rec->find("temperature"), nullptr);
    EXPECT_EQ(rec->find("schema"), nullptr);
  }
}

TEST_F(InferTest, AnyTextRoundTripsOnOneLine) {
  std::vector<std::string> texts = {
      "two\nlines\r\nand a\ttab",
      "\"quotes\", \\backslashes\\ and /slashes/ </tag>",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f \x01",
  };
  // A line far longer than the program's output buffer, escapes and characters across its pieces.
  std::string longText;
  while (longText.size() < 150000) longText += "line \"one\"\n\tcaf\xc3\xa9 \xf0\x9f\x98\x80 \\ ";
  texts.push_back(longText);
  std::string steps;
  for (const std::string& t : texts) {
    if (!steps.empty()) steps += ',';
    steps += "{\"snapshot\":";
    steps += jsonString(t);
    steps += '}';
  }
  RunResult r = stream(steps, "done");
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), texts.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 80));
    Result<JsonDocument> line = readJson(lines[i]);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->find("type")->asString(), "snapshot");
    EXPECT_EQ(line->find("text")->asString(), texts[i]);
    EXPECT_EQ(line->find("code"), nullptr);
  }
  EXPECT_EQ(lines.back() + "\n", kDone);
}

// Every rejected case as the whole input of the shipped program; a few accepted ones as the value of
// an ignored member through the scripted one (the decoder sees all of them in its unit tests).
TEST_F(InferTest, ConformanceSuiteThroughTheProgram) {
  std::vector<px::testing::SuiteCase> cases = px::testing::jsonSuiteCases(PX_JSON_SUITE, "expected-request.tsv");
  ASSERT_EQ(cases.size(), 283u);
  script(R"({"availability":"available"})");
  int accepted = 0;
  for (const px::testing::SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == "reject") {
      RunResult r = run({"respond"}, c.bytes);
      EXPECT_EQ(r.out, kBadRequest);
      EXPECT_EQ(r.status, 65);
      EXPECT_EQ(r.err, "");
    } else if (c.outcome == "accept-syntax" && accepted++ % 12 == 0) {
      RunResult r = runScripted({"respond"}, R"({"instructions":"","prompt":"","z":)" + c.bytes + "}");
      EXPECT_EQ(r.out, kDone);
      EXPECT_EQ(r.status, 0);
    }
  }
}

// Through the bridge: every state of the framework's model, and a reason the bridge does not know
// (the stand-in the program runs has one more than the one the bridge was compiled against).
TEST_F(InferTest, BridgeAvailability) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"availability available\ncontextSize 4096\n", "{\"available\":true,\"contextSize\":4096}\n"},
      {"availability available\ncontextSize 9223372036854775807\n",
       "{\"available\":true,\"contextSize\":9223372036854775807}\n"},
      {"availability available\ncontextSize 0\n", "{\"available\":true}\n"},  // not known yet: no size
      {"availability available\ncontextSize -4096\n", "{\"available\":true}\n"},
      {"availability deviceNotEligible\ncontextSize 4096\n",
       "{\"available\":false,\"reason\":\"deviceNotEligible\"}\n"},
      {"availability appleIntelligenceNotEnabled\n", "{\"available\":false,\"reason\":\"appleIntelligenceNotEnabled\"}\n"},
      {"availability modelNotReady\n", "{\"available\":false,\"reason\":\"modelNotReady\"}\n"},
      {"availability newerReason\n", "{\"available\":false,\"reason\":\"unknown\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    standinScript(c.script);
    RunResult r = runStandin({"availability", "ignored"});
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, "");
  }
}

// Through the bridge: the elements of the framework's stream, each as its line, in order.
TEST_F(InferTest, BridgeStreamEndsWithDone) {
  const struct {
    const char* script;
    std::string want;
  } cases[] = {
      {"", kDone},  // no element
      {"snapshot Hel\nsnapshot Hello\nsnapshot \nsnapshot same\nsnapshot same\n",
       std::string("{\"type\":\"snapshot\",\"text\":\"Hel\"}\n{\"type\":\"snapshot\",\"text\":\"Hello\"}\n"
                   "{\"type\":\"snapshot\",\"text\":\"\"}\n{\"type\":\"snapshot\",\"text\":\"same\"}\n"
                   "{\"type\":\"snapshot\",\"text\":\"same\"}\n") + kDone},
      {"snapshot a\\0b\\n\\\"c\\\" caf\\xc3\\xa9 \\xf0\\x9f\\x98\\x80\n",  // NUL, line break, quotes, UTF-8
       std::string("{\"type\":\"snapshot\",\"text\":\"a\\u0000b\\n\\\"c\\\" caf\xc3\xa9 \xf0\x9f\x98\x80\"}\n") + kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    standinScript(std::string("availability available\n") + c.script);
    RunResult r = runStandin({"respond"}, kValidRequest);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// Through the bridge: every failure the framework may raise, at once and after several snapshots.
TEST_F(InferTest, BridgeStreamFailureCodes) {
  const struct {
    const char* failure;
    const char* code;
  } cases[] = {
      {"contextSizeExceeded", "contextExceeded"},
      {"rateLimited", "busy"},
      {"guardrailViolation", "refused"},
      {"refusal", "refused"},
      {"unsupportedLanguageOrLocale", "unsupportedLanguage"},
      {"unsupportedCapability", "failed"},         // the model error's other cases
      {"unsupportedTranscriptContent", "failed"},
      {"unsupportedGenerationGuide", "failed"},
      {"timeout", "failed"},
      {"newerCase", "failed"},                     // a case the bridge does not know
      {"generationError", "failed"},               // the older SDK's error type
      {"otherError", "failed"},                    // any other type
  };
  const std::string snapshots = "{\"type\":\"snapshot\",\"text\":\"a\"}\n{\"type\":\"snapshot\",\"text\":\"ab\"}\n"
                                "{\"type\":\"snapshot\",\"text\":\"abc\"}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    standinScript(std::string("fail ") + c.failure + "\nsnapshot never\n");
    RunResult atOnce = runStandin({"respond"}, kValidRequest);
    EXPECT_EQ(atOnce.out, errorLine(c.code));
    EXPECT_EQ(atOnce.status, 1);
    EXPECT_EQ(atOnce.err, "");
    standinScript(std::string("snapshot a\nsnapshot ab\nsnapshot abc\nfail ") + c.failure + "\n");
    RunResult later = runStandin({"respond"}, kValidRequest);
    EXPECT_EQ(later.out, snapshots + errorLine(c.code));
    EXPECT_EQ(later.status, 1);
  }
}

// Through the bridge: what the framework received, byte for byte (the stand-in's record escapes
// control bytes as \n, \0, \xHH and a backslash as \\).
TEST_F(InferTest, BridgeRequestReachesTheFramework) {
  const struct {
    std::string input;
    std::string instructions;  // as recorded
    std::string prompt;
    const char* tokens;
  } cases[] = {
      {R"({"instructions":"be brief","prompt":"hello"})", "be brief", "hello", "absent"},
      {R"({"instructions":"","prompt":"p","maximumResponseTokens":null})", "", "p", "absent"},
      {R"({"instructions":"a\u0000b","prompt":"\u0000x\u0000"})", "a\\0b", "\\0x\\0", "absent"},
      {R"({"instructions":"line\nbreak \\ tab\t","prompt":"caf\u00e9 \ud83d\ude00 \u65e5"})",
       "line\\nbreak \\\\ tab\\t", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5", "absent"},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":0})", "i", "p", "0"},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":-42})", "i", "p", "-42"},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":9223372036854775807})", "i", "p",
       "9223372036854775807"},
      {R"({"instructions":"i","prompt":"p","maximumResponseTokens":-9223372036854775808})", "i", "p",
       "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    unlink(path("record").c_str());
    standinScript("availability available\nrecord " + path("record") + "\nsnapshot ok\n");
    RunResult r = runStandin({"respond"}, c.input);
    EXPECT_EQ(r.out, std::string("{\"type\":\"snapshot\",\"text\":\"ok\"}\n") + kDone);
    EXPECT_EQ(r.status, 0);
    // No tools, the instructions always given, no sampling mode, no temperature.
    EXPECT_EQ(readFile(path("record")),
              "session tools=0 instructions=" + c.instructions + "\nrespond prompt=" + c.prompt +
                  " samplingMode=absent temperature=absent maximumResponseTokens=" + c.tokens + "\nrelease\n");
  }
}

// The framework's own work may pass through the main actor, the main dispatch queue or a thread of
// its own (the parameter), at each point where it could, as it may in a Swift program with an async
// entry point: whatever the way, the run ends with exactly the lines it gives without that step. A
// program that would wait for ever is ended by a time limit of its own and fails its row, so the
// suite never hangs on it; the limit is far above what a run takes, even under the sanitizers.
class InferFrameworkWayTest : public InferTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static constexpr double kHangLimitSeconds = 15;

  // The script's step that sends the framework's work at point the parameter's way.
  std::string through(const char* point) { return std::string("through ") + GetParam() + " " + point + "\n"; }
};

INSTANTIATE_TEST_SUITE_P(Ways, InferFrameworkWayTest, ::testing::Values("mainActor", "mainQueue", "ownThread"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(InferFrameworkWayTest, BridgeAvailability) {
  const struct {
    const char* point;
    const char* script;
    const char* want;
  } cases[] = {
      {"availability", "availability available\ncontextSize 4096\n", "{\"available\":true,\"contextSize\":4096}\n"},
      {"availability", "availability modelNotReady\n", "{\"available\":false,\"reason\":\"modelNotReady\"}\n"},
      {"contextSize", "availability available\ncontextSize 4096\n", "{\"available\":true,\"contextSize\":4096}\n"},
  };
  for (const auto& c : cases) {
    const std::string script = through(c.point) + c.script;
    SCOPED_TRACE(script);
    standinScript(script);
    RunResult r = runStandin({"availability"}, "", kHangLimitSeconds);
    EXPECT_FALSE(r.timedOut) << "still running after " << kHangLimitSeconds << " s";
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// The same for a response, at each point from making the session to releasing the stream; the
// stream is released before the process ends.
TEST_P(InferFrameworkWayTest, BridgeStream) {
  const std::string snapshots = "{\"type\":\"snapshot\",\"text\":\"a\"}\n{\"type\":\"snapshot\",\"text\":\"ab\"}\n";
  const struct {
    const char* point;
    const char* script;
    std::string want;
    int status;
  } cases[] = {
      {"session", "snapshot a\nsnapshot ab\n", snapshots + kDone, 0},
      {"start", "snapshot a\nsnapshot ab\n", snapshots + kDone, 0},
      {"element", "snapshot a\nsnapshot ab\n", snapshots + kDone, 0},
      {"element", "echo\n", "{\"type\":\"snapshot\",\"text\":\"hello\"}\n" + std::string(kDone), 0},
      {"end", "snapshot a\nsnapshot ab\n", snapshots + kDone, 0},
      {"end", "", kDone, 0},  // no element
      {"failure", "snapshot a\nsnapshot ab\nfail refusal\n", snapshots + errorLine("refused"), 1},
      {"failure", "fail otherError\n", errorLine("failed"), 1},
      {"release", "snapshot a\nsnapshot ab\n", snapshots + kDone, 0},
      {"release", "snapshot a\nfail rateLimited\n", "{\"type\":\"snapshot\",\"text\":\"a\"}\n" + errorLine("busy"), 1},
  };
  for (const auto& c : cases) {
    const std::string script = through(c.point) + c.script;
    SCOPED_TRACE(script);
    unlink(path("record").c_str());
    standinScript("availability available\nrecord " + path("record") + "\n" + script);
    RunResult r = runStandin({"respond"}, kValidRequest, kHangLimitSeconds);
    EXPECT_FALSE(r.timedOut) << "still running after " << kHangLimitSeconds << " s";
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lastLine(readFile(path("record"))), "release");
  }
}

// The same for count, whose counts the framework answers asynchronously, and for making the model
// of a use case; a count that fails does so after its work has passed the same way.
TEST_P(InferFrameworkWayTest, BridgeCount) {
  const std::string request = requestWith(R"("useCase":"contentTagging","history":[{"prompt":"q","response":"r"}])");
  const struct {
    const char* point;
    const char* script;
    std::string want;
    int status;
  } cases[] = {
      {"count", "contextSize 64\n",
       "{\"type\":\"count\",\"contextSize\":64,\"instructions\":2,\"prompt\":2,\"history\":10,\"total\":20,"
       "\"fits\":true}\n",
       0},
      {"count", "countFail transcript rateLimited\n", errorLine("busy"), 1},
      {"model", "contextSize 0\n",
       "{\"type\":\"count\",\"instructions\":2,\"prompt\":2,\"history\":10,\"total\":20}\n", 0},
  };
  for (const auto& c : cases) {
    const std::string script = through(c.point) + c.script;
    SCOPED_TRACE(script);
    standinScript("availability available\n" + script);
    RunResult r = runStandin({"count"}, request, kHangLimitSeconds);
    EXPECT_FALSE(r.timedOut) << "still running after " << kHangLimitSeconds << " s";
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

// The same for an answer shaped by a schema, with making the schema as one more point; a schema
// the framework refuses is refused after its work has passed the same way.
TEST_P(InferFrameworkWayTest, BridgeSchemaStream) {
  const std::string snapshots = snapshotLine("{") + snapshotLine("{\"a\":1}");
  const struct {
    const char* point;
    const char* script;
    std::string want;
    int status;
  } cases[] = {
      {"schema", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
      {"schema", "schemaError duplicateType\nsnapshot {\n", kBadRequest, 65},
      {"session", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
      {"start", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
      {"element", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
      {"end", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
      {"failure", "snapshot {\nsnapshot {\"a\":1}\nfail unsupportedGenerationGuide\n", snapshots + errorLine("failed"), 1},
      {"release", "snapshot {\nsnapshot {\"a\":1}\n", snapshots + kDone, 0},
  };
  const std::string request = requestWith(R"("schema":{"type":"object","properties":{"a":{"type":"integer"}}})");
  for (const auto& c : cases) {
    const std::string script = through(c.point) + c.script;
    SCOPED_TRACE(script);
    recordingScript(script);
    RunResult r = runStandin({"respond"}, request, kHangLimitSeconds);
    EXPECT_FALSE(r.timedOut) << "still running after " << kHangLimitSeconds << " s";
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    if (c.status != 65) {
      EXPECT_EQ(lastLine(readFile(path("record"))), "release");
    } else if (frameworkWasAsked()) {  // only the way's own line, where it names one
      EXPECT_EQ(splitLines(readFile(path("record"))).size(), 1u);
    }
  }
}

// Where the process has CoreFoundation (on macOS the framework brings it along), the main thread
// serves the main queue with CoreFoundation's run loop, as the Swift runtime does for a program
// with an async entry point, so that the framework's main-queue and main-actor work runs on the
// main thread itself; without it dispatch_main() serves the queue from a thread of libdispatch's.
// Here Linux's Foundation, which carries a CoreFoundation of its own, is loaded ahead of the
// program.
TEST_F(InferTest, MainQueueWorkRunsOnTheMainThreadWhereCoreFoundationIs) {
  standinScript("availability available\nrecord " + path("record") +
                "\nthrough mainActor session\nthrough mainQueue element\nsnapshot a\n");
  const struct {
    const char* why;
    std::vector<std::string> env;
    const char* thread;
  } cases[] = {
      {"dispatch_main()", {}, "another thread"},
      {"CoreFoundation's run loop", {"LD_PRELOAD=" PX_SWIFT_FOUNDATION}, "main thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    unlink(path("record").c_str());
    RunResult r = runAs(PX_INFER_STANDIN, {"respond"}, kValidRequest, true, 15, c.env);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, std::string("{\"type\":\"snapshot\",\"text\":\"a\"}\n") + kDone);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> record = splitLines(readFile(path("record")));
    std::vector<std::string> served;
    for (const std::string& line : record) {
      if (line.starts_with("main")) served.push_back(line);
    }
    EXPECT_EQ(served, (std::vector<std::string>{std::string("mainActor session: ") + c.thread,
                                                std::string("mainQueue element: ") + c.thread}));
  }
}

// A schema's pattern means what it means to JSON Schema, whose patterns are ECMA-262's: \d is
// 0-9 and \w is [A-Za-z0-9_] only, \b stands between those and the rest, and . is one scalar, not
// one grapheme cluster. Each row's Regex, as the bridge hands it to the framework, is matched by
// the stand-in against probes a Unicode-minded Regex would take.
TEST_F(InferTest, BridgePatternsKeepTheirJsonSchemaMeaning) {
  const struct {
    const char* pattern;  // as JSON text
    const char* probe;    // as a script argument
    bool matches;
  } cases[] = {
      {R"(^\\d+$)", "123", true},
      {R"(^\\d+$)", "\\xd9\\xa3", false},            // ARABIC-INDIC DIGIT THREE
      {R"(^\\d+$)", "\\xef\\xbc\\x91", false},       // FULLWIDTH DIGIT ONE
      {R"(^\\w+$)", "abc_09", true},
      {R"(^\\w+$)", "caf\\xc3\\xa9", false},         // a letter outside ASCII
      {R"(^a\\b.$)", "a\\xc3\\xa9", true},           // é is no word character, so a boundary follows a
      {R"(^.$)", "e\\xcc\\x81", false},              // e and a combining accent: two scalars
      {R"(^..$)", "e\\xcc\\x81", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.probe);
    recordingScript(std::string("patternProbe ") + c.probe + "\nsnapshot \"1\"\n");
    RunResult r = runStandin({"respond"}, requestWith(std::string(R"("schema":{"type":"string","pattern":")") +
                                                      c.pattern + "\"}"));
    EXPECT_EQ(r.status, 0) << r.out;
    std::string record = readFile(path("record"));
    EXPECT_NE(record.find(std::string(")=") + (c.matches ? "true" : "false") + "))"), std::string::npos) << record;
  }
}

// A bad request never reaches the framework, through the bridge either.
TEST_F(InferTest, BridgeBadRequestNeverReachesTheFramework) {
  standinScript("availability available\nrecord " + path("record") + "\nsnapshot x\n");
  for (const char* input : {"", R"({"prompt":"p"})", R"({"instructions":"i","prompt":"p","maximumResponseTokens":"5"})"}) {
    SCOPED_TRACE(input);
    RunResult r = runStandin({"respond"}, input);
    EXPECT_EQ(r.out, kBadRequest);
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(access(path("record").c_str(), F_OK), 0) << "the framework was asked";
  }
}

// Through the bridge: each option of a request reaches the framework's GenerationOptions as asked,
// a seed over the whole 64-bit range, a temperature and a threshold bit for bit; null is absent.
TEST_F(InferTest, BridgeOptionsReachTheFramework) {
  const struct {
    const char* members;
    const char* options;  // as the stand-in records them
  } cases[] = {
      {"", kNoOptions},
      {R"("temperature":null,"sampling":null,"schema":null)", kNoOptions},
      {R"("sampling":"greedy")", "samplingMode=greedy temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":40})", "samplingMode=topK(40) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":40,"seed":7})", "samplingMode=topK(40,seed=7) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"seed":0,"topK":1})", "samplingMode=topK(1,seed=0) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":3,"seed":null})", "samplingMode=topK(3) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":5e0})", "samplingMode=topK(5) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":9223372036854775807})",
       "samplingMode=topK(9223372036854775807) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":3,"seed":18446744073709551615})",
       "samplingMode=topK(3,seed=18446744073709551615) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topK":3,"seed":1.8446744073709551615e19})",  // the same seed, decided on its digits
       "samplingMode=topK(3,seed=18446744073709551615) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topP":0.9})", "samplingMode=topP(0.9) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topP":0.9,"seed":7})", "samplingMode=topP(0.9,seed=7) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topP":1,"seed":18446744073709551615})",
       "samplingMode=topP(1.0,seed=18446744073709551615) temperature=absent maximumResponseTokens=absent"},
      {R"("sampling":{"topP":5e-324})", "samplingMode=topP(5e-324) temperature=absent maximumResponseTokens=absent"},
      {R"("temperature":0)", "samplingMode=absent temperature=0.0 maximumResponseTokens=absent"},
      {R"("temperature":-0)", "samplingMode=absent temperature=0.0 maximumResponseTokens=absent"},
      {R"("temperature":0.5)", "samplingMode=absent temperature=0.5 maximumResponseTokens=absent"},
      {R"("temperature":1)", "samplingMode=absent temperature=1.0 maximumResponseTokens=absent"},
      {R"("temperature":0.30000000000000004)",
       "samplingMode=absent temperature=0.30000000000000004 maximumResponseTokens=absent"},
      {R"("temperature":0.2,"temperature":0.4)", "samplingMode=absent temperature=0.4 maximumResponseTokens=absent"},
      {R"("maximumResponseTokens":256,"temperature":0.7,"sampling":{"topP":0.95,"seed":42})",
       "samplingMode=topP(0.95,seed=42) temperature=0.7 maximumResponseTokens=256"},
      {R"("sampling":"greedy","maximumResponseTokens":1,"temperature":0)",
       "samplingMode=greedy temperature=0.0 maximumResponseTokens=1"},
  };
  for (const auto& c : cases) {
    const std::string input = requestWith(c.members);
    SCOPED_TRACE(input);
    recordingScript("snapshot ok\n");
    RunResult r = runStandin({"respond"}, input);
    EXPECT_EQ(r.out, snapshotLine("ok") + kDone);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("record")), responseRecord(c.options));
  }
}

// Through the bridge: each schema the request may give reaches the framework as the schema it
// asks for, as the canonical text of the stand-in's record shows it: names (a title, else one made
// up from where the node stands), descriptions, the order of properties and which are optional,
// every guide and bound. A pattern shows as Swift's Regex writes it back, inside the options that
// give it its JSON Schema meaning: matched scalar by scalar (u), with the simple word boundary
// (-w), and ASCII word characters (W) and digits (D) only.
TEST_F(InferTest, BridgeSchemaReachesTheFramework) {
  const struct {
    const char* why;
    const char* schema;
    const char* want;
  } cases[] = {
      {"properties in their order, required and optional",
       R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"},"c":{"type":"boolean"}},"required":["c","a"]})",
       R"({root:object("Response"){"b"?:String,"a":Int,"c":Bool},dependencies:[]})"},
      {"no properties", R"({"type":"object","additionalProperties":false})", R"({root:object("Response"){},dependencies:[]})"},
      {"a title and descriptions",
       R"({"type":"object","title":"Person","description":"a person","properties":{"name":{"type":"string","description":"full name"}},"required":["name"]})",
       R"({root:object("Person",description="a person"){"name"(description="full name"):String},dependencies:[]})"},
      {"nested objects",
       R"({"type":"object","properties":{"address":{"type":"object","properties":{"city":{"type":"string"},"geo":{"type":"object","title":"Geo","properties":{"lat":{"type":"number"}},"required":["lat"]}},"required":["city"]}}})",
       R"({root:object("Response"){"address"?:object("address"){"city":String,"geo"?:object("Geo"){"lat":Double}}},dependencies:[]})"},
      {"two titles alike: the second made unique",
       R"({"type":"object","properties":{"a":{"type":"object","title":"T"},"b":{"type":"object","title":"T"}}})",
       R"({root:object("Response"){"a"?:object("T"){},"b"?:object("T_2"){}},dependencies:[]})"},
      {"an array with both bounds", R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":3})",
       R"({root:array(minimumElements=1,maximumElements=3)[Double],dependencies:[]})"},
      {"an array with one bound or none",
       R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"boolean"},"maxItems":0},"b":{"type":"array","items":{"type":"string"},"minItems":2},"c":{"type":"array","items":{"type":"array","items":{"type":"integer"}}}}})",
       R"({root:object("Response"){"a"?:array(maximumElements=0)[Bool],"b"?:array(minimumElements=2)[String],"c"?:array[array[Int]]},dependencies:[]})"},
      {"an enum of strings", R"({"type":"object","properties":{"color":{"enum":["red","green"]},"size":{"type":"string","enum":["S"],"description":"one size"}}})",
       R"({root:object("Response"){"color"?:stringChoice("color")["red"|"green"],"size"?(description="one size"):stringChoice("size",description="one size")["S"]},dependencies:[]})"},
      {"const", R"({"const":"fixed"})", R"({root:String(constant("fixed")),dependencies:[]})"},
      {"const with a pattern", R"({"type":"string","const":"ab","pattern":"a."})",
       R"j({root:String(constant("ab"),pattern("(?u:(?-w:(?W:(?D:a.))))")),dependencies:[]})j"},
      {"a pattern", R"({"type":"string","pattern":"^[a-z]+( [a-z]+)*$"})",
       R"j({root:String(pattern("(?u:(?-w:(?W:(?D:^[a-z]+( [a-z]+)*$))))")),dependencies:[]})j"},
      {"a pattern Swift's Regex writes back otherwise", R"({"type":"string","pattern":"\\d{3}-\\d{4}"})",
       R"j({root:String(pattern("(?u:(?-w:(?W:(?D:\\d{3}\\-\\d{4}))))")),dependencies:[]})j"},
      {"integer bounds", R"({"type":"integer","minimum":-5,"maximum":10})",
       R"({root:Int(minimum(-5),maximum(10)),dependencies:[]})"},
      {"integer bounds that are fractions: the whole numbers inside", R"({"type":"integer","minimum":1.5,"maximum":9.5})",
       R"({root:Int(minimum(2),maximum(9)),dependencies:[]})"},
      {"integer bounds at the ends of int64",
       R"({"type":"object","properties":{"a":{"type":"integer","minimum":-9223372036854775808},"b":{"type":"integer","maximum":9223372036854775807}}})",
       R"({root:object("Response"){"a"?:Int(minimum(-9223372036854775808)),"b"?:Int(maximum(9223372036854775807))},dependencies:[]})"},
      {"number bounds", R"({"type":"number","minimum":0.5,"maximum":2})",
       R"({root:Double(minimum(0.5),maximum(2.0)),dependencies:[]})"},
      {"number bounds, one each",
       R"({"type":"object","properties":{"a":{"type":"number","minimum":-1e300},"b":{"type":"number","maximum":1e-7}}})",
       R"({root:object("Response"){"a"?:Double(minimum(-1e+300)),"b"?:Double(maximum(1e-07))},dependencies:[]})"},
      {"a boolean", R"({"type":"boolean"})", R"({root:Bool,dependencies:[]})"},
      {"anyOf", R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":0}]})",
       R"({root:anyOf("Response")[String|Int(minimum(0))],dependencies:[]})"},
      {"anyOf with a title, a description and objects",
       R"({"title":"Shape","description":"one shape","anyOf":[{"type":"object","properties":{"r":{"type":"number"}}},{"type":"object","title":"Square"}]})",
       R"({root:anyOf("Shape",description="one shape")[object("ShapeChoice"){"r"?:Double}|object("Square"){}],dependencies:[]})"},
      {"$defs used twice through $ref",
       R"({"type":"object","properties":{"home":{"$ref":"#/$defs/Address"},"work":{"$ref":"#/$defs/Address"}},"$defs":{"Address":{"type":"object","properties":{"city":{"type":"string"}}}}})",
       R"({root:object("Response"){"home"?:ref("Address"),"work"?:ref("Address")},dependencies:[object("Address"){"city"?:String}]})"},
      {"a recursive definition as the root",
       R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object","properties":{"value":{"type":"integer"},"children":{"type":"array","items":{"$ref":"#/$defs/Node"}}},"required":["value"]}}})",
       R"({root:object("Node"){"value":Int,"children"?:array[ref("Node")]},dependencies:[]})"},
      {"definitions referring to each other, the root to one",
       R"({"type":"object","properties":{"e":{"$ref":"#/$defs/Expr"}},"$defs":{"Expr":{"anyOf":[{"type":"number"},{"$ref":"#/$defs/Sum"}]},"Sum":{"type":"object","properties":{"terms":{"type":"array","items":{"$ref":"#/$defs/Expr"}}},"required":["terms"]}}})",
       R"({root:object("Response"){"e"?:ref("Expr")},dependencies:[anyOf("Expr")[Double|ref("Sum")],object("Sum"){"terms":array[ref("Expr")]}]})"},
      {"a definition of a string, used in two places",
       R"({"type":"object","properties":{"a":{"$ref":"#/$defs/Code"},"b":{"$ref":"#/$defs/Code"}},"$defs":{"Code":{"type":"string","pattern":"[A-Z]{3}"}}})",
       R"j({root:object("Response"){"a"?:String(pattern("(?u:(?-w:(?W:(?D:[A-Z]{3}))))")),"b"?:String(pattern("(?u:(?-w:(?W:(?D:[A-Z]{3}))))"))},dependencies:[]})j"},
      // The array is one node held twice; the object in it is given once and referred to.
      {"a definition of an array of objects, used in two places",
       R"({"type":"object","properties":{"a":{"$ref":"#/$defs/L"},"b":{"$ref":"#/$defs/L"}},"$defs":{"L":{"type":"array","items":{"type":"object","properties":{"x":{"type":"string"}}}}}})",
       R"({root:object("Response"){"a"?:array[ref("LItem")],"b"?:array[ref("LItem")]},dependencies:[object("LItem"){"x"?:String}]})"},
      {"a definition of an array that reaches itself through an object in it",
       R"({"$ref":"#/$defs/L","$defs":{"L":{"type":"array","items":{"type":"object","properties":{"next":{"$ref":"#/$defs/L"}}}}}})",
       R"({root:array[ref("LItem")],dependencies:[object("LItem"){"next"?:array[ref("LItem")]}]})"},
      {"a title that a definition's name has: made unique",
       R"({"type":"object","title":"Address","properties":{"a":{"$ref":"#/$defs/Address"}},"$defs":{"Address":{"type":"object"}}})",
       R"({root:object("Address_2"){"a"?:ref("Address")},dependencies:[object("Address"){}]})"},
      {"a definition no one uses",
       R"({"type":"boolean","$defs":{"Unused":{"enum":["x"]}}})",
       R"({root:Bool,dependencies:[stringChoice("Unused")["x"]]})"},
      {"annotations passed over",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:x","$comment":"c","examples":[{}],"default":{},"type":"object","properties":{"n":{"type":"integer","default":3,"examples":[1],"$comment":"x","title":"N"}}})",
       R"({root:object("Response"){"n"?:Int},dependencies:[]})"},
      {"texts with quotes, backslashes, control characters and UTF-8",
       R"({"type":"object","title":"a\"b\\c\n","properties":{"a\u0000b":{"type":"boolean"},"caf\u00e9":{"const":"\t\ud83d\ude00"}}})",
       "{root:object(\"a\\\"b\\\\c\\n\"){\"a\\0b\"?:Bool,\"caf\xc3\xa9\"?:String(constant(\"\\t\xf0\x9f\x98\x80\"))},dependencies:[]}"},
      {"a repeated property name: the last wins",
       R"({"type":"object","properties":{"a":{"type":"string"},"a":{"type":"integer"}}})",
       R"({root:object("Response"){"a"?:Int},dependencies:[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recordingScript("snapshot {}\n");
    RunResult r = runStandin({"respond"}, requestWith(std::string("\"schema\":") + c.schema));
    EXPECT_EQ(r.out, snapshotLine("{}") + kDone);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("record")), responseRecord(kNoOptions, c.want));
  }
}

// Through the bridge: an answer shaped by a schema streams as snapshots of the value's JSON text so
// far (each as the framework gives it, whole or not), then done; a failure on the way ends it as a
// text answer's does.
TEST_F(InferTest, BridgeSchemaAnswerStreams) {
  const struct {
    const char* script;
    std::string want;
    int status;
  } cases[] = {
      {"snapshot {\nsnapshot {\"name\":\"A\nsnapshot {\"name\":\"Ada\"}\n",
       snapshotLine("{") + snapshotLine("{\"name\":\"A") + snapshotLine("{\"name\":\"Ada\"}") + kDone, 0},
      {"", kDone, 0},  // no element
      {"snapshot {\"t\":\"caf\\xc3\\xa9 \\\\u0000\\n\"}\n", snapshotLine("{\"t\":\"caf\xc3\xa9 \\u0000\n\"}") + kDone, 0},
      {"grow 65536 4 {\"a\":[1,\n", "", 0},  // filled in below
      {"snapshot {\nsnapshot {\"a\":1\nfail guardrailViolation\n",
       snapshotLine("{") + snapshotLine("{\"a\":1") + errorLine("refused"), 1},
      {"snapshot {\nfail otherError\n", snapshotLine("{") + errorLine("failed"), 1},
      {"fail unsupportedGenerationGuide\n", errorLine("failed"), 1},  // a guide the model cannot honour
      {"snapshot [\nfail unsupportedGenerationGuide\n", snapshotLine("[") + errorLine("failed"), 1},
      {"fail contextSizeExceeded\n", errorLine("contextExceeded"), 1},
  };
  std::string grown;
  for (size_t k = 1; k <= 4; ++k) {
    std::string text;
    while (text.size() < 65536 * k / 4) text += "{\"a\":[1,";
    grown += snapshotLine(text.substr(0, 65536 * k / 4));
  }
  const std::string schema = R"("schema":{"type":"object","properties":{"a":{"type":"array","items":{"type":"integer"}}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    recordingScript(c.script);
    RunResult r = runStandin({"respond"}, requestWith(schema));
    EXPECT_EQ(r.out, c.want.empty() ? grown + kDone : c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("record")),
              responseRecord(kNoOptions, R"({root:object("Response"){"a"?:array[Int]},dependencies:[]})"));
  }
}

// Through the bridge: a schema the framework refuses (each case it may throw, and one this program
// does not know), and a pattern that Swift's regular expressions do not take, make the request bad:
// one line, status 65, and neither a session nor a response is asked of the framework, since the
// schema is made first. Without the refusal the same request is answered.
TEST_F(InferTest, BridgeSchemaRefusedByTheFramework) {
  const char* schema = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  const struct {
    const char* script;
    const char* schema;
    std::string want;
    int status;
  } cases[] = {
      {"", schema, snapshotLine("{}") + kDone, 0},
      {"schemaError duplicateType\n", schema, kBadRequest, 65},
      {"schemaError duplicateProperty\n", schema, kBadRequest, 65},
      {"schemaError emptyTypeChoices\n", schema, kBadRequest, 65},
      {"schemaError undefinedReferences\n", schema, kBadRequest, 65},
      {"schemaError newerCase\n", schema, kBadRequest, 65},
      {"", R"({"type":"string","pattern":"("})", kBadRequest, 65},     // a group never closed
      {"", R"({"type":"string","pattern":"[a-"})", kBadRequest, 65},   // a class never closed
      {"", R"({"type":"string","pattern":"[z-a]"})", kBadRequest, 65}, // a range backwards
      {"", R"j({"const":"x","pattern":"a)"})j", kBadRequest, 65},  // a group closed, never opened
      {"", R"j({"type":"object","properties":{"deep":{"type":"array","items":{"type":"string","pattern":"(?<n>a)(?<n>b)"}}}})j",
       kBadRequest, 65},  // a group name twice, deep inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + c.schema);
    recordingScript(std::string(c.script) + "snapshot {}\n");
    RunResult r = runStandin({"respond"}, requestWith(std::string("\"schema\":") + c.schema));
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(frameworkWasAsked(), c.status == 0);
  }
}

// Options and schemas the model cannot be trusted to keep are refused before anything reaches it,
// through the bridge as in the program itself: exactly the bad request line, status 65.
TEST_F(InferTest, BridgeRefusesOptionsAndSchemasItCannotKeep) {
  const char* cases[] = {
      R"("temperature":-0.1)",
      R"("temperature":1.5)",
      R"("temperature":1.0000000000000002)",  // the least double above 1
      R"("temperature":-1e-300)",
      R"("temperature":1e400)",
      R"("temperature":"0.5")",
      R"("temperature":true)",
      R"("temperature":[0.5])",
      R"("sampling":"random")",
      R"("sampling":"Greedy")",
      R"("sampling":{})",
      R"("sampling":{"topK":null,"topP":null})",
      R"("sampling":{"topK":0})",
      R"("sampling":{"topK":-1})",
      R"("sampling":{"topK":1.5})",
      R"("sampling":{"topK":"3"})",
      R"("sampling":{"topK":9223372036854775808})",
      R"("sampling":{"topK":1,"topP":0.5})",
      R"("sampling":{"topP":0})",
      R"("sampling":{"topP":-0.5})",
      R"("sampling":{"topP":1.1})",
      R"("sampling":{"topP":"0.5"})",
      R"("sampling":{"topK":3,"seed":-1})",
      R"("sampling":{"topK":3,"seed":1.5})",
      R"("sampling":{"topK":3,"seed":18446744073709551616})",
      R"("sampling":{"topK":3,"seed":"7"})",
      R"("sampling":{"seed":7})",
      R"("sampling":{"topK":3,"sead":1})",
      R"("sampling":[])",
      R"("sampling":true)",
      R"("schema":{"allOf":[{"type":"string"}]})",
      R"("schema":{"oneOf":[{"type":"string"},{"type":"integer"}]})",
      R"("schema":{"not":{"type":"string"}})",
      R"("schema":{"type":"string","format":"date"})",
      R"("schema":{"type":"string","minLength":1})",
      R"("schema":{"type":"string","maxLength":5})",
      R"("schema":{"type":"integer","multipleOf":2})",
      R"("schema":{"type":"number","exclusiveMinimum":0})",
      R"("schema":{"type":"number","exclusiveMaximum":1})",
      R"("schema":{"type":"object","patternProperties":{"^a":{"type":"string"}}})",
      R"("schema":{"type":"object","additionalProperties":true})",
      R"("schema":{"type":"object","additionalProperties":{}})",
      R"("schema":{"type":["string","null"]})",
      R"("schema":{"type":"object","properties":{"a":{"$ref":"#/definitions/X"}},"$defs":{"X":{"type":"string"}}})",
      R"("schema":{"type":"object","properties":{"a":{"$ref":"#/$defs/Y"}},"$defs":{"X":{"type":"string"}}})",
      R"("schema":{"anyOf":[]})",
      R"("schema":{})",
      R"("schema":{"type":"null"})",
      R"("schema":{"type":"array"})",
      R"("schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})",
      R"("schema":{"type":"object","properties":{"a":{"type":"string","minLength":1}}})",  // deep inside
      R"("schema":true)",
      R"("schema":"object")",
      R"("schema":[{"type":"string"}])",
  };
  for (const char* members : cases) {
    SCOPED_TRACE(members);
    recordingScript("snapshot x\n");
    RunResult r = runStandin({"respond"}, requestWith(members));
    EXPECT_EQ(r.out, kBadRequest);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(frameworkWasAsked());
  }
}

// Through the bridge: earlier turns reach the framework as the transcript the session starts from
// (the instructions first, even when empty, then each turn's prompt and response in order), and a
// use case or guardrail level as the model the session is made on. An empty or null history is
// none, and without either mode the model is the default one.
TEST_F(InferTest, BridgeHistoryAndModelReachTheFramework) {
  const std::string plain = "respond prompt=p " + std::string(kNoOptions) + "\nrelease\n";
  const struct {
    const char* members;
    std::string record;  // as the stand-in records it
  } cases[] = {
      {"", "session tools=0 instructions=i\n" + plain},
      {R"("history":[],"guardrails":null,"useCase":null)", "session tools=0 instructions=i\n" + plain},
      {R"("history":null)", "session tools=0 instructions=i\n" + plain},
      {R"("history":[{"prompt":"q1","response":"r1"},{"response":"r2","prompt":"q2"}])",
       "session tools=0 transcript=5\nentry instructions i\nentry prompt q1\nentry response r1\n"
       "entry prompt q2\nentry response r2\n" + plain},
      {R"("history":[{"prompt":"","response":""}])",
       "session tools=0 transcript=3\nentry instructions i\nentry prompt \nentry response \n" + plain},
      {R"("history":[{"prompt":"a\u0000b\nc","response":"caf\u00e9 \\ \ud83d\ude00"}])",
       "session tools=0 transcript=3\nentry instructions i\nentry prompt a\\0b\\nc\n"
       "entry response caf\xc3\xa9 \\\\ \xf0\x9f\x98\x80\n" + plain},
      {R"("history":[{"prompt":"q","response":"r","prompt":"q2"}])",  // repeated names: the last wins
       "session tools=0 transcript=3\nentry instructions i\nentry prompt q2\nentry response r\n" + plain},
      {R"("useCase":"contentTagging")", "session model=contentTagging/default tools=0 instructions=i\n" + plain},
      {R"("useCase":"general")", "session model=general/default tools=0 instructions=i\n" + plain},
      {R"("guardrails":"permissiveContentTransformations")",
       "session model=general/permissiveContentTransformations tools=0 instructions=i\n" + plain},
      {R"("guardrails":"default","useCase":"contentTagging","history":[{"prompt":"q","response":"r"}])",
       "session model=contentTagging/default tools=0 transcript=3\nentry instructions i\nentry prompt q\n"
       "entry response r\n" + plain},
      {R"("guardrails":"default","schema":{"type":"string"})",  // the default level goes with a schema
       "session model=general/default tools=0 instructions=i\nrespond prompt=p " + std::string(kNoOptions) +
           " schema={root:String,dependencies:[]} includeSchemaInPrompt=true\nrelease\n"},
  };
  for (const auto& c : cases) {
    const std::string input = requestWith(c.members);
    SCOPED_TRACE(input);
    recordingScript("snapshot ok\n");
    RunResult r = runStandin({"respond"}, input);
    EXPECT_EQ(r.out, snapshotLine("ok") + kDone);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("record")), c.record);
  }
  // With empty instructions the transcript still starts with them.
  recordingScript("snapshot ok\n");
  RunResult r = runStandin({"respond"}, R"({"instructions":"","prompt":"p","history":[{"prompt":"q","response":"r"}]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(path("record")),
            "session tools=0 transcript=3\nentry instructions \nentry prompt q\nentry response r\n" + plain);
}

// A history, guardrail level or use case that breaks its rule makes the request bad, for count as
// for respond, and nothing is asked of the framework: not even a count.
TEST_F(InferTest, BridgeRefusesHistoryAndModes) {
  const char* cases[] = {
      R"("history":{"prompt":"q","response":"r"})",                  // not a list
      R"("history":"q")",
      R"("history":[null])",                                          // a turn that is not an object
      R"("history":[["q","r"]])",
      R"("history":[{"prompt":"q"}])",                                // a member missing
      R"("history":[{"response":"r"}])",
      R"("history":[{}])",
      R"("history":[{"prompt":"q","response":null}])",               // not a text
      R"("history":[{"prompt":1,"response":"r"}])",
      R"("history":[{"prompt":"q","response":"r","responce":"r"}])",  // a misspelt member
      R"("history":[{"prompt":"q","response":"r","id":"1"}])",        // any other member
      R"("history":[{"prompt":"q","response":"r"},{"Prompt":"q","response":"r"}])",
      R"("guardrails":"strict")",
      R"("guardrails":"Default")",
      R"("guardrails":"permissive")",
      R"("guardrails":true)",
      R"("guardrails":["default"])",
      R"("useCase":"tagging")",
      R"("useCase":"General")",
      R"("useCase":0)",
      R"("useCase":{})",
      // The permissive level is the default one for an answer shaped by a schema: said, not ignored.
      R"("guardrails":"permissiveContentTransformations","schema":{"type":"string"})",
      R"("schema":{"type":"object"},"useCase":"contentTagging","guardrails":"permissiveContentTransformations")",
  };
  for (const char* command : {"respond", "count"}) {
    for (const char* members : cases) {
      SCOPED_TRACE(std::string(command) + " " + members);
      recordingScript("snapshot x\n");
      RunResult r = runStandin({command}, requestWith(members));
      EXPECT_EQ(r.out, kBadRequest);
      EXPECT_EQ(r.status, 65);
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(frameworkWasAsked());
    }
  }
}

// Through the bridge: count's line holds the framework's own counts of the request as it was asked,
// adds the schema's to the transcript's for the total, says whether the answer's limit fits beside
// it, leaves out a context size the framework does not know, and starts no session and no stream.
// Without a scripted figure the stand-in counts a text's bytes plus 1, and a transcript 4 plus the
// bytes of each entry, so the figures show which text was counted.
TEST_F(InferTest, BridgeCountLine) {
  const struct {
    const char* why;
    const char* script;
    const char* members;
    const char* want;
    const char* counts;  // the counts the framework was asked for, as it records them
  } cases[] = {
      {"the framework's figures, the schema's on top of the transcript's",
       "contextSize 4096\ntokenCount instructions 52\ntokenCount prompt 1180\ntokenCount schema 85\n"
       "tokenCount transcript 1245\n",
       R"("schema":{"type":"string"})",
       R"({"type":"count","contextSize":4096,"instructions":52,"prompt":1180,"schema":85,"total":1330,"fits":true})",
       "tokenCount instructions i -> 52\ntokenCount prompt p -> 1180\ntokenCount schema {root:String,dependencies:[]} -> 85\n"
       "tokenCount transcript 2 -> 1245\nentry instructions i\nentry prompt p\n"},
      {"the history counted alone and within the whole", "contextSize 8192\n",
       R"("history":[{"prompt":"q1","response":"r1"},{"prompt":"q22","response":"r22"}])",
       R"({"type":"count","contextSize":8192,"instructions":2,"prompt":2,"history":26,"total":36,"fits":true})",
       "tokenCount instructions i -> 2\ntokenCount prompt p -> 2\ntokenCount transcript 4 -> 26\nentry prompt q1\n"
       "entry response r1\nentry prompt q22\nentry response r22\ntokenCount transcript 6 -> 36\nentry instructions i\n"
       "entry prompt q1\nentry response r1\nentry prompt q22\nentry response r22\nentry prompt p\n"},
      {"a context size of 0 is not known yet", "contextSize 0\n", "",
       R"({"type":"count","instructions":2,"prompt":2,"total":10})",
       "tokenCount instructions i -> 2\ntokenCount prompt p -> 2\ntokenCount transcript 2 -> 10\nentry instructions i\n"
       "entry prompt p\n"},
      {"nor is a negative one", "contextSize -1\n", R"("maximumResponseTokens":5)",
       R"({"type":"count","instructions":2,"prompt":2,"total":10})", nullptr},
      {"the answer's limit just fits", "contextSize 100\n", R"("maximumResponseTokens":90)",
       R"({"type":"count","contextSize":100,"instructions":2,"prompt":2,"total":10,"fits":true})", nullptr},
      {"one token more does not", "contextSize 100\n", R"("maximumResponseTokens":91)",
       R"({"type":"count","contextSize":100,"instructions":2,"prompt":2,"total":10,"fits":false})", nullptr},
      {"the input alone does not", "contextSize 9\n", "",
       R"({"type":"count","contextSize":9,"instructions":2,"prompt":2,"total":10,"fits":false})", nullptr},
      {"a limit of 0 or less reserves nothing", "contextSize 10\n", R"("maximumResponseTokens":-5)",
       R"({"type":"count","contextSize":10,"instructions":2,"prompt":2,"total":10,"fits":true})", nullptr},
      {"the largest limit does not wrap around", "contextSize 9223372036854775807\n",
       R"("maximumResponseTokens":9223372036854775807)",
       R"({"type":"count","contextSize":9223372036854775807,"instructions":2,"prompt":2,"total":10,"fits":false})",
       nullptr},
      {"nor do the largest counts", "contextSize 9223372036854775807\ntokenCount transcript 9223372036854775807\n",
       R"("schema":{"type":"boolean"})",
       R"({"type":"count","contextSize":9223372036854775807,"instructions":2,"prompt":2,"schema":27,)"
       R"("total":9223372036854775807,"fits":true})",
       nullptr},
      {"on the model the request asks for", "contextSize 4096\n", R"("useCase":"contentTagging")",
       R"({"type":"count","contextSize":4096,"instructions":2,"prompt":2,"total":10,"fits":true})",
       "tokenCount model=contentTagging/default instructions i -> 2\ntokenCount model=contentTagging/default prompt p -> 2\n"
       "tokenCount model=contentTagging/default transcript 2 -> 10\nentry instructions i\nentry prompt p\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recordingScript(std::string(c.script) + "snapshot never\n");
    RunResult r = runStandin({"count", "ignored"}, requestWith(c.members));
    EXPECT_EQ(r.out, std::string(c.want) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string record = readFile(path("record"));
    if (c.counts != nullptr) {
      EXPECT_EQ(record, c.counts);
    }
    EXPECT_EQ(record.find("session"), std::string::npos) << "a session was made";
    EXPECT_EQ(record.find("respond"), std::string::npos) << "a response was asked for";
  }
}

// A count the framework fails is the error line of its failure, with status 1; nothing is written
// of the counts before it. An exceeded context says by how much, each figure only when above 0.
TEST_F(InferTest, BridgeCountFailures) {
  const struct {
    const char* script;
    std::string want;
  } cases[] = {
      {"countFail prompt rateLimited\n", errorLine("busy")},
      {"countFail instructions guardrailViolation\n", errorLine("refused")},
      {"countFail transcript unsupportedLanguageOrLocale\n", errorLine("unsupportedLanguage")},
      {"countFail schema timeout\n", errorLine("failed")},
      {"countFail transcript newerCase\n", errorLine("failed")},
      {"countFail prompt otherError\n", errorLine("failed")},
      {"countFail transcript contextSizeExceeded\noverflow 4096 5120\n",
       "{\"type\":\"error\",\"code\":\"contextExceeded\",\"contextSize\":4096,\"tokenCount\":5120}\n"},
      {"countFail transcript contextSizeExceeded\n", errorLine("contextExceeded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    recordingScript(c.script);
    RunResult r = runStandin({"count"}, requestWith(R"("schema":{"type":"string"})"));
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
  }
}

// Through the bridge: an exceeded context's error line says by how much when the framework does,
// each figure only when above 0, and no other error line changes; the done line says what the
// answer cost, as the last snapshot accounts it, and nothing when there was no snapshot.
TEST_F(InferTest, BridgeOverflowAndUsageReachTheirLines) {
  const struct {
    const char* script;
    std::string want;
    int status;
  } cases[] = {
      {"snapshot a\nfail contextSizeExceeded\noverflow 4096 5120\n",
       snapshotLine("a") + "{\"type\":\"error\",\"code\":\"contextExceeded\",\"contextSize\":4096,\"tokenCount\":5120}\n", 1},
      {"fail contextSizeExceeded\noverflow 8192 0\n",
       "{\"type\":\"error\",\"code\":\"contextExceeded\",\"contextSize\":8192}\n", 1},
      {"fail contextSizeExceeded\noverflow -1 9000\n", "{\"type\":\"error\",\"code\":\"contextExceeded\",\"tokenCount\":9000}\n",
       1},
      {"fail contextSizeExceeded\n", errorLine("contextExceeded"), 1},
      {"fail rateLimited\noverflow 4096 5120\n", errorLine("busy"), 1},  // only an exceeded context says it
      {"usage 1330 212\nsnapshot a\nsnapshot ab\n",
       snapshotLine("a") + snapshotLine("ab") + "{\"type\":\"done\",\"inputTokens\":1330,\"outputTokens\":212}\n", 0},
      {"usage 10 1\nsnapshot a\nusage 10 2\nsnapshot ab\n",  // the last snapshot's
       snapshotLine("a") + snapshotLine("ab") + "{\"type\":\"done\",\"inputTokens\":10,\"outputTokens\":2}\n", 0},
      {"usage 1330 0\nsnapshot \n", snapshotLine("") + "{\"type\":\"done\",\"inputTokens\":1330}\n", 0},
      {"usage 1330 212\n", kDone, 0},  // no snapshot, no usage
      {"usage 1330 212\nsnapshot a\nfail refusal\n", snapshotLine("a") + errorLine("refused"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    standinScript(std::string("availability available\n") + c.script);
    RunResult r = runStandin({"respond"}, kValidRequest);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

// The scripted C++ model takes the same requests: a history, a use case and a count reach it as
// asked, and its scripted figures reach the lines.
TEST_F(InferTest, ScriptedModelTakesHistoryModesAndCounts) {
  script(R"({"availability":"available","contextSize":100,"record":")" + path("record.json") +
         R"(","counts":{"transcript":50},"usage":{"input":7,"output":3},"steps":[{"snapshot":"ok"}]})");
  const std::string input = requestWith(
      R"("history":[{"prompt":"q","response":"r"}],"useCase":"contentTagging","maximumResponseTokens":50)");
  RunResult respond = runScripted({"respond"}, input);
  EXPECT_EQ(respond.out, snapshotLine("ok") + "{\"type\":\"done\",\"inputTokens\":7,\"outputTokens\":3}\n");
  EXPECT_EQ(respond.status, 0);
  EXPECT_EQ(readFile(path("record.json")),
            R"({"model":"contentTagging/default","instructions":"i","history":[{"prompt":"q","response":"r"}],)"
            R"("prompt":"p","maximumResponseTokens":50})");
  unlink(path("record.json").c_str());
  RunResult count = runScripted({"count"}, input);
  EXPECT_EQ(count.out,
            "{\"type\":\"count\",\"contextSize\":100,\"instructions\":2,\"prompt\":2,\"history\":50,\"total\":50,"
            "\"fits\":true}\n");
  EXPECT_EQ(count.status, 0);
  Result<JsonDocument> record = readJson(readFile(path("record.json")));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->find("instructions"), nullptr) << "a session was made";
  ASSERT_NE(record->find("counts"), nullptr);
  EXPECT_EQ(record->find("counts")->items().size(), 4u);
}

// A child with stdout on a pipe the test reads as it pleases, stdin from a file, stderr to a file.
struct Child {
  pid_t pid = -1;
  UniqueFd out;
  std::string buffered;

  // The next line without its line feed, or nullopt at end of output or after the timeout.
  std::optional<std::string> readLine(int timeoutMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = retryOnEintr([&] { return ::read(out.get(), buf, sizeof buf); });
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits up to timeoutMs for the exit; the raw wait status, or -1 after killing it on timeout.
  int wait(int timeoutMs = 120000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      usleep(10000);
    }
    return status;
  }
};

// Standard input is the file at stdinPath, or the descriptor stdinFd when that is given. Standard
// output is a pipe, non-blocking on the child's side when nonBlockingOutput says so.
Child spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                 const std::string& stdinPath, const std::string& stderrPath, int stdinFd = -1,
                 bool nonBlockingOutput = false) {
  const std::string& program = argv[0];
  Child child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return child;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  if (nonBlockingOutput && fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "fcntl: " << strerror(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);  // the program must cope with the default disposition itself
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> args, envs;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = envp;
  for (auto& e : envCopy) envs.push_back(e.data());
  envs.push_back(nullptr);
  int rc = posix_spawn(&child.pid, program.c_str(), &actions, &attr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) ADD_FAILURE() << "posix_spawn: " << strerror(rc);
  child.out = std::move(readEnd);
  return child;
}

// The two programs that play a script, each with its script for one test.
struct ScriptedProgram {
  const char* program;
  const char* scriptFile;
  std::string script;
  std::string request = kValidRequest;
};

// A request for an answer shaped by a schema.
const char kSchemaRequest[] =
    R"({"instructions":"i","prompt":"p","schema":{"type":"object","properties":{"a":{"type":"string"}}}})";

// Each snapshot reaches the reader as soon as it is emitted: the first line arrives while the
// model is still held back from delivering the second (it waits for a file only the test makes).
// Through the bridge also with each element handed over from a thread of the framework's own, and
// for an answer shaped by a schema.
TEST_F(InferTest, SnapshotArrivesBeforeTheNextIsDelivered) {
  const std::string standinSteps = "snapshot first\nwaitFor " + path("go") + "\nsnapshot first second\n";
  const ScriptedProgram programs[] = {
      {PX_INFER_SCRIPTED, "script.json",
       R"({"availability":"available","steps":[{"snapshot":"first"},{"waitFor":")" + path("go") +
           R"("},{"snapshot":"first second"}]})"},
      {PX_INFER_STANDIN, "standin-script", standinSteps},
      {PX_INFER_STANDIN, "standin-script", "through ownThread element\n" + standinSteps},
      {PX_INFER_STANDIN, "standin-script", "through ownThread element\n" + standinSteps, kSchemaRequest},
  };
  for (const ScriptedProgram& p : programs) {
    SCOPED_TRACE(p.request + "\n" + p.script.substr(0, 100));
    unlink(path("go").c_str());
    writeFile(path("request.json"), p.request);
    writeFile(path(p.scriptFile), p.script);
    Child child = spawnChild({p.program, "respond"}, env(true), path("request.json"), path("stderr"));
    ASSERT_GT(child.pid, 0);
    std::optional<std::string> first = child.readLine();
    EXPECT_EQ(first, "{\"type\":\"snapshot\",\"text\":\"first\"}");
    writeFile(path("go"), "");
    EXPECT_EQ(child.readLine(), "{\"type\":\"snapshot\",\"text\":\"first second\"}");
    EXPECT_EQ(child.readLine(), "{\"type\":\"done\"}");
    EXPECT_EQ(child.readLine(), std::nullopt);
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(path("stderr")), "");
  }
}

// The reader goes away after one line of a long stream: the program is not killed by SIGPIPE, does
// not hang, says nothing on stderr, and ends with the status of a response that did not complete.
// Through the bridge, the framework's stream is released while it still has elements to give, also
// when the framework's own work passes through the main queue and the main actor, and for an answer
// shaped by a schema.
TEST_F(InferTest, ReaderClosingThePipeEndsTheProgramQuietly) {
  const std::string grow = "grow 4194304 2000 abc \"def\"\\n\\xc3\\xa9\n";
  const ScriptedProgram programs[] = {
      {PX_INFER_SCRIPTED, "script.json",
       R"({"availability":"available","steps":[{"snapshot":"first"},)"
       R"({"grow":{"seed":"abc \"def\"\n\u00e9","bytes":4194304,"count":2000}}]})"},
      {PX_INFER_STANDIN, "standin-script", "record " + path("record") + "\nsnapshot first\n" + grow},
      {PX_INFER_STANDIN, "standin-script",
       "record " + path("record") + "\nthrough mainQueue element\nthrough mainActor release\nsnapshot first\n" + grow},
      {PX_INFER_STANDIN, "standin-script",
       "record " + path("record") + "\nthrough mainActor release\nsnapshot first\n" + grow, kSchemaRequest},
  };
  for (const ScriptedProgram& p : programs) {
    SCOPED_TRACE(p.request + "\n" + p.script.substr(0, 100));
    unlink(path("record").c_str());
    writeFile(path("request.json"), p.request);
    writeFile(path(p.scriptFile), p.script);
    Child child = spawnChild({p.program, "respond"}, env(true), path("request.json"), path("stderr"));
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.readLine(), "{\"type\":\"snapshot\",\"text\":\"first\"}");
    child.out.reset();
    int status = child.wait();
    ASSERT_NE(status, -1) << "still running after the reader left";
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readFile(path("stderr")), "");
    if (p.program == std::string(PX_INFER_STANDIN)) {
      EXPECT_EQ(lastLine(readFile(path("record"))), "release");
    }
  }
}

// Standard output is a file that reaches its size limit (RLIMIT_FSIZE): whichever line is cut, the
// first snapshot's, the second's or the last, "done", the answer did not reach the caller, and the
// status says so; no SIGXFSZ ends the program.
TEST_F(InferTest, LineCutByTheFileSizeLimitIsAFailure) {
  const std::string lines = std::string("{\"type\":\"snapshot\",\"text\":\"hello\"}\n") +
                            "{\"type\":\"snapshot\",\"text\":\"hello world\"}\n" + kDone;
  const size_t firstEnd = lines.find('\n') + 1;
  const size_t secondEnd = lines.find('\n', firstEnd) + 1;
  const struct {
    size_t limit;
    int status;
  } cases[] = {
      {lines.size(), 0},       // everything fits
      {lines.size() - 1, 1},   // the line feed of "done" is cut
      {secondEnd + 3, 1},      // "done" is cut after three bytes
      {secondEnd, 1},          // "done" does not fit at all
      {firstEnd + 10, 1},      // the second snapshot is cut
      {5, 1},                  // the first is
  };
  script(R"({"availability":"available","steps":[{"snapshot":"hello"},{"snapshot":"hello world"}]})");
  standinScript("snapshot hello\nsnapshot hello world\n");
  writeFile(path("request.json"), kValidRequest);
  for (const char* program : {PX_INFER_SCRIPTED, PX_INFER_STANDIN}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + " limit " + std::to_string(c.limit));
      RunResult r = runProgram({"/usr/bin/prlimit", "--fsize=" + std::to_string(c.limit), "--", "/bin/sh", "-c",
                                "exec \"$0\" respond <\"$1\" >\"$2\"", program, path("request.json"), path("out")},
                               env(true));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(readFile(path("out")), lines.substr(0, c.limit));
    }
  }
}

// A caller may hand over standard input as a non-blocking pipe that has nothing in it yet: the
// program waits for the request instead of taking "would block" as a bad request.
TEST_F(InferTest, NonBlockingInputIsWaitedFor) {
  const struct {
    const char* program;
    std::string want;
    int status;
  } cases[] = {
      {PX_INFER, errorLine("failed"), 1},  // the request arrived whole; no model here
      {PX_INFER_STANDIN, std::string("{\"type\":\"snapshot\",\"text\":\"ok\"}\n") + kDone, 0},
  };
  standinScript("snapshot ok\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ASSERT_EQ(fcntl(readEnd.get(), F_SETFL, O_NONBLOCK), 0) << strerror(errno);  // shared with the child
    Child child = spawnChild({c.program, "respond"}, env(true), "", path("stderr"), readEnd.get());
    ASSERT_GT(child.pid, 0);
    readEnd.reset();
    // Give it time to find the pipe empty; the request then comes in two pieces. (A program that
    // already gave up has closed the pipe: the writes then fail, and the output below says why.)
    usleep(200000);
    const std::string request = kValidRequest;
    void (*savedPipe)(int) = signal(SIGPIPE, SIG_IGN);
    (void)writeAll(writeEnd.get(), request.substr(0, 10), "pipe");
    usleep(50000);
    (void)writeAll(writeEnd.get(), request.substr(10), "pipe");
    signal(SIGPIPE, savedPipe);
    writeEnd.reset();
    std::string out;
    while (std::optional<std::string> line = child.readLine()) out += *line + "\n";
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(readFile(path("stderr")), "");
  }
}

// A caller may also hand over standard output as a non-blocking pipe, and read it slowly: the
// program waits for room in the pipe rather than dropping what does not fit, so every line arrives
// whole and in order, and the status is that of the stream.
TEST_F(InferTest, NonBlockingOutputToASlowReader) {
  // 40 snapshots growing to 256 KiB (escapes make their lines longer), about 6 MB in all: far more
  // than the pipe holds, even widened to 1 MiB.
  const std::string seed = "abc \"def\"\n";
  const ScriptedProgram programs[] = {
      {PX_INFER_SCRIPTED, "script.json",
       R"({"availability":"available","steps":[{"grow":{"seed":"abc \"def\"\n","bytes":262144,"count":40}}]})"},
      {PX_INFER_STANDIN, "standin-script", "grow 262144 40 abc \"def\"\\n\n"},
  };
  std::string repeated;
  while (repeated.size() < 262144) repeated += seed;
  std::string want;
  for (size_t k = 1; k <= 40; ++k) {
    want += "{\"type\":\"snapshot\",\"text\":" + jsonString(repeated.substr(0, 262144 * k / 40)) + "}\n";
  }
  want += kDone;
  writeFile(path("request.json"), kValidRequest);
  for (const ScriptedProgram& p : programs) {
    SCOPED_TRACE(p.program);
    writeFile(path(p.scriptFile), p.script);
    Child child = spawnChild({p.program, "respond"}, env(true), path("request.json"), path("stderr"), -1, true);
    ASSERT_GT(child.pid, 0);
    std::string out;
    char buf[16384];
    for (;;) {
      pollfd ready{child.out.get(), POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) break;  // nothing for a minute: the output below says what came
      ssize_t n = retryOnEintr([&] { return ::read(child.out.get(), buf, sizeof buf); });
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      usleep(500);  // a slow reader: the program keeps finding the pipe full
    }
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(out == want) << "got " << out.size() << " bytes, " << splitLines(out).size() << " lines; want "
                             << want.size() << " bytes, 41 lines";
    EXPECT_EQ(readFile(path("stderr")), "");
  }
}

// Whatever step runs out of memory, its own answer goes out: one line, the status the event
// table gives it, nothing on standard error. The scripted model throws as a failed allocation does.
TEST_F(InferTest, OutOfMemoryInEachStep) {
  const struct {
    const char* why;
    std::string script;
    const char* command;
    std::string want;
    int status;
  } cases[] = {
      {"availability", R"({"availability":"outOfMemory"})", "availability",
       "{\"available\":false,\"reason\":\"unknown\"}\n", 0},
      {"streaming, before any element", R"({"availability":"available","steps":[{"outOfMemory":true}]})",
       "respond", errorLine("failed"), 1},
      {"streaming, after an element",
       R"({"availability":"available","steps":[{"snapshot":"a"},{"outOfMemory":true},{"snapshot":"ab"}]})",
       "respond", "{\"type\":\"snapshot\",\"text\":\"a\"}\n" + errorLine("failed"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    script(c.script);
    RunResult r = runScripted({c.command}, kValidRequest);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, "");
  }
}

// The same under a real address-space limit (RLIMIT_AS): a 200 MB prompt cannot be held in
// 256 MiB ("badRequest"), and an answer that grows past 64 MiB fails while streaming ("failed").
TEST_F(InferTest, OutOfMemoryUnderAnAddressSpaceLimit) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
  {
    std::ofstream request(path("request.json"), std::ios::binary);
    request << R"({"instructions":"","prompt":")" << std::string(200000000, 'a') << R"("})";
  }
  const struct {
    const char* why;
    std::string program;
    size_t mib;
    std::string script;
    std::string want;
    int status;
  } cases[] = {
      {"a prompt that cannot be held", PX_INFER, 256, "", kBadRequest, 65},
      {"a prompt that cannot be held, with the bridge", PX_INFER_STANDIN, 256, "", kBadRequest, 65},
      {"an answer that cannot be held", PX_INFER_SCRIPTED, 64,
       R"({"availability":"available","steps":[{"snapshot":"a"},{"grow":{"seed":"abc","bytes":100000000,"count":1}}]})",
       "{\"type\":\"snapshot\",\"text\":\"a\"}\n" + errorLine("failed"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.script.empty()) {
      script(c.script);
      writeFile(path("request.json"), kValidRequest);
    }
    Child child = spawnChild({"/usr/bin/prlimit", "--as=" + std::to_string(c.mib << 20), "--", c.program, "respond"},
                             env(!c.script.empty()), path("request.json"), path("stderr"));
    ASSERT_GT(child.pid, 0);
    std::string out;
    while (std::optional<std::string> line = child.readLine()) out += *line + "\n";
    int status = child.wait();
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(readFile(path("stderr")), "");
  }
}

// The lines written outside a response, the shipped program's availability and the answer given
// when memory ran out while reading it, meet a reader that left before the first byte or a file
// size limit of 0, with SIGPIPE and SIGXFSZ at their default: the line is lost, and the program
// still ends with status 0, not by a signal, saying nothing on stderr.
TEST_F(InferTest, LineOutsideAResponseLostWithoutASignal) {
  const struct {
    const char* why;
    const char* program;
    bool withScript;
  } programs[] = {
      {"availability", PX_INFER, false},
      {"out of memory reading the availability", PX_INFER_SCRIPTED, true},
  };
  script(R"({"availability":"outOfMemory"})");
  for (const auto& p : programs) {
    for (const bool toPipe : {true, false}) {
      SCOPED_TRACE(std::string(p.why) + (toPipe ? ", reader gone" : ", file size limit 0"));
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
      UniqueFd writeEnd(fds[1]);
      ::close(fds[0]);
      std::vector<std::string> argv = {p.program, "availability"};
      if (!toPipe) argv.insert(argv.begin(), {"/usr/bin/prlimit", "--fsize=0", "--"});
      std::vector<std::string> envp = env(p.withScript);
      std::vector<char*> args, envs;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (std::string& e : envp) envs.push_back(e.data());
      envs.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      if (toPipe) {
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
      } else {
        posix_spawn_file_actions_addopen(&actions, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGPIPE);
      sigaddset(&defaults, SIGXFSZ);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      Child child;
      const int rc = posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), envs.data());
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      ASSERT_EQ(rc, 0) << strerror(rc);
      writeEnd.reset();
      const int status = child.wait();
      ASSERT_NE(status, -1) << "still running";
      EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(readFile(path("stderr")), "");
      if (!toPipe) {
        EXPECT_EQ(readFile(path("out")), "");
      }
    }
  }
}

}  // namespace
}  // namespace px
