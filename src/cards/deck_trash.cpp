/*
 * Turns a card deck into a trash entry and back. Deletion encodes the deck's whole store into the
 * entry's JSON snapshot, then removes the deck through DeleteCardDeckAsStored, handing it the same
 * store for comparison. The handlers registered with the trash work from that JSON alone, each
 * decoding it again, so no state is shared between deletion and restore. The snapshot's
 * `deleteCards` flag decides whether a restore reclaims cards from the ungrouped deck and whether
 * a purge cleans up images.
 */
#include "cards/deck_trash.h"

#include <mutex>

#include <fmt/format.h>

#include "cards/card_assets.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/json_fields.h"
#include "core/unicode.h"
#include "trash/restore.h"
#include "trash/trash_in.h"

namespace tarnwick::cards {

// These key names are the stored format that cardDeckTrashSnapshotFromJSON looks up; renaming
// "store" would make entries already in the trash undecodable.
core::OrderedJson ToJSON(const cardDeckTrashSnapshot& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["store"] = ToJSON(v.Store);
  j["deleteCards"] = v.DeleteCards;
  return j;
}

core::Result<cardDeckTrashSnapshot> cardDeckTrashSnapshotFromJSON(const core::Json& payload) {
  const core::Json* store = core::FindKeyFold(payload, "store");
  if (store == nullptr || !store->is_object()) {
    return core::Fail("trash snapshot has no store", std::string(core::kInvalid));
  }
  cardDeckTrashSnapshot out;
  auto decoded = DeckStoreFromJSON(*store);
  if (!decoded) return core::Fail(decoded.error());
  out.Store = std::move(*decoded);
  // A store can decode and still carry a blank id, which would leave the exists check and the
  // restore with no deck to name.
  if (core::TrimSpace(out.Store.Deck.ID).empty()) {
    return core::Fail("trash snapshot has no deck id", std::string(core::kInvalid));
  }
  if (auto st = core::ReadBool(payload, "deleteCards", out.DeleteCards); !st) return core::Fail(st.error());
  return out;
}

core::Status trashCardDeck(std::string_view deck_id, bool delete_cards) {
  const std::string id(deck_id);
  // The store as the entry holds it: the deck goes only while it is still exactly that.
  CardDeckStore snapshot;
  // Both step lambdas capture this function's locals by reference, so `steps` must not outlive the
  // call.
  trash::TrashInSteps steps;
  steps.kind = "cardDeck";
  steps.source_id = id;
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    // The ungrouped deck is refused before its store is copied into an entry.
    if (core::TrimSpace(id) == kUngroupedDeckID) return core::Fail("ungrouped deck cannot be deleted");
    auto store = ExportCardDeckStore(id);
    if (!store) return core::Fail(store.error());
    const CardDeck& deck = store->Deck;
    trash::TrashEntry e;
    e.Kind = "cardDeck";
    e.Subtype = deck.SourceType;
    e.Title = deck.Name;
    e.SourceID = deck.ID;
    e.CreatedAt = deck.CreatedAt;
    e.UpdatedAt = deck.UpdatedAt;
    // Trimmed because an empty name or source type leaves a space at the edge: "Bio", "d1" and ""
    // join to "Bio d1 " and are stored as "Bio d1".
    e.SearchText = std::string(core::TrimSpace(deck.Name + " " + deck.ID + " " + deck.SourceType));
    e.Description = fmt::format("{} 张卡片", store->Cards.size());
    if (!delete_cards) e.Description += "，删除时已移到未归入卡包";
    auto encoded = core::TryEncodeJSON(ToJSON(cardDeckTrashSnapshot{*store, delete_cards}));
    if (!encoded) return core::Fail(encoded.error());
    // Moved only after encoding; `deck` refers into `*store`, so it must not be read from here on.
    snapshot = std::move(*store);
    e.Snapshot = std::move(*encoded);
    return e;
  };
  // The card-store lock is not held between the two steps, hence the comparison: a deck saved
  // differently or already gone by now fails with cardDeckChanged().
  steps.remove = [&](const trash::TrashEntry&) { return DeleteCardDeckAsStored(snapshot, delete_cards); };
  auto entry = trash::runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

bool cardDeckExists(std::string_view deck_id) {
  if (core::TrimSpace(deck_id).empty()) return false;
  // Any read error counts as absent, not only a missing deck.
  return ExportCardDeckStore(deck_id).has_value();
}

void RegisterCardDeckTrashKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    trash::TrashKindHandlers deck;
    deck.validate = [](const core::Json& p) -> core::Status {
      auto snap = cardDeckTrashSnapshotFromJSON(p);
      if (!snap) return core::Fail(snap.error());
      return {};
    };
    deck.exists = [](const core::Json& p) {
      auto snap = cardDeckTrashSnapshotFromJSON(p);
      return snap && cardDeckExists(snap->Store.Deck.ID);
    };
    deck.id_conflict_message = "同 ID 卡包已存在";
    deck.plan = [](const trash::TrashEntry& e, const core::Json& p, std::vector<trash::trashRestorePlanIssue>& issues) {
      auto snap = cardDeckTrashSnapshotFromJSON(p);
      // With `deleteCards` false an empty snapshot raises no issue.
      if (snap && snap->DeleteCards && snap->Store.Cards.empty()) {
        issues.push_back({e.ID, e.Kind, "partial_card_deck", "卡包快照中没有卡片", {"restoreDeckOnly", "skip"}});
      }
    };
    deck.restore = [](const trash::TrashEntry&, const core::Json& p, std::string_view) -> core::Status {
      auto snap = cardDeckTrashSnapshotFromJSON(p);
      if (!snap) return core::Fail(snap.error());
      // Cards kept at the deletion went to the ungrouped deck; they come back out of it.
      return RestoreCardDeckStore(!snap->DeleteCards, std::move(snap->Store));
    };
    // A deck that went with its cards takes their images along, unless something else
    // (a live card, another trashed deck) still names them; its own entry does not count.
    deck.purge = [](const trash::TrashEntry& e, const core::Json& p) -> core::Status {
      auto snap = cardDeckTrashSnapshotFromJSON(p);
      if (!snap) return core::Fail(snap.error());
      // Cards kept at the deletion moved to the ungrouped deck and may still use their images, so
      // nothing is cleaned up.
      if (!snap->DeleteCards) return {};
      return cleanupCardAssetsAfterPermanentDelete(snap->Store.Cards, {e.ID});
    };
    trash::RegisterTrashKind("cardDeck", std::move(deck));
  });
}

}  // namespace tarnwick::cards
