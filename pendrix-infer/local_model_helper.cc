#include "pendrix-infer/local_model_helper.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fd_unix.h"
#include "common/json.h"
#include "pendrix-infer/memory_unix.h"
#include "pendrix-infer/number_text.h"
#include "pendrix-infer/output_unix.h"

namespace px::infer {
namespace {

const char* reasonText(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::kDeviceNotEligible: return "deviceNotEligible";
    case UnavailableReason::kAppleIntelligenceNotEnabled: return "appleIntelligenceNotEnabled";
    case UnavailableReason::kModelNotReady: return "modelNotReady";
    case UnavailableReason::kOther: break;
  }
  return "unknown";
}

Event errorEvent(std::string code) { return Event{.type = "error", .code = std::move(code)}; }

// The modes of the framework's own names.
std::optional<Guardrails> guardrailsNamed(std::string_view name) {
  if (name == "default") return Guardrails::kDefault;
  if (name == "permissiveContentTransformations") return Guardrails::kPermissiveContentTransformations;
  return std::nullopt;
}

std::optional<UseCase> useCaseNamed(std::string_view name) {
  if (name == "general") return UseCase::kGeneral;
  if (name == "contentTagging") return UseCase::kContentTagging;
  return std::nullopt;
}

std::string finishLine(JsonWriter& writer) {
  writer.endObject();
  std::string line = writer.take();
  line.push_back('\n');
  return line;
}

}  // namespace

namespace {

// Only the request's own members are built: everything else in the input is read by the same rules,
// so it still decides whether the request is JSON, but takes no memory.
constexpr std::string_view kRequestMembers[] = {"instructions", "prompt",  "maximumResponseTokens",
                                                "temperature",  "sampling", "schema",
                                                "history",      "guardrails", "useCase"};

// Each member is built no deeper than its rules look, so that what they refuse unread takes no
// memory: a text or a number by itself, sampling an object of numbers, the history a list of
// objects of texts, and the schema as deep as a schema the check takes can reach (two levels of
// JSON for each of its own at most, "properties" and then the property's schema, below the request
// and "$defs").
constexpr JsonReadOptions::MemberDepth kRequestMemberDepths[] = {
    {"sampling", 2}, {"history", 3}, {"schema", 2 * kMaxSchemaDepth + 4}};

// Strict reading: bytes that are not UTF-8 and unpaired surrogate escapes make the request bad
// rather than reaching the model altered. Repeated member names are accepted, the last wins.
Result<JsonDocument> readRequestDocument(std::string_view input) {
  return readJson(input, {.replaceInvalidUnicode = false,
                          .allowDuplicateNames = true,
                          .keepMembers = kRequestMembers,
                          .buildDepth = 1,
                          .memberBuildDepths = kRequestMemberDepths});
}

// A member that is missing or null is absent.
const JsonValue* presentMember(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  return v == nullptr || v->isNull() ? nullptr : v;
}

// "greedy", or {"topK": K} or {"topP": P}, with an optional "seed", and nothing else: the object
// is read strictly, so that a misspelt member is not passed over.
Result<SamplingMode> samplingFromJson(const JsonValue& v) {
  if (v.type() == JsonType::kString) {
    if (v.asString() == "greedy") return SamplingMode{};
    return Error("sampling is an unknown mode");
  }
  if (v.type() != JsonType::kObject) return Error("sampling is neither a mode nor an object");
  for (const JsonMember& m : v.members()) {
    if (m.name() != "topK" && m.name() != "topP" && m.name() != "seed") return Error("sampling has an unknown member");
  }
  const JsonValue* topK = presentMember(v, "topK");
  const JsonValue* topP = presentMember(v, "topP");
  if ((topK == nullptr) == (topP == nullptr)) return Error("sampling wants exactly one of topK and topP");
  SamplingMode mode;
  if (topK != nullptr) {
    // Anything but a number has no number text, and so no whole number.
    std::optional<int64_t> k = wholeNumberFromText(topK->numberText());
    if (!k || *k < 1) return Error("topK is not a whole number from 1");
    mode.kind = SamplingMode::Kind::kTopK;
    mode.topK = *k;
  } else {
    double p = topP->type() == JsonType::kNumber ? topP->asNumber() : 0;
    if (!(p > 0 && p <= 1)) return Error("topP is not a number above 0 and at most 1");
    mode.kind = SamplingMode::Kind::kTopP;
    mode.topP = p;
  }
  if (const JsonValue* seed = presentMember(v, "seed")) {
    mode.seed = unsignedWholeNumberFromText(seed->numberText());
    if (!mode.seed) return Error("seed is not a whole number from 0 to 2^64 - 1");
  }
  return mode;
}

// The turns of "history": a list of objects, each with exactly the texts "prompt" and "response".
// The object is read strictly, so that a misspelt member is not passed over.
Error historyFromJson(const JsonValue& v, std::vector<Turn>& history) {
  if (v.type() != JsonType::kArray) return Error("history is not a list");
  history.reserve(v.items().size());
  for (const JsonValue& turn : v.items()) {
    if (turn.type() != JsonType::kObject) return Error("a turn of history is not an object");
    for (const JsonMember& m : turn.members()) {
      if (m.name() != "prompt" && m.name() != "response") return Error("a turn of history has an unknown member");
    }
    const JsonValue* prompt = turn.find("prompt");
    const JsonValue* response = turn.find("response");
    if (prompt == nullptr || prompt->type() != JsonType::kString || response == nullptr ||
        response->type() != JsonType::kString) {
      return Error("a turn of history wants the texts prompt and response");
    }
    history.push_back(Turn{std::string(prompt->asString()), std::string(response->asString())});
  }
  return Error();
}

// The request of a read document, which a schema's tree keeps alive.
Result<RespondRequest> requestFromDocument(Result<JsonDocument> read) {
  if (!read) return read.error();
  auto document = std::make_shared<const JsonDocument>(std::move(*read));
  const JsonValue& doc = *document;
  if (doc.type() != JsonType::kObject) return Error("request is not an object");

  RespondRequest request;
  const JsonValue* instructions = doc.find("instructions");
  if (instructions == nullptr || instructions->type() != JsonType::kString) {
    return Error("instructions is not a string");
  }
  const JsonValue* prompt = doc.find("prompt");
  if (prompt == nullptr || prompt->type() != JsonType::kString) return Error("prompt is not a string");
  if (const JsonValue* tokens = presentMember(doc, "maximumResponseTokens")) {
    if (tokens->type() != JsonType::kNumber) return Error("maximumResponseTokens is not a number");
    // A fraction or exponent is accepted when the exact value is whole ("5.0", "1e3"); the source
    // text decides, since a double cannot tell 9223372036854775807 from 9223372036854775808.
    request.maximumResponseTokens = wholeNumberFromText(tokens->numberText());
    if (!request.maximumResponseTokens) {
      return Error("maximumResponseTokens is not a whole number in range");
    }
  }
  if (const JsonValue* temperature = presentMember(doc, "temperature")) {
    // What the model does outside 0 to 1 is not known, so nothing outside reaches it.
    double t = temperature->type() == JsonType::kNumber ? temperature->asNumber() : -1;
    if (!(t >= 0 && t <= 1)) return Error("temperature is not a number from 0 to 1");
    request.temperature = t == 0 ? 0.0 : t;  // -0 as 0
  }
  if (const JsonValue* sampling = presentMember(doc, "sampling")) {
    Result<SamplingMode> mode = samplingFromJson(*sampling);
    if (!mode) return mode.error();
    request.sampling = *mode;
  }
  if (const JsonValue* schema = presentMember(doc, "schema")) {
    Result<SchemaTree> tree = checkSchema(*schema, document);
    if (!tree) return tree.error();
    request.schema = std::move(*tree);
  }
  if (const JsonValue* history = presentMember(doc, "history")) {
    if (Error err = historyFromJson(*history, request.history)) return err;
  }
  if (const JsonValue* guardrails = presentMember(doc, "guardrails")) {
    request.guardrails = guardrails->type() == JsonType::kString ? guardrailsNamed(guardrails->asString()) : std::nullopt;
    if (!request.guardrails) return Error("guardrails is not a level of the model's");
  }
  if (const JsonValue* useCase = presentMember(doc, "useCase")) {
    request.useCase = useCase->type() == JsonType::kString ? useCaseNamed(useCase->asString()) : std::nullopt;
    if (!request.useCase) return Error("useCase is not a use case of the model's");
  }
  // The model relaxes its guardrails for text answers only: with a schema the permissive level
  // would silently be the default one.
  if (request.schema && request.guardrails == Guardrails::kPermissiveContentTransformations) {
    return Error("the permissive guardrail level with a schema");
  }
  request.instructions = instructions->asString();
  request.prompt = prompt->asString();
  return request;
}

}  // namespace

Result<RespondRequest> decodeRespondRequest(std::string_view input) {
  return requestFromDocument(readRequestDocument(input));
}

std::string encodeLine(const Availability& value) {
  JsonWriter writer;
  writer.beginObject();
  writer.key("available");
  writer.boolean(value.available);
  if (value.reason) {
    writer.key("reason");
    writer.string(*value.reason);
  }
  if (value.contextSize) {
    writer.key("contextSize");
    writer.integer(*value.contextSize);
  }
  return finishLine(writer);
}

std::string encodeLine(const Count& value) {
  JsonWriter writer;
  writer.beginObject();
  writer.key("type");
  writer.string("count");
  auto optional = [&](const char* name, const std::optional<int64_t>& n) {
    if (!n) return;
    writer.key(name);
    writer.integer(*n);
  };
  optional("contextSize", value.contextSize);
  optional("instructions", value.instructions);
  optional("prompt", value.prompt);
  optional("history", value.history);
  optional("schema", value.schema);
  optional("total", value.total);
  if (value.fits) {
    writer.key("fits");
    writer.boolean(*value.fits);
  }
  return finishLine(writer);
}

bool fitsInContext(int64_t total, std::optional<int64_t> maximumResponseTokens, int64_t contextSize) {
  const int64_t answer = maximumResponseTokens.value_or(0) > 0 ? *maximumResponseTokens : 0;
  int64_t needed = 0;
  if (__builtin_add_overflow(total, answer, &needed)) return false;  // only past int64's top
  return needed <= contextSize;
}

namespace {

// Hands the line of value to sink in pieces, in order; allocates nothing, so that a snapshot as
// long as the whole answer is never held a second time as its line. textIsUtf8: the model vouched
// that the text is valid UTF-8, so it is escaped without checking its bytes (the same line).
void writeEventLine(const Event& value, JsonPieceSink sink, void* context, bool textIsUtf8 = false) {
  auto put = [&](std::string_view text) { sink(context, text.data(), text.size()); };
  put("{\"type\":");
  writeJsonString(value.type, sink, context);
  if (value.text) {
    put(",\"text\":");
    (textIsUtf8 ? writeUtf8JsonString : writeJsonString)(*value.text, sink, context);
  }
  if (value.code) {
    put(",\"code\":");
    writeJsonString(*value.code, sink, context);
  }
  for (auto [name, n] : {std::pair{",\"contextSize\":", &value.contextSize}, std::pair{",\"tokenCount\":", &value.tokenCount},
                         std::pair{",\"inputTokens\":", &value.inputTokens},
                         std::pair{",\"outputTokens\":", &value.outputTokens}}) {
    if (!*n) continue;
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), **n);
    put(name);
    put(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  put("}\n");
}

}  // namespace

std::string encodeLine(const Event& value) {
  std::string line;
  writeEventLine(
      value, [](void* out, const char* data, size_t size) { static_cast<std::string*>(out)->append(data, size); },
      &line);
  return line;
}

std::string errorCode(const StreamFailure& error) {
  const auto* modelError = std::get_if<LanguageModelError>(&error);
  if (modelError == nullptr) return "failed";
  switch (modelError->errorCase) {
    case LanguageModelErrorCase::kContextSizeExceeded: return "contextExceeded";
    case LanguageModelErrorCase::kRateLimited: return "busy";
    case LanguageModelErrorCase::kGuardrailViolation: return "refused";
    case LanguageModelErrorCase::kRefusal: return "refused";
    case LanguageModelErrorCase::kUnsupportedLanguageOrLocale: return "unsupportedLanguage";
    case LanguageModelErrorCase::kOther: break;
  }
  return "failed";
}

Event errorEvent(const StreamFailure& error) {
  Event event = errorEvent(errorCode(error));
  const auto* modelError = std::get_if<LanguageModelError>(&error);
  if (modelError != nullptr && modelError->errorCase == LanguageModelErrorCase::kContextSizeExceeded) {
    if (modelError->contextSize > 0) event.contextSize = modelError->contextSize;
    if (modelError->tokenCount > 0) event.tokenCount = modelError->tokenCount;
  }
  return event;
}

namespace {

// The model's context size when it knows one: a size of 0 or less is none (the model reads 0 for a
// while after start-up).
std::optional<int64_t> knownContextSize(SystemLanguageModel& model) {
  int64_t size = model.contextSize();
  return size > 0 ? std::optional<int64_t>(size) : std::nullopt;
}

}  // namespace

Availability availability(SystemLanguageModel& model) {
  ModelAvailability state = model.availability();
  Availability report;
  report.available = state.available;
  if (state.available) {
    report.contextSize = knownContextSize(model);
  } else {
    report.reason = reasonText(state.reason);
  }
  return report;
}

Availability availability() { return availability(defaultSystemModel()); }

namespace {

// A reader that closed the pipe, or a file that reached the size limit, must not kill us mid-line:
// SIGPIPE and SIGXFSZ are ignored only while a line is written and the caller's dispositions
// restored after, so the failure arrives as EPIPE or EFBIG.
class WriteSignalsIgnored {
 public:
  WriteSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &savedPipe_);
    sigaction(SIGXFSZ, &ignore, &savedFileSize_);
  }
  ~WriteSignalsIgnored() {
    sigaction(SIGXFSZ, &savedFileSize_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  WriteSignalsIgnored(const WriteSignalsIgnored&) = delete;
  WriteSignalsIgnored& operator=(const WriteSignalsIgnored&) = delete;

 private:
  struct sigaction savedPipe_ {};
  struct sigaction savedFileSize_ {};
};

}  // namespace

void LocalModelHelper::writeLine(std::string_view line) {
  if (outputLost_) return;
  WriteSignalsIgnored whileWriting;
  writeOut(line);
}

void LocalModelHelper::writeOut(std::string_view bytes) {
  while (!bytes.empty() && !outputLost_) {
    // One write request for all of it; a short write carries on with the rest.
    ssize_t n = retryOnEintr([&] { return ::write(STDOUT_FILENO, bytes.data(), bytes.size()); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The caller handed us a non-blocking pipe: wait until it drains rather than drop the line.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (retryOnEintr([&] { return ::poll(&out, 1, -1); }) >= 0) continue;
    }
    outputLost_ = true;
  }
}

void LocalModelHelper::emit(const Availability& value) { writeLine(encodeLine(value)); }

void LocalModelHelper::emit(const Count& value) { writeLine(encodeLine(value)); }

// JsonWriter cannot fail (it writes U+FFFD for bytes that are not UTF-8), so the "drop a line that
// cannot be encoded" rule has no case to handle here.
void LocalModelHelper::emit(const Event& value) { emit(value, false); }

void LocalModelHelper::emit(const Event& value, bool textIsUtf8) {
  if (outputLost_) return;
  // The line is made straight into a buffer of fixed size and written whenever it fills: a
  // snapshot line costs no memory beyond its text.
  struct Pending {
    char bytes[kLineBufferSize];
    size_t size = 0;
  };
  static Pending pending;
  WriteSignalsIgnored whileWriting;
  writeEventLine(
      value,
      [](void*, const char* data, size_t size) {
        if (pending.size + size > sizeof pending.bytes) {
          writeOut({pending.bytes, pending.size});
          pending.size = 0;
        }
        if (size > sizeof pending.bytes) {
          writeOut({data, size});
          return;
        }
        std::memcpy(pending.bytes + pending.size, data, size);
        pending.size += size;
      },
      nullptr, textIsUtf8);
  writeOut({pending.bytes, pending.size});
  pending.size = 0;
}

namespace {

// The request on standard input; nullopt when it never arrived whole (a read error) or does not
// decode.
std::optional<RespondRequest> requestOfInput() {
  Result<std::string> input = readAll(STDIN_FILENO, "standard input");
  if (!input) return std::nullopt;
  Result<JsonDocument> doc = readRequestDocument(*input);
  // The request text may be large, and the document holds all that is needed of it. (Assigning
  // an empty string would keep the buffer; a swap gives it back.)
  std::string().swap(*input);
  Result<RespondRequest> decoded = requestFromDocument(std::move(doc));
  if (!decoded) return std::nullopt;
  return std::move(decoded.value());
}

// The transcript a request starts: its instructions, each earlier turn's prompt and response, and
// its prompt; views into the request, which outlives it.
std::vector<TranscriptEntry> transcriptOf(const RespondRequest& request) {
  using Kind = TranscriptEntry::Kind;
  std::vector<TranscriptEntry> entries;
  entries.reserve(2 * request.history.size() + 2);
  entries.push_back({Kind::kInstructions, request.instructions});
  for (const Turn& turn : request.history) {
    entries.push_back({Kind::kPrompt, turn.prompt});
    entries.push_back({Kind::kResponse, turn.response});
  }
  entries.push_back({Kind::kPrompt, request.prompt});
  return entries;
}

// The earlier turns of a transcript made by transcriptOf().
std::span<const TranscriptEntry> historyOf(const std::vector<TranscriptEntry>& transcript) {
  return std::span(transcript).subspan(1, transcript.size() - 2);
}

// The model a request asks for: its own for a use case or guardrail level, else the default one.
class RequestModel {
 public:
  explicit RequestModel(const RespondRequest& request) {
    if (request.useCase || request.guardrails) {
      configured_ = defaultSystemModel().configured(request.useCase.value_or(UseCase::kGeneral),
                                                    request.guardrails.value_or(Guardrails::kDefault));
    }
  }
  SystemLanguageModel& get() { return configured_ ? *configured_ : defaultSystemModel(); }

 private:
  std::unique_ptr<SystemLanguageModel> configured_;
};

// a + b, held at int64's top rather than wrapping.
int64_t addCounts(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

bool LocalModelHelper::readRequest(std::optional<RespondRequest>& request, std::unique_ptr<GenerationSchema>& schema) {
  phase_ = Phase::kReading;
  request = requestOfInput();
  if (!request) {
    emit(errorEvent("badRequest"));
    return false;
  }
  phase_ = Phase::kStreaming;
  if (request->schema) {
    // The model may still refuse a schema that passed the check (a pattern its regular expressions
    // do not take): the request is bad all the same, and nothing has been asked of the model yet.
    Result<std::unique_ptr<GenerationSchema>> made = defaultSystemModel().makeSchema(*request->schema);
    if (!made) {
      emit(errorEvent("badRequest"));
      return false;
    }
    schema = std::move(*made);
    request->schema.reset();  // the model's own form is all that is needed of it now
  }
  return true;
}

int LocalModelHelper::respond() {
  std::optional<RespondRequest> request;
  std::unique_ptr<GenerationSchema> schema;
  if (!readRequest(request, schema)) return kExitBadRequest;
  keepLargeBlocksForReuse();
  widenOutputPipe(STDOUT_FILENO);

  RequestModel model(*request);
  std::unique_ptr<LanguageModelSession> session;
  {
    const std::vector<TranscriptEntry> transcript = transcriptOf(*request);
    session = model.get().makeSession(request->instructions, historyOf(transcript));
  }
  // The session holds its own copy of the earlier turns now.
  std::vector<Turn>().swap(request->history);
  GenerationOptions options;
  options.samplingMode = request->sampling;
  options.temperature = request->temperature;
  options.maximumResponseTokens = request->maximumResponseTokens;
  std::unique_ptr<ResponseStream> stream = session->streamResponse(request->prompt, schema.get(), options);
  std::unique_ptr<ResponseStreamIterator> iterator = stream->makeAsyncIterator();
  std::optional<Usage> usage;  // the last snapshot's
  for (;;) {
    StreamElement element = iterator->next();
    if (auto* snapshot = std::get_if<Snapshot>(&element)) {
      usage = snapshot->usage;
      emit(Event{.type = "snapshot", .text = std::move(snapshot->content)}, snapshot->validUtf8);
      // Nobody reads the rest: stop the model instead of generating an answer for no one. The
      // response did not reach the caller, so the status is that of a stream that failed.
      if (outputLost_) return kExitStreamFailed;
      continue;
    }
    if (std::holds_alternative<StreamEnd>(element)) {
      Event done{.type = "done"};
      // What the answer cost, as the model accounts it; a figure of 0 says nothing.
      if (usage && usage->inputTokens > 0) done.inputTokens = usage->inputTokens;
      if (usage && usage->outputTokens > 0) done.outputTokens = usage->outputTokens;
      emit(done);
      // A lost "done" leaves the caller an answer it cannot tell from one cut short.
      return outputLost_ ? kExitStreamFailed : kExitOk;
    }
    emit(errorEvent(std::get<StreamFailure>(element)));
    return kExitStreamFailed;
  }
}

int LocalModelHelper::count() {
  std::optional<RespondRequest> request;
  std::unique_ptr<GenerationSchema> schema;
  if (!readRequest(request, schema)) return kExitBadRequest;
  RequestModel model(*request);
  const std::vector<TranscriptEntry> transcript = transcriptOf(*request);
  Count line;
  // Each count in turn; the first the model fails is the answer.
  std::optional<StreamFailure> failure;
  auto take = [&](TokenCount counted, int64_t& into) {
    if (failure) return;
    if (auto* f = std::get_if<StreamFailure>(&counted)) {
      failure = std::move(*f);
      return;
    }
    into = std::get<int64_t>(counted);
  };
  take(model.get().tokenCountForInstructions(request->instructions), line.instructions);
  take(model.get().tokenCountForPrompt(request->prompt), line.prompt);
  if (!request->history.empty()) take(model.get().tokenCountForTranscript(historyOf(transcript)), line.history.emplace());
  if (schema) take(model.get().tokenCountForSchema(*schema), line.schema.emplace());
  take(model.get().tokenCountForTranscript(transcript), line.total);
  if (failure) {
    emit(errorEvent(*failure));
    return kExitStreamFailed;
  }
  // The session holds the schema beside its transcript, so the schema costs its own count on top.
  if (line.schema) line.total = addCounts(line.total, *line.schema);
  line.contextSize = knownContextSize(model.get());
  if (line.contextSize) line.fits = fitsInContext(line.total, request->maximumResponseTokens, *line.contextSize);
  emit(line);
  return outputLost_ ? kExitStreamFailed : kExitOk;
}

int LocalModelHelper::run(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view command = argv[1];
    if (command == "availability") {
      phase_ = Phase::kAvailability;
      emit(availability());
      return kExitOk;
    }
    if (command == "respond") return respond();
    if (command == "count") return count();
  }
  emit(errorEvent("usage"));
  return kExitUsage;
}

int LocalModelHelper::main(int argc, char** argv) { return runCommand(&LocalModelHelper::command, argc, argv); }

int LocalModelHelper::command(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out. No line of this phase was written yet (a line is either built before it is
    // written or, for an event, made and written without allocating), so the phase's answer goes
    // out now, as a constant that needs no memory.
    switch (phase_) {
      case Phase::kDispatch:
        writeLine("{\"type\":\"error\",\"code\":\"usage\"}\n");
        return kExitUsage;
      case Phase::kAvailability:
        // A state that could not be read is reported like a reason this program does not know.
        writeLine("{\"available\":false,\"reason\":\"unknown\"}\n");
        return kExitOk;
      case Phase::kReading:
        writeLine("{\"type\":\"error\",\"code\":\"badRequest\"}\n");
        return kExitBadRequest;
      case Phase::kStreaming:
        writeLine("{\"type\":\"error\",\"code\":\"failed\"}\n");
        return kExitStreamFailed;
    }
    return kExitStreamFailed;
  }
}

}  // namespace px::infer
