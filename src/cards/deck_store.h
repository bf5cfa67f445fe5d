// The deck stores: one deck record with its cards, their review memories and the deck's
// review log, kept in four tables of the workspace database (card_decks, cards,
// card_memories, card_review_logs) and read and written whole. There is no copy in memory:
// every operation loads what it needs under the card-store lock and saves what it changed.
//
// A save writes only the rows that differ from the stored ones, so its cost follows the
// rows it changes, not the size of the deck's tables; what it leaves in the tables is the
// same as deleting the deck's rows and inserting the store again. The rows it changed are
// noted, so that the card relations are re-derived for those cards alone.
//
// The last few stores loaded or saved are kept as the tables hold them, while no other
// connection has written to the file: loading one again, or saving it, then costs the
// records it changes. Everything here runs under the card-store lock.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cards/records.h"
#include "core/error.h"
#include "core/lock_order.h"
#include "index/connection.h"

namespace tarnwick::cards {

// The card-store lock: one process-wide lock over all work on deck stores, held across the
// whole of an operation (its relation re-index included). Not re-entrant: a second lock by
// its holder is a programming error and aborts the process with a message.
class CardStoreMutex {
 public:
  void lock();
  void unlock();
  bool HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  core::RankedMutex<core::LockRank::kCardStore> mu_;
  std::atomic<std::thread::id> owner_{};
};
CardStoreMutex& cardStoreMutex();
using CardStoreLock = std::unique_lock<CardStoreMutex>;

// "sql: connection is already closed": every store operation while the database is closed.
core::Error cardStoreClosed();
// The not-found error of a deck that no row holds; callers test it with isDeckNotFound.
core::Error deckNotFound();
bool isDeckNotFound(const core::Error& e);

// The write connection for card work, or cardStoreClosed().
core::Result<index::IndexLease> cardLease();

// The card ids whose relations a write may have changed.
struct CardChanges {
  std::set<std::string> card_ids;
  void merge(const CardChanges& o) { card_ids.insert(o.card_ids.begin(), o.card_ids.end()); }
};

// --- on a lease (the caller holds the card-store lock and, for writes, a transaction) ----
core::Result<CardDeckStore> loadCardDeckStoreTx(const index::IndexLease& lease, std::string_view deck_id);
core::Result<std::vector<CardDeckStore>> listAllCardDeckStoresTx(const index::IndexLease& lease);
// The deck's store without a copy: the cached one while it still holds, else the store
// loaded into `holder`. The view lasts while the caller holds the card-store lock and
// writes no deck.
core::Result<const CardDeckStore*> viewCardDeckStoreTx(const index::IndexLease& lease, std::string_view deck_id,
                                                       CardDeckStore& holder);
// Sets the store's updatedAt to now and writes it; fails without writing when two cards,
// two memories or two logs share an id.
core::Status saveCardDeckStoreTx(const index::IndexLease& lease, CardDeckStore& store, CardChanges* changes);
core::Status deleteCardDeckStoreTx(const index::IndexLease& lease, std::string_view deck_id, CardChanges* changes);
// The live decks holding a copy of the card, in listing order (most recently saved first).
core::Result<std::vector<std::string>> decksHoldingCardTx(const index::IndexLease& lease, std::string_view card_id);

// --- a few cards of a deck (the caller holds the card-store lock) ------------------------
// Operations that touch one or two cards read and write those rows alone: what they write
// is what a save of the whole store would change. The deck's row is written again (so the
// deck moves to the front of the listings) and rows that no longer parse are dropped.
core::Result<CardDeck> loadDeckRecordTx(const index::IndexLease& lease, std::string_view deck_id);
core::Result<std::optional<Card>> loadDeckCardTx(const index::IndexLease& lease, const std::string& deck_id,
                                                 const std::string& card_id);
core::Result<std::optional<CardMemory>> loadDeckMemoryTx(const index::IndexLease& lease, const std::string& deck_id,
                                                         const std::string& card_id);
struct DeckRowChanges {
  CardDeck deck;  // the deck record, written again
  std::vector<Card> put_cards;
  std::vector<std::string> drop_cards;
  std::vector<CardMemory> put_memories;
  std::vector<std::string> drop_memories;
  std::vector<ReviewLog> put_logs;
  std::vector<std::string> drop_logs_of_cards;
};
core::Status writeDeckRowsTx(const index::IndexLease& lease, DeckRowChanges& rows, CardChanges* changes);
// Every deck's rows in one transaction.
core::Status commitDeckRows(std::vector<DeckRowChanges>& decks, CardChanges* changes);

// --- the store operations (the caller holds the card-store lock) -------------------------
core::Result<CardDeckStore> loadCardDeckStore(std::string_view deck_id);
core::Status saveCardDeckStore(CardDeckStore& store, CardChanges* changes = nullptr);
core::Status deleteCardDeckStore(std::string_view deck_id, CardChanges* changes = nullptr);
core::Result<std::vector<CardDeckStore>> listAllCardDeckStores();

// Saves every store and deletes every deck in one transaction: all of it, or none.
core::Status commitDeckStores(const std::vector<CardDeckStore*>& saves, const std::vector<std::string>& deletes,
                              CardChanges* changes);

// --- start-up, trash and packages (these take the lock themselves) ------------------------
// Start-up: ensures the ungrouped deck (a deck row that does not parse stops start-up).
// Takes no lock: it runs before the listeners start.
core::Status InitCardStore();
core::Status ensureUngroupedDeckStore();
// The whole store of a deck, one marked deleted included.
core::Result<CardDeckStore> ExportCardDeckStore(std::string_view deck_id);
// Saves the store as given. With `take_back`, the ungrouped deck first gives up the store's
// cards (with their memories and logs), in the same transaction.
core::Status RestoreCardDeckStore(bool take_back, CardDeckStore store);

}  // namespace tarnwick::cards
