#include "pendrix-infer/local_model_helper.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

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

Event errorEvent(std::string code) { return Event{"error", std::nullopt, std::move(code)}; }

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
constexpr std::string_view kRequestMembers[] = {"instructions", "prompt", "maximumResponseTokens",
                                                "temperature", "sampling", "schema"};

// Each member is built no deeper than its rules look, so that what they refuse unread takes no
// memory: a text or a number by itself, sampling an object of numbers, and the schema as deep as a
// schema the check takes can reach (two levels of JSON for each of its own at most, "properties"
// and then the property's schema, below the request and "$defs").
constexpr JsonReadOptions::MemberDepth kRequestMemberDepths[] = {{"sampling", 2}, {"schema", 2 * kMaxSchemaDepth + 4}};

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

Availability availability(SystemLanguageModel& model) {
  ModelAvailability state = model.availability();
  Availability report;
  report.available = state.available;
  if (state.available) {
    report.contextSize = model.contextSize();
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

int LocalModelHelper::respond() {
  phase_ = Phase::kReading;
  std::optional<RespondRequest> request;
  {
    // A read error is treated like input that does not decode: the request never arrived whole.
    Result<std::string> input = readAll(STDIN_FILENO, "standard input");
    if (!input) {
      emit(errorEvent("badRequest"));
      return kExitBadRequest;
    }
    Result<JsonDocument> doc = readRequestDocument(*input);
    // The request text may be large, and the document holds all that is needed of it. (Assigning
    // an empty string would keep the buffer; a swap gives it back.)
    std::string().swap(*input);
    Result<RespondRequest> decoded = requestFromDocument(std::move(doc));
    if (!decoded) {
      emit(errorEvent("badRequest"));
      return kExitBadRequest;
    }
    request = std::move(decoded.value());
  }
  phase_ = Phase::kStreaming;
  std::unique_ptr<GenerationSchema> schema;
  if (request->schema) {
    // The model may still refuse a schema that passed the check (a pattern its regular expressions
    // do not take): the request is bad all the same, and nothing has been asked of the model yet.
    Result<std::unique_ptr<GenerationSchema>> made = defaultSystemModel().makeSchema(*request->schema);
    if (!made) {
      emit(errorEvent("badRequest"));
      return kExitBadRequest;
    }
    schema = std::move(*made);
    request->schema.reset();  // the model's own form is all that is needed of it now
  }
  keepLargeBlocksForReuse();
  widenOutputPipe(STDOUT_FILENO);

  std::unique_ptr<LanguageModelSession> session = defaultSystemModel().makeSession(request->instructions);
  GenerationOptions options;
  options.samplingMode = request->sampling;
  options.temperature = request->temperature;
  options.maximumResponseTokens = request->maximumResponseTokens;
  std::unique_ptr<ResponseStream> stream = session->streamResponse(request->prompt, schema.get(), options);
  std::unique_ptr<ResponseStreamIterator> iterator = stream->makeAsyncIterator();
  for (;;) {
    StreamElement element = iterator->next();
    if (auto* snapshot = std::get_if<Snapshot>(&element)) {
      emit(Event{"snapshot", std::move(snapshot->content), std::nullopt}, snapshot->validUtf8);
      // Nobody reads the rest: stop the model instead of generating an answer for no one. The
      // response did not reach the caller, so the status is that of a stream that failed.
      if (outputLost_) return kExitStreamFailed;
      continue;
    }
    if (std::holds_alternative<StreamEnd>(element)) {
      emit(Event{"done", std::nullopt, std::nullopt});
      // A lost "done" leaves the caller an answer it cannot tell from one cut short.
      return outputLost_ ? kExitStreamFailed : kExitOk;
    }
    emit(errorEvent(errorCode(std::get<StreamFailure>(element))));
    return kExitStreamFailed;
  }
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
