#include "cards/decks.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/workspace_index.h"

namespace tarnwick::cards {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Saves the stores and deletes the decks in one transaction, then derives the relations of
// the cards they changed.
core::Status commitAndReindex(const std::vector<CardDeckStore*>& saves, const std::vector<std::string>& deletes = {}) {
  CardChanges changes;
  if (auto st = commitDeckStores(saves, deletes, &changes); !st) return st;
  return reindexCardRelationsForLocked(changes);
}

// The live stores holding a copy of any of the cards, in listing order. Only those decks
// are read, so looking a card up costs the same in a workspace of any size.
core::Result<std::vector<CardDeckStore>> storesHolding(const std::vector<std::string>& card_ids) {
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  std::unordered_set<std::string> holding;
  for (const std::string& id : std::set<std::string>(card_ids.begin(), card_ids.end())) {
    auto decks = decksHoldingCardTx(*lease, id);
    if (!decks) return core::Fail(decks.error());
    holding.insert(decks->begin(), decks->end());
  }
  std::vector<CardDeckStore> out;
  if (holding.empty()) return out;
  std::vector<std::string> ordered;
  try {
    auto q = lease->Prepare(
        "SELECT id FROM card_decks WHERE deleted = 0 OR deleted IS NULL ORDER BY updated_at DESC, name ASC, id ASC");
    while (q->executeStep()) {
      std::string id = q->getColumn(0).getString();
      if (holding.contains(id)) ordered.push_back(std::move(id));
    }
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  for (const std::string& id : ordered) {
    auto s = loadCardDeckStoreTx(*lease, id);
    if (s && !s->Deck.Deleted) out.push_back(std::move(*s));
  }
  return out;
}

Card* findCard(CardDeckStore& s, std::string_view id) {
  for (Card& c : s.Cards) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

bool removeCardFromSlice(CardDeckStore& s, std::string_view id) {
  auto it = std::find_if(s.Cards.begin(), s.Cards.end(), [&](const Card& c) { return c.ID == id; });
  if (it == s.Cards.end()) return false;
  s.Cards.erase(it);
  return true;
}

void removeMemoryFromSlice(CardDeckStore& s, std::string_view id) {
  auto it = std::find_if(s.Memories.begin(), s.Memories.end(), [&](const CardMemory& m) { return m.CardID == id; });
  if (it != s.Memories.end()) s.Memories.erase(it);
}

std::string newID(std::string_view prefix) { return std::string(prefix) + core::GenerateID(); }

core::Result<std::vector<Card>> listCardsLocked(const CardQuery& q);

}  // namespace

std::string defaultDeckColor(std::string_view source_type) {
  if (source_type == "ai") return "#be185d";
  if (source_type == "pdf") return "#1f7a8c";
  if (source_type == "note") return "#2563eb";
  if (source_type == "mindmap") return "#7c3aed";
  return "#475569";
}

int statusRank(std::string_view status) {
  if (status == "forgotten") return 1;
  if (status == "learning") return 2;
  if (status == "mastered") return 3;
  if (status == "paused") return 4;
  return 0;
}

core::Result<CardDeck> EnsureDefaultCardDeck(std::string_view raw_type, std::string_view raw_id, std::string_view raw_name,
                                             std::string_view source_name, std::string_view color) {
  const std::string type = normalizeDeckSourceType(raw_type);
  const std::string sid = trimmed(raw_id);
  const std::string name = normalizeDeckName(raw_name);
  const std::string deck_color = color.empty() ? defaultDeckColor(type) : std::string(color);
  if (type.empty() || sid.empty()) return core::Fail("sourceType and sourceId required");
  CardStoreLock lock(cardStoreMutex());
  {
    // The default deck of a source, found through the source columns instead of loading
    // every deck; the first in listing order wins, as a walk of the listing would find.
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    std::vector<std::string> candidates;
    try {
      auto q = lease->Prepare(
          "SELECT id FROM card_decks WHERE source_type = ? AND source_id = ? AND is_default = 1 "
          "AND (deleted = 0 OR deleted IS NULL) ORDER BY updated_at DESC, name ASC, id ASC");
      q->bind(1, type);
      q->bind(2, sid);
      while (q->executeStep()) candidates.push_back(q->getColumn(0).getString());
    } catch (const std::exception&) {
      candidates.clear();  // a failed lookup counts as no decks
    }
    for (const std::string& id : candidates) {
      auto s = loadCardDeckStoreTx(*lease, id);
      if (s && !s->Deck.Deleted && s->Deck.IsDefault && s->Deck.SourceType == type && s->Deck.SourceID == sid) {
        return s->Deck;
      }
    }
  }
  const std::string now = CardTimeNow();
  CardDeckStore store;
  CardDeck& d = store.Deck;
  d.ID = newID("deck-");
  d.Name = name;
  d.SourceType = type;
  d.SourceID = sid;
  d.SourceName = source_name.empty() ? name : std::string(source_name);
  d.IsDefault = true;
  d.Color = deck_color;
  d.AnkiPackage = normalizeAnkiPackageSpec(name, {});
  d.CreatedAt = now;
  d.UpdatedAt = now;
  if (auto st = commitAndReindex({&store}); !st) return core::Fail(st.error());
  return store.Deck;
}

core::Result<CardDeck> CreateCardDeck(CardDeck deck) {
  deck.ID = trimmed(deck.ID);
  if (deck.ID.empty()) deck.ID = newID("deck-");
  deck.Name = normalizeDeckName(deck.Name);
  deck.SourceType = normalizeDeckSourceType(deck.SourceType);
  deck.SourceID = trimmed(deck.SourceID);
  deck.SourceName = trimmed(deck.SourceName);
  if (deck.SourceName.empty()) deck.SourceName = deck.Name;
  if (deck.Color.empty()) deck.Color = defaultDeckColor(deck.SourceType);
  deck.AnkiPackage = normalizeAnkiPackageSpec(deck.Name, std::move(deck.AnkiPackage));
  const std::string now = CardTimeNow();
  if (deck.CreatedAt.empty()) deck.CreatedAt = now;
  deck.UpdatedAt = now;
  CardStoreLock lock(cardStoreMutex());
  // A caller's id that a deck already has would replace that deck's cards with none.
  if (auto existing = loadCardDeckStore(deck.ID); existing) {
    return core::Fail("card deck already exists", std::string(core::kExist));
  } else if (!isDeckNotFound(existing.error())) {
    return core::Fail(existing.error());
  }
  CardDeckStore store;
  store.Deck = std::move(deck);
  if (auto st = commitAndReindex({&store}); !st) return core::Fail(st.error());
  return store.Deck;
}

CardDeckSummary computeDeckSummary(const CardDeckStore& store, std::string_view now) {
  CardDeckSummary out;
  out.Deck = store.Deck;
  int64_t mastered = 0;
  const auto memories = cardMemoriesByID(store);
  for (const Card& c : store.Cards) {
    if (c.Deleted) continue;
    ++out.TotalCards;
    const auto found = memories.find(c.ID);
    const CardMemory* m = found != memories.end() ? found->second : nullptr;
    const std::string status = m ? m->Status : "new";
    if (status != "paused") {
      const bool due = status == "new" || status == "forgotten" || !m || m->DueAt.empty() || m->DueAt <= now;
      if (due) ++out.DueToday;
    }
    if (status == "mastered") ++mastered;
  }
  if (out.TotalCards > 0) {
    out.MasteryRate = std::round(static_cast<double>(mastered) / static_cast<double>(out.TotalCards) * 1000.0) / 10.0;
  }
  for (const ReviewLog& l : store.ReviewLogs) {
    if (l.ReviewedAt > out.LastReviewedAt) out.LastReviewedAt = l.ReviewedAt;
  }
  return out;
}

CardDeckSummary computeDeckSummary(const CardDeckStore& store) { return computeDeckSummary(store, CardTimeNow()); }

core::Result<std::vector<CardDeckSummary>> ListCardDecks() {
  CardStoreLock lock(cardStoreMutex());
  auto stores = listAllCardDeckStores();
  if (!stores) return core::Fail(stores.error());
  const std::string now = CardTimeNow();
  std::vector<CardDeckSummary> out;
  for (const CardDeckStore& s : *stores) out.push_back(computeDeckSummary(s, now));
  return out;
}

core::Result<CardDeckSummary> GetCardDeck(std::string_view deck_id) {
  CardStoreLock lock(cardStoreMutex());
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  CardDeckStore holder;
  auto s = viewCardDeckStoreTx(*lease, deck_id, holder);
  if (!s) {
    if (isDeckNotFound(s.error())) return core::Fail("card deck not found", std::string(core::kNotExist));
    return core::Fail(s.error());
  }
  if ((*s)->Deck.Deleted) return core::Fail("card deck not found", std::string(core::kNotExist));
  return computeDeckSummary(**s);
}

core::Result<CardDeck> UpdateCardDeck(std::string_view deck_id, std::string_view name) {
  CardStoreLock lock(cardStoreMutex());
  auto s = loadCardDeckStore(deck_id);
  if (!s) return core::Fail(s.error());
  if (deck_id == kUngroupedDeckID) return s->Deck;
  if (s->Deck.Deleted) return core::Fail("card deck not found", std::string(core::kNotExist));
  s->Deck.Name = normalizeDeckName(name);
  s->Deck.AnkiPackage = normalizeAnkiPackageSpec(s->Deck.Name, std::move(s->Deck.AnkiPackage));
  s->Deck.UpdatedAt = CardTimeNow();
  if (auto st = commitAndReindex({&*s}); !st) return core::Fail(st.error());
  return s->Deck;
}

namespace {

// DeleteCardDeck, and with `expected` only while the store is still exactly that.
core::Status deleteCardDeckAs(std::string_view deck_id, bool delete_cards, const CardDeckStore* expected) {
  // Compared as the store reads ids, trimmed: " deck-ungrouped" names the same deck.
  if (core::TrimSpace(deck_id) == kUngroupedDeckID) return core::Fail("ungrouped deck cannot be deleted");
  CardStoreLock lock(cardStoreMutex());
  auto s = loadCardDeckStore(deck_id);
  if (!s) {
    if (isDeckNotFound(s.error())) return expected ? core::Fail(cardDeckChanged()) : core::Status();
    return core::Fail(s.error());
  }
  if (expected && *s != *expected) return core::Fail(cardDeckChanged());
  const std::string id = s->Deck.ID;
  if (delete_cards || s->Cards.empty()) return commitAndReindex({}, {id});
  auto ungrouped = loadCardDeckStore(kUngroupedDeckID);
  if (!ungrouped) return core::Fail(ungrouped.error());
  // Cards the ungrouped deck already holds keep its own copy and memory there.
  std::unordered_set<std::string> held;
  for (const Card& c : ungrouped->Cards) held.insert(c.ID);
  std::unordered_set<std::string> moved;
  for (const Card& c : s->Cards) {
    if (held.contains(c.ID) || !moved.insert(c.ID).second) continue;
    Card copy = c;
    copy.DeckIDs = {std::string(kUngroupedDeckID)};
    ungrouped->Cards.push_back(std::move(copy));
  }
  // Upserted through an index of the ungrouped memories: a deck of many cards moved into a
  // big ungrouped deck would otherwise search its memories once per card.
  std::unordered_map<std::string, size_t> ungrouped_memory;
  for (size_t i = 0; i < ungrouped->Memories.size(); ++i) ungrouped_memory.try_emplace(ungrouped->Memories[i].CardID, i);
  for (const CardMemory& m : s->Memories) {
    if (!moved.contains(m.CardID)) continue;
    auto [at, added] = ungrouped_memory.try_emplace(m.CardID, ungrouped->Memories.size());
    if (added) ungrouped->Memories.push_back(m);
    else ungrouped->Memories[at->second] = m;
  }
  return commitAndReindex({&*ungrouped}, {id});
}

}  // namespace

core::Error cardDeckChanged() {
  return core::MakeError("card deck changed while it was being deleted, try again");
}

core::Status DeleteCardDeck(std::string_view deck_id, bool delete_cards) {
  return deleteCardDeckAs(deck_id, delete_cards, nullptr);
}

core::Status DeleteCardDeckAsStored(const CardDeckStore& store, bool delete_cards) {
  return deleteCardDeckAs(store.Deck.ID, delete_cards, &store);
}

core::Result<Card> CreateCard(std::vector<std::string> deck_ids, Card card) {
  const std::string now = CardTimeNow();
  card = normalizeCard(now, std::move(card));
  if (card.ID.empty()) card.ID = newID("card-");
  ensureCardAnkiFields(card);
  if (deck_ids.empty()) deck_ids = {std::string(kUngroupedDeckID)};
  card.DeckIDs = deck_ids;
  const CardMemory memory = defaultCardMemory(card.ID, card.Suspended, now);
  CardStoreLock lock(cardStoreMutex());
  std::vector<DeckRowChanges> rows;
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    std::optional<core::Error> failure;
    for (const std::string& id : std::set<std::string>(deck_ids.begin(), deck_ids.end())) {
      auto deck = loadDeckRecordTx(*lease, id);
      if (!deck) {
        if (!failure && !isDeckNotFound(deck.error())) failure = deck.error();
        continue;
      }
      auto held = loadDeckCardTx(*lease, deck->ID, card.ID);
      if (!held) return core::Fail(held.error());
      // The deck would hold two cards with one id: the save fails.
      if (*held) return core::Fail(core::MakeError("UNIQUE constraint failed: cards.deck_id, cards.card_id"));
      DeckRowChanges d;
      d.deck = std::move(*deck);
      d.put_cards = {card};
      d.put_memories = {memory};
      rows.push_back(std::move(d));
    }
    // A card stored in no deck is not created.
    if (rows.empty()) return core::Fail(failure ? *failure : deckNotFound());
  }
  CardChanges changes;
  if (auto st = commitDeckRows(rows, &changes); !st) return core::Fail(st.error());
  if (auto st = reindexCardRelationsForLocked(changes); !st) return core::Fail(st.error());
  card.Memory = memory;
  return card;
}

core::Result<std::vector<Card>> ListCards(const CardQuery& q) {
  CardStoreLock lock(cardStoreMutex());
  return listCardsLocked(q);
}

core::Result<std::vector<Card>> ListDeckCards(std::string_view deck_id, int64_t limit) {
  CardQuery q;
  q.deck_id = std::string(deck_id);
  q.limit = limit;
  return ListCards(q);
}

namespace {

// The card's first listed copy; the caller holds the card-store lock.
core::Result<Card> getCardLocked(std::string_view card_id) {
  CardQuery q;
  q.ids = {std::string(card_id)};
  q.limit = 1;
  auto cards = listCardsLocked(q);
  if (!cards) return core::Fail(cards.error());
  if (cards->empty()) return core::Fail("card not found", std::string(core::kNotExist));
  return std::move(cards->front());
}

}  // namespace

core::Result<Card> GetCard(std::string_view card_id) {
  CardStoreLock lock(cardStoreMutex());
  return getCardLocked(card_id);
}

namespace {

// UpdateCard with the card-store lock held, stamping the card `now`.
core::Result<Card> updateCardLocked(std::string_view card_id, std::vector<std::string> deck_ids, bool update_decks,
                                    Card card, const std::string& now) {
  card.ID = std::string(card_id);
  card = normalizeCard(now, std::move(card));
  ensureCardAnkiFields(card);
  if (deck_ids.empty()) deck_ids = {std::string(kUngroupedDeckID)};
  card.DeckIDs = deck_ids;

  // Only the rows of this card are read: the decks holding it come from the card index.
  std::vector<DeckRowChanges> rows;
  std::optional<CardMemory> returned;
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    std::vector<std::string> previous;
    if (auto holding = decksHoldingCardTx(*lease, card.ID)) {
      for (const std::string& id : *holding) {
        auto deck = loadDeckRecordTx(*lease, id);
        if (!deck || deck->Deleted) continue;
        auto copy = loadDeckCardTx(*lease, id, card.ID);
        if (!copy || !*copy) continue;
        previous = (*copy)->DeckIDs.empty() ? std::vector<std::string>{id} : (*copy)->DeckIDs;
        break;
      }
    }
    std::optional<core::Error> failure;
    std::set<std::string> seen;
    for (const std::string& id : deck_ids) {
      if (!seen.insert(id).second) continue;
      auto deck = loadDeckRecordTx(*lease, id);
      if (!deck) {
        if (!failure && !isDeckNotFound(deck.error())) failure = deck.error();
        continue;
      }
      auto memory = loadDeckMemoryTx(*lease, deck->ID, card.ID);
      if (!memory) return core::Fail(memory.error());
      CardMemory m;
      if (*memory) {
        m = **memory;
        if (card.Suspended) m.Status = "paused";
        else if (m.Status == "paused") m.Status = "new";
      } else {
        m = defaultCardMemory(card.ID, card.Suspended, now);
      }
      if (!returned) returned = m;
      DeckRowChanges d;
      d.deck = std::move(*deck);
      d.put_cards = {card};
      d.put_memories = {m};
      rows.push_back(std::move(d));
    }
    // Taking the card out of its decks while no listed deck takes it would lose it.
    if (rows.empty()) return core::Fail(failure ? *failure : deckNotFound());
    if (update_decks) {
      for (const std::string& id : std::set<std::string>(previous.begin(), previous.end())) {
        if (seen.contains(id)) continue;
        auto deck = loadDeckRecordTx(*lease, id);
        if (!deck) continue;
        DeckRowChanges d;
        d.deck = std::move(*deck);
        d.drop_cards = {card.ID};
        d.drop_memories = {card.ID};
        rows.insert(rows.begin(), std::move(d));
      }
    }
  }
  CardChanges changes;
  if (auto st = commitDeckRows(rows, &changes); !st) return core::Fail(st.error());
  if (auto st = reindexCardRelationsForLocked(changes); !st) return core::Fail(st.error());
  card.Memory = returned ? *returned : defaultCardMemory(card.ID, card.Suspended, now);
  return card;
}

}  // namespace

core::Result<Card> UpdateCard(std::string_view card_id, std::vector<std::string> deck_ids, bool update_decks, Card card) {
  CardStoreLock lock(cardStoreMutex());
  return updateCardLocked(card_id, std::move(deck_ids), update_decks, std::move(card), CardTimeNow());
}

core::Result<Card> EditCard(std::string_view card_id, const std::function<core::Status(Card&)>& edit) {
  CardStoreLock lock(cardStoreMutex());
  auto listed = getCardLocked(card_id);
  if (!listed) return core::Fail(listed.error());
  Card card = std::move(*listed);
  // Every live deck holding a copy: the listed copy names only the deck it was read from.
  std::vector<std::string> decks;
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    auto holding = decksHoldingCardTx(*lease, card.ID);
    if (!holding) return core::Fail(holding.error());
    decks = std::move(*holding);
  }
  if (decks.empty()) decks = card.DeckIDs;
  const std::string previous = card.UpdatedAt;
  if (auto st = edit(card); !st) return core::Fail(st.error());
  return updateCardLocked(card_id, std::move(decks), true, std::move(card),
                          core::FormatRFC3339After(core::Now(), previous));
}

core::Status DeleteCard(std::string_view raw_id, bool delete_review_logs) {
  const std::string card_id(raw_id);
  CardStoreLock lock(cardStoreMutex());
  std::vector<DeckRowChanges> rows;
  {
    auto lease = cardLease();
    if (!lease) return {};
    auto holding = decksHoldingCardTx(*lease, card_id);
    if (!holding) return {};  // a failed lookup counts as no deck holding it
    for (const std::string& id : *holding) {
      auto deck = loadDeckRecordTx(*lease, id);
      if (!deck || deck->Deleted) continue;
      auto copy = loadDeckCardTx(*lease, id, card_id);
      if (!copy || !*copy) continue;
      DeckRowChanges d;
      d.deck = std::move(*deck);
      d.drop_cards = {card_id};
      d.drop_memories = {card_id};
      if (delete_review_logs) d.drop_logs_of_cards = {card_id};
      rows.push_back(std::move(d));
      break;  // only the first deck in listing order loses it
    }
  }
  if (rows.empty()) return {};
  CardChanges changes;
  if (auto st = commitDeckRows(rows, &changes); !st) return st;
  return reindexCardRelationsForLocked(changes);
}

core::Status BatchDeleteCards(const std::vector<std::string>& card_ids, bool delete_review_logs) {
  CardStoreLock lock(cardStoreMutex());
  const std::unordered_set<std::string> ids(card_ids.begin(), card_ids.end());
  auto holding = storesHolding(card_ids);
  if (!holding) return core::Fail(holding.error());
  std::vector<CardDeckStore*> changed;
  for (CardDeckStore& s : *holding) {
    const std::size_t before = s.Cards.size();
    std::erase_if(s.Cards, [&](const Card& c) { return ids.contains(c.ID); });
    if (s.Cards.size() == before) continue;
    std::erase_if(s.Memories, [&](const CardMemory& m) { return ids.contains(m.CardID); });
    if (delete_review_logs) std::erase_if(s.ReviewLogs, [&](const ReviewLog& l) { return ids.contains(l.CardID); });
    changed.push_back(&s);
  }
  return commitAndReindex(changed);
}

core::Status MoveCards(const std::vector<std::string>& card_ids, std::string_view source_id, std::string_view target_id) {
  CardStoreLock lock(cardStoreMutex());
  auto source = loadCardDeckStore(source_id);
  if (!source) return core::Fail(source.error());
  auto target = loadCardDeckStore(target_id);
  if (!target) return core::Fail(target.error());
  // Within one deck there is nowhere to move to.
  if (source->Deck.ID == target->Deck.ID) return {};
  const std::string now = CardTimeNow();
  for (const std::string& id : uniqueNonEmpty(card_ids)) {
    Card* c = findCard(*source, id);
    if (!c) continue;
    Card copy = *c;
    std::optional<CardMemory> memory;
    if (const CardMemory* m = findCardMemory(*source, id)) memory = *m;
    removeCardFromSlice(*source, id);
    removeMemoryFromSlice(*source, id);
    copy.DeckIDs = {target->Deck.ID};
    copy.UpdatedAt = now;
    // A card the target already holds makes the save fail, and then neither deck changes.
    target->Cards.push_back(std::move(copy));
    if (memory) upsertCardMemory(*target, *memory);
  }
  return commitAndReindex({&*source, &*target});
}

namespace {

// The listing's filter, order and page over any kind of entry that gives a card and its
// memory: the store listing runs it on views of the stored cards and copies out only the
// page it keeps.
template <typename Entry, typename CardOf, typename MemoryOf>
std::vector<Entry> listingPage(std::vector<Entry> entries, const CardQuery& q, CardOf card_of, MemoryOf memory_of) {
  const std::unordered_set<std::string> ids(q.ids.begin(), q.ids.end());
  const bool any_status = q.status.empty() || q.status == "all";
  const std::string needle = core::ToLower(q.query);
  std::vector<Entry> kept;
  for (Entry& e : entries) {
    const Card& c = card_of(e);
    const CardMemory& m = memory_of(e);
    if (c.Deleted) continue;
    if (!ids.empty() && !ids.contains(c.ID)) continue;
    if (!any_status) {
      const std::string status = m.Status.empty() ? "new" : m.Status;
      if (status != q.status) continue;
    }
    if (!needle.empty()) {
      bool hit = false;
      for (const std::string* f : {&c.Front, &c.Back, &c.OriginText, &c.SourceTitle}) {
        if (core::ToLower(*f).find(needle) != std::string::npos) {
          hit = true;
          break;
        }
      }
      if (!hit) continue;
    }
    if (!q.tag.empty() && !cardHasTag(q.tag, c)) continue;
    kept.push_back(std::move(e));
  }
  // The order: status rank, then due time. The listings keep the order of equal keys that
  // this exchange sort leaves (not always the input order), so it is the exchange sort
  // itself, run on one integer key per card: rank, then the due time's place among the
  // distinct due times.
  const std::size_t n = kept.size();
  if (n > 1) {
    std::vector<std::string_view> dues;
    dues.reserve(n);
    for (const Entry& e : kept) dues.push_back(memory_of(e).DueAt);
    std::sort(dues.begin(), dues.end());
    dues.erase(std::unique(dues.begin(), dues.end()), dues.end());
    std::vector<uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto place = std::lower_bound(dues.begin(), dues.end(), std::string_view(memory_of(kept[i]).DueAt)) - dues.begin();
      keys[i] = (static_cast<uint64_t>(statusRank(memory_of(kept[i]).Status)) << 40) | static_cast<uint64_t>(place);
    }
    std::vector<uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
      // No two keys equal: every exchange sort gives the sorted order.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    } else {
      // Once no key is above its right neighbour, every later pass finds nothing to
      // exchange: the sort stops there, so a deck listed nearly in order (the usual case:
      // cards made one after another) costs a few passes instead of one per card.
      std::size_t descents = 0;
      for (std::size_t t = 0; t + 1 < n; ++t) descents += keys[t] > keys[t + 1];
      const auto descentsAround = [&](std::size_t p) {
        std::size_t d = 0;
        if (p > 0) d += keys[p - 1] > keys[p];
        if (p + 1 < n) d += keys[p] > keys[p + 1];
        return d;
      };
      for (std::size_t i = 0; i + 1 < n && descents > 0; ++i) {
        uint64_t ki = keys[i];
        for (std::size_t j = i + 1; j < n; ++j) {
          if (keys[j] < ki) {
            // The pairs next to i and j are counted before and after the exchange (once
            // each when i and j are neighbours).
            descents -= descentsAround(i) + descentsAround(j) - (j == i + 1 ? (keys[i] > keys[j]) : 0);
            std::swap(keys[i], keys[j]);
            std::swap(order[i], order[j]);
            descents += descentsAround(i) + descentsAround(j) - (j == i + 1 ? (keys[i] > keys[j]) : 0);
            ki = keys[i];
          }
        }
      }
    }
    std::vector<Entry> ordered;
    ordered.reserve(n);
    for (uint32_t i : order) ordered.push_back(std::move(kept[i]));
    kept = std::move(ordered);
  }

  if (q.select) {
    std::erase_if(kept, [&](const Entry& e) { return !q.select(card_of(e), memory_of(e)); });
  }
  if (q.limit > 0 && static_cast<uint64_t>(q.limit) < kept.size()) {
    if (q.offset > 0) {
      if (static_cast<uint64_t>(q.offset) >= kept.size()) return {};
      kept.erase(kept.begin(), kept.begin() + q.offset);
    }
    if (static_cast<uint64_t>(q.limit) < kept.size()) kept.resize(static_cast<std::size_t>(q.limit));
  }
  return kept;
}

}  // namespace

namespace {

core::Result<std::vector<Card>> listCardsLocked(const CardQuery& q) {
  // The stores are read in place where the cache holds them, and only the cards the page
  // keeps are copied out: a listing of a big deck copies its page, not the deck.
  std::vector<CardDeckStore> owned;
  std::vector<const CardDeckStore*> stores;
  if (!q.deck_id.empty()) {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    owned.resize(1);
    auto s = viewCardDeckStoreTx(*lease, q.deck_id, owned.front());
    if (!s) {
      if (isDeckNotFound(s.error())) return std::vector<Card>{};
      return core::Fail(s.error());
    }
    stores.push_back(*s);
  } else {
    // With an id list only the decks holding those cards can give any.
    auto listed = q.ids.empty() ? listAllCardDeckStores() : storesHolding(q.ids);
    if (!listed) return core::Fail(listed.error());
    owned = std::move(*listed);
    for (const CardDeckStore& s : owned) stores.push_back(&s);
  }
  const std::string now = CardTimeNow();
  struct Listed {
    const Card* card;
    const CardMemory* memory;
    const CardDeck* deck;
  };
  std::deque<CardMemory> defaults;  // for cards without a stored memory; stable addresses
  std::vector<Listed> listed;
  for (const CardDeckStore* s : stores) {
    const auto memories = cardMemoriesByID(*s);
    for (const Card& c : s->Cards) {
      const auto found = memories.find(c.ID);
      const CardMemory* m = found != memories.end() ? found->second
                                                    : &defaults.emplace_back(defaultCardMemory(c.ID, c.Suspended, now));
      listed.push_back({&c, m, &s->Deck});
    }
  }
  const auto page = listingPage(
      std::move(listed), q, [](const Listed& l) -> const Card& { return *l.card; },
      [](const Listed& l) -> const CardMemory& { return *l.memory; });
  std::vector<Card> out;
  out.reserve(page.size());
  for (const Listed& l : page) {
    Card copy = *l.card;
    copy.Memory = *l.memory;
    copy.DeckIDs = {l.deck->ID};
    copy.Tags = normalizeCardTags(copy.Tags);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

std::vector<Card> filterCards(std::vector<Card> cards, const CardQuery& q) {
  return listingPage(
      std::move(cards), q, [](const Card& c) -> const Card& { return c; },
      [](const Card& c) -> const CardMemory& { return c.Memory; });
}

bool renameCardTagSlice(std::vector<std::string>& tags, std::string_view old_name, std::string_view new_name) {
  if (tags.empty()) return false;
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool changed = false;
  for (const std::string& raw : tags) {
    std::string t = stripTagText(raw);
    if (t.empty()) continue;
    if (core::EqualFold(t, old_name)) {
      t = std::string(new_name);
      changed = true;
    }
    if (!seen.insert(core::ToLower(t)).second) {
      changed = true;
      continue;
    }
    out.push_back(std::move(t));
  }
  if (changed) tags = std::move(out);
  return changed;
}

bool renameSourceLocatorTags(core::Json& locator, std::string_view old_name, std::string_view new_name) {
  if (!locator.is_object()) return false;
  auto it = locator.find("tags");
  if (it == locator.end() || it->is_null()) return false;
  if (it->is_array()) {
    std::vector<std::string> texts;
    for (const core::Json& e : *it) texts.push_back(e.is_string() ? e.get<std::string>() : core::EncodeJSON(e));
    if (!renameCardTagSlice(texts, old_name, new_name)) return false;
    *it = texts;
    return true;
  }
  if (it->is_string()) {
    if (!core::EqualFold(stripTagText(it->get<std::string>()), old_name)) return false;
    *it = std::string(new_name);
    return true;
  }
  return false;
}

core::Status RenameCardTagReferences(std::string_view raw_old, std::string_view raw_new) {
  const std::string from = stripTagText(raw_old), to = stripTagText(raw_new);
  if (from.empty() || to.empty() || core::EqualFold(from, to)) return {};
  // Without the database no card holds the tag: the tag's own rename, already made by the
  // caller, is not reported as failed for it.
  if (!index::IndexOpen()) return {};
  CardStoreLock lock(cardStoreMutex());
  auto stores = listAllCardDeckStores();
  if (!stores) return core::Fail(stores.error());
  const std::string now = CardTimeNow();
  std::vector<CardDeckStore*> changed;
  for (CardDeckStore& s : *stores) {
    bool any = false;
    for (Card& c : s.Cards) {
      if (renameCardTagSlice(c.Tags, from, to)) any = true;
      if (renameSourceLocatorTags(c.SourceLocator, from, to)) any = true;
    }
    if (!any) continue;
    s.Deck.UpdatedAt = now;
    changed.push_back(&s);
  }
  if (changed.empty()) return {};
  return commitAndReindex(changed);
}

}  // namespace tarnwick::cards
