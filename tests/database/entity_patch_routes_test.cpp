// Entity property patches over HTTP: each kind lands in its own store and reads back, two
// patches from one base never both pass, a card keeps all its decks, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "api/pdf_resource_fixture.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/ids.h"
#include "database/default_database.h"
#include "database/entity_patch.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "model/block_tree.h"

namespace tarnwick::api {
namespace {

using core::Json;

// Tests make an entity directly in its store, fetch its base revision and patch it over HTTP, then
// look into the store again through `read`. That way a reply that claims a change the store does
// not hold is caught.
class EntityPatchRoutesTest : public testing::PDFResourceTest {
 protected:
  void SetUp() override {
    PDFResourceTest::SetUp();
    ASSERT_TRUE(cards::InitCardStore());
  }

  // One entity of a kind: its route type and id, and a reader of the patched value.
  struct Entity {
    std::string type, id;
    std::function<std::string()> read;  // the patched property as its store holds it
  };

  // Makes an entity of the given kind without using the patch route under test. The readers
  // capture IDs by value, because they run long after this function has returned. Most kinds give
  // a new entity on each call, but "pdf" hands out the fixture's one PDF again, with whatever
  // earlier patches left in it.
  Entity MakeEntity(const std::string& kind) {
    if (kind == "note") {
      const std::string id = Create("Plan");
      return {"note", id, [id] { return filesys::ReadDocument(id)->Properties.value("owner", ""); }};
    }
    if (kind == "audio") {
      model::Block doc;
      doc.ID = core::GenerateID();
      doc.Type = "doc";
      doc.Properties = {{"title", "Voice"}};
      model::Block audio;
      audio.ID = "blk-" + core::GenerateID();
      audio.Type = "audio";
      audio.Properties = {{"src", "/api/assets/a.mp3"}};
      doc.Children.push_back(audio);
      EXPECT_TRUE(filesys::WriteDocument(doc));
      const std::string d = doc.ID, b = audio.ID;
      // An audio entity is a block inside a document, so its route ID joins both, as
      // "document:block". The reader has to load the document and find the block in it.
      return {"audio", d + ":" + b, [d, b] {
                auto read = filesys::ReadDocument(d);
                const model::Block* blk = model::FindBlockByID(*read, b);
                return blk ? blk->Properties.value("owner", "") : std::string("<gone>");
              }};
    }
    if (kind == "pdf") {
      const std::string id = id_;
      // A revision of "0" means that no state has been saved yet, so one is put in place first. A
      // second call for the same PDF finds another revision and skips this.
      if (filesys::CurrentPDFStateRevision(id) == "0") {
        auto put = Call("PUT", "/api/pdf/" + id + "/state", {{"baseRevision", Base()}, {"name", "pdf1.pdf"}});
        EXPECT_EQ(put.status, 200) << put.body;
      }
      return {"pdf", id, [id] { return filesys::LoadPDFProperties(id)->value("owner", ""); }};
    }
    if (kind == "card") {
      cards::Card card;
      card.Front = "Q?";
      auto c = cards::CreateCard({}, card);
      EXPECT_TRUE(c);
      const std::string id = c->ID;
      return {"card", id, [id] { return cards::GetCard(id)->Front; }};
    }
    if (kind == "mindmap") {
      index::Mindmap mm;
      mm.Name = "Ideas";
      mm.ResourceID = id_;
      auto m = index::CreateMindmap(mm);
      EXPECT_TRUE(m);
      const std::string id = m->ID;
      return {"mindmap", id, [id] { return index::findEntityPDFMindmap(id)->Name; }};
    }
    if (kind == "annotation") {
      filesys::PDFAnnotation a;
      a.ID = "ann-" + core::GenerateID();
      a.Kind = "highlight";
      a.PageNumber = 1;
      a.Title = "Mark";
      auto listed = index::ListPDFAnnotations(id_);
      std::vector<filesys::PDFAnnotation> all = listed ? *listed : std::vector<filesys::PDFAnnotation>{};
      // The annotations already listed go back in with the new one, so that making a second
      // annotation for the same PDF does not leave out the first.
      all.push_back(a);
      EXPECT_TRUE(index::SavePDFAnnotations(id_, all));
      const std::string rid = id_, aid = a.ID;
      return {"annotation", rid + ":" + aid, [rid, aid] {
                auto listed = index::ListPDFAnnotations(rid);
                for (const auto& x : listed ? *listed : std::vector<filesys::PDFAnnotation>{}) {
                  if (x.ID == aid) return x.Note;
                }
                return std::string("<gone>");
              }};
    }
    // Any kind not matched above ends up here as a calendar task, so a misspelt kind would quietly
    // test the calendar store.
    calendar::CalendarTask t;
    t.ID = "task-" + core::GenerateID();
    t.Title = "Review";
    t.Date = "2024-05-01";
    EXPECT_TRUE(calendar::UpsertCalendarTask("", t));
    const std::string id = t.ID;
    return {"calendarEvent", id, [id] { return calendar::GetCalendarTask(id)->Title; }};
  }

  // The property each kind lets a patch set.
  static std::string KeyOf(const std::string& type) {
    // Has to agree with the property that the readers in MakeEntity return; otherwise a patch
    // would land and the check would look at another value.
    if (type == "card") return "front";
    if (type == "mindmap") return "name";
    if (type == "annotation") return "note";
    if (type == "calendarEvent") return "title";
    return "owner";
  }

  // The revision is kept as the JSON the route answered and not turned into a string, so a base
  // goes back in the type it came in.
  Json Revision(const Entity& e) {
    auto r = Call("GET", "/api/entities/" + e.type + "/" + e.id + "/properties");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["properties"]["revision"];
  }
  Reply Patch(const Entity& e, const Json& base, const Json& props) {
    return Call("PATCH", "/api/entities/" + e.type + "/" + e.id + "/properties",
                {{"baseRevision", base}, {"userProps", props}});
  }
};

// A kind added here needs its own branch in MakeEntity, and one in KeyOf if its property is not
// "owner".
const char* const kKinds[] = {"note", "audio", "pdf", "card", "mindmap", "annotation", "calendarEvent"};

TEST_F(EntityPatchRoutesTest, EveryKindLandsInItsStoreAndReadsBack) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Entity e = MakeEntity(kind);
    const Json base = Revision(e);
    const std::string key = KeyOf(e.type);
    auto r = Patch(e, base, {{key, "Ann"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["properties"]["entityType"], e.type);
    // Read from the store and not from the reply, so the patch is shown to have been written.
    EXPECT_EQ(e.read(), "Ann");
    // A revision that stayed the same would let a second patch from the old base pass.
    EXPECT_NE(r.body["properties"]["revision"], base);
    // The reply is the model a fresh read gives.
    EXPECT_EQ(Revision(e), r.body["properties"]["revision"]);
  }
}

TEST_F(EntityPatchRoutesTest, TwoPatchesFromOneBaseOneWins) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    // One after the other: the second names a base that is no longer current.
    Entity e = MakeEntity(kind);
    // Both patches below carry this one base. Reading it again between them would make the second
    // patch valid.
    const Json base = Revision(e);
    const std::string key = KeyOf(e.type);
    auto first = Patch(e, base, {{key, "first"}});
    auto second = Patch(e, base, {{key, "second"}});
    EXPECT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(second.body["conflict"], true);
    EXPECT_EQ(second.body["error"], "entity revision conflict");
    // The refusal names the revision that a fresh read gives, so a client can tell from the reply
    // alone what is current.
    EXPECT_EQ(second.body["currentRevision"], Revision(e));
    // The refused patch must leave no trace: the store still holds the first value.
    EXPECT_EQ(e.read(), "first");

    // At the same time: still exactly one passes.
    Entity f = MakeEntity(kind);
    // Read again even for the PDF, which is the same entity as before and has moved on since the
    // first half of the test.
    const Json base2 = Revision(f);
    // Each thread writes its own slot, and both are joined before the slots are read, so no lock
    // is needed.
    Reply replies[2];
    std::thread a([&] { replies[0] = Patch(f, base2, {{key, "a"}}); });
    std::thread b([&] { replies[1] = Patch(f, base2, {{key, "b"}}); });
    a.join();
    b.join();
    const int won = (replies[0].status == 200) + (replies[1].status == 200);
    EXPECT_EQ(won, 1) << replies[0].body << " " << replies[1].body;
    // The stored value must be the one sent by the request that was told it passed. Without a
    // single winner there is nothing to compare, and the check above has already failed.
    if (won == 1) EXPECT_EQ(f.read(), replies[0].status == 200 ? "a" : "b");
    for (const Reply& r : replies) {
      if (r.status == 200) continue;
      // The calendar store refuses a write that lost the race inside its own transaction
      // with its own failure.
      if (e.type == "calendarEvent" && r.status == 400) continue;
      EXPECT_EQ(r.status, 409) << r.body;
    }
  }
}

TEST_F(EntityPatchRoutesTest, CardKeepsEveryDeckThatHoldsIt) {
  cards::CardDeck a, b;
  a.Name = "A";
  b.Name = "B";
  auto da = cards::CreateCardDeck(a), db = cards::CreateCardDeck(b);
  ASSERT_TRUE(da && db);
  cards::Card card;
  card.Front = "Q?";
  auto c = cards::CreateCard({da->ID, db->ID}, card);
  ASSERT_TRUE(c) << c.error().message;
  // The reader is left null because this test looks at the card through its decks and does not
  // call it.
  Entity e{"card", c->ID, nullptr};
  // The values arrive as loose text and are brought into shape: " New " is trimmed, "x, y" becomes
  // two tags, and "yes" sets the flag.
  auto r = Patch(e, Revision(e), {{"front", " New "}, {"tags", "x, y"}, {"suspended", "yes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const std::string& deck : {da->ID, db->ID}) {
    auto listed = cards::ListDeckCards(deck, 0);
    ASSERT_TRUE(listed);
    // Exactly one card in each deck shows that the patch neither took the card out of a deck nor
    // added it twice.
    ASSERT_EQ(listed->size(), 1u) << deck;
    EXPECT_EQ((*listed)[0].Front, "New") << deck;
    EXPECT_EQ((*listed)[0].Tags, (std::vector<std::string>{"x", "y"})) << deck;
    EXPECT_TRUE((*listed)[0].Suspended) << deck;
  }
}

TEST_F(EntityPatchRoutesTest, RefusalsWriteNothing) {
  Entity note = MakeEntity("note"), card = MakeEntity("card"), mind = MakeEntity("mindmap");
  // Used by the note cases below and compared again at the end. Since these requests must write
  // nothing, it has to stay current throughout.
  const Json note_base = Revision(note);
  Json deep = "leaf";
  // Wraps "leaf" in 2000 arrays, to show that a deeply nested value is answered with a refusal.
  for (int i = 0; i < 2000; ++i) deep = Json::array({deep});
  // Several bodies mix a key that may be set with one that may not, so a patch applied key by key
  // would leave an "x" behind. The count 9223372036854775808 is one more than a signed 64-bit
  // integer holds. The base 99999999999999999999 does not fit 64 bits either, yet it is answered
  // as a conflict (409) and not as a bad request. An empty `error` leaves the message unchecked.
  struct Case {
    Entity e;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {note, {{"userProps", {{"owner", "x"}}}}, 400, "baseRevision is required"},
      {note, {{"baseRevision", nullptr}, {"userProps", {{"owner", "x"}}}}, 400, "baseRevision is required"},
      {note, {{"baseRevision", note_base}, {"userProps", {{"owner", "x"}, {"_secret", 1}}}}, 400,
       "property is readonly: _secret"},
      {note, {{"baseRevision", note_base}, {"userProps", {{"backlinks", 1}}}}, 400, "property is readonly: backlinks"},
      {note, {{"baseRevision", note_base}, {"userProps", "owner"}}, 400, "json: field \"userProps\" must be an object"},
      {note, {{"baseRevision", note_base}, {"operationId", 5}, {"userProps", {{"owner", "x"}}}}, 400, ""},
      {card, {{"baseRevision", Revision(card)}, {"userProps", {{"front", "x"}, {"type", "cloze"}}}}, 400,
       "property is readonly: type"},
      {mind, {{"baseRevision", Revision(mind)}, {"userProps", {{"nodeCount", "many"}}}}, 400, "invalid nodeCount"},
      {mind, {{"baseRevision", Revision(mind)}, {"userProps", {{"name", "x"}, {"nodeId", 1}}}}, 400,
       "property is readonly: nodeId"},
      {mind, {{"baseRevision", Revision(mind)}, {"userProps", {{"nodeCount", "9223372036854775808"}}}}, 400,
       "invalid nodeCount"},
      {note, {{"baseRevision", "99999999999999999999"}, {"userProps", {{"owner", "x"}}}}, 409,
       "entity revision conflict"},
      {note, {{"baseRevision", note_base}, {"userProps", {{"owner", deep}}}}, 400, ""},
      {{"widget", "x", nullptr}, {{"baseRevision", 1}, {"userProps", {{"a", 1}}}}, 400,
       "unsupported entity type: widget"},
      {{"note", "..%2F..%2Fetc", nullptr}, {{"baseRevision", 1}, {"userProps", {{"a", 1}}}}, 404, ""},
      {{"note", "nope", nullptr}, {{"baseRevision", 1}, {"userProps", {{"a", 1}}}}, 400, ""},
      {{"card", "card-none", nullptr}, {{"baseRevision", 1}, {"userProps", {{"front", 1}}}}, 400, "card not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Call("PATCH", "/api/entities/" + c.e.type + "/" + c.e.id + "/properties", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only an object has an "ok" to look at, so a reply in any other form is judged by its status
    // alone.
    if (r.body.is_object()) EXPECT_EQ(r.body["ok"], false);
    if (!c.error.empty()) EXPECT_EQ(r.body["error"], c.error);
  }
  // The owner was not set when the note was made, so an empty string here means that none of the
  // refused bodies got through.
  EXPECT_EQ(note.read(), "");
  EXPECT_EQ(Revision(note), note_base);
  EXPECT_EQ(card.read(), "Q?");
  EXPECT_EQ(mind.read(), "Ideas");

  // Nothing to write: "userProps" present wins over "values"; an operation id alone is no
  // change. The current model answers and the revision stays.
  for (const Json& body : {Json{{"baseRevision", note_base}, {"userProps", Json::object()}, {"values", {{"owner", "x"}}}},
                           Json{{"baseRevision", note_base}, {"operationId", "op-1"}, {"userProps", Json::object()}}}) {
    auto r = Call("PATCH", "/api/entities/note/" + note.id + "/properties", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // An unchanged revision shows that the empty patch was not saved as a new version of the note.
    EXPECT_EQ(r.body["properties"]["revision"], note_base);
  }
  // Without "userProps" the values are the patch.
  auto r = Call("PATCH", "/api/entities/note/" + note.id + "/properties",
                {{"baseRevision", note_base}, {"values", {{"owner", "Bo"}}}});
  // The base read at the start still passes, which confirms that no request in between moved the
  // revision.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(note.read(), "Bo");
}

TEST_F(EntityPatchRoutesTest, NoteRemovalsAndRetriedOperationIDs) {
  Entity note = MakeEntity("note");
  // Two properties are set so that removing one can be shown to leave the other in place.
  auto set = Patch(note, Revision(note), {{"owner", "Ann"}, {"effort", 3}});
  ASSERT_EQ(set.status, 200) << set.body;
  // A null removes the key; the set operation still carries the new "updated".
  const Json base = Revision(note);
  // A generated ID cannot meet a result stored for an earlier operation, which would be answered
  // in place of this removal.
  const std::string op = "op-remove-" + core::GenerateID();
  auto removed = Call("PATCH", "/api/entities/note/" + note.id + "/properties",
                      {{"baseRevision", base}, {"operationId", " " + op + " "}, {"userProps", {{"owner", nullptr}}}});
  // This request sends the operation ID with a space on either side and the retry sends it bare.
  // The two match only because the ID is trimmed.
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto doc = filesys::ReadDocument(note.id);
  EXPECT_FALSE(doc->Properties.contains("owner"));
  EXPECT_EQ(doc->Properties.value("effort", 0), 3);
  EXPECT_FALSE(doc->Properties.value("updated", "").empty());
  // The same operation id again, from the revision it left: the worker answers the stored
  // result and changes nothing more.
  const Json after = Revision(note);
  auto again = Call("PATCH", "/api/entities/note/" + note.id + "/properties",
                    {{"baseRevision", after}, {"operationId", op}, {"userProps", {{"owner", "again"}}}});
  // The retry is answered with 200 although its body asks for another owner. The revision and the
  // missing "owner" below show that this body was not applied.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Revision(note), after);
  EXPECT_FALSE(filesys::ReadDocument(note.id)->Properties.contains("owner"));

  // An audio block takes "caption" besides the user keys, and its document's "updated"
  // moves with it.
  Entity audio = MakeEntity("audio");
  // The part before the colon is the document's ID, and the part after it, cut out further down,
  // is the block's.
  const std::string doc_id = audio.id.substr(0, audio.id.find(':'));
  auto r = Patch(audio, Revision(audio), {{"caption", "Intro"}, {"src", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto voice = filesys::ReadDocument(doc_id);
  const model::Block* blk = model::FindBlockByID(*voice, audio.id.substr(audio.id.find(':') + 1));
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(blk->Properties.value("caption", ""), "Intro");
  EXPECT_FALSE(blk->Properties.contains("src"));
  // The two defaults differ on purpose: if both stamps were missing, "" and "?" would still
  // compare unequal and the check would fail.
  EXPECT_EQ(voice->Properties.value("updated", ""), blk->Properties.value("updated", "?"));
  EXPECT_EQ(Patch(audio, Revision(audio), {{"_x", 1}}).body["error"], "property is readonly: _x");
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

TEST_F(EntityPatchRoutesTest, StoreRulesOfMindMapsAnnotationsAndTasks) {
  // A mind map clamps a negative count and names a blank name.
  Entity mind = MakeEntity("mindmap");
  auto r = Patch(mind, Revision(mind), {{"name", "  "}, {"nodeCount", -3}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Looked up in the store, because the blank name and the count of -3 are corrected on the way
  // in: the name becomes the default title and the count 0.
  auto stored = index::findEntityPDFMindmap(mind.id);
  EXPECT_EQ(stored->Name, "思维导图");
  EXPECT_EQ(stored->NodeCount, 0);

  // An annotation patch stamps the annotation it changes and no other of the same PDF.
  Entity changed = MakeEntity("annotation"), other = MakeEntity("annotation");
  // Read before the other annotation is patched. It is used as a base after that patch, which
  // works only if the revision belongs to the single annotation and not to the whole PDF.
  const Json other_base = Revision(other);
  // The title is trimmed. The tag text is split at the comma and loses its leading "#", so "#a, b"
  // becomes the tags "a" and "b", each with an empty colour.
  r = Patch(changed, Revision(changed), {{"title", " New "}, {"tags", "#a, b"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["properties"]["userProps"]["title"], "New");
  EXPECT_EQ(r.body["properties"]["userProps"]["tags"],
            Json::array({Json{{"name", "a"}, {"color", ""}}, Json{{"name", "b"}, {"color", ""}}}));
  EXPECT_EQ(Revision(other), other_base);
  EXPECT_EQ(Patch(other, other_base, {{"note", "still mine"}}).status, 200);

  // A calendar base must read as an integer; a task at revision 0 takes any integer.
  Entity task = MakeEntity("calendarEvent");
  // "one" is not a number, and the answer is a conflict that carries the current revision, not a
  // complaint about a malformed request.
  auto stale = Patch(task, "one", {{"title", "x"}});
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.body["currentRevision"], Revision(task));
}

// Calls the record update directly and not over HTTP, with a database definition built here, so
// the field rules can be set case by case.
TEST_F(EntityPatchRoutesTest, PDFRecordWriteBack) {
  // Called for its effect: it makes sure that a state is saved for the fixture's PDF before its
  // revision is compared.
  Entity pdf = MakeEntity("pdf");
  database::databaseConfig db = database::defaultDatabaseConfig();
  database::databaseFieldConfig status, stage;
  status.ID = "status";
  status.Name = "Status";
  status.Type = "select";
  status.Origin = "user";
  status.Writable = true;
  status.Default = "inbox";
  // A copy of `status`, so `stage` is also a writable user field of type "select". Only the ID and
  // the default are changed, and the display name stays the same.
  stage = status;
  stage.ID = "stage";
  stage.Default = nullptr;
  // A "status" field in the default definition would compete with the one built here, so any such
  // field is taken out before the new one is added.
  db.Fields.erase(std::remove_if(db.Fields.begin(), db.Fields.end(),
                                 [](const auto& f) { return f.ID == "status"; }),
                  db.Fields.end());
  // The order matters: `stage` ends up last and `status` just before it, and the lines that clear
  // the defaults further down find them by those positions.
  db.Fields.push_back(status);
  db.Fields.push_back(stage);
  const auto catalog = database::loadDatabaseTagCatalog();

  // One case for each way a value is turned down: a field that comes from the index, a title that
  // is blank after trimming, and a name that the definition does not have.
  struct Case {
    Json values;
    std::string error;
  } refused[] = {
      {{{"owner", "Ann"}}, "indexed field is readonly: owner"},
      {{{"title", "  "}}, "title cannot be empty"},
      {{{"nope", 1}}, "unknown field: nope"},
  };
  for (const Case& c : refused) {
    auto rec = database::updatePDFDatabaseRecord(id_, c.values, catalog, db);
    ASSERT_FALSE(rec) << c.values.dump();
    EXPECT_EQ(rec.error().message, c.error);
  }
  // The field and its value are fine here, so the refusal can only come from the PDF that does not
  // exist.
  EXPECT_FALSE(database::updatePDFDatabaseRecord("no-such-pdf", {{"stage", "x"}}, catalog, db));

  const std::string before = filesys::CurrentPDFStateRevision(id_);
  // One update that goes to two places: the title renames the resource, while "status" and "stage"
  // are saved among the PDF's own properties. The checks below look in both.
  auto rec = database::updatePDFDatabaseRecord(id_, {{"title", " Renamed "}, {"status", ""}, {"stage", "read"}},
                                               catalog, db);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->ID, "pdf:" + id_);
  EXPECT_EQ(rec->Title, "Renamed");
  EXPECT_EQ(rec->Values["status"], "inbox");  // the custom property over the record's own
  EXPECT_EQ(rec->Values["stage"], "read");
  EXPECT_EQ(index::GetResource(id_)->Name, "Renamed");
  auto props = filesys::LoadPDFProperties(id_);
  EXPECT_EQ((*props)["status"], "inbox");  // blank: the field's default
  EXPECT_NE(filesys::CurrentPDFStateRevision(id_), before);
  db.Fields.back().Default = nullptr;
  // Clearing this default is what changes the outcome: a blank status has no "inbox" to fall back
  // on now and gets the built-in value checked below. The default of `stage` was already null.
  db.Fields[db.Fields.size() - 2].Default = nullptr;
  // A single space counts as blank, just as the empty string did in the update above.
  ASSERT_TRUE(database::updatePDFDatabaseRecord(id_, {{"status", " "}}, catalog, db));
  EXPECT_EQ((*filesys::LoadPDFProperties(id_))["status"], "未整理");

  // Spaces around the record ID are ignored, but the prefix must be in lower case and something
  // must follow it. "pdf:" alone therefore names no resource, and neither does an ID without the
  // prefix.
  struct IDCase {
    std::string record;
    std::optional<std::string> resource;
  } ids[] = {{"pdf:abc", "abc"}, {"  pdf:abc  ", "abc"}, {"pdf:", std::nullopt}, {"abc", std::nullopt},
             {"PDF:abc", std::nullopt}};
  for (const IDCase& c : ids) EXPECT_EQ(database::pdfDatabaseRecordResourceID(c.record), c.resource) << c.record;
}

}  // namespace
}  // namespace tarnwick::api
