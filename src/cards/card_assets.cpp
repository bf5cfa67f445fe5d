/*
 * Turns the image address kept in a card into a file on disk and decides when that file can be
 * deleted. Ownership, use by live cards and use by trashed decks are compared through one kind of
 * key, built from the decoded file name, so two spellings of an address can meet in the same key.
 * The clean-up lists the keys of the removed cards, gathers the keys still in use, and unlinks the
 * difference. Document assets must also pass a check against the asset manifest, which stays
 * locked during their removal. A separate parser and table scan supply the card references for
 * document assets.
 */
#include "cards/card_assets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cards/deck_store.h"
#include "cards/records.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "core/path.h"
#include "filesys/assets/asset_store.h"
#include "filesys/pdf/pdf_images.h"
#include "index/workspace_index.h"
#include "observability/logger.h"
#include "trash/records.h"
#include "trash/store.h"

namespace tarnwick::cards {

// Decoding comes before the cut at the last slash, so an encoded slash separates too:
// "api/assets/x%2Fy.png" becomes "x/y.png" and gives "y.png". Text that does not decode is used as
// written.
std::string cardAssetFilenameFromSource(std::string_view raw) {
  std::string address(core::TrimSpace(raw));
  if (address.starts_with("api/assets/")) address.insert(0, "/");
  constexpr std::string_view kPrefix = "/api/assets/";
  if (!address.starts_with(kPrefix)) return {};
  std::string rest = address.substr(kPrefix.size());
  std::string decoded;
  if (core::PercentDecode(rest, decoded, false)) rest = std::move(decoded);
  const std::size_t slash = rest.find_last_of('/');
  std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  // An empty result means "no asset" to the callers. The manifest's own name is refused so that a
  // card cannot count as a user of it.
  if (name.empty() || name == "." || name == ".." || name == "manifest.json") return {};
  return name;
}

core::Result<std::map<std::string, std::vector<std::string>>> CollectCardAssetRefs() {
  std::map<std::string, std::vector<std::string>> out;
  if (!index::IndexOpen()) return out;
  CardStoreLock lock(cardStoreMutex());
  auto lease = cardLease();
  if (!lease) return out;
  try {
    auto q = lease->Prepare("SELECT deck_id, card_id, card_json FROM cards");
    while (q->executeStep()) {
      // A row without JSON, or with JSON that gives no card, is passed over; one such row does not
      // fail the whole scan.
      if (q->getColumn(2).isNull()) continue;
      auto json = core::ParseJSON(q->getColumn(2).getString());
      if (!json) continue;
      auto card = CardFromJSON(*json);
      if (!card) continue;
      const std::string name = cardAssetFilenameFromSource(card->ImageData);
      if (name.empty()) continue;
      const std::string deck(core::TrimSpace(q->getColumn(0).getString()));
      // The id inside the card's JSON wins; the column stands in when that id is blank, so the
      // reference does not end in an empty id.
      std::string id(core::TrimSpace(card->ID));
      if (id.empty()) id = std::string(core::TrimSpace(q->getColumn(1).getString()));
      const std::string ref = "card:" + deck + ":" + id;
      const std::string file(core::TrimSpace(name));
      if (file.empty()) continue;
      auto& refs = out[file];
      // Ids are trimmed above, so two rows can yield the same reference. The search keeps it once
      // and leaves the list in row order.
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
    }
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  return out;
}

std::string_view cardImageAddressPath(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!text.empty() && alpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') {
      // A scheme: only a URL with an authority and a path names a file by its path.
      if (text.substr(i, 3) != "://") return text;
      const std::size_t end = text.find_first_of("/?#", i + 3);
      if (end == std::string_view::npos || text[end] != '/') return text;
      text = text.substr(end);
    }
  }
  text = text.substr(0, text.find('#'));
  return text.substr(0, text.find('?'));
}

std::string unescapePathSegment(std::string_view text) {
  std::string out;
  if (core::PercentDecode(text, out, false)) return out;
  return std::string(text);
}

// The cast matters where char is signed: bytes of 128 and up, as in UTF-8 names, would be negative
// there and count as below 32.
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

namespace {


// The prefix must stay the one CollectCardAssetRefs writes.
bool isCardRef(std::string_view ref) { return ref.starts_with("card:"); }

// Card references are passed over because the clean-up has already checked the cards by key. One
// non-blank reference of another kind is enough to keep the file.
bool manifestHasNonCardAssetRef(const filesys::AssetManifest& m, std::string_view name) {
  for (const filesys::AssetEntry& e : filesys::ManifestEntries(m)) {
    if (e.Filename != name) continue;
    for (const std::string& r : filesys::EntryRefs(e)) {
      const std::string_view t = core::TrimSpace(r);
      if (!t.empty() && !isCardRef(t)) return true;
    }
  }
  return false;
}

// Removes the file; a missing one counts as removed.
core::Status removeOwnedFile(const cardOwnedAsset& a) {
  if (::unlink(a.Path.c_str()) == 0 || errno == ENOENT) return {};
  return core::Fail(core::FileError("remove card asset", a.Path, errno));
}

void addOwnedKeys(const Card& c, std::set<std::string>& keys) {
  if (auto a = cardOwnedAssetFromSource(c.ImageData)) keys.insert(std::move(a->Key));
}

}  // namespace

// The checks run on the decoded text, so "%0A" inside a name is seen as a control character and
// refused. Both slash kinds separate: "dir%5Ca.png" decodes to "dir\a.png" and gives "a.png".
std::string cleanCardAssetFilename(std::string_view text) {
  const std::string decoded = unescapePathSegment(text);
  std::string_view t = core::TrimSpace(decoded);
  const std::size_t at = t.find_last_of("/\\");
  if (at != std::string_view::npos) t = t.substr(at + 1);
  if (t.empty() || t == "." || t == ".." || hasControlCharacter(t)) return {};
  return std::string(t);
}

// The chosen branch sets name, kind, key and path together. The key uses the cleaned name without
// query or fragment, so "a%20b.png?v=1" under the card prefix gives "card:a b.png". Two addresses
// of one file must produce equal keys, or the clean-up would miss a use of it.
std::optional<cardOwnedAsset> cardOwnedAssetFromSource(std::string_view raw) {
  std::string address(core::TrimSpace(raw));
  if (address.empty() || address.starts_with("data:")) return std::nullopt;
  if (address.starts_with("api/")) address.insert(0, "/");
  const std::string_view path = cardImageAddressPath(address);
  cardOwnedAsset a;
  // Empty until a prefix matches. The last branch returns, so it holds a result by the time it is
  // read.
  std::optional<core::Result<std::filesystem::path>> joined;
  if (path.starts_with(filesys::kCardAssetURLPrefix)) {
    a.Filename = cleanCardAssetFilename(path.substr(filesys::kCardAssetURLPrefix.size()));
    if (a.Filename.empty()) return std::nullopt;
    a.Kind = "card";
    a.Key = "card:" + a.Filename;
    joined = core::CheckedJoin(filesys::CardAssetsDir(), {a.Filename});
  } else if (path.starts_with(filesys::kAssetURLPrefix)) {
    a.Filename = cleanCardAssetFilename(path.substr(filesys::kAssetURLPrefix.size()));
    // Without this test a card naming the manifest would own it, and removing the card could
    // delete it.
    if (a.Filename.empty() || filesys::IsAssetManifestFileName(a.Filename)) return std::nullopt;
    a.Kind = "global";
    a.Key = "global:" + a.Filename;
    joined = core::CheckedJoin(filesys::AssetsDir(), {a.Filename});
  } else if (path.starts_with(filesys::kPDFAssetURLPrefix)) {
    const std::string_view rest = path.substr(filesys::kPDFAssetURLPrefix.size());
    // Exactly three segments are accepted. In "r1/cards/p.png" the slashes are at 2 and 8, giving
    // "r1", "cards" and "p.png"; "r1/p.png" has no second slash and is refused. The split is made
    // before decoding, so an encoded slash does not add a segment.
    const std::size_t s1 = rest.find('/');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : rest.find('/', s1 + 1);
    if (s2 == std::string_view::npos || rest.find('/', s2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string resource = filesys::sanitizePDFAssetPathSegment(unescapePathSegment(rest.substr(0, s1)));
    const std::string bucket = filesys::sanitizePDFAssetBucket(unescapePathSegment(rest.substr(s1 + 1, s2 - s1 - 1)));
    a.Filename = cleanCardAssetFilename(rest.substr(s2 + 1));
    // The "annotations" bucket belongs to the PDF's annotations.
    if (resource.empty() || a.Filename.empty() || (bucket != "cards" && bucket != "ocr")) return std::nullopt;
    a.Kind = "pdf";
    a.Key = "pdf:" + resource + ":" + bucket + ":" + a.Filename;
    joined = core::CheckedJoin(filesys::PDFAssetsDir(), {resource, bucket, a.Filename});
  } else {
    return std::nullopt;
  }
  // Only a plain name directly in its folder is ever removed.
  if (!*joined) return std::nullopt;
  a.Path = std::move(**joined);
  return a;
}

std::vector<cardOwnedAsset> cardOwnedAssets(const std::vector<Card>& cards) {
  std::vector<cardOwnedAsset> out;
  std::set<std::string> seen;
  for (const Card& c : cards) {
    auto a = cardOwnedAssetFromSource(c.ImageData);
    // Cards may share an image; the set lets the first one through, so the file is unlinked once.
    if (a && seen.insert(a->Key).second) out.push_back(std::move(*a));
  }
  return out;
}

// A failed query or trash read comes back as an error and not as a shorter set, since the caller
// removes files whose keys are absent.
core::Result<std::set<std::string>> referencedCardAssetKeys(const std::vector<std::string>& skip_trash_ids) {
  std::set<std::string> keys;
  {
    // The live cards: those of decks not marked deleted, not marked deleted themselves.
    // Only their image addresses are read, not whole stores.
    CardStoreLock lock(cardStoreMutex());
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    try {
      // SQLite's json_extract raises an error on malformed JSON, so json_valid drops such rows
      // first. A deck whose deleted column is null counts as live.
      auto q = lease->Prepare(
          "SELECT json_extract(c.card_json, '$.imageData'), json_extract(c.card_json, '$.deleted') "
          "FROM cards c JOIN card_decks d ON d.id = c.deck_id "
          "WHERE (d.deleted = 0 OR d.deleted IS NULL) AND json_valid(c.card_json)");
      while (q->executeStep()) {
        const auto image = q->getColumn(0);
        if (!image.isText()) continue;
        const auto deleted = q->getColumn(1);
        // SQLite gives JSON true as the integer 1 and a missing member as null, so a card without
        // the mark stays live.
        if (deleted.isInteger() && deleted.getInt64() != 0) continue;
        if (auto a = cardOwnedAssetFromSource(image.getString())) keys.insert(std::move(a->Key));
      }
    } catch (const std::exception& e) {
      return core::Fail(index::sqlError(e));
    }
  }
  std::set<std::string, std::less<>> skip;
  for (const std::string& id : skip_trash_ids) {
    if (auto t = core::TrimSpace(id); !t.empty()) skip.emplace(t);
  }
  // Only the card decks' entries are read: the trash's index names them, so a trash full of
  // notes costs a look at its index, not a read of every snapshot.
  std::vector<std::string> deck_entries;
  // The offset grows by the items received, not by the limit. With 250 entries in pages of 100 it
  // goes 100, 200, 250 and stops. The test for an empty page ends the loop if the trash shrinks
  // below the total meanwhile.
  for (int64_t offset = 0;;) {
    auto page = trash::ListTrashIndex("cardDeck", "", "", "", offset, trash::kTrashListMaxLimit);
    if (!page) return core::Fail(page.error());
    for (const trash::TrashIndexItem& item : page->Items) {
      if (!skip.contains(item.ID)) deck_entries.push_back(item.ID);
    }
    offset += static_cast<int64_t>(page->Items.size());
    if (page->Items.empty() || offset >= page->Total) break;
  }
  auto entries = trash::GetTrashEntries(deck_entries);
  if (!entries) return core::Fail(entries.error());
  for (const trash::TrashEntry& e : *entries) {
    if (e.Kind != "cardDeck" || skip.contains(e.ID)) continue;
    core::Json snapshot;
    if (!trash::DecodeTrashSnapshot(e, snapshot) || !snapshot.is_object()) continue;
    const auto store_json = snapshot.find("store");
    if (store_json == snapshot.end()) continue;
    auto store = DeckStoreFromJSON(*store_json);
    if (!store) continue;
    // A trashed deck's cards count whatever their deleted marks: a restore brings them back.
    for (const Card& c : store->Cards) addOwnedKeys(c, keys);
  }
  return keys;
}

core::Status cleanupCardAssetsAfterPermanentDelete(const std::vector<Card>& removed,
                                                   const std::vector<std::string>& skip_trash_ids) {
  // Cards that own no file end here, before the locks are taken and the cards table is read.
  const std::vector<cardOwnedAsset> owned = cardOwnedAssets(removed);
  if (owned.empty()) return {};
  // Gathered before the first unlink; a failure here returns with no file removed.
  auto referenced = referencedCardAssetKeys(skip_trash_ids);
  if (!referenced) return core::Fail(referenced.error());

  // Removes, in order, the files nothing uses; with `manifest` null the document assets
  // stay (their users cannot be known). Returns the first failure.
  std::vector<std::string> removed_global;
  auto removeUnused = [&](const filesys::AssetManifest* manifest) -> core::Status {
    for (const cardOwnedAsset& a : owned) {
      if (referenced->contains(a.Key)) continue;
      const bool global = a.Kind == "global";
      if (global && (!manifest || manifestHasNonCardAssetRef(*manifest, a.Filename))) continue;
      if (auto st = removeOwnedFile(a); !st) return st;
      // Noted after the unlink succeeded, so an entry leaves the manifest only when its file is
      // gone.
      if (global) removed_global.push_back(a.Filename);
    }
    return {};
  };
  const bool any_global = std::any_of(owned.begin(), owned.end(), [](const cardOwnedAsset& a) {
    return a.Kind == "global";
  });
  // Without a document asset the manifest need not be locked or loaded. The null pointer holds
  // nothing back here, as it matters to document assets alone.
  if (!any_global) return removeUnused(nullptr);

  // The manifest lock is held from the manifest's load, through the removals, to its save:
  // no reference recorded meanwhile is lost, and none comes in for a file being removed.
  core::Status removal;
  // Set when the callback runs, which tells a manifest that could not be read from one that was
  // read but not saved.
  bool read = false;
  auto saved = filesys::UpdateReadableManifest([&](filesys::AssetManifest& m) {
    read = true;
    // Kept outside the callback, whose own result tells only whether the entries changed.
    removal = removeUnused(&m);
    if (removed_global.empty()) return false;
    // The entries of the files that are gone leave, also when a later removal failed.
    const std::set<std::string> gone(removed_global.begin(), removed_global.end());
    if (!m.Assets) return false;
    std::vector<filesys::AssetEntry> kept;
    for (filesys::AssetEntry& e : *m.Assets) {
      if (!gone.contains(e.Filename)) kept.push_back(std::move(e));
    }
    m.Assets = std::move(kept);
    return true;
  });
  if (!read) {
    // A manifest that cannot be read is not an empty one: its documents may use the files.
    observability::Warn(core::Context::Background(), "cards", "card.asset.cleanup", "manifest",
                        {{"error", core::Json(saved ? std::string() : saved.error().message)}},
                        "asset manifest unreadable, document assets of removed cards kept");
    // Card uploads and PDF images do not depend on the manifest, so the unused ones still go.
    return removeUnused(nullptr);
  }
  if (!saved) {
    // The files are gone either way; the manifest's next rebuild drops their entries.
    observability::Warn(core::Context::Background(), "cards", "card.asset.cleanup", "manifest",
                        {{"error", core::Json(saved.error().message)}}, "asset manifest not saved");
  }
  // A failed save is logged above and not returned; the caller learns whether the files could be
  // removed.
  return removal;
}

}  // namespace tarnwick::cards
