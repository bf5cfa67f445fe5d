/*
 * Keeps flash-card decks in SQLite, with one row for the deck and one for each card, memory and
 * review log, and turns those rows into CardDeckStore values and back. A load parses the rows and,
 * under the card-store lock, leaves a copy in a small cache; a save compares the new store with
 * that copy or with the stored text and writes the differences. The Tx functions work on a lease
 * the caller passes in, while the commit functions open the lease and transaction themselves. Ids
 * of touched cards gather in CardChanges, so that the card relations can be derived again after
 * the commit.
 */
#include "cards/deck_store.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "cards/card_relations.h"
#include "core/unicode.h"
#include "index/workspace_index.h"

namespace tarnwick::cards {

using index::IndexLease;

// The lock is not recursive: a second lock by the thread that holds it would wait on itself, so
// the process ends with a message instead.
void CardStoreMutex::lock() {
  if (HeldByThisThread()) {
    std::fputs("card store lock taken twice by one thread\n", stderr);
    std::abort();
  }
  mu_.lock();
  // Set after the mutex is gained, so a thread still waiting cannot overwrite the holder's id.
  owner_.store(std::this_thread::get_id());
}

void CardStoreMutex::unlock() {
  // Cleared while the mutex is still held; done after the release, it could wipe the id that the
  // next holder has just stored.
  owner_.store(std::thread::id{});
  mu_.unlock();
}

// One mutex serves the whole process. The local static is built at the first call, so other static
// initialisers can use it without depending on their order.
CardStoreMutex& cardStoreMutex() {
  static CardStoreMutex mu;
  return mu;
}

namespace {
constexpr std::string_view kDeckNotFoundCode = "card_deck_not_found";
}

core::Error cardStoreClosed() { return core::MakeError("sql: connection is already closed"); }

// The code travels with the message, so isDeckNotFound can recognise this error without comparing
// its wording.
core::Error deckNotFound() { return core::MakeError("card deck not found", std::string(kDeckNotFoundCode)); }

bool isDeckNotFound(const core::Error& e) { return e.Has(kDeckNotFoundCode); }

// The index may close between the open test and the taking of the lease, so both steps are checked
// and both report the same closed error.
core::Result<IndexLease> cardLease() {
  if (!index::IndexOpen()) return core::Fail(cardStoreClosed());
  auto lease = index::UseIndex();
  if (!lease) return core::Fail(cardStoreClosed());
  return lease;
}

namespace {

// Reads a NULL column as empty text, which undoes bindTextOrNull. Column numbers here start at 0,
// while bind positions start at 1.
std::string columnText(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// NULL for a blank text, else the text unchanged.
void bindEmptyToNil(SQLite::Statement& q, int i, const std::string& v) {
  // A bind with a position alone binds NULL. The trim serves the test only: " red " is stored with
  // its spaces, and "  " becomes NULL.
  if (core::TrimSpace(v).empty()) q.bind(i);
  else q.bind(i, v);
}

// Tests for no characters at all, without trimming, so a text of one space is stored as it is,
// where bindEmptyToNil would store NULL.
void bindTextOrNull(SQLite::Statement& q, int i, const std::string& v) {
  if (v.empty()) q.bind(i);
  else q.bind(i, v);
}

// Gives the first value that is more than white space, untrimmed: from "", " " and "b " comes "b
// ". Empty text comes back when all are blank. Pointers spare copying the values that are passed
// over.
std::string firstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!core::TrimSpace(*v).empty()) return *v;
  }
  return {};
}

// Reads one JSON column per row. A NULL, a text that does not parse and a record that `read`
// refuses are each left out and set `skipped`. The flag is not cleared here, so one flag can
// gather the result of several calls.
template <class T>
std::vector<T> parsedRows(const IndexLease& lease, const std::string& sql, std::string_view deck_id,
                          core::Result<T> (*read)(const core::Json&), bool& skipped) {
  std::vector<T> out;
  auto q = lease.Prepare(sql);
  q->bind(1, std::string(deck_id));
  while (q->executeStep()) {
    auto col = q->getColumn(0);
    std::optional<T> rec;
    if (!col.isNull()) {
      if (auto json = core::ParseJSON(col.getString())) {
        if (auto r = read(*json)) rec = std::move(*r);
      }
    }
    if (rec) out.push_back(std::move(*rec));
    else skipped = true;
  }
  return out;
}

// One row of a store's table as the save compares it.
struct StoredRow {
  // The record's text exactly as stored; equality with a fresh encoding means the row needs no
  // write.
  std::string json;
  // The row's time column, with NULL read as empty. It is compared apart from the text because it
  // can be derived from other values, as it is for memories.
  std::string stamp;
};

// The query must give key, text and time in that order and take the deck id as its one parameter.
std::unordered_map<std::string, StoredRow> storedRows(const IndexLease& lease, const std::string& sql,
                                                      const std::string& deck_id) {
  std::unordered_map<std::string, StoredRow> out;
  auto q = lease.Prepare(sql);
  q->bind(1, deck_id);
  while (q->executeStep()) out[columnText(*q, 0)] = StoredRow{columnText(*q, 1), columnText(*q, 2)};
  return out;
}

// Builds the message SQLite itself would give. The caller writes the later columns with their
// table: "cards" and "deck_id, cards.card_id" give "UNIQUE constraint failed: cards.deck_id,
// cards.card_id".
core::Error duplicateKey(std::string_view table, std::string_view columns) {
  return core::MakeError("UNIQUE constraint failed: " + std::string(table) + "." + std::string(columns));
}

// The last stores loaded or saved, as the tables hold them, so that a one-card write
// neither parses its deck again nor encodes the rows it left alone. Guarded by the
// card-store lock: only its holder reads or changes it, and every write of a deck's rows
// drops the deck's entry first (a saved store comes back once its transaction committed).
// An entry holds while the connection is the one it was read on and no other connection
// has committed to the file since (SQLite's data_version).
struct CachedStore {
  // The connection generation at the time of caching; a reopened database has another one, and the
  // entry then no longer holds.
  uint64_t connection = 0;
  // SQLite's counter is comparable only within one connection, which is why it is checked together
  // with the generation above.
  int64_t data_version = 0;
  // The clock value of the last hit or insert; the smallest one marks the entry to evict.
  uint64_t used = 0;
  CardDeckStore store;
};
// Bounds memory, since each entry holds a whole deck with its cards, memories and logs.
constexpr std::size_t kCachedStores = 16;
std::unordered_map<std::string, CachedStore> g_cache;
// Counts uses, not time: each hit and each insert takes the next number, so no two entries share
// one.
uint64_t g_cache_clock = 0;

// A thread without the lock passes the cache by: its lookups miss, its loads go to the tables, and
// what it loads is not kept.
bool cacheUsable() { return cardStoreMutex().HeldByThisThread(); }

// This number moves when another connection commits, but not for writes made on this one. That is
// why the write functions here must drop the deck's entry themselves.
int64_t dataVersion(const IndexLease& lease) {
  auto q = lease.Prepare("PRAGMA data_version");
  return q->executeStep() ? q->getColumn(0).getInt64() : -1;
}

// The pointer leads into the cache entry and lasts until that entry is erased or replaced, so do
// not keep it across a save or another load. An entry that no longer holds is erased on the way
// and counts as a miss.
const CardDeckStore* cachedStore(const IndexLease& lease, const std::string& id) {
  if (!cacheUsable()) return nullptr;
  auto it = g_cache.find(id);
  if (it == g_cache.end()) return nullptr;
  if (it->second.connection != index::ConnectionGeneration() || it->second.data_version != dataVersion(lease)) {
    g_cache.erase(it);
    return nullptr;
  }
  it->second.used = ++g_cache_clock;
  return &it->second.store;
}

void cacheStore(const IndexLease& lease, CardDeckStore store) {
  if (!cacheUsable()) return;
  // Room is made only for a new deck, since replacing an entry does not grow the map. With 16
  // entries last used at 3 to 18, a seventeenth deck pushes out the one at 3.
  if (g_cache.size() >= kCachedStores && !g_cache.contains(store.Deck.ID)) {
    auto oldest = g_cache.begin();
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    g_cache.erase(oldest);
  }
  // The id is copied first because the next statement moves the store away, and the right side of
  // an assignment is evaluated before the index on the left.
  const std::string id = store.Deck.ID;
  g_cache[id] = CachedStore{index::ConnectionGeneration(), dataVersion(lease), ++g_cache_clock, std::move(store)};
}

// Drops the deck's entry, handing it back when it still held.
std::optional<CardDeckStore> takeCachedStore(const IndexLease& lease, const std::string& id) {
  std::optional<CardDeckStore> out;
  // The const is cast away to move the deck out instead of copying it. That leaves a hollow entry,
  // which the erase on the next line removes.
  if (const CardDeckStore* s = cachedStore(lease, id)) out = std::move(*const_cast<CardDeckStore*>(s));
  g_cache.erase(id);
  return out;
}

// Saved stores wait here until their transaction commits.
std::vector<CardDeckStore> g_saved_in_transaction;

}  // namespace


// Gives read access without a copy when the deck is cached; otherwise the loaded store goes into
// `holder` and the pointer leads there. The caller must keep `holder` alive and stop using the
// pointer before anything changes the cache.
core::Result<const CardDeckStore*> viewCardDeckStoreTx(const IndexLease& lease, std::string_view raw_id,
                                                       CardDeckStore& holder) {
  try {
    if (const CardDeckStore* cached = cachedStore(lease, std::string(core::TrimSpace(raw_id)))) return cached;
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  auto loaded = loadCardDeckStoreTx(lease, raw_id);
  if (!loaded) return core::Fail(loaded.error());
  holder = std::move(*loaded);
  return &holder;
}

// An unreadable deck record fails the load, while an unreadable card, memory or log is left out
// and the rest is returned. The result is the caller's own copy, so changing it does not touch the
// cache.
core::Result<CardDeckStore> loadCardDeckStoreTx(const IndexLease& lease, std::string_view raw_id) {
  const std::string id(core::TrimSpace(raw_id));
  CardDeckStore store;
  try {
    if (const CardDeckStore* cached = cachedStore(lease, id)) return *cached;
    std::string deck_json, updated;
    {
      auto q = lease.Prepare("SELECT deck_json, updated_at FROM card_decks WHERE id = ?");
      q->bind(1, id);
      if (!q->executeStep()) return core::Fail(deckNotFound());
      deck_json = columnText(*q, 0);
      updated = columnText(*q, 1);
    }
    auto json = core::ParseJSON(deck_json);
    // The wrap puts the deck id into the message, so a failure names the damaged row.
    if (!json) return core::Fail(core::Wrap(json.error(), "decode card deck " + id));
    auto deck = DeckFromJSON(*json);
    if (!deck) return core::Fail(core::Wrap(deck.error(), "decode card deck " + id));
    store.Deck = std::move(*deck);
    // The name is settled first because the package spec on the next line is worked out from it.
    store.Deck.Name = normalizeDeckName(store.Deck.Name);
    store.Deck.AnkiPackage = normalizeAnkiPackageSpec(store.Deck.Name, std::move(store.Deck.AnkiPackage));
    store.SchemaVersion = 2;
    // Taken from the column, which carries the time of the last write to the deck, not from the
    // deck's JSON.
    store.UpdatedAt = updated;
    // Shared by the three reads below, so one unreadable row in any of the tables keeps the store
    // out of the cache.
    bool skipped = false;
    // The id breaks ties between equal times, which makes the order the same on each load.
    // loadedForm sorts by the same keys and must change along with these queries.
    store.Cards = parsedRows<Card>(
        lease, "SELECT card_json FROM cards WHERE deck_id = ? ORDER BY updated_at ASC, card_id ASC", id, CardFromJSON,
        skipped);
    // loadDeckCardTx and loadedForm take the same step, so a card looks the same whichever way it
    // was read.
    for (Card& c : store.Cards) ensureCardAnkiFields(c);
    store.Memories = parsedRows<CardMemory>(
        lease, "SELECT memory_json FROM card_memories WHERE deck_id = ? ORDER BY card_id ASC", id, MemoryFromJSON,
        skipped);
    store.ReviewLogs = parsedRows<ReviewLog>(
        lease, "SELECT log_json FROM card_review_logs WHERE deck_id = ? ORDER BY reviewed_at ASC, log_id ASC", id,
        ReviewLogFromJSON, skipped);
    // A store missing rows it could not read is no picture of the tables: the next save
    // must see those rows to drop them.
    if (!skipped) cacheStore(lease, store);
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  return store;
}

// The ids are gathered first and each deck is then loaded by itself. A deck that fails to load is
// left out, so one damaged record does not hide the others.
core::Result<std::vector<CardDeckStore>> listAllCardDeckStoresTx(const IndexLease& lease) {
  std::vector<std::string> ids;
  try {
    // Latest saved first, then by name and id. A NULL in `deleted` counts as live.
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
    // The query tested the column; this tests the flag in the deck's own record, and either one is
    // enough to leave the deck out.
    if (!store || store->Deck.Deleted) continue;
    out.push_back(std::move(*store));
  }
  return out;
}

// Uses the same order as listAllCardDeckStoresTx, so the first id belongs to the deck that the
// listing reaches first. The two ORDER BY clauses must stay alike.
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

namespace {

// Writes the deck's row (every column from the record) stamped with `saved_at`. Throws
// what SQLite throws.
void upsertDeckRowTx(const IndexLease& lease, const CardDeck& deck, const std::string& saved_at,
                     const std::string& deck_json) {
  // A known id is updated in place and a new one inserted; `excluded` stands for the values that
  // were offered. Each column must appear in both the insert list and the update list, or it would
  // keep its old value on a later save.
  auto q = lease.Prepare(
      "INSERT INTO card_decks (id, name, source_type, source_id, source_name, is_default, color, deleted, "
      "created_at, updated_at, deck_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, source_type = excluded.source_type, "
      "source_id = excluded.source_id, source_name = excluded.source_name, is_default = excluded.is_default, "
      "color = excluded.color, deleted = excluded.deleted, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, deck_json = excluded.deck_json");
  q->bind(1, deck.ID);
  q->bind(2, deck.Name);
  bindEmptyToNil(*q, 3, deck.SourceType);
  bindEmptyToNil(*q, 4, deck.SourceID);
  bindEmptyToNil(*q, 5, deck.SourceName);
  q->bind(6, deck.IsDefault ? 1 : 0);
  bindEmptyToNil(*q, 7, deck.Color);
  q->bind(8, deck.Deleted ? 1 : 0);
  bindTextOrNull(*q, 9, deck.CreatedAt);
  // The time of this write, not a time from the record: it is what moves the deck to the front of
  // the listings.
  bindTextOrNull(*q, 10, saved_at);
  q->bind(11, deck_json);
  q->exec();
}

// A save moves the deck to the front of the listings: the cards it shares with other decks
// may take their relations from another copy now. A renamed or deleted deck changes the
// relations of all its cards.
void noteMovedDeckTx(const IndexLease& lease, const std::string& id, bool deck_changed, CardChanges& changes) {
  // Say the deck holds a and b, and another deck also holds b. A changed deck adds a and b, any
  // other save adds b alone. The query sees the rows as they stand now, so callers must note the
  // cards they removed themselves. `?1` appears twice but is bound once.
  auto q = lease.Prepare(deck_changed ? "SELECT card_id FROM cards WHERE deck_id = ?"
                                      : "SELECT c.card_id FROM cards c WHERE c.deck_id = ?1 AND EXISTS "
                                        "(SELECT 1 FROM cards o WHERE o.card_id = c.card_id AND o.deck_id <> ?1)");
  q->bind(1, id);
  while (q->executeStep()) changes.card_ids.insert(columnText(*q, 0));
}

// Parses a stored text into a record and drops the reason when that fails; callers treat an empty
// result as a row that cannot be used.
template <class T>
std::optional<T> readBack(const std::string& json, core::Result<T> (*read)(const core::Json&)) {
  auto j = core::ParseJSON(json);
  if (!j) return std::nullopt;
  auto r = read(*j);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The store a load would give after the save; none when a row would not read back.
template <class Cards, class Memories, class Logs>
std::optional<CardDeckStore> loadedForm(const CardDeckStore& store, const std::string& deck_json,
                                        const Cards& prior_cards, const Memories& prior_memories,
                                        const Logs& prior_logs,
                                        const std::unordered_map<std::string, std::string>& written_cards,
                                        const std::unordered_map<std::string, std::string>& written_memories,
                                        const std::unordered_map<std::string, std::string>& written_logs) {
  // Written records are parsed back from their text instead of copied, so that anything the
  // encoding changes shows here as it would after a load. Records left alone are moved out of the
  // prior store, which must not be read afterwards.
  CardDeckStore out;
  auto deck = readBack<CardDeck>(deck_json, DeckFromJSON);
  if (!deck) return std::nullopt;
  out.Deck = std::move(*deck);
  out.Deck.Name = normalizeDeckName(out.Deck.Name);
  out.Deck.AnkiPackage = normalizeAnkiPackageSpec(out.Deck.Name, std::move(out.Deck.AnkiPackage));
  out.SchemaVersion = 2;
  out.UpdatedAt = store.UpdatedAt;
  for (const Card& c : store.Cards) {
    if (auto w = written_cards.find(c.ID); w != written_cards.end()) {
      auto back = readBack<Card>(w->second, CardFromJSON);
      if (!back) return std::nullopt;
      ensureCardAnkiFields(*back);
      out.Cards.push_back(std::move(*back));
    } else {
      // A card missing from the written map was found equal to a prior record of the same id, so
      // `at` finds it. The same reasoning covers memories and logs below.
      out.Cards.push_back(std::move(*prior_cards.at(c.ID)));
    }
  }
  for (const CardMemory& m : store.Memories) {
    if (auto w = written_memories.find(m.CardID); w != written_memories.end()) {
      auto back = readBack<CardMemory>(w->second, MemoryFromJSON);
      if (!back) return std::nullopt;
      out.Memories.push_back(std::move(*back));
    } else {
      out.Memories.push_back(std::move(*prior_memories.at(m.CardID)));
    }
  }
  for (const ReviewLog& l : store.ReviewLogs) {
    if (auto w = written_logs.find(l.ID); w != written_logs.end()) {
      auto back = readBack<ReviewLog>(w->second, ReviewLogFromJSON);
      if (!back) return std::nullopt;
      out.ReviewLogs.push_back(std::move(*back));
    } else {
      out.ReviewLogs.push_back(std::move(*prior_logs.at(l.ID)));
    }
  }
  // The orders of the load's queries (texts compare byte by byte, as SQLite's do; an empty
  // stamp is stored as NULL, which sorts first like the empty text).
  std::sort(out.Cards.begin(), out.Cards.end(), [](const Card& a, const Card& b) {
    return std::tie(a.UpdatedAt, a.ID) < std::tie(b.UpdatedAt, b.ID);
  });
  std::sort(out.Memories.begin(), out.Memories.end(),
            [](const CardMemory& a, const CardMemory& b) { return a.CardID < b.CardID; });
  std::sort(out.ReviewLogs.begin(), out.ReviewLogs.end(), [](const ReviewLog& a, const ReviewLog& b) {
    return std::tie(a.ReviewedAt, a.ID) < std::tie(b.ReviewedAt, b.ID);
  });
  return out;
}

}  // namespace

// The caller's store is changed as well: it receives the new save time and, if it had none, a
// schema version. `changes` fills up as rows are written, before any commit, so a caller should
// pass on what it gathered only once the transaction has succeeded.
core::Status saveCardDeckStoreTx(const IndexLease& lease, CardDeckStore& store, CardChanges* changes) {
  if (store.SchemaVersion < 1) store.SchemaVersion = 2;
  store.UpdatedAt = CardTimeNow();
  const CardDeck& deck = store.Deck;
  const std::string& id = deck.ID;

  // Refuse repeated keys as the tables' keys would, before anything is written.
  {
    // The inserts below use OR REPLACE, so without this test a second record with the same key
    // would silently overwrite the first. The three kinds are checked apart, because a card and
    // its memory share an id by design. The views lead into the store, which is not changed
    // meanwhile.
    std::unordered_set<std::string_view> seen;
    for (const Card& c : store.Cards) {
      if (!seen.insert(c.ID).second) return core::Fail(duplicateKey("cards", "deck_id, cards.card_id"));
    }
    seen.clear();
    for (const CardMemory& m : store.Memories) {
      if (!seen.insert(m.CardID).second) return core::Fail(duplicateKey("card_memories", "deck_id, card_memories.card_id"));
    }
    seen.clear();
    for (const ReviewLog& l : store.ReviewLogs) {
      if (!seen.insert(l.ID).second) return core::Fail(duplicateKey("card_review_logs", "deck_id, card_review_logs.log_id"));
    }
  }
  const std::string deck_json = EncodeRecord(ToJSON(deck));
  // The time column of a memory is its last review, else its due time, else the time of the save.
  // A memory with neither gets a new stamp, and so a new row, when the save time differs from the
  // last.
  const auto memoryStamp = [](const CardMemory& m, const std::string& saved_at) {
    return firstNonBlank({&m.LastReviewedAt, &m.DueAt, &saved_at});
  };

  return index::Guard([&]() -> core::Status {
    // The rows as stored: from the cached store when it holds (compared as records, so
    // the rows left alone are never encoded), else read back and compared as text.
    std::optional<CardDeckStore> prior = takeCachedStore(lease, id);
    // Stays true for a deck that has no row yet, so all its cards are noted for their relations.
    bool deck_changed = true;
    if (prior) {
      // Name and deleted flag are the two deck values whose change concerns every card; a new
      // colour, for one, does not set this.
      deck_changed = prior->Deck.Name != deck.Name || prior->Deck.Deleted != deck.Deleted;
    } else {
      // Must run before the deck row is written below, or the new values would be compared with
      // themselves.
      auto q = lease.Prepare("SELECT name, deleted FROM card_decks WHERE id = ?");
      q->bind(1, id);
      if (q->executeStep()) {
        deck_changed = columnText(*q, 0) != deck.Name || (q->getColumn(1).getInt64() != 0) != deck.Deleted;
      }
    }
    // Written even when nothing in the deck differs, because the save time in it has moved.
    upsertDeckRowTx(lease, deck, store.UpdatedAt, deck_json);

    // Each table: rows no longer in the store go, rows that differ are written whole.
    // `same(i, key)` tells whether record i equals the stored row of that key.
    const auto sync = [&](const char* select, const char* remove, const char* upsert, std::size_t count,
                          auto&& keyOf, auto&& cardOf, auto&& encode, auto&& stampOf, auto&& priorKeys,
                          auto&& samePrior, bool card_rows, std::unordered_map<std::string, std::string>& written) {
      // One of these holds the keys known before the save, and each key met in the loop is taken
      // out. What remains is gone from the store. With a, b and c stored and a unchanged, b edited
      // and d new, the loop writes b and d and leaves c to be deleted.
      std::unordered_map<std::string, StoredRow> stored;
      std::unordered_set<std::string_view> prior_keys;
      if (prior) prior_keys = priorKeys();
      else stored = storedRows(lease, select, id);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& key = keyOf(i);
        std::string json;
        if (prior) {
          // The key is erased whether or not the record differs; otherwise an edited row would be
          // written and then deleted as gone.
          const bool had = prior_keys.erase(std::string_view(key)) > 0;
          // `had` is tested first because samePrior looks the record up with `at`, which throws
          // for an unknown key.
          if (had && samePrior(i)) continue;
          json = encode(i);
        } else {
          json = encode(i);
          auto it = stored.find(key);
          if (it != stored.end()) {
            // Worked out before the erase on the next line, which ends the life of the row that
            // `it` leads to.
            const bool same = it->second.json == json && it->second.stamp == stampOf(i);
            stored.erase(it);
            if (same) continue;
          }
        }
        auto q = lease.Prepare(upsert);
        // Review logs have one more column, the card id after the key, so positions are counted:
        // text and time are 3 and 4 for cards and memories, 4 and 5 for logs.
        int col = 1;
        q->bind(col++, id);
        q->bind(col++, key);
        if (const std::string* card = cardOf(i)) q->bind(col++, *card);
        q->bind(col++, json);
        bindTextOrNull(*q, col++, stampOf(i));
        q->exec();
        // Only the cards table passes true here: relations are derived from cards, and a new
        // memory or log changes none of them.
        if (card_rows && changes) changes->card_ids.insert(key);
        // Kept for loadedForm, which parses it back; moved only after the statement has run.
        written[key] = std::move(json);
      }
      std::vector<std::string> gone;
      if (prior) {
        for (std::string_view k : prior_keys) gone.emplace_back(k);
      }
      else for (const auto& [key, row] : stored) gone.push_back(key);
      for (const std::string& key : gone) {
        auto q = lease.Prepare(remove);
        q->bind(1, id);
        q->bind(2, key);
        q->exec();
        if (card_rows && changes) changes->card_ids.insert(key);
      }
    };
    // Tells sync that the table has no extra card id column.
    const auto none = [](std::size_t) -> const std::string* { return nullptr; };
    // The prior records by key, for the comparisons.
    // Keyed by views of the stored store's own ids (the ids of the records being saved
    // are looked up in it), which are moved out only once the comparisons are done.
    std::unordered_map<std::string_view, Card*> prior_cards;
    std::unordered_map<std::string_view, CardMemory*> prior_memories;
    std::unordered_map<std::string_view, ReviewLog*> prior_logs;
    if (prior) {
      // The pointers lead into the vectors of `prior`, so nothing may be added to or removed from
      // those until loadedForm is done.
      for (Card& c : prior->Cards) prior_cards.emplace(c.ID, &c);
      for (CardMemory& m : prior->Memories) prior_memories.emplace(m.CardID, &m);
      for (ReviewLog& l : prior->ReviewLogs) prior_logs.emplace(l.ID, &l);
    }
    std::unordered_map<std::string, std::string> written_cards, written_memories, written_logs;
    // Builds a new set for each table, so sync can erase keys from it while the map stays whole
    // for samePrior and loadedForm.
    const auto keysOf = [](const auto& map) {
      std::unordered_set<std::string_view> out;
      out.reserve(map.size());
      for (const auto& [k, v] : map) out.insert(k);
      return out;
    };

    // The select must give key, text and time, and the upsert must take deck, key, text and time
    // in that order, since sync binds by position.
    sync("SELECT card_id, card_json, updated_at FROM cards WHERE deck_id = ?",
         "DELETE FROM cards WHERE deck_id = ? AND card_id = ?",
         "INSERT OR REPLACE INTO cards (deck_id, card_id, card_json, updated_at) VALUES (?, ?, ?, ?)",
         store.Cards.size(), [&](std::size_t i) -> const std::string& { return store.Cards[i].ID; }, none,
         [&](std::size_t i) { return EncodeRecord(ToJSON(store.Cards[i])); },
         [&](std::size_t i) -> const std::string& { return store.Cards[i].UpdatedAt; },
         [&] { return keysOf(prior_cards); },
         [&](std::size_t i) { return *prior_cards.at(store.Cards[i].ID) == store.Cards[i]; }, true, written_cards);
    sync("SELECT card_id, memory_json, updated_at FROM card_memories WHERE deck_id = ?",
         "DELETE FROM card_memories WHERE deck_id = ? AND card_id = ?",
         "INSERT OR REPLACE INTO card_memories (deck_id, card_id, memory_json, updated_at) VALUES (?, ?, ?, ?)",
         store.Memories.size(), [&](std::size_t i) -> const std::string& { return store.Memories[i].CardID; }, none,
         [&](std::size_t i) { return EncodeRecord(ToJSON(store.Memories[i])); },
         [&](std::size_t i) { return memoryStamp(store.Memories[i], store.UpdatedAt); },
         [&] { return keysOf(prior_memories); },
         [&](std::size_t i) {
           // Equal records are not enough, because the time column can come from the save time.
           // Each side is therefore stamped with the time of its own save, and the row is left
           // alone when both record and stamp agree.
           const CardMemory& m = store.Memories[i];
           const CardMemory& p = *prior_memories.at(m.CardID);
           return p == m && memoryStamp(p, prior->UpdatedAt) == memoryStamp(m, store.UpdatedAt);
         },
         false, written_memories);
    sync("SELECT log_id, log_json, reviewed_at FROM card_review_logs WHERE deck_id = ?",
         "DELETE FROM card_review_logs WHERE deck_id = ? AND log_id = ?",
         "INSERT OR REPLACE INTO card_review_logs (deck_id, log_id, card_id, log_json, reviewed_at) "
         "VALUES (?, ?, ?, ?, ?)",
         store.ReviewLogs.size(), [&](std::size_t i) -> const std::string& { return store.ReviewLogs[i].ID; },
         [&](std::size_t i) -> const std::string* { return &store.ReviewLogs[i].CardID; },
         [&](std::size_t i) { return EncodeRecord(ToJSON(store.ReviewLogs[i])); },
         [&](std::size_t i) -> const std::string& { return store.ReviewLogs[i].ReviewedAt; },
         [&] { return keysOf(prior_logs); },
         [&](std::size_t i) { return *prior_logs.at(store.ReviewLogs[i].ID) == store.ReviewLogs[i]; }, false,
         written_logs);

    // Runs after the card rows are settled, so the query meets the cards the deck holds now; the
    // removed ones were noted by sync.
    if (changes) noteMovedDeckTx(lease, id, deck_changed, *changes);
    // What a load would give back, for the cache once the transaction commits: the rows
    // left alone as they were loaded, the written ones read back from their text, in the
    // load's order. Only when the prior rows were known as records.
    if (prior) {
      // Comes last because it moves records out of `prior`, which the comparisons above still
      // needed.
      auto saved = loadedForm(store, deck_json, prior_cards, prior_memories, prior_logs, written_cards,
                              written_memories, written_logs);
      // Held back until the commit: cached now, it would show rows that a failed transaction did
      // not store. Without a result the deck stays out of the cache, and the next load reads the
      // tables.
      if (saved) g_saved_in_transaction.push_back(std::move(*saved));
    }
    return {};
  });
}

core::Status deleteCardDeckStoreTx(const IndexLease& lease, std::string_view raw_id, CardChanges* changes) {
  const std::string id(raw_id);
  g_cache.erase(id);
  return index::Guard([&]() -> core::Status {
    // The card ids are read before the deletes, after which no row would tell which cards the deck
    // held.
    if (changes) {
      auto q = lease.Prepare("SELECT card_id FROM cards WHERE deck_id = ?");
      q->bind(1, id);
      while (q->executeStep()) changes->card_ids.insert(columnText(*q, 0));
    }
    // The deck's own row goes last. An id without rows deletes nothing and still succeeds.
    for (const char* sql : {"DELETE FROM cards WHERE deck_id = ?", "DELETE FROM card_memories WHERE deck_id = ?",
                            "DELETE FROM card_review_logs WHERE deck_id = ?", "DELETE FROM card_decks WHERE id = ?"}) {
      auto q = lease.Prepare(sql);
      q->bind(1, id);
      q->exec();
    }
    return {};
  });
}

// Reads the deck record alone, without its cards, memories or logs, and settles name and package
// spec just as the full load does.
core::Result<CardDeck> loadDeckRecordTx(const IndexLease& lease, std::string_view raw_id) {
  const std::string id(core::TrimSpace(raw_id));
  if (const CardDeckStore* cached = cachedStore(lease, id)) return cached->Deck;
  try {
    auto q = lease.Prepare("SELECT deck_json FROM card_decks WHERE id = ?");
    q->bind(1, id);
    if (!q->executeStep()) return core::Fail(deckNotFound());
    auto json = core::ParseJSON(columnText(*q, 0));
    if (!json) return core::Fail(core::Wrap(json.error(), "decode card deck " + id));
    auto deck = DeckFromJSON(*json);
    if (!deck) return core::Fail(core::Wrap(deck.error(), "decode card deck " + id));
    deck->Name = normalizeDeckName(deck->Name);
    deck->AnkiPackage = normalizeAnkiPackageSpec(deck->Name, std::move(deck->AnkiPackage));
    return std::move(*deck);
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
}

// An empty optional in a successful result means that the deck has no such card or that its row
// cannot be read; an error means that the query failed. A cached deck answers both ways, so a card
// missing there costs no query.
core::Result<std::optional<Card>> loadDeckCardTx(const IndexLease& lease, const std::string& deck_id,
                                                 const std::string& card_id) {
  if (const CardDeckStore* cached = cachedStore(lease, deck_id)) {
    for (const Card& c : cached->Cards) {
      if (c.ID == card_id) return std::optional<Card>(c);
    }
    return std::optional<Card>();
  }
  try {
    auto q = lease.Prepare("SELECT card_json FROM cards WHERE deck_id = ? AND card_id = ?");
    q->bind(1, deck_id);
    q->bind(2, card_id);
    if (!q->executeStep()) return std::optional<Card>();
    auto card = readBack<Card>(columnText(*q, 0), CardFromJSON);
    // A row whose record names another id is not the card a load would find under this id.
    if (!card || card->ID != card_id) return std::optional<Card>();
    ensureCardAnkiFields(*card);
    return card;
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
}

// Follows the rules of loadDeckCardTx: an absent or unreadable memory, or one whose record names
// another card, is an empty result and not an error.
core::Result<std::optional<CardMemory>> loadDeckMemoryTx(const IndexLease& lease, const std::string& deck_id,
                                                         const std::string& card_id) {
  if (const CardDeckStore* cached = cachedStore(lease, deck_id)) {
    if (const CardMemory* m = findCardMemory(*cached, card_id)) return std::optional<CardMemory>(*m);
    return std::optional<CardMemory>();
  }
  try {
    auto q = lease.Prepare("SELECT memory_json FROM card_memories WHERE deck_id = ? AND card_id = ?");
    q->bind(1, deck_id);
    q->bind(2, card_id);
    if (!q->executeStep()) return std::optional<CardMemory>();
    auto m = readBack<CardMemory>(columnText(*q, 0), MemoryFromJSON);
    if (!m || m->CardID != card_id) return std::optional<CardMemory>();
    return m;
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
}

// Writes the given rows without reading or comparing the rest of the deck. Drops run before puts,
// so a card named in both lists ends up stored.
core::Status writeDeckRowsTx(const IndexLease& lease, DeckRowChanges& rows, CardChanges* changes) {
  const std::string saved_at = CardTimeNow();
  const std::string& id = rows.deck.ID;
  // The rows written here are not put back into the cache; the next load under the lock fills it
  // again.
  g_cache.erase(id);
  return index::Guard([&]() -> core::Status {
    upsertDeckRowTx(lease, rows.deck, saved_at, EncodeRecord(ToJSON(rows.deck)));
    for (const std::string& card_id : rows.drop_cards) {
      auto q = lease.Prepare("DELETE FROM cards WHERE deck_id = ? AND card_id = ?");
      q->bind(1, id);
      q->bind(2, card_id);
      q->exec();
      if (changes) changes->card_ids.insert(card_id);
    }
    for (const std::string& card_id : rows.drop_memories) {
      auto q = lease.Prepare("DELETE FROM card_memories WHERE deck_id = ? AND card_id = ?");
      q->bind(1, id);
      q->bind(2, card_id);
      q->exec();
    }
    // Logs are removed by the card they belong to, not by their own ids, so one entry can take out
    // many rows.
    for (const std::string& card_id : rows.drop_logs_of_cards) {
      auto q = lease.Prepare("DELETE FROM card_review_logs WHERE deck_id = ? AND card_id = ?");
      q->bind(1, id);
      q->bind(2, card_id);
      q->exec();
    }
    for (const Card& c : rows.put_cards) {
      auto q = lease.Prepare("INSERT OR REPLACE INTO cards (deck_id, card_id, card_json, updated_at) VALUES (?, ?, ?, ?)");
      q->bind(1, id);
      q->bind(2, c.ID);
      q->bind(3, EncodeRecord(ToJSON(c)));
      bindTextOrNull(*q, 4, c.UpdatedAt);
      q->exec();
      if (changes) changes->card_ids.insert(c.ID);
    }
    for (const CardMemory& m : rows.put_memories) {
      auto q = lease.Prepare(
          "INSERT OR REPLACE INTO card_memories (deck_id, card_id, memory_json, updated_at) VALUES (?, ?, ?, ?)");
      q->bind(1, id);
      q->bind(2, m.CardID);
      q->bind(3, EncodeRecord(ToJSON(m)));
      // The same choice of time as memoryStamp in the save; the two must agree, or a later save
      // would find the column different and write the row again.
      bindTextOrNull(*q, 4, firstNonBlank({&m.LastReviewedAt, &m.DueAt, &saved_at}));
      q->exec();
    }
    for (const ReviewLog& l : rows.put_logs) {
      // A log id the deck already has fails the write, as a save of two such logs would.
      auto q = lease.Prepare(
          "INSERT INTO card_review_logs (deck_id, log_id, card_id, log_json, reviewed_at) VALUES (?, ?, ?, ?, ?)");
      q->bind(1, id);
      q->bind(2, l.ID);
      q->bind(3, l.CardID);
      q->bind(4, EncodeRecord(ToJSON(l)));
      bindTextOrNull(*q, 5, l.ReviewedAt);
      q->exec();
    }
    // The deck is taken as keeping its name and deleted flag, so besides the cards noted above
    // only those shared with other decks are added.
    if (changes) noteMovedDeckTx(lease, id, false, *changes);
    return {};
  });
}

// All the decks go into one transaction, and a failure in any of them returns before the commit.
core::Status commitDeckRows(std::vector<DeckRowChanges>& decks, CardChanges* changes) {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  // Gathered apart and merged after the commit, so that a failure leaves the caller's set as it
  // was.
  CardChanges local;
  for (DeckRowChanges& d : decks) {
    if (auto st = writeDeckRowsTx(*lease, d, &local); !st) return st;
  }
  if (auto st = tx->Commit(); !st) return st;
  if (changes) changes->merge(local);
  return {};
}

// Does not take the card-store lock. Without it the load works all the same, but goes past the
// cache.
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

// Saves run before deletes in a single transaction, so a deck named in both lists ends up deleted.
// The stores are changed in place, each receiving its save time, even when the transaction then
// fails.
core::Status commitDeckStores(const std::vector<CardDeckStore*>& saves, const std::vector<std::string>& deletes,
                              CardChanges* changes) {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  CardChanges local;
  // saveCardDeckStoreTx adds to this list whoever calls it, so leftovers of another call must not
  // be cached as part of this one.
  g_saved_in_transaction.clear();
  // Called on the spot, so that a failed save, a failed delete and a failed commit all come out as
  // one status and the list of waiting stores is emptied in each case.
  const auto written = [&]() -> core::Status {
    for (CardDeckStore* s : saves) {
      if (auto st = saveCardDeckStoreTx(*lease, *s, &local); !st) return st;
    }
    for (const std::string& id : deletes) {
      if (auto st = deleteCardDeckStoreTx(*lease, id, &local); !st) return st;
    }
    return tx->Commit();
  }();
  std::vector<CardDeckStore> saved = std::move(g_saved_in_transaction);
  g_saved_in_transaction.clear();
  if (!written) return written;
  // Reached only after the commit, when the stores match what the tables hold.
  for (CardDeckStore& s : saved) {
    // A deck deleted after its save in the same transaction has no rows to stand for.
    if (std::find(deletes.begin(), deletes.end(), s.Deck.ID) == deletes.end()) cacheStore(*lease, std::move(s));
  }
  if (changes) changes->merge(local);
  return {};
}

core::Status saveCardDeckStore(CardDeckStore& store, CardChanges* changes) {
  return commitDeckStores({&store}, {}, changes);
}

// The id is used as given, without trimming, and an unknown one is not an error.
core::Status deleteCardDeckStore(std::string_view deck_id, CardChanges* changes) {
  return commitDeckStores({}, {std::string(deck_id)}, changes);
}

// Can be run again and again: it creates the deck when missing, renews an older label, and
// otherwise writes nothing.
core::Status ensureUngroupedDeckStore() {
  auto store = loadCardDeckStore(kUngroupedDeckID);
  if (!store) {
    // Only a missing deck leads to a new one. Any other error, such as a record that does not
    // decode, is passed on, so that an existing row is not overwritten with an empty deck.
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
    // The inner block gives this lease back before the save below opens its own.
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
  // Either label is reason enough to save: the name in the row or the source name in the record.
  if (!legacy(stored_name) && !legacy(store->Deck.SourceName)) return {};
  store->Deck.Name = std::string(kUngroupedDeckName);
  store->Deck.SourceName = std::string(kUngroupedDeckName);
  store->Deck.AnkiPackage = normalizeAnkiPackageSpec(store->Deck.Name, std::move(store->Deck.AnkiPackage));
  return saveCardDeckStore(*store);
}

// The open test comes first, so a closed database is reported before any deck is looked up.
core::Status InitCardStore() {
  if (!index::IndexOpen()) return core::Fail(cardStoreClosed());
  return ensureUngroupedDeckStore();
}

// Takes the lock itself, so a caller that already holds it would run into the abort in
// CardStoreMutex::lock.
core::Result<CardDeckStore> ExportCardDeckStore(std::string_view deck_id) {
  CardStoreLock lock(cardStoreMutex());
  return loadCardDeckStore(deck_id);
}

// With `take_back`, cards of the given store leave the ungrouped deck in the same transaction that
// stores them here. If ungrouped holds a, b and c and the store holds b, ungrouped keeps a and c.
// The lock is held through the reindexing, which expects its caller to have it.
core::Status RestoreCardDeckStore(bool take_back, CardDeckStore store) {
  CardStoreLock lock(cardStoreMutex());
  std::vector<CardDeckStore*> saves;
  CardDeckStore ungrouped;
  if (take_back && !store.Cards.empty()) {
    // When the ungrouped deck cannot be loaded, the given store is still restored and nothing is
    // taken back.
    if (auto loaded = loadCardDeckStore(kUngroupedDeckID)) {
      ungrouped = std::move(*loaded);
      std::unordered_set<std::string> ids;
      for (const Card& c : store.Cards) ids.insert(c.ID);
      std::erase_if(ungrouped.Cards, [&](const Card& c) { return ids.contains(c.ID); });
      // Memories and logs go with their card, matched by card id, so none stay behind for a card
      // the deck no longer holds.
      std::erase_if(ungrouped.Memories, [&](const CardMemory& m) { return ids.contains(m.CardID); });
      std::erase_if(ungrouped.ReviewLogs, [&](const ReviewLog& l) { return ids.contains(l.CardID); });
      // The list keeps a pointer, which is why `ungrouped` is declared outside this block and
      // lives until the commit.
      saves.push_back(&ungrouped);
    }
  }
  // Saved as given: the save stamps its own time.
  saves.push_back(&store);
  // Collects the cards touched in both decks; their relations are derived again only after the
  // commit, from the rows as stored.
  CardChanges changes;
  if (auto st = commitDeckStores(saves, {}, &changes); !st) return st;
  return reindexCardRelationsForLocked(changes);
}

}  // namespace tarnwick::cards
