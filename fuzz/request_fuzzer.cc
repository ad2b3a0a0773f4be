// Feeds arbitrary bytes to the request decoder of pendrix-infer. The decoder builds only the
// members it needs; a full strict read of the same bytes, with the rules applied by hand (the
// schema's through the same checker, on the fully read value), must reach the same verdict and the
// same fields. A decoded request written back out as JSON must decode to itself. Any difference
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pendrix-infer/local_model_helper.h"
#include "pendrix-infer/number_text.h"

namespace {

using px::JsonType;
using px::JsonValue;
using px::infer::SamplingMode;

// An explicit null counts as if the member were absent, so {"seed":null} reads like {}. Optional
// members go through here; the required texts use find() directly, which makes a null there fail
// the type check instead.
const JsonValue* present(const JsonValue& object, const char* name) {
  const JsonValue* v = object.find(name);
  return v != nullptr && !v->isNull() ? v : nullptr;
}

// Takes a null pointer as "no number", so a caller may pass a lookup result unchecked.
bool isNumber(const JsonValue* v) { return v != nullptr && v->type() == JsonType::kNumber; }

// Nullopt means the whole request is to be refused, not that sampling is absent; the caller calls
// this only for a member that is present and not null.
std::optional<SamplingMode> samplingByHand(const JsonValue& v) {
  if (v.type() == JsonType::kString) {
    return v.asString() == "greedy" ? std::optional<SamplingMode>(SamplingMode{}) : std::nullopt;
  }
  if (v.type() != JsonType::kObject) return std::nullopt;
  // Goes by names alone, before any value is looked at: an unknown name refuses the object even
  // when its value is null.
  for (const px::JsonMember& m : v.members()) {
    if (m.name() != "topK" && m.name() != "topP" && m.name() != "seed") return std::nullopt;
  }
  const JsonValue* k = present(v, "topK");
  const JsonValue* p = present(v, "topP");
  const JsonValue* seed = present(v, "seed");
  SamplingMode mode;
  // Exactly one of topK and topP must remain once nulls are dropped: {"topK":null,"topP":0.5} is
  // taken as top-P, while {"topK":5,"topP":0.5}, {"seed":1} and {} all end in the last branch and
  // are refused.
  if (k != nullptr && p == nullptr) {
    // Reads the digits as written, not the double, which would round large whole numbers:
    // 9007199254740993 would become 9007199254740992.
    std::optional<int64_t> n = isNumber(k) ? px::infer::wholeNumberFromText(k->numberText()) : std::nullopt;
    if (!n || *n <= 0) return std::nullopt;
    mode = {SamplingMode::Kind::kTopK, *n, 0, std::nullopt};
  } else if (p != nullptr && k == nullptr) {
    // The range is open at 0 and closed at 1: 0 is refused, 1 is accepted.
    if (!isNumber(p) || p->asNumber() <= 0 || p->asNumber() > 1) return std::nullopt;
    mode = {SamplingMode::Kind::kTopP, 0, p->asNumber(), std::nullopt};
  } else {
    return std::nullopt;
  }
  if (seed != nullptr) {
    // A seed of the wrong type and one whose text does not convert both leave nullopt here, so the
    // one test below refuses both.
    mode.seed = isNumber(seed) ? px::infer::unsignedWholeNumberFromText(seed->numberText()) : std::nullopt;
    if (!mode.seed) return std::nullopt;
  }
  return mode;
}

// The turns of a history: objects with exactly the texts "prompt" and "response".
std::optional<std::vector<px::infer::Turn>> historyByHand(const JsonValue& v) {
  if (v.type() != JsonType::kArray) return std::nullopt;
  std::vector<px::infer::Turn> turns;
  for (const JsonValue& turn : v.items()) {
    if (turn.type() != JsonType::kObject) return std::nullopt;
    // Together with the two lookups below this fixes the shape of a turn: no other name, and
    // neither text missing. A null text is refused too, since present() is not used here.
    for (const px::JsonMember& m : turn.members()) {
      if (m.name() != "prompt" && m.name() != "response") return std::nullopt;
    }
    const JsonValue* p = turn.find("prompt");
    const JsonValue* r = turn.find("response");
    if (!p || p->type() != JsonType::kString || !r || r->type() != JsonType::kString) return std::nullopt;
    turns.push_back({std::string(p->asString()), std::string(r->asString())});
  }
  return turns;
}

// The request as the rules describe it, from a full read; its schema as the checker's text.
struct ByHand {
  // Its own schema field stays unset; the schema is held only as text in the member below.
  px::infer::RespondRequest request;
  std::optional<std::string> schema;
};

// Nullopt stands for "the decoder must refuse this". Each rule returns as soon as it is broken,
// and no reason is kept, because only the verdict is compared.
std::optional<ByHand> byHand(std::string_view text) {
  px::Result<px::JsonDocument> read = px::readJson(text, {.replaceInvalidUnicode = false});
  if (!read || read->type() != JsonType::kObject) return std::nullopt;
  // The document moves to its shared place before any lookup, since the pointers taken below point
  // into it and checkSchema is handed the same owner.
  auto doc = std::make_shared<const px::JsonDocument>(std::move(*read));
  const JsonValue* instructions = doc->find("instructions");
  const JsonValue* prompt = doc->find("prompt");
  const JsonValue* tokens = present(*doc, "maximumResponseTokens");
  const JsonValue* temperature = present(*doc, "temperature");
  const JsonValue* sampling = present(*doc, "sampling");
  const JsonValue* schema = present(*doc, "schema");
  if (!instructions || instructions->type() != JsonType::kString) return std::nullopt;
  if (!prompt || prompt->type() != JsonType::kString) return std::nullopt;
  ByHand want;
  want.request.instructions = instructions->asString();
  want.request.prompt = prompt->asString();
  if (tokens) {
    if (!isNumber(tokens)) return std::nullopt;
    // Unlike topK, no range is applied here: whatever whole number the conversion yields is kept.
    want.request.maximumResponseTokens = px::infer::wholeNumberFromText(tokens->numberText());
    if (!want.request.maximumResponseTokens) return std::nullopt;
  }
  if (temperature) {
    // Both ends are allowed, so 0 and 1 pass.
    if (!isNumber(temperature) || temperature->asNumber() < 0 || temperature->asNumber() > 1) return std::nullopt;
    want.request.temperature = temperature->asNumber() + 0.0;  // -0 as 0
  }
  if (sampling) {
    want.request.sampling = samplingByHand(*sampling);
    if (!want.request.sampling) return std::nullopt;
  }
  if (schema) {
    px::Result<px::infer::SchemaTree> tree = px::infer::checkSchema(*schema, doc);
    if (!tree) return std::nullopt;
    want.schema = px::infer::describeSchema(*tree);
  }
  if (const JsonValue* history = present(*doc, "history")) {
    std::optional<std::vector<px::infer::Turn>> turns = historyByHand(*history);
    if (!turns) return std::nullopt;
    want.request.history = std::move(*turns);
  }
  if (const JsonValue* guardrails = present(*doc, "guardrails")) {
    if (guardrails->type() != JsonType::kString) return std::nullopt;
    if (guardrails->asString() == "default") {
      want.request.guardrails = px::infer::Guardrails::kDefault;
    } else if (guardrails->asString() == "permissiveContentTransformations") {
      want.request.guardrails = px::infer::Guardrails::kPermissiveContentTransformations;
    } else {
      return std::nullopt;
    }
  }
  if (const JsonValue* useCase = present(*doc, "useCase")) {
    if (useCase->type() != JsonType::kString) return std::nullopt;
    if (useCase->asString() == "general") {
      want.request.useCase = px::infer::UseCase::kGeneral;
    } else if (useCase->asString() == "contentTagging") {
      want.request.useCase = px::infer::UseCase::kContentTagging;
    } else {
      return std::nullopt;
    }
  }
  // The one rule that spans two members, so it waits until both are read. An unset guardrails
  // compares unequal, so a schema passes with none or with the default.
  if (want.schema && want.request.guardrails == px::infer::Guardrails::kPermissiveContentTransformations) {
    return std::nullopt;
  }
  return want;
}

// Leaves the schema out: the entry point compares it as text, and a request written back has none.
bool same(const px::infer::RespondRequest& a, const px::infer::RespondRequest& b) {
  if (a.history.size() != b.history.size()) return false;
  for (size_t i = 0; i < a.history.size(); ++i) {
    if (a.history[i].prompt != b.history[i].prompt || a.history[i].response != b.history[i].response) return false;
  }
  return a.instructions == b.instructions && a.prompt == b.prompt && a.maximumResponseTokens == b.maximumResponseTokens &&
         a.temperature == b.temperature && a.sampling == b.sampling && a.guardrails == b.guardrails &&
         a.useCase == b.useCase;
}

// The JSON of a number as the writer gives it.
std::string numberJson(double d) {
  px::JsonWriter w;
  w.number(d);
  return w.take();
}

// The request's own members, without the schema, written back as JSON.
std::string writeBack(const px::infer::RespondRequest& r) {
  px::JsonWriter w;
  w.beginObject();
  w.key("prompt");
  w.string(r.prompt);
  w.key("instructions");
  w.string(r.instructions);
  if (r.maximumResponseTokens) {
    w.key("maximumResponseTokens");
    w.integer(*r.maximumResponseTokens);
  }
  if (r.temperature) {
    w.key("temperature");
    w.number(*r.temperature);
  }
  // An absent history and an empty array both give no turns, so leaving it out loses nothing.
  if (!r.history.empty()) {
    w.key("history");
    w.beginArray();
    for (const px::infer::Turn& turn : r.history) {
      w.beginObject();
      // The response goes before the prompt, so the second decoding has to match them by name, not
      // by position.
      w.key("response");
      w.string(turn.response);
      w.key("prompt");
      w.string(turn.prompt);
      w.endObject();
    }
    w.endArray();
  }
  if (r.guardrails) {
    w.key("guardrails");
    w.string(*r.guardrails == px::infer::Guardrails::kDefault ? "default" : "permissiveContentTransformations");
  }
  if (r.useCase) {
    w.key("useCase");
    w.string(*r.useCase == px::infer::UseCase::kGeneral ? "general" : "contentTagging");
  }
  w.endObject();
  std::string text = w.take();
  // Sampling is spliced in as text: the closing brace is taken off and put back at the end. The
  // leading comma is valid because prompt and instructions are always written, as in
  // {"prompt":"a","instructions":"b","sampling":{"topK":5,"seed":7}}.
  if (const std::optional<SamplingMode>& mode = r.sampling) {
    text.pop_back();
    text += ",\"sampling\":";
    if (mode->kind == SamplingMode::Kind::kGreedy) {
      text += "\"greedy\"";
    } else {
      // The inner object stays open here so that a seed can follow.
      text += mode->kind == SamplingMode::Kind::kTopK ? "{\"topK\":" + std::to_string(mode->topK)
                                                      : "{\"topP\":" + numberJson(mode->topP);
      // A seed may pass int64: its digits are written as they are.
      if (mode->seed) text += ",\"seed\":" + std::to_string(*mode->seed);
      text += "}";
    }
    text += "}";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  px::Result<px::infer::RespondRequest> decoded = px::infer::decodeRespondRequest(text);
  std::optional<ByHand> want = byHand(text);
  // Compares verdicts first: one side accepting what the other refuses aborts, and past this line
  // both hold a request or neither does.
  if (bool(decoded) != want.has_value()) std::abort();
  if (!decoded) return 0;
  if (!same(*decoded, want->request)) std::abort();
  if (decoded->schema.has_value() != want->schema.has_value()) std::abort();
  // Reading want->schema is sound only because the line above has established that both sides have
  // one or neither has.
  if (decoded->schema && px::infer::describeSchema(*decoded->schema) != *want->schema) std::abort();

  // Feeds the decoder its own result as fresh JSON; a refusal counts as a failure just as a
  // changed field does.
  px::Result<px::infer::RespondRequest> again = px::infer::decodeRespondRequest(writeBack(*decoded));
  if (!again || !same(*again, *decoded)) std::abort();
  return 0;
}
