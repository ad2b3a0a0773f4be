#include "pendrix-infer/local_model_helper.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/fd_unix.h"
#include "common/json.h"
#include "pendrix-infer/memory_unix.h"
#include "pendrix-infer/output_unix.h"

namespace px::infer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An exponent this large already puts any non-zero value out of range (or below 1); saturating
// here keeps the arithmetic below far from overflow whatever the input says.
constexpr int64_t kExponentCap = int64_t{1} << 50;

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

std::optional<int64_t> wholeNumberFromText(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == intStart) return std::nullopt;
  std::string_view intPart = t.substr(intStart, i - intStart);
  std::string_view fracPart;
  if (i < t.size() && t[i] == '.') {
    size_t fracStart = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == fracStart) return std::nullopt;
    fracPart = t.substr(fracStart, i - fracStart);
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
    size_t expStart = i;
    for (; i < t.size() && isDigit(t[i]); ++i) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == expStart) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;

  // value = digits(intPart fracPart) * 10^(exponent - |fracPart|), decided on the exact digits
  // so that neither a double's rounding nor a huge exponent can mislead.
  std::string mantissa(intPart);
  mantissa.append(fracPart);
  size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return 0;  // zero with any exponent, "-0" included
  size_t last = mantissa.find_last_not_of('0');
  int64_t scale = exponent - static_cast<int64_t>(fracPart.size()) +
                  static_cast<int64_t>(mantissa.size() - 1 - last);
  std::string_view significant = std::string_view(mantissa).substr(first, last - first + 1);
  // The significant digits end in a non-zero digit, so any negative scale leaves a fraction.
  if (scale < 0) return std::nullopt;
  // int64 has at most 19 digits, and 19 digits always fit uint64.
  if (static_cast<int64_t>(significant.size()) + scale > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : significant) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  for (int64_t k = 0; k < scale; ++k) magnitude *= 10;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

namespace {

// Only the request's three members are built, and none of them deeper than itself: everything else
// in the input is read by the same rules, so it still decides whether the request is JSON, but
// takes no memory.
constexpr std::string_view kRequestMembers[] = {"instructions", "prompt", "maximumResponseTokens"};

// Strict reading: bytes that are not UTF-8 and unpaired surrogate escapes make the request bad
// rather than reaching the model altered. Repeated member names are accepted, the last wins.
Result<JsonDocument> readRequestDocument(std::string_view input) {
  return readJson(input, {.replaceInvalidUnicode = false,
                          .allowDuplicateNames = true,
                          .keepMembers = kRequestMembers,
                          .buildDepth = 1});
}

Result<RespondRequest> requestFromDocument(const JsonValue& doc) {
  if (doc.type() != JsonType::kObject) return Error("request is not an object");

  RespondRequest request;
  const JsonValue* instructions = doc.find("instructions");
  if (instructions == nullptr || instructions->type() != JsonType::kString) {
    return Error("instructions is not a string");
  }
  const JsonValue* prompt = doc.find("prompt");
  if (prompt == nullptr || prompt->type() != JsonType::kString) return Error("prompt is not a string");
  const JsonValue* tokens = doc.find("maximumResponseTokens");
  if (tokens != nullptr && !tokens->isNull()) {
    if (tokens->type() != JsonType::kNumber) return Error("maximumResponseTokens is not a number");
    // A fraction or exponent is accepted when the exact value is whole ("5.0", "1e3"); the source
    // text decides, since a double cannot tell 9223372036854775807 from 9223372036854775808.
    request.maximumResponseTokens = wholeNumberFromText(tokens->numberText());
    if (!request.maximumResponseTokens) {
      return Error("maximumResponseTokens is not a whole number in range");
    }
  }
  request.instructions = instructions->asString();
  request.prompt = prompt->asString();
  return request;
}

}  // namespace

Result<RespondRequest> decodeRespondRequest(std::string_view input) {
  Result<JsonDocument> doc = readRequestDocument(input);
  if (!doc) return doc.error();
  return requestFromDocument(*doc);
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

// A reader that closed the pipe must not kill us mid-line: SIGPIPE is ignored only while a line
// is written and the caller's disposition restored after, so the failure arrives as EPIPE.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~SigpipeIgnored() { sigaction(SIGPIPE, &saved_, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace

void LocalModelHelper::writeLine(std::string_view line) {
  if (outputLost_) return;
  SigpipeIgnored whileWriting;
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
  SigpipeIgnored whileWriting;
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
    Result<RespondRequest> decoded = doc ? requestFromDocument(*doc) : Result<RespondRequest>(doc.error());
    if (!decoded) {
      emit(errorEvent("badRequest"));
      return kExitBadRequest;
    }
    request = std::move(decoded.value());
  }
  phase_ = Phase::kStreaming;
  keepLargeBlocksForReuse();
  widenOutputPipe(STDOUT_FILENO);

  std::unique_ptr<LanguageModelSession> session = defaultSystemModel().makeSession(request->instructions);
  GenerationOptions options;
  options.maximumResponseTokens = request->maximumResponseTokens;
  std::unique_ptr<ResponseStream> stream = session->streamResponse(request->prompt, options);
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
      return kExitOk;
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
