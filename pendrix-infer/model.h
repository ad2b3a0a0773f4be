// The on-device language model as pendrix-infer sees it: the default system model, its
// availability and context size, a session with instructions, generation options, and a streamed
// response read one element at a time.
//
// Calling order: defaultSystemModel() gives the process-wide model; availability() is read first,
// contextSize() only when it says available. makeSession() gives a session the caller owns;
// streamResponse() on it gives a stream the caller owns; makeAsyncIterator() on the stream gives an
// iterator whose next() is called until it yields the end or a failure. Errors are values: next()
// returns them, it never throws.
//
// Exactly one unit of the build defines defaultSystemModel() and runCommand(): system_model_unix.cc
// in the Linux program, foundation_models_model.cc in the macOS one (and in the test variant over
// the stand-in framework), scripted_model.cc in the scripted test variant. This layer offers no
// tools or anything else the helper does not use.
//
// A model for a use case and a guardrail level comes from configured() on the default one and is
// owned by the caller; it answers makeSession() and the token counts as the default one does. A
// session may start from earlier turns: its transcript is then the instructions, each turn's prompt
// and response, and the next prompt is asked after them. The counts are the model's own, each a
// figure or a failure; they generate nothing.
//
// A response may be shaped by a schema: makeSchema() turns a checked schema (generation_schema.h)
// into the model's own, which may still refuse it; streamResponse() with it then streams the JSON
// text of the value so far in each snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "pendrix-infer/generation_schema.h"

namespace px::infer {

/// Why the model cannot be used now; kOther stands for any case this layer does not name.
enum class UnavailableReason { kDeviceNotEligible, kAppleIntelligenceNotEnabled, kModelNotReady, kOther };

/// Either available (no reason) or unavailable with one reason.
struct ModelAvailability {
  bool available = false;
  UnavailableReason reason = UnavailableReason::kOther;  // meaningful only when !available
};

/// The cases of a model error; kOther is any further case the model may raise.
enum class LanguageModelErrorCase {
  kContextSizeExceeded,
  kRateLimited,
  kGuardrailViolation,
  kRefusal,
  kUnsupportedLanguageOrLocale,
  kOther,
};

/// A failure the model itself reports, with the case and a detail text for logs. An exceeded
/// context may say by how much: its size and what the request took, each 0 when not said.
struct LanguageModelError {
  LanguageModelErrorCase errorCase = LanguageModelErrorCase::kOther;
  std::string detail;
  int64_t contextSize = 0;
  int64_t tokenCount = 0;
};

/// A failure that is not a model error (no model on this system, a broken transport, ...).
struct OtherFailure {
  std::string detail;
};

using StreamFailure = std::variant<LanguageModelError, OtherFailure>;

/// What a response has cost so far, as the model accounts it.
struct Usage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

/// One element of a response stream: the whole text generated so far.
struct Snapshot {
  std::string content;
  bool validUtf8 = false;  // true: the model vouches content is valid UTF-8; its line then checks none of it
  std::optional<Usage> usage;  // when the model accounts for it
};

/// The stream ended without error.
struct StreamEnd {};

/// What the iterator yields: a snapshot, the end, or a failure.
using StreamElement = std::variant<Snapshot, StreamEnd, StreamFailure>;

/// How sampling picks tokens: always the likeliest, or at random among the k likeliest or among the
/// likeliest whose probabilities add up to p, with an optional seed.
struct SamplingMode {
  enum class Kind { kGreedy, kTopK, kTopP };
  Kind kind = Kind::kGreedy;
  int64_t topK = 0;              // kTopK: at least 1
  double topP = 0;               // kTopP: above 0, at most 1
  std::optional<uint64_t> seed;  // kTopK and kTopP only

  bool operator==(const SamplingMode&) const = default;
};

/// Options for one response; every member absent means the model's own default.
struct GenerationOptions {
  std::optional<SamplingMode> samplingMode;
  std::optional<double> temperature;             // 0 to 1
  std::optional<int64_t> maximumResponseTokens;  // passed on unchanged, no range check
};

/// What the model is used for, and how strict its guardrails are; the framework's own cases.
enum class UseCase { kGeneral, kContentTagging };
enum class Guardrails { kDefault, kPermissiveContentTransformations };

/// One entry of a session's transcript; the text is a view the caller keeps alive.
struct TranscriptEntry {
  enum class Kind { kInstructions, kPrompt, kResponse };
  Kind kind = Kind::kPrompt;
  std::string_view text;
};

/// A token count, or the model's failure to count.
using TokenCount = std::variant<int64_t, StreamFailure>;

/// The model's own form of a checked schema; made by SystemLanguageModel::makeSchema().
class GenerationSchema {
 public:
  virtual ~GenerationSchema() = default;
};

class ResponseStreamIterator {
 public:
  virtual ~ResponseStreamIterator() = default;
  /// Waits for the next element; after StreamEnd or a failure it is not called again.
  virtual StreamElement next() = 0;
};

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  /// The iterator over the stream's elements; called once.
  virtual std::unique_ptr<ResponseStreamIterator> makeAsyncIterator() = 0;
};

class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  /// Starts a response to prompt: text, or with a schema the JSON text of a value of that schema
  /// (nullptr: text). Never fails by itself, failures come out of the iteration.
  virtual std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt, const GenerationSchema* schema,
                                                         const GenerationOptions& options) = 0;
};

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  /// Whether the model can be used now, and why not when it cannot.
  virtual ModelAvailability availability() = 0;
  /// The model's context size in tokens, unchanged (0 or less when the model does not know it yet);
  /// read only when available.
  virtual int64_t contextSize() = 0;
  /// The model for a use case and guardrail level; the caller owns it.
  virtual std::unique_ptr<SystemLanguageModel> configured(UseCase useCase, Guardrails guardrails) = 0;
  /// A new session with no tools and the given instructions (given even when empty); with earlier
  /// turns (prompt and response entries, oldest first), one that starts from the transcript of the
  /// instructions and those turns.
  virtual std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions,
                                                            std::span<const TranscriptEntry> history) = 0;
  /// What the model counts for a prompt's text, for instructions, for a schema of its own, and for
  /// transcript entries as a session holds them. Never generates anything.
  virtual TokenCount tokenCountForPrompt(std::string_view prompt) = 0;
  virtual TokenCount tokenCountForInstructions(std::string_view instructions) = 0;
  virtual TokenCount tokenCountForSchema(const GenerationSchema& schema) = 0;
  virtual TokenCount tokenCountForTranscript(std::span<const TranscriptEntry> entries) = 0;
  /// The model's own form of a checked schema; an error when the model refuses it (a name given
  /// twice, a reference to no name, a pattern its regular expressions do not take). The error text
  /// is for logs only.
  virtual Result<std::unique_ptr<GenerationSchema>> makeSchema(const SchemaTree& tree) = 0;
};

/// The system's default model; defined by the one model unit linked into the program.
SystemLanguageModel& defaultSystemModel();

/// Runs the program's command, command(argc, argv), on the thread this model needs it on and gives
/// its status: on the calling thread, or, for the system's framework, on a thread of its own that
/// ends the process itself while the main thread serves the main dispatch queue (then this never
/// returns). Called once, from main, before anything else.
int runCommand(int (*command)(int argc, char** argv), int argc, char** argv);

}  // namespace px::infer
