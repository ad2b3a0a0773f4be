// A model that plays a script, linked only into the test variant pendrix-infer-scripted so that
// the real dispatch, reading, emitting and exit statuses run end to end. The shipped program
// contains none of this: it reads no script, no environment variable and no file.
//
// PENDRIX_INFER_SCRIPT names a JSON file:
//   {"availability": "available" | "deviceNotEligible" | "appleIntelligenceNotEnabled"
//                    | "modelNotReady" | "other"
//                    | "outOfMemory"              reading it throws std::bad_alloc,
//    "contextSize": 4096,
//    "record": "/path",          optional: what reached the model is written there as one JSON
//                                object, anew after each call: the session's "instructions",
//                                its "history" (a list of {"prompt", "response"}) when it had
//                                one, and "model" ("USECASE/GUARDRAILS") when it was made on a
//                                model for a use case and guardrail level; the response's
//                                "prompt", each option and the schema (its describeSchema()
//                                text) that it was given; and "counts", each count asked, in
//                                order: {"kind", "model" as above, "text" (prompt and
//                                instructions), "entries" (a transcript's, each [KIND, TEXT]),
//                                "answer" (the figure, or the failure's finish name)}
//    "schemaError": true,        optional: the model refuses every schema
//    "counts": {"prompt": N, "instructions": N, "schema": N, "transcript": N}
//                                optional, each: what the model counts for that kind; without it
//                                the text's UTF-8 bytes plus 1, for a transcript 4 plus its bytes
//                                for each entry, for a schema the bytes of its describeSchema() text
//    "countFailure": "NAME",     optional: every count fails as finish NAME would
//    "overflow": {"contextSize": N, "tokenCount": N}
//                                optional: what an exceeded context (finish or countFailure
//                                "contextSizeExceeded") says of itself
//    "usage": {"input": N, "output": N}
//                                optional: what each snapshot says the response has cost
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
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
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
  std::optional<int64_t> promptCount, instructionsCount, schemaCount, transcriptCount;
  std::string countFailureName;             // as the record shows it
  std::optional<StreamFailure> countFailure;  // what every count gives instead of a figure
  int64_t overflowContextSize = 0;
  int64_t overflowTokenCount = 0;
  std::optional<Usage> usage;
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

std::variant<StreamEnd, StreamFailure> parseFinish(const std::string& s, const Script& script) {
  using C = LanguageModelErrorCase;
  auto modelError = [&](C c) {
    LanguageModelError e{c, "scripted"};
    if (c == C::kContextSizeExceeded) {
      e.contextSize = script.overflowContextSize;
      e.tokenCount = script.overflowTokenCount;
    }
    return StreamFailure(std::move(e));
  };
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
  if (const JsonValue* overflow = doc->find("overflow")) {
    script.overflowContextSize = integerMember(*overflow, "contextSize");
    script.overflowTokenCount = integerMember(*overflow, "tokenCount");
  }
  script.finish = parseFinish(stringMember(*doc, "finish"), script);
  script.countFailureName = stringMember(*doc, "countFailure");
  if (!script.countFailureName.empty()) {
    std::variant<StreamEnd, StreamFailure> failure = parseFinish(script.countFailureName, script);
    if (!std::holds_alternative<StreamFailure>(failure)) brokenScript("countFailure is not a failure");
    script.countFailure = std::get<StreamFailure>(std::move(failure));
  }
  if (const JsonValue* counts = doc->find("counts")) {
    for (auto [name, into] : {std::pair{"prompt", &script.promptCount}, std::pair{"instructions", &script.instructionsCount},
                              std::pair{"schema", &script.schemaCount}, std::pair{"transcript", &script.transcriptCount}}) {
      if (counts->find(name) != nullptr) *into = integerMember(*counts, name);
    }
  }
  if (const JsonValue* usage = doc->find("usage")) {
    script.usage = Usage{integerMember(*usage, "input"), integerMember(*usage, "output")};
  }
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

const char* kindName(TranscriptEntry::Kind kind) {
  switch (kind) {
    case TranscriptEntry::Kind::kInstructions: return "instructions";
    case TranscriptEntry::Kind::kPrompt: break;
    case TranscriptEntry::Kind::kResponse: return "response";
  }
  return "prompt";
}

const char* useCaseName(UseCase useCase) { return useCase == UseCase::kGeneral ? "general" : "contentTagging"; }

const char* guardrailsName(Guardrails guardrails) {
  return guardrails == Guardrails::kDefault ? "default" : "permissiveContentTransformations";
}

// What reached the model, written whole to the script's record file after each call.
class Record {
 public:
  explicit Record(std::string path) : path_(std::move(path)) {}

  void session(const std::string& model, const std::string& instructions, std::span<const TranscriptEntry> history) {
    JsonWriter w;
    if (!model.empty()) member(w, "model", model);
    member(w, "instructions", instructions);
    if (!history.empty()) {
      w.key("history");
      w.beginArray();
      for (size_t i = 0; i + 1 < history.size(); i += 2) {
        w.beginObject();
        member(w, "prompt", history[i].text);
        member(w, "response", history[i + 1].text);
        w.endObject();
      }
      w.endArray();
    }
    session_ = w.take();  // members, without braces
    save();
  }

  void response(const std::string& prompt, const GenerationSchema* schema, const GenerationOptions& options);

  // One count: what was asked (members of w, already written) and its answer.
  void count(const std::string& model, const char* kind, const std::function<void(JsonWriter&)>& asked,
             const TokenCount& answer, const std::string& failureName) {
    JsonWriter w;
    w.beginObject();
    member(w, "kind", kind);
    if (!model.empty()) member(w, "model", model);
    asked(w);
    w.key("answer");
    if (const int64_t* n = std::get_if<int64_t>(&answer)) {
      w.integer(*n);
    } else {
      w.string(failureName);
    }
    w.endObject();
    counts_.push_back(w.take());
    save();
  }

 private:
  static void member(JsonWriter& w, std::string_view name, std::string_view text) {
    w.key(name);
    w.string(text);
  }

  void save() {
    if (path_.empty()) return;
    std::string text = "{";
    auto add = [&](const std::string& part) {
      if (part.empty()) return;
      if (text.size() > 1) text += ',';
      text += part;
    };
    add(session_);
    add(response_);
    if (!counts_.empty()) {
      std::string list = "\"counts\":[";
      for (size_t i = 0; i < counts_.size(); ++i) list += (i == 0 ? "" : ",") + counts_[i];
      add(list + "]");
    }
    text += "}";
    Result<UniqueFd> fd = openFd(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) brokenScript(fd.error().message());
    if (Error err = writeAll(fd->get(), text, path_)) brokenScript(err.message());
  }

  std::string path_;
  std::string session_;   // members, without braces
  std::string response_;  // members, without braces
  std::vector<std::string> counts_;
};

void Record::response(const std::string& prompt, const GenerationSchema* schema, const GenerationOptions& options) {
  JsonWriter w;
  member(w, "prompt", prompt);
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
  response_ = w.take();
  save();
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
          return Snapshot{s.text, false, script_.usage};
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
            return Snapshot{grown_.substr(0, utf8Boundary(grown_, n)), false, script_.usage};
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
  ScriptedSession(const Script& script, Record& record) : script_(script), record_(record) {}
  std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt, const GenerationSchema* schema,
                                                 const GenerationOptions& options) override {
    record_.response(prompt, schema, options);
    return std::make_unique<ScriptedStream>(script_);
  }

 private:
  const Script& script_;
  Record& record_;
};

// The default model (no configuration), or one for a use case and guardrail level; every one
// plays the same script and writes the same record.
class ScriptedModel final : public SystemLanguageModel {
 public:
  ScriptedModel(const Script& script, Record& record, std::string configuration)
      : script_(script), record_(record), configuration_(std::move(configuration)) {}

  ModelAvailability availability() override {
    if (script_.availabilityOutOfMemory) throw std::bad_alloc();
    return script_.availability;
  }
  int64_t contextSize() override { return script_.contextSize; }
  std::unique_ptr<SystemLanguageModel> configured(UseCase useCase, Guardrails guardrails) override {
    return std::make_unique<ScriptedModel>(script_, record_,
                                           std::string(useCaseName(useCase)) + "/" + guardrailsName(guardrails));
  }
  std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions,
                                                    std::span<const TranscriptEntry> history) override {
    record_.session(configuration_, instructions, history);
    return std::make_unique<ScriptedSession>(script_, record_);
  }
  Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree& tree) override {
    if (script_.schemaError) return Error("scripted schema error");
    return std::unique_ptr<GenerationSchema>(std::make_unique<ScriptedSchema>(describeSchema(tree)));
  }

  TokenCount tokenCountForPrompt(std::string_view prompt) override {
    return count("prompt", script_.promptCount, static_cast<int64_t>(prompt.size()) + 1,
                 [&](JsonWriter& w) { text(w, prompt); });
  }
  TokenCount tokenCountForInstructions(std::string_view instructions) override {
    return count("instructions", script_.instructionsCount, static_cast<int64_t>(instructions.size()) + 1,
                 [&](JsonWriter& w) { text(w, instructions); });
  }
  TokenCount tokenCountForSchema(const GenerationSchema& schema) override {
    const std::string& text = static_cast<const ScriptedSchema&>(schema).text;
    return count("schema", script_.schemaCount, static_cast<int64_t>(text.size()), [&](JsonWriter& w) {
      w.key("schema");
      w.string(text);
    });
  }
  TokenCount tokenCountForTranscript(std::span<const TranscriptEntry> entries) override {
    int64_t bytes = 0;
    for (const TranscriptEntry& e : entries) bytes += 4 + static_cast<int64_t>(e.text.size());
    return count("transcript", script_.transcriptCount, bytes, [&](JsonWriter& w) {
      w.key("entries");
      w.beginArray();
      for (const TranscriptEntry& e : entries) {
        w.beginArray();
        w.string(kindName(e.kind));
        w.string(e.text);
        w.endArray();
      }
      w.endArray();
    });
  }

 private:
  static void text(JsonWriter& w, std::string_view text) {
    w.key("text");
    w.string(text);
  }

  TokenCount count(const char* kind, std::optional<int64_t> scripted, int64_t otherwise,
                   const std::function<void(JsonWriter&)>& asked) {
    TokenCount answer = scripted.value_or(otherwise);
    if (script_.countFailure) answer = *script_.countFailure;
    record_.count(configuration_, kind, asked, answer, script_.countFailureName);
    return answer;
  }

  const Script& script_;
  Record& record_;
  std::string configuration_;  // empty: the default model
};

}  // namespace

SystemLanguageModel& defaultSystemModel() {
  static const Script script = loadScript();
  static Record record(script.recordPath);
  static ScriptedModel model(script, record, std::string());
  return model;
}

// The script is played on the thread that asks for each element: the command runs on the main one.
int runCommand(int (*command)(int, char**), int argc, char** argv) { return command(argc, argv); }

}  // namespace px::infer
