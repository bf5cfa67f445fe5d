// The per-document counts behind the short queries: where each text of one or two code
// points is counted, and the rows versions they are kept under.
#include <gtest/gtest.h>

#include "index/block_char_counts.h"

#include <map>
#include <tuple>

#include "index/workspace_index.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

// (in id, in text: 0/1/2, in type or path) -> blocks, for one text.
using Places = std::map<std::tuple<bool, int, bool>, uint32_t>;

Places PlacesOf(const DocumentCharCounts& counts, std::u32string_view text) {
  Places out;
  counts.ForEachPlace(text, [&](const CharPlace& p, uint32_t n) { out[{p.in_id, p.in_text, p.in_other}] += n; });
  return out;
}

TEST(DocumentCharCountsTest, EachTextIsCountedWhereTheBlockHoldsIt) {
  const std::vector<BlockCharValues> blocks = {
      {"Ab-1", "paragraph", "Abc abc", "doc/Ab-1"},
      {"x-2", "heading", "ÄPFEL Ab", "doc/Ab-1/x-2"},
      {"y", "paragraph", "", "doc/y"},
  };
  const DocumentCharCounts counts = DocumentCharCounts::Of(blocks);
  EXPECT_EQ(counts.blocks(), 3);
  const std::vector<std::pair<std::u32string, Places>> cases = {
      // Lower-cased in the id, at the start of the text, in the type; the second block holds
      // it inside its text and, through its parent, in its path; the third in its type.
      {U"a", {{{true, 2, true}, 1}, {{false, 1, true}, 1}, {{false, 0, true}, 1}}},
      {U"ab", {{{true, 2, true}, 1}, {{false, 1, true}, 1}}},
      {U"bc", {{{false, 1, false}, 1}}},
      {U"äp", {{{false, 2, false}, 1}}},
      {U"/", {{{false, 0, true}, 3}}},
      {U"1/", {{{false, 0, true}, 1}}},
      {U"y", {{{true, 0, true}, 1}}},  // the id, and so the path
      {U"g", {{{false, 0, true}, 3}}},                        // "paragraph", "heading"
      {U"q", {}},
      {U"ca", {}},  // never adjacent
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(PlacesOf(counts, text), want) << std::string(text.begin(), text.end());
  }
}

class BlockDocVersionsTest : public IndexTest {
 protected:
  int64_t Version(const std::string& doc) const {
    const std::string v = Scalar("SELECT version FROM block_doc_versions WHERE doc_id = '" + doc + "'");
    return v == "<none>" ? 0 : std::stoll(v);
  }
};

// Written from a connection of its own, without any of the index's functions: the triggers
// alone keep the versions.
TEST_F(BlockDocVersionsTest, EveryWriteOfABlocksIndexedValuesRaisesItsDocumentsVersion) {
  ASSERT_TRUE(InitIndex());
  Exec("INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position) VALUES "
       "('a1', 'a', 'a', 'paragraph', 'one', 1), ('b1', 'b', 'b', 'paragraph', 'two', 1)");
  struct Case {
    const char* sql;
    bool a_rises, b_rises;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO blocks (block_id, doc_id, type, text) VALUES ('a2', 'a', 'paragraph', 'x')", true, false},
      {"UPDATE blocks SET text = 'changed' WHERE block_id = 'a1'", true, false},
      {"UPDATE blocks SET parent_id = 'a2' WHERE block_id = 'a1'", true, false},
      {"UPDATE blocks SET type = 'heading', block_id = 'b9' WHERE block_id = 'b1'", false, true},
      {"UPDATE blocks SET position = 7, updated_at = 'now' WHERE block_id = 'a1'", false, false},
      {"UPDATE blocks SET doc_id = 'b' WHERE block_id = 'a2'", true, true},
      {"DELETE FROM blocks WHERE block_id = 'b9'", false, true},
  };
  for (const Case& c : cases) {
    const int64_t a = Version("a"), b = Version("b");
    Exec(c.sql);
    EXPECT_EQ(Version("a") > a, c.a_rises) << c.sql;
    EXPECT_EQ(Version("b") > b, c.b_rises) << c.sql;
    EXPECT_GE(Version("a"), a) << c.sql;
    EXPECT_GE(Version("b"), b) << c.sql;
  }
}

}  // namespace
}  // namespace tarnwick::index::testing
