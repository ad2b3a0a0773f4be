#include "pendrix-infer/generation_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pendrix-infer/local_model_helper.h"

namespace px::infer {
namespace {

bool isNamed(const SchemaNode& node) {
  return node.kind == SchemaKind::kObject || node.kind == SchemaKind::kAnyOf || node.kind == SchemaKind::kStringChoice;
}

// What whoever builds the model's schema from the tree would trip over, or "" for nothing: an index
// out of range or not before the node that holds it, a named node given twice, a reference to no
// named node at the top, or a tree deeper than kMaxSchemaDepth. Walked without recursion, each
// place a node is held in its turn.
std::string unsoundness(const SchemaTree& tree) {
  const size_t n = tree.nodes.size();
  std::vector<size_t> tops{tree.root};
  tops.insert(tops.end(), tree.dependencies.begin(), tree.dependencies.end());
  std::set<std::string_view> topNames;
  for (size_t top : tops) {
    if (top >= n) return "a root or dependency out of range";
    if (isNamed(tree.nodes[top])) topNames.insert(tree.nodes[top].name);
  }
  std::map<std::string_view, int> namedMet;
  std::vector<std::pair<size_t, size_t>> stack;  // node, depth
  for (size_t top : tops) {
    stack.push_back({top, 1});
    while (!stack.empty()) {
      const size_t i = stack.back().first;
      const size_t depth = stack.back().second;
      stack.pop_back();
      if (depth > kMaxSchemaDepth) return "a tree deeper than the limit";
      const SchemaNode& node = tree.nodes[i];
      if (isNamed(node) && ++namedMet[node.name] > 1) return "named node " + std::string(node.name) + " given twice";
      auto hold = [&](size_t child) {
        if (child >= i) return false;
        stack.push_back({child, depth + 1});
        return true;
      };
      switch (node.kind) {
        case SchemaKind::kObject:
          if (node.first + node.count > tree.properties.size()) return "properties out of range";
          for (size_t p = node.first; p < node.first + node.count; ++p) {
            if (!hold(tree.properties[p].node)) return "a property not before its object";
          }
          break;
        case SchemaKind::kAnyOf:
          if (node.first + node.count > tree.choices.size()) return "choices out of range";
          for (size_t c = node.first; c < node.first + node.count; ++c) {
            if (!hold(tree.choices[c])) return "a choice not before its anyOf";
          }
          break;
        case SchemaKind::kArray:
          if (!hold(node.first)) return "an element not before its array";
          break;
        case SchemaKind::kStringChoice:
          if (node.first + node.count > tree.strings.size()) return "strings out of range";
          break;
        case SchemaKind::kReference:
          if (topNames.count(node.name) == 0) return "a reference to " + std::string(node.name) + ", not at the top";
          break;
        default:
          break;
      }
    }
  }
  return "";
}

// The tree's text (describeSchema), or "refused: " and the reason; "unsound: " and what is wrong
// for a tree the model could not be given.
std::string check(const std::string& schemaText) {
  Result<JsonDocument> doc = readJson(schemaText);
  if (!doc) return "not JSON: " + doc.error().message();
  auto document = std::make_shared<const JsonDocument>(std::move(*doc));
  Result<SchemaTree> tree = checkSchema(*document, document);
  if (!tree) return "refused: " + tree.error().message();
  if (std::string wrong = unsoundness(*tree); !wrong.empty()) return "unsound: " + wrong;
  return describeSchema(*tree);
}

// n arrays, one inside another, around the schema inner.
std::string arrays(size_t n, const std::string& inner) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += R"({"type":"array","items":)";
  return s + inner + std::string(n, '}');
}

TEST(CheckSchema, AcceptedConstructs) {
  const struct {
    const char* schema;
    const char* want;
  } cases[] = {
      // Properties keep the schema's order; what "required" leaves out is optional.
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}},"required":["b"]})",
       "Response{b:string,a?:integer}"},
      {R"({"type":"object","properties":{},"additionalProperties":false})", "Response{}"},
      {R"({"type":"object"})", "Response{}"},
      // A title names an object; descriptions go to the object and to the property.
      {R"({"title":"Person","description":"one person","type":"object","required":["name"],
          "properties":{"name":{"type":"string","description":"full name"}}})",
       R"(Person"one person"{name"full name":string})"},
      // An empty title names nothing: a name is made up. Empty descriptions still reach the model.
      {R"({"title":"","type":"object"})", "Response{}"},
      {R"({"description":"","type":"object","properties":{"a":{"description":"","type":"string"}}})",
       R"(Response""{a?"":string})"},
      // A name made up is cut to 64 bytes, at a character's boundary.
      {R"({"type":"object","properties":{"a123456789b123456789c123456789d123456789e123456789f123456789g1234":{"enum":["x"]},
          "a123456789b123456789c123456789d123456789e123456789f123456789g12é":{"enum":["y"]}}})",
       R"(Response{a123456789b123456789c123456789d123456789e123456789f123456789g1234?:)"
       R"(a123456789b123456789c123456789d123456789e123456789f123456789g123("x"),)"
       R"(a123456789b123456789c123456789d123456789e123456789f123456789g12é?:)"
       R"(a123456789b123456789c123456789d123456789e123456789f123456789g12("y")})"},
      // Nested objects are named after their property; the same name twice gets a number.
      {R"({"type":"object","required":["a","b"],"properties":{
          "a":{"type":"object","required":["a"],"properties":{"a":{"type":"object"}}},
          "b":{"type":"boolean"}}})",
       "Response{a:a{a:a_2{}},b:boolean}"},
      {R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":3})", "[number]{1,3}"},
      {R"({"type":"array","items":{"type":"boolean"},"minItems":2})", "[boolean]{2,}"},
      {R"({"type":"array","items":{"type":"boolean"},"maxItems":0})", "[boolean]{,0}"},
      {R"({"type":"array","items":{"type":"boolean"},"minItems":2,"maxItems":2})", "[boolean]{2,2}"},  // exactly 2
      {R"({"type":"array","items":{"type":"object"}})", "[ResponseItem{}]"},
      {R"({"enum":["red","green"]})", R"(Response("red"|"green"))"},
      {R"({"type":"string","enum":["x"],"description":"d"})", R"(Response"d"("x"))"},
      {R"({"const":"fixed"})", R"(string="fixed")"},
      {R"({"const":""})", R"(string="")"},  // the empty string only, not any string
      {R"({"type":"string","pattern":"^[a-z]+$"})", R"(string~"^[a-z]+$")"},
      {R"({"type":"string","const":"ab","pattern":"a."})", R"(string="ab"~"a.")"},
      {R"({"type":"integer","minimum":0,"maximum":9})", "integer[0,9]"},
      // Integer bounds that are not whole keep the whole numbers inside them.
      {R"({"type":"integer","minimum":1.5,"maximum":9.5})", "integer[2,9]"},
      {R"({"type":"integer","minimum":-1.5,"maximum":-0.5})", "integer[-1,-1]"},
      {R"({"type":"integer","maximum":1e2})", "integer[,100]"},
      // Decided on the exact digits, which a double would round: to 0, to 1, to 5.
      {R"({"type":"integer","minimum":1e-400,"maximum":4.99999999999999999999})", "integer[1,4]"},
      {R"({"type":"integer","minimum":-1.00000000000000000001,"maximum":-1e-400})", "integer[-1,-1]"},
      {R"({"type":"integer","minimum":1.00000000000000000001})", "integer[2,]"},
      // The ends of int64, and fractions just inside them.
      {R"({"type":"integer","minimum":-9223372036854775808,"maximum":9223372036854775807})",
       "integer[-9223372036854775808,9223372036854775807]"},
      {R"({"type":"integer","minimum":-9223372036854775808.5,"maximum":9223372036854775807.5})",
       "integer[-9223372036854775808,9223372036854775807]"},
      {R"({"type":"number","minimum":-0.5,"maximum":1e300})", "number[-0.5,1e+300]"},
      {R"({"type":"number","minimum":1.5,"maximum":1.5})", "number[1.5,1.5]"},  // exactly 1.5
      {R"({"type":"number"})", "number"},
      {R"({"type":"boolean"})", "boolean"},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "Response(string|ResponseChoice{})"},
      // Annotations anywhere are taken and passed over.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"x","$comment":"c",
          "examples":[{"deep":[[[]]]}],"default":{"a":1},"type":"boolean"})",
       "boolean"},
      // A named definition is referred to by name, recursion included.
      {R"({"$defs":{"Node":{"type":"object","required":["children"],"properties":{
            "children":{"type":"array","items":{"$ref":"#/$defs/Node"}}}}},
          "type":"object","required":["root"],"properties":{"root":{"$ref":"#/$defs/Node"}}})",
       "Response{root:&Node} where Node{children:[&Node]}"},
      // A definition without a name of its own is written where it is used.
      {R"({"$defs":{"Count":{"type":"integer","minimum":0}},"type":"array","items":{"$ref":"#/$defs/Count"}})",
       "[integer[0,]]"},
      // A definition without a name is written wherever it is used, so what has a name inside it
      // stands once among the dependencies, and is referred to; what that holds is written in it.
      {R"({"$defs":{"List":{"type":"array","items":{"type":"object","properties":{"x":{"enum":["a"]}}}}},
          "type":"object","required":["a","b"],"properties":{"a":{"$ref":"#/$defs/List"},"b":{"$ref":"#/$defs/List"}}})",
       R"(Response{a:[&ListItem],b:[&ListItem]} where ListItem{x?:x("a")})"},
      // A definition without a name that reaches itself through an object: the object, a
      // dependency, ends the recursion.
      {R"({"$defs":{"L":{"type":"array","items":{"type":"object","properties":{"next":{"$ref":"#/$defs/L"}}}}},
          "$ref":"#/$defs/L"})",
       "[&LItem] where LItem{next?:[&LItem]}"},
      {R"({"$defs":{"A":{"type":"array","items":{"$ref":"#/$defs/B"}},"B":{"type":"array","items":{"anyOf":[
          {"type":"integer"},{"$ref":"#/$defs/A"}]}}},"type":"object","properties":{"a":{"$ref":"#/$defs/A"}}})",
       "Response{a?:[[&BItem]]} where BItem(integer|[[&BItem]])"},
      // A root that only refers to a definition is that definition.
      {R"({"$ref":"#/$defs/Tree","$defs":{"Tree":{"type":"object","properties":{"kids":{"type":"array",
          "items":{"$ref":"#/$defs/Tree"}}}}}})",
       "Tree{kids?:[&Tree]}"},
      // ... also through definitions without names, whichever comes first.
      {R"({"$ref":"#/$defs/Pet","$defs":{"Pet":{"$ref":"#/$defs/Dog"},"Dog":{"type":"object",
          "properties":{"name":{"type":"string"}},"required":["name"]}}})",
       "Dog{name:string}"},
      {R"({"$ref":"#/$defs/Pet","$defs":{"Dog":{"type":"object","properties":{"name":{"type":"string"}},
          "required":["name"]},"Pet":{"$ref":"#/$defs/Dog"}}})",
       "Dog{name:string}"},
      {R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/C"},"C":{"enum":["c"]}}})",
       R"(C("c"))"},
      // The pointer's escapes: ~1 is "/", ~0 is "~", %XX a byte.
      {R"({"$defs":{"a/b~c d":{"enum":["x"]}},"$ref":"#/$defs/a~1b~0c%20d"})", R"(a/b~c d("x"))"},
      {R"({"$defs":{"é":{"enum":["x"]}},"$ref":"#/$defs/%C3%A9"})", R"(é("x"))"},  // as encoders write them
      {R"({"$defs":{"é":{"enum":["x"]}},"$ref":"#/$defs/%c3%a9"})", R"(é("x"))"},
      // A made-up name steps aside for a definition's.
      {R"({"$defs":{"Response":{"type":"object"}},"type":"object","required":["r"],
          "properties":{"r":{"$ref":"#/$defs/Response"}}})",
       "Response_2{r:&Response} where Response{}"},
      // A name required twice is required once.
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","a"]})", "Response{a:string}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(check(c.schema), c.want);
  }
}

TEST(CheckSchema, RefusedForms) {
  const char* cases[] = {
      R"("string")",                                                     // not an object
      R"({})",                                                           // no type: anything at all
      R"({"type":["string","null"]})",                                   // a list of types
      R"({"type":"null"})",
      R"({"type":"strings"})",
      R"({"type":7})",
      R"({"allOf":[{"type":"string"}]})",
      R"({"oneOf":[{"type":"string"}]})",
      R"({"not":{"type":"string"}})",
      R"({"type":"string","format":"date"})",
      R"({"type":"string","minLength":1})",
      R"({"type":"string","maxLength":3})",
      R"({"type":"number","multipleOf":2})",
      R"({"type":"number","exclusiveMinimum":0})",
      R"({"type":"integer","exclusiveMaximum":9})",
      R"({"type":"object","patternProperties":{"^a":{"type":"string"}}})",
      R"({"type":"object","additionalProperties":true})",
      R"({"type":"object","additionalProperties":{"type":"string"}})",
      R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})",  // required names nothing
      R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","a","b"]})",  // b is missing
      R"({"type":"object","required":"a"})",
      R"({"type":"object","properties":[]})",
      R"({"type":"array"})",                                             // no element type
      R"({"type":"array","items":[{"type":"string"}]})",                 // the tuple form
      R"({"type":"array","items":{"type":"string"},"minItems":-1})",
      R"({"type":"array","items":{"type":"string"},"minItems":1.5})",
      R"({"type":"array","items":{"type":"string"},"minItems":3,"maxItems":2})",
      R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
      R"({"type":"integer","minimum":5,"maximum":4})",
      R"({"type":"integer","minimum":0.5,"maximum":0.7})",               // no whole number between
      R"({"type":"integer","minimum":1e19})",                            // past int64
      R"({"type":"integer","maximum":9223372036854775808})",             // 2^63, one past
      R"({"type":"integer","maximum":9.223372036854775808e18})",
      R"({"type":"integer","minimum":9223372036854775807.5})",           // its ceiling is 2^63
      R"({"type":"integer","maximum":9223372036854775808.5})",           // its floor is 2^63
      R"({"type":"integer","minimum":-9223372036854775809})",
      R"({"type":"integer","maximum":-9223372036854775808.5})",          // its floor is below -2^63
      R"({"type":"integer","minimum":1e-400,"maximum":1e-300})",         // no whole number between
      R"({"type":"integer","minimum":"0"})",
      R"({"type":"number","minimum":2,"maximum":1})",
      R"({"type":"string","minimum":1})",                                // a bound the type cannot use
      R"({"type":"boolean","pattern":"x"})",
      R"({"type":"integer","enum":["a"]})",
      R"({"enum":[]})",
      R"({"enum":["a",1]})",
      R"({"enum":"a"})",
      R"({"enum":["a"],"pattern":"a"})",
      R"({"const":1})",
      R"({"type":"integer","const":"1"})",
      R"({"anyOf":[]})",
      R"({"anyOf":{"type":"string"}})",
      R"({"anyOf":[{"type":"string"}],"type":"string"})",                // a keyword beside anyOf
      R"({"anyOf":[{"type":"string"},{}]})",
      R"({"$ref":"#/definitions/X","definitions":{"X":{"type":"string"}}})",
      R"({"$ref":"#/$defs/X"})",                                         // names nothing
      R"({"$ref":"#/$defs/X/properties/a","$defs":{"X":{"type":"string"}}})",
      R"({"$ref":"#","type":"object"})",
      R"({"$ref":"#/$defs/X","type":"string","$defs":{"X":{"type":"string"}}})",  // a keyword beside $ref
      R"({"$ref":"#/$defs/X%2","$defs":{"X":{"type":"string"}}})",
      R"({"$ref":"#/$defs/~2","$defs":{"~2":{"type":"string"}}})",
      R"({"$ref":7})",
      R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"}},"$ref":"#/$defs/A"})",  // no end
      R"({"$defs":{"L":{"type":"array","items":{"$ref":"#/$defs/L"}}},"$ref":"#/$defs/L"})",
      R"({"$defs":{"X":{}},"type":"string"})",                           // an unused definition is checked too
      R"({"$defs":[],"type":"string"})",
      R"({"type":"object","properties":{"a":{"$defs":{},"type":"string"}}})",   // definitions below the top
      R"({"type":"string","title":7})",
      R"({"type":"string","description":null})",
      R"({"type":"string","nullable":true})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(check(c).rfind("refused: schema: ", 0), 0u) << check(c);
  }
}

// The checker goes no deeper than its limit on the stack, and its memory follows the schema's size.
TEST(CheckSchema, DeepAndWideSchemas) {
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"type":"array","items":)";
    s += R"({"type":"boolean"})";
    s.append(depth, '}');
    return s;
  };
  EXPECT_EQ(check(nested(kMaxSchemaDepth - 1)).rfind("[[", 0), 0u);
  EXPECT_EQ(check(nested(kMaxSchemaDepth)), "refused: schema: nested deeper than 100");
  EXPECT_EQ(check(nested(10000)), "refused: schema: nested deeper than 100");

  std::string wide = R"({"type":"object","properties":{)";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"object"})";
  wide += "}}";
  Result<JsonDocument> doc = readJson(wide);
  ASSERT_TRUE(doc);
  auto document = std::make_shared<const JsonDocument>(std::move(*doc));
  Result<SchemaTree> tree = checkSchema(*document, document);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->properties.size(), 100000u);
  EXPECT_EQ(tree->nodes.size(), 100001u);
  EXPECT_EQ(tree->nodes[tree->root].count, 100000u);
  EXPECT_EQ(tree->nodes[tree->properties[99999].node].name, "p99999");

  // Many titles alike are numbered without trying every number again for each.
  std::string alike = R"({"type":"array","items":{"anyOf":[)";
  for (int i = 0; i < 20000; ++i) alike += (i ? "," : "") + std::string(R"({"title":"T","type":"object"})");
  alike += "]}}";
  std::string text = check(alike);
  EXPECT_NE(text.find("T_20000{}"), std::string::npos);

  // A definition without a name that reaches itself through an object, from many places: each
  // reference holds the definition's one node, rather than a copy of its levels down to the object.
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"$ref":"#/$defs/L"})";
  std::string selfish =
      R"({"$defs":{"L":)" + arrays(40, R"({"type":"object","properties":{)" + refs + "}}") + R"(},"$ref":"#/$defs/L"})";
  Result<JsonDocument> selfishDoc = readJson(selfish);
  ASSERT_TRUE(selfishDoc);
  auto selfishDocument = std::make_shared<const JsonDocument>(std::move(*selfishDoc));
  Result<SchemaTree> selfishTree = checkSchema(*selfishDocument, selfishDocument);
  ASSERT_TRUE(selfishTree) << selfishTree.error().message();
  EXPECT_EQ(selfishTree->properties.size(), 1000u);
  EXPECT_LE(selfishTree->nodes.size(), 50u);

  // A long title handed down to the names made up below it is not copied for each of them.
  const std::string title(100000, 't');
  std::string choices;
  for (int i = 0; i < 1000; ++i) choices += (i ? "," : "") + std::string(R"({"type":"object"})");
  std::string titled = R"({"title":")" + title + R"(","anyOf":[{"anyOf":[)" + choices + "]}]}";
  Result<JsonDocument> titledDoc = readJson(titled);
  ASSERT_TRUE(titledDoc);
  auto titledDocument = std::make_shared<const JsonDocument>(std::move(*titledDoc));
  Result<SchemaTree> titledTree = checkSchema(*titledDocument, titledDocument);
  ASSERT_TRUE(titledTree) << titledTree.error().message();
  size_t nameBytes = 0;
  for (const std::string& name : titledTree->madeUpNames) nameBytes += name.size();
  EXPECT_LT(nameBytes, titled.size() + 100000);
}

// A definition without a name is held wherever it is used, and its levels count there: neither the
// verdict nor the depth of the tree the model gets depends on the order of "$defs".
TEST(CheckSchema, DefinitionsCountWhereUsed) {
  // The root refers to the first definition; defs are the others' members, in order.
  auto withDefs = [](const std::vector<std::pair<std::string, std::string>>& defs, bool reversed) {
    std::string members;
    for (size_t i = 0; i < defs.size(); ++i) {
      const auto& [name, schema] = defs[reversed ? defs.size() - 1 - i : i];
      members += (i ? ",\"" : "\"") + name + "\":" + schema;
    }
    return R"({"$ref":"#/$defs/)" + defs[0].first + R"(","$defs":{)" + members + "}}";
  };
  auto ref = [](const std::string& name) { return R"({"$ref":"#/$defs/)" + name + R"("})"; };
  // count definitions, each levels arrays around a reference to the next; the last holds a boolean.
  auto chain = [&](size_t count, size_t levels) {
    std::vector<std::pair<std::string, std::string>> defs;
    for (size_t i = 0; i < count; ++i) {
      std::string inner = i + 1 < count ? ref("D" + std::to_string(i + 1)) : R"({"type":"boolean"})";
      defs.push_back({"D" + std::to_string(i), arrays(levels, inner)});
    }
    return defs;
  };
  auto brackets = [](size_t n) { return std::string(n, '[') + "boolean" + std::string(n, ']'); };
  const std::string tooDeep = "refused: schema: nested deeper than 100";
  const struct {
    std::vector<std::pair<std::string, std::string>> defs;
    std::string want;
  } cases[] = {
      // 50 levels, then one 60 deep: too deep where it is used, though not where it stands.
      {{{"Use", arrays(50, ref("Deep"))}, {"Deep", arrays(60, R"({"type":"boolean"})")}}, tooDeep},
      // 30 and 30: within the limit.
      {{{"Use", arrays(30, ref("Deep"))}, {"Deep", arrays(30, R"({"type":"boolean"})")}}, brackets(60)},
      {chain(100, 1), tooDeep},   // each within the limit, together 100 arrays and more
      {chain(100, 98), tooDeep},  // together 9,800 arrays
      {chain(20, 1), brackets(20)},
      {chain(20, 2), brackets(40)},
      // What has a name inside is a tree of its own, 61 deep wherever the definition is used.
      {{{"Use", arrays(50, ref("L"))},
        {"L", arrays(1, R"({"type":"object","properties":{"p":)" + arrays(60, R"({"type":"boolean"})") + "}}")}},
       std::string(51, '[') + "&LItem" + std::string(51, ']') + " where LItem{p?:" + brackets(60) + "}"},
  };
  for (const auto& c : cases) {
    for (bool reversed : {false, true}) {
      std::string schema = withDefs(c.defs, reversed);
      SCOPED_TRACE(schema.substr(0, 200));
      EXPECT_EQ(check(schema), c.want);
    }
  }
}

// The request's reader builds the schema member as deep as a schema the check takes can reach: two
// levels of JSON for each of its own, below the request and "$defs". Nothing deep inside it is
// dropped on the way, neither from the root nor from a definition.
TEST(CheckSchema, DeepestSchemaSurvivesTheRequestReader) {
  // Objects inside one another, the first titled first, down to level kMaxSchemaDepth, where an
  // enum stands as a required property; and its text.
  std::string schema = R"({"enum":["x"]})";
  std::string text = R"(leaf("x"))";
  for (size_t level = kMaxSchemaDepth - 1; level >= 1; --level) {
    const std::string name = "O" + std::to_string(level);
    const std::string property = level + 1 == kMaxSchemaDepth ? "leaf" : "p";
    schema = R"({"title":")" + name + R"(","type":"object","required":[")" + property + R"("],"properties":{")" +
             property + R"(":)" + schema + "}}";
    text = name + "{" + property + ":" + text + "}";
  }
  const struct {
    std::string schema;
    std::string want;
  } cases[] = {
      {schema, text},
      // A named definition is named after itself, not its title.
      {R"({"$defs":{"D":)" + schema + R"(},"$ref":"#/$defs/D"})", "D" + text.substr(2)},
  };
  for (const auto& c : cases) {
    Result<RespondRequest> r = decodeRespondRequest(R"({"instructions":"","prompt":"","schema":)" + c.schema + "}");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->schema);
    EXPECT_EQ(describeSchema(*r->schema), c.want);
  }
}

// Every node comes after the nodes it holds, and a reference names a node that is there.
TEST(CheckSchema, NodesComeAfterWhatTheyHold) {
  Result<JsonDocument> doc = readJson(R"({"$defs":{"N":{"anyOf":[{"type":"object","properties":{
      "next":{"$ref":"#/$defs/N"},"tags":{"type":"array","items":{"enum":["a","b"]}}}},{"type":"boolean"}]}},
      "type":"object","properties":{"first":{"$ref":"#/$defs/N"},"list":{"type":"array","items":{"$ref":"#/$defs/N"}}}})");
  ASSERT_TRUE(doc);
  auto document = std::make_shared<const JsonDocument>(std::move(*doc));
  Result<SchemaTree> tree = checkSchema(*document, document);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(describeSchema(*tree),
            "Response{first?:&N,list?:[&N]} where N(NChoice{next?:&N,tags?:[tagsItem(\"a\"|\"b\")]}|boolean)");
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    const SchemaNode& n = tree->nodes[i];
    SCOPED_TRACE(i);
    if (n.kind == SchemaKind::kArray) {
      EXPECT_LT(n.first, i);
    }
    if (n.kind == SchemaKind::kObject) {
      for (size_t p = n.first; p < n.first + n.count; ++p) EXPECT_LT(tree->properties[p].node, i);
    }
    if (n.kind == SchemaKind::kAnyOf) {
      for (size_t c = n.first; c < n.first + n.count; ++c) EXPECT_LT(tree->choices[c], i);
    }
  }
  EXPECT_EQ(tree->root, tree->nodes.size() - 1);
}

}  // namespace
}  // namespace px::infer
