// The records a database scan builds from a small workspace of every entity kind: ids,
// sources, revisions, the display order and the discovered document properties.
#include <gtest/gtest.h>

#include <map>

#include <SQLiteCpp/Transaction.h>

#include "api/pdf_resource_fixture.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/ids.h"
#include "database/default_database.h"
#include "database/record_building.h"
#include "filesys/document_locations.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/relation_store.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

using core::Json;

// Adds note writing and a database configuration to the PDF fixture. The inherited id_ is the
// resource "pdf1", which is why literal ids such as "pdf:pdf1" can be expected below.
class RecordBuildingTest : public testing::PDFResourceTest {
 protected:
  // Title and notebook are set after the given properties and so override entries of the same
  // name. The generated id is returned because tests build their expected record ids from it.
  std::string WriteNote(const std::string& title, const std::string& notebook, Json props,
                        std::vector<model::Block> children = {}) {
    model::Block doc;
    doc.ID = core::GenerateID();
    doc.Type = "doc";
    doc.Properties = std::move(props);
    doc.Properties["title"] = title;
    doc.Properties["notebook"] = notebook;
    doc.Children = std::move(children);
    // EXPECT is used because ASSERT returns without a value and can't compile in a function that
    // returns a string. A failed write is reported, but the id is still handed back.
    EXPECT_TRUE(filesys::WriteDocument(doc));
    return doc.ID;
  }
  // Starts from the default configuration and narrows the source to "notebook-1"; the caller picks
  // the entity kinds. An empty list is meaningful and falls back to notes and PDFs.
  static database::databaseConfig Database(std::vector<std::string> types) {
    database::databaseConfig db = database::defaultDatabaseConfig();
    db.Source.NotebookIDs = std::vector<std::string>{"notebook-1"};
    db.Source.EntityTypes = std::move(types);
    return db;
  }
};

TEST_F(RecordBuildingTest, ScanBuildsEveryKindInDisplayOrder) {
  const std::string other = Notebook("Elsewhere");
  const std::string plan =
      WriteNote("Plan", "notebook-1",
                {{"stage", "draft"}, {"_property_schema", {{"stage", {{"name", "Stage"}, {"type", "text"}}}}}});
  model::Block voice;
  // A fixed block id makes the audio record's id predictable. The block has no title, so the id
  // also shows up as the record's title.
  voice.ID = "blk-voice";
  voice.Type = "audio";
  voice.Properties = {{"src", "/api/assets/v.mp3"}};
  const std::string outside = WriteNote("Outside", other, Json::object(), {voice});

  filesys::PDFAnnotation a1, a2;
  a1.ID = "a1";
  a1.Kind = "highlight";
  a1.PageNumber = 1;
  a1.Title = "Mark";
  a1.NoteDocID = plan;
  // The copy keeps the kind, page and note, so the two annotations differ only in id, title and
  // the flag set next.
  a2 = a1;
  a2.ID = "a2";
  a2.Title = "Aside";
  a2.PDFOnly = true;  // not a card of the PDF
  ASSERT_TRUE(index::SavePDFAnnotations(id_, {a1, a2}));
  index::Mindmap mm;
  mm.Name = "Ideas";
  mm.ResourceID = id_;
  auto map = index::CreateMindmap(mm);
  ASSERT_TRUE(map) << map.error().message;

  ASSERT_TRUE(cards::InitCardStore());
  cards::CardDeck deck_a, deck_b;
  deck_a.Name = "A";
  deck_b.Name = "B";
  auto da = cards::CreateCardDeck(deck_a), db = cards::CreateCardDeck(deck_b);
  ASSERT_TRUE(da && db);
  cards::Card card;
  card.Front = "Q?";
  card.SourceType = "note";
  card.SourceID = plan;
  // The same card goes into both decks, so a scan that walks deck by deck would meet it twice.
  auto c = cards::CreateCard({da->ID, db->ID}, card);
  ASSERT_TRUE(c) << c.error().message;

  calendar::CalendarTask live, gone;
  live.ID = "task-live";
  live.Title = "Review";
  live.Date = "2024-05-01";
  live.Source = "note";
  live.SourceID = plan;
  gone.ID = "task-gone";
  gone.Title = "Dropped";
  gone.Date = "2024-05-02";
  ASSERT_TRUE(calendar::UpsertCalendarTask("", live));
  ASSERT_TRUE(calendar::UpsertCalendarTask("", gone));
  // The soft-deleted task stays in the expected records, so deleting a task this way doesn't
  // remove it from the scan.
  ASSERT_TRUE(calendar::SoftDeleteCalendarTask("task-gone", "", "", "", std::nullopt).ok());

  const auto scan = database::scanDatabaseRecords(
      database::loadDatabaseTagCatalog(),
      Database({"note", "pdf", "mindmap", "card", "annotation", "audio", "calendarEvent"}));

  // The map holds pointers into scan.Records, which is const and lives to the end of the test, so
  // they stay valid.
  std::map<std::string, const database::databaseRecord*> by_id;
  for (const auto& r : scan.Records) by_id[r.ID] = &r;
  const std::string audio_id = "audio:" + outside + ":blk-voice";
  const std::string mindmap_id = "mindmap:" + map->ID, card_id = "card:" + c->ID;
  std::vector<std::string> ids;
  for (const auto& [id, r] : by_id) ids.push_back(id);
  std::vector<std::string> want = {plan,      "pdf:pdf1", mindmap_id,           card_id,
                                   "annotation:pdf1:a1", "annotation:pdf1:a2", audio_id,
                                   "calendarEvent:task-live", "calendarEvent:task-gone"};
  // The map yields its ids in ascending order, so the expected list must be sorted the same way
  // before comparing.
  std::sort(want.begin(), want.end());
  // The note outside the source's notebooks is no record; its audio block is. The card in
  // two decks is one record.
  EXPECT_EQ(ids, want);
  // Records with equal ids collapse in the map, so comparing ids alone would hide a duplicate; the
  // raw size exposes it.
  EXPECT_EQ(scan.Records.size(), want.size());

  // Update times come from the real writes, so no exact sequence can be written down. Checking
  // neighbours is enough: a newer time first, or equal times with titles in ascending order.
  for (size_t i = 1; i < scan.Records.size(); ++i) {
    const auto &a = scan.Records[i - 1], &b = scan.Records[i];
    EXPECT_TRUE(a.UpdatedAt > b.UpdatedAt || (a.UpdatedAt == b.UpdatedAt && a.Title <= b.Title))
        << a.ID << " (" << a.UpdatedAt << ", " << a.Title << ") before " << b.ID << " (" << b.UpdatedAt << ", "
        << b.Title << ")";
  }

  // An empty file_path means the path isn't checked, as for the mind map; empty doc and resource
  // values are compared as they stand. FilePath isn't a file for each kind: the card shows the id
  // of its source note, the live task its source "note", and the task without a source its date.
  struct Want {
    std::string id, kind, title, doc, resource, file_path, json_path;
  } cases[] = {
      {plan, "note", "Plan", plan, "", filesys::GetDocumentPath(plan).string(), "$.properties"},
      {"pdf:pdf1", "pdf", "pdf1.pdf", "", "pdf1", "/api/resources/pdf1/file", "$.resources"},
      {mindmap_id, "mindmap", "Ideas", "", "pdf1", "", "$.mindmaps"},
      {card_id, "card", "Q?", plan, "", plan, "$.cards"},
      {"annotation:pdf1:a1", "annotation", "Mark", plan, "pdf1", "resources/pdf/pdf1-a.pdf", "$.pdfAnnotations"},
      {audio_id, "audio", "blk-voice", outside, "", filesys::GetDocumentPath(outside).string(), "$.blocks"},
      {"calendarEvent:task-live", "calendarEvent", "Review", plan, "", "note", "$.calendarTasks"},
      {"calendarEvent:task-gone", "calendarEvent", "Dropped", "", "", "2024-05-02", "$.calendarTasks"},
  };
  for (const Want& w : cases) {
    ASSERT_TRUE(by_id.contains(w.id)) << w.id;
    const auto& r = *by_id[w.id];
    EXPECT_EQ(r.Source.Kind, w.kind) << w.id;
    EXPECT_EQ(r.Title, w.title) << w.id;
    // The title is held twice, on the record and among its values, and the two must agree.
    EXPECT_EQ(r.Values["title"], w.title) << w.id;
    EXPECT_EQ(r.Source.DocID, w.doc) << w.id;
    EXPECT_EQ(r.Source.ResourceID, w.resource) << w.id;
    if (!w.file_path.empty()) EXPECT_EQ(r.Source.FilePath, w.file_path) << w.id;
    EXPECT_EQ(r.Source.JSONPath, w.json_path) << w.id;
    EXPECT_FALSE(r.Revision.empty()) << w.id;
  }

  const auto& note = *by_id[plan];
  EXPECT_EQ(note.Source.Notebook, "notebook-1");
  // A note's revision is the stored document's number written as decimal text, so it is compared
  // with a fresh read from disk.
  EXPECT_EQ(note.Revision, std::to_string(filesys::ReadDocument(plan)->Revision));
  EXPECT_EQ(note.Values["path"], note.Source.FilePath);
  EXPECT_TRUE(note.Values["notelinktargets"].is_array());

  const auto& pdf = *by_id["pdf:pdf1"];
  EXPECT_EQ(pdf.Values["filetype"], "PDF");
  EXPECT_EQ(pdf.Values["excerpt"], "PDF 文档");
  EXPECT_EQ(pdf.Values["hasmindmap"], true);
  EXPECT_EQ(pdf.Values["mindmapcount"], 1);
  EXPECT_EQ(pdf.Values["mindmaps"], Json::array({"Ideas"}));
  EXPECT_EQ(pdf.Values["cardcount"], 1);  // the PDF-only annotation is no card
  EXPECT_EQ(pdf.Revision, Base());

  const auto& mind = *by_id[mindmap_id];
  // The mind map record carries its own id here as well as the PDF's id in ResourceID, so it can
  // be traced to either.
  EXPECT_EQ(mind.Source.MindmapID, map->ID);
  EXPECT_EQ(mind.Values["filetype"], "思维导图");
  EXPECT_EQ(mind.Values["cardcount"], 1);
  // The update time serves as the revision, and the creation time stands in when a mind map has no
  // update time.
  EXPECT_EQ(mind.Revision, map->UpdatedAt.empty() ? map->CreatedAt : map->UpdatedAt);

  const auto& ann = *by_id["annotation:pdf1:a1"];
  auto stored = index::ListPDFAnnotations(id_);
  ASSERT_TRUE(stored);
  // The stored annotations are read back because the update time to compare with isn't set on the
  // a1 built above.
  for (const auto& a : *stored) {
    if (a.ID == "a1") EXPECT_EQ(ann.Revision, a.UpdatedAt);
  }
  EXPECT_EQ(by_id[card_id]->Revision, c->UpdatedAt);
  EXPECT_EQ(by_id["calendarEvent:task-live"]->Revision, "1");
  EXPECT_EQ(by_id[audio_id]->Values["filetype"], "audio");

  // Only the Plan note declares a property schema, so a single path is discovered, with that note
  // as its one sample.
  ASSERT_EQ(scan.Discovered.size(), 1u);
  EXPECT_EQ(scan.Discovered[0].Path, "note.stage");
  EXPECT_EQ(scan.Discovered[0].SampleDocs, std::vector<std::string>{plan});

  // A source that names no kinds scans notes and PDFs only.
  const auto plain = database::scanDatabaseRecords(database::loadDatabaseTagCatalog(), Database({}));
  // A set is enough here, since the question is which kinds appear and not how many records each
  // has.
  std::set<std::string> kinds;
  for (const auto& r : plain.Records) kinds.insert(r.Source.Kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"note", "pdf"}));
}

TEST(RecordOrderTest, NewestFirstThenTitleThenBuildOrder) {
  auto rec = [](std::string id, std::string updated, std::string title) {
    database::databaseRecord r;
    r.ID = std::move(id);
    r.UpdatedAt = std::move(updated);
    r.Title = std::move(title);
    return r;
  };
  std::vector<database::databaseRecord> records = {
      rec("note", "2024-01-01T00:00:00Z", "Same"),  rec("pdf:x", "2024-01-01T00:00:00Z", "Same"),
      rec("card:y", "2024-01-02T00:00:00Z", "Z"),   rec("card:z", "2024-01-01T00:00:00Z", "Alpha"),
      rec("audio:w", "", "First"),                  rec("calendarEvent:v", "2024-01-02T00:00:00Z", "Ä"),
  };
  // Trace: the two records of 2 January come first, "Z" before "Ä" because the byte 0x5A is below
  // 0xC3. Of the 1 January records "Alpha" leads, then the two titled "Same" in the order they
  // were given. The empty time is the smallest text and ends up last.
  database::sortDatabaseRecords(records);
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.ID);
  // Times compare as texts; equal times by title in byte order; equal both keep build order.
  EXPECT_EQ(order, (std::vector<std::string>{"card:y", "calendarEvent:v", "card:z", "note", "pdf:x", "audio:w"}));
}


// The tallies of a few entities, read from their own rows, give each of them the record the
// whole workspace's tallies give: links both ways with titles, block and card references,
// cards from relations and from annotations that name the note, mind maps, tasks, and a
// PDF's cards and mind maps.
TEST_F(RecordBuildingTest, TalliesOfAFewEntitiesGiveTheirFullRecords) {
  const std::string plan = WriteNote("Plan", "notebook-1", Json::object());
  const std::string idea = WriteNote("Idea", "notebook-1", Json::object());
  // Aside lies outside the configured notebook, yet its link to Plan must still be counted.
  const std::string aside = WriteNote("Aside", Notebook("Elsewhere"), Json::object());
  // Target id and target document are separate arguments because they can differ: the block
  // reference targets a block-style id inside Idea, and the card reference has no target document
  // at all.
  auto relation = [](std::string type, std::string src_doc, std::string target, std::string target_doc) {
    index::RelationRecord r;
    r.RelationType = std::move(type);
    r.SourceType = "doc";
    r.SourceID = src_doc;
    r.SourceDocID = src_doc;
    r.SourceBlockID = src_doc + "-b";
    r.TargetType = "doc";
    r.TargetID = std::move(target);
    r.TargetDocID = std::move(target_doc);
    return r;
  };
  {
    // The rows give Plan and Idea links in both directions, Plan a link from Aside and one to
    // itself, plus one block reference and one card reference.
    std::vector<index::RelationRecord> rows = {
        relation("doc_link", plan, idea, idea), relation("doc_link", idea, plan, plan),
        relation("doc_link", aside, plan, plan), relation("doc_link", plan, plan, plan),
        relation("block_ref", plan, idea + "-x", idea), relation("card_ref", idea, "card-z", "")};
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // An SQLite transaction that is destroyed without commit() rolls back, so without the commit
    // below the rows would be gone. Being declared after the lease, it is also destroyed before
    // it, while the connection is still held.
    SQLite::Transaction tx(lease->db());
    ASSERT_TRUE(index::upsertRelationsTx(*lease, rows, index::relationTimeNow()));
    tx.commit();
  }
  // A second PDF belongs to Idea; the first one's annotation names Plan as its note.
  index::Resource owned;
  owned.ID = "pdf2";
  owned.Kind = "pdf";
  owned.Name = "pdf2.pdf";
  owned.FileName = "pdf2-a.pdf";
  // This ties the second PDF to a note through the resource itself, unlike the first, which is
  // tied to Plan through an annotation.
  owned.DocID = idea;
  ASSERT_TRUE(index::CreateResource(owned));
  filesys::PDFAnnotation a;
  a.ID = "a1";
  a.Kind = "highlight";
  a.PageNumber = 1;
  a.NoteDocID = plan;
  a.Tags = std::vector<filesys::PDFAnnotationTag>{{"mark", ""}};
  ASSERT_TRUE(index::SavePDFAnnotations(id_, {a}));
  // The same object is reused, so kind, page and tag carry over. Clearing the note id leaves this
  // annotation naming no note.
  a.ID = "a2";
  a.NoteDocID = "";
  ASSERT_TRUE(index::SavePDFAnnotations("pdf2", {a}));
  index::Mindmap mm;
  mm.Name = "Map";
  mm.ResourceID = "pdf2";
  ASSERT_TRUE(index::CreateMindmap(mm));
  ASSERT_TRUE(cards::InitCardStore());
  cards::CardDeck deck;
  deck.Name = "D";
  auto d = cards::CreateCardDeck(deck);
  ASSERT_TRUE(d);
  cards::Card card;
  card.Front = "Q";
  card.SourceType = "note";
  card.SourceID = plan;
  card.Tags = {"exam"};
  ASSERT_TRUE(cards::CreateCard({d->ID}, card));
  calendar::CalendarTask task;
  task.ID = "t1";
  task.Title = "Do";
  task.Date = "2024-05-01";
  // The task is bound to Idea, so Idea has a task tally to compare and Plan has none from here.
  task.SourceID = idea;
  ASSERT_TRUE(calendar::UpsertCalendarTask("", task));

  const auto db = Database({"note", "pdf"});
  const auto catalog = database::loadDatabaseTagCatalog();
  // Taken once after everything is written; later writes would not be in this snapshot, while the
  // smaller tallies are read inside the loops.
  const auto full = database::collectDatabaseComputedProperties();
  for (const std::string& id : {plan, idea, aside}) {
    auto doc = filesys::ReadDocument(id);
    ASSERT_TRUE(doc);
    // The first list takes note ids and the second PDF resource ids, so each call here covers a
    // single note.
    const auto few = database::collectDatabaseComputedPropertiesFor({id}, {});
    auto want = database::buildDatabaseRecord(&*doc, catalog, &full, db);
    auto got = database::buildDatabaseRecord(&*doc, catalog, &few, db);
    ASSERT_TRUE(want && got);
    // Whole value sets are compared, so a tally missing from the smaller collection shows up
    // whichever field it feeds.
    EXPECT_EQ(got->Values, want->Values) << id;
  }
  // The tallies are not empty where the fixture put something.
  auto plan_doc = filesys::ReadDocument(plan);
  auto plan_record = database::buildDatabaseRecord(&*plan_doc, catalog, &full, db);
  // Both linking notes appear by title, Aside included, while Plan's link to itself doesn't make
  // it its own backlink.
  EXPECT_EQ(plan_record->Values["backlinks"], (Json{"Aside", "Idea"}));
  // The deck card made from Plan and the annotation a1 that names Plan as its note make 2. The
  // card reference belongs to Idea and adds nothing here.
  EXPECT_EQ(plan_record->Values["cardcount"], 2);
  for (const std::string& rid : {id_, std::string("pdf2")}) {
    // The same comparison from the PDF side: no notes are asked for, only one resource, and each
    // of the two PDFs must match its record from the full tallies.
    const auto few = database::collectDatabaseComputedPropertiesFor({}, {rid});
    auto want = database::buildPDFDatabaseRecordByResourceID(rid, db, catalog, full);
    auto got = database::buildPDFDatabaseRecordByResourceID(rid, db, catalog, few);
    ASSERT_TRUE(want && got) << rid;
    EXPECT_EQ(got->Values, want->Values) << rid;
  }
  // The mind map hangs on "pdf2", so the agreement checked above can't come from both sides
  // reading zero.
  EXPECT_EQ(database::buildPDFDatabaseRecordByResourceID("pdf2", db, catalog, full)->Values["mindmapcount"], 1);
}

}  // namespace
}  // namespace tarnwick::api
