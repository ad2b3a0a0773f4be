// The system's on-device model, through the Swift bridge of foundation_models_bridge.h: the model
// of the macOS program, and of the test-only program that links the bridge with a stand-in
// framework. Only this unit calls the bridge; it turns each C value into model.h's, and keeps C++
// exceptions on this side of it.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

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
using StreamHandle = std::unique_ptr<PxFmStream, StreamRelease>;
using SessionHandle = std::unique_ptr<PxFmSession, SessionRelease>;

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

class BridgedIterator final : public ResponseStreamIterator {
 public:
  explicit BridgedIterator(PxFmStream* stream) : stream_(stream) {}

  StreamElement next() override {
    ReceivedText received;
    PxFmErrorCase errorCase = PxFmErrorCaseOther;
    PxFmElement element = px_fm_stream_next(stream_, &receiveText, &received, &errorCase);
    switch (element) {
      case PxFmElementSnapshot:
        if (received.outOfMemory) throw std::bad_alloc();
        // The bridge's text is a Swift String's, and a Swift String is always valid UTF-8.
        return Snapshot{std::move(received.text), true};
      case PxFmElementEnd:
        return StreamEnd{};
      case PxFmElementModelError:
        return StreamFailure(LanguageModelError{errorCaseOf(errorCase), std::string()});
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
  std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt,
                                                 const GenerationOptions& options) override {
    const int64_t* tokens = options.maximumResponseTokens ? &*options.maximumResponseTokens : nullptr;
    // Held by a local first: should the allocation below fail, the bridge's stream is still released.
    StreamHandle stream(px_fm_stream_start(session_.get(), reinterpret_cast<const uint8_t*>(prompt.data()),
                                           prompt.size(), tokens));
    return std::make_unique<BridgedStream>(std::move(stream));
  }

 private:
  SessionHandle session_;
};

class BridgedModel final : public SystemLanguageModel {
 public:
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

  int64_t contextSize() override { return px_fm_context_size(); }

  std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) override {
    SessionHandle session(
        px_fm_session_create(reinterpret_cast<const uint8_t*>(instructions.data()), instructions.size()));
    return std::make_unique<BridgedSession>(std::move(session));
  }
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
