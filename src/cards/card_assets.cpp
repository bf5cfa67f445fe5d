#include "cards/card_assets.h"

#include <algorithm>

#include "cards/deck_store.h"
#include "cards/records.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "index/workspace_index.h"

namespace tarnwick::cards {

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
      if (q->getColumn(2).isNull()) continue;
      auto json = core::ParseJSON(q->getColumn(2).getString());
      if (!json) continue;
      auto card = CardFromJSON(*json);
      if (!card) continue;
      const std::string name = cardAssetFilenameFromSource(card->ImageData);
      if (name.empty()) continue;
      const std::string deck(core::TrimSpace(q->getColumn(0).getString()));
      std::string id(core::TrimSpace(card->ID));
      if (id.empty()) id = std::string(core::TrimSpace(q->getColumn(1).getString()));
      const std::string ref = "card:" + deck + ":" + id;
      const std::string file(core::TrimSpace(name));
      if (file.empty()) continue;
      auto& refs = out[file];
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
    }
  } catch (const std::exception& e) {
    return core::Fail(index::sqlError(e));
  }
  return out;
}

}  // namespace tarnwick::cards
