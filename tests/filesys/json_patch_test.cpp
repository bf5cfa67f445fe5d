// The history's JSON forms: canonical and comparable contents (golden files under
// testdata/history_canonical), the diff, the patch file and its application, and a
// randomised check that applying diff(a, b) to a gives b.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "filesys/history/json_patch.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

// A text that does not parse is reported with EXPECT because ASSERT cannot be used in a function
// that returns a value. The caller then goes on with a default Json, which is null, so a mistyped
// literal fails the test instead of dereferencing an empty result.
core::Json J(std::string_view text) {
  auto j = core::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : core::Json();
}

// Sends an expected value through the same parser and indenting encoder as the code under test, so
// a test can write compact JSON and still compare whole texts.
std::string Indented(std::string_view text) { return core::EncodeJSONIndent(J(text)); }

// --- canonical form ------------------------------------------------------------------------

TEST(CanonicalHistoryJSONTest, GoldenFiles) {
  const fs::path dir = fs::path(TARNWICK_TESTDATA) / "history_canonical";
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Inputs and expected outputs lie side by side in one directory; only the inputs start a case,
    // and each output is found through its input's name.
    if (!name.ends_with(".in.json")) continue;
    // "lists.in.json" would give "lists", whose expected text is then read from "lists.out.json".
    const std::string stem = name.substr(0, name.size() - std::string(".in.json").size());
    const std::string in = testing::ReadFile(entry.path());
    std::string want = testing::ReadFile(dir / (stem + ".out.json"));
    // A golden file may end in one newline, while the canonical text has none. Only one is
    // removed, so a second one would fail the comparison.
    if (want.ends_with("\n")) want.pop_back();
    auto got = canonicalHistoryJSONFromBytes(in);
    ASSERT_TRUE(got) << stem << ": " << got.error().message;
    EXPECT_EQ(*got, want) << stem;
    // The canonical form of a canonical form is itself.
    auto again = canonicalHistoryJSONFromBytes(*got);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got) << stem;
    ++cases;
  }
  // Without this floor a directory that holds no matching names would pass, since the loop would
  // check nothing.
  EXPECT_GE(cases, 9);
}

TEST(CanonicalHistoryJSONTest, BlankParseErrorsAndValues) {
  // Blank input is not an error: it has the empty text as its canonical form. The truncated object
  // below is an error, so the two can be told apart.
  auto blank = canonicalHistoryJSONFromBytes(" \n\t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  EXPECT_FALSE(canonicalHistoryJSONFromBytes("{\"a\":"));

  // A value goes through its compact form first: a record's field order does not matter.
  core::OrderedJson rec = core::OrderedJson::object();
  // The members go in as z, updated, a. The expected text has a before z, no "updated", and 1.0
  // written as 1, so sorting, stripping and number form are all checked by one comparison.
  rec["z"] = 1;
  rec["updated"] = "t";
  rec["a"] = core::OrderedJson::array({1.0, 2});
  auto fromRecord = canonicalHistoryJSON(rec);
  ASSERT_TRUE(fromRecord);
  EXPECT_EQ(*fromRecord, Indented(R"({"a":[1,2],"z":1})"));

  // JSON has no NaN, and a null written in its place would pass for a real value, so the
  // conversion has to fail.
  core::Json nan = std::nan("");
  EXPECT_FALSE(canonicalHistoryJSON(nan));
}

TEST(CanonicalHistoryJSONTest, ComparableFormDropsLayoutKeysByType) {
  // The two texts differ only in the node's coordinates and in the active layer. They compare
  // equal only for a type whose comparable form drops both kinds of key.
  const std::string a = R"({"nodes":[{"id":"n","mapX":1,"mapY":2}],"activeLayerId":"l1"})";
  const std::string b = R"({"nodes":[{"id":"n","mapX":9,"mapY":7}],"activeLayerId":"l2"})";
  struct Case {
    const char* type;
    // Whether a and b have the same comparable form under this type. "mindmap" is false although
    // it drops the layer key, because mapX and mapY stay in and still differ.
    bool equal;
  } cases[] = {{"pdf_mindmap", true}, {"pdf_annotation", true}, {"note", false},
               {"mindmap", false}, {"settings", false}};
  for (const auto& c : cases) {
    auto ca = canonicalHistoryComparableJSONFromBytes(c.type, a);
    auto cb = canonicalHistoryComparableJSONFromBytes(c.type, b);
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(*ca == *cb, c.equal) << c.type;
  }
  // "mindmap" drops only the root and layer keys.
  auto m = canonicalHistoryComparableJSON("mindmap", J(R"({"mindmapRoot":1,"mapX":2})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Indented(R"({"mapX":2})"));
}

TEST(CanonicalHistoryJSONTest, StrippingLeavesTheInputAlone) {
  // One volatile key sits at the top and another inside an object in an array, so stripping has to
  // go down through both arrays and objects.
  const core::Json in = J(R"({"updated":1,"a":[{"docId":2,"b":3}]})");
  const core::Json copy = in;
  EXPECT_EQ(stripHistoryVolatileFields(in), J(R"({"a":[{"b":3}]})"));
  // The stripping works on a copy; a caller can go on to use the value it passed in.
  EXPECT_EQ(in, copy);
  // An envelope is opened only when it has a "data" member. With a schemaVersion alone, the object
  // is taken as the content itself and comes back unchanged.
  EXPECT_EQ(unwrapHistoryEnvelope(J(R"({"schemaVersion":2,"data":[1]})")), J("[1]"));
  EXPECT_EQ(unwrapHistoryEnvelope(J(R"({"schemaVersion":2})")), J(R"({"schemaVersion":2})"));
}

// --- pointers ------------------------------------------------------------------------------

TEST(JSONPointerTest, EscapeAndUnescape) {
  // The order of replacement matters both ways. Escaping "/" before "~" would turn "/" into "~1"
  // and then "~01"; unescaping "~0" before "~1" would turn "~01" into "~1" and then "/".
  struct Case {
    const char* key;
    const char* token;
  } cases[] = {{"a/b~c", "a~1b~0c"}, {"~1", "~01"}, {"/", "~1"}, {"", ""}, {"plain", "plain"}};
  for (const auto& c : cases) {
    EXPECT_EQ(escapeJSONPointer(c.key), c.token) << c.key;
    EXPECT_EQ(unescapeJSONPointer(c.token), c.key) << c.token;
  }
}

TEST(JSONPointerTest, ArrayIndexTokens) {
  // The second argument is the highest index allowed, itself included: 12 passes against 12, while
  // 13 fails below. No valid index is -1, so a failed parse shows up as a mismatch.
  EXPECT_EQ(parseJSONPatchArrayIndex("0", 0).value_or(-1), 0);
  EXPECT_EQ(parseJSONPatchArrayIndex("12", 12).value_or(-1), 12);
  // "-", which JSON Pointer uses for the place after the last element, is refused too. Appending
  // is written with the array's length as the index, as the "append" case further down does.
  for (const char* bad : {"-", "-1", "13", "", "1a", "x"}) {
    EXPECT_FALSE(parseJSONPatchArrayIndex(bad, 12)) << bad;
  }
}

// --- diff ----------------------------------------------------------------------------------

struct DiffCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  const char* old_value;
  const char* new_value;
  const char* ops;  // compact JSON list of the expected operations
};

class DiffJSONTest : public ::testing::TestWithParam<DiffCase> {};

// Operations become plain Json values, so member order inside an operation does not count, while
// the order of the operations in the array does.
core::Json OpsToJSON(const std::vector<JSONPatchOperation>& ops) {
  core::Json out = core::Json::array();
  for (const auto& op : ops) out.push_back(core::Json(JSONPatchOperationToJSON(op)));
  return out;
}

// Checks the operations themselves first, then that they lead from the old value to the new one. A
// diff that is correct but longer or in another order fails the first check.
TEST_P(DiffJSONTest, ProducesTheOperationsAndTheyApply) {
  const DiffCase& c = GetParam();
  const core::Json o = J(c.old_value), n = J(c.new_value);
  const auto ops = diffJSON("", o, n);
  EXPECT_EQ(OpsToJSON(ops), J(c.ops));
  core::Json doc = o;
  // Each path refers to the document as the earlier operations left it. In "shrink", [1,2,3,4]
  // becomes [1,9,3,4], then [1,9,3], then [1,9]; removing /2 before /3 would leave no element 3 to
  // remove.
  for (const auto& op : ops) {
    auto st = applyJSONPatchOperation(doc, op.Op, op.Path, op.Value);
    ASSERT_TRUE(st) << st.error().message;
  }
  // Comparing encoded texts is stricter than comparing values, but it lets 1 and 1.0 match, since
  // both are written as 1. "integral_double_equal" relies on this: it has no operations, so its
  // document is still the old one.
  EXPECT_EQ(core::EncodeJSON(doc), core::EncodeJSON(n));
}

// Arrays are compared by position: growing adds from the front, shrinking removes from the back. A
// change between array and object replaces the whole value. In "empty_key" the path "/" names the
// member with the empty key, while in "whole_scalar" the path "" names the entire document.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffJSONTest,
    ::testing::Values(
        DiffCase{"members", R"({"a":1,"b":2})", R"({"a":1,"c":3})",
                 R"([{"op":"remove","path":"/b"},{"op":"add","path":"/c","value":3}])"},
        DiffCase{"shrink", "[1,2,3,4]", "[1,9]",
                 R"([{"op":"replace","path":"/1","value":9},{"op":"remove","path":"/3"},
                     {"op":"remove","path":"/2"}])"},
        DiffCase{"grow", "[1]", "[1,2,3]",
                 R"([{"op":"add","path":"/1","value":2},{"op":"add","path":"/2","value":3}])"},
        DiffCase{"null_stays", R"({"a":null})", R"({"a":null})", "[]"},
        DiffCase{"to_null", R"({"a":1})", R"({"a":null})",
                 R"([{"op":"replace","path":"/a","value":null}])"},
        DiffCase{"kind_change", R"({"a":[1]})", R"({"a":{"0":1}})",
                 R"([{"op":"replace","path":"/a","value":{"0":1}}])"},
        DiffCase{"integral_double_equal", "[1,2.5]", "[1.0,2.5]", "[]"},
        DiffCase{"escaped_keys", R"({"a/b~c":1})", R"({"a/b~c":2,"~":true})",
                 R"([{"op":"replace","path":"/a~1b~0c","value":2},
                     {"op":"add","path":"/~0","value":true}])"},
        DiffCase{"nested_depth_first", R"({"x":{"k":[{"v":1}]},"y":1})",
                 R"({"x":{"k":[{"v":2},{"w":3}]},"y":1})",
                 R"([{"op":"replace","path":"/x/k/0/v","value":2},
                     {"op":"add","path":"/x/k/1","value":{"w":3}}])"},
        DiffCase{"empty_key", R"({"":1})", R"({"":2,"a":{"":[]}})",
                 R"([{"op":"replace","path":"/","value":2},{"op":"add","path":"/a","value":{"":[]}}])"},
        DiffCase{"whole_scalar", "1", "\"one\"", R"([{"op":"replace","path":"","value":"one"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- applying single operations -----------------------------------------------------------

struct ApplyCase {
  const char* name;
  const char* doc;
  const char* op;
  const char* pointer;
  const char* value;  // nullptr: no value
  const char* want;   // the document afterwards, or the error text
  // Decides how `want` is read: as JSON when false, as the exact error message when true.
  bool fails;
};

class ApplyJSONPatchTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyJSONPatchTest, ChangesTheDocumentOrFails) {
  const ApplyCase& c = GetParam();
  core::Json doc = J(c.doc);
  // An absent value and a JSON null are different things. The optional stays empty for nullptr,
  // which "remove" accepts and "add" rejects, as "add_without_value" shows.
  std::optional<core::Json> value;
  if (c.value) value = J(c.value);
  auto st = applyJSONPatchOperation(doc, c.op, c.pointer, value);
  if (c.fails) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  } else {
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(doc, J(c.want));
  }
}

// Arrays are strict and objects lenient. On [5], "add" takes index 1, the length, but "replace"
// and "remove" need an existing element. On an object, removing a missing member succeeds without
// a change and "replace" creates the member. A pointer without its leading slash is read as if it
// had one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyJSONPatchTest,
    ::testing::Values(
        ApplyCase{"insert_front", R"({"x":[5]})", "add", "/x/0", "7", R"({"x":[7,5]})", false},
        ApplyCase{"append", R"({"x":[5]})", "add", "/x/1", "7", R"({"x":[5,7]})", false},
        ApplyCase{"replace_past_end", R"({"x":[5]})", "replace", "/x/1", "7",
                  "patch path does not exist: /x/1", true},
        ApplyCase{"remove_past_end", R"({"x":[5]})", "remove", "/x/1", nullptr,
                  "patch path does not exist: /x/1", true},
        ApplyCase{"add_beyond_end", R"({"x":[5]})", "add", "/x/2", "7",
                  "invalid patch array index: /x/2", true},
        ApplyCase{"dash_index", R"({"x":[5]})", "add", "/x/-", "7",
                  "invalid patch array index: /x/-", true},
        ApplyCase{"remove_missing_member", R"({"a":1})", "remove", "/k", nullptr, R"({"a":1})",
                  false},
        ApplyCase{"scalar_parent", R"({"a":1})", "add", "/a/b", "2",
                  "patch path parent is not an object or array: /a/b", true},
        ApplyCase{"missing_parent", R"({"a":{}})", "add", "/b/c", "2",
                  "patch path does not exist: /b/c", true},
        ApplyCase{"inner_index_out_of_range", R"({"x":[]})", "add", "/x/0/y", "2",
                  "patch path does not exist: /x/0/y", true},
        ApplyCase{"replace_creates_member", R"({"a":1})", "replace", "/b", "2",
                  R"({"a":1,"b":2})", false},
        ApplyCase{"remove_element", "[1,2,3]", "remove", "/1", nullptr, "[1,3]", false},
        ApplyCase{"whole_document", R"({"a":1})", "add", "", "[1]", "[1]", false},
        ApplyCase{"remove_whole_document", R"({"a":1})", "remove", "", nullptr, "null", false},
        ApplyCase{"slash_is_the_empty_key", R"({"":1,"a":1})", "remove", "/", nullptr, R"({"a":1})",
                  false},
        ApplyCase{"escaped_token", R"({"a/b":{"~":1}})", "replace", "/a~1b/~0", "2",
                  R"({"a/b":{"~":2}})", false},
        ApplyCase{"no_leading_slash", R"({"a":{"b":1}})", "replace", "a/b", "3",
                  R"({"a":{"b":3}})", false},
        ApplyCase{"add_without_value", R"({"a":1})", "add", "/b", nullptr,
                  "unexpected end of JSON input", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- patch files ---------------------------------------------------------------------------

TEST(PatchPayloadTest, FileLayoutAndRoundTrip) {
  // The payload is compared as raw text, so member order and the two-space indentation are part of
  // the file format here. An operation that removes something has no "value" member at all, not a
  // null one.
  auto payload = buildPatchPayload("note", "doc1", 3, 4, "2024-01-02T03:04:05Z",
                                   R"({"a":1,"b":[1,2]})", R"({"a":2,"b":[1]})");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(*payload, R"({
  "version": 1,
  "resourceId": "doc1",
  "resourceType": "note",
  "baseHistoryRevision": 3,
  "targetHistoryRevision": 4,
  "createdAt": "2024-01-02T03:04:05Z",
  "ops": [
    {
      "op": "replace",
      "path": "/a",
      "value": 2
    },
    {
      "op": "remove",
      "path": "/b/1"
    }
  ]
})");
  auto applied = applyPatchPayload(R"({"a":1,"b":[1,2]})", *payload);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, Indented(R"({"a":2,"b":[1]})"));
}

TEST(PatchPayloadTest, BlankOldContentAddsTheWholeValueAndEqualContentWritesNull) {
  // Blank old content means there is no earlier state to compare with, so the patch sets the whole
  // document through the empty path.
  auto first = buildPatchPayload("note", "d", 0, 1, "t", "  ", R"({"x":1})");
  ASSERT_TRUE(first);
  EXPECT_EQ(J(*first)["ops"], J(R"([{"op":"add","path":"","value":{"x":1}}])"));
  // Equal contents give "ops": null and not an empty list; a reader of patch files has to accept
  // that form.
  auto same = buildPatchPayload("note", "d", 1, 2, "t", "[1]", "[1]");
  ASSERT_TRUE(same);
  EXPECT_TRUE(J(*same)["ops"].is_null());
  // Only the old side may be blank. Old content that is present but broken fails, and so does
  // blank new content.
  EXPECT_FALSE(buildPatchPayload("note", "d", 1, 2, "t", "{", "[1]"));
  EXPECT_FALSE(buildPatchPayload("note", "d", 1, 2, "t", "[1]", ""));
}

TEST(PatchPayloadTest, ApplicationSkipsOperationOpsAndFailsWhole) {
  // Had the entry with op "operation" been applied, it would have failed or left a trace at /zzz;
  // the result holds only /a.
  const std::string skip =
      R"({"version":1,"ops":[{"op":"operation","path":"/zzz"},{"op":"add","path":"/a","value":1}]})";
  auto ok = applyPatchPayload("{}", skip);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Indented(R"({"a":1})"));

  // The first operation would succeed alone. As the second one fails, the caller gets an error and
  // no half-patched text.
  const std::string bad =
      R"({"version":1,"ops":[{"op":"add","path":"/a","value":1},{"op":"replace","path":"/x/1","value":1}]})";
  auto failed = applyPatchPayload("{}", bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "patch path does not exist: /x/1");

  EXPECT_FALSE(applyPatchPayload("", skip)) << "blank base content is a parse error";
  EXPECT_FALSE(applyPatchPayload("{}", "not json"));
  // This is the form buildPatchPayload writes for equal contents, so it has to apply as no change.
  auto nullOps = applyPatchPayload("[1]", R"({"version":1,"ops":null})");
  ASSERT_TRUE(nullOps);
  EXPECT_EQ(*nullOps, Indented("[1]"));
}

// --- randomised --------------------------------------------------------------------------

class RandomJSON {
 public:
  // The caller gives a fixed seed, so a failing pair comes up again on the next run with the same
  // standard library.
  explicit RandomJSON(uint32_t seed) : rng_(seed) {}

  core::Json Value(int depth) {
    // Kinds 0 to 4 are scalars. At depth 0 the arrays and objects are out of reach, which is what
    // ends the recursion.
    const int kind = Pick(depth <= 0 ? 5 : 7);
    switch (kind) {
      case 0: return nullptr;
      case 1: return Pick(2) == 0;
      case 2: return static_cast<int64_t>(Pick(2000)) - 1000;
      // Dividing by 1024 is exact in binary, so no rounding enters here. Some draws give whole
      // doubles: 501024 becomes 1024 / 1024 = 1.0, which exercises the integer form of doubles.
      case 3: return (static_cast<double>(Pick(1000000)) - 500000.0) / 1024.0;
      case 4: return Key();
      case 5: {
        core::Json a = core::Json::array();
        for (int i = Pick(5); i > 0; --i) a.push_back(Value(depth - 1));
        return a;
      }
      default: {
        core::Json o = core::Json::object();
        // A key drawn twice overwrites its earlier value, so the object can end up with fewer
        // members than were drawn.
        for (int i = Pick(5); i > 0; --i) o[Key()] = Value(depth - 1);
        return o;
      }
    }
  }

  // A variation of `v`: most parts kept, some changed, added or dropped, so that the diff
  // walks deep instead of replacing everything at the top.
  core::Json Mutate(const core::Json& v, int depth) {
    if (Pick(6) == 0) return Value(depth);
    if (v.is_object()) {
      core::Json o = core::Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A skipped member is missing from the result, so the diff has to remove it.
        if (Pick(5) == 0) continue;
        o[it.key()] = Mutate(it.value(), depth - 1);
      }
      // A drawn key may already be present; its value is then replaced instead of a member being
      // added.
      for (int i = Pick(3); i > 0; --i) o[Key()] = Value(depth - 1);
      return o;
    }
    if (v.is_array()) {
      core::Json a = core::Json::array();
      for (const auto& item : v) {
        // Dropping an item moves the later ones forward, so the positional diff sees changes at
        // the indexes after it.
        if (Pick(5) == 0) continue;
        a.push_back(Mutate(item, depth - 1));
      }
      for (int i = Pick(3); i > 0; --i) a.push_back(Value(depth - 1));
      return a;
    }
    return v;
  }

 private:
  // Gives 0 to n - 1, both ends included; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Key() {
    // The list is short so that two objects often share keys. It mixes in keys that need escaping,
    // the empty key, keys that look like array indexes, and non-ASCII and HTML characters.
    static const char* kKeys[] = {"a", "b", "c", "a/b", "~", "~1", "", "0", "10", "é", "<&>"};
    return kKeys[Pick(static_cast<int>(std::size(kKeys)))];
  }
  std::mt19937 rng_;
};

TEST(RandomDiffTest, ApplyingTheDiffOfAToBGivesB) {
  RandomJSON gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    const core::Json a = gen.Value(4);
    // Every fourth pair is unrelated, 750 of the 3000, and mostly tests replacement near the top.
    // The others vary `a`, so the diff has to work deep inside.
    const core::Json b = i % 4 == 0 ? gen.Value(4) : gen.Mutate(a, 4);
    const std::string as = core::EncodeJSON(a), bs = core::EncodeJSON(b);
    auto payload = buildPatchPayload("note", "r", 1, 2, "t", as, bs);
    ASSERT_TRUE(payload) << as << " -> " << bs;
    auto applied = applyPatchPayload(as, *payload);
    ASSERT_TRUE(applied) << as << " -> " << bs << ": " << applied.error().message;
    // The patched text must match b byte for byte in the indented form, so a difference in number
    // form or key order would fail as well.
    ASSERT_EQ(*applied, core::EncodeJSONIndent(b)) << as << " -> " << bs;
    if (as == bs) {
      EXPECT_TRUE(diffJSON("", a, b).empty());
    }
  }
}

}  // namespace
}  // namespace tarnwick::filesys
