// Reads the input with both reader settings; whatever reads is written back out and must read
// again to an equal value, and writing that must give the same text. Any difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace {

const px::JsonReadOptions kStrict{.replaceInvalidUnicode = false};

// Writes the value through JsonWriter, walking it with an explicit stack (inputs nest deeply).
std::string writeValue(const px::JsonValue& root, bool htmlSafe) {
  px::JsonWriter w({.htmlSafe = htmlSafe});
  struct Step {
    const px::JsonValue* value;
    size_t next;  // the next child to write; a container is opened when it is 0 on first visit
    bool opened;
  };
  std::vector<Step> stack{{&root, 0, false}};
  while (!stack.empty()) {
    Step& top = stack.back();
    const px::JsonValue& v = *top.value;
    switch (v.type()) {
      case px::JsonType::kNull: w.null(); stack.pop_back(); continue;
      case px::JsonType::kBool: w.boolean(v.asBool()); stack.pop_back(); continue;
      case px::JsonType::kNumber: w.number(v.asNumber()); stack.pop_back(); continue;
      case px::JsonType::kString: w.string(v.asString()); stack.pop_back(); continue;
      case px::JsonType::kArray:
        if (!top.opened) w.beginArray(), top.opened = true;
        if (top.next < v.items().size()) {
          const px::JsonValue* child = &v.items()[top.next++];
          stack.push_back({child, 0, false});
        } else {
          w.endArray();
          stack.pop_back();
        }
        continue;
      case px::JsonType::kObject:
        if (!top.opened) w.beginObject(), top.opened = true;
        if (top.next < v.members().size()) {
          const px::JsonMember& m = v.members()[top.next++];
          w.key(m.name());
          stack.push_back({&m.value(), 0, false});
        } else {
          w.endObject();
          stack.pop_back();
        }
        continue;
    }
  }
  return w.take();
}

// Strings byte-equal, numbers equal as doubles, same members in the same order.
bool sameValue(const px::JsonValue& a, const px::JsonValue& b) {
  std::vector<std::pair<const px::JsonValue*, const px::JsonValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case px::JsonType::kNull: break;
      case px::JsonType::kBool: if (x->asBool() != y->asBool()) return false; break;
      case px::JsonType::kNumber: if (x->asNumber() != y->asNumber()) return false; break;
      case px::JsonType::kString: if (x->asString() != y->asString()) return false; break;
      case px::JsonType::kArray:
        if (x->items().size() != y->items().size()) return false;
        for (size_t i = 0; i < x->items().size(); ++i) pending.push_back({&x->items()[i], &y->items()[i]});
        break;
      case px::JsonType::kObject:
        if (x->members().size() != y->members().size()) return false;
        for (size_t i = 0; i < x->members().size(); ++i) {
          if (x->members()[i].name() != y->members()[i].name()) return false;
          pending.push_back({&x->members()[i].value(), &y->members()[i].value()});
        }
        break;
    }
  }
  return true;
}

void roundTrip(const px::JsonValue& v, bool htmlSafe) {
  std::string text = writeValue(v, htmlSafe);
  // The writer's output is always valid UTF-8 JSON, so even the strict reader takes it.
  px::Result<px::JsonDocument> back = px::readJson(text, kStrict);
  if (!back || !sameValue(v, *back)) abort();
  if (writeValue(*back, htmlSafe) != text) abort();
}

// Any bytes written as one string: the output reads back (strictly) to a string that is the input
// with each broken UTF-8 sequence replaced, which the lenient reader of the same bytes, quoted as
// they are, also gives when they hold nothing that JSON must escape.
void writeRawString(std::string_view bytes, bool htmlSafe) {
  px::JsonWriter w({.htmlSafe = htmlSafe});
  w.string(bytes);
  px::Result<px::JsonDocument> back = px::readJson(w.text(), kStrict);
  if (!back || back->type() != px::JsonType::kString) abort();
  bool plain = true;
  for (unsigned char c : bytes) plain = plain && c >= 0x20 && c != '"' && c != '\\';
  if (plain) {
    std::string quoted = "\"" + std::string(bytes) + "\"";
    px::Result<px::JsonDocument> direct = px::readJson(quoted);
    if (!direct || direct->asString() != back->asString()) abort();
  }
  // What was read back is UTF-8: the writer that looks only at ASCII gives exactly the same bytes.
  std::string checked, unchecked;
  const px::JsonPieceSink append = [](void* out, const char* data, size_t size) {
    static_cast<std::string*>(out)->append(data, size);
  };
  px::writeJsonString(back->asString(), append, &checked);
  px::writeUtf8JsonString(back->asString(), append, &unchecked);
  if (checked != unchecked) abort();
}

}  // namespace

// A read that keeps two top-level members and builds two levels accepts exactly what the full read
// accepts, and what it keeps equals the full read's members of those names, cut at that depth.
void filteredRead(std::string_view text, const px::Result<px::JsonDocument>& full) {
  static const std::string_view kKeep[] = {"a", "version"};
  px::Result<px::JsonDocument> filtered = px::readJson(text, {.keepMembers = kKeep, .buildDepth = 2});
  if (bool(filtered) != bool(full)) abort();
  if (!full || full->type() != px::JsonType::kObject) return;
  size_t kept = 0;
  for (const px::JsonMember& m : full->members()) {
    if (m.name() != kKeep[0] && m.name() != kKeep[1]) continue;
    const px::JsonValue* got = filtered->find(m.name());
    if (got == nullptr || filtered->members()[kept++].name() != m.name()) abort();
    if (got->type() != m.value().type()) abort();
    for (size_t i = 0; i < got->items().size(); ++i) {
      const px::JsonValue& inner = got->items()[i];
      const px::JsonValue& want = m.value().items()[i];
      if (inner.type() != want.type() || !inner.items().empty() || !inner.members().empty()) abort();
      if (inner.type() != px::JsonType::kArray && inner.type() != px::JsonType::kObject && !sameValue(inner, want)) abort();
    }
    if (got->items().size() != m.value().items().size() || got->members().size() != m.value().members().size()) abort();
  }
  if (kept != filtered->members().size()) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  px::Result<px::JsonDocument> lenient = px::readJson(text);
  px::Result<px::JsonDocument> strict = px::readJson(text, kStrict);
  // The strict reader accepts a subset, and where both accept they agree.
  if (strict && (!lenient || !sameValue(*strict, *lenient))) abort();
  filteredRead(text, lenient);
  if (lenient) roundTrip(*lenient, size % 2 == 1);
  writeRawString(text, size % 2 == 0);
  return 0;
}
