#include "cards/deck_store.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "cards/card_relations.h"
#include "core/unicode.h"
#include "index/workspace_index.h"

namespace tarnwick::cards {

using index::IndexLease;

void CardStoreMutex::lock() {
  if (HeldByThisThread()) {
    std::fputs("card store lock taken twice by one thread\n", stderr);
    std::abort();
  }
  mu_.lock();
  owner_.store(std::this_thread::get_id());
}

void CardStoreMutex::unlock() {
  owner_.store(std::thread::id{});
  mu_.unlock();
}

CardStoreMutex& cardStoreMutex() {
  static CardStoreMutex mu;
  return mu;
}

namespace {
constexpr std::string_view kDeckNotFoundCode = "card_deck_not_found";
}

core::Error cardStoreClosed() { return core::MakeError("sql: connection is already closed"); }

core::Error deckNotFound() { return core::MakeError("card deck not found", std::string(kDeckNotFoundCode)); }

bool isDeckNotFound(const core::Error& e) { return e.Has(kDeckNotFoundCode); }

core::Result<IndexLease> cardLease() {
  if (!index::IndexOpen()) return core::Fail(cardStoreClosed());
  auto lease = index::UseIndex();
  if (!lease) return core::Fail(cardStoreClosed());
  return lease;
}

namespace {

std::string columnText(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// NULL for a blank text, else the text unchanged.
void bindEmptyToNil(SQLite::Statement& q, int i, const std::string& v) {
  if (core::TrimSpace(v).empty()) q.bind(i);
  else q.bind(i, v);
}

void bindTextOrNull(SQLite::Statement& q, int i, const std::string& v) {
  if (v.empty()) q.bind(i);
  else q.bind(i, v);
}

std::string firstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!core::TrimSpace(*v).empty()) return *v;
  }
  return {};
}

template <class T>
std::vector<T> parsedRows(const IndexLease& lease, const std::string& sql, std::string_view deck_id,
                          core::Result<T> (*read)(const core::Json&)) {
  std::vector<T> out;
  auto q = lease.Prepare(sql);
  q->bind(1, std::string(deck_id));
  while (q->executeStep()) {
    auto col = q->getColumn(0);
    if (col.isNull()) continue;
    auto json = core::ParseJSON(col.getString());
    if (!json) continue;
    auto rec = read(*json);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

// One row of a store's table as the save compares it.
struct StoredRow {
  std::string json;
  std::string stamp;
};

std::unordered_map<std::string, StoredRow> storedRows(const IndexLease& lease, const std::string& sql,
                                                      const std::string& deck_id) {
  std::unordered_map<std::string, StoredRow> out;
  auto q = lease.Prepare(sql);
  q->bind(1, deck_id);
  while (q->executeStep()) out[columnText(*q, 0)] = StoredRow{columnText(*q, 1), columnText(*q, 2)};
  return out;
}

core::Error duplicateKey(std::string_view table, std::string_view columns) {
  return core::MakeError("UNIQUE constraint failed: " + std::string(table) + "." + std::string(columns));
}

}  // namespace

core::Result<CardDeckStore> loadCardDeckStoreTx(const IndexLease& lease, std::string_view raw_id) {
  const std::string id(core::TrimSpace(raw_id));
  CardDeckStore store;
  try {
    std::string deck_json, updated;
    {
      auto q = lease.Prepare("SELECT deck_json, updated_at FROM card_decks WHERE id = ?");
      q->bind(1, id);
      if (!q->executeStep()) return core::Fail(deckNotFound());
      deck_json = columnText(*q, 0);
      updated = columnText(*q, 1);
    }
    auto json = core::ParseJSON(deck_json);
    if (!json) return core::Fail(core::Wrap(json.error(), "decode card deck " + id));
    auto deck = DeckFromJSON(*json);
    if (!deck) return core::Fail(core::Wrap(deck.error(), "decode card deck " + id));
    store.Deck = std::move(*deck);
    store.Deck.Name = normalizeDeckName(store.Deck.Name);
    store.Deck.AnkiPackage = normalizeAnkiPackageSpec(store.Deck.Name, std::move(store.Deck.AnkiPackage));
    store.SchemaVersion = 2;
    store.UpdatedAt = updated;
    store.Cards = parsedRows<Card>(
        lease, "SELECT card_json FROM cards WHERE deck_id = ? ORDER BY updated_at ASC, card_id ASC", id, CardFromJSON);
    for (Card& c : store.Cards) ensureCardAnkiFields(c);
    store.Memories = parsedRows<CardMemory>(
        lease, "SELECT memory_json FROM card_memories WHERE deck_id = ? ORDER BY card_id ASC", id, MemoryFromJSON);
    store.ReviewLogs = parsedRows<ReviewLog>(
        lease, "SELECT log_json FROM card_review_logs WHERE deck_id = ? ORDER BY reviewed_at ASC, log_id ASC", id,
        ReviewLogFromJSON);
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  return store;
}

core::Result<std::vector<CardDeckStore>> listAllCardDeckStoresTx(const IndexLease& lease) {
  std::vector<std::string> ids;
  try {
    auto q = lease.Prepare(
        "SELECT id FROM card_decks WHERE deleted = 0 OR deleted IS NULL ORDER BY updated_at DESC, name ASC, id ASC");
    while (q->executeStep()) ids.push_back(columnText(*q, 0));
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  std::vector<CardDeckStore> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto store = loadCardDeckStoreTx(lease, id);
    if (!store || store->Deck.Deleted) continue;
    out.push_back(std::move(*store));
  }
  return out;
}

core::Result<std::vector<std::string>> decksHoldingCardTx(const IndexLease& lease, std::string_view card_id) {
  std::vector<std::string> out;
  try {
    auto q = lease.Prepare(
        "SELECT d.id FROM cards c JOIN card_decks d ON d.id = c.deck_id "
        "WHERE c.card_id = ? AND (d.deleted = 0 OR d.deleted IS NULL) "
        "ORDER BY d.updated_at DESC, d.name ASC, d.id ASC");
    q->bind(1, std::string(card_id));
    while (q->executeStep()) out.push_back(columnText(*q, 0));
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  return out;
}

core::Status saveCardDeckStoreTx(const IndexLease& lease, CardDeckStore& store, CardChanges* changes) {
  if (store.SchemaVersion < 1) store.SchemaVersion = 2;
  store.UpdatedAt = CardTimeNow();
  const CardDeck& deck = store.Deck;
  const std::string& id = deck.ID;

  // Encode everything first, refusing repeated keys as the tables' keys would.
  struct Row {
    std::string key, card_id, json, stamp;
  };
  std::vector<Row> cards, memories, logs;
  std::unordered_set<std::string> seen;
  for (const Card& c : store.Cards) {
    if (!seen.insert(c.ID).second) return core::Fail(duplicateKey("cards", "deck_id, cards.card_id"));
    cards.push_back({c.ID, c.ID, EncodeRecord(ToJSON(c)), c.UpdatedAt});
  }
  seen.clear();
  for (const CardMemory& m : store.Memories) {
    if (!seen.insert(m.CardID).second) return core::Fail(duplicateKey("card_memories", "deck_id, card_memories.card_id"));
    memories.push_back({m.CardID, m.CardID, EncodeRecord(ToJSON(m)), firstNonBlank({&m.LastReviewedAt, &m.DueAt, &store.UpdatedAt})});
  }
  seen.clear();
  for (const ReviewLog& l : store.ReviewLogs) {
    if (!seen.insert(l.ID).second) return core::Fail(duplicateKey("card_review_logs", "deck_id, card_review_logs.log_id"));
    logs.push_back({l.ID, l.CardID, EncodeRecord(ToJSON(l)), l.ReviewedAt});
  }
  const std::string deck_json = EncodeRecord(ToJSON(deck));

  return index::Guard([&]() -> core::Status {
    // What the relations read of the deck: its name and whether it is live.
    bool deck_changed = true;
    {
      auto q = lease.Prepare("SELECT name, deleted FROM card_decks WHERE id = ?");
      q->bind(1, id);
      if (q->executeStep()) {
        deck_changed = columnText(*q, 0) != deck.Name || (q->getColumn(1).getInt64() != 0) != deck.Deleted;
      }
    }
    {
      auto q = lease.Prepare(
          "INSERT INTO card_decks (id, name, source_type, source_id, source_name, is_default, color, deleted, "
          "created_at, updated_at, deck_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, source_type = excluded.source_type, "
          "source_id = excluded.source_id, source_name = excluded.source_name, is_default = excluded.is_default, "
          "color = excluded.color, deleted = excluded.deleted, created_at = excluded.created_at, "
          "updated_at = excluded.updated_at, deck_json = excluded.deck_json");
      q->bind(1, id);
      q->bind(2, deck.Name);
      bindEmptyToNil(*q, 3, deck.SourceType);
      bindEmptyToNil(*q, 4, deck.SourceID);
      bindEmptyToNil(*q, 5, deck.SourceName);
      q->bind(6, deck.IsDefault ? 1 : 0);
      bindEmptyToNil(*q, 7, deck.Color);
      q->bind(8, deck.Deleted ? 1 : 0);
      bindTextOrNull(*q, 9, deck.CreatedAt);
      bindTextOrNull(*q, 10, store.UpdatedAt);
      q->bind(11, deck_json);
      q->exec();
    }

    // Each table: rows no longer in the store go, rows that differ are written whole.
    struct Table {
      const char* select;
      const char* remove;
      const char* upsert;
      std::vector<Row>* rows;
      bool card_rows;
    };
    const Table tables[] = {
        {"SELECT card_id, card_json, updated_at FROM cards WHERE deck_id = ?",
         "DELETE FROM cards WHERE deck_id = ? AND card_id = ?",
         "INSERT OR REPLACE INTO cards (deck_id, card_id, card_json, updated_at) VALUES (?, ?, ?, ?)", &cards, true},
        {"SELECT card_id, memory_json, updated_at FROM card_memories WHERE deck_id = ?",
         "DELETE FROM card_memories WHERE deck_id = ? AND card_id = ?",
         "INSERT OR REPLACE INTO card_memories (deck_id, card_id, memory_json, updated_at) VALUES (?, ?, ?, ?)",
         &memories, false},
        {"SELECT log_id, log_json, reviewed_at FROM card_review_logs WHERE deck_id = ?",
         "DELETE FROM card_review_logs WHERE deck_id = ? AND log_id = ?",
         "INSERT OR REPLACE INTO card_review_logs (deck_id, log_id, card_id, log_json, reviewed_at) "
         "VALUES (?, ?, ?, ?, ?)",
         &logs, false},
    };
    for (const Table& t : tables) {
      auto stored = storedRows(lease, t.select, id);
      const bool is_log = t.rows == &logs;
      for (const Row& r : *t.rows) {
        auto it = stored.find(r.key);
        if (it != stored.end()) {
          const bool same = it->second.json == r.json && it->second.stamp == r.stamp;
          stored.erase(it);
          if (same) continue;
        }
        auto q = lease.Prepare(t.upsert);
        int i = 1;
        q->bind(i++, id);
        q->bind(i++, r.key);
        if (is_log) q->bind(i++, r.card_id);
        q->bind(i++, r.json);
        bindTextOrNull(*q, i++, r.stamp);
        q->exec();
        if (t.card_rows && changes) changes->card_ids.insert(r.key);
      }
      for (const auto& [key, row] : stored) {
        auto q = lease.Prepare(t.remove);
        q->bind(1, id);
        q->bind(2, key);
        q->exec();
        if (t.card_rows && changes) changes->card_ids.insert(key);
      }
    }

    if (changes) {
      // The deck's place in the listings moved: the cards it shares with other decks may
      // take their relations from another copy now. A renamed or deleted deck changes the
      // relations of all its cards.
      auto q = lease.Prepare(
          deck_changed ? "SELECT card_id FROM cards WHERE deck_id = ?"
                       : "SELECT c.card_id FROM cards c WHERE c.deck_id = ?1 AND EXISTS "
                         "(SELECT 1 FROM cards o WHERE o.card_id = c.card_id AND o.deck_id <> ?1)");
      q->bind(1, id);
      while (q->executeStep()) changes->card_ids.insert(columnText(*q, 0));
    }
    return {};
  });
}

core::Status deleteCardDeckStoreTx(const IndexLease& lease, std::string_view raw_id, CardChanges* changes) {
  const std::string id(raw_id);
  return index::Guard([&]() -> core::Status {
    if (changes) {
      auto q = lease.Prepare("SELECT card_id FROM cards WHERE deck_id = ?");
      q->bind(1, id);
      while (q->executeStep()) changes->card_ids.insert(columnText(*q, 0));
    }
    for (const char* sql : {"DELETE FROM cards WHERE deck_id = ?", "DELETE FROM card_memories WHERE deck_id = ?",
                            "DELETE FROM card_review_logs WHERE deck_id = ?", "DELETE FROM card_decks WHERE id = ?"}) {
      auto q = lease.Prepare(sql);
      q->bind(1, id);
      q->exec();
    }
    return {};
  });
}

core::Result<CardDeckStore> loadCardDeckStore(std::string_view deck_id) {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  return loadCardDeckStoreTx(*lease, deck_id);
}

core::Result<std::vector<CardDeckStore>> listAllCardDeckStores() {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  return listAllCardDeckStoresTx(*lease);
}

core::Status commitDeckStores(const std::vector<CardDeckStore*>& saves, const std::vector<std::string>& deletes,
                              CardChanges* changes) {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  CardChanges local;
  for (CardDeckStore* s : saves) {
    if (auto st = saveCardDeckStoreTx(*lease, *s, &local); !st) return st;
  }
  for (const std::string& id : deletes) {
    if (auto st = deleteCardDeckStoreTx(*lease, id, &local); !st) return st;
  }
  if (auto st = tx->Commit(); !st) return st;
  if (changes) changes->merge(local);
  return {};
}

core::Status saveCardDeckStore(CardDeckStore& store, CardChanges* changes) {
  return commitDeckStores({&store}, {}, changes);
}

core::Status deleteCardDeckStore(std::string_view deck_id, CardChanges* changes) {
  return commitDeckStores({}, {std::string(deck_id)}, changes);
}

core::Status ensureUngroupedDeckStore() {
  auto store = loadCardDeckStore(kUngroupedDeckID);
  if (!store) {
    if (!isDeckNotFound(store.error())) return core::Fail(store.error());
    CardDeckStore fresh;
    fresh.Deck = ungroupedDeck(CardTimeNow());
    return saveCardDeckStore(fresh);
  }
  const auto legacy = [](const std::string& s) { return core::TrimSpace(s) == "未分组"; };
  // The load already turns the name "未分组" into the current label, so the stored row is
  // what tells whether the older label is still written.
  std::string stored_name;
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    if (auto st = index::Guard([&]() -> core::Status {
          auto q = lease->Prepare("SELECT name FROM card_decks WHERE id = ?");
          q->bind(1, std::string(kUngroupedDeckID));
          if (q->executeStep()) stored_name = columnText(*q, 0);
          return {};
        }); !st) {
      return st;
    }
  }
  if (!legacy(stored_name) && !legacy(store->Deck.SourceName)) return {};
  store->Deck.Name = std::string(kUngroupedDeckName);
  store->Deck.SourceName = std::string(kUngroupedDeckName);
  store->Deck.AnkiPackage = normalizeAnkiPackageSpec(store->Deck.Name, std::move(store->Deck.AnkiPackage));
  return saveCardDeckStore(*store);
}

core::Status InitCardStore() {
  if (!index::IndexOpen()) return core::Fail(cardStoreClosed());
  return ensureUngroupedDeckStore();
}

core::Result<CardDeckStore> ExportCardDeckStore(std::string_view deck_id) {
  CardStoreLock lock(cardStoreMutex());
  return loadCardDeckStore(deck_id);
}

core::Status RestoreCardDeckStore(bool take_back, CardDeckStore store) {
  CardStoreLock lock(cardStoreMutex());
  std::vector<CardDeckStore*> saves;
  CardDeckStore ungrouped;
  if (take_back && !store.Cards.empty()) {
    if (auto loaded = loadCardDeckStore(kUngroupedDeckID)) {
      ungrouped = std::move(*loaded);
      std::unordered_set<std::string> ids;
      for (const Card& c : store.Cards) ids.insert(c.ID);
      std::erase_if(ungrouped.Cards, [&](const Card& c) { return ids.contains(c.ID); });
      std::erase_if(ungrouped.Memories, [&](const CardMemory& m) { return ids.contains(m.CardID); });
      std::erase_if(ungrouped.ReviewLogs, [&](const ReviewLog& l) { return ids.contains(l.CardID); });
      saves.push_back(&ungrouped);
    }
  }
  // Saved as given: the save stamps its own time.
  saves.push_back(&store);
  CardChanges changes;
  if (auto st = commitDeckStores(saves, {}, &changes); !st) return st;
  return reindexCardRelationsForLocked(changes);
}

}  // namespace tarnwick::cards
