/*
 * Merges two versions of a block tree, with or without the version both started from, and uses
 * that merge to settle conflicting documents in an import plan. The plan rewrite pairs each
 * conflicting document with its local and agreed versions and hands them to the block merge. That
 * settles the block's own fields, then merges the child lists by ID, which calls the block merge
 * again for a pair with the same ID. The base is passed down level by level, so a change deep in
 * the tree is judged against the matching ancestor block.
 */
#include "sync/hash_merge.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "model/normalize.h"

namespace tarnwick::sync {

namespace {

// The block's own fields: everything but its children and the lists derived from them.
model::Block OwnFieldsOf(const model::Block& b) {
  model::Block own;
  own.ID = b.ID;
  own.DocID = b.DocID;
  own.ParentID = b.ParentID;
  own.OrderKey = b.OrderKey;
  own.Type = b.Type;
  own.Subtype = b.Subtype;
  own.Content = b.Content;
  own.Attrs = b.Attrs;
  own.Markdown = b.Markdown;
  own.Properties = b.Properties;
  own.SystemProps = b.SystemProps;
  own.UserProps = b.UserProps;
  own.ComputedProps = b.ComputedProps;
  own.RelationProps = b.RelationProps;
  own.ChildrenAbsent = b.ChildrenAbsent;
  own.Revision = b.Revision;
  own.Deleted = b.Deleted;
  return own;
}

bool SameOwnFields(const model::Block& a, const model::Block& b) {
  model::Block x = OwnFieldsOf(a), y = OwnFieldsOf(b);
  // Cleared on both copies so that two blocks differing only in this flag still count as the same,
  // and a side that merely lacks its child list is not taken as changed.
  x.ChildrenAbsent = y.ChildrenAbsent = false;
  return model::SameOwnEncoding(x, y);
}

// Both sides changed the block: the local fields stay, the remote adds what it has more.
model::Block MergeChangedOwnFields(const model::Block& local, const model::Block& remote) {
  // Properties and Markdown are the only fields combined below; Type, Content, OrderKey, Attrs and
  // the other property maps come from the local block alone.
  model::Block out = OwnFieldsOf(local);
  if (!out.Properties.is_object()) out.Properties = model::EmptyProperties();
  if (remote.Properties.is_object()) {
    for (const auto& [key, value] : remote.Properties.items()) {
      // Local {a: 1} and remote {a: 2, b: 3} give {a: 1, b: 3}.
      if (!out.Properties.contains(key)) out.Properties[key] = value;
    }
  }
  if (out.Markdown.empty()) {
    out.Markdown = remote.Markdown;
  } else if (!remote.Markdown.empty() && remote.Markdown != out.Markdown &&
             out.Markdown.find(remote.Markdown) == std::string::npos) {
    // Local "A" and remote "B" give "A\nB". Merging that with "B" again changes nothing, because
    // the text already contains the remote one.
    out.Markdown = std::string(core::TrimSpace(out.Markdown + "\n" + remote.Markdown));
  }
  return out;
}

// Blocks with a blank ID stay out of the lookup maps; otherwise unrelated blocks without an ID
// would be merged as versions of each other.
bool Indexable(const std::string& id) { return !core::TrimSpace(id).empty(); }

}  // namespace

model::Block mergeWorkspaceSyncBlock(const model::Block& local, const model::Block& remote, const model::Block* base) {
  model::Block out;
  if (base != nullptr && SameOwnFields(local, *base)) {
    out = OwnFieldsOf(remote);
  } else if (base != nullptr && SameOwnFields(remote, *base)) {
    out = OwnFieldsOf(local);
  } else {
    out = MergeChangedOwnFields(local, remote);
  }
  // The children are merged whichever branch was taken: a side whose own fields match the base may
  // still have changed something further down.
  out.Children = mergeWorkspaceSyncBlocks(local.Children, remote.Children, base ? &base->Children : nullptr);
  if (!out.Children.empty()) out.ChildrenAbsent = false;
  // OwnFieldsOf left the derived ID lists empty, so they are rebuilt here from the merged children
  // and cannot name a block the merge dropped.
  out.ChildrenIDs.reserve(out.Children.size());
  for (const model::Block& c : out.Children) out.ChildrenIDs.push_back(c.ID);
  if (out.Type == "doc") out.RootBlockIDs = out.ChildrenIDs;
  return out;
}

model::Block mergeWorkspaceSyncDocumentConflict(const model::Block& local, const model::Block& remote,
                                                const model::Block* base) {
  return mergeWorkspaceSyncBlock(local, remote, base);
}

std::vector<model::Block> mergeWorkspaceSyncBlocks(const std::vector<model::Block>& local,
                                                   const std::vector<model::Block>& remote,
                                                   const std::vector<model::Block>* base) {
  // The keys are views into the caller's blocks, so base and remote must stay unchanged during the
  // call.
  std::unordered_map<std::string_view, const model::Block*> base_by_id;
  std::unordered_set<std::string_view> remote_ids;
  if (base != nullptr) {
    for (const model::Block& b : *base) {
      if (Indexable(b.ID)) base_by_id[b.ID] = &b;
    }
    for (const model::Block& r : remote) remote_ids.insert(r.ID);
  }
  auto base_of = [&](const std::string& id) -> const model::Block* {
    auto it = base_by_id.find(id);
    return it == base_by_id.end() ? nullptr : it->second;
  };

  // With base [A, B, C], local [A, B] and remote [A, C, D], all unedited, the first loop keeps A
  // and drops B, which the remote deleted. The second merges A, drops C, which was deleted here,
  // and appends D, giving [A, D].
  std::vector<model::Block> out;
  out.reserve(local.size() + remote.size());
  // Result position by id; a later block of the same id replaces an earlier one.
  std::unordered_map<std::string, std::size_t> index;
  for (const model::Block& l : local) {
    // Deleted on the remote, untouched here: it stays deleted.
    if (const model::Block* b = base_of(l.ID); b != nullptr && !remote_ids.contains(l.ID) && model::SameEncoding(l, *b)) {
      continue;
    }
    if (Indexable(l.ID)) index[l.ID] = out.size();
    out.push_back(l);
  }
  // Positions a remote block was merged into already: a second remote block of the same
  // id is a block of its own, not a version of the first.
  std::vector<bool> merged(out.size(), false);
  for (const model::Block& r : remote) {
    const bool indexable = Indexable(r.ID);
    auto found = indexable ? index.find(r.ID) : index.end();
    if (found != index.end() && !merged[found->second]) {
      out[found->second] = mergeWorkspaceSyncBlock(out[found->second], r, base_of(r.ID));
      merged[found->second] = true;
      continue;
    }
    // Deleted here, untouched on the remote: it stays deleted.
    if (const model::Block* b = base_of(r.ID); found == index.end() && b != nullptr && model::SameEncoding(r, *b)) {
      continue;
    }
    if (indexable) index[r.ID] = out.size();
    out.push_back(r);
    // Keeps merged as long as out, as both share positions. The new entry starts as true, so a
    // further remote block with this ID is appended too, not merged into this one.
    merged.push_back(true);
  }
  return out;
}

void applyWorkspaceHashTextMergePlan(package::workspacePackageImportReport* report,
                                     package::workspacePackageData* data, const SyncBaseDocumentFn& base,
                                     const SyncLocalDocumentFn& read_local) {
  if (report == nullptr || data == nullptr) return;
  std::unordered_map<std::string, std::size_t> documents;
  for (std::size_t i = 0; i < data->Documents.size(); ++i) documents[data->Documents[i].ID] = i;
  bool changed = false;
  for (package::workspacePackageImportItem& item : report->Items) {
    if (item.Kind != package::kKindDocument || item.Status != package::kStatusConflict) continue;
    auto doc = documents.find(item.ID);
    if (doc == documents.end()) continue;
    auto local = read_local ? read_local(item.ID) : filesys::ReadDocument(item.ID);
    // An unreadable local version leaves the item in conflict and the package's document as it
    // came.
    if (!local) continue;
    std::optional<model::Block> agreed = base ? base(item.ID) : std::nullopt;
    model::Block& remote = data->Documents[doc->second];
    model::Block merged = mergeWorkspaceSyncDocumentConflict(*local, remote, agreed ? &*agreed : nullptr);
    model::NormalizeDocument(&merged);
    remote = std::move(merged);
    item.Status = std::string(package::kStatusUpdate);
    item.Reason = std::string(kAutoTextMergeReason);
    changed = true;
  }
  if (!changed) return;
  // Counted afresh because items moved between statuses: two conflicts and one update become one
  // conflict and two updates when one document is merged.
  report->Counts.clear();
  for (const package::workspacePackageImportItem& item : report->Items) ++report->Counts[item.Status];
}

}  // namespace tarnwick::sync
