// The flashcard routes over HTTP: status codes and texts, the card filter and the review
// queue's limit, the dirty marks each write leaves, deck deletion through the trash and
// back, smart batches, and the download header.
#include <gtest/gtest.h>

#include "api/cards/cards.h"
#include "api/workspace_fixture.h"
#include "cards/deck_store.h"
#include "http/request.h"
#include "support/sqlite_rows.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

class CardRoutesTest : public WorkspaceTest {
 protected:
  // The card store is set up after the workspace it lives in. A fatal failure here keeps the test
  // body from running against a store that is not ready.
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto st = cards::InitCardStore();
    ASSERT_TRUE(st) << st.error().message;
  }
  // Returns the id the server chose. The status is checked with EXPECT because gtest's fatal
  // ASSERT macros work only in functions that return void; a failed creation shows up as an empty
  // id.
  std::string Deck(const std::string& name) {
    auto r = Call("POST", "/api/card-decks", {{"name", name}, {"sourceType", "manual"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["deck"].value("id", "");
  }
  // With an id given the card is stored under it, which lets a test name its cards and predict
  // their order. Without one the server makes up an id, and the returned value is the only way to
  // learn it.
  std::string NewCard(const std::vector<std::string>& decks, const std::string& front, const std::string& id = "") {
    Json card{{"front", front}};
    if (!id.empty()) card["id"] = id;
    auto r = Call("POST", "/api/cards", {{"card", card}, {"deckIds", decks}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["card"].value("id", "");
  }
  // Reads the database file itself and keeps only the marks of cards. Sorting by entity id gives
  // the rows a fixed order, on which the check of the first row relies.
  std::vector<tarnwick::testing::SqlRow> Marks() {
    return tarnwick::testing::QueryRows(filesys::DataDir() / "indexes" / "workspace.db",
                                        "SELECT entity_id, entity_type, database_id, dirty_reason FROM dirty_entities "
                                        "WHERE entity_type = 'card' ORDER BY entity_id");
  }
  std::string Reason(const std::string& id) {
    for (const auto& row : Marks()) {
      if (row[0] == id) return row[3];
    }
    return "<none>";
  }
  std::vector<std::string> Fronts(const Json& cards) {
    std::vector<std::string> out;
    for (const Json& c : cards) out.push_back(c.value("front", ""));
    return out;
  }
  // Takes a snapshot of what three tables hold for a deck. Each row is tagged with its kind and
  // sorted by kind and id, so two snapshots can be compared as plain vectors. The stored JSON is
  // part of the row, so a changed memory or log shows up, not just a missing one.
  std::vector<tarnwick::testing::SqlRow> DeckRows(const std::string& deck) {
    return tarnwick::testing::QueryRows(
        filesys::DataDir() / "indexes" / "workspace.db",
        "SELECT 'card', card_id, card_json FROM cards WHERE deck_id = '" + deck +
            "' UNION ALL SELECT 'memory', card_id, memory_json FROM card_memories WHERE deck_id = '" + deck +
            "' UNION ALL SELECT 'log', log_id, log_json FROM card_review_logs WHERE deck_id = '" + deck + "' ORDER BY 1, 2");
  }
};

TEST(CardRouteHelpers, QueryFlagsIntegersAndDisposition) {
  // Case and surrounding spaces do not matter, but the whole word must match, so "yess" is false.
  // "on" is false as well, which the deck deletion test uses to keep a deck's cards.
  for (auto [text, want] : {std::pair{"YES", true}, {" True ", true}, {"1", true}, {"on", false}, {"2", false},
                            {"", false}, {"yess", false}}) {
    EXPECT_EQ(http::parseBoolQuery(text), want) << text;
  }
  EXPECT_EQ(http::QueryInteger(" 12 "), 12);
  EXPECT_EQ(http::QueryInteger("+3"), 3);
  EXPECT_EQ(http::QueryInteger("-4"), -4);
  // These must give no value at all, not a partial one such as 1 from "1.5" or "1 2". Twenty nines
  // exceed the 64-bit range and are refused instead of being cut down to fit.
  for (const char* bad : {"", "1.5", "x", "99999999999999999999", "+-1", "1 2"}) {
    EXPECT_FALSE(http::QueryInteger(bad)) << bad;
  }

  // The header carries the name twice. In the quoted form separators, quotes and control
  // characters turn into underscores, while the starred form keeps the full name percent-encoded.
  // "a/b:c.apkg" becomes a_b_c.apkg in the first and a%2Fb:c.apkg in the second. The row with CR
  // and LF shows that neither form can break the header into a second line.
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"a/b:c.apkg", "attachment; filename=\"a_b_c.apkg\"; filename*=UTF-8''a%2Fb:c.apkg"},
      {"物理.apkg", "attachment; filename=\"物理.apkg\"; filename*=UTF-8''%E7%89%A9%E7%90%86.apkg"},
      {"x\r\nSet-Cookie: y=1.apkg",
       "attachment; filename=\"x__Set-Cookie_ y=1.apkg\"; filename*=UTF-8''x%0D%0ASet-Cookie:%20y=1.apkg"},
      {"q\"t\x7f.apkg", "attachment; filename=\"q_t_.apkg\"; filename*=UTF-8''q%22t%7F.apkg"},
  };
  for (const Case& c : cases) EXPECT_EQ(ankiDownloadDisposition(c.name), c.want) << c.name;
}

TEST_F(CardRoutesTest, DecksAnswerWithThePartsCodesAndTexts) {
  const std::string deck = Deck("Physik");
  auto list = Call("GET", "/api/card-decks");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["decks"].size(), 2u);  // with the ungrouped deck

  // A body that is not an object, and a name that is not a string, are both refused as bad
  // requests.
  EXPECT_EQ(Call("POST", "/api/card-decks", Json::array()).status, 400);
  auto bad = Call("POST", "/api/card-decks", {{"name", 5}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.value("ok", true));

  // The type must be exactly "mindmap" once spaces are trimmed. "Mindmap" fails on its case, while
  // " mindmap " is accepted further down.
  for (const char* type : {"Mindmap", "pdf", ""}) {
    auto r = Call("POST", "/api/card-decks/default", {{"sourceType", type}, {"sourceId", "m1"}});
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_EQ(r.body["error"], "only mindmap can create default card deck");
  }
  // With the right type but no source id the request passes the type check and fails only later,
  // which is why this is a 500 and not a 400.
  auto blank_id = Call("POST", "/api/card-decks/default", {{"sourceType", "mindmap"}, {"sourceId", ""}});
  EXPECT_EQ(blank_id.status, 500);
  EXPECT_EQ(blank_id.body["error"], "sourceType and sourceId required");
  auto made = Call("POST", "/api/card-decks/default", {{"sourceType", " mindmap "}, {"sourceId", "m1"}, {"name", "MM"}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The source decides which deck is meant, so asking again returns the first deck even though no
  // name is sent this time.
  auto same = Call("POST", "/api/card-decks/default", {{"sourceType", "mindmap"}, {"sourceId", "m1"}});
  EXPECT_EQ(same.body["deck"]["id"], made.body["deck"]["id"]);

  EXPECT_EQ(Call("GET", "/api/card-decks/nope").body["error"], "card deck not found");
  EXPECT_EQ(Call("GET", "/api/card-decks/nope").status, 404);
  auto renamed = Call("PUT", "/api/card-decks/" + deck, {{"name", "Chemie"}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["deck"]["name"], "Chemie");
  auto missing = Call("PUT", "/api/card-decks/nope", {{"name", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "card deck not found");

  // The second path decodes to an id with a leading space. The guard must recognise the ungrouped
  // deck in that spelling too, and with the flag to delete cards set; the deck is still there
  // afterwards.
  for (const char* path : {"/api/card-decks/deck-ungrouped", "/api/card-decks/%20deck-ungrouped?deleteCards=1"}) {
    auto r = Call("DELETE", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["error"], "ungrouped deck cannot be deleted");
  }
  EXPECT_EQ(Call("GET", "/api/card-decks/deck-ungrouped").status, 200);
}

TEST_F(CardRoutesTest, CardWritesLeaveTheirDirtyMarks) {
  const std::string a = Deck("A"), b = Deck("B");
  const std::string c1 = NewCard({a}, "one", "c1");
  const std::string c2 = NewCard({a}, "two", "c2");
  EXPECT_EQ(Reason(c1), "card-create");
  // Compares the whole row, whose third column, the database id, is empty for cards. "c1" comes
  // first because the marks are sorted by id.
  EXPECT_EQ(Marks().front(), (tarnwick::testing::SqlRow{"c1", "card", "", "card-create"}));

  auto updated = Call("PUT", "/api/cards/c1", {{"card", {{"front", "one!"}}}, {"deckIds", {a}}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["card"]["front"], "one!");
  EXPECT_EQ(Reason("c1"), "card-update");
  // An update of an id no card has writes it as a creation would.
  auto fresh = Call("PUT", "/api/cards/c9", {{"card", {{"front", "nine"}}}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // A card sent without decks is placed in the ungrouped deck, so it still belongs to one.
  EXPECT_EQ(fresh.body["card"]["deckIds"], Json::array({"deck-ungrouped"}));
  EXPECT_EQ(Call("PUT", "/api/cards/c1", {{"card", 3}}).status, 400);

  ASSERT_EQ(Call("POST", "/api/cards/batch-move", {{"cardIds", {c1, c2}}, {"fromDeckId", a}, {"toDeckId", b}}).status, 200);
  EXPECT_EQ(Reason(c1), "card-move");
  EXPECT_EQ(Reason(c2), "card-move");
  EXPECT_EQ(Call("POST", "/api/cards/batch-move", {{"cardIds", "c1"}}).status, 400);

  // The mark has to outlive the card: the card is gone after this call, yet its row must be there
  // with the reason "card-delete".
  ASSERT_EQ(Call("DELETE", "/api/cards/c9?deleteReviewLogs=yes").status, 200);
  EXPECT_EQ(Reason("c9"), "card-delete");
  // An empty list is a success that does nothing, and the reply holds nothing but the ok flag.
  auto none = Call("POST", "/api/cards/batch-delete", {{"cardIds", Json::array()}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, (Json{{"ok", true}}));
  ASSERT_EQ(Call("POST", "/api/cards/batch-delete", {{"cardIds", {c1, c2}}, {"deleteReviewLogs", true}}).status, 200);
  // A batch has a reason of its own, distinct from the "card-delete" of a single deletion.
  EXPECT_EQ(Reason(c1), "card-batch-delete");
  EXPECT_EQ(Reason(c2), "card-batch-delete");
  for (const auto& row : Marks()) EXPECT_EQ(row[2], "") << row[0];
}

TEST_F(CardRoutesTest, ListingsFilterAndTheReviewQueue) {
  const std::string a = Deck("A"), b = Deck("B");
  // Sixty is ten more than the review queue's default of 50, so a queue that ignored its limit
  // would show in the counts below.
  for (int i = 0; i < 60; ++i) NewCard({a}, "a" + std::to_string(i));
  NewCard({b}, "only in b");

  // The path's deck wins over a "deckId" in the query.
  auto got = Call("GET", "/api/card-decks/" + a + "?deckId=" + b + "&limit=5&offset=2");
  ASSERT_EQ(got.status, 200);
  // The total counts the whole deck, although the limit cuts the listed cards to 5.
  EXPECT_EQ(got.body["deck"]["totalCards"], 60);
  EXPECT_EQ(got.body["cards"].size(), 5u);
  // In a listing a limit that is not a number is treated as if it were absent, so all 60 cards
  // come back. The review queue below handles the same input differently.
  EXPECT_EQ(Call("GET", "/api/card-decks/" + a + "?limit=x").body["cards"].size(), 60u);
  EXPECT_EQ(Fronts(Call("GET", "/api/cards?deckId=" + b).body["cards"]), std::vector<std::string>{"only in b"});
  EXPECT_EQ(Call("GET", "/api/cards?q=only%20in").body["cards"].size(), 1u);
  EXPECT_EQ(Call("GET", "/api/cards?limit=3").body["cards"].size(), 3u);

  // A missing, zero, negative or unreadable limit falls back to 50 in the queue, and both route
  // names behave alike. A valid limit such as 7 is taken as given.
  for (const char* limit : {"", "?limit=0", "?limit=-3", "?limit=abc"}) {
    for (const char* route : {"/review", "/due-cards"}) {
      auto q = Call("GET", "/api/card-decks/" + a + route + limit);
      ASSERT_EQ(q.status, 200) << route << limit;
      EXPECT_EQ(q.body["cards"].size(), 50u) << route << limit;
    }
  }
  EXPECT_EQ(Call("GET", "/api/card-decks/" + a + "/review?limit=7").body["cards"].size(), 7u);

  const std::string id = got.body["cards"][0].value("id", "");
  // Both route names must accept the same body and answer with the card's log and memory. The deck
  // is part of the request, since memories and logs are stored per deck.
  for (const char* route : {"/review", "/grade"}) {
    auto r = Call("POST", "/api/cards/" + id + route, {{"deckId", a}, {"rating", "skilled"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["log"]["cardId"], id);
    EXPECT_EQ(r.body["memory"]["cardId"], id);
  }
  // The rating is a number here where the requests above send a word, and no deck is named.
  EXPECT_EQ(Call("POST", "/api/cards/" + id + "/review", {{"rating", 4}}).status, 400);
}

TEST_F(CardRoutesTest, ADeckDeletedAndRestoredGivesItsRowsBack) {
  const std::string deck = Deck("Physik");
  for (const char* id : {"k1", "k2", "k3"}) NewCard({deck}, id, id);
  ASSERT_EQ(Call("POST", "/api/cards/k2/review", {{"deckId", deck}, {"rating", "fuzzy"}}).status, 200);
  const auto before = DeckRows(deck);
  // Three cards, three memories and one log from the review make seven rows. Creating a card thus
  // also writes its memory, and without the review no log would be there to lose.
  ASSERT_EQ(before.size(), 7u);

  ASSERT_EQ(Call("DELETE", "/api/card-decks/" + deck + "?deleteCards=YES").status, 200);
  EXPECT_EQ(Call("GET", "/api/card-decks/" + deck).status, 404);
  auto listed = Call("GET", "/api/trash?kind=cardDeck");
  ASSERT_EQ(listed.body["items"].size(), 1u) << listed.body;
  const Json item = listed.body["items"][0];
  // The trash entry says "3 cards", the number deleted along with the deck.
  EXPECT_EQ(item["description"], "3 张卡片");
  EXPECT_EQ(item["title"], "Physik");

  auto plan = Call("POST", "/api/trash/restore-plan", {{"ids", {item["id"]}}});
  EXPECT_EQ(plan.body["ok"], true) << plan.body;
  auto restored = Call("POST", "/api/trash/restore", {{"ids", {item["id"]}}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The restored rows must equal the snapshot in their JSON as well, so the progress made in the
  // review survives the trip through the trash.
  EXPECT_EQ(DeckRows(deck), before);
  EXPECT_EQ(Call("GET", "/api/card-decks/" + deck).body["cards"].size(), 3u);

  // Kept cards move to the ungrouped deck and come back out of it.
  ASSERT_EQ(Call("DELETE", "/api/card-decks/" + deck + "?deleteCards=on").status, 200);
  // "on" does not count as true, so the cards were kept and moved here instead of going to the
  // trash.
  EXPECT_EQ(Call("GET", "/api/card-decks/deck-ungrouped").body["cards"].size(), 3u);
  auto kept = Call("GET", "/api/trash?kind=cardDeck");
  // The text now adds that the cards were moved to the ungrouped deck on deletion. The first item
  // is the right one because the earlier entry has been restored.
  EXPECT_EQ(kept.body["items"][0]["description"], "3 张卡片，删除时已移到未归入卡包");
  ASSERT_EQ(Call("POST", "/api/trash/restore", {{"ids", {kept.body["items"][0]["id"]}}}).status, 200);
  // The restore has to move the cards, not copy them, so the ungrouped deck must be empty again.
  EXPECT_EQ(Call("GET", "/api/card-decks/deck-ungrouped").body["cards"].size(), 0u);
  EXPECT_EQ(Call("GET", "/api/card-decks/" + deck).body["cards"].size(), 3u);
}

TEST_F(CardRoutesTest, AnkiDownload) {
  const std::string deck = Deck("物理 a/b:c");
  NewCard({deck}, "front", "k1");
  // This reply is a binary package whose headers matter, so it is fetched as a raw response
  // instead of through Call.
  tarnwick::testing::HttpRequest req;
  req.target = "/api/card-decks/" + deck + "/export/anki";
  auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-anki-package");
  // The slash and the colon of the deck's name are underscores in both forms here. The name is
  // therefore cleaned before it reaches the header helper, which on its own would have kept the
  // slash as %2F in the starred form.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"物理 a_b_c.apkg\"; filename*=UTF-8''%E7%89%A9%E7%90%86%20a_b_c.apkg");
  // These four bytes open a ZIP file, which is what an Anki package is. Member names are stored
  // uncompressed in a ZIP, so the collection's name can be found by a plain search.
  EXPECT_TRUE(r.body.starts_with("PK\x03\x04"));
  EXPECT_NE(r.body.find("collection.anki2"), std::string::npos);

  // Literal segments rank above the deck's own routes; a missing or trashed deck is a 404.
  ASSERT_EQ(Call("DELETE", "/api/card-decks/" + deck).status, 200);
  for (const std::string& id : {deck, std::string("nope")}) {
    auto gone = Call("GET", "/api/card-decks/" + id + "/export/anki");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["error"], "card deck not found");
  }
}

TEST_F(CardRoutesTest, ImagesLeaveWithTheLastCardThatNamesThem) {
  const fs::path dir = filesys::DataDir() / "card-assets";
  fs::create_directories(dir);
  // The files need not be real images; only whether they exist is checked.
  for (const char* name : {"old.png", "new.png", "shared.png", "deck.png"}) (void)core::AtomicWriteFile(dir / name, "png");
  // A card refers to its file by the asset URL, and the last part of that URL is the file name in
  // the directory.
  auto image_card = [&](const std::string& deck, const std::string& id, const std::string& image) {
    auto r = Call("POST", "/api/cards",
                  {{"card", {{"id", id}, {"front", id}, {"imageData", "/api/card-assets/" + image}}}, {"deckIds", {deck}}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const std::string a = Deck("A"), b = Deck("B");
  image_card(a, "c1", "old.png");
  // Two cards in different decks name the same file, so deleting only one of them must not remove
  // it.
  image_card(a, "c2", "shared.png");
  image_card(b, "c3", "shared.png");
  image_card(b, "c4", "deck.png");

  // An update that keeps its image removes nothing; one that replaces it removes the old file.
  auto same = Call("PUT", "/api/cards/c1", {{"card", {{"front", "x"}, {"imageData", "/api/card-assets/old.png"}}}, {"deckIds", {a}}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_TRUE(fs::exists(dir / "old.png"));
  ASSERT_EQ(Call("PUT", "/api/cards/c1", {{"card", {{"front", "x"}, {"imageData", "/api/card-assets/new.png"}}}, {"deckIds", {a}}}).status, 200);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_EQ(Reason("c1"), "card-update");

  // A file another card still names stays.
  ASSERT_EQ(Call("DELETE", "/api/cards/c2").status, 200);
  // "c2" is gone, but "c3" in the other deck still refers to the file.
  EXPECT_TRUE(fs::exists(dir / "shared.png"));
  // A deck trashed with its cards keeps their files until the entry is purged.
  ASSERT_EQ(Call("DELETE", "/api/card-decks/" + b + "?deleteCards=true").status, 200);
  // The trashed deck can still be restored, and its cards would then need their pictures. The
  // files therefore count as in use even though no live card names them.
  EXPECT_TRUE(fs::exists(dir / "deck.png"));
  EXPECT_TRUE(fs::exists(dir / "shared.png"));
  auto listed = Call("GET", "/api/trash?kind=cardDeck");
  ASSERT_EQ(listed.body["items"].size(), 1u);
  auto purged = Call("POST", "/api/trash/delete", {{"ids", {listed.body["items"][0]["id"]}}});
  ASSERT_EQ(purged.status, 200) << purged.body;
  // The purge removes the last reference to both files. "new.png" stays because "c1" in the other
  // deck still names it.
  EXPECT_FALSE(fs::exists(dir / "deck.png"));
  EXPECT_FALSE(fs::exists(dir / "shared.png"));
  EXPECT_TRUE(fs::exists(dir / "new.png"));
}

TEST_F(CardRoutesTest, SmartBatchOverHTTP) {
  // Cards are told apart by the smartCardKey in their locator, which may be a string or, as in the
  // second card, a number. The source title is empty, so the deck gets the default name checked
  // below.
  Json batch{{"sourceType", "note"}, {"sourceId", "doc-1"}, {"sourceTitle", ""},
             {"cards", {{{"front", "q1"}, {"sourceLocator", {{"smartCardKey", "a"}}}},
                        {{"front", "q2"}, {"sourceLocator", {{"smartCardKey", 7}}}}}}};
  auto first = Call("POST", "/api/cards/smart-batch", batch);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["created"], 2);
  EXPECT_EQ(first.body["updated"], 0);
  EXPECT_EQ(first.body["deck"]["name"], "智闪卡");
  auto second = Call("POST", "/api/cards/smart-batch", batch);
  ASSERT_EQ(second.status, 200);
  // Sending the same batch again finds both cards by their keys and updates them in place. The id
  // compared below belongs to the card with the numeric key, which must match just as the string
  // does.
  EXPECT_EQ(second.body["created"], 0);
  EXPECT_EQ(second.body["updated"], 2);
  EXPECT_EQ(second.body["cards"][1]["id"], first.body["cards"][1]["id"]);
  EXPECT_EQ(Reason(first.body["cards"][0].value("id", "")), "smart-card-batch");

  // Each body passes the check that stops the one before it, so the rows also fix the order: first
  // the source, then the cards, then the key of a card.
  for (auto [body, error] : {std::pair{Json{{"sourceType", "note"}}, "sourceType and sourceId required"},
                             std::pair{Json{{"sourceType", "n"}, {"sourceId", "d"}}, "cards required"},
                             std::pair{Json{{"sourceType", "n"}, {"sourceId", "d"}, {"cards", {{{"front", "x"}}}}},
                                       "sourceLocator.smartCardKey required"}}) {
    auto r = Call("POST", "/api/cards/smart-batch", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], error);
  }
  // A wrong type for the cards is a bad request as well, not an empty batch.
  EXPECT_EQ(Call("POST", "/api/cards/smart-batch", {{"cards", "x"}}).status, 400);
}

}  // namespace
}  // namespace tarnwick::api::testing
