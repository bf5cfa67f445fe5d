// The workspace search end to end: scores and their order, the tie-break, kind and
// document filters, paging, and the snippet window.
#include <gtest/gtest.h>

#include "api/index/search.h"

#include <algorithm>
#include <set>

#include "core/percent.h"
#include "core/unicode.h"
#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "filesys/tags.h"
#include "index/block_char_counts.h"
#include "index/block_search.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using filesys::testing::Doc;
using filesys::testing::Paragraph;
using model::Block;

class SearchTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    Block a = Doc("docA", "Apple notes", {Paragraph("apple-1", "apple pie"), Paragraph("p-2", "green apple"),
                                         Paragraph("p-3", "nothing here")});
    ASSERT_TRUE(filesys::WriteDocument(a));
    ASSERT_TRUE(filesys::CreateTag("Applewood", "#fff", "", ""));
  }
  // "id" of each result, in order.
  static std::vector<std::string> Ids(const core::Json& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.value("id", ""));
    return out;
  }
};

TEST_F(SearchTest, ScoresOrderTheMatches) {
  auto r = Call("GET", "/api/search/v2?q=APPLE");
  ASSERT_EQ(r.status, 200) << r.body;
  // apple-1: id 60 + title 40 + starts 30; the tag: starts 65 + 10; docA: title 40 +
  // starts 30 (its text is the title); p-2: title 40 + contains 20; p-3: title 40.
  EXPECT_EQ(Ids(r.body["results"]), (std::vector<std::string>{"apple-1", r.body["results"][1]["id"], "docA", "p-2", "p-3"}));
  EXPECT_EQ(r.body["results"][1]["itemType"], "tag");
  EXPECT_EQ(r.body["total"], 5);
  const core::Json& first = r.body["results"][0];
  EXPECT_EQ(first["rootId"], "docA");
  EXPECT_EQ(first["docTitle"], "Apple notes");
  EXPECT_EQ(first["path"], "docA/apple-1");
  EXPECT_EQ(first["snippet"], "apple pie");
  EXPECT_EQ(first["highlights"], core::Json::array());
  EXPECT_FALSE(first.contains("_score"));

  // Found only through its path: listed with score 0 after every scored match.
  r = Call("GET", "/api/search/v2?q=docA%2Fp-3");
  EXPECT_EQ(Ids(r.body["results"]), (std::vector<std::string>{"p-3"}));
}

TEST_F(SearchTest, AnEmptyQueryListsTagsFirst) {
  auto r = Call("GET", "/api/search/v2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["total"], 5);
  EXPECT_EQ(r.body["results"][0]["itemType"], "tag");
  // Equal scores by docTitle + path + id: "Apple notesdocA/apple-1apple-1" before
  // "Apple notesdocAdocA", as "/" sorts before "d".
  EXPECT_EQ(Ids(r.body["results"]), (std::vector<std::string>{r.body["results"][0]["id"], "apple-1", "p-2", "p-3", "docA"}));
}

TEST_F(SearchTest, KindAndDocumentFilters) {
  struct Case {
    const char* query;
    std::vector<std::string> item_types;
  };
  for (const Case& c : std::vector<Case>{
           {"type=block", {"block", "block", "block"}},
           {"type=doc", {"block"}},
           {"type=%20Tag%20", {"tag"}},
           {"type=resource", {}},
           {"type=other", {}},
           {"docId=docA&q=applewood", {}},
           {"docId=nowhere", {}},
       }) {
    auto r = Call("GET", std::string("/api/search/v2?") + c.query);
    std::vector<std::string> kinds;
    for (const auto& x : r.body["results"]) kinds.push_back(x.value("itemType", ""));
    EXPECT_EQ(kinds, c.item_types) << c.query;
  }
  auto r = Call("GET", "/api/search/v2?type=doc");
  EXPECT_EQ(r.body["results"][0]["id"], "docA");
}

TEST_F(SearchTest, LimitAndOffsetAreClamped) {
  struct Case {
    const char* query;
    size_t page;
  };
  for (const Case& c : std::vector<Case>{{"limit=0", 5},
                                         {"limit=-5", 5},
                                         {"limit=abc", 5},
                                         {"limit=%2B2", 2},
                                         {"limit=%2B-2", 5},
                                         {"limit=2&offset=-3", 2},
                                         {"limit=2&offset=4", 1},
                                         {"offset=5", 0},
                                         {"offset=9223372036854775807&limit=9223372036854775807", 0},
                                         {"offset=99999999999999999999", 5}}) {
    auto r = Call("GET", std::string("/api/search/v2?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body["results"].size(), c.page) << c.query;
    EXPECT_EQ(r.body["total"], 5) << c.query;
  }
  EXPECT_EQ(parseSearchInt(" 1000 ", 50), 1000);
}

TEST_F(SearchTest, AnnotationsFollowTheirPDFs) {
  index::Resource pdf;
  pdf.ID = "res-1";
  pdf.Kind = "pdf";
  pdf.Name = "Orchard guide";
  pdf.FileName = "res-1.pdf";
  ASSERT_TRUE(index::CreateResource(pdf));
  index::PDFAnnotation a;
  a.ID = "ann-1";
  a.Kind = "highlight";
  a.PageNumber = 3;
  a.Excerpt = "apple blossom";
  a.Note = "check";
  a.Tags = std::vector<index::PDFAnnotationTag>{{"fruit", ""}, {"spring", ""}};
  ASSERT_TRUE(index::SavePDFAnnotations("res-1", {a}));

  auto r = Call("GET", "/api/search/v2?q=blossom");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["results"].size(), 1u) << r.body;
  const core::Json& hit = r.body["results"][0];
  EXPECT_EQ(hit["itemType"], "annotation");
  EXPECT_EQ(hit["id"], "ann-1");
  EXPECT_EQ(hit["title"], "apple blossom");  // no title: the excerpt
  EXPECT_EQ(hit["docTitle"], "Orchard guide");
  EXPECT_EQ(hit["content"], "apple blossom\ncheck\nfruit spring");
  EXPECT_EQ(hit["path"], "Orchard guide / 第 3 页");
  EXPECT_EQ(hit["type"], "highlight");

  // Tag names and the PDF's own name match too; the kind filters keep them apart.
  EXPECT_EQ(Ids(Call("GET", "/api/search/v2?q=spring").body["results"]), std::vector<std::string>{"ann-1"});
  EXPECT_EQ(Ids(Call("GET", "/api/search/v2?q=orchard&type=annotation").body["results"]), std::vector<std::string>{"ann-1"});
  EXPECT_EQ(Ids(Call("GET", "/api/search/v2?q=orchard&type=resource").body["results"]), std::vector<std::string>{"res-1"});
  // Resources come before annotations at equal scores; both after the blocks.
  EXPECT_EQ(Ids(Call("GET", "/api/search/v2?q=orchard").body["results"]), (std::vector<std::string>{"res-1", "ann-1"}));
}

// The index answers through its text index and reads only the blocks a query can match;
// the document files give the whole lookup list. Both must rank alike, page by page.
class SearchRoadsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    Block nest = Paragraph("nest-1", "outer Apple");
    Block child = Paragraph("child-9", "inner text");
    child.Children.push_back(Paragraph("leaf-x", "ÄPFEL im Baum"));
    nest.Children.push_back(std::move(child));
    std::vector<Block> docs = {
        Doc("docA", "Apple notes", {Paragraph("apple-1", "apple pie"), std::move(nest)}),
        // Titles that begin one another, so the empty query's runs interleave: "A" + path
        // sorts after "Ax" + path where "/" meets "x".
        Doc("d-a", "A", {Paragraph("a-1", "one"), Paragraph("a-2", "two")}),
        Doc("d-ax", "Ax", {Paragraph("ax-1", "three \"quoted\" apple")}),
        Doc("d-ap", "Apple", {Paragraph("ap-1", "plain one")}),
        Doc("d-ap2", " Apple", {Paragraph("ap-2", "plain two")}),
        Doc("zeta", "Zeta", {Paragraph("z-1", "last")}),
    };
    for (Block& d : docs) ASSERT_TRUE(filesys::WriteDocument(d));
    ASSERT_TRUE(filesys::CreateTag("Applewood", "#fff", "", ""));
  }
  // Ids, item types and the total of one reply, as one comparable value.
  core::Json Answer(const std::string& query) {
    auto r = Call("GET", "/api/search/v2?" + query);
    EXPECT_EQ(r.status, 200) << query;
    core::Json got = {{"total", r.body["total"]}, {"ids", core::Json::array()}};
    for (const auto& x : r.body["results"]) {
      got["ids"].push_back(x.value("itemType", "") + ":" + x.value("id", "") + ":" + x.value("path", "") + ":" +
                           x.value("snippet", ""));
    }
    return got;
  }
};

TEST_F(SearchRoadsTest, TheIndexRanksAsTheWholeListDoes) {
  std::vector<std::string> queries = {"q=apple",        "q=APPLE&limit=2&offset=1", "q=ap",  "q=nest-1%2Fchild",
                                      "q=%2Fleaf",      "q=docA%2F",                "q=%2F", "q=%C3%A4pfel",
                                      "q=apple%20n", "q=%22quoted%22",  "q=none-such",
                                      "q=apple&type=block", "q=apple&docId=docA", "q=ild-9", "q=9%2Fl", "type=doc",
                                      "type=tag"};
  for (int offset = 0; offset < 16; offset += 3) queries.push_back("limit=3&offset=" + std::to_string(offset));
  std::vector<core::Json> indexed;
  for (const auto& q : queries) indexed.push_back(Answer(q));
  index::CloseIndex();
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(indexed[i], Answer(queries[i])) << queries[i];
  // The cases above are not all empty.
  EXPECT_EQ(indexed[0]["total"], 11);
  EXPECT_EQ(indexed[3]["ids"].size(), 2u);  // the child and the leaf below it, by path
  EXPECT_EQ(indexed[7]["ids"].size(), 1u);  // Unicode case folding
  EXPECT_EQ(indexed[14]["ids"].size(), 1u);  // a short piece of path: child-9/leaf-x
}

// Many matches over documents whose titles begin one another, searched with texts of one
// to five code points and paged: each page the index gives is the page of the whole list.
// Documents whose titles begin one another, with many blocks that hold short texts.
std::vector<Block> NoteDocuments() {
  const std::vector<std::string> titles = {"Note", "Note 1", "Notes", "note", " Note", "İzmir notes", "ноты", "N"};
  std::vector<Block> out;
  for (std::size_t d = 0; d < titles.size(); ++d) {
    std::vector<Block> blocks;
    for (int i = 0; i < 12; ++i) {
      const std::string id = "n" + std::to_string(d) + "-" + std::to_string(i);
      const std::string texts[] = {"note " + std::to_string(i), "a NOTE in text", "no", "İzmir", "Ноты и ноты", "o"};
      Block b = Paragraph(id, texts[i % 6]);
      if (i % 4 == 3) b.Children.push_back(Paragraph(id + "-no", "below " + std::to_string(i)));
      blocks.push_back(std::move(b));
    }
    out.push_back(Doc("doc-" + std::to_string(d), titles[d], std::move(blocks)));
  }
  return out;
}

// Each text with pages before, across and past the score classes.
std::vector<std::string> PagedQueries(const std::vector<std::string>& texts) {
  std::vector<std::string> queries;
  for (const std::string& t : texts) {
    for (const char* page : {"", "&limit=5", "&limit=7&offset=20", "&limit=200&offset=40", "&limit=3&offset=97"}) {
      queries.push_back("q=" + core::QueryEscape(t) + page);
    }
  }
  return queries;
}

TEST_F(SearchRoadsTest, BroadAndShortQueriesPageAsTheWholeListDoes) {
  for (Block& doc : NoteDocuments()) ASSERT_TRUE(filesys::WriteDocument(doc));
  const std::vector<std::string> texts = {"no", "n", "o", "note", "NOTE", "ote", "1", "-", "i̇zmir", "İ",
                                          "ноты", "н", "ы", "3-no", "o/n", "/n", "/", "o/", "9/", "-1", "Но", "x"};
  const std::vector<std::string> queries = PagedQueries(texts);
  std::vector<core::Json> indexed;
  for (const auto& q : queries) indexed.push_back(Answer(q));
  index::CloseIndex();
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(indexed[i], Answer(queries[i])) << queries[i];
  EXPECT_GT(indexed[0]["total"].get<int>(), 100);  // "no": the blocks and titles of every document but two
  EXPECT_GT(indexed[5 * 10]["total"].get<int>(), 16);  // "ноты": a title, and capitals folded in every document
  EXPECT_GT(indexed[5 * 16]["total"].get<int>(), 100);  // "/": every path below a document
}

// A long text is looked up by a rare piece of it, so many blocks holding only the piece
// (or only the common rest) come as candidates and must be told apart; when the piece's
// look-up finds too many rows the whole text is looked up instead. Either way each page is
// the page of the whole list.
TEST_F(SearchRoadsTest, LongQueriesFoundByAPieceOfThemPageAsTheWholeListDoes) {
  for (Block& doc : NoteDocuments()) ASSERT_TRUE(filesys::WriteDocument(doc));
  // Every piece of "alpha beta gamma" is also held by texts that don't hold it whole.
  std::vector<Block> blocks;
  for (int i = 0; i < 30; ++i) {
    const std::string texts[] = {"alpha beta gamma", "alpha beta gamm", "lpha beta gamma", "ALPHA BETA GAMMA again",
                                 "gamma alpha beta"};
    Block b = Paragraph("zq-" + std::to_string(i), texts[i % 5]);
    if (i % 6 == 1) b.Children.push_back(Paragraph("zq-" + std::to_string(i) + "-under", "under alpha"));
    blocks.push_back(std::move(b));
  }
  // A text of 165 code points, looked up whole and by long parts of it.
  std::string long_text;
  for (int i = 0; i < 15; ++i) long_text += "gamma beta" + std::to_string(i % 7);
  blocks.push_back(Paragraph("zq-long", long_text));
  Block zq = Doc("doc-zq", "Alpha notes", std::move(blocks));
  ASSERT_TRUE(filesys::WriteDocument(zq));
  const std::vector<std::string> queries =
      PagedQueries({"alpha beta gamma", "beta gamma", "alpha beta", "lpha beta gamm", "zq-1/zq-1-under", "c-zq/zq-2",
                    "a note in text", "ноты и ноты", "İzmir notes", "below 11", "n0-3/n0-3-no", "alpha notes",
                    "gamma again", "nothing like this", long_text, long_text.substr(7, 120),
                    long_text.substr(0, 100) + "x"});
  std::vector<core::Json> by_piece, whole_text;
  for (const auto& q : queries) by_piece.push_back(Answer(q));
  index::SetSearchPieceRowsAtMostForTest(1);
  for (const auto& q : queries) whole_text.push_back(Answer(q));
  index::SetSearchPieceRowsAtMostForTest(std::nullopt);
  index::CloseIndex();
  for (size_t i = 0; i < queries.size(); ++i) {
    const core::Json files = Answer(queries[i]);
    EXPECT_EQ(by_piece[i], files) << queries[i];
    EXPECT_EQ(whole_text[i], files) << "whole text: " << queries[i];
  }
  EXPECT_EQ(by_piece[0]["total"], 12);      // two texts in five, one of them folded
  EXPECT_EQ(by_piece[5 * 1]["total"], 18);  // "beta gamma": three in five
  EXPECT_EQ(by_piece[5 * 4]["total"], 1);   // a path
  EXPECT_EQ(by_piece[5 * 14]["total"], 1);  // the long text
  EXPECT_EQ(by_piece[5 * 15]["total"], 1);
}

// Short queries count each document's blocks once per state of its rows. Every kind of
// change to the rows afterwards (a text edited, a block moved to another document, a block
// deleted, a document deleted, a new document, a title changed) shows in the next answer,
// whether the counts were taken by a search or by the pass that counts at start.
TEST_F(SearchRoadsTest, ShortQueriesFollowEveryChangeOfTheRows) {
  std::vector<Block> docs = NoteDocuments();
  for (Block& doc : docs) ASSERT_TRUE(filesys::WriteDocument(doc));
  const std::vector<std::string> queries = PagedQueries({"n", "no", "o", "e", "7", "-", "/", "о"});
  index::StartCountingDocuments(0);
  for (const auto& q : queries) Answer(q);
  index::StopCountingDocuments();
  // A text edited to start with the query; a block moved from the second document to the
  // third; the fourth's last block deleted; the fifth document deleted; a sixth retitled;
  // a new one.
  docs[0].Children[0].Content = model::TextContent("no longer a note 7");
  Block moved = std::move(docs[1].Children[2]);
  docs[1].Children.erase(docs[1].Children.begin() + 2);
  docs[2].Children.push_back(std::move(moved));
  docs[3].Children.pop_back();
  docs[5].Properties = core::Json{{"title", "Seven 7"}};
  for (int d : {0, 1, 2, 3, 5}) ASSERT_TRUE(filesys::WriteDocument(docs[d]));
  ASSERT_TRUE(filesys::DeleteDocument(docs[4].ID));
  Block fresh = Doc("doc-new", "New", {Paragraph("fresh-7", "seventy-seven 77")});
  ASSERT_TRUE(filesys::WriteDocument(fresh));
  std::vector<core::Json> indexed;
  for (const auto& q : queries) indexed.push_back(Answer(q));
  index::CloseIndex();
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(indexed[i], Answer(queries[i])) << queries[i];
  // "7": every "below 7", the edited text, the new block and every block of the retitled document.
  EXPECT_GT(indexed[4 * 5]["total"].get<int>(), 16 + 8);
}

TEST_F(SearchRoadsTest, EditsAndDeletionsReachTheTextIndex) {
  Block a = Doc("d-a", "A", {Paragraph("a-1", "rewritten words"), Paragraph("a-3", "two")});
  ASSERT_TRUE(filesys::WriteDocument(a));
  EXPECT_EQ(Answer("q=rewritten")["total"], 1);
  EXPECT_EQ(Answer("q=one")["total"], 1);  // "plain one" only
  EXPECT_EQ(Answer("q=a-2")["total"], 0);
  ASSERT_TRUE(filesys::DeleteDocument("d-a"));
  EXPECT_EQ(Answer("q=rewritten")["total"], 0);
  // After the index is compacted, which may renumber its rows, it still finds the rest.
  ASSERT_TRUE(index::OptimizeWorkspaceIndex());
  EXPECT_EQ(Answer("q=plain")["total"], 2);
  EXPECT_EQ(Answer("q=inner")["ids"][0], "block:child-9:docA/nest-1/child-9:inner text");
}

// Blocks of scripts whose capitals fold in ways of their own, searched at every query
// length: the text index (trigrams from three code points) and the short-query scan
// must both find a block exactly when one of its values, lower-cased code point by code
// point, holds the lower-cased query.
TEST_F(SearchRoadsTest, EveryQueryLengthFindsWhatLowerCasingMatches) {
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"tr-dotted", "İzmir İSTANBUL"}, {"tr-dotless", "ılık IŞIK"}, {"cherokee", "ᏣᎳᎩ ᎠᎶ"},
      {"georgian", "ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝ"},             {"latin-ext", "Ʞeta ꞴꞶ Ȿ"},        {"german", "STRASSE Straße GROẞ"},
      {"greek", "ΟΔΟΣ οδός"},          {"kelvin", "20 K ok"}};
  std::vector<Block> children;
  for (const auto& [id, text] : blocks) children.push_back(Paragraph(id, text));
  Block doc = Doc("fold-doc", "—", std::move(children));
  ASSERT_TRUE(filesys::WriteDocument(doc));

  auto runes = [](const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      core::DecodeRune(s, i, &len);
      out.push_back(s.substr(i, len));
      i += len;
    }
    return out;
  };
  // Every piece of each text as written, upper-cased and lower-cased, and a few more.
  std::set<std::string> queries = {"istanbul", "izmir",  "ışık", "işik", "ss", "ß",    "groß",
                                   "strasse",  "οδος",   "οδοσ", "k ok", "k", "ꮳꮃꭹ", "საქართველო"};
  for (const auto& [id, text] : blocks) {
    for (const std::string& form : {text, core::ToUpper(text), core::ToLower(text)}) {
      const auto r = runes(form);
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::string q;
        for (std::size_t j = i; j < r.size(); ++j) queries.insert(q += r[j]);
      }
    }
  }
  auto found = [&](const std::string& q) {
    std::set<std::string> out;
    auto r = Call("GET", "/api/search/v2?limit=200&q=" + core::QueryEscape(q));
    EXPECT_EQ(r.status, 200) << q;
    for (const auto& x : r.body["results"]) {
      const std::string id = x.value("id", "");
      if (std::ranges::any_of(blocks, [&](const auto& b) { return b.first == id; })) out.insert(id);
    }
    return out;
  };
  auto expected = [&](const std::string& q) {
    const std::string folded = core::ToLower(core::TrimSpace(q));
    std::set<std::string> out;
    for (const auto& [id, text] : blocks) {
      for (const std::string& v : {id, std::string("fold-doc"), std::string("paragraph"), text,
                                   "fold-doc/" + id, std::string("—")}) {
        if (core::ToLower(v).find(folded) != std::string::npos) out.insert(id);
      }
    }
    return out;
  };
  for (const std::string& q : queries) {
    if (core::TrimSpace(q).empty()) continue;
    EXPECT_EQ(found(q), expected(q)) << q;
  }
  using Ids = std::set<std::string>;
  const std::vector<std::pair<std::string, Ids>> pinned = {
      {"istanbul", {"tr-dotted"}}, {"İzmir", {"tr-dotted"}},  {"ışık", {}},          {"işik", {"tr-dotless"}},
      {"ꮳꮃꭹ", {"cherokee"}},    {"საქართველო", {"georgian"}}, {"groß", {"german"}}, {"sse", {"german"}},
      {"οδος", {}},                {"k ok", {"kelvin"}}};
  for (const auto& [q, ids] : pinned) EXPECT_EQ(found(q), ids) << q;
  // The rebuild after compaction indexes the same folded texts.
  ASSERT_TRUE(index::OptimizeWorkspaceIndex());
  for (const auto& [q, ids] : pinned) EXPECT_EQ(found(q), ids) << "after compaction: " << q;
}

TEST(SearchSnippet, WindowAroundTheFirstMatch) {
  auto chars = [](size_t n, char ch) { return std::string(n, ch); };
  // 300 characters, "é" (two bytes) so positions count code points.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "é";
  std::string at30 = text, at200 = text;
  at30.replace(30 * 2, 2, "Z");
  at200.replace(200 * 2, 2, "Z");
  auto runes = [](const std::string& s, size_t from, size_t n) {
    std::string out;
    size_t i = 0, k = 0;
    while (i < s.size() && k < from + n) {
      size_t len = (static_cast<unsigned char>(s[i]) < 0x80) ? 1 : 2;
      if (k >= from) out += s.substr(i, len);
      i += len;
      ++k;
    }
    return out;
  };
  EXPECT_EQ(buildSearchSnippet(chars(121, 'a'), "", "zz"), chars(120, 'a') + "...");
  EXPECT_EQ(buildSearchSnippet(chars(120, 'a'), "", "zz"), chars(120, 'a'));
  EXPECT_EQ(buildSearchSnippet(at30, "", "z"), runes(at30, 0, 120) + "...");
  EXPECT_EQ(buildSearchSnippet(at200, "", "z"), "..." + runes(at200, 160, 120) + "...");
  EXPECT_EQ(buildSearchSnippet("  ", " fallback ", "x"), "fallback");
  EXPECT_EQ(buildSearchSnippet("", "", "x"), "");
}

}  // namespace
}  // namespace tarnwick::api::testing
