// Entity property views over HTTP, the workspace tallies, and the document schema sync
// and field clean-up through the real transaction worker.
#include <gtest/gtest.h>

#include "api/pdf_resource_fixture.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/ids.h"
#include "database/computed_properties.h"
#include "database/property_schema_sync.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "index/mindmaps.h"
#include "index/relation_store.h"

namespace tarnwick::api {
namespace {

using core::Json;

// Adds note, audio and revision helpers to the PDF fixture, whose own resource is id_. The tests
// mix HTTP calls with direct writes to the stores, so a view is checked against data that did not
// all come in through the routes.
class EntityRoutesTest : public testing::PDFResourceTest {
 protected:
  // A note whose only block is an audio block; its document id.
  std::string AudioNote(const std::string& block_id) {
    model::Block doc;
    doc.ID = core::GenerateID();
    doc.Type = "doc";
    // The creation time is set on the document and not on the audio block; the audio view is later
    // expected to report it as the block's createdAt.
    doc.Properties = {{"title", "Voice"}, {"created", "2024-01-01T00:00:00Z"}};
    model::Block audio;
    audio.ID = block_id;
    audio.Type = "audio";
    audio.Properties = {{"src", "/api/assets/a.mp3"}};
    doc.Children.push_back(audio);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(filesys::WriteDocument(doc));
    return doc.ID;
  }
  Json Props(const std::string& type, const std::string& id) {
    // Type and id go into the path unescaped, so callers must percent-encode blanks and slashes
    // themselves.
    auto r = Call("GET", "/api/entities/" + type + "/" + id + "/properties");
    EXPECT_EQ(r.status, 200) << type << " " << id << " " << r.body;
    return r.body["properties"];
  }
  // One "set_attrs" on the document block through the transaction route.
  void SetAttrs(const std::string& id, const Json& attrs) {
    // The base revision is read anew for each call, so several calls in a row on one document each
    // name the revision the previous one left.
    auto r = Call("POST", "/api/transactions",
                  {{"docId", id},
                   {"doOperations", Json::array({Json{{"action", "set_attrs"},
                                                      {"opId", "op-" + core::GenerateID()},
                                                      {"baseRevision", Revision(id)},
                                                      {"id", id},
                                                      {"attrs", attrs}}})}});
    // A failure here leaves only this helper; the calling test goes on and fails later on the
    // missing attribute.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  int64_t Revision(const std::string& doc_id) {
    auto doc = filesys::ReadDocument(doc_id);
    // Returns -1 when the document cannot be read. Two reads of a missing document would therefore
    // compare equal, so the tests also check the content.
    return doc ? doc->Revision : -1;
  }
};

TEST_F(EntityRoutesTest, PropertiesOfEveryKindWithAliases) {
  // note
  const std::string note = Create("Plan");
  // One key to show and one to hide: the icon must reach userProps, while the key with the leading
  // underscore must not.
  SetAttrs(note, {{"icon", "📝"}, {"_properties_visible", true}});
  for (const char* alias : {"note", "Document", "NOTE"}) {
    Json p = Props(alias, note);
    // Whatever the spelling in the path, the answer names the kind in one canonical form.
    EXPECT_EQ(p["entityType"], "note");
    EXPECT_EQ(p["schemaVersion"], 1);
    EXPECT_EQ(p["userProps"]["title"], "Plan");
    EXPECT_EQ(p["userProps"]["icon"], "📝");
    EXPECT_FALSE(p["userProps"].contains("_properties_visible"));
    EXPECT_FALSE(p["userProps"].contains("updated"));
    EXPECT_EQ(p["systemProps"]["fileType"], "note");
    EXPECT_EQ(p["systemProps"]["notebook"], "notebook-1");
    // The document counts its revision as an integer, but the view gives it as text, as it does
    // for kinds whose revision is a timestamp.
    EXPECT_EQ(p["revision"], std::to_string(Revision(note)));
  }

  // pdf, with one annotation and a custom property
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state",
                  {{"baseRevision", Base()},
                   {"annotations", Json::array({Json{{"id", "a1"}, {"kind", "highlight"}, {"pageNumber", 2},
                                                     {"title", "Mark"}, {"noteDocId", note},
                                                     {"tags", Json::array({Json{{"name", "red"}}})}}})}});
  ASSERT_EQ(put.status, 200) << put.body;
  // Only "stage" may come through: "filetype" is a read-only default key and "_hidden" starts with
  // an underscore. The comparison of userProps below is exact, so either of them leaking would
  // fail it.
  ASSERT_TRUE(filesys::SavePDFProperties(id_, {{"stage", "read"}, {"filetype", "x"}, {"_hidden", 1}}));
  // The last alias decodes to " PDF_STATE ", so both the blanks and the case have to be ignored.
  for (const char* alias : {"pdf", "pdfState", "%20PDF_STATE%20"}) {
    Json p = Props(alias, id_);
    EXPECT_EQ(p["entityType"], "pdf");
    EXPECT_EQ(p["userProps"], (Json{{"stage", "read"}}));
    EXPECT_EQ(p["computedProps"]["pdfAnnotationCount"], 1);
    EXPECT_EQ(p["systemProps"]["fileName"], "pdf1-a.pdf");
    // This is the same value the state route takes as baseRevision, so a client can use the view's
    // revision for its next write.
    EXPECT_EQ(p["revision"], Base());
  }

  // annotation, scoped and bare
  for (const std::string& id : {id_ + ":a1", std::string("a1")}) {
    // The scoped form names the PDF before the colon, while the bare one has to be found without
    // knowing the PDF. Both must report the id without its scope.
    Json p = Props("annotation", id);
    EXPECT_EQ(p["entityId"], "a1");
    EXPECT_EQ(p["systemProps"]["pageNumber"], 2);
    EXPECT_EQ(p["userProps"]["title"], "Mark");
    EXPECT_EQ(p["userProps"]["tags"][0]["name"], "red");
    EXPECT_EQ(p["relationProps"]["noteDocId"], note);
  }
  // The PDF exists and only the annotation does not, so the error is about the annotation.
  EXPECT_EQ(Call("GET", "/api/entities/annotation/" + id_ + ":zz/properties").body["error"], "annotation not found");

  // mind map
  index::Mindmap mm;
  mm.Name = "Ideas";
  mm.ResourceID = id_;
  auto made = index::CreateMindmap(mm);
  ASSERT_TRUE(made) << made.error().message;
  Json mp = Props("mindmap", made->ID);
  EXPECT_EQ(mp["userProps"]["name"], "Ideas");
  EXPECT_EQ(mp["systemProps"]["resourceId"], id_);
  // The revision is set at creation and cannot be known here, so only its presence is checked.
  EXPECT_FALSE(mp["revision"].get<std::string>().empty());

  // card
  ASSERT_TRUE(cards::InitCardStore());
  cards::Card card;
  card.Front = "Q?";
  card.Tags = {"t"};
  auto c = cards::CreateCard({}, card);
  ASSERT_TRUE(c) << c.error().message;
  Json cp = Props("card", c->ID);
  EXPECT_EQ(cp["userProps"]["front"], "Q?");
  EXPECT_EQ(cp["userProps"]["tags"], Json::array({"t"}));
  // For a card the revision is its update time, exactly as CreateCard returned it.
  EXPECT_EQ(cp["revision"], c->UpdatedAt);

  // audio block, scoped and bare (the bare one found through the block index)
  const std::string voice = AudioNote("blk-audio-1");
  for (const std::string& id : {voice + ":blk-audio-1", std::string("blk-audio-1")}) {
    Json p = Props("audio", id);
    EXPECT_EQ(p["entityId"], "blk-audio-1");
    EXPECT_EQ(p["systemProps"]["docId"], voice);
    EXPECT_EQ(p["userProps"]["src"], "/api/assets/a.mp3");
    EXPECT_EQ(p["systemProps"]["createdAt"], "2024-01-01T00:00:00Z");
  }
  // A scope that names another document does not find the block.
  EXPECT_EQ(Call("GET", "/api/entities/audio/" + note + ":blk-audio-1/properties").status, 404);

  // calendar task
  auto task = Call("POST", "/api/calendar/tasks",
                   {{"task", {{"id", "task-1"}, {"title", "Review"}, {"date", "2024-05-01"}, {"sourceId", note}}}});
  ASSERT_EQ(task.status, 200) << task.body;
  for (const char* alias : {"calendarEvent", "calendar_event", "%20CALENDAREVENT%20"}) {
    Json p = Props(alias, "task-1");
    EXPECT_EQ(p["entityType"], "calendarEvent");
    EXPECT_EQ(p["userProps"]["title"], "Review");
    // A new task starts at revision 1, given as text like the others.
    EXPECT_EQ(p["revision"], "1");
  }

  // Failures answer 404 with their text.
  auto unknown = Call("GET", "/api/entities/widget/x/properties");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["ok"], false);
  EXPECT_EQ(unknown.body["error"], "unsupported entity type: widget");
  // The encoded blanks make a non-empty path segment, so the request reaches the id check instead
  // of missing the route.
  EXPECT_EQ(Call("GET", "/api/entities/note/%20%20/properties").body["error"], "entity id is required");
  // Decoded, the id is "../../etc"; it must be answered as not found like any other unknown id.
  EXPECT_EQ(Call("GET", "/api/entities/note/..%2F..%2Fetc/properties").status, 404);
  EXPECT_EQ(Call("GET", "/api/entities/mindmap/nope/properties").body["error"], "mindmap not found");
  EXPECT_EQ(Call("GET", "/api/entities/audio/nope/properties").body["error"], "audio entity not found");
}

// The first half passes hand-made relation rows to the collector, so each counting rule can be
// seen alone. The second half fills the stores and collects everything, which shows how a PDF's
// figures reach the note it belongs to.
TEST_F(EntityRoutesTest, TalliesFromRelationsPDFsAndTasks) {
  const std::string alpha = Create("Alpha"), beta = Create("Beta");
  // An id that sorts after every other with a title that sorts first: lists follow titles.
  model::Block last;
  last.ID = "zzz-doc";
  last.Type = "doc";
  // The blanks around the title must be gone in the expected link titles.
  last.Properties = {{"title", " Aardvark "}};
  ASSERT_TRUE(filesys::WriteDocument(last));
  // The document comes before the item on both sides. Rows leave blank what they do not have: a
  // tag_card row names no document at all, only a tag and a card.
  auto rel = [](std::string type, std::string src_doc, std::string src, std::string tgt_doc, std::string tgt) {
    index::RelationRecord r;
    r.RelationType = std::move(type);
    r.SourceDocID = std::move(src_doc);
    r.SourceID = std::move(src);
    r.TargetDocID = std::move(tgt_doc);
    r.TargetID = std::move(tgt);
    return r;
  };
  // No document with this id is ever written, so wherever its title is needed the id stands in, as
  // it does for "gone-doc".
  const std::string src = "src-doc";
  std::vector<index::RelationRecord> rows = {
      rel("doc_link", src, "", beta, beta),
      rel("doc_link", src, "", alpha, alpha),
      rel("doc_link", src, "", alpha, alpha),  // twice between the same two: once
      rel("doc_link", src, "", src, src),      // to itself: no link
      rel("doc_link", src, "", "gone-doc", "gone-doc"),
      rel("doc_link", src, "", "zzz-doc", "zzz-doc"),
      rel("card_ref", src, "", "", "card-1"),
      rel("note_card", src, "", "", "card-1"),  // the same card again: counted once
      rel("card_note", "", "card-2", src, ""),
      rel("tag_card", "", "#Work", "", "card-1"),
      rel("tag_card", "", "work", "", "card-1"),
      rel("block_ref", src, "", beta, "b"),
      rel("block_ref", src, "", beta, "c"),
  };
  // Without the deleted flag this row would raise the block reference count of the source from two
  // to three.
  index::RelationRecord deleted = rel("block_ref", src, "", beta, "d");
  deleted.Deleted = true;
  rows.push_back(deleted);

  database::databaseComputedProperties t;
  // Adds to the tallies it is given instead of returning new ones.
  database::collectDatabaseRelationProperties(t, rows);
  std::vector<std::string> titles = t.noteLinkTitlesByDoc[src];
  // Six doc_link rows give four titles: the repeated Alpha counts once and the link to itself is
  // dropped. The target without a document is kept under its id.
  EXPECT_EQ(titles, (std::vector<std::string>{"Aardvark", "Alpha", "Beta", "gone-doc"}));
  // Alpha sits at index 1 because Aardvark sorts before it. Links and titles share one order, so
  // the same index means the same document in both lists.
  EXPECT_EQ(t.noteLinksByDoc[src][1], (database::databaseRelationLink{alpha, "Alpha"}));
  EXPECT_EQ(t.backlinkCountByDoc[alpha], 1);
  EXPECT_EQ(t.backlinkTitlesByDoc[alpha], (std::vector<std::string>{"src-doc"}));
  EXPECT_TRUE(t.hasBacklinksByDoc[beta]);
  EXPECT_FALSE(t.backlinksByDoc.contains(src));
  // Two counts over different rows: only card_ref feeds this one, while cardCountByDoc also takes
  // note_card and card_note and so arrives at card-1 and card-2.
  EXPECT_EQ(t.cardRefCountByDoc[src], 1);
  EXPECT_EQ(t.cardCountByDoc[src], 2);
  // The tag rows name only card-1, so the tag reaches the document through the card. "#Work" and
  // "work" are one tag, shown in the first spelling without its hash.
  EXPECT_EQ(t.cardTagsByDoc[src], (std::vector<std::string>{"Work"}));
  EXPECT_EQ(t.blockRefCountByDoc[src], 2);

  // The whole collection: a PDF of a note with a plain and a PDF-only annotation, one noted
  // in another document, a mind map, and calendar tasks.
  {
    // The braces release the index mutex before the HTTP calls that follow. The update ties the
    // PDF to alpha directly in the table, and the expectations for alpha below rest on that tie.
    std::lock_guard lock(index::DBMutex());
    SQLite::Statement q(*index::DB(), "UPDATE resources SET doc_id = ? WHERE id = ?");
    q.bind(1, alpha);
    q.bind(2, id_);
    q.exec();
  }
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state",
                  {{"baseRevision", Base()},
                   {"annotations",
                    Json::array({Json{{"id", "a1"}, {"kind", "highlight"}, {"pageNumber", 1},
                                      {"tags", Json::array({Json{{"name", "Red"}}})}},
                                 Json{{"id", "a2"}, {"kind", "highlight"}, {"pageNumber", 1}, {"noteDocId", beta},
                                      {"tags", Json::array({Json{{"name", "red"}}, Json{{"name", "Blue"}}})}},
                                 Json{{"id", "a3"}, {"kind", "highlight"}, {"pageNumber", 1}, {"pdfOnly", true},
                                      {"tags", Json::array({Json{{"name", "Hidden"}}})}}})}});
  ASSERT_EQ(put.status, 200) << put.body;
  index::Mindmap mm;
  mm.Name = "Ideas";
  mm.ResourceID = id_;
  ASSERT_TRUE(index::CreateMindmap(mm));
  // Both tasks name beta as their source, which is what counts them for that note.
  for (const char* id : {"t1", "t2"}) {
    auto task = Call("POST", "/api/calendar/tasks", {{"task", {{"id", id}, {"title", id}, {"sourceId", beta}}}});
    ASSERT_EQ(task.status, 200) << task.body;
  }
  auto all = database::collectDatabaseComputedProperties();
  // Alpha reads as "PDF" because a PDF resource now points to it; beta has none and stays "MD".
  EXPECT_EQ(all.fileTypeByDoc[alpha], "PDF");
  EXPECT_EQ(all.fileType(beta), "MD");
  EXPECT_EQ(all.folder(beta), "我的笔记本");  // the notebook's title in the tree
  // An unknown folder id falls back to a fixed name instead of an empty one.
  EXPECT_EQ(all.pdfFolder("no-folder"), "PDF");
  EXPECT_EQ(all.cardCountByResource[id_], 2);  // the PDF-only one left out
  // "Red" and "red" merge under the spelling met first, and the list keeps the order of
  // appearance: sorted, it would start with "Blue". "Hidden" is missing because its annotation is
  // PDF-only.
  EXPECT_EQ(all.cardTagsByResource[id_], (std::vector<std::string>{"Red", "Blue"}));
  // Both counted annotations belong to alpha's PDF, so alpha gets 2. The second is counted for
  // beta as well, so the figures of the two notes overlap.
  EXPECT_EQ(all.cardCountByDoc[alpha], 2);
  EXPECT_EQ(all.cardCountByDoc[beta], 1);  // the annotation noted in beta
  EXPECT_EQ(all.mindmapCountByResource[id_], 1);
  // The mind map names only the PDF; it reaches alpha through the resource's document.
  EXPECT_TRUE(all.hasMindmapByDoc[alpha]);
  EXPECT_EQ(all.mindmapNamesByDoc[alpha], (std::vector<std::string>{"Ideas"}));
  EXPECT_EQ(all.taskCountByDoc[beta], 2);
  EXPECT_TRUE(all.hasTasksByDoc[beta]);
  ASSERT_EQ(all.pdfResources.size(), 1u);
  EXPECT_EQ(all.pdfResources[0].URL, "/api/resources/" + id_ + "/file");
}

// The steps build on one another: the clean-ups work on the schemas and values written before
// them, so moving a step changes what the later ones find.
TEST_F(EntityRoutesTest, SchemaSyncWritesOnceAndCleanupKeepsUncoveredEntities) {
  const std::string book = Notebook("Projects");
  const std::string inside = Create("In", book), inside2 = Create("In 2", book), outside = Create("Out");

  database::databaseConfig db;
  db.ID = "projects";
  // Limits the database to one notebook: two notes are covered and "Out" is not.
  db.Source.NotebookIDs = std::vector<std::string>{book};
  database::databaseFieldConfig stage;
  stage.ID = "stage";
  stage.Name = " Stage ";
  stage.Type = "select";
  stage.Origin = "user";
  stage.Writable = true;
  // Covers a color to be trimmed, an option with a group but no color, and one with a blank name,
  // which must be dropped.
  stage.Options = {{"o1", "Todo", " red ", ""}, {"o2", "Done", "", "done"}, {"o3", "  ", "", ""}};
  // This copy differs from "stage" only in id and type, and the next only in id. If either reaches
  // the documents, the cause can only be the formula type or the built-in key.
  database::databaseFieldConfig formula = stage;
  formula.ID = "calc";
  formula.Type = "formula";
  database::databaseFieldConfig builtin = stage;
  builtin.ID = "title";
  db.Fields = {stage, formula, builtin};

  ASSERT_TRUE(database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), db));
  for (const std::string& id : {inside, inside2}) {
    auto doc = filesys::ReadDocument(id);
    ASSERT_TRUE(doc);
    const Json& schema = doc->Properties["_property_schema"];
    // An exact comparison: option ids, empty colors and groups, the blank option and the two
    // unsuitable fields must all be absent.
    EXPECT_EQ(schema, (Json{{"stage",
                             {{"name", "Stage"},
                              {"type", "select"},
                              {"options", Json::array({Json{{"name", "Todo"}, {"color", "red"}},
                                                       Json{{"name", "Done"}, {"group", "done"}}})}}}}))
        << schema;
  }
  EXPECT_FALSE(filesys::ReadDocument(outside)->Properties.contains("_property_schema"));

  // The same sync again submits nothing: no revision moves.
  const int64_t before = Revision(inside), before2 = Revision(inside2);
  ASSERT_TRUE(database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), db));
  // An unchanged revision is the proof that nothing was written; comparing the properties alone
  // would not show a needless rewrite.
  EXPECT_EQ(Revision(inside), before);
  EXPECT_EQ(Revision(inside2), before2);

  // A second field: only it is added, beside the first.
  database::databaseFieldConfig done = stage;
  done.ID = "done";
  done.Type = "checkbox";
  done.Options.clear();
  done.Default = true;
  db.Fields.push_back(done);
  ASSERT_TRUE(database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), db));
  auto doc = filesys::ReadDocument(inside);
  // One sync is one revision step, and the entry already there does not cause a second.
  EXPECT_EQ(doc->Revision, before + 1);
  // The default is written twice: as true, and as the settings text "勾选", meaning checked.
  EXPECT_EQ(doc->Properties["_property_schema"]["done"]["settings"]["checkboxDefault"], "勾选");
  EXPECT_EQ(doc->Properties["_property_schema"]["done"]["default"], true);
  EXPECT_TRUE(doc->Properties["_property_schema"].contains("stage"));

  // Values of "stage" in a covered and an uncovered note, and in the PDF.
  SetAttrs(inside, {{"stage", "Todo"}});
  SetAttrs(outside, {{"stage", "Todo"}});
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state", {{"baseRevision", Base()}, {"annotations", Json::array()}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The PDF gets the value, a schema entry for it and an unrelated key, so a clean-up can be seen
  // to take the first two and spare the third.
  ASSERT_TRUE(filesys::SavePDFProperties(
      id_, {{"stage", "x"}, {"keep", 1}, {"_property_schema", {{"stage", {{"name", "Stage"}}}}}}));

  // A notes-only database cleans its notes and leaves the PDF and the other notebook alone.
  db.Source.EntityTypes = std::vector<std::string>{"note"};
  // "Stage" must still find the key "stage", so case is ignored here. "title" is a built-in key
  // and has to survive although it was asked for.
  ASSERT_TRUE(database::cleanupDatabaseDeletedFieldValues(core::Context::Background(), {"Stage", "title"}, db));
  doc = filesys::ReadDocument(inside);
  EXPECT_FALSE(doc->Properties.contains("stage"));
  // The expected object is built from the entry found in the document, so this checks that "done"
  // is the only one left, not what it holds.
  EXPECT_EQ(doc->Properties["_property_schema"], (Json{{"done", doc->Properties["_property_schema"]["done"]}}));
  EXPECT_EQ(doc->Properties["title"], "In");
  // This note never had a value for "stage"; its schema entry must go all the same.
  auto doc2 = filesys::ReadDocument(inside2);
  ASSERT_TRUE(doc2->Properties["_property_schema"].contains("done"));
  EXPECT_FALSE(doc2->Properties["_property_schema"].contains("stage"));
  EXPECT_EQ(filesys::ReadDocument(outside)->Properties["stage"], "Todo");
  // The PDF still has its value because the database's entity types name notes only.
  EXPECT_EQ((*filesys::LoadPDFProperties(id_))["stage"], "x");

  // Deleting the last schema entry takes "_property_schema" with it; with PDFs covered the
  // PDF loses the key and its schema entry, its state written too.
  const std::string state_rev = Base();
  db.Source.EntityTypes = std::vector<std::string>{"note", "pdf"};
  // Each target has just one of the two keys left: the notes their "done" schema entry, the PDF
  // its "stage". A key that is missing must not make the call fail.
  ASSERT_TRUE(database::cleanupDatabaseDeletedFieldValues(core::Context::Background(), {"done", "stage"}, db));
  EXPECT_FALSE(filesys::ReadDocument(inside)->Properties.contains("_property_schema"));
  EXPECT_EQ(*filesys::LoadPDFProperties(id_), (Json{{"keep", 1}}));
  EXPECT_NE(Base(), state_rev);

  // Nothing left to remove: no transaction.
  const int64_t settled = Revision(inside);
  ASSERT_TRUE(database::cleanupDatabaseDeletedFieldValues(core::Context::Background(), {"stage"}, db));
  // As with the sync, the unchanged revision shows that a clean-up with nothing to do writes
  // nothing.
  EXPECT_EQ(Revision(inside), settled);
}

TEST(DocumentPropertySchemaTest, EntriesAndTypes) {
  // Types without a counterpart in documents fall back to a plainer one: person and formula become
  // text, and both time types become date. Select and number keep their names.
  struct Case {
    const char* type;
    const char* doc_type;
  } cases[] = {{"tags", "multi_select"}, {"cover", "files"},  {"person", "text"},  {"created_time", "date"},
               {"last_edited_time", "date"}, {"formula", "text"}, {"select", "select"}, {"number", "number"}};
  for (const Case& c : cases) EXPECT_EQ(database::documentPropertyTypeForDatabaseField(c.type), c.doc_type) << c.type;

  database::databaseFieldConfig f;
  f.ID = "ok";
  f.Type = "checkbox";
  f.Writable = true;
  auto entry = database::documentPropertySchemaEntryForDatabaseField(f);
  // The field has no name, so its id is used. Without a default the setting reads "未勾选", meaning
  // unchecked, and there is no "default" key.
  EXPECT_EQ(entry, (Json{{"name", "ok"}, {"type", "checkbox"}, {"settings", {{"checkboxDefault", "未勾选"}}}}));
  EXPECT_TRUE(database::shouldSyncDatabaseFieldToDocumentSchema(f));
  // One condition is changed at a time: Readonly blocks the sync even though Writable stays true.
  f.Readonly = true;
  EXPECT_FALSE(database::shouldSyncDatabaseFieldToDocumentSchema(f));
  // Reset first, so that the refusal below can only come from the built-in id.
  f.Readonly = false;
  f.ID = "owner";  // a built-in field
  EXPECT_FALSE(database::shouldSyncDatabaseFieldToDocumentSchema(f));

  Json props = {{"_property_schema", {{"a", 1}, {"b", 2}}}};
  // The result says whether an entry was removed, so asking for "a" again gives false. Taking out
  // "b", the last entry, removes the enclosing "_property_schema" as well.
  EXPECT_TRUE(database::removeDocumentPropertySchemaEntryFromProperties(props, "a"));
  EXPECT_FALSE(database::removeDocumentPropertySchemaEntryFromProperties(props, "a"));
  EXPECT_TRUE(database::removeDocumentPropertySchemaEntryFromProperties(props, "b"));
  EXPECT_FALSE(props.contains("_property_schema"));
  // No entry and an empty entry are different things.
  EXPECT_FALSE(database::documentPropertySchemaEntriesEqual(nullptr, Json::object()));
}

}  // namespace
}  // namespace tarnwick::api
