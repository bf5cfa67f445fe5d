// The catalogue of resources, folders and mind-map records on a real workspace database:
// normalisation on create, the kind filter beside the history's own rows, the PDF summary
// row and its counts, folder deletion, the mind-map reuse and de-duplication, and the
// closed database.
#include <gtest/gtest.h>

#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

// Each test calls the catalogue functions and then reads the tables back with plain SQL through
// Scalar and Rows, so what was stored is checked apart from what the call returned. The index is
// opened before each test body; PDF creates resources through the catalogue, while Annotation and
// Exec write rows directly, including states the catalogue would refuse to create. Summary rows
// follow their resources only when SyncPDFCatalog runs, so the order of writes and syncs matters
// in those tests. The merge of mind-map records and the JSON form are tested without a database.
class CatalogueTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an index
    // that did not open.
    ASSERT_TRUE(InitIndex());
  }
  // Goes through CreateResource so that the summary row is written as well. The file name is built
  // from both arguments: "r1" and "a.pdf" give "r1-a.pdf". A failure is recorded but does not stop
  // the test; the caller then gets an empty Resource.
  Resource PDF(std::string id, std::string name) {
    Resource r;
    r.ID = std::move(id);
    r.Kind = "pdf";
    r.Name = name;
    r.OriginalName = name;
    r.FileName = r.ID + "-" + name;
    auto created = CreateResource(r);
    EXPECT_TRUE(created) << created.error().message;
    return created.value_or(Resource{});
  }
  // Inserts the row directly, so tests call SyncPDFCatalog before they read the counts. The two
  // flags decide which counts the row enters.
  void Annotation(const std::string& id, const std::string& resource, int deleted, int pdf_only) {
    Exec("INSERT INTO pdf_annotations (id, resource_id, kind, deleted, pdf_only) VALUES ('" + id +
         "', '" + resource + "', 'highlight', " + std::to_string(deleted) + ", " + std::to_string(pdf_only) + ")");
  }
  // Keeps the order of the list, so comparisons check the sorting as well as the contents.
  std::vector<std::string> IDs(const std::vector<Resource>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.ID);
    return out;
  }
};

TEST_F(CatalogueTest, CreateNormalisesAndKeepsWhatItShould) {
  Resource slides;
  // Trimmed, lower-cased and folded: "  PPTX " becomes "pptx" and is stored as "ppt".
  slides.Kind = "  PPTX ";
  slides.SourceKind = "MD";
  slides.OriginalName = "deck.pptx";
  // A past time with an offset must come back character for character, not converted to UTC, and
  // must not be copied into UpdatedAt.
  slides.CreatedAt = "2020-01-01T00:00:00+08:00";
  slides.FileName = "x-deck.pptx";
  auto s = CreateResource(slides);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Kind, "ppt");
  EXPECT_EQ(s->SourceKind, "md");
  EXPECT_EQ(s->Name, "deck.pptx") << "a blank name takes the original name";
  EXPECT_EQ(s->ID.size(), 22u) << "a generated id without prefix: " << s->ID;
  EXPECT_EQ(s->CreatedAt, "2020-01-01T00:00:00+08:00");
  EXPECT_NE(s->UpdatedAt, s->CreatedAt);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_catalog"), "0") << "slides get no summary row";

  // The helper sets no source kind, so "native" is the default. The summary row is there without a
  // call to SyncPDFCatalog.
  const Resource pdf = PDF("r1", "a.pdf");
  EXPECT_EQ(pdf.SourceKind, "native");
  EXPECT_EQ(Rows("SELECT resource_id, name, file_name, folder_id, annotation_count, mindmap_node_count FROM pdf_catalog"),
            (std::vector<Row>{{"r1", "a.pdf", "r1-a.pdf", "<null>", "0", "0"}}));
  // Optional texts blank after trimming are stored as NULL, others exactly as given.
  EXPECT_EQ(Rows("SELECT source_kind, content_type, doc_id, folder_id FROM resources WHERE id = 'r1'"),
            (std::vector<Row>{{"native", "<null>", "<null>", "<null>"}}));

  // The last case relies on the "r1" created above and expects SQLite's own constraint message;
  // the first two expect the catalogue's messages.
  struct Bad {
    std::string id, kind, error;
  } bad[] = {
      {"r2", "doc", "resource kind must be pdf or ppt"},
      {"../../x", "pdf", "invalid resource id \"../../x\""},
      {"r1", "pdf", "UNIQUE constraint failed: resources.id"},
  };
  for (const auto& b : bad) {
    Resource r;
    r.ID = b.id;
    r.Kind = b.kind;
    r.FileName = "f";
    auto got = CreateResource(r);
    ASSERT_FALSE(got) << b.id;
    EXPECT_EQ(got.error().message, b.error);
  }
}

TEST_F(CatalogueTest, ListFiltersByKindBesideTheHistoryRows) {
  PDF("p1", "a.pdf");
  Resource s;
  s.ID = "s1";
  s.Kind = "ppt";
  s.FileName = "s1-d.ppt";
  ASSERT_TRUE(CreateResource(s));
  // CreateResource accepts only PDFs and slides, so this row needs SQL. Its time "9999" sorts
  // after every other time here as text, so the row would lead a newest-first listing if the
  // filter let it through.
  Exec("INSERT INTO resources (id, kind, name, file_name, updated_at) VALUES ('note-1', 'note', 'n', '', '9999')");
  // Moves p1's time past that of s1, which was created later, so the expected order p1, s1 does
  // not hang on two nearly equal clock readings.
  Exec("UPDATE resources SET updated_at = '2030-01-01T00:00:00Z' WHERE id = 'p1'");
  // "doc" and "note" are not kinds the filter knows, and they list both kinds rather than nothing.
  // " PPTX" is normalised as it is on create.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {"p1", "s1"}}, {"doc", {"p1", "s1"}}, {"ppt", {"s1"}}, {" PPTX", {"s1"}}, {"pdf", {"p1"}}, {"note", {"p1", "s1"}},
  };
  for (const auto& [kind, want] : cases) {
    auto list = ListResources(kind);
    ASSERT_TRUE(list);
    EXPECT_EQ(IDs(*list), want) << '"' << kind << '"';
  }
  auto note = GetResource("note-1");
  ASSERT_TRUE(note) << "the lookup by id reads any row";
  EXPECT_EQ(note->Kind, "note");
  auto missing = GetResource("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(core::kNotExist));
}

TEST_F(CatalogueTest, SummaryRowCountsLiveAnnotationsAndFollowsItsResource) {
  PDF("r1", "a.pdf");
  Annotation("a1", "r1", 0, 0);
  Annotation("a2", "r1", 0, 1);  // counted, but not a mind-map node
  Annotation("a3", "r1", 1, 0);  // deleted: counted nowhere
  Annotation("b1", "other", 0, 0);
  ASSERT_TRUE(RenameResource("r1", "  Book.pdf  "));
  ASSERT_TRUE(MoveResourceToFolder("r1", "folder-x"));
  EXPECT_EQ(Scalar("SELECT name FROM pdf_catalog"), "a.pdf") << "renames wait for the next refresh";
  ASSERT_TRUE(SyncPDFCatalog("r1"));
  // The counts are 2 (a1 and a2) and 1 (a1 alone); b1 belongs to another resource. The last column
  // is a comparison, where "1" means the summary carries the same updated_at as its resource.
  EXPECT_EQ(Rows("SELECT name, folder_id, annotation_count, mindmap_node_count, updated_at = "
                 "(SELECT updated_at FROM resources WHERE id = 'r1') FROM pdf_catalog"),
            (std::vector<Row>{{"Book.pdf", "folder-x", "2", "1", "1"}}));

  // An id without a row changes nothing; a row that is no PDF loses its summary.
  Exec("INSERT INTO pdf_catalog (resource_id, name, file_name) VALUES ('ghost', 'g', 'g')");
  ASSERT_TRUE(SyncPDFCatalog("ghost"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_catalog WHERE resource_id = 'ghost'"), "1");
  Exec("UPDATE resources SET kind = 'ppt' WHERE id = 'r1'");
  ASSERT_TRUE(SyncPDFCatalog("r1"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_catalog WHERE resource_id = 'r1'"), "0");

  // Turns the row back into a PDF and syncs to restore its summary, so that the deletion below has
  // both rows to remove.
  Exec("UPDATE resources SET kind = 'pdf' WHERE id = 'r1'");
  ASSERT_TRUE(SyncPDFCatalog("r1"));
  ASSERT_TRUE(DeleteResource("r1"));
  // Scalar returns text, so the two counts are joined, not added: "0" and "0" give "00".
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM resources WHERE id = 'r1'") + Scalar("SELECT COUNT(*) FROM pdf_catalog WHERE resource_id = 'r1'"), "00");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pdf_annotations WHERE resource_id = 'r1'"), "3") << "annotations are not touched";
}

TEST_F(CatalogueTest, RenameAndMoveRules) {
  PDF("r1", "a.pdf");
  auto blank = RenameResource("r1", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "name cannot be empty");
  auto unknown = RenameResource("nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Has(core::kNotExist));
  EXPECT_TRUE(MoveResourceToFolder("nope", "f")) << "an unknown id is no error";
  ASSERT_TRUE(MoveResourceToFolder("r1", " f "));
  EXPECT_EQ(Scalar("SELECT folder_id FROM resources WHERE id = 'r1'"), " f ") << "stored as given";
  // An empty folder id is stored as NULL, which is the top level; the padded one above was not
  // trimmed.
  ASSERT_TRUE(MoveResourceToFolder("r1", ""));
  EXPECT_EQ(Scalar("SELECT folder_id FROM resources WHERE id = 'r1'"), "<null>");
}

TEST_F(CatalogueTest, FoldersDefaultsOrderAndDeletion) {
  Folder f;
  f.Name = "  ";
  f.CreatedAt = "2000-01-01T00:00:00Z";
  auto made = CreateFolder(f);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Name, "新建文件夹");
  EXPECT_EQ(made->Kind, "pdf");
  EXPECT_TRUE(made->ID.starts_with("folder-")) << made->ID;
  EXPECT_NE(made->CreatedAt, "2000-01-01T00:00:00Z") << "given times are replaced";

  // The initialiser follows the order of Folder's fields, with both times left empty at the end.
  auto mk = [&](std::string id, std::string name, std::string parent, std::string kind, int64_t order) {
    Folder x{std::move(id), std::move(name), std::move(parent), std::move(kind), order, "", ""};
    EXPECT_TRUE(CreateFolder(x));
  };
  mk("top", "Top", "", "pdf", 5);
  mk("mid", "Mid", "top", "pdf", 1);
  mk("leaf", "B", "mid", "pdf", 1);
  mk("slide", "A", "", "ppt", 1);
  auto pdfs = ListFolders("pdf");
  ASSERT_TRUE(pdfs);
  std::vector<std::string> names;
  for (const auto& x : *pdfs) names.push_back(x.Name);
  // One flat list, not a tree: B and Mid share order 1 and are sorted by name, though B was made
  // later, and Top comes last with 5 although it is Mid's parent.
  EXPECT_EQ(names, (std::vector<std::string>{"新建文件夹", "B", "Mid", "Top"}));
  EXPECT_EQ(ListFolders("PDF")->size(), 0u) << "the kind is compared exactly";
  EXPECT_EQ(ListFolders()->size(), 5u);

  PDF("r1", "a.pdf");
  ASSERT_TRUE(MoveResourceToFolder("r1", "mid"));
  ASSERT_TRUE(DeleteFolder("mid"));
  EXPECT_EQ(Scalar("SELECT COALESCE(folder_id, 'top level') FROM resources WHERE id = 'r1'"), "top level");
  EXPECT_EQ(Scalar("SELECT COALESCE(parent_id, 'top level') FROM folders WHERE id = 'leaf'"), "top level")
      << "content goes to the top level, not to the deleted folder's parent";

  // A blank name falls back to the default here, whereas RenameResource refuses one.
  auto renamed = UpdateFolder("leaf", "  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "新建文件夹");
  EXPECT_TRUE(UpdateFolder("mid", "x").error().Has(core::kNotExist));
  ASSERT_TRUE(MoveFolderToParent("leaf", "top"));
  EXPECT_EQ(GetFolder("leaf")->ParentID, "top");
  ASSERT_TRUE(MoveFolderToParent("leaf", "  "));
  EXPECT_EQ(GetFolder("leaf")->ParentID, "");
}

TEST_F(CatalogueTest, MindmapRecordsAreReusedPerLayerAndMergedOnRead) {
  Mindmap m;
  // The padding is trimmed before storing, which lets the second create below find this record
  // under "r1".
  m.ResourceID = " r1 ";
  m.NodeCount = -3;
  auto first = CreateMindmap(m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "思维导图");
  EXPECT_EQ(first->NodeCount, -3) << "create stores the count as given";
  EXPECT_EQ(Scalar("SELECT COALESCE(layer_id, 'NULL') FROM mindmaps"), "NULL");

  // The same PDF and (empty) layer: the record is renamed, its id and count kept.
  Mindmap again{"mindmap-other", "Renamed", "r1", "", 9, "", ""};
  auto reused = CreateMindmap(again);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->ID, first->ID);
  EXPECT_EQ(reused->Name, "Renamed");
  EXPECT_EQ(reused->NodeCount, -3);

  auto updated = UpdateMindmap(first->ID, std::nullopt, -3);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->NodeCount, 0) << "an update stores a negative count as 0";
  EXPECT_TRUE(UpdateMindmap("nope", "x", std::nullopt).error().Has(core::kNotExist));

  Mindmap orphan{"", "", "  ", "L", 0, "", ""};
  auto blank = CreateMindmap(orphan);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->ResourceID, "");
  EXPECT_TRUE(CreateMindmap(orphan)) << "a blank PDF id skips the lookup and inserts again";
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mindmaps WHERE resource_id = ''"), "2");

  // Two records of one layer written behind the catalogue's back: one is listed.
  Exec("INSERT INTO mindmaps (id, name, resource_id, layer_id, created_at, updated_at) VALUES "
       "('m-old', 'old', 'r2', ' L1 ', '2024-01-01', '2024-01-02'), "
       "('m-new', 'new', 'r2', 'L1', '2024-01-01', '2024-03-01'), "
       "('m-two', 'two', 'r2', 'L2', '2024-01-05', '')");
  // " L1 " and "L1" are one layer once trimmed, and m-new wins with the later updated_at.
  auto listed = ListMindmaps("r2");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "m-new");
  EXPECT_EQ((*listed)[0].LayerID, "L1");
  EXPECT_EQ((*listed)[1].ID, "m-two");
  ASSERT_TRUE(DeleteMindmap("m-new"));
  // Merging happens only on read, so m-old was still in the table. It comes before m-two, created
  // on 2024-01-05, because m-two's blank updated_at sorts last.
  EXPECT_EQ(ListMindmaps("r2")->front().ID, "m-old") << "the hidden duplicate shows again";
  EXPECT_TRUE(DeleteMindmap("nope"));
}

TEST(DedupeMindmaps, KeepsThePlaceOfTheFirstAndTheNewestTime) {
  const std::vector<Mindmap> in = {
      {"a", "", "r", "L", 0, "2024-01-01", ""},            // sort time: its creation
      {"b", "", "r", "M", 0, "", "2024-01-01"},
      {"c", "", "r", " L ", 0, "2023-01-01", "2024-02-01"},  // same key as "a", newer
      {"d", "", "r", "L", 0, "", "2024-02-01"},             // equal time: the earlier stays
      {"e", "", " r ", "M", 0, "", "2023-12-31"},           // older: dropped
  };
  // Keys are trimmed resource and layer. "a" opens the first place and "b" the second; "c" is
  // newer than "a" and takes over its place, "d" only ties with "c", and "e" is older than "b".
  // The result is c, b.
  auto out = dedupeMindmaps(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "c");
  EXPECT_EQ(out[0].LayerID, "L");
  EXPECT_EQ(out[1].ID, "b");
  EXPECT_TRUE(dedupeMindmaps({}).empty());
}

TEST(ResourceJSON, TextFormIsTheTreeFormByteForByte) {
  // Quotes, markup characters, U+2028, a control character and a negative size are values where
  // two JSON writers could easily differ.
  Resource full{"r1", "pdf", "md", "名 <b>&\"\u2028", "a\x01.pdf", "r1-a.pdf", "application/pdf", -5,
                "doc", "f", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00+08:00", "/api/resources/r1/file"};
  Resource bare;
  bare.ID = "r2";
  // Two bytes that are not valid UTF-8; each becomes its own U+FFFD in the output.
  bare.Name = "\xff\xfe broken";
  for (const Resource& r : {full, bare}) {
    std::string text;
    AppendJSON(text, r);
    EXPECT_EQ(text, core::EncodeJSON(ToJSON(r)));
  }
  EXPECT_EQ(core::EncodeJSON(ToJSON(bare)),
            R"({"id":"r2","kind":"","name":"\ufffd\ufffd broken","originalName":"","fileName":"","size":0,"createdAt":"","updatedAt":""})");
}

TEST_F(CatalogueTest, EveryOperationAnswersNotInitializedWhileClosed) {
  CloseIndex();
  // Reduces results of different value types to a Status so that one vector can hold them all;
  // calls that already return a Status go in directly.
  auto st = [](const auto& r) -> core::Status {
    if (r) return {};
    return core::Fail(r.error());
  };
  // Some of these calls succeed for an unknown id while the index is open, such as the move and
  // the mind-map deletion, so their failure here comes from the closed index.
  const std::vector<core::Status> results = {
      st(ListResources()), st(GetResource("x")), st(CreateResource(Resource{"", "pdf"})),
      MoveResourceToFolder("x", ""), DeleteResource("x"), SyncPDFCatalog("x"),
      st(ListFolders()), DeleteFolder("x"), st(ListAllMindmaps()), DeleteMindmap("x"),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "index not initialized");
  }
}

}  // namespace
}  // namespace tarnwick::index::testing
