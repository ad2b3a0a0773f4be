// The JSON Schema of a request's "schema" member, checked and turned into what the model can honour:
// a flat tree of typed nodes, each after the nodes it names, so that whoever builds the model's own
// schema from it does so in one pass over the nodes, without recursion.
//
// The part of JSON Schema taken: "type" object, array, string, integer, number or boolean;
// "properties" (their order is kept), "required", "additionalProperties" false or missing; "items",
// "minItems", "maxItems"; "enum" of strings and "const" of a string; "minimum" and "maximum";
// "pattern"; "anyOf"; "$defs" at the top with "$ref" of the form "#/$defs/NAME", recursion
// included; and the annotations "title", "description", "$schema", "$id", "$comment",
// "examples" and "default". Anything else, and any keyword where its type cannot use it, is
// refused: a caller that asks for a constraint the model cannot keep learns so, rather than get an
// answer that breaks it.
//
// What is not checked here: whether the model's regular expressions take a "pattern" (only the
// model's own makeSchema() can tell).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace px::infer {

/// What a node of a checked schema stands for.
enum class SchemaKind {
  kObject,        // named; properties [first, first + count) of SchemaTree::properties, in order
  kArray,         // its element is nodes[first]; minimum and maximum bound the element count
  kAnyOf,         // named; one of the nodes choices[first, first + count)
  kStringChoice,  // named; one of the texts strings[first, first + count)
  kString,        // constant and pattern are its guides, each optional
  kInteger,       // minimum and maximum, each optional
  kNumber,        // numberMinimum and numberMaximum, each optional
  kBoolean,
  kReference,     // the named node called name, one of SchemaTree::dependencies (recursion included)
};

/// One node. Only the members its kind names are set. Its texts are views into the SchemaTree's
/// storage.
struct SchemaNode {
  SchemaKind kind = SchemaKind::kBoolean;
  bool hasMinimum = false;
  bool hasMaximum = false;
  std::string_view name;  // kObject, kAnyOf, kStringChoice: its own; kReference: the one it names
  std::optional<std::string_view> description;  // kObject, kAnyOf, kStringChoice
  size_t first = 0;
  size_t count = 0;
  std::optional<std::string_view> constant;  // kString
  std::optional<std::string_view> pattern;   // kString
  int64_t minimum = 0;                       // kInteger: the least value; kArray: the fewest elements
  int64_t maximum = 0;                       // kInteger: the greatest value; kArray: the most elements
  double numberMinimum = 0;                  // kNumber
  double numberMaximum = 0;                  // kNumber
};

/// One property of an object node.
struct SchemaProperty {
  std::string_view name;
  std::optional<std::string_view> description;
  size_t node = 0;
  bool optional = false;  // not in "required"
};

/// A checked schema. Every node comes after the nodes it holds (first, choices); a reference names
/// a node by its name, so recursion goes through references only. Names of named nodes are unique.
/// A node without a name may be held in several places (a definition without a name, wherever it is
/// used); a named one is held in one place at most, or is the root or a dependency. A node may be
/// held nowhere, and is then passed over.
/// Move-only: its texts are views into the document it was read from, which it keeps alive, and
/// into the names it made up itself.
struct SchemaTree {
  SchemaTree() = default;
  SchemaTree(SchemaTree&&) = default;
  SchemaTree& operator=(SchemaTree&&) = default;
  SchemaTree(const SchemaTree&) = delete;
  SchemaTree& operator=(const SchemaTree&) = delete;

  std::vector<SchemaNode> nodes;
  std::vector<SchemaProperty> properties;
  std::vector<size_t> choices;            // of kAnyOf nodes: node indices
  std::vector<std::string_view> strings;  // of kStringChoice nodes
  std::vector<size_t> dependencies;       // the named nodes that references may name, the root excepted
  size_t root = 0;

  std::shared_ptr<const JsonDocument> document;  // what the views point into
  std::deque<std::string> madeUpNames;           // names given to nodes that had none
};

/// Checks a request's "schema" member, a value of document, and builds its tree, which keeps
/// document alive. The error says what was refused, for logs only. Nesting deeper than
/// kMaxSchemaDepth is refused, so neither the work nor whoever walks the tree goes deeper than that
/// on the stack; memory is proportional to the schema's size, and no choice of names makes the
/// work slow (they are ordered, never hashed).
Result<SchemaTree> checkSchema(const JsonValue& schema, std::shared_ptr<const JsonDocument> document);

/// The tree as one line of text, for tests and logs: an object is NAME"description"{a:S,b?:S}
/// (? for an optional property, a property's description after its name), an array [S]{min,max},
/// an anyOf NAME(S|S), a string choice NAME("a"|"b"), string="constant"~"pattern",
/// integer[min,max], number[min,max], boolean, and a reference &NAME; each bound, guide and
/// description only when present. The dependencies follow the root after " where ", split by "; ".
std::string describeSchema(const SchemaTree& tree);

/// The deepest nesting of schemas inside one another, counted both where they stand in the document
/// and in the tree, where a definition without a name counts wherever it is used, and a reference to
/// a named node ends the count.
constexpr size_t kMaxSchemaDepth = 100;

}  // namespace px::infer
