// A model that plays a script, linked only into the test variant pendrix-infer-scripted so that
// the real dispatch, reading, emitting and exit statuses run end to end. The shipped program
// contains none of this: it reads no script, no environment variable and no file.
//
// PENDRIX_INFER_SCRIPT names a JSON file:
//   {"availability": "available" | "deviceNotEligible" | "appleIntelligenceNotEnabled"
//                    | "modelNotReady" | "other"
//                    | "outOfMemory"              reading it throws std::bad_alloc,
//    "contextSize": 4096,
//    "record": "/path",          optional: what the session received is written there as JSON:
//                                instructions, prompt, and each option and the schema (its
//                                describeSchema() text) that it was given
//    "schemaError": true,        optional: the model refuses every schema
//    "steps": [                  played in order by the response iterator
//      {"snapshot": "text"},                      one element
//      {"waitFor": "/path"},                      block until that file exists
//      {"sleepMs": 20},
//      {"outOfMemory": true},                     throw std::bad_alloc, as a failed allocation does
//      {"grow": {"seed": "abc", "bytes": 204800, "count": 2000}}
//                                                 count elements, prefixes of seed repeated to
//                                                 bytes, growing evenly (cut on UTF-8 boundaries)
//    ],
//    "finish": "done" | "contextSizeExceeded" | "rateLimited" | "guardrailViolation" | "refusal"
//              | "unsupportedLanguageOrLocale" | "otherModelError" | "notModelError"}
//
// A script that cannot be read is a broken test: the variant says so on standard error and exits
// with status 70, which no real outcome uses.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fd_unix.h"
#include "common/json.h"
#include "pendrix-infer/number_text.h"
#include "pendrix-infer/model.h"

namespace px::infer {
namespace {

constexpr int kExitBrokenScript = 70;
constexpr auto kWaitForLimit = std::chrono::seconds(120);

struct Step {
  enum class Kind { kSnapshot, kWaitFor, kSleep, kGrow, kOutOfMemory } kind = Kind::kSnapshot;
  std::string text;  // snapshot text, waitFor path, or grow seed
  int64_t number = 0;  // sleep milliseconds, or grow bytes
  int64_t count = 0;   // grow elements
};

struct Script {
  ModelAvailability availability;
  bool availabilityOutOfMemory = false;
  int64_t contextSize = 0;
  bool schemaError = false;
  std::string recordPath;
  std::vector<Step> steps;
  std::variant<StreamEnd, StreamFailure> finish;
};

[[noreturn]] void brokenScript(const std::string& why) {
  std::string message = "pendrix-infer-scripted: " + why + "\n";
  (void)writeAll(STDERR_FILENO, message, "standard error");
  _exit(kExitBrokenScript);
}

int64_t integerMember(const JsonValue& object, const char* name) {
  const JsonValue* v = object.find(name);
  if (v == nullptr) return 0;
  std::optional<int64_t> n = v->type() == JsonType::kNumber ? wholeNumberFromText(v->numberText()) : std::nullopt;
  if (!n) brokenScript(std::string(name) + " is not an integer");
  return *n;
}

std::string stringMember(const JsonValue& object, const char* name) {
  const JsonValue* v = object.find(name);
  if (v == nullptr) return std::string();
  if (v->type() != JsonType::kString) brokenScript(std::string(name) + " is not a string");
  return std::string(v->asString());
}

ModelAvailability parseAvailability(const std::string& s) {
  if (s == "available") return {true, UnavailableReason::kOther};
  if (s == "deviceNotEligible") return {false, UnavailableReason::kDeviceNotEligible};
  if (s == "appleIntelligenceNotEnabled") return {false, UnavailableReason::kAppleIntelligenceNotEnabled};
  if (s == "modelNotReady") return {false, UnavailableReason::kModelNotReady};
  if (s == "other") return {false, UnavailableReason::kOther};
  brokenScript("unknown availability " + s);
}

std::variant<StreamEnd, StreamFailure> parseFinish(const std::string& s) {
  using C = LanguageModelErrorCase;
  auto modelError = [](C c) { return StreamFailure(LanguageModelError{c, "scripted"}); };
  if (s.empty() || s == "done") return StreamEnd{};
  if (s == "contextSizeExceeded") return modelError(C::kContextSizeExceeded);
  if (s == "rateLimited") return modelError(C::kRateLimited);
  if (s == "guardrailViolation") return modelError(C::kGuardrailViolation);
  if (s == "refusal") return modelError(C::kRefusal);
  if (s == "unsupportedLanguageOrLocale") return modelError(C::kUnsupportedLanguageOrLocale);
  if (s == "otherModelError") return modelError(C::kOther);
  if (s == "notModelError") return StreamFailure(OtherFailure{"scripted"});
  brokenScript("unknown finish " + s);
}

Script loadScript() {
  const char* path = std::getenv("PENDRIX_INFER_SCRIPT");
  if (path == nullptr) brokenScript("PENDRIX_INFER_SCRIPT is not set");
  Result<std::string> text = readFile(path);
  if (!text) brokenScript(text.error().message());
  Result<JsonDocument> doc = readJson(*text);
  if (!doc) brokenScript("script: " + doc.error().message());
  if (doc->type() != JsonType::kObject) brokenScript("script is not an object");

  Script script;
  const std::string availability = stringMember(*doc, "availability");
  script.availabilityOutOfMemory = availability == "outOfMemory";
  script.availability = script.availabilityOutOfMemory ? ModelAvailability{} : parseAvailability(availability);
  script.contextSize = integerMember(*doc, "contextSize");
  script.recordPath = stringMember(*doc, "record");
  if (const JsonValue* refuse = doc->find("schemaError")) script.schemaError = refuse->asBool();
  script.finish = parseFinish(stringMember(*doc, "finish"));
  if (const JsonValue* steps = doc->find("steps")) {
    if (steps->type() != JsonType::kArray) brokenScript("steps is not an array");
    for (const JsonValue& s : steps->items()) {
      if (s.type() != JsonType::kObject || s.members().size() != 1) brokenScript("a step is not a one-member object");
      const std::string kind(s.members()[0].name());
      Step step;
      if (kind == "snapshot") {
        step.kind = Step::Kind::kSnapshot;
        step.text = stringMember(s, "snapshot");
      } else if (kind == "waitFor") {
        step.kind = Step::Kind::kWaitFor;
        step.text = stringMember(s, "waitFor");
      } else if (kind == "sleepMs") {
        step.kind = Step::Kind::kSleep;
        step.number = integerMember(s, "sleepMs");
      } else if (kind == "outOfMemory") {
        step.kind = Step::Kind::kOutOfMemory;
      } else if (kind == "grow") {
        const JsonValue& g = s.members()[0].value();
        step.kind = Step::Kind::kGrow;
        step.text = stringMember(g, "seed");
        step.number = integerMember(g, "bytes");
        step.count = integerMember(g, "count");
        if (step.text.empty() || step.number < 0 || step.count < 1) brokenScript("bad grow step");
      } else {
        brokenScript("unknown step " + kind);
      }
      script.steps.push_back(std::move(step));
    }
  }
  return script;
}

// Where a growing text may be cut without splitting a UTF-8 sequence.
size_t utf8Boundary(const std::string& text, size_t n) {
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The schema as the scripted model keeps it: the text of the checked tree.
class ScriptedSchema final : public GenerationSchema {
 public:
  explicit ScriptedSchema(std::string text) : text(std::move(text)) {}
  std::string text;
};

void recordRequest(const std::string& path, const std::string& instructions, const std::string& prompt,
                   const GenerationSchema* schema, const GenerationOptions& options) {
  if (path.empty()) return;
  JsonWriter w;
  w.beginObject();
  w.key("instructions");
  w.string(instructions);
  w.key("prompt");
  w.string(prompt);
  if (options.maximumResponseTokens) {
    w.key("maximumResponseTokens");
    w.integer(*options.maximumResponseTokens);
  }
  if (const std::optional<SamplingMode>& mode = options.samplingMode) {
    w.key("samplingMode");
    w.beginObject();
    w.key("kind");
    w.string(mode->kind == SamplingMode::Kind::kGreedy ? "greedy"
             : mode->kind == SamplingMode::Kind::kTopK ? "topK"
                                                       : "topP");
    if (mode->kind == SamplingMode::Kind::kTopK) {
      w.key("topK");
      w.integer(mode->topK);
    }
    if (mode->kind == SamplingMode::Kind::kTopP) {
      w.key("topP");
      w.number(mode->topP);
    }
    if (mode->seed) {
      // As text: a seed may pass int64.
      w.key("seed");
      w.string(std::to_string(*mode->seed));
    }
    w.endObject();
  }
  if (options.temperature) {
    w.key("temperature");
    w.number(*options.temperature);
  }
  if (schema != nullptr) {
    w.key("schema");
    w.string(static_cast<const ScriptedSchema*>(schema)->text);
  }
  w.endObject();
  Result<UniqueFd> fd = openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) brokenScript(fd.error().message());
  if (Error err = writeAll(fd->get(), w.text(), path)) brokenScript(err.message());
}

class ScriptedIterator final : public ResponseStreamIterator {
 public:
  explicit ScriptedIterator(const Script& script) : script_(script) {}

  StreamElement next() override {
    while (step_ < script_.steps.size()) {
      const Step& s = script_.steps[step_];
      switch (s.kind) {
        case Step::Kind::kSnapshot:
          ++step_;
          return Snapshot{s.text};
        case Step::Kind::kWaitFor:
          ++step_;
          if (!waitFor(s.text)) return StreamFailure(OtherFailure{"waited too long for " + s.text});
          break;
        case Step::Kind::kSleep:
          ++step_;
          std::this_thread::sleep_for(std::chrono::milliseconds(s.number));
          break;
        case Step::Kind::kOutOfMemory:
          throw std::bad_alloc();
        case Step::Kind::kGrow:
          if (grown_.empty() && s.number > 0) {
            grown_.reserve(static_cast<size_t>(s.number) + s.text.size() + 1);
            // One seed past the target, so the cut below always has a following byte to test.
            while (grown_.size() <= static_cast<size_t>(s.number)) grown_ += s.text;
            grown_.resize(utf8Boundary(grown_, static_cast<size_t>(s.number)));
          }
          if (growIndex_ < s.count) {
            ++growIndex_;
            size_t n = static_cast<size_t>(static_cast<int64_t>(grown_.size()) * growIndex_ / s.count);
            return Snapshot{grown_.substr(0, utf8Boundary(grown_, n))};
          }
          grown_.clear();
          growIndex_ = 0;
          ++step_;
          break;
      }
    }
    return std::visit([](const auto& f) -> StreamElement { return f; }, script_.finish);
  }

 private:
  static bool waitFor(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + kWaitForLimit;
    while (::access(path.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  const Script& script_;
  size_t step_ = 0;
  std::string grown_;
  int64_t growIndex_ = 0;
};

class ScriptedStream final : public ResponseStream {
 public:
  explicit ScriptedStream(const Script& script) : script_(script) {}
  std::unique_ptr<ResponseStreamIterator> makeAsyncIterator() override {
    return std::make_unique<ScriptedIterator>(script_);
  }

 private:
  const Script& script_;
};

class ScriptedSession final : public LanguageModelSession {
 public:
  ScriptedSession(const Script& script, std::string instructions)
      : script_(script), instructions_(std::move(instructions)) {}
  std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt, const GenerationSchema* schema,
                                                 const GenerationOptions& options) override {
    recordRequest(script_.recordPath, instructions_, prompt, schema, options);
    return std::make_unique<ScriptedStream>(script_);
  }

 private:
  const Script& script_;
  std::string instructions_;
};

class ScriptedModel final : public SystemLanguageModel {
 public:
  ModelAvailability availability() override {
    if (script_.availabilityOutOfMemory) throw std::bad_alloc();
    return script_.availability;
  }
  int64_t contextSize() override { return script_.contextSize; }
  std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) override {
    return std::make_unique<ScriptedSession>(script_, instructions);
  }
  Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree& tree) override {
    if (script_.schemaError) return Error("scripted schema error");
    return std::unique_ptr<GenerationSchema>(std::make_unique<ScriptedSchema>(describeSchema(tree)));
  }

 private:
  Script script_ = loadScript();
};

}  // namespace

SystemLanguageModel& defaultSystemModel() {
  static ScriptedModel model;
  return model;
}

// The script is played on the thread that asks for each element: the command runs on the main one.
int runCommand(int (*command)(int, char**), int argc, char** argv) { return command(argc, argv); }

}  // namespace px::infer
