// The system's on-device model, through the Swift bridge of foundation_models_bridge.h: the model
// of the macOS program, and of the test-only program that links the bridge with a stand-in
// framework. Only this unit calls the bridge; it turns each C value into model.h's, and keeps C++
// exceptions on this side of it.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pendrix-infer/command_thread_unix.h"
#include "pendrix-infer/foundation_models_bridge.h"
#include "pendrix-infer/model.h"

namespace px::infer {
namespace {

// What the text sink fills in for one element.
struct ReceivedText {
  std::string text;
  bool outOfMemory = false;
};

extern "C" {
// Called by the bridge while it holds the snapshot's text: copies it, and never lets an exception
// unwind into Swift frames; running out of memory is noted and raised again once the bridge has
// returned.
static void receiveText(void* context, const uint8_t* text, size_t length) noexcept {
  auto* received = static_cast<ReceivedText*>(context);
  if (length == 0) return;
  try {
    received->text.assign(reinterpret_cast<const char*>(text), length);
  } catch (const std::bad_alloc&) {
    received->outOfMemory = true;
  }
}
}

struct StreamRelease {
  void operator()(PxFmStream* stream) const { px_fm_stream_release(stream); }
};
struct SessionRelease {
  void operator()(PxFmSession* session) const { px_fm_session_release(session); }
};
struct SchemaRelease {
  void operator()(PxFmSchema* schema) const { px_fm_schema_release(schema); }
};
struct ModelRelease {
  void operator()(PxFmModel* model) const { px_fm_model_release(model); }
};
using StreamHandle = std::unique_ptr<PxFmStream, StreamRelease>;
using SessionHandle = std::unique_ptr<PxFmSession, SessionRelease>;
using SchemaHandle = std::unique_ptr<PxFmSchema, SchemaRelease>;
using ModelHandle = std::unique_ptr<PxFmModel, ModelRelease>;

const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// A text of the tree as the bridge reads it: pointing into the tree's own storage, which outlives
// the call.
PxFmText textOf(std::string_view text) {
  return PxFmText{reinterpret_cast<const uint8_t*>(text.data()), text.size(), true};
}

PxFmText textOf(const std::optional<std::string_view>& text) {
  return text ? textOf(*text) : PxFmText{nullptr, 0, false};
}

PxFmSchemaKind kindOf(SchemaKind kind) {
  switch (kind) {
    case SchemaKind::kObject: return PxFmSchemaObject;
    case SchemaKind::kArray: return PxFmSchemaArray;
    case SchemaKind::kAnyOf: return PxFmSchemaAnyOf;
    case SchemaKind::kStringChoice: return PxFmSchemaStringChoice;
    case SchemaKind::kString: return PxFmSchemaString;
    case SchemaKind::kInteger: return PxFmSchemaInteger;
    case SchemaKind::kNumber: return PxFmSchemaNumber;
    case SchemaKind::kBoolean: return PxFmSchemaBoolean;
    case SchemaKind::kReference: break;
  }
  return PxFmSchemaReference;
}

PxFmSchemaNode nodeOf(const SchemaNode& node) {
  PxFmSchemaNode c{};
  c.kind = kindOf(node.kind);
  c.name = textOf(node.name);
  c.description = textOf(node.description);
  c.first = node.first;
  c.count = node.count;
  c.constant = textOf(node.constant);
  c.pattern = textOf(node.pattern);
  c.hasMinimum = node.hasMinimum;
  c.hasMaximum = node.hasMaximum;
  c.minimum = node.minimum;
  c.maximum = node.maximum;
  c.numberMinimum = node.numberMinimum;
  c.numberMaximum = node.numberMaximum;
  return c;
}

// For logs only.
const char* schemaRefusal(PxFmSchemaError error) {
  switch (error) {
    case PxFmSchemaErrorNone: break;
    case PxFmSchemaErrorDuplicateType: return "the model's schema: a type name given twice";
    case PxFmSchemaErrorDuplicateProperty: return "the model's schema: a property name given twice";
    case PxFmSchemaErrorEmptyTypeChoices: return "the model's schema: a choice of nothing";
    case PxFmSchemaErrorUndefinedReferences: return "the model's schema: a reference to no type";
    case PxFmSchemaErrorPattern: return "the model's schema: a pattern its regular expressions do not take";
    case PxFmSchemaErrorOther: break;
  }
  return "the model refused the schema";
}

// The options as the bridge takes them; what is absent is left to the framework.
PxFmOptions optionsOf(const GenerationOptions& options) {
  PxFmOptions c{};
  c.sampling = PxFmSamplingDefault;
  if (const std::optional<SamplingMode>& mode = options.samplingMode) {
    switch (mode->kind) {
      case SamplingMode::Kind::kGreedy: c.sampling = PxFmSamplingGreedy; break;
      case SamplingMode::Kind::kTopK: c.sampling = PxFmSamplingTopK; break;
      case SamplingMode::Kind::kTopP: c.sampling = PxFmSamplingTopP; break;
    }
    c.topK = mode->topK;
    c.topP = mode->topP;
    c.hasSeed = mode->seed.has_value();
    c.seed = mode->seed.value_or(0);
  }
  c.hasTemperature = options.temperature.has_value();
  c.temperature = options.temperature.value_or(0);
  c.hasMaximumResponseTokens = options.maximumResponseTokens.has_value();
  c.maximumResponseTokens = options.maximumResponseTokens.value_or(0);
  return c;
}

// The framework's schema, held for the program; the streams made with it keep their own hold.
class BridgedSchema final : public GenerationSchema {
 public:
  explicit BridgedSchema(SchemaHandle schema) : schema_(std::move(schema)) {}
  const PxFmSchema* get() const { return schema_.get(); }

 private:
  SchemaHandle schema_;
};

PxFmUseCase useCaseOf(UseCase useCase) {
  switch (useCase) {
    case UseCase::kGeneral: break;
    case UseCase::kContentTagging: return PxFmUseCaseContentTagging;
  }
  return PxFmUseCaseGeneral;
}

PxFmGuardrails guardrailsOf(Guardrails guardrails) {
  switch (guardrails) {
    case Guardrails::kDefault: break;
    case Guardrails::kPermissiveContentTransformations: return PxFmGuardrailsPermissiveContentTransformations;
  }
  return PxFmGuardrailsDefault;
}

// The entries as the bridge reads them: pointing into the caller's texts, which outlive the call.
std::vector<PxFmEntry> entriesOf(std::span<const TranscriptEntry> entries) {
  std::vector<PxFmEntry> bridged;
  bridged.reserve(entries.size());
  for (const TranscriptEntry& e : entries) {
    PxFmEntryKind kind = PxFmEntryPrompt;
    switch (e.kind) {
      case TranscriptEntry::Kind::kInstructions: kind = PxFmEntryInstructions; break;
      case TranscriptEntry::Kind::kPrompt: kind = PxFmEntryPrompt; break;
      case TranscriptEntry::Kind::kResponse: kind = PxFmEntryResponse; break;
    }
    bridged.push_back(PxFmEntry{kind, bytesOf(e.text), e.text.size()});
  }
  return bridged;
}

LanguageModelErrorCase errorCaseOf(PxFmErrorCase c) {
  switch (c) {
    case PxFmErrorCaseContextSizeExceeded: return LanguageModelErrorCase::kContextSizeExceeded;
    case PxFmErrorCaseRateLimited: return LanguageModelErrorCase::kRateLimited;
    case PxFmErrorCaseGuardrailViolation: return LanguageModelErrorCase::kGuardrailViolation;
    case PxFmErrorCaseRefusal: return LanguageModelErrorCase::kRefusal;
    case PxFmErrorCaseUnsupportedLanguageOrLocale: return LanguageModelErrorCase::kUnsupportedLanguageOrLocale;
    case PxFmErrorCaseOther: break;
  }
  return LanguageModelErrorCase::kOther;
}

StreamFailure modelFailure(const PxFmFailure& failure) {
  return LanguageModelError{errorCaseOf(failure.errorCase), std::string(), failure.contextSize, failure.tokenCount};
}

// What one of the bridge's counts gives: call(&count, &failure) is the bridge's call.
template <class Call>
TokenCount countWith(Call call) {
  int64_t count = 0;
  PxFmFailure failure{PxFmErrorCaseOther, 0, 0};
  switch (call(&count, &failure)) {
    case PxFmCountDone: return count;
    case PxFmCountModelError: return modelFailure(failure);
    case PxFmCountOtherFailure: break;
  }
  return StreamFailure(OtherFailure{"the model could not count"});
}

class BridgedIterator final : public ResponseStreamIterator {
 public:
  explicit BridgedIterator(PxFmStream* stream) : stream_(stream) {}

  StreamElement next() override {
    ReceivedText received;
    PxFmUsage usage{};
    PxFmFailure failure{PxFmErrorCaseOther, 0, 0};
    PxFmElement element = px_fm_stream_next(stream_, &receiveText, &received, &usage, &failure);
    switch (element) {
      case PxFmElementSnapshot:
        if (received.outOfMemory) throw std::bad_alloc();
        // The bridge's text is a Swift String's, and a Swift String is always valid UTF-8.
        return Snapshot{std::move(received.text), true, Usage{usage.inputTokens, usage.outputTokens}};
      case PxFmElementEnd:
        return StreamEnd{};
      case PxFmElementModelError:
        return modelFailure(failure);
      case PxFmElementOtherFailure:
        break;
    }
    return StreamFailure(OtherFailure{"the model's stream failed"});
  }

 private:
  PxFmStream* stream_;  // owned by the BridgedStream, which outlives its iterator
};

class BridgedStream final : public ResponseStream {
 public:
  explicit BridgedStream(StreamHandle stream) : stream_(std::move(stream)) {}
  std::unique_ptr<ResponseStreamIterator> makeAsyncIterator() override {
    return std::make_unique<BridgedIterator>(stream_.get());
  }

 private:
  StreamHandle stream_;
};

class BridgedSession final : public LanguageModelSession {
 public:
  explicit BridgedSession(SessionHandle session) : session_(std::move(session)) {}
  std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt, const GenerationSchema* schema,
                                                 const GenerationOptions& options) override {
    const PxFmOptions bridged = optionsOf(options);
    // Only this unit makes the model's schemas, so a schema here is always one of ours.
    const PxFmSchema* shape = schema != nullptr ? static_cast<const BridgedSchema*>(schema)->get() : nullptr;
    // Held by a local first: should the allocation below fail, the bridge's stream is still released.
    StreamHandle stream(px_fm_stream_start(session_.get(), reinterpret_cast<const uint8_t*>(prompt.data()),
                                           prompt.size(), &bridged, shape));
    return std::make_unique<BridgedStream>(std::move(stream));
  }

 private:
  SessionHandle session_;
};

class BridgedModel final : public SystemLanguageModel {
 public:
  BridgedModel() = default;  // the default model
  explicit BridgedModel(ModelHandle model) : model_(std::move(model)) {}

  ModelAvailability availability() override {
    switch (px_fm_availability()) {
      case PxFmAvailabilityAvailable: return {true, UnavailableReason::kOther};
      case PxFmAvailabilityDeviceNotEligible: return {false, UnavailableReason::kDeviceNotEligible};
      case PxFmAvailabilityAppleIntelligenceNotEnabled:
        return {false, UnavailableReason::kAppleIntelligenceNotEnabled};
      case PxFmAvailabilityModelNotReady: return {false, UnavailableReason::kModelNotReady};
      case PxFmAvailabilityOther: break;
    }
    return {false, UnavailableReason::kOther};
  }

  int64_t contextSize() override { return px_fm_context_size(model_.get()); }

  std::unique_ptr<SystemLanguageModel> configured(UseCase useCase, Guardrails guardrails) override {
    // Held at once: should the allocation below fail, the bridge's model is still released.
    ModelHandle model(px_fm_model_create(useCaseOf(useCase), guardrailsOf(guardrails)));
    return std::make_unique<BridgedModel>(std::move(model));
  }

  std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions,
                                                    std::span<const TranscriptEntry> history) override {
    const std::vector<PxFmEntry> entries = entriesOf(history);
    SessionHandle session(px_fm_session_create(model_.get(), bytesOf(instructions), instructions.size(),
                                               entries.data(), entries.size()));
    return std::make_unique<BridgedSession>(std::move(session));
  }

  TokenCount tokenCountForPrompt(std::string_view prompt) override {
    return countWith([&](int64_t* count, PxFmFailure* failure) {
      return px_fm_count_prompt(model_.get(), bytesOf(prompt), prompt.size(), count, failure);
    });
  }

  TokenCount tokenCountForInstructions(std::string_view instructions) override {
    return countWith([&](int64_t* count, PxFmFailure* failure) {
      return px_fm_count_instructions(model_.get(), bytesOf(instructions), instructions.size(), count, failure);
    });
  }

  TokenCount tokenCountForSchema(const GenerationSchema& schema) override {
    // Only this unit makes the model's schemas, so a schema here is always one of ours.
    const PxFmSchema* bridged = static_cast<const BridgedSchema&>(schema).get();
    return countWith([&](int64_t* count, PxFmFailure* failure) {
      return px_fm_count_schema(model_.get(), bridged, count, failure);
    });
  }

  TokenCount tokenCountForTranscript(std::span<const TranscriptEntry> entries) override {
    const std::vector<PxFmEntry> bridged = entriesOf(entries);
    return countWith([&](int64_t* count, PxFmFailure* failure) {
      return px_fm_count_transcript(model_.get(), bridged.data(), bridged.size(), count, failure);
    });
  }

  Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree& tree) override {
    // The C arrays point into the tree, which outlives the call; the bridge reads them during it only.
    std::vector<PxFmSchemaNode> nodes;
    nodes.reserve(tree.nodes.size());
    for (const SchemaNode& node : tree.nodes) nodes.push_back(nodeOf(node));
    std::vector<PxFmSchemaProperty> properties;
    properties.reserve(tree.properties.size());
    for (const SchemaProperty& p : tree.properties) {
      properties.push_back(PxFmSchemaProperty{textOf(p.name), textOf(p.description), p.node, p.optional});
    }
    std::vector<PxFmText> strings;
    strings.reserve(tree.strings.size());
    for (std::string_view text : tree.strings) strings.push_back(textOf(text));
    const PxFmSchemaTree bridged{nodes.data(),        nodes.size(),        properties.data(),
                                 properties.size(),   tree.choices.data(), tree.choices.size(),
                                 strings.data(),      strings.size(),      tree.dependencies.data(),
                                 tree.dependencies.size(), tree.root};
    PxFmSchemaError error = PxFmSchemaErrorOther;
    // Held at once: should the allocation below fail, the bridge's schema is still released.
    SchemaHandle schema(px_fm_schema_create(&bridged, &error));
    if (!schema) return Error(schemaRefusal(error));
    return std::unique_ptr<GenerationSchema>(std::make_unique<BridgedSchema>(std::move(schema)));
  }

 private:
  ModelHandle model_;  // null: the default model
};

}  // namespace

SystemLanguageModel& defaultSystemModel() {
  static BridgedModel model;
  return model;
}

namespace {

// Serves the main queue the way the Swift runtime does for a program with an async entry point:
// with CoreFoundation's run loop on the main thread itself where the process has CoreFoundation (on
// macOS the framework brings it), so that main-queue and main-actor work runs on the real main
// thread, as code that asks "am I on the main thread?" expects; else (or should that run loop ever
// return) with dispatchMain().
[[noreturn]] void serveMainQueue() {
  using RunLoop = void (*)();
  if (auto runLoop = reinterpret_cast<RunLoop>(::dlsym(RTLD_DEFAULT, "CFRunLoopRun"))) runLoop();
  px_fm_serve_main_queue();
}

}  // namespace

// The framework may do its own work on the main actor or the main dispatch queue, as it may in a
// Swift program with an async entry point, where the main thread serves both. So the main thread
// serves them here too, and the command, which blocks while it waits for the framework, runs on a
// thread of its own. (Run on the main thread instead, it would wait for work that only the main
// thread could do, and nothing would ever be written.)
int runCommand(int (*command)(int, char**), int argc, char** argv) {
  return runOnCommandThread(command, argc, argv, &serveMainQueue);
}

}  // namespace px::infer
