// The annotation index: whole-set saves with deletion marks and revival, the refusals that
// roll a save back, stored tags, rows keyed by PDF and annotation id, the tag search's
// literal matching, the rename, the split, the relation rebuild and the event bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "filesys/pdf_state/pdf_sidecars.h"
#include "index/event_bus.h"
#include "index/pdf_annotations.h"
#include "index/pdf_relations.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

PDFAnnotation Annot(std::string id, std::vector<std::string> tags = {}, std::string kind = "highlight") {
  PDFAnnotation a;
  a.ID = std::move(id);
  a.Kind = std::move(kind);
  a.PageNumber = 1;
  if (!tags.empty()) {
    a.Tags.emplace();
    for (auto& t : tags) a.Tags->push_back({t, ""});
  }
  return a;
}

std::vector<std::string> IDs(const core::Result<std::vector<PDFAnnotation>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& a : *list) out.push_back(a.ID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PDFAnnotationIndexTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }
};

// Copies of a set changed apart, each folded now and then, answer as plain tables changed
// the same way; a copy's changes never show in the set it was made from.
TEST(PDFAnnotationsByIDTest, CopiesChangedApartAnswerAsTheirOwnTables) {
  std::mt19937 random(52);
  using Row = PDFAnnotationsByID::Row;
  std::vector<Row> made;
  auto row = [&](int i) {
    PDFAnnotation a;
    a.ID = "a" + std::to_string(i);
    a.Title = std::to_string(made.size());
    made.push_back(std::make_shared<const PDFAnnotation>(a));
    return made.back();
  };
  std::vector<std::pair<PDFAnnotationsByID, std::map<std::string, Row>>> sets(1);
  for (int step = 0; step < 3000; ++step) {
    auto& [set, want] = sets[random() % sets.size()];
    const int i = static_cast<int>(random() % 300);
    const std::string id = "a" + std::to_string(i);
    switch (random() % 8) {
      case 0: case 1: case 2: set.insert_or_assign(id, want[id] = row(i)); break;
      case 3: case 4: set.erase(id); want.erase(id); break;
      case 5: set.foldWhenLarge(); break;
      case 6: if (random() % 10 == 0) set.fold(); break;
      default:
        if (sets.size() < 8) sets.emplace_back(set, want);  // a copy, changed apart from here on
    }
  }
  for (auto& [set, want] : sets) {
    ASSERT_EQ(set.size(), want.size());
    std::map<std::string, Row> seen;
    set.forEach([&](const std::string& id, const Row& r) { EXPECT_TRUE(seen.emplace(id, r).second) << id; });
    EXPECT_EQ(seen, want);
    for (int i = 0; i < 300; ++i) {
      const std::string id = "a" + std::to_string(i);
      auto it = want.find(id);
      const Row* found = set.find(id);
      ASSERT_EQ(found != nullptr, it != want.end()) << id;
      if (found) EXPECT_EQ(*found, it->second) << id;
    }
  }
}

TEST_F(PDFAnnotationIndexTest, SavesReplaceTheSetAndMarkTheRestDeleted) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a"), Annot("b")}));
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a")}));
  EXPECT_EQ(IDs(ListPDFAnnotations("p")), std::vector<std::string>{"a"});
  EXPECT_EQ(Scalar("SELECT revision || '/' || deleted FROM pdf_annotations WHERE id = 'b'"), "2/1");
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a"), Annot("b")}));
  EXPECT_EQ(Scalar("SELECT revision || '/' || deleted FROM pdf_annotations WHERE id = 'b'"), "2/0");
  ASSERT_TRUE(SavePDFAnnotations("p", {}));
  EXPECT_TRUE(IDs(ListPDFAnnotations("p")).empty());
}

TEST_F(PDFAnnotationIndexTest, ABadKindOrPageRollsTheWholeSaveBack) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a")}));
  PDFAnnotation page0 = Annot("z");
  page0.PageNumber = 0;
  struct Case {
    PDFAnnotation bad;
    const char* message;
  } cases[] = {{Annot("z", {}, "Highlight"), "invalid PDF annotation kind \"Highlight\" for annotation z"},
               {page0, "invalid PDF annotation page number 0 for annotation z"}};
  for (const Case& c : cases) {
    auto st = SavePDFAnnotations("p", {Annot("new"), c.bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(IDs(ListPDFAnnotations("p")), std::vector<std::string>{"a"});
  }
  EXPECT_TRUE(SavePDFAnnotations("p", {Annot("a", {}, " highlight ")}));
}

TEST_F(PDFAnnotationIndexTest, RowsAreKeyedByPDFAndAnnotationID) {
  ASSERT_TRUE(SavePDFAnnotations("p1", {Annot("same")}));
  ASSERT_TRUE(SavePDFAnnotations("p2", {Annot("same")}));
  EXPECT_EQ(IDs(ListPDFAnnotations("p1")), std::vector<std::string>{"same"});
  EXPECT_EQ(IDs(ListPDFAnnotations("p2")), std::vector<std::string>{"same"});
  ASSERT_TRUE(SavePDFAnnotations("p2", {}));
  EXPECT_EQ(IDs(ListPDFAnnotations("p1")), std::vector<std::string>{"same"});
}

TEST_F(PDFAnnotationIndexTest, TagsAreStoredCleanedAndAtMostTwelve) {
  std::vector<std::string> many = {"#Alpha", "alpha", "##beta", " #kept"};
  for (int i = 0; i < 15; ++i) many.push_back("t" + std::to_string(i));
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a", many)}));
  auto list = ListPDFAnnotations("p");
  ASSERT_TRUE(list);
  const auto& tags = *list->front().Tags;
  ASSERT_EQ(tags.size(), 12u);
  EXPECT_EQ(tags[0].Name, "Alpha");
  EXPECT_EQ(tags[1].Name, "beta");
  EXPECT_EQ(tags[2].Name, "#kept");
}

TEST_F(PDFAnnotationIndexTest, TagSearchMatchesTheTagLiterally) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("pct", {"50%"}), Annot("u", {"a_b"}), Annot("plain", {"axb", "Alpha"})}));
  EXPECT_EQ(IDs(SearchAnnotationsByTag("50%")), std::vector<std::string>{"pct"});
  EXPECT_EQ(IDs(SearchAnnotationsByTag("a_b")), std::vector<std::string>{"u"});
  EXPECT_TRUE(IDs(SearchAnnotationsByTag("%")).empty());
  EXPECT_EQ(IDs(SearchAnnotationsByTag("ALPHA")), std::vector<std::string>{"plain"});
  EXPECT_TRUE(IDs(SearchAnnotationsByTag("  ")).empty());
}

// The stored list is JSON, whose text escapes quotes, backslashes and "<", ">", "&": the
// search compares the decoded names, each letter lower-cased by Unicode's rule.
TEST_F(PDFAnnotationIndexTest, TagSearchComparesTheDecodedNamesFoldedByUnicode) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("quote", {"say \"hi\""}), Annot("slash", {"C:\\path\\"}),
                                       Annot("markup", {"<b>&amp"}), Annot("upper", {"ÉCOLE"}),
                                       Annot("title", {"École"}), Annot("lower", {"x", "école"}),
                                       Annot("dotted", {"İzmir"}), Annot("dotless", {"ılık"})}));
  struct Case {
    const char* tag;
    std::vector<std::string> ids;  // sorted
  };
  const std::vector<std::string> ecole = {"lower", "title", "upper"};
  for (const Case& c : std::vector<Case>{{"say \"hi\"", {"quote"}},
                                         {" SAY \"HI\" ", {"quote"}},
                                         {"\"hi\"", {}},
                                         {"say \"hi", {}},
                                         {"c:\\PATH\\", {"slash"}},
                                         {"C:\\path", {}},
                                         {"<B>&AMP", {"markup"}},
                                         {"école", ecole},
                                         {"École", ecole},
                                         {"ÉCOLE", ecole},
                                         {"ecole", {}},
                                         {"izmir", {"dotted"}},
                                         {"İZMİR", {"dotted"}},
                                         // Lower-casing maps I to i, never to the dotless ı.
                                         {"ILIK", {}},
                                         {"ılık", {"dotless"}}}) {
    EXPECT_EQ(IDs(SearchAnnotationsByTag(c.tag)), c.ids) << c.tag;
  }
}

TEST_F(PDFAnnotationIndexTest, TheEntityReferenceTravelsInTheMetadata) {
  PDFAnnotation a = Annot("a");
  a.Ref = EntityRef{"card", "c1", "", 0, ""};
  PDFAnnotation b = Annot("b");
  b.Metadata = core::Json{{"entityRef", {{"entityType", "doc"}, {"entityId", "d"}, {"pageNumber", "7"}}}};
  ASSERT_TRUE(SavePDFAnnotations("p", {a, b}));
  auto list = ListPDFAnnotations("p");
  ASSERT_TRUE(list);
  for (const auto& x : *list) {
    ASSERT_TRUE(x.Ref) << x.ID;
    if (x.ID == "a") EXPECT_EQ(x.Metadata["entityRef"]["entityId"], "c1");
    if (x.ID == "b") EXPECT_EQ(x.Ref->PageNumber, 7);
  }
}

TEST_F(PDFAnnotationIndexTest, TheRelationsFollowEachSave) {
  PDFAnnotation child = Annot("child", {"topic"});
  child.ParentID = "root";
  child.NoteDocID = "doc1";
  PDFAnnotation only = Annot("only");
  only.PDFOnly = true;
  PDFAnnotation summary = Annot("sum");
  summary.SummaryFor = std::vector<std::string>{"child", "only", "other-pdf"};
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("root"), child, only, summary}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'pdf_card' AND source_id = 'p'"), "3");
  EXPECT_EQ(Scalar("SELECT source_id FROM relations WHERE relation_type = 'card_parent'"), "p:root");
  EXPECT_EQ(Scalar("SELECT title FROM relations WHERE relation_type = 'card_note'"), "child");
  EXPECT_EQ(Scalar("SELECT target_id FROM relations WHERE relation_type = 'card_summary'"), "p:child");
  EXPECT_EQ(Scalar("SELECT source_id FROM relations WHERE relation_type = 'tag_card'"), "topic");
  ASSERT_TRUE(SavePDFAnnotations("p", {}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type IN ('pdf_card', 'card_parent', 'card_note', "
                   "'card_summary', 'tag_card')"),
            "0");
}

// A random sequence of one-annotation edits over the sets of two PDFs: each step changes,
// adds or drops one annotation and hands back the PDF's whole new set.
class RandomEdits {
 public:
  std::pair<std::string, std::vector<PDFAnnotation>> Next() {
    const std::string pdf = pick(3) == 0 ? "q" : "p";
    auto& set = sets_[pdf];
    const std::string id = "a" + std::to_string(pick(8));
    PDFAnnotation a = set.contains(id) ? set[id] : Annot(id);
    a.CreatedAt = "2026-01-01T00:00:0" + id.substr(1) + "+00:00";
    switch (pick(9)) {
      case 0: set.erase(id); break;
      case 1: a.Title = "title " + std::to_string(pick(3)); break;
      case 2: a.ParentID = pick(2) ? "a" + std::to_string(pick(8)) : ""; break;
      case 3: a.Tags = std::vector<PDFAnnotationTag>{{kTags[pick(4)], ""}}; break;
      case 4: a.NoteDocID = pick(2) ? "doc" + std::to_string(pick(2)) : ""; break;
      case 5: a.SummaryFor = std::vector<std::string>{"a" + std::to_string(pick(8))}; break;
      case 6: a.PDFOnly = !a.PDFOnly; break;
      case 7: a.MapX = pick(2) ? 0.5 * pick(5) : 0; break;
      default: a.PageNumber = 1 + pick(3); break;
    }
    if (set.contains(id) || pick(2)) set[id] = a;
    std::vector<PDFAnnotation> list;
    for (const auto& [_, x] : set) list.push_back(x);
    return {pdf, list};
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  inline static const std::vector<std::string> kTags = {"topic", "other", "Topic", "third"};
  std::mt19937 random_{25};
  std::map<std::string, std::map<std::string, PDFAnnotation>> sets_;
};

// A save writes only the rows whose content changes. Its twin has every row it is about
// to save spoilt first, so that each is written: the two must store the same rows. The
// first is given shared rows, each unchanged annotation as the same row as before (which
// the save takes for stored without comparing), and now and then has its own rows spoilt
// by another writer too.
TEST_F(PDFAnnotationIndexTest, ASaveStoresTheRowsOfOneThatWritesEveryRow) {
  const std::string rows =
      "SELECT id, layer_id, kind, page_number, rect_json, points_json, title, excerpt, image_data, image_ref, "
      "image_width, image_height, image_hash, view_mode, note, note_doc_id, note_doc_title, translation, "
      "comments_json, tags_json, color, parent_id, map_x, map_y, submap, detached, bracket_id, summary_for_json, "
      "pdf_only, mindmap_only, metadata_json, revision, deleted, created_at, rects_json, anchor_rect_json "
      "FROM pdf_annotations WHERE resource_id = ";
  RandomEdits edits;
  std::map<std::string, std::shared_ptr<const PDFAnnotation>> held;  // by PDF and id
  for (int step = 0; step < 80; ++step) {
    auto [pdf, list] = edits.Next();
    const std::string twin = pdf + "-twin";
    std::string ids = "''";
    for (const auto& a : list) ids += ", '" + a.ID + "'";
    auto spoil = [&](const std::string& rid) {
      Exec("UPDATE pdf_annotations SET color = color || 'x' WHERE resource_id = '" + rid + "' AND id IN (" + ids +
           ")");
    };
    if (step % 7 == 6) spoil(pdf);
    PDFAnnotationRows rows_given;
    for (const auto& a : list) {
      auto& row = held[pdf + "/" + a.ID];
      if (!row || !(*row == a)) row = std::make_shared<const PDFAnnotation>(a);
      rows_given.push_back(row);
    }
    ASSERT_TRUE(SavePDFAnnotationRows(pdf, rows_given));
    spoil(twin);
    ASSERT_TRUE(SavePDFAnnotations(twin, list));
    ASSERT_EQ(Rows(rows + "'" + pdf + "' ORDER BY id"), Rows(rows + "'" + twin + "' ORDER BY id"))
        << "after step " << step;
  }
}

// A stored row that a save changes is rewritten in place, setting of the indexed columns only
// those whose values change. Each case has another writer store a row's columns otherwise,
// or the save change some, and saves the set (or the row alone) again: on twin PDFs, one
// saved with the rewrite in place and one through the upsert of every column, the rows are
// the same, each rewritten or kept alike, and the stamps move alike.
TEST_F(PDFAnnotationIndexTest, ARowRewrittenInPlaceIsTheRowTheUpsertLeaves) {
  struct Case {
    const char* name;
    std::string stored;                        // SET clause of the other writer, on a1
    std::function<void(PDFAnnotation&)> edit;  // the save's change of a1
  };
  const std::vector<Case> cases = {
      {"lists stored as NULL", "comments_json = NULL, summary_for_json = NULL", {}},
      {"a plain column changed", "", [](PDFAnnotation& a) { a.Title = "new title"; }},
      {"unchanged", "", {}},
      {"kind changed", "", [](PDFAnnotation& a) { a.Kind = "underline"; }},
      {"kind stored as a blob of its bytes", "kind = CAST('highlight' AS BLOB)", {}},
      {"kind stored as a blob, the title changed", "kind = CAST('highlight' AS BLOB)",
       [](PDFAnnotation& a) { a.Title = "new title"; }},
      {"page stored as text", "page_number = 'one'", {}},
      {"page stored as a real", "page_number = 2.5", {}},
      {"page stored as the text of its number", "page_number = CAST(2 AS TEXT)", {}},
      {"page and title changed", "", [](PDFAnnotation& a) { a.PageNumber = 9; a.Title = "moved"; }},
      {"note document from NULL", "", [](PDFAnnotation& a) { a.NoteDocID = "doc-1"; }},
      {"note document to NULL", "note_doc_id = 'doc-1'", {}},
      {"note document stored as a blob", "note_doc_id = CAST('doc-1' AS BLOB), excerpt = NULL",
       [](PDFAnnotation& a) { a.NoteDocID = "doc-1"; }},
      {"every indexed column stored otherwise", "kind = 'strike', page_number = 7, note_doc_id = 'd'", {}},
      {"-0 stored", "map_x = -0.0, title = 'other'", {}},
      {"-0 written", "", [](PDFAnnotation& a) { a.MapX = -0.0; a.MapY = -0.0; }},
      {"-0 written over the text of a number", "map_x = '0'", [](PDFAnnotation& a) { a.MapX = -0.0; }},
      {"a number stored as text", "map_y = 'high', image_width = '12px'", {}},
      {"text stored where a number is written", "revision = 'two'", {}},
      {"id stored as a blob", "id = CAST(id AS BLOB)", {}},
  };
  std::string columns;
  for (const char* c : {"id", "layer_id", "kind", "page_number", "rect_json", "points_json", "title", "excerpt",
                        "image_data", "image_ref", "image_width", "image_height", "image_hash", "view_mode", "note",
                        "note_doc_id", "note_doc_title", "translation", "comments_json", "tags_json", "color",
                        "parent_id", "map_x", "map_y", "submap", "detached", "bracket_id", "summary_for_json",
                        "pdf_only", "mindmap_only", "metadata_json", "revision", "deleted", "created_at",
                        "rects_json", "anchor_rect_json"}) {
    columns += std::string(columns.empty() ? "" : ", ") + "quote(" + c + ") || ' ' || typeof(" + c + ")";
  }
  auto base = [](const std::string& id) {
    PDFAnnotation a = Annot(id, {"reading"});
    a.Title = "title " + id;
    a.Excerpt = "an excerpt of some length";
    a.Rect = {10, 20.5, 200, 14};
    a.MapX = 0.5;
    a.ParentID = id == "a1" ? "a2" : "";
    a.CreatedAt = "2026-01-01T00:00:00+00:00";
    return a;
  };
  auto stamp = [this](const std::string& pdf) {
    return Scalar("SELECT COALESCE(MAX(version), 0) FROM pdf_annotation_stamps WHERE resource_id = '" + pdf + "'");
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      // The PDF's rows after the case's save, each with whether the save wrote it; how far the
      // stamp moved.
      auto run = [&](bool in_place) {
        const std::string pdf = "p" + std::to_string(n++);
        EXPECT_TRUE(SavePDFAnnotations(pdf, {base("a1"), base("a2")}));
        if (!c.stored.empty()) {
          Exec("UPDATE pdf_annotations SET " + c.stored + " WHERE resource_id = '" + pdf + "' AND id = 'a1'");
        }
        Exec("UPDATE pdf_annotations SET updated_at = 'before' WHERE resource_id = '" + pdf + "'");
        const std::string before = stamp(pdf);
        PDFAnnotation a1 = base("a1");
        if (c.edit) c.edit(a1);
        SetPDFAnnotationRewriteInPlaceForTest(in_place);
        const auto saved =
            whole ? SavePDFAnnotations(pdf, {a1, base("a2")})
                  : SavePDFAnnotationEdits(pdf, {std::make_shared<const PDFAnnotation>(a1)});
        SetPDFAnnotationRewriteInPlaceForTest(true);
        EXPECT_TRUE(saved);
        auto rows = Rows("SELECT " + columns + ", updated_at = 'before' FROM pdf_annotations WHERE resource_id = '" +
                         pdf + "' ORDER BY hex(id), typeof(id)");
        return std::pair(rows, std::stoll(stamp(pdf)) - std::stoll(before));
      };
      const auto in_place = run(true);
      const auto upserted = run(false);
      EXPECT_EQ(in_place.first, upserted.first) << c.name << (whole ? ", whole set" : ", one row");
      EXPECT_EQ(in_place.second, upserted.second) << c.name << (whole ? ", whole set" : ", one row");
    }
  }
}

// A save writes only the relations that appear, change or go; after any sequence of edits
// the stored set must be the one a full rebuild of every PDF writes.
TEST_F(PDFAnnotationIndexTest, TheRelationsAfterEachSaveAreThoseOfAFullRebuild) {
  const std::string relations =
      "SELECT id, relation_type, source_type, source_id, COALESCE(source_doc_id, ''), target_type, target_id, "
      "COALESCE(target_doc_id, ''), title, metadata_json, deleted FROM relations ORDER BY id";
  RandomEdits edits;
  for (int step = 0; step < 80; ++step) {
    auto [pdf, list] = edits.Next();
    ASSERT_TRUE(SavePDFAnnotations(pdf, list));
    const auto saved = Rows(relations);
    ASSERT_TRUE(ReindexStoredPDFAnnotationRelations());
    ASSERT_EQ(saved, Rows(relations)) << "after step " << step;
  }
}

// The PDF's summary row counts the live rows and the live mind-map nodes as the table does,
// whatever another connection left in the rows: SQLite takes NULL and a numeric zero for
// zero, never a text or a blob, and a blob id is a row of its own beside the text one.
TEST_F(PDFAnnotationIndexTest, TheSummaryCountsAreThoseOfTheTable) {
  Resource r;
  r.ID = "p";
  r.Kind = "pdf";
  r.Name = r.OriginalName = "p.pdf";
  r.FileName = "p-p.pdf";
  ASSERT_TRUE(CreateResource(r));
  const std::string table =
      "SELECT COUNT(*) || '/' || COUNT(CASE WHEN COALESCE(pdf_only, 0) = 0 THEN 1 END) FROM pdf_annotations "
      "WHERE resource_id = 'p' AND COALESCE(deleted, 0) = 0";
  const std::string summary =
      "SELECT annotation_count || '/' || mindmap_node_count FROM pdf_catalog WHERE resource_id = 'p'";
  PDFAnnotation pdf_only = Annot("b");
  pdf_only.PDFOnly = true;
  const std::string behind[] = {
      "UPDATE pdf_annotations SET deleted = NULL, pdf_only = 'x' WHERE id = 'c'",
      "UPDATE pdf_annotations SET deleted = 'x' WHERE id = 'c'",
      "UPDATE pdf_annotations SET deleted = x'00', pdf_only = NULL WHERE id = 'c'",
      "UPDATE pdf_annotations SET deleted = 2 WHERE id = 'c'",
      "UPDATE pdf_annotations SET deleted = 0.0, pdf_only = 0.0 WHERE id = 'c'",
      "INSERT INTO pdf_annotations SELECT CAST(id AS BLOB), resource_id, layer_id, kind, page_number, rect_json, "
      "points_json, title, excerpt, image_data, image_ref, image_width, image_height, image_hash, view_mode, note, "
      "note_doc_id, note_doc_title, translation, comments_json, tags_json, color, parent_id, map_x, map_y, submap, "
      "detached, bracket_id, summary_for_json, pdf_only, mindmap_only, metadata_json, revision, deleted, "
      "created_at, updated_at, rects_json, anchor_rect_json FROM pdf_annotations WHERE id = 'c'",
  };
  for (const std::string& sql : behind) {
    ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a"), pdf_only, Annot("c"), Annot("d")}));
    EXPECT_EQ(Scalar(summary), Scalar(table)) << sql;
    Exec(sql);
    // A save of one row counts from the live rows kept since the listing, as the table does.
    ASSERT_TRUE(ListPDFAnnotations("p"));
    PDFAnnotation one = Annot("d");
    one.Title = "one row";
    ASSERT_TRUE(SavePDFAnnotationEdits("p", {std::make_shared<const PDFAnnotation>(one)}));
    EXPECT_EQ(Scalar(summary), Scalar(table)) << sql << " (one row)";
    // The row left out is marked deleted where it is live; one edit is written.
    PDFAnnotation edited = Annot("a");
    edited.Title = "edited";
    ASSERT_TRUE(SavePDFAnnotations("p", {edited, pdf_only, Annot("d")}));
    EXPECT_EQ(Scalar(summary), Scalar(table)) << sql;
    // And once more from the rows this save kept.
    ASSERT_TRUE(SavePDFAnnotations("p", {edited, Annot("d")}));
    EXPECT_EQ(Scalar(summary), Scalar(table)) << sql;
  }
}

// The cache of live rows stays within its budget, least recently used out first, keeps
// nothing bigger than the budget, and lets a PDF left idle go.
TEST_F(PDFAnnotationIndexTest, TheRowCacheKeepsItsBudgetAndDropsIdlePDFs) {
  // What earlier tests of the process left goes first.
  SetPDFAnnotationCacheBudgetForTest(1);
  SetPDFAnnotationCacheBudgetForTest(0);
  std::vector<PDFAnnotation> list;
  for (int i = 0; i < 40; ++i) {
    PDFAnnotation a = Annot("a" + std::to_string(i));
    a.Excerpt = std::string(2000, 'x');
    list.push_back(a);
  }
  for (const char* pdf : {"p1", "p2", "p3"}) {
    ASSERT_TRUE(SavePDFAnnotations(pdf, list));
    ASSERT_TRUE(ListPDFAnnotationRows(pdf));
  }
  ASSERT_EQ(PDFAnnotationCachePDFs(), 3u);
  const std::size_t one = PDFAnnotationCacheBytes() / 3;
  ASSERT_GT(one, 40u * 2000u);  // the excerpts at least
  struct Reset {
    ~Reset() {
      SetPDFAnnotationCacheBudgetForTest(0);
      SetPDFAnnotationCacheIdleForTest(std::chrono::nanoseconds(0));
    }
  } reset;
  SetPDFAnnotationCacheBudgetForTest(2 * one + one / 2);
  for (const char* pdf : {"p1", "p2", "p3"}) ASSERT_TRUE(ListPDFAnnotationRows(pdf));
  EXPECT_EQ(PDFAnnotationCachePDFs(), 2u);
  EXPECT_LE(PDFAnnotationCacheBytes(), 2 * one + one / 2);
  // p1 went first: listing it again reads it and lets p2 go, and p3 stays the same rows.
  auto p3 = ListPDFAnnotationRows("p3");
  ASSERT_TRUE(ListPDFAnnotationRows("p1"));
  auto p3_again = ListPDFAnnotationRows("p3");
  ASSERT_TRUE(p3 && p3_again);
  EXPECT_EQ(p3->get(), p3_again->get());
  EXPECT_EQ(PDFAnnotationCachePDFs(), 2u);
  SetPDFAnnotationCacheBudgetForTest(one / 2);
  EXPECT_EQ(PDFAnnotationCachePDFs(), 0u);
  ASSERT_TRUE(ListPDFAnnotationRows("p1"));
  EXPECT_EQ(PDFAnnotationCachePDFs(), 0u);
  EXPECT_EQ(ListPDFAnnotationRows("p1")->get()->size(), 40u);

  SetPDFAnnotationCacheBudgetForTest(0);
  SetPDFAnnotationCacheIdleForTest(std::chrono::milliseconds(50));
  ASSERT_TRUE(ListPDFAnnotationRows("p1"));
  ASSERT_EQ(PDFAnnotationCachePDFs(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (PDFAnnotationCachePDFs() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(PDFAnnotationCachePDFs(), 0u);
  EXPECT_EQ(PDFAnnotationCacheBytes(), 0u);
}

// The listing keeps decoded rows; a row changed behind its back is read afresh.
TEST_F(PDFAnnotationIndexTest, AListingFollowsRowsChangedByAnyWriter) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a", {"topic"}), Annot("b")}));
  ASSERT_EQ(ListPDFAnnotations("p")->size(), 2u);
  Exec("UPDATE pdf_annotations SET title = 'changed', tags_json = '[{\"name\":\"new\"}]' WHERE id = 'a'");
  Exec("UPDATE pdf_annotations SET deleted = 1 WHERE id = 'b'");
  auto list = ListPDFAnnotations("p");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "changed");
  ASSERT_EQ((*list)[0].Tags->size(), 1u);
  EXPECT_EQ((*list)[0].Tags->front().Name, "new");
}

// What a listing shows of each row, in its order.
std::vector<std::string> Shown(const core::Result<std::vector<PDFAnnotation>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& a : *list) out.push_back(a.ID + "/" + a.Kind + "/" + a.Title + "/" + std::to_string(a.Revision));
  }
  return out;
}

// Each kind of write from another connection moves the stamp of every PDF whose rows it
// changes, so a listing kept from before is never answered after it, whichever PDF the
// row left or joined; a rolled-back write puts rows and stamps back together.
TEST_F(PDFAnnotationIndexTest, AKeptListingIsNotAnsweredAfterAnyKindOfOutsideWrite) {
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"insert", "INSERT INTO pdf_annotations (id, resource_id, kind, title, rect_json, points_json) "
                 "VALUES ('n', 'p', 'note', 'new', '{}', '[]')"},
      {"update in place", "UPDATE pdf_annotations SET title = 'changed' WHERE resource_id = 'p' AND id = 'a'"},
      {"upsert", "INSERT INTO pdf_annotations (id, resource_id, kind) VALUES ('a', 'p', 'note') "
                 "ON CONFLICT (resource_id, id) DO UPDATE SET title = 'upserted', revision = 9"},
      {"replace", "INSERT OR REPLACE INTO pdf_annotations (id, resource_id, kind, title, rect_json, points_json) "
                  "VALUES ('c', 'q', 'note', 'replaced', '{}', '[]')"},
      {"move to a PDF with rows", "UPDATE pdf_annotations SET resource_id = 'q' WHERE resource_id = 'p' AND id = 'b'"},
      {"move to a PDF without rows", "UPDATE pdf_annotations SET resource_id = 'r' WHERE id = 'c'"},
      {"mark deleted", "UPDATE pdf_annotations SET deleted = 1 WHERE resource_id = 'p' AND id = 'a'"},
      {"delete", "DELETE FROM pdf_annotations WHERE resource_id = 'q'"},
      {"rolled back", "BEGIN; UPDATE pdf_annotations SET title = 'gone'; DELETE FROM pdf_annotations "
                      "WHERE id = 'a'; INSERT INTO pdf_annotations (id, resource_id, kind) VALUES ('x', 'r', 'note'); "
                      "ROLLBACK"},
  };
  for (const auto& [name, sql] : writes) {
    SCOPED_TRACE(name);
    Exec("DELETE FROM pdf_annotations");
    ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a"), Annot("b")}));
    ASSERT_TRUE(SavePDFAnnotations("q", {Annot("c")}));
    for (const char* pdf : {"p", "q", "r"}) ASSERT_TRUE(ListPDFAnnotations(pdf)) << pdf;  // kept from here
    Exec(sql);
    for (const char* pdf : {"p", "q", "r"}) {
      const auto kept = Shown(ListPDFAnnotations(pdf));
      SetPDFAnnotationCacheForTest(false);
      const auto fresh = Shown(ListPDFAnnotations(pdf));
      SetPDFAnnotationCacheForTest(true);
      EXPECT_EQ(kept, fresh) << pdf;
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_annotations WHERE resource_id NOT IN "
                   "(SELECT resource_id FROM pdf_annotation_stamps)"),
            "0");
}

// Rows written before the stamps existed get theirs when the index opens, so a change in
// place (which only bumps the stamp) moves it too; a stamp, once made, is kept.
TEST_F(PDFAnnotationIndexTest, RowsFromBeforeTheStampsGetThemAndKeepThem) {
  ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a"), Annot("b")}));
  CloseIndex();
  Exec("DROP TRIGGER pdf_annotations_stamp_insert; DROP TRIGGER pdf_annotations_stamp_update; "
       "DROP TRIGGER pdf_annotations_stamp_move; DROP TRIGGER pdf_annotations_stamp_delete; "
       "DROP TABLE pdf_annotation_stamps; DELETE FROM schema_migrations WHERE id IN "
       "('20261216_pdf_annotation_stamps', '20261218_pdf_annotation_stamp_bump')");
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_annotation_stamps WHERE resource_id = 'p'"), "1");
  ASSERT_EQ(IDs(ListPDFAnnotations("p")), (std::vector<std::string>{"a", "b"}));
  Exec("UPDATE pdf_annotations SET deleted = 1 WHERE id = 'a'");
  EXPECT_EQ(IDs(ListPDFAnnotations("p")), std::vector<std::string>{"b"});

  EXPECT_THROW(Exec("DELETE FROM pdf_annotation_stamps WHERE resource_id = 'p'"), SQLite::Exception);
  EXPECT_THROW(Exec("UPDATE pdf_annotation_stamps SET resource_id = 'q' WHERE resource_id = 'p'"),
               SQLite::Exception);
  Exec("UPDATE pdf_annotation_stamps SET version = version + 1 WHERE resource_id = 'p'");
  Exec("DELETE FROM pdf_annotations WHERE resource_id = 'p'");
  EXPECT_THROW(Exec("DELETE FROM pdf_annotation_stamps"), SQLite::Exception);
  EXPECT_TRUE(IDs(ListPDFAnnotations("p")).empty());
  Exec("INSERT INTO pdf_annotations (id, resource_id, kind, rect_json, points_json) VALUES ('c', 'p', 'note', '{}', '[]')");
  EXPECT_EQ(IDs(ListPDFAnnotations("p")), std::vector<std::string>{"c"});
}

// A PDF's rows of the relation families, as a full rebuild from an emptied family writes
// them: every record of a fresh listing, normalised, the first of each id, keyed by id.
// Content only (no times), as the rows read below.
std::map<std::string, Row> RebuiltFamily(const std::string& pdf) {
  SetPDFAnnotationCacheForTest(false);
  auto list = ListPDFAnnotations(pdf);
  SetPDFAnnotationCacheForTest(true);
  EXPECT_TRUE(list);
  std::map<std::string, Row> out;
  for (RelationRecord r : collectPDFAnnotationRelations(pdf, list ? *list : std::vector<PDFAnnotation>{}, "t")) {
    normalizeRelationRecord(r, "t");
    if (r.RelationType.empty() || r.SourceType.empty() || r.SourceID.empty() || r.TargetType.empty() ||
        r.TargetID.empty()) {
      continue;
    }
    out.emplace(r.ID, Row{r.ID, r.RelationType, r.SourceType, r.SourceID, r.SourceDocID, r.SourceBlockID,
                          r.TargetType, r.TargetID, r.TargetDocID, r.TargetBlockID, r.Title, r.MetadataJSON, "0"});
  }
  return out;
}

// The rebuild after a save takes the live set the save patched and compares with the rows
// its own last rebuild wrote. Random saves of two PDFs, mind-map edges, the workspace
// rebuild, tag renames and writes from another connection to both tables: after each save
// the PDF's relation rows are those of a rebuild from an emptied family, and a row the
// save left alone keeps its times.
TEST_F(PDFAnnotationIndexTest, TheRebuildAfterASaveWritesWhatARebuildFromNothingWrites) {
  // The stored rows of a PDF's relation families by id: content, then created_at, updated_at.
  auto stored = [this](const std::string& pdf) {
    std::map<std::string, Row> out;
    for (Row& r : Rows("SELECT id, relation_type, source_type, source_id, COALESCE(source_doc_id, ''), "
                       "COALESCE(source_block_id, ''), target_type, target_id, COALESCE(target_doc_id, ''), "
                       "COALESCE(target_block_id, ''), title, metadata_json, deleted, created_at, updated_at "
                       "FROM relations WHERE relation_type IN ('card_link', 'card_note', 'card_parent', "
                       "'card_summary', 'pdf_card', 'tag_card') AND ((source_type = 'pdf' AND source_id = '" + pdf +
                       "') OR (source_type = 'pdf_mindmap_card' AND substr(source_id, 1, 2) = '" + pdf +
                       ":') OR (target_type = 'pdf_mindmap_card' AND substr(target_id, 1, 2) = '" + pdf + ":'))")) {
      std::string id = r[0];
      out.emplace(std::move(id), std::move(r));
    }
    return out;
  };
  RandomEdits edits;
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto content = [](Row r) {
    r.resize(13);
    return r;
  };
  // The rows after `rebuild` against a rebuild from nothing; the times against the rows before.
  auto check = [&](const std::string& pdf, int step, const std::function<void()>& rebuild) {
    const auto before = stored(pdf);
    rebuild();
    const auto after = stored(pdf);
    std::map<std::string, Row> got;
    for (const auto& [id, r] : after) got.emplace(id, content(r));
    ASSERT_EQ(got, RebuiltFamily(pdf)) << "after step " << step;
    for (const auto& [id, r] : after) {
      auto was = before.find(id);
      if (was == before.end()) {
        EXPECT_EQ(r[13], r[14]) << id << " at step " << step;
      } else if (content(was->second) == content(r)) {
        EXPECT_EQ(r, was->second) << id << " at step " << step;
      } else {
        EXPECT_EQ(r[13], was->second[13]) << id << " at step " << step;
        EXPECT_NE(r[14], was->second[14]) << id << " at step " << step;
      }
    }
  };
  for (int step = 0; step < 160; ++step) {
    const std::string other = pick(2) ? "p" : "q";
    switch (pick(13)) {
      case 0:
        Exec("UPDATE relations SET title = 'outside' WHERE id = (SELECT MIN(id) FROM relations WHERE "
             "relation_type = 'pdf_card' AND source_id = '" + other + "')");
        break;
      case 1:
        Exec("UPDATE relations SET deleted = 1 WHERE id = (SELECT MAX(id) FROM relations WHERE target_id LIKE '" +
             other + ":%')");
        break;
      case 2:
        Exec("DELETE FROM relations WHERE id = (SELECT MIN(id) FROM relations WHERE target_id LIKE '" + other +
             ":%')");
        break;
      case 3:
        Exec("INSERT INTO relations (id, relation_type, source_type, source_id, target_type, target_id, title, "
             "metadata_json, created_at, updated_at, deleted) VALUES ('rel_outside" + std::to_string(step) +
             "', 'card_parent', 'pdf_mindmap_card', '" + other + ":a1', 'pdf_mindmap_card', '" + other +
             ":a2', 'x', '{}', 't', 't', 0)");
        break;
      case 4:
        Exec("UPDATE pdf_annotations SET title = 'outside " + std::to_string(step) + "' WHERE resource_id = '" +
             other + "' AND id = 'a" + std::to_string(pick(8)) + "'");
        break;
      case 5:
        Exec("UPDATE pdf_annotations SET deleted = 1 - COALESCE(deleted, 0) WHERE resource_id = '" + other +
             "' AND id = 'a" + std::to_string(pick(8)) + "'");
        break;
      case 6:
        // An id with surrounding space: two rows may then name one card.
        Exec("INSERT OR REPLACE INTO pdf_annotations (id, resource_id, kind, page_number, rect_json, points_json, "
             "title, parent_id, deleted, created_at) VALUES (' a" + std::to_string(pick(8)) + "', '" + other +
             "', 'highlight', 1, '{}', '[]', 'spaced', 'a0', 0, '2026-01-01T00:00:05+00:00')");
        // The next save marks it deleted: the PDF's rebuild sees it first.
        check(other, step, [&] { ASSERT_TRUE(ReindexPDFAnnotationRelations(other)); });
        if (HasFatalFailure()) return;
        break;
      case 7: {
        filesys::PDFMindmapState state;
        state.ResourceID = other;
        state.MindmapRootTitle = "map " + std::to_string(pick(2));
        std::vector<filesys::PDFMindmapEdge> list;
        for (int i = pick(4); i > 0; --i) {
          list.push_back({"e" + std::to_string(i), "a" + std::to_string(pick(8)), " a" + std::to_string(pick(8)),
                          pick(2) ? "l1" : "", {}, ""});
        }
        state.MindmapEdges = list;
        ASSERT_TRUE(filesys::SavePDFMindmapState(state));
        break;
      }
      case 8: ASSERT_TRUE(ReindexStoredPDFAnnotationRelations()); break;
      case 9: ASSERT_TRUE(RenamePDFAnnotationTagReferences(pick(2) ? "topic" : "third", "renamed")); break;
      case 10:
        // An edit left unsaved: the PDF's next save changes two annotations at once.
        (void)edits.Next();
        break;
      default: break;
    }
    auto [pdf, list] = edits.Next();
    check(pdf, step, [&] { ASSERT_TRUE(SavePDFAnnotations(pdf, list)); });
    if (HasFatalFailure()) return;
  }
}

// The listing orders equal creation times by page, then by id.
TEST_F(PDFAnnotationIndexTest, EqualCreationTimesAreListedByPageThenID) {
  auto at = [](std::string id, int64_t page, std::string time) {
    PDFAnnotation a = Annot(std::move(id));
    a.PageNumber = page;
    a.CreatedAt = std::move(time);
    return a;
  };
  const std::string t1 = "2026-01-01T00:00:01+00:00", t2 = "2026-01-01T00:00:02+00:00";
  ASSERT_TRUE(SavePDFAnnotations("p", {at("b", 2, t1), at("c", 1, t1), at("a", 2, t1), at("d", 1, t2),
                                       at("a10", 1, t1), at("a2", 1, t1)}));
  auto list = ListPDFAnnotations("p");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a10", "a2", "c", "a", "b"}));
}

// After a save the listing is the save's own live set sorted in memory: after random saves
// of two PDFs with many equal creation times, and writes from another connection that move
// the stamp (some leaving rows of types the sort in memory cannot follow), it must be the
// listing the table gives, row for row and in order.
TEST_F(PDFAnnotationIndexTest, TheListingAfterASaveIsTheOneTheTableGives) {
  const std::vector<std::string> times = {"2026-01-01T00:00:01+00:00", "2026-01-01T00:00:02+00:00",
                                          "2026-01-01T00:00:01.5+00:00", ""};
  std::mt19937 random(43);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto fromTable = [](const std::string& pdf) {
    SetPDFAnnotationCacheForTest(false);
    auto list = ListPDFAnnotations(pdf);
    SetPDFAnnotationCacheForTest(true);
    return list;
  };
  auto ids = [](const std::vector<PDFAnnotation>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  };
  std::map<std::string, std::map<std::string, PDFAnnotation>> sets;
  for (int step = 0; step < 240; ++step) {
    const std::string pdf = pick(3) ? "p" : "q";
    const std::string where = " WHERE resource_id = '" + pdf + "' AND id = 'a" + std::to_string(pick(10)) + "'";
    switch (pick(16)) {
      case 0: Exec("UPDATE pdf_annotations SET title = 'outside'" + where); break;
      case 1: Exec("UPDATE pdf_annotations SET deleted = 1 - COALESCE(deleted, 0)" + where); break;
      case 2: Exec("UPDATE pdf_annotations SET created_at = NULL" + where); break;
      case 3: Exec("UPDATE pdf_annotations SET page_number = 2.5" + where); break;
      case 4: Exec("UPDATE pdf_annotations SET created_at = '" + times[pick(4)] + "'" + where); break;
      case 6: Exec("UPDATE pdf_annotations SET created_at = CAST(created_at AS BLOB)" + where); break;
      case 5:
        Exec("INSERT OR REPLACE INTO pdf_annotations (id, resource_id, kind, page_number, rect_json, points_json, "
             "deleted, created_at) VALUES ('x" + std::to_string(pick(3)) + "', '" + pdf + "', 'note', " +
             std::to_string(1 + pick(3)) + ", '{}', '[]', 0, '" + times[pick(2)] + "')");
        break;
      default: break;
    }
    auto& set = sets[pdf];
    const std::string id = "a" + std::to_string(pick(10));
    PDFAnnotation a = set.contains(id) ? set[id] : Annot(id);
    switch (pick(5)) {
      case 0: set.erase(id); break;
      case 1: a.CreatedAt = times[pick(4)]; break;
      case 2: a.PageNumber = 1 + pick(3); break;
      default: a.Title = "title " + std::to_string(step); break;
    }
    if (set.contains(id) || pick(3)) set[id] = a;
    std::vector<PDFAnnotation> list;
    for (const auto& [_, x] : set) list.push_back(x);
    std::shuffle(list.begin(), list.end(), random);
    ASSERT_TRUE(SavePDFAnnotations(pdf, list));
    // Half the time the relation rebuild's own use of the set comes first.
    if (pick(2)) ASSERT_TRUE(LivePDFAnnotationSet(pdf));
    auto kept = ListPDFAnnotations(pdf);
    auto table = fromTable(pdf);
    ASSERT_TRUE(kept && table);
    ASSERT_EQ(ids(*kept), ids(*table)) << "after step " << step;
    ASSERT_TRUE(*kept == *table) << "after step " << step;
  }
  // The listings compared above after a save came from memory: a row changed with the
  // stamp's trigger out of the way shows in the table only.
  PDFAnnotation z = Annot("z"), y = Annot("y");
  z.CreatedAt = times[0];
  y.CreatedAt = times[1];
  ASSERT_TRUE(SavePDFAnnotations("p", {z}));
  ASSERT_TRUE(LivePDFAnnotationSet("p"));
  ASSERT_TRUE(SavePDFAnnotations("p", {z, y}));
  const std::string trigger = Scalar("SELECT sql FROM sqlite_master WHERE name = 'pdf_annotations_stamp_update'");
  Exec("DROP TRIGGER pdf_annotations_stamp_update; UPDATE pdf_annotations SET title = 'behind' WHERE id = 'z'; " +
       trigger);
  EXPECT_EQ(ids(*ListPDFAnnotations("p")), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(ListPDFAnnotations("p")->back().Title, "");
  EXPECT_EQ(fromTable("p")->back().Title, "behind");
}

// A save over a set the cache holds builds the rows it wrote from their values rather than
// reading them back: each awkward value lists, and marks its row for a resave, as the
// table read afresh gives it, in a whole-set save and in an edit of a few rows.
TEST_F(PDFAnnotationIndexTest, TheRowsASaveWroteListAsTheTableGivesThem) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::function<void(PDFAnnotation&)> change;
  };
  const Case cases[] = {
      {"plain", [](PDFAnnotation&) {}},
      {"a -0 position", [](PDFAnnotation& a) { a.MapX = -0.0; }},
      {"a NaN position", [&](PDFAnnotation& a) { a.MapY = nan; }},
      {"-0 and edge numbers in the boxes", [](PDFAnnotation& a) {
         a.Rect.X = -0.0;
         a.Points = std::vector<filesys::PDFAnnotationPoint>{{-0.0, 1e-7}};
         a.Rects = std::vector<filesys::PDFAnnotationRectX>{{1e21, -3.25, 0.1, 5e-324}};
       }},
      {"an infinity in a box", [](PDFAnnotation& a) { a.AnchorRect.Y2 = std::numeric_limits<double>::infinity(); }},
      {"a NUL inside a text", [](PDFAnnotation& a) { a.Title = std::string("t\0t", 3); }},
      {"invalid UTF-8 in texts and lists", [](PDFAnnotation& a) {
         a.Note = "\xff";
         a.Comments = std::vector<filesys::PDFAnnotationComment>{{"c", "cut \xc3", "2026-01-01T00:00:00Z", ""}};
         a.SummaryFor = std::vector<std::string>{"\xed\xa0\x80"};
       }},
      {"escapes and controls", [](PDFAnnotation& a) {
         a.Excerpt = "\"<&>\\\n\x01\xe2\x80\xa8";
         a.Tags = std::vector<filesys::PDFAnnotationTag>{{"q\"uote", " red "}};
       }},
      {"blank texts stored as NULL", [](PDFAnnotation& a) {
         a.ImageRef = a.ParentID = a.BracketID = a.NoteDocID = "  ";
         a.LayerID = " ";
       }},
      {"tags whose cleaning is not done in one pass", [](PDFAnnotation& a) {
         a.Tags = std::vector<filesys::PDFAnnotationTag>{{"# #twice", ""}, {"#Once", "blue"}};
       }},
      {"metadata with numbers the text retypes and an entity", [](PDFAnnotation& a) {
         a.Metadata = core::Json{{"f", 2.0}, {"neg", -0.0}, {"u", 18446744073709551615ull}, {"list", {1, "x", nullptr}}};
         a.Ref = EntityRef{"card", "c1", "p", 3, "label"};
       }},
      {"an empty metadata table and empty lists", [](PDFAnnotation& a) {
         a.Metadata = core::Json::object();
         a.Comments = std::vector<filesys::PDFAnnotationComment>{};
         a.SummaryFor = std::vector<std::string>{};
       }},
      {"deleted", [](PDFAnnotation& a) { a.Deleted = true; }},
  };
  auto fromTable = [](const std::string& pdf) {
    SetPDFAnnotationCacheForTest(false);
    auto list = ListPDFAnnotations(pdf);
    auto resave = PDFAnnotationRowsToResave(pdf);
    SetPDFAnnotationCacheForTest(true);
    return std::make_pair(std::move(list), std::move(resave));
  };
  auto sorted = [](core::Result<std::optional<std::vector<std::string>>> ids) {
    EXPECT_TRUE(ids);
    std::optional<std::vector<std::string>> out = ids ? *ids : std::nullopt;
    if (out) std::sort(out->begin(), out->end());
    return out;
  };
  int pdf = 0;
  for (const Case& c : cases) {
    for (const bool edit : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (edit ? ", an edit" : ", a whole-set save"));
      const std::string id = "p" + std::to_string(pdf++);
      std::vector<PDFAnnotation> list = {Annot("a", {"topic"}), Annot("b"), Annot("c")};
      ASSERT_TRUE(SavePDFAnnotations(id, list));
      ASSERT_TRUE(LivePDFAnnotationSet(id));  // the cache holds the set
      PDFAnnotation changed = list[1];
      c.change(changed);
      changed.Title += "!";
      if (edit) {
        auto rows = std::make_shared<PDFAnnotationRows>();
        rows->push_back(std::make_shared<const PDFAnnotation>(changed));
        ASSERT_TRUE(SavePDFAnnotationEdits(id, *rows));
      } else {
        list[1] = changed;
        list.push_back(changed);  // named twice: the later one stays
        ASSERT_TRUE(SavePDFAnnotations(id, list));
      }
      auto kept = ListPDFAnnotations(id);
      auto kept_resave = sorted(PDFAnnotationRowsToResave(id));
      auto [table, table_resave] = fromTable(id);
      ASSERT_TRUE(kept && table);
      EXPECT_TRUE(*kept == *table) << kept->size() << " rows listed, " << table->size() << " in the table";
      // Equal values can still write apart (-0 and 0).
      auto text = [](const std::vector<PDFAnnotation>& list) {
        std::string out;
        for (const PDFAnnotation& a : list) out += core::EncodeJSON(ToJSON(a)) + "\n";
        return out;
      };
      EXPECT_EQ(text(*kept), text(*table));
      EXPECT_EQ(kept_resave, sorted(std::move(table_resave)));
    }
  }
}

// A card's id is the PDF's id, ":" and the annotation's id: a rebuild that reads the rows
// finds a PDF's card rows by those bytes, whatever characters the PDF's id has.
TEST_F(PDFAnnotationIndexTest, TheCardRowsOfAPDFWhoseIDIsNotASCIIGoWithTheirCards) {
  PDFAnnotation child = Annot("child", {"topic"});
  child.ParentID = "root";
  ASSERT_TRUE(SavePDFAnnotations("pdf-é", {Annot("root"), child}));
  const std::string child_rows =
      "SELECT COUNT(*) FROM relations WHERE source_id = 'pdf-é:child' OR target_id = 'pdf-é:child'";
  ASSERT_EQ(Scalar(child_rows), "3");  // pdf_card, card_parent, tag_card
  // A write from outside: the rebuild reads the family's rows again.
  Exec("UPDATE relations SET title = title WHERE relation_type = 'pdf_card'");
  ASSERT_TRUE(SavePDFAnnotations("pdf-é", {Annot("root")}));
  EXPECT_EQ(Scalar(child_rows), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE target_id = 'pdf-é:root'"), "1");
}

TEST_F(PDFAnnotationIndexTest, TheRenameReachesEveryPDF) {
  ASSERT_TRUE(SavePDFAnnotations("p1", {Annot("a", {"alpha", "beta"})}));
  ASSERT_TRUE(SavePDFAnnotations("p2", {Annot("b", {"gamma"})}));
  auto ids = RenamePDFAnnotationTagReferences("alpha", "beta");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"p1"});
  auto list = ListPDFAnnotations("p1");
  ASSERT_EQ(list->front().Tags->size(), 1u);
  EXPECT_EQ(list->front().Tags->front().Name, "beta");
  EXPECT_TRUE(RenamePDFAnnotationTagReferences("Beta", "beta")->empty());
}

TEST_F(PDFAnnotationIndexTest, TheRenameFindsEveryNameItsRuleMatches) {
  // Names that their JSON form escapes, and a case the database's own folding misses.
  struct Case {
    const char* stored;
    const char* old_name;
  };
  for (const Case& c : std::vector<Case>{{"say \"hi\"", "say \"hi\""},
                                         {"C:\\path\\", "c:\\PATH\\"},
                                         {"<b>&amp", "<B>&amp"},
                                         {"ÉCOLE", "école"},
                                         {"#İzmir", "izmir"}}) {
    ASSERT_TRUE(SavePDFAnnotations("p", {Annot("a", {c.stored}), Annot("b", {"other"})}));
    auto ids = RenamePDFAnnotationTagReferences(c.old_name, "renamed");
    ASSERT_TRUE(ids) << c.stored;
    EXPECT_EQ(*ids, std::vector<std::string>{"p"}) << c.stored;
    auto list = ListPDFAnnotations("p");
    ASSERT_TRUE(list);
    for (const auto& a : *list) {
      ASSERT_EQ(a.Tags->size(), 1u) << c.stored;
      EXPECT_EQ(a.Tags->front().Name, a.ID == "a" ? "renamed" : "other") << c.stored;
    }
  }
}

TEST_F(PDFAnnotationIndexTest, SplittingGivesBindingsOnlyToMindmapCards) {
  PDFAnnotation a = Annot("a");
  a.Excerpt = "text";
  a.Comments = std::vector<filesys::PDFAnnotationComment>{{"1", "x", ""}, {"2", "y", ""}};
  auto parts = SplitPDFAnnotation("p", a);
  ASSERT_TRUE(parts.CardBinding);
  EXPECT_EQ(parts.CardBinding->CardID, "p:a");
  ASSERT_TRUE(parts.Excerpt);
  ASSERT_EQ(parts.CommentThread->Comments.size(), 2u);
  a.PDFOnly = true;
  EXPECT_FALSE(SplitPDFAnnotation("p", a).CardBinding);
}

TEST(WorkspaceEventBus, SubscribersRunInOrderAndUnsubscribeAlone) {
  std::vector<int> calls;
  auto first = SubscribeWorkspaceEvent(" test-type ", [&](const WorkspaceEvent& e) -> core::Status {
    calls.push_back(1);
    EXPECT_FALSE(e.ID.empty());
    EXPECT_FALSE(e.CreatedAt.empty());
    return core::Fail("one failed");
  });
  auto second = SubscribeWorkspaceEvent("test-type", [&](const WorkspaceEvent&) -> core::Status {
    calls.push_back(2);
    return {};
  });
  auto errors = PublishWorkspaceEvent({"", "test-type", "", "", "", ""});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "one failed");
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  first();
  first();
  calls.clear();
  EXPECT_TRUE(PublishWorkspaceEvent({"", "test-type", "", "", "", ""}).empty());
  EXPECT_EQ(calls, std::vector<int>{2});
  second();
  auto blank = PublishWorkspaceEvent({"", "  ", "", "", "", ""});
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].message, "workspace event type is required");
  EXPECT_TRUE(PublishWorkspaceEvent({"", "nobody-listens", "", "", "", ""}).empty());
}

}  // namespace
}  // namespace tarnwick::index::testing

namespace tarnwick::index::testing {
namespace {

// A database whose rows were keyed by the annotation id alone keeps its rows, and two PDFs
// may then hold the same annotation id.
TEST_F(IndexTest, OldAnnotationRowsAreRekeyedByPDFAndID) {
  ASSERT_TRUE(InitIndex());
  CloseIndex();
  Exec("DROP TABLE pdf_annotations;"
       "CREATE TABLE pdf_annotations (id TEXT PRIMARY KEY, resource_id TEXT NOT NULL, layer_id TEXT, kind TEXT NOT "
       "NULL, page_number INTEGER DEFAULT 1, rect_json TEXT, points_json TEXT, title TEXT, excerpt TEXT, image_data "
       "TEXT, image_ref TEXT, image_width INTEGER DEFAULT 0, image_height INTEGER DEFAULT 0, image_hash TEXT, "
       "view_mode TEXT, note TEXT, note_doc_id TEXT, note_doc_title TEXT, translation TEXT, comments_json TEXT, "
       "tags_json TEXT, color TEXT, parent_id TEXT, map_x REAL, map_y REAL, submap INTEGER DEFAULT 0, detached "
       "INTEGER DEFAULT 0, bracket_id TEXT, summary_for_json TEXT, pdf_only INTEGER DEFAULT 0, mindmap_only INTEGER "
       "DEFAULT 0, metadata_json TEXT, revision INTEGER DEFAULT 1, deleted INTEGER DEFAULT 0, created_at TEXT, "
       "updated_at TEXT, rects_json TEXT, anchor_rect_json TEXT);"
       "INSERT INTO pdf_annotations (id, resource_id, kind, rect_json, points_json, revision) "
       "VALUES ('a', 'p1', 'note', '{}', '[]', 4);"
       "DELETE FROM schema_migrations WHERE id = '20261216_pdf_annotations_resource_key'");
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Scalar("SELECT resource_id || '/' || revision FROM pdf_annotations WHERE id = 'a'"), "p1/4");
  ASSERT_TRUE(SavePDFAnnotations("p2", {Annot("a")}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_annotations WHERE id = 'a'"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'pdf_annotations' "
                   "AND name LIKE 'idx_%'"),
            "4");
}

}  // namespace
}  // namespace tarnwick::index::testing
