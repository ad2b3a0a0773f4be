// Feeds arbitrary bytes to the request decoder of pendrix-infer. The decoder builds only the three
// members it needs; a full strict read of the same bytes, with the rules applied by hand, must
// reach the same verdict and the same fields. A decoded request written back out as JSON must
// decode to itself. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "pendrix-infer/local_model_helper.h"

namespace {

// The request as the rules describe it, from a full read.
std::optional<px::infer::RespondRequest> byHand(std::string_view text) {
  px::Result<px::JsonDocument> doc = px::readJson(text, {.replaceInvalidUnicode = false});
  if (!doc || doc->type() != px::JsonType::kObject) return std::nullopt;
  const px::JsonValue* instructions = doc->find("instructions");
  const px::JsonValue* prompt = doc->find("prompt");
  const px::JsonValue* tokens = doc->find("maximumResponseTokens");
  if (!instructions || instructions->type() != px::JsonType::kString) return std::nullopt;
  if (!prompt || prompt->type() != px::JsonType::kString) return std::nullopt;
  px::infer::RespondRequest request{std::string(instructions->asString()), std::string(prompt->asString()), {}};
  if (tokens && !tokens->isNull()) {
    if (tokens->type() != px::JsonType::kNumber) return std::nullopt;
    request.maximumResponseTokens = px::infer::wholeNumberFromText(tokens->numberText());
    if (!request.maximumResponseTokens) return std::nullopt;
  }
  return request;
}

bool same(const px::infer::RespondRequest& a, const px::infer::RespondRequest& b) {
  return a.instructions == b.instructions && a.prompt == b.prompt && a.maximumResponseTokens == b.maximumResponseTokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  px::Result<px::infer::RespondRequest> decoded = px::infer::decodeRespondRequest(text);
  std::optional<px::infer::RespondRequest> want = byHand(text);
  if (bool(decoded) != want.has_value()) std::abort();
  if (!decoded) return 0;
  if (!same(*decoded, *want)) std::abort();

  px::JsonWriter w;
  w.beginObject();
  w.key("prompt");
  w.string(decoded->prompt);
  w.key("instructions");
  w.string(decoded->instructions);
  if (decoded->maximumResponseTokens) {
    w.key("maximumResponseTokens");
    w.integer(*decoded->maximumResponseTokens);
  }
  w.endObject();
  px::Result<px::infer::RespondRequest> again = px::infer::decodeRespondRequest(w.text());
  if (!again || !same(*again, *decoded)) std::abort();
  return 0;
}
