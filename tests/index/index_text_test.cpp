// The texts the index keeps: properties read as text, and the searchable text of blocks
// and inline content, from a table of block records.
#include <gtest/gtest.h>

#include "core/json.h"
#include "index/index_text.h"

namespace tarnwick::index {
namespace {

// The parse result is dereferenced unchecked, so each literal passed here has to be valid JSON.
core::Json J(const char* text) { return *core::ParseJSON(text); }

TEST(IndexText, StringPropertyReadsTextNumbersAndBooleansTrimmed) {
  // One property per JSON kind, so each conversion shows up under its own key; the spaces around
  // "Work" are there to be trimmed.
  const core::Json props = J(R"({"t":"  Work  ","n":3,"f":1.5,"b":true,"z":null,"o":{"a":1}})");
  struct Case {
    const char* key;
    const char* want;
  };
  // A null value and an absent key both read as empty text, while an object is not dropped but
  // comes back as its compact JSON.
  for (const Case& c : {Case{"t", "Work"}, Case{"n", "3"}, Case{"f", "1.5"}, Case{"b", "true"},
                        Case{"z", ""}, Case{"missing", ""}, Case{"o", R"({"a":1})"}}) {
    EXPECT_EQ(stringProperty(props, c.key), c.want) << c.key;
    EXPECT_EQ(stringMapValue(props, c.key), c.want) << c.key;
  }
  // Properties that are no object at all, a null or an array, give empty text instead of failing.
  EXPECT_EQ(stringProperty(nullptr, "t"), "");
  EXPECT_EQ(stringProperty(J("[1]"), "t"), "");
}

TEST(IndexText, BlockIndexTextFromRecords) {
  struct Case {
    const char* label;
    const char* record;
    const char* want;
  };
  // Parts are joined by one space, and an empty string still counts as a part: title "a", caption
  // "" and url "b" give "a", two spaces, "b". A null property adds no part and so no extra space.
  const Case cases[] = {
      {"a document block reads as its title", R"({"content":null,"markdown":"","properties":{"title":"Plans"}})",
       "Plans"},
      {"a link run reads as its text then its address",
       R"({"content":[{"type":"text","text":"Hello"},{"type":"link","text":"site","href":"https://example.org"}]})",
       "Hello site https://example.org"},
      {"references give their ids and title",
       R"({"content":[{"type":"ref","refId":"b1","docId":"d1","blockId":"b1","title":"Other"}]})",
       "b1 d1 b1 Other"},
      {"object keys in their fixed order, children last, other keys never",
       R"({"content":[{"children":[{"text":"kid"}],"alt":"A","text":"T","style":"bold"}]})", "T A kid"},
      {"numbers and booleans inside runs as compact JSON",
       R"({"content":[{"text":"n"},{"formula":2.5},{"title":true}]})", "n 2.5 true"},
      {"content, trimmed markdown, then the properties in their order",
       R"({"content":[{"text":"run"}],"markdown":"  **md**  ","properties":{"url":"u","title":"t","other":"x"}})",
       "run **md** t u"},
      {"an empty caption is still a part", R"({"properties":{"title":"a","caption":"","url":"b"}})", "a  b"},
      {"a null property is left out", R"({"properties":{"title":null,"text":"only"}})", "only"},
      {"number properties in decimal", R"({"properties":{"text":42}})", "42"},
      {"nothing at all", R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(blockIndexText(J(c.record)), c.want) << c.label;
}

TEST(IndexText, BlockAndRecordReadTheSame) {
  model::Block b;
  b.Content = {J(R"({"type":"text","text":" one "})"), J(R"({"type":"text","text":"two"})")};
  b.Markdown = " m ";
  b.Properties = J(R"({"caption":"cap"})");
  const core::Json record{{"content", core::Json(b.Content)}, {"markdown", b.Markdown}, {"properties", b.Properties}};
  // Run texts keep their inner spacing: " one " ends in a space and the separator adds another,
  // hence two before "two". The leading space is gone from the result, and the markdown " m " is
  // trimmed to "m".
  EXPECT_EQ(blockIndexText(blockRecordView(b)), "one  two m cap");
  // The JSON record and the view over the block hold the same three fields, so both must yield the
  // same text.
  EXPECT_EQ(blockIndexText(record), blockIndexText(blockRecordView(b)));
}

}  // namespace
}  // namespace tarnwick::index
