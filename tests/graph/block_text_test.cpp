/*
 * Checks the helpers that pull text, titles and references out of blocks. The string helpers are
 * table-driven: each row of text.txt holds a helper's name, its JSON input and the JSON it must
 * give, and a chain of branches calls that helper and turns its result into JSON for one shared
 * comparison. The functions that take whole blocks or lists are checked on values built in place.
 */
#include "graph/block_text.h"

#include <gtest/gtest.h>

#include "model/block_tree.h"
#include "support/case_files.h"

namespace tarnwick::graph {
namespace {

TEST(GraphTextTest, HelpersGiveWhatTheCaseFileSays) {
  const TitleMap docs{{"plan", "doc-plan"}};
  const TitleMap pdfs{{"report.pdf", "res-1"}, {"book.pdf", "res-2"}, {"r.pdf", "res-3"}};
  const TitleMap tags{{"20240101120000-abc1234", "Work"}, {"work", "Work"}, {"t-1", "Known"}};
  const auto rows = tarnwick::testing::TabCases("text.txt");
  // A floor on the row count keeps a cut-off or empty case file from passing with hardly anything
  // checked.
  ASSERT_GE(rows.size(), 35u);
  for (const auto& col : rows) {
    // Built before the column check because that check prints it, so a row with no second column
    // must not be indexed there.
    const std::string line = col[0] + " " + (col.size() > 1 ? col[1] : "");
    ASSERT_EQ(col.size(), 3u) << line;
    auto in = core::ParseJSON(col[1]);
    auto want = core::ParseJSON(col[2]);
    ASSERT_TRUE(in && want) << line;
    const std::string& fn = col[0];
    core::Json got;
    if (fn == "parseBlockRefs") {
      got = parseBlockRefs(in->get<std::string>());
    } else if (fn == "parseDocLinks") {
      // Starting from an empty array lets a text without links equal []; a default Json is null
      // and would not.
      got = core::Json::array();
      for (const DocLink& l : parseDocLinks(in->get<std::string>(), docs)) got.push_back({l.TargetID, l.Title});
    } else if (fn == "parsePDFRefs") {
      got = core::Json::array();
      for (const PDFRef& r : parsePDFRefs(in->get<std::string>(), pdfs)) {
        got.push_back({r.PDFID, r.PDFTitle, r.Page, r.HighlightID});
      }
    } else if (fn == "tagsFromProperties") {
      got = tagsFromProperties(*in, tags);
    } else if (fn == "mapBlockType") {
      model::Block b;
      b.Type = (*in)[0];
      b.Subtype = (*in)[1];
      got = mapBlockType(b);
    } else if (fn == "truncate") {
      got = truncate((*in)[0].get<std::string>(), (*in)[1].get<size_t>());
    } else if (fn == "displayFolderTitle") {
      const TitleMap recorded{{(*in)[0].get<std::string>(), (*in)[1].get<std::string>()}};
      // The empty map comes first in the list, so a lookup that gave up after one map would miss
      // the recorded title.
      const TitleMap empty;
      got = displayFolderTitleFromMaps((*in)[0].get<std::string>(), {&empty, &recorded});
    } else if (fn == "trimSpace") {
      got = std::string(trimSpace(in->get<std::string>()));
    } else if (fn == "parseMillis") {
      got = parseMillis(in->get<std::string>());
    } else if (fn == "isGeneratedFolderTitle") {
      got = isGeneratedFolderTitle(in->get<std::string>());
    } else if (fn == "tagNodeID") {
      got = tagNodeID(in->get<std::string>());
    } else if (fn == "asString") {
      got = asString(*in);
    } else {
      // A misspelt helper name ends the test here, while a wrong result below is reported and the
      // remaining rows still run.
      FAIL() << "unknown helper " << fn;
    }
    EXPECT_EQ(got, *want) << line;
  }
}

TEST(GraphTextTest, ABlocksTextGathersItsRunsPropertiesAndChildren) {
  model::Block child;
  child.Type = "paragraph";
  child.Content = {core::Json{{"type", "text"}, {"text", "child"}}};
  model::Block b;
  b.Type = "image";
  b.Markdown = "md";
  b.Content = {core::Json{{"type", "link"},
                          {"text", "see"},
                          {"href", "https://x"},
                          {"children", core::Json::array({"inner", core::Json{{"alt", "pic"}}})}}};
  // Only the string property reaches the gathered text: "cap" appears in the result below, the
  // number 3 does not.
  b.Properties = {{"caption", "cap"}, {"width", 3}};
  b.Children = {child};
  EXPECT_EQ(inlineText(b.Content), "see https://x inner pic");
  EXPECT_EQ(collectBlockText(&b), "see https://x inner pic md cap child");
  EXPECT_EQ(collectBlockText(nullptr), "");

  // The title: the inline text, else the Markdown, else the "title" property, else the type.
  model::Block empty;
  empty.Type = "table";
  EXPECT_EQ(blockTitle(empty), "table");
  empty.Properties = {{"title", "Named"}};
  EXPECT_EQ(blockTitle(empty), "Named");
  // The surrounding spaces go but the heading mark stays, and the Markdown now wins over the
  // "title" property set above.
  empty.Markdown = "  # Head  ";
  EXPECT_EQ(blockTitle(empty), "# Head");
}

TEST(GraphTextTest, ListsKeepTheFirstOfEachTrimmedText) {
  std::vector<std::string> list;
  // " a " is stored as "a", so both later "a" entries are duplicates; the empty and the blank text
  // add nothing, which leaves a and b.
  for (const char* t : {" a ", "a", "", "  ", "b", "a"}) appendUnique(list, t);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

}  // namespace
}  // namespace tarnwick::graph
