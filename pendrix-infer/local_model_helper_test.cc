/*
 * Checks the pure parts of the helper by direct calls, so no run touches standard input, standard
 * output or a real model. Request text goes through decodeRespondRequest() and is compared member
 * by member; records and failures go through encodeLine() and errorCode() and are compared as
 * exact text. Most tests walk a table and put the row into the failure trace, and they assert that
 * decoding succeeded before they read the result. The availability report is driven by a fake
 * model that returns fixed answers and counts how often it is asked. The tests share only
 * constants, so their order does not matter.
 */
#include "pendrix-infer/local_model_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd_unix.h"
#include "common/json.h"
#include "common/testing/json_suite.h"

namespace px::infer {
namespace {

// Both ends of the int64 range serve as the last accepted values for decoding, and the lowest also
// as the longest number a context size can print.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Both texts must be present and be strings, while unknown members are dropped only after they
// have parsed. The last row shows that the type rule applies to the surviving duplicate: prompt is
// first an object, then "p", and the request is good. Its instructionsX member also shows that
// names are matched whole, not by prefix.
TEST(DecodeRespondRequest, Shapes) {
  const struct {
    // The decoder takes a string_view, and one made from a C string ends at the first NUL. A row
    // with an embedded NUL would need a type that carries its length.
    const char* in;
    bool ok;
    // Compared only when ok is true; rejected rows fill the two texts with empty strings that are
    // never looked at.
    const char* instructions;
    const char* prompt;
  } cases[] = {
      {R"({"instructions":"be brief","prompt":"hi"})", true, "be brief", "hi"},
      {R"({"instructions":"","prompt":""})", true, "", ""},                       // empty strings are fine
      {" \t\r\n{\"instructions\":\"i\",\"prompt\":\"p\"}\n ", true, "i", "p"},   // white space around
      {R"({"prompt":"p","x":[1,{"y":null}],"instructions":"i","z":true})", true, "i", "p"},  // extra members
      {R"({"instructions":"a","prompt":"p","instructions":"b"})", true, "b", "p"},  // repeated: last wins
      {R"({"instructions":"\u00e9\n\"\\\/","prompt":"\ud83d\ude00"})", true, "\xc3\xa9\n\"\\/", "\xf0\x9f\x98\x80"},
      {"", false, "", ""},                                          // empty input
      {"  \n", false, "", ""},                                      // white space only
      {R"({"prompt":"p"})", false, "", ""},                         // instructions missing
      {R"({"instructions":null,"prompt":"p"})", false, "", ""},     // instructions null
      {R"({"instructions":1,"prompt":"p"})", false, "", ""},        // instructions not a string
      {R"({"instructions":["i"],"prompt":"p"})", false, "", ""},    // instructions an array
      {R"({"instructions":"i"})", false, "", ""},                   // prompt missing
      {R"({"instructions":"i","prompt":false})", false, "", ""},    // prompt not a string
      {R"({"instructions":"i","prompt":{}})", false, "", ""},       // prompt an object
      {R"(["instructions","prompt"])", false, "", ""},              // not an object
      {R"("text")", false, "", ""},                                 // a bare string
      {R"({"instructions":"i","prompt":"p"}{})", false, "", ""},    // a second value
      {R"({"instructions":"i","prompt":"p"} x)", false, "", ""},    // trailing garbage
      {"\xef\xbb\xbf{\"instructions\":\"i\",\"prompt\":\"p\"}", false, "", ""},  // byte-order mark
      {"{\"instructions\":\"i\",\"prompt\":\"p\xff\"}", false, "", ""},         // bytes that are not UTF-8
      {R"({"instructions":"i","prompt":"\ud800"})", false, "", ""},             // unpaired surrogate
      {R"({"instructions":"i","prompt":"p")", false, "", ""},                   // unclosed
      // Members that are not kept are still read by every rule.
      {"{\"instructions\":\"i\",\"prompt\":\"p\",\"x\":\"\xff\"}", false, "", ""},   // not UTF-8
      {R"({"instructions":"i","prompt":"p","x":["\ud800"]})", false, "", ""},   // unpaired surrogate
      {R"({"instructions":"i","prompt":"p","x":{"y":1e400}})", false, "", ""},  // out of range
      {R"({"instructions":"i","prompt":"p","x":[1,]})", false, "", ""},         // broken
      {R"({"instructions":"i","prompt":"p","x":{"y" 1}})", false, "", ""},
      {R"({"prompt":{"a":[1]},"instructionsX":0,"instructions":"i","prompt":"p"})", true, "i", "p"},  // last wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<RespondRequest> r = decodeRespondRequest(c.in);
    // An ASSERT returns from the whole test, so a failing row hides the rows after it, but it also
    // keeps the code below from reading a result that holds no value. The message must choose by
    // r, because the check can also fail on a request that was wrongly accepted and so has no
    // error.
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->instructions, c.instructions);
    EXPECT_EQ(r->prompt, c.prompt);
    // No row gives a limit, so it must stay absent; a default of 0 would look like a limit the
    // caller had asked for.
    EXPECT_FALSE(r->maximumResponseTokens.has_value());
  }
}

// maximumResponseTokens: a whole value in int64 range is accepted whatever its notation, decided
// from the exact source text; anything else makes the request bad.
TEST(DecodeRespondRequest, MaximumResponseTokens) {
  // The range rule applies to the value after the exponent, not to the digits as written. For
  // example, 92233720368547758070 is too large even for a uint64, yet with e-1 it is exactly kMax
  // and is accepted. Likewise 123.4500e2 has the digits 1234500 scaled by 10^-2, which gives the
  // whole number 12345.
  const struct {
    const char* value;
    std::optional<int64_t> want;  // nullopt: the request is bad
  } cases[] = {
      {"5", 5},
      {"0", 0},                                    // passed on unchanged, no range check
      {"-3", -3},                                  // negative too
      {"5.0", 5},                                  // whole value with a fraction part
      {"1e3", 1000},                               // whole value with an exponent
      {"1E+2", 100},
      {"10e-1", 1},
      {"123.4500e2", 12345},
      {"-0", 0},
      {"0e99999999999999999999999", 0},            // zero with any exponent
      {"0.000e-7", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9.223372036854775807e18", kMax},
      {"92233720368547758070e-1", kMax},
      {"9223372036854775808", std::nullopt},       // one past the top
      {"-9223372036854775809", std::nullopt},      // one past the bottom
      {"1e19", std::nullopt},
      {"1e18", 1000000000000000000},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551616", std::nullopt},      // 2^64, which a uint64 would wrap to 0
      {"18446744073709551621", std::nullopt},      // 2^64 + 5, to 5
      {"-18446744073709551617", std::nullopt},     // to -1
      {"1844674407370955162100e-2", std::nullopt}, // 2^64 + 5 again, with more digits than value
      {"1e20", std::nullopt},                      // 10^20, to 7766279631452241920
      {"2e19", std::nullopt},                      // 2 * 10^19, past 2^64 with 20 digits, to 1553255926290448384
      {"1.5", std::nullopt},                       // a fraction
      {"1e-1", std::nullopt},
      {"1.0000000000000000000001", std::nullopt},  // a double would round this to 1
      {"1e99999999999999999999999", std::nullopt}, // huge exponent, no overflow
      {"1e-99999999999999999999999", std::nullopt},
      {"\"5\"", std::nullopt},                     // a string
      {"true", std::nullopt},
      {"[5]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted in as source text, so its notation reaches the decoder untouched;
    // passing it through a C++ number would lose the difference between 5, 5.0 and
    // 1.0000000000000000000001.
    std::string in = std::string(R"({"instructions":"i","prompt":"p","maximumResponseTokens":)") + c.value + "}";
    Result<RespondRequest> r = decodeRespondRequest(in);
    // An absent want stands for a bad request, so one field holds both the expected outcome and
    // the expected number.
    ASSERT_EQ(bool(r), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(r->maximumResponseTokens, c.want);
    }
  }
  // null means absent, as does leaving it out.
  Result<RespondRequest> r = decodeRespondRequest(R"({"instructions":"i","prompt":"p","maximumResponseTokens":null})");
  // Needed before the next line, which reads through r.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->maximumResponseTokens.has_value());
}

// temperature, sampling and schema: each may be missing or null; a value that breaks its rule makes
// the whole request bad.
TEST(DecodeRespondRequest, GenerationOptions) {
  using K = SamplingMode::Kind;
  // The seed is unsigned and reaches 2^64 - 1, while topK stops at kMax. The row with seed 1.8e19
  // lies between the two limits: above 9223372036854775807 but below 18446744073709551616, so
  // reading seeds as int64 would break it.
  constexpr uint64_t kSeedMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* members;
    // A separate flag is needed here, unlike in the table for the token limit: the row of three
    // nulls is a good request in which the options are absent, so absence cannot also mean
    // rejection.
    bool ok;
    std::optional<double> temperature;
    std::optional<SamplingMode> sampling;
  } cases[] = {
      {R"("temperature":0)", true, 0.0, std::nullopt},
      {R"("temperature":-0)", true, 0.0, std::nullopt},
      {R"("temperature":0.5)", true, 0.5, std::nullopt},
      {R"("temperature":1)", true, 1.0, std::nullopt},
      {R"("temperature":1e0)", true, 1.0, std::nullopt},
      {R"("temperature":null,"sampling":null,"schema":null)", true, std::nullopt, std::nullopt},
      {R"("temperature":-0.1)", false, std::nullopt, std::nullopt},
      {R"("temperature":1.0000001)", false, std::nullopt, std::nullopt},
      {R"("temperature":"0.5")", false, std::nullopt, std::nullopt},
      {R"("temperature":true)", false, std::nullopt, std::nullopt},
      {R"("temperature":[0.5])", false, std::nullopt, std::nullopt},
      {R"("sampling":"greedy")", true, std::nullopt, SamplingMode{K::kGreedy, 0, 0, std::nullopt}},
      {R"("sampling":{"topK":40})", true, std::nullopt, SamplingMode{K::kTopK, 40, 0, std::nullopt}},
      {R"("sampling":{"topK":1,"seed":0})", true, std::nullopt, SamplingMode{K::kTopK, 1, 0, 0}},
      {R"("sampling":{"topK":9223372036854775807,"seed":18446744073709551615})", true, std::nullopt,
       SamplingMode{K::kTopK, kMax, 0, kSeedMax}},
      {R"("sampling":{"seed":7,"topP":0.9})", true, std::nullopt, SamplingMode{K::kTopP, 0, 0.9, 7}},
      {R"("sampling":{"topP":1,"seed":1.8e19})", true, std::nullopt,
       SamplingMode{K::kTopP, 0, 1, 18000000000000000000u}},
      {R"("sampling":{"topP":1e-9,"topK":null,"seed":null})", true, std::nullopt, SamplingMode{K::kTopP, 0, 1e-9, std::nullopt}},
      {R"("temperature":0.25,"sampling":{"topK":3})", true, 0.25, SamplingMode{K::kTopK, 3, 0, std::nullopt}},
      {R"("sampling":"Greedy")", false, std::nullopt, std::nullopt},
      {R"("sampling":"random")", false, std::nullopt, std::nullopt},
      {R"("sampling":{})", false, std::nullopt, std::nullopt},                         // neither
      {R"("sampling":{"seed":1})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":1,"topP":0.5})", false, std::nullopt, std::nullopt},      // both
      {R"("sampling":{"topK":0})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":-1})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":1.5})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":9223372036854775808})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":"3"})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topP":0})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topP":-0.5})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topP":1.1})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topP":"0.5"})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":3,"seed":-1})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":3,"seed":18446744073709551616})", false, std::nullopt, std::nullopt},  // 2^64
      {R"("sampling":{"topK":3,"seed":2e19})", false, std::nullopt, std::nullopt},  // past 2^64 by its exponent
      {R"("sampling":{"topK":3,"seed":0.5})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":3,"seed":"7"})", false, std::nullopt, std::nullopt},
      {R"("sampling":{"topK":3,"sead":7})", false, std::nullopt, std::nullopt},        // a misspelt member
      {R"("sampling":{"topK":3,"temperature":0.5})", false, std::nullopt, std::nullopt},
      {R"("sampling":["greedy"])", false, std::nullopt, std::nullopt},
      {R"("sampling":true)", false, std::nullopt, std::nullopt},
      {R"("schema":{"type":"string","minLength":1})", false, std::nullopt, std::nullopt},
      {R"("schema":"string")", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The members follow a comma and precede the closing brace, so a row must hold at least one
    // complete name and value and no comma at its end, or it would be rejected for broken syntax
    // instead of for the rule it tests.
    std::string in = std::string(R"({"instructions":"i","prompt":"p",)") + c.members + "}";
    Result<RespondRequest> r = decodeRespondRequest(in);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->temperature, c.temperature);
    // Equality covers all members of the mode, so the ones its kind does not use must keep their
    // defaults: a topK row expects topP 0. A seed of 0 differs from no seed. The comparison of
    // topP is exact, so 0.9 must decode to the same double the compiler gives the literal.
    EXPECT_EQ(r->sampling, c.sampling);
    if (r->temperature) {
      // Negative zero compares equal to 0.0, so the check above cannot see it. The row with -0
      // needs this one to show that the sign is dropped.
      EXPECT_FALSE(std::signbit(*r->temperature));
    }
  }
}

// A schema is read whole and kept with the request, also where the text it came from is gone.
TEST(DecodeRespondRequest, SchemaOutlivesTheInput) {
  // Held by pointer so that the text can be freed while the decoded request lives on.
  auto input = std::make_unique<std::string>(
      R"({"schema":{"title":"A title longer than a short string","type":"object","required":["answer"],)"
      R"("properties":{"answer":{"enum":["yes","no"],"description":"said plainly"}}},"instructions":"i","prompt":"p"})");
  Result<RespondRequest> r = decodeRespondRequest(*input);
  // From here on, a schema that still held views into the input would point at freed memory.
  input.reset();
  // The error can be read without a test of r, since the message is only built when the assertion
  // fails, and then r holds an error.
  ASSERT_TRUE(r) << r.error().message();
  // The request can be moved but not copied; reading the schema from the new object also shows
  // that the tree survives the move.
  RespondRequest moved = std::move(*r);
  ASSERT_TRUE(moved.schema);
  // The rendering takes in the title, the property name, its description and both enum values, so
  // one comparison reaches the strings at each level of the tree.
  EXPECT_EQ(describeSchema(*moved.schema),
            R"(A title longer than a short string{answer"said plainly":answer"said plainly"("yes"|"no")})");
}

// Absent members are left out, not written as null, while a present but empty text is still
// written. The row with kMin shows that encodeLine() prints whatever size it is given; sizes of 0
// or less are filtered earlier, in availability().
TEST(EncodeLine, ExactBytes) {
  const struct {
    // Encoding happens while the table is built, so the loop merely compares. Being a std::string,
    // it makes the comparison with want go by content, not by pointer.
    std::string got;
    const char* want;
  } cases[] = {
      {encodeLine(Event{.type = "done"}), "{\"type\":\"done\"}\n"},
      {encodeLine(Event{.type = "error", .code = "usage"}), "{\"type\":\"error\",\"code\":\"usage\"}\n"},
      {encodeLine(Event{.type = "snapshot", .text = ""}), "{\"type\":\"snapshot\",\"text\":\"\"}\n"},
      {encodeLine(Event{.type = "snapshot", .text = "a\"b\\c\nd"}), "{\"type\":\"snapshot\",\"text\":\"a\\\"b\\\\c\\nd\"}\n"},
      {encodeLine(Availability{false, "modelNotReady", std::nullopt}), "{\"available\":false,\"reason\":\"modelNotReady\"}\n"},
      {encodeLine(Availability{true, std::nullopt, 4096}), "{\"available\":true,\"contextSize\":4096}\n"},
      {encodeLine(Availability{true, std::nullopt, kMin}), "{\"available\":true,\"contextSize\":-9223372036854775808}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Readers split the stream at line feeds, so a line feed inside the text must leave the encoder
// escaped.
TEST(EncodeLine, AnyTextRoundTripsOnOneLine) {
  // The last text passes its length, 12, because a plain literal would be cut at the NUL after
  // three characters.
  const std::string texts[] = {
      "line one\nline two\r\n\ttabbed",
      "\"quoted\" and \\backslashed\\ and /slashed/ </script>",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",  // 2-, 3-, 4-byte UTF-8, U+2028
      std::string("nul\0 and \x01\x1f\x7f", 12),  // NUL and other control bytes
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string line = encodeLine(Event{.type = "snapshot", .text = text});
    // find() gives the first line feed, so equality with the last position proves both that the
    // line ends in one and that there is no other before it.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    Result<JsonDocument> back = readJson(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << back.error().message();
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(back->find("text"), nullptr);
    EXPECT_EQ(back->find("text")->asString(), text);
    EXPECT_EQ(back->find("code"), nullptr);
  }
}

// The mapping loses detail: a guardrail violation and a refusal both become "refused", and an
// unnamed model error and a failure outside the model both become "failed". A new error case needs
// a row here.
TEST(ErrorCode, Table) {
  using C = LanguageModelErrorCase;
  const struct {
    StreamFailure failure;
    const char* want;
  } cases[] = {
      {LanguageModelError{C::kContextSizeExceeded, "x"}, "contextExceeded"},
      {LanguageModelError{C::kRateLimited, ""}, "busy"},
      {LanguageModelError{C::kGuardrailViolation, ""}, "refused"},
      {LanguageModelError{C::kRefusal, ""}, "refused"},
      {LanguageModelError{C::kUnsupportedLanguageOrLocale, ""}, "unsupportedLanguage"},
      {LanguageModelError{C::kOther, ""}, "failed"},
      {OtherFailure{"not a model error"}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.failure), c.want);
}

// A model that counts what is asked of it.
class CountingModel final : public SystemLanguageModel {
 public:
  CountingModel(ModelAvailability state, int64_t contextSize) : state_(state), contextSize_(contextSize) {}
  ModelAvailability availability() override {
    ++availabilityReads;
    return state_;
  }
  int64_t contextSize() override {
    ++contextSizeReads;
    return contextSize_;
  }
  // The report uses only the two calls above. The remaining overrides exist because the base
  // declares them pure virtual, and they return null, zero or an error; a test that needs sessions
  // or counts must give them real behaviour first.
  std::unique_ptr<SystemLanguageModel> configured(UseCase, Guardrails) override { return nullptr; }
  std::unique_ptr<LanguageModelSession> makeSession(const std::string&, std::span<const TranscriptEntry>) override {
    return nullptr;
  }
  TokenCount tokenCountForPrompt(std::string_view) override { return 0; }
  TokenCount tokenCountForInstructions(std::string_view) override { return 0; }
  TokenCount tokenCountForSchema(const GenerationSchema&) override { return 0; }
  TokenCount tokenCountForTranscript(std::span<const TranscriptEntry>) override { return 0; }
  Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree&) override { return Error("unused"); }
  // Public so that a test can check how often the report asked, not only what it printed.
  int availabilityReads = 0;
  int contextSizeReads = 0;

 private:
  ModelAvailability state_;
  int64_t contextSize_;
};

TEST(Availability, EveryState) {
  using R = UnavailableReason;
  const struct {
    ModelAvailability state;
    // Unavailable rows carry 8192 on purpose: if the report took the size from an unavailable
    // model, it would show up in the line.
    int64_t contextSize;
    const char* wantLine;
  } cases[] = {
      {{true, R::kOther}, 8192, "{\"available\":true,\"contextSize\":8192}\n"},
      {{true, R::kOther}, 0, "{\"available\":true}\n"},   // not known yet: no size
      {{true, R::kOther}, -1, "{\"available\":true}\n"},  // nor a negative one
      {{false, R::kDeviceNotEligible}, 8192, "{\"available\":false,\"reason\":\"deviceNotEligible\"}\n"},
      {{false, R::kAppleIntelligenceNotEnabled}, 8192, "{\"available\":false,\"reason\":\"appleIntelligenceNotEnabled\"}\n"},
      {{false, R::kModelNotReady}, 8192, "{\"available\":false,\"reason\":\"modelNotReady\"}\n"},
      {{false, R::kOther}, 8192, "{\"available\":false,\"reason\":\"unknown\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLine);
    // A new model for each row starts both counters at 0.
    CountingModel model(c.state, c.contextSize);
    EXPECT_EQ(encodeLine(availability(model)), c.wantLine);
    EXPECT_EQ(model.availabilityReads, 1);
    // For an available model with size -1 the size is read once and then dropped from the line;
    // for an unavailable one it must not be read at all, which is the calling order model.h asks
    // for.
    EXPECT_EQ(model.contextSizeReads, c.state.available ? 1 : 0);  // read only when available
  }
}

// Every case file of the conformance suite, in-process: "reject" files as the whole input are bad
// requests; "accept-syntax" files as the value of an ignored member leave the request good.
TEST(DecodeRespondRequest, ConformanceSuite) {
  std::vector<px::testing::SuiteCase> cases = px::testing::jsonSuiteCases(PX_JSON_SUITE, "expected-request.tsv");
  // Without this an empty or shortened suite would pass, as the loop would have little or nothing
  // to check. The number must change whenever case files are added or removed.
  ASSERT_EQ(cases.size(), 283u);
  for (const px::testing::SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == "reject") {
      EXPECT_FALSE(decodeRespondRequest(c.bytes));
    } else if (c.outcome == "accept-syntax") {
      // A valid file is seldom a request by itself: a bare [] would be refused for not being an
      // object. As the value of the unknown member z, only its syntax decides the outcome.
      std::string wrapped = R"({"instructions":"","prompt":"","z":)" + c.bytes + "}";
      Result<RespondRequest> r = decodeRespondRequest(wrapped);
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Also catches a misspelt or new outcome in the table, which would otherwise pass without
      // being checked.
      EXPECT_EQ(c.outcome, "either");
      (void)decodeRespondRequest(c.bytes);  // either answer conforms; it must only not crash
    }
  }
}

}  // namespace
}  // namespace px::infer
