// The trash routes over real HTTP on a temporary data directory: the list with its
// defaults and bounds, one entry's detail by kind, and the check with and without repair.
#include <gtest/gtest.h>

#include "api/shell/routes.h"
#include "support/http_client.h"
#include "trash_fixture.h"

namespace tarnwick::trash::testing {
namespace {

class TrashRoutesTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    router_ = api::SetupRouter();
    server_ = std::make_unique<tarnwick::testing::TestServer>(*router_);
  }
  void TearDown() override {
    // The server goes before the base fixture, so no request is served while the state below it is
    // taken down.
    server_.reset();
    TrashTest::TearDown();
  }

  struct Reply {
    int status;
    std::string text;
    core::Json body;
    core::OrderedJson ordered;  // in the reply's own key order
  };
  // Sends one request and parses the reply twice: body for comparing values by key, ordered for
  // comparing the encoded key order. A reply that is not JSON fails the test, yet Call still
  // returns, with empty JSON in place of the parsed forms.
  Reply Call(std::string method, std::string target, std::string body = {}) {
    tarnwick::testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // This must look at body before the move below empties it.
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    tarnwick::testing::HttpResponse res = tarnwick::testing::Send("127.0.0.1", server_->port(), r);
    auto j = core::ParseJSON(res.body);
    // EXPECT, as a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(j) << res.body;
    auto o = core::ParseOrderedJSON(res.body);
    return {res.status, res.body, j ? *j : core::Json(), o ? *o : core::OrderedJson()};
  }

  // Declared before server_, which is built on it: members are destroyed in reverse order, so the
  // router outlives the server.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<tarnwick::testing::TestServer> server_;
};

TEST_F(TrashRoutesTest, TheListAppliesTheListingsDefaultsAndBounds) {
  // A limit that is no number is not an error; it falls back to 100.
  Reply empty = Call("GET", "/api/trash?limit=abc");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text, R"({"ok":true,"items":[],"counts":{"all":0},"total":0,"offset":0,"limit":100})");

  for (int i = 0; i < 3; ++i) {
    // Item 1 is the tag, items 0 and 2 are notes, each a second newer than the one before.
    TrashEntry e = Entry("e" + std::to_string(i), i == 1 ? "tag" : "note", "T" + std::to_string(i),
                         "2025-01-01T00:00:0" + std::to_string(i) + "Z");
    e.Subtype = "sub";
    e.SearchText = "hidden search text";
    ASSERT_TRUE(AppendTrashEntry(e));
  }
  // The limit decodes to " 1 " and reads as 1. The total counts the two notes, while the counts
  // ignore the kind filter and cover all three entries.
  Reply page = Call("GET", "/api/trash?kind=note&limit=%201%20&offset=99999999999999999999999");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body["total"], 2);
  EXPECT_EQ(page.body["limit"], 1);
  EXPECT_EQ(page.body["offset"], INT64_MAX) << "a number beyond the range saturates";
  EXPECT_EQ(page.body["items"], core::Json::array());
  EXPECT_EQ(page.body["counts"], core::Json::parse(R"({"all":3,"note":2,"tag":1})"));

  // Ascending titles put T0 before T2, so a page of one holds e0; newest first would give e2.
  Reply first = Call("GET", "/api/trash?kind=note&limit=1&sort=title&direction=asc");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(core::EncodeJSON(first.ordered["items"]),
            R"([{"id":"e0","kind":"note","subtype":"sub","title":"T0","sourceId":"src-e0","deletedAt":"2025-01-01T00:00:00Z"}])")
      << "index fields under their names, the search text left out";
}

TEST_F(TrashRoutesTest, TheDetailShowsTheEntryAndItsSnapshotByKind) {
  Reply missing = Call("GET", "/api/trash/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, R"({"ok":false,"error":"trash entry not found"})");

  struct Case {
    const char* name;
    TrashEntry entry;
    const char* item;  // the reply's "item"
  };
  // Gives every case a stored group and creation time. Neither text is in an expected item, so a
  // reply that copies them from the entry fails.
  auto with = [](TrashEntry e, std::string subtype, std::string description = {}) {
    e.Subtype = std::move(subtype);
    e.Description = std::move(description);
    e.GroupID = "stored group";
    e.CreatedAt = "stored time";
    return e;
  };
  // Expected values come from the snapshot: three cards give "3 张卡片", " mm " is trimmed to the
  // group id "mm", and a blank map name becomes a placeholder title. When the snapshot does not
  // decode, even the stored subtype "s" is left out.
  const Case cases[] = {
      {"a note shows its notebook, not the stored subtype",
       with(Entry("n", "note", "Note", "D", R"({"notebookId":" nb-1 ","document":{}})"), "index subtype"),
       R"({"id":"n","kind":"note","subtype":"nb-1","title":"Note","sourceId":"src-n","deletedAt":"D"})"},
      {"a snapshot that does not decode keeps six fields", with(Entry("x", "note", "X", "D", "{"), "s", "desc"),
       R"({"id":"x","kind":"note","title":"X","description":"desc","sourceId":"src-x","deletedAt":"D"})"},
      {"a card deck counts its cards",
       with(Entry("c", "cardDeck", "Deck", "D",
                  R"({"store":{"deck":{"sourceType":"pdf","createdAt":"C","updatedAt":"U"},"cards":[{},{},{}]},"deleteCards":true})"),
            ""),
       R"({"id":"c","kind":"cardDeck","subtype":"pdf","title":"Deck","description":"3 张卡片","sourceId":"src-c","deletedAt":"D","createdAt":"C","updatedAt":"U"})"},
      {"a mind-map card without map name",
       with(Entry("m", "mindmapCard", "Card", "D", R"({"mindmapId":" mm ","mindmapName":"  ","node":{"createdAt":"C"}})"), ""),
       R"({"id":"m","kind":"mindmapCard","subtype":"noteMindmapCard","title":"Card","description":"来自：未命名思维导图","sourceId":"src-m","groupId":"mm","groupTitle":"未命名思维导图","deletedAt":"D","createdAt":"C"})"},
      {"a tag shows its style", with(Entry("t", "tag", "Tag", "D", R"({"tag":{"id":"t","name":"Tag","style":"pill"}})"), ""),
       R"({"id":"t","kind":"tag","subtype":"pill","title":"Tag","sourceId":"src-t","deletedAt":"D"})"},
  };
  for (const Case& c : cases) {
    // The returned entry carries the snapshot as stored, which can differ from the text passed in,
    // so the reply is compared with this one.
    auto stored = AppendTrashEntry(c.entry);
    ASSERT_TRUE(stored) << c.name;
    Reply r = Call("GET", "/api/trash/" + c.entry.ID);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(core::EncodeJSON(r.ordered["item"]), c.item) << c.name;
    EXPECT_EQ(core::EncodeJSON(r.ordered["snapshot"]), stored->Snapshot) << c.name;
  }
}

TEST_F(TrashRoutesTest, TheCheckRepairsOnlyWhenAsked) {
  // No entry has the id "stray", so the check reports its folder as orphaned.
  WriteFile(TrashResourceDir() / "stray" / "f.pdf", "kept");
  // Only a JSON true asks for the repair: a missing body, broken JSON, the string "yes" and false
  // all just report, and still answer 200.
  for (const char* body : {"", "not json", R"({"fix": "yes"})", R"({"fix": false})"}) {
    Reply r = Call("POST", "/api/trash/check", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body["report"]["ok"], false) << body;
    EXPECT_EQ(r.body["report"]["issues"][0]["fixed"], false) << body;
    EXPECT_TRUE(fs::exists(TrashResourceDir() / "stray")) << body;
  }
  // The key is matched in any letter case.
  Reply fixed = Call("POST", "/api/trash/check", R"({"FIX": true})");
  ASSERT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body["report"]["issues"][0]["code"], "orphan_files");
  EXPECT_EQ(fixed.body["report"]["issues"][0]["fixed"], true);
  Reply clean = Call("POST", "/api/trash/check");
  // With nothing to report, "issues" is null and not an empty array.
  EXPECT_EQ(clean.text, R"({"ok":true,"report":{"ok":true,"issues":null}})");

  // The older trash file is read only while there is no index, so the index has to go before the
  // broken file can make the migration fail.
  fs::remove(TrashIndexPath());
  WriteFile(TrashFilePath(), "[");
  Reply failed = Call("POST", "/api/trash/check", R"({"fix": true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["ok"], false);
  EXPECT_EQ(failed.body["report"]["issues"][0]["code"], "index_migration_failed");
  // A failure still carries the report, and its first message doubles as the error.
  EXPECT_EQ(failed.body["error"], failed.body["report"]["issues"][0]["message"]);
}

}  // namespace
}  // namespace tarnwick::trash::testing
