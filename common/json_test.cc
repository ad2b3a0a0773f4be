#include "common/json.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "common/fd_unix.h"
#include "common/testing/json_suite.h"
#include "common/testing/temp_dir_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define PX_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PX_LEAK_CHECKS 1
#endif
#endif
#ifdef PX_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace px {
namespace {

const JsonReadOptions kStrict{.replaceInvalidUnicode = false};

// Every conformance case with its expected outcome, for both reader settings; all mismatches are
// reported together.
TEST(ReadJson, ConformanceSuite) {
  size_t checked = 0;
  std::string mismatches;
  for (const auto& [table, options] : {std::pair{"expected-registration.tsv", JsonReadOptions{}},
                                       std::pair{"expected-request.tsv", kStrict}}) {
    for (const testing::SuiteCase& c : testing::jsonSuiteCases(PX_JSON_SUITE, table)) {
      Result<JsonDocument> got = readJson(c.bytes, options);
      ++checked;
      bool ok = c.outcome == "valid" || c.outcome == "accept-syntax";
      bool bad = c.outcome == "invalid" || c.outcome == "reject";
      ASSERT_TRUE(ok || bad || c.outcome == "either") << c.name << " " << c.outcome;
      if ((ok && !got) || (bad && got)) {
        mismatches += std::string(table) + ": " + c.name + " expected " + c.outcome +
                      (got ? "" : " (" + got.error().message() + ")") + "\n";
      }
    }
  }
  EXPECT_EQ(checked, 370u + 283u);
  EXPECT_EQ(mismatches, "");
}

TEST(ReadJson, DecodedStrings) {
  const struct {
    std::string in;      // a whole JSON text: one string
    std::string want;    // decoded with the default (replacing) settings
    bool strictAccepts;  // whether the strict reader accepts it
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", true},     // every short escape
      {R"("x\u0000y")", std::string("x\0y", 3), true},                   // escaped NUL kept inside
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC", true},               // either hex case
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E", true},                   // surrogate pair
      {"\"\xF0\x9D\x84\x9E\"", "\xF0\x9D\x84\x9E", true},                // raw 4-byte character
      {R"("\uDD1E\uD834")", "\xEF\xBF\xBD\xEF\xBF\xBD", false},          // inverted pair: two lone halves
      {R"("\uD800\uD800\uDC00")", "\xEF\xBF\xBD\xF0\x90\x80\x80", false},  // lone high, then a pair
      {R"("\uD800\n")", "\xEF\xBF\xBD\n", false},                        // high then another escape
      {R"("\uD800")", "\xEF\xBF\xBD", false},                            // high at the end
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b", false},                     // stray byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD", false},                           // broken sequence before the quote
      {"\"\xE2\\n\"", "\xEF\xBF\xBD\n", false},                          // broken sequence before a backslash
      {"\"\xC0\xA2\"", "\xEF\xBF\xBD\xEF\xBF\xBD", false},               // overlong quotation mark
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD", false},                       // truncated 4-byte: one maximal subpart
      {"\"\xE0\x80\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // overlong 3-byte form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonDocument> got = readJson(c.in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->type(), JsonType::kString);
    EXPECT_EQ(got->asString(), c.want);
    EXPECT_EQ(bool(readJson(c.in, kStrict)), c.strictAccepts);
  }
}

TEST(ReadJson, Numbers) {
  const struct {
    const char* in;
    double want;
    bool negative;
  } cases[] = {
      {"1", 1, false},
      {"1.0", 1, false},
      {"1e0", 1, false},
      {"10e-1", 1, false},                                // scaled by the exponent, not read as 10
      {"-0", 0, true},                                    // the sign of zero survives
      {"-0.0e5", 0, true},
      {"1e-400", 0, false},                               // underflow is no error
      {"-1e-400", 0, true},
      {"4.9e-324", DBL_TRUE_MIN, false},                  // smallest subnormal
      {"2.2250738585072009e-308", 2.2250738585072009e-308, false},  // largest subnormal
      {"1.7976931348623158e308", DBL_MAX, false},
      {"1.7976931348623158079e308", DBL_MAX, false},      // above the largest double, rounds to it
      {"0e400", 0, false},                                // the value counts, not the exponent
      {"123456789012345", 123456789012345.0, false},      // integer fast path
      {"-9007199254740993", -9007199254740992.0, true},   // rounded to nearest even
      // Integers past 2^53 round once, to the nearest double: digits gathered in a double would
      // round at every step (17 to 21 digits here), and in a uint64 would wrap from 2^64 on.
      {"9007199254740995", 9007199254740996.0, false},    // a tie, rounded up to even
      {"26392880527811694", 26392880527811696.0, false},
      {"-26392880527811694", -26392880527811696.0, true},
      {"571120761925043805", 571120761925043776.0, false},
      {"7097947161827791751", 7097947161827791872.0, false},
      {"18446744073709551615", 18446744073709551616.0, false},  // 2^64 - 1 rounds up to 2^64
      {"18446744073709551616", 18446744073709551616.0, false},  // 2^64
      {"18446744073709551621", 18446744073709551616.0, false},  // 2^64 + 5
      {"-18446744073709551617", -18446744073709551616.0, true},
      {"38243233915049613393", 38243233915049615360.0, false},
      {"840662516514617251708", 840662516514617294848.0, false},
      {"123456789012345678901234567890", 1.2345678901234568e29, false},
      {"0.1", 0.1, false},
      {"1E+2", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonDocument> got = readJson(c.in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->type(), JsonType::kNumber);
    EXPECT_EQ(got->asNumber(), c.want);
    EXPECT_EQ(std::signbit(got->asNumber()), c.negative);
    EXPECT_EQ(got->numberText(), c.in);
  }
  for (const char* overflow : {"1e400", "-1e400", "1.7976931348623159e308", "[0, {\"a\": [1E309]}]"}) {
    EXPECT_FALSE(readJson(overflow)) << overflow;
  }
}

using JsonLocaleTest = testing::TempDirTest;

// A thread locale with a decimal comma must change neither how "1.5" reads nor how 0.25 is written.
TEST_F(JsonLocaleTest, NumbersIgnoreTheDecimalComma) {
  locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (!comma && access("/usr/bin/localedef", X_OK) == 0) {
    // No such locale installed (a bare container): compile one into the scratch directory.
    testing::RunResult made = testing::runProgram(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", path("de_DE.UTF-8")}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(made.status, 0) << made.err;
    setenv("LOCPATH", dir().c_str(), 1);
    {
#ifdef PX_LEAK_CHECKS
      __lsan::ScopedDisabler keep;  // glibc's newlocale never frees its copy of LOCPATH
#endif
      comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    }
    unsetenv("LOCPATH");
  }
  ASSERT_NE(comma, static_cast<locale_t>(0)) << "no locale with a decimal comma";
  locale_t old = uselocale(comma);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  Result<JsonDocument> got = readJson("[1.5, 1e-1]");
  JsonWriter w;
  w.number(0.25);
  uselocale(old);
  freelocale(comma);
  EXPECT_STREQ(probe, "1,5");  // the locale really is in effect
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->items()[0].asNumber(), 1.5);
  EXPECT_EQ(got->items()[1].asNumber(), 0.1);
  EXPECT_EQ(w.text(), "0.25");
}

TEST(ReadJson, DuplicateNamesLastWinsInFirstOrder) {
  Result<JsonDocument> got = readJson(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})");
  ASSERT_TRUE(got) << got.error().message();
  const auto& m = got->members();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name(), "a");
  EXPECT_EQ(m[0].value().asNumber(), 3);
  EXPECT_EQ(m[1].name(), "b");
  ASSERT_EQ(m[1].value().members().size(), 1u);
  EXPECT_EQ(m[1].value().find("x")->items()[0].asNumber(), 2);
  EXPECT_FALSE(readJson(R"({"a":1,"a":2})", {.allowDuplicateNames = false}));
  EXPECT_TRUE(readJson(R"({"a":1,"b":2})", {.allowDuplicateNames = false}));
}

TEST(ReadJson, BigObjectWithDuplicates) {
  // 100,000 names, each given twice in two passes: the index path keeps first order, last value.
  const int n = 100000;
  std::string text = "{";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      text.append("\"k").append(std::to_string(i)).append("\":").append(std::to_string(i + pass * n)).append(",");
    }
  }
  text.back() = '}';
  Result<JsonDocument> got = readJson(text);
  ASSERT_TRUE(got) << got.error().message();
  const auto& m = got->members();
  ASSERT_EQ(m.size(), size_t(n));
  for (int i : {0, 1, 4242, n - 1}) {
    EXPECT_EQ(m[i].name(), std::string("k").append(std::to_string(i)));
    EXPECT_EQ(m[i].value().asNumber(), i + n);
  }
  EXPECT_FALSE(readJson(text, {.allowDuplicateNames = false}));
}

// The value as compact JSON, numbers by their text (for comparing shapes in tables).
std::string compact(const JsonValue& v) {
  JsonWriter w;
  switch (v.type()) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return v.asBool() ? "true" : "false";
    case JsonType::kNumber: return std::string(v.numberText());
    case JsonType::kString: w.string(v.asString()); return w.take();
    case JsonType::kArray: {
      std::string out = "[";
      for (const JsonValue& item : v.items()) {
        if (out.size() > 1) out.push_back(',');
        out.append(compact(item));
      }
      out.push_back(']');
      return out;
    }
    case JsonType::kObject: {
      std::string out = "{";
      for (const JsonMember& m : v.members()) {
        if (out.size() > 1) out.push_back(',');
        JsonWriter name;
        name.string(m.name());
        out.append(name.take()).append(":").append(compact(m.value()));
      }
      out.push_back('}');
      return out;
    }
  }
  return "?";
}

// Repeated names, in objects small enough to be compared pairwise and in big ones that are sorted:
// the first occurrence keeps its place and takes the last occurrence's value.
TEST(ReadJson, RepeatedNames) {
  std::string big = "{";       // 20 names, each of the first five three times
  std::string bigWant = "{";
  for (int i = 0; i < 20; ++i) big += "\"n" + std::to_string(i % 10) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 10; ++i) bigWant += "\"n" + std::to_string(i) + "\":" + std::to_string(i + 10) + ",";
  big.back() = '}';
  bigWant.back() = '}';
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"":1,"a":2,"":3})", R"({"":3,"a":2})"},                              // the empty name too
      {R"({"a\u0000b":1,"a\u0000c":2,"a":3,"a\u0000c":4})", R"({"a\u0000b":1,"a\u0000c":4,"a":3})"},  // NUL inside
      {R"({"ab":1,"a":2,"abc":3,"ab":4})", R"({"ab":4,"a":2,"abc":3})"},        // prefixes differ
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},                                  // compared decoded
      {R"({"x":{"y":1},"x":[2]})", R"({"x":[2]})"},
      {big, bigWant},
      {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"a":1,"i":2,"a":3,"":4,"":5})",
       R"({"a":3,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":2,"":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonDocument> got = readJson(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(compact(*got), c.want);
    EXPECT_FALSE(readJson(c.in, {.allowDuplicateNames = false}));
  }
}

// Every string's bytes are followed by a NUL, so its data() can be handed on as a C string.
TEST(ReadJson, StringsEndInNul) {
  Result<JsonDocument> got = readJson(R"({"":"","name":["a","\u00e9t\u00e9","x\u0000y"]})");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string_view> texts = {got->members()[0].name(), got->members()[0].value().asString(),
                                         got->members()[1].name()};
  for (const JsonValue& item : got->find("name")->items()) texts.push_back(item.asString());
  for (std::string_view t : texts) {
    SCOPED_TRACE(std::string(t));
    EXPECT_EQ(t.data()[t.size()], '\0');
  }
  EXPECT_EQ(texts.back(), std::string_view("x\0y", 3));
}

// Texts of every size side by side: short ones held in their values, the rest in records of the
// document's blocks, a big one in a block of its own between two that share one.
TEST(ReadJson, TextsOfEverySize) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 6, 7, 8, 100, 3000000, 9, 70000, 5}) texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  texts.push_back("\xC3\xA9\xE2\x82\xAC");  // six bytes of UTF-8
  std::string in = "[";
  for (const std::string& t : texts) in += "\"" + t + "\",";
  in += "123456,-1234567,12345678,\"\\u00e9\\u00e9\\u00e9x\"]";  // numbers of 6, 8 and 8 characters
  Result<JsonDocument> got = readJson(in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items().size(), texts.size() + 4);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got->items()[i].asString(), texts[i]) << i;
    EXPECT_EQ(got->items()[i].asString().data()[texts[i].size()], '\0') << i;
  }
  const JsonValue* rest = &got->items()[texts.size()];
  EXPECT_EQ(rest[0].numberText(), "123456");
  EXPECT_EQ(rest[1].numberText(), "-1234567");
  EXPECT_EQ(rest[2].asNumber(), 12345678);
  EXPECT_EQ(rest[3].asString(), "\xC3\xA9\xC3\xA9\xC3\xA9x");  // longer decoded than six, shorter than its text
}

// A filtered read decides validity exactly as a full one, and builds only what it keeps.
TEST(ReadJson, KeptMembersAndBuildDepth) {
  const std::string_view keep[] = {"a", "b"};
  const struct {
    const char* in;
    size_t buildDepth;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {R"({"a":1,"z":[1,{"q":2}],"b":"x"})", 99, R"({"a":1,"b":"x"})"},
      {R"({"z":1,"a":[[1],{"c":[2]}],"z":2})", 99, R"({"a":[[1],{"c":[2]}]})"},
      {R"({"a":[[1],{"c":[2]}],"b":{"d":{}}})", 2, R"({"a":[[],{}],"b":{"d":{}}})"},  // types stay
      {R"({"a":[[1]],"b":{"d":[]}})", 1, R"({"a":[],"b":{}})"},
      {R"({"a":1,"a":2,"z":3,"b":4,"a":5})", 99, R"({"a":5,"b":4})"},               // last kept wins
      {R"({"\u0061":1,"\u0062\u0063":2})", 99, R"({"a":1})"},                       // names compared decoded
      {R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1,"b":2})", 99, R"({"b":2})"},  // long name
      {R"([{"z":1}])", 1, R"([{}])"},                                                 // no object on top
      {R"("a")", 99, R"("a")"},
      {R"({"z":[1,}],"a":1})", 99, nullptr},                                         // broken, not kept
      {R"({"z":"\x"})", 99, nullptr},
      {R"({"z":1e400})", 99, nullptr},
      {R"({"z":12345678901234567890e300})", 99, nullptr},
      {R"({"z":[[[[]]],"a":1})", 99, nullptr},
      {"{\"z\":\"\x01\"}", 99, nullptr},
      {R"({"a":[[1,]]})", 1, nullptr},                                              // broken, above the depth
      {R"({"z" 1})", 99, nullptr},
      {R"({"z":{"y" 1}})", 99, nullptr},
      {R"({"z":[1] x})", 99, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonDocument> got = readJson(c.in, {.keepMembers = keep, .buildDepth = c.buildDepth});
    ASSERT_EQ(bool(got), c.want != nullptr) << (got ? compact(*got) : got.error().message());
    EXPECT_EQ(bool(readJson(c.in)), c.want != nullptr);
    if (got) {
      EXPECT_EQ(compact(*got), c.want);
    }
  }
  // Strictness and depth still apply to what is only checked.
  EXPECT_FALSE(readJson("{\"z\":\"\xFF\"}", {.replaceInvalidUnicode = false, .keepMembers = keep}));
  EXPECT_FALSE(readJson(R"({"z":"\uD800"})", {.replaceInvalidUnicode = false, .keepMembers = keep}));
  EXPECT_FALSE(readJson(R"({"z":[[[]]]})", {.maxDepth = 3, .keepMembers = keep}));
  EXPECT_TRUE(readJson(R"({"z":[[]]})", {.maxDepth = 3, .keepMembers = keep}));
  EXPECT_FALSE(readJson(std::string(1000000, '['), {.keepMembers = keep, .buildDepth = 1}));
}

// A kept member may be built to a depth of its own; the others keep buildDepth, also after it.
TEST(ReadJson, MemberBuildDepth) {
  const std::string_view keep[] = {"a", "b", "c"};
  const JsonReadOptions::MemberDepth depths[] = {{"b", 4}, {"c", 1}};
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":[[1]],"b":[[[1]]],"z":[[1]]})", R"({"a":[[]],"b":[[[1]]]})"},
      {R"({"b":[[[[1]]]],"a":[[1]]})", R"({"b":[[[[]]]],"a":[[]]})"},  // "b" to level 4, then "a" to 2 again
      {R"({"b":{"a":[[1]]},"c":[1]})", R"({"b":{"a":[[1]]},"c":[]})"},   // only top-level names count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonDocument> got = readJson(c.in, {.keepMembers = keep, .buildDepth = 2, .memberBuildDepths = depths});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(compact(*got), c.want);
  }
}

// Over the whole corpus, a filtered read accepts exactly what a full read accepts.
TEST(ReadJson, ConformanceSuiteFiltered) {
  const std::string_view keep[] = {"version", "args"};
  for (const auto& [table, options] : {std::pair{"expected-registration.tsv", JsonReadOptions{}},
                                       std::pair{"expected-request.tsv", kStrict}}) {
    for (const testing::SuiteCase& c : testing::jsonSuiteCases(PX_JSON_SUITE, table)) {
      SCOPED_TRACE(c.name);
      JsonReadOptions filtered = options;
      filtered.keepMembers = keep;
      filtered.buildDepth = 2;
      EXPECT_EQ(bool(readJson(c.bytes, filtered)), bool(readJson(c.bytes, options)));
    }
  }
}

TEST(ReadJson, Find) {
  Result<JsonDocument> got = readJson(R"({"command":"/bin/x","args":["a"],"":null})");
  ASSERT_TRUE(got);
  ASSERT_NE(got->find("command"), nullptr);
  EXPECT_EQ(got->find("command")->asString(), "/bin/x");
  EXPECT_EQ(got->find("args")->items().size(), 1u);
  EXPECT_TRUE(got->find("")->isNull());
  EXPECT_EQ(got->find("env"), nullptr);
  EXPECT_EQ(got->find("args")->find("a"), nullptr);  // not an object
}

TEST(ReadJson, Errors) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "",                  // empty
      " \t\r\n",           // white space only
      "\xEF\xBB\xBF{}",    // byte-order mark
      "{}\f",              // form feed is no white space
      "{} {}",             // second value
      "{}\0"sv,            // NUL after the value
      "[1,]",              // trailing comma
      "{\"a\" 1}",         // missing colon
      "{1:2}",             // name not a string
      "\"a\tb\"",          // raw control character
      "\"\\x\"",           // unknown escape
      "\"\\u12G4\"",       // bad hex
      "01",                // leading zero
      "1.",                // fraction without digits
      "-",                 // sign alone
      ".5",
      "1e",
      "tru",
      "nul",
      "[\"a\"",            // unclosed
      "\"abc",             // unterminated string
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_FALSE(readJson(in));
    EXPECT_FALSE(readJson(in, kStrict));
  }
  EXPECT_FALSE(readJson("[[[]]]", {.maxDepth = 2}));
  EXPECT_TRUE(readJson("[[{}]]", {.maxDepth = 3}));
  Result<JsonDocument> bad = readJson("[1, x]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected character at offset 4");
}

TEST(ReadJson, DeepNesting) {
  EXPECT_FALSE(readJson(std::string(1000000, '[')));
  EXPECT_FALSE(readJson(std::string(1000000, '{')));
  const size_t depth = 100000;
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    Result<JsonDocument> got = readJson(text);
    ASSERT_TRUE(got) << got.error().message();
    const JsonValue* v = &*got;
    size_t levels = 0;
    while (v->type() == JsonType::kArray || v->type() == JsonType::kObject) {
      ASSERT_EQ(v->items().size() + v->members().size(), 1u);
      v = v->type() == JsonType::kArray ? &v->items()[0] : &v->members()[0].value();
      ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(v->asNumber(), 1);
    // Moving the document hands over its storage; the moved-from one is null and owns nothing.
    JsonDocument moved = std::move(got.value());
    EXPECT_TRUE(got->isNull());
    EXPECT_EQ(moved.type(), open[0] == '[' ? JsonType::kArray : JsonType::kObject);
  }
}

// The writer's expected text for one byte standing alone, spelled out independently of its tables.
std::string writtenByte(unsigned char b, bool html) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': return html ? "\\u003c" : "<";
    case '>': return html ? "\\u003e" : ">";
    case '&': return html ? "\\u0026" : "&";
  }
  if (b < 0x20) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", b);
    return buf;
  }
  if (b >= 0x80) return "\xEF\xBF\xBD";  // never valid UTF-8 on its own
  return std::string(1, static_cast<char>(b));
}

std::string quote(const std::string& s) { return std::string("\"").append(s).append("\""); }

TEST(JsonWriter, EveryByte) {
  for (bool html : {false, true}) {
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(::testing::Message() << "byte " << b << " html " << html);
      const auto byte = static_cast<unsigned char>(b);
      const std::string one(1, static_cast<char>(byte));
      JsonWriter w({.htmlSafe = html});
      w.string(one);
      EXPECT_EQ(w.text(), quote(writtenByte(byte, html)));
      // As the second byte after the lead byte of a two-byte character: kept when a continuation,
      // otherwise the lead becomes U+FFFD and the byte stands on its own.
      JsonWriter w2({.htmlSafe = html});
      std::string pair = std::string("\xC3").append(one);
      w2.string(pair);
      std::string want = byte >= 0x80 && byte <= 0xBF ? pair : std::string("\xEF\xBF\xBD").append(writtenByte(byte, html));
      EXPECT_EQ(w2.text(), quote(want));
      // Whatever was written reads back strictly.
      Result<JsonDocument> back = readJson(w2.text(), kStrict);
      ASSERT_TRUE(back) << back.error().message();
    }
  }
}

TEST(JsonWriter, Strings) {
  const struct {
    const char* in;
    bool html;
    const char* want;
  } cases[] = {
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", false, "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""},  // kept as is
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", true, "\"a\\u2028b\\u2029\""},
      {"\xE2\x80\xAA", true, "\"\xE2\x80\xAA\""},                       // neighbours stay raw
      {"</script>&", true, "\"\\u003c/script\\u003e\\u0026\""},
      {"</script>&", false, "\"</script>&\""},                           // "/" never escaped
      {"\xF0\x9F\x98\x80 \xE2\x82\xAC", true, "\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      {"\xED\xA0\x80", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xF0\x9F\x98\"", false, "\"\xEF\xBF\xBD\\\"\""},                // truncated, then a quote
      {"\xE2\x82", false, "\"\xEF\xBF\xBD\""},                          // truncated at the end
      {"\x7F", false, "\"\x7F\""},                                        // DEL needs no escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    JsonWriter w({.htmlSafe = c.html});
    w.string(c.in);
    EXPECT_EQ(w.text(), c.want);
  }
}

// The writer's expected text for a whole string, from the table of well-formed UTF-8 byte
// sequences: a byte that starts no row, or the longest prefix of a row that breaks off, becomes
// one U+FFFD.
std::string writtenString(std::string_view s, bool html) {
  static const struct {
    unsigned char lo[4], hi[4];
    size_t length;
  } kRows[] = {
      {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
      {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
      {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
      {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
      {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
      {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += writtenByte(b, html);
      ++i;
      continue;
    }
    size_t matched = 1, length = 0;
    for (const auto& row : kRows) {
      size_t n = 0;
      while (n < row.length && i + n < s.size() && static_cast<unsigned char>(s[i + n]) >= row.lo[n] &&
             static_cast<unsigned char>(s[i + n]) <= row.hi[n]) {
        ++n;
      }
      if (n == 0) continue;
      matched = n;
      if (n == row.length) length = n;
      break;
    }
    std::string_view character = s.substr(i, matched);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
    } else if (html && (character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9")) {
      out += character == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
    } else {
      out += character;
    }
    i += matched;
  }
  return out + "\"";
}

// Long strings go through the writer's block steps, which decide a whole 64-byte stretch at once.
// Random strings of valid and broken pieces, so that every piece lands at every offset of a block
// and sequences straddle block ends, must come out as the plain byte-by-byte rules say.
TEST(JsonWriter, LongMixedStringsMatchTheByteRules) {
  const char* const pieces[] = {
      "plain text ", "x", "\"", "\\", "\n", "\t", "\x01", "\x1F", "\x7F", "<", ">", "&", "/",
      "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xE6\x97\xA5", "\xED\x9F\xBF", "\xEF\xBF\xBF",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      // broken: lone continuation, overlong, surrogate, above U+10FFFF, never a lead, cut short
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\x80", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
  };
  // Every ordered pair of pieces, placed around the end of the first block.
  for (size_t offset = 48; offset <= 66; ++offset) {
    for (const char* first : pieces) {
      for (const char* second : pieces) {
        std::string s = std::string(offset, 'a').append(first).append(second);
        s.resize(160, 'b');
        for (bool html : {false, true}) {
          JsonWriter w({.htmlSafe = html});
          w.string(s);
          ASSERT_EQ(w.text(), writtenString(s, html)) << "offset " << offset << " html " << html;
        }
      }
    }
  }
  // Random mixes of every length up to 1,200 bytes.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  // Mostly plain text, as real answers are, so that whole blocks take the fast step too.
  std::uniform_int_distribution<int> plainRun(0, 90);
  for (int round = 0; round < 400; ++round) {
    std::string s;
    const size_t target = static_cast<size_t>(round) * 3;
    while (s.size() < target) {
      s.append(static_cast<size_t>(plainRun(random)) * (round % 3), 'a');
      s += pieces[pick(random)];
    }
    for (bool html : {false, true}) {
      JsonWriter w({.htmlSafe = html});
      w.string(s);
      ASSERT_EQ(w.text(), writtenString(s, html)) << "round " << round << " html " << html;
    }
  }
}

// Texts longer than the writer's buffer go out in pieces: a long escape, a broken sequence or a
// character may straddle any piece's end, and the pieces joined must be the whole quoted text.
TEST(JsonWriter, LongTextsInPieces) {
  struct Joined {
    std::string text;
    size_t largest = 0;
  };
  const JsonPieceSink join = [](void* context, const char* data, size_t size) {
    auto* joined = static_cast<Joined*>(context);
    joined->text.append(data, size);
    joined->largest = std::max(joined->largest, size);
  };
  const char* const seeds[] = {"plain text, a few words ", "\x01\"\\\n", "\xE6\x97\xA5\xF0\x9F\x98\x80",
                               "\xE2\x80\xA8\x80\xF0\x9F\x98"};
  for (const char* seed : seeds) {
    for (size_t size : {size_t{8191}, size_t{8192}, size_t{8193}, size_t{40000}, size_t{100003}}) {
      std::string s;
      while (s.size() < size) s += seed;
      s.resize(size);
      Joined joined;
      writeJsonString(s, join, &joined);
      ASSERT_EQ(joined.text, writtenString(s, false)) << "seed " << seed << " size " << size;
      EXPECT_LE(joined.largest, size_t{9 * 1024});
      JsonWriter w;
      w.string(s);
      EXPECT_EQ(w.text(), joined.text);
    }
  }
}

// Text that is UTF-8 comes out of writeUtf8JsonString exactly as out of writeJsonString: every
// escape, characters of every length across the edges of its 64-byte blocks, every length up to a
// few blocks and some long ones. (Bytes that are not UTF-8 it copies unchanged, unlike the other.)
TEST(JsonWriter, Utf8TextUncheckedGivesTheSameBytes) {
  const JsonPieceSink append = [](void* out, const char* data, size_t size) {
    static_cast<std::string*>(out)->append(data, size);
  };
  const char* const seeds[] = {
      "plain text, a few words ",
      "\x01\"\\\n\t/\x1f\x7f\b\f\r",                          // every kind of escape
      "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",                   // 2, 3 and 4 bytes
      "abc\xF0\x9F\x98\x80\"",                                     // 4 bytes at every offset in turn
      "\xE2\x80\xA8\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xED\x9F\xBF",  // U+2028, U+FFFD, the last and highest
  };
  for (const char* seed : seeds) {
    std::vector<size_t> sizes = {8191, 8193, 40000};
    for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
    for (size_t size : sizes) {
      std::string s;
      while (s.size() <= size) s += seed;
      while ((static_cast<unsigned char>(s[size]) & 0xC0) == 0x80) --size;  // cut between characters
      s.resize(size);
      std::string checked, unchecked;
      writeJsonString(s, append, &checked);
      writeUtf8JsonString(s, append, &unchecked);
      ASSERT_EQ(unchecked, checked) << "seed " << seed << " size " << size;
    }
  }
  std::string broken;
  writeUtf8JsonString("a\xFF\"", append, &broken);
  EXPECT_EQ(broken, "\"a\xFF\\\"\"");
}

TEST(JsonWriter, ObjectLayout) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.integer(INT64_MIN);
  w.key("b");
  w.beginArray();
  w.string("x\n");
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("c\"");
  w.beginObject();
  w.key("d");
  w.integer(0);
  w.endObject();
  w.key("e");
  w.number(0.5);
  w.endObject();
  EXPECT_EQ(w.take(), R"({"a":-9223372036854775808,"b":["x\n",true,false,null,{},[]],"c\"":{"d":0},"e":0.5})");
}

TEST(JsonWriter, NumbersReadBack) {
  const struct {
    double in;
    const char* want;  // nullptr: any text that reads back to the same double
  } cases[] = {
      {1, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
      {9007199254740993.0, nullptr},
      {1.0 / 3, nullptr},
      {DBL_MAX, nullptr},
      {DBL_TRUE_MIN, nullptr},
      {2.2250738585072009e-308, nullptr},
      {NAN, "null"},  // JSON has no NaN or infinity
      {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    JsonWriter w;
    w.number(c.in);
    if (c.want) {
      EXPECT_EQ(w.text(), c.want);
    }
    if (!std::isfinite(c.in)) continue;
    Result<JsonDocument> back = readJson(w.text());
    ASSERT_TRUE(back) << w.text();
    EXPECT_EQ(back->asNumber(), c.in) << w.text();
    EXPECT_EQ(std::signbit(back->asNumber()), std::signbit(c.in));
  }
}

}  // namespace
}  // namespace px
