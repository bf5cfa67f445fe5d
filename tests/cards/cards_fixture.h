// A fresh workspace database per test, with the card store started on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "cards/records.h"
#include "index/index_fixture.h"
#include "index/relation_queries.h"

namespace tarnwick::cards::testing {

// Base of the card tests: it starts the card store on a new index and offers helpers that build
// decks and cards, store them and read them back.
class CardsTest : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // Must come before InitCardStore, which fails when the database is not open.
    ASSERT_TRUE(index::InitIndex());
    auto st = InitCardStore();
    ASSERT_TRUE(st) << st.error().message;
  }

  // Builds the deck in memory only; MakeDeck is the helper that stores it.
  static CardDeck Deck(std::string name, std::string source_type = "manual") {
    CardDeck d;
    d.Name = std::move(name);
    d.SourceType = std::move(source_type);
    return d;
  }
  // Reports a failure without ending the test and returns an empty deck, since ASSERT cannot be
  // used in a function with a result.
  static CardDeck MakeDeck(const std::string& name) {
    auto d = CreateCardDeck(Deck(name));
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : CardDeck{};
  }
  static Card Basic(std::string front, std::string id = {}) {
    Card c;
    c.ID = std::move(id);
    c.Front = std::move(front);
    return c;
  }
  // Returns the card as stored. Tests that gave no id take it from here.
  static Card MakeCard(const std::vector<std::string>& decks, Card c) {
    auto made = CreateCard(decks, std::move(c));
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : Card{};
  }
  // Takes the store lock itself, so tests call it outside their own locked blocks.
  static CardDeckStore Load(std::string_view id) {
    CardStoreLock lock(cardStoreMutex());
    auto s = loadCardDeckStore(id);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : CardDeckStore{};
  }
  static std::vector<std::string> CardIDs(const CardDeckStore& s) {
    std::vector<std::string> out;
    for (const Card& c : s.Cards) out.push_back(c.ID);
    return out;
  }
  static std::vector<std::string> MemoryIDs(const CardDeckStore& s) {
    std::vector<std::string> out;
    for (const CardMemory& m : s.Memories) out.push_back(m.CardID);
    return out;
  }
  // The card family's rows, without their time stamps, in a fixed order.
  std::vector<index::testing::Row> CardRelationRows() const {
    // A missing doc or block reads as an empty string, and sorting by id lets two results be
    // compared directly.
    return Rows(
        "SELECT id, relation_type, source_type, source_id, IFNULL(source_doc_id,''), IFNULL(source_block_id,''), "
        "target_type, target_id, IFNULL(target_doc_id,''), IFNULL(target_block_id,''), title, metadata_json "
        "FROM relations WHERE relation_type IN ('card_deck','card_source','note_card','tag_card') ORDER BY id");
  }
};

}  // namespace tarnwick::cards::testing
