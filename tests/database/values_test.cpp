/*
 * Runs the value helpers on rows of a tab-separated case file, then checks document excerpts and
 * block ID reassignment on small trees built in code. In the table each row names a helper and
 * gives its input and expected result as JSON, so a new case for a known helper needs no code. The
 * tree tests build their blocks with Paragraph, which gives every block the same ID.
 */
#include "database/values.h"

#include <gtest/gtest.h>

#include "support/case_files.h"
#include "core/unicode.h"
#include "model/block_tree.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::CaseLines;
using tarnwick::testing::MaskGenerated;

TEST(DatabaseValuesTest, HelpersGiveWhatTheCaseFileSays) {
  const auto rows = tarnwick::testing::TabCases("values.txt");
  ASSERT_GE(rows.size(), 30u);
  for (const auto& col : rows) {
    // Built before the column count is checked, so that a row with too few columns can still be
    // named in the failure.
    const std::string line = col[0] + " " + (col.size() > 1 ? col[1] : "");
    ASSERT_EQ(col.size(), 3u) << line;
    auto in = core::ParseJSON(col[1]);
    auto want = core::ParseJSON(col[2]);
    ASSERT_TRUE(in && want) << line;
    core::Json got;
    const std::string& fn = col[0];
    if (fn == "plainText") {
      got = plainText(*in);
    } else if (fn == "stringValue") {
      got = stringValue(*in);
    } else if (fn == "stringifyList") {
      got = stringifyList(*in);
    } else if (fn == "firstStringValue") {
      std::vector<const core::Json*> values;
      // A JSON null becomes a null pointer, which lets the table describe an absent value.
      for (const core::Json& v : *in) values.push_back(v.is_null() ? nullptr : &v);
      // The length of a braced list is fixed at compile time, so each count needs its own call.
      // The last branch reads three elements, so a row must hold one to three.
      got = values.size() == 1 ? firstStringValue({values[0]})
            : values.size() == 2 ? firstStringValue({values[0], values[1]})
                                 : firstStringValue({values[0], values[1], values[2]});
    } else if (fn == "sanitizeDatabaseID") {
      got = MaskGenerated(sanitizeDatabaseID((*in)[0].get<std::string>(), (*in)[1].get<std::string>()));
    } else if (fn == "sanitizeDatabaseFilename") {
      got = sanitizeDatabaseFilename(in->get<std::string>());
    } else {
      FAIL() << "unknown helper " << fn;
    }
    EXPECT_EQ(got, *want) << line;
  }
}

model::Block Paragraph(std::string text, std::vector<model::Block> children = {}) {
  model::Block b;
  b.ID = "b";
  b.Type = "paragraph";
  b.Markdown = std::move(text);
  b.Children = std::move(children);
  return b;
}

TEST(DatabaseValuesTest, TheExcerptStopsAt180CodePointsAndSkipsBlocksPast240Bytes) {
  model::Block doc;
  doc.Type = "doc";
  // 60 Chinese characters (180 bytes, so the next block is still read) and 200 letters.
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "字";
  doc.Children.push_back(Paragraph(chinese));
  doc.Children.push_back(Paragraph(std::string(200, 'a')));
  const std::string excerpt = documentExcerpt(doc);
  EXPECT_EQ(core::RuneCount(excerpt), 180u);
  // The joining space counts towards the limit: 60 characters, 1 space and 119 letters make 180.
  EXPECT_EQ(excerpt, chinese + " " + std::string(119, 'a'));

  // Once more than 240 bytes are gathered, later blocks (and their children) are not read.
  model::Block long_doc;
  long_doc.Type = "doc";
  long_doc.Children.push_back(Paragraph(std::string(241, 'x')));
  long_doc.Children.push_back(Paragraph("never", {Paragraph("nor this")}));
  EXPECT_EQ(documentExcerpt(long_doc).find("never"), std::string::npos);

  // Markdown first, else the first run's text; blank blocks add nothing.
  model::Block mixed;
  mixed.Type = "doc";
  model::Block from_content = Paragraph("  ");
  from_content.Content = model::TextContent(" run text ");
  mixed.Children.push_back(Paragraph(" one ", {from_content}));
  mixed.Children.push_back(Paragraph(""));
  mixed.Children.push_back(Paragraph("two"));
  // Text is trimmed and joined by single spaces, with a parent before its children and those
  // before the next sibling. The child's Markdown is only spaces, so its run text is used.
  EXPECT_EQ(documentExcerpt(mixed), "one run text two");
}

TEST(DatabaseValuesTest, ReassignedIDsAreNewAllTheWayDown) {
  // All three blocks start with the ID "b", so an ID that was not replaced shows up as a match.
  model::Block root = Paragraph("r", {Paragraph("a", {Paragraph("b")})});
  reassignBlockIDs(root);
  EXPECT_NE(root.ID, "b");
  EXPECT_NE(root.Children[0].ID, root.ID);
  EXPECT_EQ(root.Children[0].Children[0].ID.size(), 22u);
  EXPECT_EQ(root.Children[0].Markdown, "a");
}

}  // namespace
}  // namespace tarnwick::database
