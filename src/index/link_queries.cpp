#include "index/link_queries.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "index/block_search.h"
#include "index/connection.h"

namespace tarnwick::index {

namespace {

constexpr int kChunk = 100;

// "?1,?2,…": every side of the query names the same bound ids.
std::string numberedPlaceholders(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out;
}

}  // namespace

core::Result<std::vector<RelationRecord>> ListRelationsTouching(std::span<const std::string> ids,
                                                                bool every_wiki_ref) {
  static const std::string kList = "(" + numberedPlaceholders(kChunk) + ")";
  static const std::string kTouching = std::string("SELECT ") + kRelationColumns +
                                       " FROM relations WHERE COALESCE(deleted, 0) = 0 AND (source_block_id IN " +
                                       kList + " OR (source_type = 'block' AND source_id IN " + kList +
                                       ") OR source_doc_id IN " + kList + " OR target_block_id IN " + kList +
                                       " OR target_doc_id IN " + kList + " OR target_id IN " + kList + ")";
  static const std::string kWiki = std::string("SELECT ") + kRelationColumns +
                                   " FROM relations WHERE COALESCE(deleted, 0) = 0 AND relation_type = 'wiki_ref'";
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<RelationRecord> out;
  std::unordered_set<std::string> seen;
  auto st = Guard([&]() -> core::Status {
    auto keep = [&](SQLite::Statement& q) {
      RelationRecord r = scanRelation(q);
      if (seen.insert(r.ID).second) out.push_back(std::move(r));
    };
    if (!ids.empty()) {
      auto q = lease->Prepare(kTouching);
      forEachPaddedChunk(ids, kChunk, [&](const std::vector<std::string>& chunk) {
        q->reset();
        q->clearBindings();
        for (int i = 0; i < kChunk; ++i) q->bind(i + 1, chunk[i]);
        while (q->executeStep()) keep(*q);
      });
    }
    if (every_wiki_ref) {
      auto q = lease->Prepare(kWiki);
      while (q->executeStep()) keep(*q);
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  std::ranges::sort(out, [](const RelationRecord& a, const RelationRecord& b) {
    return std::tie(a.SourceDocID, a.SourceBlockID, a.RelationType, a.TargetType, a.TargetID, a.ID) <
           std::tie(b.SourceDocID, b.SourceBlockID, b.RelationType, b.TargetType, b.TargetID, b.ID);
  });
  return out;
}

}  // namespace tarnwick::index
