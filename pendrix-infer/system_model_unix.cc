// The model of a build without the system's model framework, which is the Linux program's: Linux
// has no on-device model. It reports itself unavailable, a response fails at its first element and
// a count at once, each with a failure that is not a model error. (On macOS
// foundation_models_model.cc takes its place.)
#include <memory>
#include <string>

#include "pendrix-infer/model.h"

namespace px::infer {
namespace {

UnavailableReason platformUnavailableReason() { return UnavailableReason::kDeviceNotEligible; }

StreamFailure noModel() { return OtherFailure{"no on-device model on this system"}; }

class NoModelIterator final : public ResponseStreamIterator {
 public:
  StreamElement next() override { return noModel(); }
};

class NoModelStream final : public ResponseStream {
 public:
  std::unique_ptr<ResponseStreamIterator> makeAsyncIterator() override {
    return std::make_unique<NoModelIterator>();
  }
};

class NoModelSession final : public LanguageModelSession {
 public:
  std::unique_ptr<ResponseStream> streamResponse(const std::string&, const GenerationSchema*,
                                                 const GenerationOptions&) override {
    return std::make_unique<NoModelStream>();
  }
};

class PlatformModel final : public SystemLanguageModel {
 public:
  ModelAvailability availability() override { return {false, platformUnavailableReason()}; }
  int64_t contextSize() override { return 0; }
  std::unique_ptr<SystemLanguageModel> configured(UseCase, Guardrails) override {
    return std::make_unique<PlatformModel>();
  }
  std::unique_ptr<LanguageModelSession> makeSession(const std::string&, std::span<const TranscriptEntry>) override {
    return std::make_unique<NoModelSession>();
  }
  TokenCount tokenCountForPrompt(std::string_view) override { return noModel(); }
  TokenCount tokenCountForInstructions(std::string_view) override { return noModel(); }
  TokenCount tokenCountForSchema(const GenerationSchema&) override { return noModel(); }
  TokenCount tokenCountForTranscript(std::span<const TranscriptEntry>) override { return noModel(); }
  // Any checked schema is taken: the response fails at its first element all the same.
  Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree&) override {
    return std::unique_ptr<GenerationSchema>(std::make_unique<GenerationSchema>());
  }
};

}  // namespace

SystemLanguageModel& defaultSystemModel() {
  static PlatformModel model;
  return model;
}

// No model, no threads of its own: the command runs on the main thread.
int runCommand(int (*command)(int, char**), int argc, char** argv) { return command(argc, argv); }

}  // namespace px::infer
