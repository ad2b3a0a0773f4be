#include "pendrix-infer/generation_schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.h"

namespace px::infer {
namespace {

// The tree's text (describeSchema), or "refused: " and the reason.
std::string check(const std::string& schemaText) {
  Result<JsonDocument> doc = readJson(schemaText);
  if (!doc) return "not JSON: " + doc.error().message();
  auto document = std::make_shared<const JsonDocument>(std::move(*doc));
  Result<SchemaTree> tree = checkSchema(*document, document);
  if (!tree) return "refused: " + tree.error().message();
  return describeSchema(*tree);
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
      // Nested objects are named after their property; the same name twice gets a number.
      {R"({"type":"object","required":["a","b"],"properties":{
          "a":{"type":"object","required":["a"],"properties":{"a":{"type":"object"}}},
          "b":{"type":"boolean"}}})",
       "Response{a:a{a:a_2{}},b:boolean}"},
      {R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":3})", "[number]{1,3}"},
      {R"({"type":"array","items":{"type":"boolean"},"minItems":2})", "[boolean]{2,}"},
      {R"({"type":"array","items":{"type":"boolean"},"maxItems":0})", "[boolean]{,0}"},
      {R"({"type":"array","items":{"type":"object"}})", "[ResponseItem{}]"},
      {R"({"enum":["red","green"]})", R"(Response("red"|"green"))"},
      {R"({"type":"string","enum":["x"],"description":"d"})", R"(Response"d"("x"))"},
      {R"({"const":"fixed"})", R"(string="fixed")"},
      {R"({"type":"string","pattern":"^[a-z]+$"})", R"(string~"^[a-z]+$")"},
      {R"({"type":"string","const":"ab","pattern":"a."})", R"(string="ab"~"a.")"},
      {R"({"type":"integer","minimum":0,"maximum":9})", "integer[0,9]"},
      // Integer bounds that are not whole keep the whole numbers inside them.
      {R"({"type":"integer","minimum":1.5,"maximum":9.5})", "integer[2,9]"},
      {R"({"type":"integer","minimum":-1.5,"maximum":-0.5})", "integer[-1,-1]"},
      {R"({"type":"integer","maximum":1e2})", "integer[,100]"},
      {R"({"type":"number","minimum":-0.5,"maximum":1e300})", "number[-0.5,1e+300]"},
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
      // stands once among the dependencies, and is referred to.
      {R"({"$defs":{"List":{"type":"array","items":{"type":"object","properties":{"x":{"enum":["a"]}}}}},
          "type":"object","required":["a","b"],"properties":{"a":{"$ref":"#/$defs/List"},"b":{"$ref":"#/$defs/List"}}})",
       R"(Response{a:[&ListItem],b:[&ListItem]} where x("a"); ListItem{x?:&x})"},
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
      // The pointer's escapes: ~1 is "/", ~0 is "~", %XX a byte.
      {R"({"$defs":{"a/b~c d":{"enum":["x"]}},"$ref":"#/$defs/a~1b~0c%20d"})", R"(a/b~c d("x"))"},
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
