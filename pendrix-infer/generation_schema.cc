#include "pendrix-infer/generation_schema.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "pendrix-infer/number_text.h"

namespace px::infer {
namespace {

// Keywords that only describe: accepted anywhere a schema stands. A title names the node, a
// description goes to the model; the others are passed over.
constexpr std::string_view kAnnotations[] = {"title",    "description", "$schema", "$id",
                                             "$comment", "examples",    "default"};

bool isAnnotation(std::string_view keyword) {
  return std::find(std::begin(kAnnotations), std::end(kAnnotations), keyword) != std::end(kAnnotations);
}

std::string quoted(std::string_view text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

Error refused(std::string_view what) { return Error("schema: " + std::string(what)); }

// The whole numbers that count array elements: 0 and up (anything but a number has no number text).
std::optional<int64_t> elementCount(const JsonValue& v) {
  std::optional<int64_t> n = wholeNumberFromText(v.numberText());
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// An integer bound: the least (or greatest) whole number the bound allows, when it fits int64. Decided
// on the number's exact digits: a double would take 1e-400 for 0 and 1.00000000000000000001 for 1.
std::optional<int64_t> integerBound(const JsonValue& v, bool lower) {
  return lower ? ceilingFromText(v.numberText()) : floorFromText(v.numberText());
}

// The NAME of "#/$defs/NAME": a URI fragment holding a JSON pointer of one step, so "%XX" and then
// "~1" and "~0" are decoded; a step more ("/" before decoding) names no definition.
std::optional<std::string> definitionName(std::string_view ref) {
  constexpr std::string_view kPrefix = "#/$defs/";
  if (ref.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  ref.remove_prefix(kPrefix.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string unescaped;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] == '/') return std::nullopt;
    if (ref[i] != '%') {
      unescaped.push_back(ref[i]);
      continue;
    }
    if (i + 2 >= ref.size()) return std::nullopt;
    int high = hex(ref[i + 1]), low = hex(ref[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    unescaped.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  std::string name;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] != '~') {
      name.push_back(unescaped[i]);
      continue;
    }
    if (i + 1 == unescaped.size() || (unescaped[i + 1] != '0' && unescaped[i + 1] != '1')) return std::nullopt;
    name.push_back(unescaped[++i] == '0' ? '~' : '/');
  }
  return name;
}

bool typeIsStringOrMissing(const JsonValue& schema) {
  const JsonValue* type = schema.find("type");
  return type == nullptr || (type->type() == JsonType::kString && type->asString() == "string");
}

// What a schema object stands for, by its keywords alone.
enum class Form { kReference, kAnyOf, kEnum, kConst, kObject, kArray, kString, kInteger, kNumber, kBoolean };

bool named(Form form) { return form == Form::kObject || form == Form::kAnyOf || form == Form::kEnum; }

Result<Form> formOf(const JsonValue& schema) {
  if (schema.type() != JsonType::kObject) return refused("a schema that is not an object");
  if (schema.find("$ref") != nullptr) return Form::kReference;
  if (schema.find("anyOf") != nullptr) return Form::kAnyOf;
  if (schema.find("enum") != nullptr) return Form::kEnum;
  if (schema.find("const") != nullptr) return Form::kConst;
  const JsonValue* type = schema.find("type");
  if (type == nullptr) return refused("a schema without \"type\", \"enum\", \"const\", \"anyOf\" or \"$ref\"");
  if (type->type() == JsonType::kArray) return refused("a list of types");
  if (type->type() != JsonType::kString) return refused("a \"type\" that is not a string");
  std::string_view t = type->asString();
  if (t == "object") return Form::kObject;
  if (t == "array") return Form::kArray;
  if (t == "string") return Form::kString;
  if (t == "integer") return Form::kInteger;
  if (t == "number") return Form::kNumber;
  if (t == "boolean") return Form::kBoolean;
  return refused("type " + quoted(t));
}

// The keywords each form takes besides the annotations.
bool takes(Form form, std::string_view keyword) {
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), keyword) != words.end();
  };
  switch (form) {
    case Form::kReference: return keyword == "$ref";
    case Form::kAnyOf: return keyword == "anyOf";
    case Form::kEnum: return any({"enum", "type"});
    case Form::kConst: return any({"const", "type", "pattern"});
    case Form::kObject: return any({"type", "properties", "required", "additionalProperties"});
    case Form::kArray: return any({"type", "items", "minItems", "maxItems"});
    case Form::kString: return any({"type", "pattern"});
    case Form::kInteger:
    case Form::kNumber: return any({"type", "minimum", "maximum"});
    case Form::kBoolean: return keyword == "type";
  }
  return false;
}

// Made-up names are cut to this many bytes: a name is handed down as the base of the names made up
// below it ("Item", "Choice"), so a long title or property name would otherwise be copied again for
// each of them.
constexpr size_t kMaxMadeUpNameBytes = 64;

// The first max bytes of text at most, ending on a character's boundary.
std::string_view cutText(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Where a schema stands, counted two ways, each held to kMaxSchemaDepth. level: among the schemas
// of its document, from the root or a definition at 1; the request's reader builds the schema
// member that deep and no deeper. depth: in the tree the model gets, where a definition without a
// name stands wherever it is used, each reference to one counting a level too, so that a chain of
// them keeps the stack short as well; a named node among the dependencies begins a tree of its own.
struct Nesting {
  size_t level = 1;
  size_t depth = 1;
  Nesting inner() const { return {level + 1, depth + 1}; }
};

class Checker {
 public:
  explicit Checker(SchemaTree& tree) : tree_(tree) {}

  Error check(const JsonValue& schema) {
    if (schema.type() != JsonType::kObject) return refused("a schema that is not an object");
    if (const JsonValue* defs = schema.find("$defs")) {
      if (Error err = readDefinitions(*defs)) return err;
      // Every definition is checked, used or not; the named ones are what references resolve to.
      for (size_t i = 0; i < defs_.size(); ++i) {
        Result<size_t> node = definitionNode(i, 1);
        if (!node) return node.error();
        if (defs_[i].named) tree_.dependencies.push_back(*node);
        if (Error err = buildPending()) return err;
      }
    }
    const size_t nodesBefore = tree_.nodes.size();
    Result<size_t> root = build(schema, "Response", Nesting{}, false, true);
    if (!root) return root.error();
    if (Error err = buildPending()) return err;
    tree_.root = *root;
    // A root that only refers to a named definition, at once or through definitions without names,
    // is that definition, which then leaves the dependencies. The reference the root made goes; one
    // that a definition made stays, held by that definition's uses or by none.
    if (tree_.nodes[*root].kind == SchemaKind::kReference) {
      const Definition* def = findDefinition(tree_.nodes[*root].name);
      if (def == nullptr || !def->named) return refused("a root that refers to no named definition");
      tree_.root = def->node;
      auto& deps = tree_.dependencies;
      if (auto it = std::find(deps.begin(), deps.end(), tree_.root); it != deps.end()) deps.erase(it);
      if (*root >= nodesBefore && *root + 1 == tree_.nodes.size()) tree_.nodes.pop_back();
    }
    return Error();
  }

 private:
  // One of "$defs", kept small: a schema may hold very many.
  struct Definition {
    const JsonMember* member = nullptr;
    size_t node = 0;
    uint32_t height = 0;  // of one without a name: the levels of depth below its node
    bool named = false;
    enum class State : uint8_t { kUnbuilt, kBuilding, kBuilt } state = State::kUnbuilt;

    std::string_view name() const { return member->name(); }
    const JsonValue& schema() const { return member->value(); }
  };

  // A named node inside a definition without a name, to be built once that definition is.
  struct Pending {
    const JsonValue* schema = nullptr;
    std::string_view name;
    size_t level = 0;
  };

  Error readDefinitions(const JsonValue& defs) {
    if (defs.type() != JsonType::kObject) return refused("\"$defs\" that is not an object");
    defs_.reserve(defs.members().size());
    for (const JsonMember& m : defs.members()) {
      Result<Form> form = formOf(m.value());
      if (!form) return form.error();
      defs_.push_back({.member = &m, .named = named(*form)});
      // A definition's name is its own: made-up names step aside.
      if (named(*form)) taken_.insert(m.name());
    }
    // By name, for references: sorted rather than hashed, so that no choice of names can make the
    // look-ups slow. The reader keeps one member per name.
    defsByName_.resize(defs_.size());
    for (size_t i = 0; i < defs_.size(); ++i) defsByName_[i] = i;
    std::sort(defsByName_.begin(), defsByName_.end(),
              [&](size_t a, size_t b) { return defs_[a].name() < defs_[b].name(); });
    return Error();
  }

  // The definition called name, or nullptr.
  Definition* findDefinition(std::string_view name) {
    auto found = std::lower_bound(defsByName_.begin(), defsByName_.end(), name,
                                  [&](size_t i, std::string_view n) { return defs_[i].name() < n; });
    if (found == defsByName_.end() || defs_[*found].name() != name) return nullptr;
    return &defs_[*found];
  }

  // The node of definition i, built once and held by every reference to it; depth is where the
  // reference stands. Its levels count at each use, whichever use built it. One without a name that
  // reaches itself again while it is built does so through nothing but other such definitions
  // (what has a name in it is built afterwards), which would never end.
  Result<size_t> definitionNode(size_t i, size_t depth) {
    Definition& def = defs_[i];
    if (def.state == Definition::State::kBuilt) {
      if (depth + def.height > kMaxSchemaDepth) return tooDeep();
      deepest_ = std::max(deepest_, depth + def.height);
      return def.node;
    }
    if (def.state == Definition::State::kBuilding) {
      return refused("\"$defs\" " + quoted(def.name()) + " refers to itself with no object or anyOf in between");
    }
    def.state = Definition::State::kBuilding;
    const size_t outer = std::exchange(deepest_, depth);
    Result<size_t> node = build(def.schema(), def.name(), Nesting{1, depth}, !def.named, false, def.named);
    if (!node) return node.error();
    def.height = static_cast<uint32_t>(deepest_ - depth);
    deepest_ = std::max(outer, deepest_);
    def.state = Definition::State::kBuilt;
    def.node = *node;
    return node;
  }

  // The named nodes met inside definitions without names, each built once, at the top of a tree of
  // its own, and added to the dependencies. Building one may meet more.
  Error buildPending() {
    for (size_t k = 0; k < pending_.size(); ++k) {
      const Pending p = pending_[k];
      Result<size_t> node = build(*p.schema, p.name, Nesting{p.level, 1}, false, false, true);
      if (!node) return node.error();
      tree_.dependencies.push_back(*node);
    }
    pending_.clear();
    return Error();
  }

  // A unique name for a named node: its title, else one made up from the hint, with "_2", "_3" ...
  // after it when that is taken already. Kept by the tree, since a hint may be made up for the call.
  std::string_view nameFor(const JsonValue& schema, std::string_view hint) {
    const JsonValue* title = schema.find("title");
    std::string_view base = title != nullptr && !title->asString().empty() ? title->asString()
                                                                          : cutText(hint, kMaxMadeUpNameBytes);
    std::string name(base);
    if (taken_.count(name) != 0) {
      size_t& next = nextSuffix_.try_emplace(name, 2).first->second;
      do {
        name = std::string(base) + "_" + std::to_string(next++);
      } while (taken_.count(name) != 0);
    }
    std::string_view kept = tree_.madeUpNames.emplace_back(std::move(name));
    taken_.insert(kept);
    return kept;
  }

  Error tooDeep() const { return refused("nested deeper than " + std::to_string(kMaxSchemaDepth)); }

  // The node of one schema, after the nodes it holds. shared: the node is part of a definition
  // without a name, which is held wherever it is used, so a named node in it, which must appear
  // once only, stands among the dependencies instead and is referred to by name. nameGiven: hint
  // is the named node's name already.
  Result<size_t> build(const JsonValue& schema, std::string_view hint, Nesting at, bool shared, bool isRoot = false,
                       bool nameGiven = false);
  Result<size_t> buildNamed(const JsonValue& schema, SchemaNode node, Form form, Nesting at);
  Result<size_t> buildReference(const JsonValue& ref, Nesting at);
  Error buildObject(const JsonValue& schema, SchemaNode& node, Nesting at);

  // Room for n more nodes without moving them all again: a node is large, and an object with many
  // members would otherwise leave the nodes' storage up to twice their size, and three times while
  // it moves.
  void roomForNodes(size_t n) {
    std::vector<SchemaNode>& nodes = tree_.nodes;
    if (nodes.capacity() - nodes.size() >= n) return;
    nodes.reserve(std::max(nodes.size() + n, nodes.capacity() + nodes.capacity() / 2));
  }

  size_t add(SchemaNode node) {
    tree_.nodes.push_back(std::move(node));
    return tree_.nodes.size() - 1;
  }

  SchemaTree& tree_;
  std::vector<Definition> defs_;
  std::vector<size_t> defsByName_;  // indices into defs_, by name
  // The names given so far and, for a name taken, the suffix to try next. Ordered rather than
  // hashed: the names are the caller's, and could be chosen to share one hash.
  std::set<std::string_view, std::less<>> taken_;
  std::map<std::string, size_t, std::less<>> nextSuffix_;
  std::vector<Pending> pending_;
  size_t deepest_ = 0;  // the greatest depth reached inside the definition being built
};

Result<size_t> Checker::build(const JsonValue& schema, std::string_view hint, Nesting at, bool shared, bool isRoot,
                              bool nameGiven) {
  if (at.level > kMaxSchemaDepth || at.depth > kMaxSchemaDepth) return tooDeep();
  deepest_ = std::max(deepest_, at.depth);
  Result<Form> formResult = formOf(schema);
  if (!formResult) return formResult.error();
  const Form form = *formResult;
  for (const JsonMember& m : schema.members()) {
    std::string_view k = m.name();
    if (isAnnotation(k) || takes(form, k) || (isRoot && k == "$defs")) continue;
    if (k == "$defs") return refused("\"$defs\" below the top");
    return refused("keyword " + quoted(k) + " here");
  }
  SchemaNode node;
  for (const char* text : {"title", "description"}) {
    const JsonValue* v = schema.find(text);
    if (v != nullptr && v->type() != JsonType::kString) return refused(std::string(text) + " that is not a string");
  }
  if (named(form)) {
    if (shared) {
      // It stands among the dependencies, built after its definition, at the top of a tree of its
      // own: so a definition that reaches itself through it is never built again, and the stack
      // holds the levels of one tree at a time.
      SchemaNode reference;
      reference.kind = SchemaKind::kReference;
      reference.name = nameFor(schema, hint);
      pending_.push_back({&schema, reference.name, at.level});
      return add(reference);
    }
    node.name = nameGiven ? hint : nameFor(schema, hint);
    if (const JsonValue* description = schema.find("description")) node.description = description->asString();
    return buildNamed(schema, node, form, at);
  }

  switch (form) {
    case Form::kReference:
      return buildReference(*schema.find("$ref"), at);

    case Form::kConst:
    case Form::kString: {
      if (!typeIsStringOrMissing(schema)) return refused("\"const\" of a type other than string");
      node.kind = SchemaKind::kString;
      if (const JsonValue* constant = schema.find("const")) {
        if (constant->type() != JsonType::kString) return refused("\"const\" that is not a string");
        node.constant = constant->asString();
      }
      if (const JsonValue* pattern = schema.find("pattern")) {
        if (pattern->type() != JsonType::kString) return refused("\"pattern\" that is not a string");
        node.pattern = pattern->asString();
      }
      return add(node);
    }

    case Form::kArray: {
      const JsonValue* items = schema.find("items");
      if (items == nullptr) return refused("an array without \"items\"");
      if (items->type() != JsonType::kObject) return refused("\"items\" that is not a schema");
      std::string itemHint = std::string(cutText(hint, kMaxMadeUpNameBytes)) + "Item";
      Result<size_t> element = build(*items, itemHint, at.inner(), shared);
      if (!element) return element.error();
      node.kind = SchemaKind::kArray;
      node.first = *element;
      for (auto [word, has, value] : {std::tuple{"minItems", &node.hasMinimum, &node.minimum},
                                      std::tuple{"maxItems", &node.hasMaximum, &node.maximum}}) {
        const JsonValue* v = schema.find(word);
        if (v == nullptr) continue;
        std::optional<int64_t> n = elementCount(*v);
        if (!n) return refused(std::string("\"") + word + "\" that is not a whole number from 0");
        *has = true;
        *value = *n;
      }
      if (node.hasMinimum && node.hasMaximum && node.minimum > node.maximum) {
        return refused("\"minItems\" above \"maxItems\"");
      }
      return add(node);
    }

    case Form::kInteger:
    case Form::kNumber: {
      const bool integer = form == Form::kInteger;
      node.kind = integer ? SchemaKind::kInteger : SchemaKind::kNumber;
      for (auto [word, lower, has] : {std::tuple{"minimum", true, &node.hasMinimum},
                                      std::tuple{"maximum", false, &node.hasMaximum}}) {
        const JsonValue* v = schema.find(word);
        if (v == nullptr) continue;
        if (v->type() != JsonType::kNumber) return refused(std::string("\"") + word + "\" that is not a number");
        *has = true;
        if (!integer) {
          (lower ? node.numberMinimum : node.numberMaximum) = v->asNumber();
          continue;
        }
        std::optional<int64_t> bound = integerBound(*v, lower);
        if (!bound) return refused(std::string("\"") + word + "\" beyond the 64-bit integers");
        (lower ? node.minimum : node.maximum) = *bound;
      }
      if (node.hasMinimum && node.hasMaximum &&
          (integer ? node.minimum > node.maximum : node.numberMinimum > node.numberMaximum)) {
        return refused("\"minimum\" above \"maximum\"");
      }
      return add(node);
    }

    case Form::kBoolean:
      node.kind = SchemaKind::kBoolean;
      return add(node);

    case Form::kAnyOf:
    case Form::kEnum:
    case Form::kObject:
      break;  // named: above
  }
  return refused("a schema of no known form");
}

Result<size_t> Checker::buildNamed(const JsonValue& schema, SchemaNode node, Form form, Nesting at) {
  switch (form) {
    case Form::kAnyOf: {
      const JsonValue& choices = *schema.find("anyOf");
      if (choices.type() != JsonType::kArray || choices.items().empty()) {
        return refused("\"anyOf\" that is not a list of schemas");
      }
      // As with an object's properties: the choices take their places first.
      node.kind = SchemaKind::kAnyOf;
      node.first = tree_.choices.size();
      node.count = choices.items().size();
      tree_.choices.resize(node.first + node.count);
      roomForNodes(node.count + 1);
      std::string choiceHint = std::string(cutText(node.name, kMaxMadeUpNameBytes)) + "Choice";
      for (size_t i = 0; i < node.count; ++i) {
        Result<size_t> child = build(choices.items()[i], choiceHint, at.inner(), false);
        if (!child) return child.error();
        tree_.choices[node.first + i] = *child;
      }
      return add(node);
    }

    case Form::kEnum: {
      if (!typeIsStringOrMissing(schema)) return refused("\"enum\" of a type other than string");
      const JsonValue& values = *schema.find("enum");
      if (values.type() != JsonType::kArray || values.items().empty()) {
        return refused("\"enum\" that is not a list of strings");
      }
      node.kind = SchemaKind::kStringChoice;
      node.first = tree_.strings.size();
      for (const JsonValue& v : values.items()) {
        if (v.type() != JsonType::kString) return refused("\"enum\" with a value that is not a string");
        tree_.strings.push_back(v.asString());
      }
      node.count = values.items().size();
      return add(node);
    }

    case Form::kObject:
      if (Error err = buildObject(schema, node, at)) return err;
      return add(node);

    default:
      break;
  }
  return refused("a schema of no known form");
}

Result<size_t> Checker::buildReference(const JsonValue& ref, Nesting at) {
  if (ref.type() != JsonType::kString) return refused("\"$ref\" that is not a string");
  std::optional<std::string> name = definitionName(ref.asString());
  if (!name) return refused("\"$ref\" " + quoted(ref.asString()) + " outside \"#/$defs/\"");
  const Definition* def = findDefinition(*name);
  if (def == nullptr) return refused("\"$ref\" " + quoted(ref.asString()) + " names no definition");
  if (!def->named) return definitionNode(static_cast<size_t>(def - defs_.data()), at.depth + 1);
  SchemaNode node;
  node.kind = SchemaKind::kReference;
  node.name = def->name();
  return add(node);
}

Error Checker::buildObject(const JsonValue& schema, SchemaNode& node, Nesting at) {
  node.kind = SchemaKind::kObject;
  const JsonValue* extra = schema.find("additionalProperties");
  if (extra != nullptr && !(extra->type() == JsonType::kBool && !extra->asBool())) {
    return refused("\"additionalProperties\" other than false");
  }
  // The names required, sorted rather than hashed (the caller chooses them), each once, and which a
  // property has: one look-up per property and, should a name be missing, one per name.
  const JsonValue* names = schema.find("required");
  std::vector<std::string_view> required;
  if (names != nullptr) {
    if (names->type() != JsonType::kArray) return refused("\"required\" that is not a list of names");
    required.reserve(names->items().size());
    for (const JsonValue& n : names->items()) {
      if (n.type() != JsonType::kString) return refused("\"required\" that is not a list of names");
      required.push_back(n.asString());
    }
    std::sort(required.begin(), required.end());
    required.erase(std::unique(required.begin(), required.end()), required.end());
  }
  std::vector<bool> found(required.size());
  // The place of name among the required ones, or required.size() for none.
  auto requiredIndex = [&](std::string_view name) {
    auto it = std::lower_bound(required.begin(), required.end(), name);
    return it != required.end() && *it == name ? static_cast<size_t>(it - required.begin()) : required.size();
  };
  std::span<const JsonMember> members;
  if (const JsonValue* properties = schema.find("properties")) {
    if (properties->type() != JsonType::kObject) return refused("\"properties\" that is not an object");
    members = properties->members();
  }
  // The object's properties take their places first, so that they stay together while the
  // properties of objects inside them go after; and there is room for the nodes of the members.
  node.first = tree_.properties.size();
  node.count = members.size();
  tree_.properties.resize(node.first + node.count);
  roomForNodes(members.size() + 1);
  size_t requiredFound = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const JsonMember& m = members[i];
    Result<size_t> child = build(m.value(), m.name(), at.inner(), false);
    if (!child) return child.error();
    SchemaProperty& property = tree_.properties[node.first + i];
    property.name = m.name();
    if (const JsonValue* description = m.value().find("description")) property.description = description->asString();
    property.node = *child;
    const size_t r = requiredIndex(m.name());
    property.optional = r == required.size();
    if (!property.optional && !found[r]) {
      found[r] = true;
      ++requiredFound;
    }
  }
  if (requiredFound != required.size()) {
    for (const JsonValue& n : names->items()) {
      if (!found[requiredIndex(n.asString())]) {
        return refused("\"required\" names " + quoted(n.asString()) + ", which is not among the properties");
      }
    }
  }
  return Error();
}

}  // namespace

Result<SchemaTree> checkSchema(const JsonValue& schema, std::shared_ptr<const JsonDocument> document) {
  SchemaTree tree;
  tree.document = std::move(document);
  Checker checker(tree);
  if (Error err = checker.check(schema)) return err;
  return tree;
}

}  // namespace px::infer

namespace px::infer {
namespace {

void describeNode(const SchemaTree& tree, size_t index, std::string& out) {
  const SchemaNode& node = tree.nodes[index];
  auto description = [&] {
    if (node.description) out += quoted(*node.description);
  };
  auto bounds = [&](auto low, auto high, auto text) {
    if (!node.hasMinimum && !node.hasMaximum) return;
    out += '[';
    if (node.hasMinimum) out += text(low);
    out += ',';
    if (node.hasMaximum) out += text(high);
    out += ']';
  };
  auto integerText = [](int64_t n) { return std::to_string(n); };
  auto numberText = [](double d) {
    JsonWriter w;
    w.number(d);
    return w.take();
  };
  switch (node.kind) {
    case SchemaKind::kObject:
      out += node.name;
      description();
      out += '{';
      for (size_t i = 0; i < node.count; ++i) {
        const SchemaProperty& p = tree.properties[node.first + i];
        if (i > 0) out += ',';
        out += p.name;
        if (p.optional) out += '?';
        if (p.description) out += quoted(*p.description);
        out += ':';
        describeNode(tree, p.node, out);
      }
      out += '}';
      return;
    case SchemaKind::kArray:
      out += '[';
      describeNode(tree, node.first, out);
      out += ']';
      if (node.hasMinimum || node.hasMaximum) {
        out += '{';
        if (node.hasMinimum) out += std::to_string(node.minimum);
        out += ',';
        if (node.hasMaximum) out += std::to_string(node.maximum);
        out += '}';
      }
      return;
    case SchemaKind::kAnyOf:
    case SchemaKind::kStringChoice:
      out += node.name;
      description();
      out += '(';
      for (size_t i = node.first; i < node.first + node.count; ++i) {
        if (i > node.first) out += '|';
        if (node.kind == SchemaKind::kAnyOf) {
          describeNode(tree, tree.choices[i], out);
        } else {
          out += quoted(tree.strings[i]);
        }
      }
      out += ')';
      return;
    case SchemaKind::kString:
      out += "string";
      if (node.constant) out.append("=").append(quoted(*node.constant));
      if (node.pattern) out.append("~").append(quoted(*node.pattern));
      return;
    case SchemaKind::kInteger:
      out += "integer";
      bounds(node.minimum, node.maximum, integerText);
      return;
    case SchemaKind::kNumber:
      out += "number";
      bounds(node.numberMinimum, node.numberMaximum, numberText);
      return;
    case SchemaKind::kBoolean:
      out += "boolean";
      return;
    case SchemaKind::kReference:
      out += '&';
      out += node.name;
      return;
  }
}

}  // namespace

std::string describeSchema(const SchemaTree& tree) {
  std::string out;
  describeNode(tree, tree.root, out);
  for (size_t i = 0; i < tree.dependencies.size(); ++i) {
    out += i == 0 ? " where " : "; ";
    describeNode(tree, tree.dependencies[i], out);
  }
  return out;
}

}  // namespace px::infer
