// pendrix-infer: the entry, the request and line records, the line writer and the two commands.
//
// The program talks only through standard input (one JSON request for "respond"), standard output
// (one compact JSON object per line) and its exit status; it never writes to standard error and
// reads no environment variable or file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pendrix-infer/generation_schema.h"
#include "pendrix-infer/model.h"

namespace px::infer {

constexpr int kExitOk = 0;
constexpr int kExitStreamFailed = 1;
constexpr int kExitUsage = 64;       // sysexits EX_USAGE
constexpr int kExitBadRequest = 65;  // sysexits EX_DATAERR

/// One earlier turn of a conversation.
struct Turn {
  std::string prompt;
  std::string response;
};

/// The request "respond" and "count" read from standard input. Move-only, for its schema's sake.
struct RespondRequest {
  std::string instructions;
  std::string prompt;
  std::optional<int64_t> maximumResponseTokens;
  std::optional<double> temperature;    // 0 to 1
  std::optional<SamplingMode> sampling;
  std::optional<SchemaTree> schema;     // the answer is JSON of this shape
  std::vector<Turn> history;            // oldest first; empty: none
  std::optional<Guardrails> guardrails;
  std::optional<UseCase> useCase;
};

/// The report of "availability"; reason and contextSize are never both present.
struct Availability {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<int64_t> contextSize;
};

/// One line of the respond stream, and the form of every error the program reports. An exceeded
/// context's error may say by how much; "done" may say what the answer cost.
struct Event {
  std::string type;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> code = std::nullopt;
  std::optional<int64_t> contextSize = std::nullopt;  // "error"
  std::optional<int64_t> tokenCount = std::nullopt;   // "error"
  std::optional<int64_t> inputTokens = std::nullopt;  // "done"
  std::optional<int64_t> outputTokens = std::nullopt; // "done"
};

/// The line of "count": what the request's input costs, in the model's own counts, and whether it
/// leaves room for the answer. contextSize and fits are absent while the size is unknown.
struct Count {
  std::optional<int64_t> contextSize;
  int64_t instructions = 0;
  int64_t prompt = 0;
  std::optional<int64_t> history;
  std::optional<int64_t> schema;
  int64_t total = 0;
  std::optional<bool> fits;
};

/// Decodes a whole standard input as a request (strict RFC 8259, duplicate names: last wins): its
/// members in the order instructions, prompt, maximumResponseTokens, temperature, sampling,
/// schema, history, guardrails, useCase, the first that breaks its rule making it bad (as does
/// the permissive guardrail level with a schema, which it would not relax); the error text is
/// for logs only.
Result<RespondRequest> decodeRespondRequest(std::string_view input);

/// The compact JSON object of a record followed by one line feed.
std::string encodeLine(const Availability& value);
std::string encodeLine(const Event& value);
std::string encodeLine(const Count& value);

/// Whether total tokens of input, and the answer's limit when it is positive, fit in contextSize;
/// never overflows, whatever the numbers.
bool fitsInContext(int64_t total, std::optional<int64_t> maximumResponseTokens, int64_t contextSize);

/// The code of a stream failure: "contextExceeded", "busy", "refused", "unsupportedLanguage" or
/// "failed".
std::string errorCode(const StreamFailure& error);

/// The "error" line of a failure: its code, and for an exceeded context the size and the count the
/// model gave, each when above 0.
Event errorEvent(const StreamFailure& error);

/// Builds the report from the model's state; reads nothing else and writes nothing.
Availability availability(SystemLanguageModel& model);
Availability availability();

class LocalModelHelper {
 public:
  /// Runs one command named by argv[1] and gives the process's exit status (0, 1, 64 or 65), on
  /// the thread the model needs (runCommand() of model.h): with the system's framework, the command's
  /// own thread ends the process and this never returns. Running out of memory gives the answer of
  /// the step it happened in: the "usage" error, the report of a model whose state is unknown,
  /// "badRequest" while the request is read, "failed" while the response streams.
  static int main(int argc, char** argv);

  /// Writes one record as one line to standard output: an availability report in a single write
  /// request, an event in writes of up to 64 KiB as its line is made (a snapshot's line is as
  /// long as the answer so far, and is never held whole). Never fails towards its caller: a line
  /// that cannot be written is dropped and noted in outputLost().
  static void emit(const Availability& value);
  static void emit(const Event& value);
  static void emit(const Count& value);

  /// Reads the request from standard input, streams the model's answer, returns 0, 1 or 65.
  static int respond();

  /// Reads the request from standard input as respond() does, counts what it costs and writes the
  /// count line; generates nothing. Returns 0, 1 (the model could not count) or 65.
  static int count();

  /// True once a line could not be written (the reader closed the pipe, standard output is closed,
  /// the disk is full or the file-size limit reached); nothing later can reach the caller.
  static bool outputLost() { return outputLost_; }

 private:
  enum class Phase { kDispatch, kAvailability, kReading, kStreaming };

  static int command(int argc, char** argv);  // the command, out of memory included
  // Reads the request of respond and count, and makes the model's form of its schema (nullptr for
  // none); false once the bad request's line is written.
  static bool readRequest(std::optional<RespondRequest>& request, std::unique_ptr<GenerationSchema>& schema);
  static int run(int argc, char** argv);
  static constexpr size_t kLineBufferSize = 64 * 1024;

  // emit(value), for a text the model vouched is valid UTF-8 when textIsUtf8 (Snapshot::validUtf8).
  static void emit(const Event& value, bool textIsUtf8);
  static void writeLine(std::string_view line);
  static void writeOut(std::string_view bytes);  // with SIGPIPE and SIGXFSZ ignored by the caller
  static inline bool outputLost_ = false;
  static inline Phase phase_ = Phase::kDispatch;
};

}  // namespace px::infer
