// Feeds arbitrary bytes to pendrix-infer's request decoder and sends every request it accepts
// through the Swift bridge to the tests' stand-in framework, scripted to answer with the prompt
// itself: the answer must come back byte for byte (NUL, any character, any length) as the one
// snapshot, followed by the end, also shaped by the request's schema, which the framework must
// take, and on the model and from the transcript the request asks for. Before that the framework
// counts each text and the transcript, which it does by their UTF-8 bytes unless scripted
// otherwise, so every text must reach it whole. Any difference aborts.
//
// The threads are laid out as in the program: the fuzzer runs on a thread of its own while the
// main thread serves the main dispatch queue (runCommand), and the stand-in's own work passes
// through the main actor and the main queue at each point of a response.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "pendrix-infer/local_model_helper.h"
#include "pendrix-infer/model.h"

namespace {

std::string scriptDir;
std::string scriptPath;

void removeScript() {
  ::unlink(scriptPath.c_str());
  ::rmdir(scriptDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-in reads its script once, the first time the model is asked for; it is removed when
  // the fuzzer ends.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bridge-fuzzer.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  scriptDir = dir;
  scriptPath = dir + "/script";
  std::FILE* f = std::fopen(scriptPath.c_str(), "w");
  const char* script =
      "echo\nthrough mainActor session\nthrough mainQueue start\nthrough mainActor element\n"
      "through mainQueue end\nthrough mainActor release\nthrough mainQueue count\n";
  if (f == nullptr || std::fputs(script, f) < 0 || std::fclose(f) != 0) std::abort();
  std::atexit(removeScript);
  ::setenv("STANDIN_FM_SCRIPT", scriptPath.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace px::infer;
  px::Result<RespondRequest> request =
      decodeRespondRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  std::unique_ptr<SystemLanguageModel> configured;
  if (request->useCase || request->guardrails) {
    configured = defaultSystemModel().configured(request->useCase.value_or(UseCase::kGeneral),
                                                 request->guardrails.value_or(Guardrails::kDefault));
  }
  SystemLanguageModel& model = configured ? *configured : defaultSystemModel();
  std::vector<TranscriptEntry> transcript{{TranscriptEntry::Kind::kInstructions, request->instructions}};
  int64_t transcriptBytes = 4 + static_cast<int64_t>(request->instructions.size());
  for (const Turn& turn : request->history) {
    transcript.push_back({TranscriptEntry::Kind::kPrompt, turn.prompt});
    transcript.push_back({TranscriptEntry::Kind::kResponse, turn.response});
    transcriptBytes += 8 + static_cast<int64_t>(turn.prompt.size() + turn.response.size());
  }
  auto counted = [](const TokenCount& count, int64_t want) {
    const int64_t* n = std::get_if<int64_t>(&count);
    if (n == nullptr || *n != want) std::abort();
  };
  counted(model.tokenCountForPrompt(request->prompt), static_cast<int64_t>(request->prompt.size()) + 1);
  counted(model.tokenCountForInstructions(request->instructions),
          static_cast<int64_t>(request->instructions.size()) + 1);
  counted(model.tokenCountForTranscript(transcript), transcriptBytes);
  std::unique_ptr<LanguageModelSession> session =
      model.makeSession(request->instructions, std::span(transcript).subspan(1));
  GenerationOptions options;
  options.samplingMode = request->sampling;
  options.temperature = request->temperature;
  options.maximumResponseTokens = request->maximumResponseTokens;
  // A checked schema goes to the framework too: the stand-in refuses what the framework does (a name
  // twice, a reference to no name), and of that the check must leave nothing; only a pattern that
  // Swift's regular expressions do not take may still be refused. The echo comes back unchanged as
  // the answer's JSON text.
  std::unique_ptr<GenerationSchema> schema;
  if (request->schema) {
    px::Result<std::unique_ptr<GenerationSchema>> made = defaultSystemModel().makeSchema(*request->schema);
    if (!made) {
      if (made.error().message() != "the model's schema: a pattern its regular expressions do not take") std::abort();
      return 0;
    }
    schema = std::move(*made);
    if (!std::holds_alternative<int64_t>(model.tokenCountForSchema(*schema))) std::abort();
  }
  std::unique_ptr<ResponseStream> stream = session->streamResponse(request->prompt, schema.get(), options);
  std::unique_ptr<ResponseStreamIterator> iterator = stream->makeAsyncIterator();
  StreamElement first = iterator->next();
  const auto* snapshot = std::get_if<Snapshot>(&first);
  if (snapshot == nullptr || snapshot->content != request->prompt) std::abort();
  if (!std::holds_alternative<StreamEnd>(iterator->next())) std::abort();
  return 0;
}

// libFuzzer comes without its main here (the build links its no_main runtime): its driver is the
// command that runOnCommandThread runs.
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t* data, size_t size));

namespace {

int runFuzzer(int argc, char** argv) { return LLVMFuzzerRunDriver(&argc, &argv, &LLVMFuzzerTestOneInput); }

}  // namespace

int main(int argc, char** argv) { return px::infer::runCommand(&runFuzzer, argc, argv); }
