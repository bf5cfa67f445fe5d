/*
 * Finds the links that lead into and out of a block or a whole document and answers them as flat
 * JSON items. Both routes work from the relation index first and scan the document files only when
 * an index query fails; an empty result is a valid answer and causes no scan. TargetScope settles
 * for the link collectors what belongs to the target, while scanBacklinks applies its own rules to
 * the file entries. Repeats are dropped by a text key before an item is built, and items are
 * sorted by document title and path last.
 */
#include "api/index/block_links.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "api/index/block_lookup.h"
#include "core/unicode.h"
#include "index/document_queries.h"
#include "index/link_queries.h"

namespace tarnwick::api {

namespace {

using Entries = std::vector<blockLookupEntry>;
using Items = std::vector<core::OrderedJson>;

// The label is sent to the client as it stands. The kind is compared exactly, so callers trim it
// first; an unknown kind gets the general label.
std::string linkTypeLabel(std::string_view kind) {
  if (kind == "block_ref") return "块引用";
  if (kind == "doc_ref") return "文档引用";
  if (kind == "mention_ref") return "@引用";
  if (kind == "wiki_ref") return "文章链接";
  return "链接";
}

// Titles are compared only in this form, so " Road Map " and "road map" name the same document.
// Both sides of a comparison have to pass through here.
std::string normalizeDocLinkTitle(std::string_view s) { return core::ToLower(core::TrimSpace(s)); }

// The literal text "<nil>" counts as empty, so {"", "<nil>", " b1 "} gives "b1". With nothing
// usable the result is an empty string.
std::string firstText(std::initializer_list<std::string_view> vs) {
  for (std::string_view v : vs) {
    std::string_view t = core::TrimSpace(v);
    if (!t.empty() && t != "<nil>") return std::string(t);
  }
  return {};
}

// What every collection starts from: the entries by id, the target entry and the ids the
// target covers.
struct TargetScope {
  // Points into the entries given to the constructor. That vector has to outlive the scope and
  // must not grow or be moved from meanwhile. If an id occurs twice, the later entry wins.
  std::unordered_map<std::string, const blockLookupEntry*> by_id;
  const blockLookupEntry* target = nullptr;
  // A document is recognised by an entry that is its own root.
  bool is_doc = false;
  std::set<std::string> targets;
  std::string doc_id, doc_title;

  TargetScope(const Entries& entries, const std::string& id) {
    std::unordered_map<std::string, std::vector<std::string>> by_root;
    for (const auto& e : entries) {
      by_id[e.ID] = &e;
      by_root[e.RootID].push_back(e.ID);
    }
    if (auto it = by_id.find(id); it != by_id.end()) target = it->second;
    is_doc = target && target->RootID == target->ID;
    // For a document every one of its blocks counts as a target, so a link to a paragraph in it is
    // a link to the document. An id without an entry is still a target by itself, which lets links
    // to a missing block be found.
    if (is_doc) {
      for (const auto& x : by_root[target->RootID]) targets.insert(x);
    } else {
      targets.insert(id);
    }
    if (target) {
      doc_id = target->RootID;
      doc_title = target->DocTitle;
    }
  }
  // Tells whether a link leads to the target. Apart from ids, a document is also matched by title:
  // a wiki link with the anchor "Road Map" reaches the document "road map" even if its target id
  // was never resolved. Other kinds of link and plain blocks are not matched by title.
  bool matches(const std::string& target_id, const std::string& anchor, std::string_view kind) const {
    if (targets.contains(target_id)) return true;
    if (!is_doc) return false;
    if (!doc_id.empty() && target_id == doc_id) return true;
    return kind == "wiki_ref" && !doc_title.empty() && normalizeDocLinkTitle(anchor) == normalizeDocLinkTitle(doc_title);
  }
  // The entry whose own links count as outgoing.
  bool inScope(const blockLookupEntry& e, const std::string& id) const {
    return is_doc ? e.RootID == doc_id : e.ID == id;
  }
  // Links from inside the target do not count as incoming.
  bool inside(const blockLookupEntry& e, const std::string& id) const {
    return e.ID == id || (is_doc && e.RootID == doc_id);
  }
};

core::OrderedJson blockLinkItem(std::string_view direction, const std::string& target_id, const std::string& anchor,
                                const std::string& kind, const TargetScope& scope, const blockLookupEntry& src) {
  auto it = scope.by_id.find(target_id);
  const blockLookupEntry* t = it == scope.by_id.end() ? nullptr : it->second;
  core::OrderedJson j = core::OrderedJson::object();
  j["direction"] = direction;
  j["link_type"] = kind;
  j["link_label"] = linkTypeLabel(kind);
  j["anchor"] = anchor;
  // "missing" means that the collected entries hold nothing for the target. The link is still
  // listed: the anchor stands in for the target's content and title, and its other details are
  // empty.
  j["missing"] = t == nullptr;
  j["source_block_id"] = src.ID;
  j["source_root_id"] = src.RootID;
  j["source_type"] = src.Type;
  j["source_content"] = src.Content;
  j["source_path"] = src.Path;
  j["source_doc_title"] = src.DocTitle;
  j["target_block_id"] = target_id;
  j["target_root_id"] = t ? t->RootID : "";
  j["target_type"] = t ? t->Type : "";
  j["target_content"] = t ? t->Content : anchor;
  j["target_path"] = t ? t->Path : "";
  j["target_doc_title"] = t ? t->DocTitle : anchor;
  return j;
}

// The key has to exist and hold a string. The keys read through here are always set by
// blockLinkItem or backlinkItem; a new sort key has to be added there too.
std::string jtext(const core::OrderedJson& j, const char* key) { return j[key].get<std::string>(); }

// Both lists share one key, source before target. The outgoing links of a single block have the
// same source, so there the target decides; equal keys keep the order of collection.
void sortBlockLinkItems(Items& items) {
  auto key = [](const core::OrderedJson& j) {
    return jtext(j, "source_doc_title") + jtext(j, "source_path") + jtext(j, "target_doc_title") + jtext(j, "target_path");
  };
  std::ranges::stable_sort(items, [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

// A wiki link shows the title from its metadata, so {"title":"Road Map"} gives "Road Map".
// Metadata that is empty, does not parse or has no title falls back to the target's id.
std::string relationAnchorForAPI(const index::RelationRecord& r) {
  if (r.RelationType == "wiki_ref" && !core::TrimSpace(r.MetadataJSON).empty()) {
    if (auto meta = core::ParseJSON(r.MetadataJSON); meta && meta->is_object()) {
      auto it = meta->find("title");
      if (it != meta->end()) {
        if (std::string t = firstNonEmptyAPIString({&*it}); !t.empty()) return t;
      }
    }
  }
  return firstText({r.TargetBlockID, r.TargetDocID, r.TargetID});
}

struct Links {
  Items incoming, outgoing;
};

Links collectBlockLinksFromRelations(const Entries& entries, const std::vector<index::RelationRecord>& relations,
                                     const std::string& id) {
  TargetScope scope(entries, id);
  Links out;
  std::set<std::string> out_keys, in_keys;
  for (const auto& r : relations) {
    const std::string kind(core::TrimSpace(r.RelationType));
    if (!isAPIBlockLinkRelation(kind)) continue;
    // The source needs an entry, since the item is filled from it; a relation without one is
    // skipped. An unknown target is kept and marked missing.
    auto s = scope.by_id.find(firstText({r.SourceBlockID, r.SourceID}));
    if (s == scope.by_id.end() || s->second->ID.empty()) continue;
    const blockLookupEntry& src = *s->second;
    const std::string target = firstText({r.TargetBlockID, r.TargetDocID, r.TargetID});
    if (target.empty()) continue;
    std::string anchor = relationAnchorForAPI(r);
    if (anchor.empty()) anchor = target;
    // A key looks like "b1->d2:wiki_ref:Road Map". The same pair of blocks is therefore listed
    // again when the kind or the anchor differs.
    const std::string key = src.ID + "->" + target + ":" + kind + ":" + anchor;
    // Tested before the inside check below, so a link between two blocks of the requested document
    // is listed as outgoing and not also as incoming.
    if (scope.inScope(src, id) && out_keys.insert(key).second)
      out.outgoing.push_back(blockLinkItem("outgoing", target, anchor, kind, scope, src));
    if (scope.inside(src, id)) continue;
    if (scope.matches(target, anchor, kind) && in_keys.insert(key).second)
      out.incoming.push_back(blockLinkItem("incoming", target, anchor, kind, scope, src));
  }
  sortBlockLinkItems(out.incoming);
  sortBlockLinkItems(out.outgoing);
  return out;
}

// Gathers the links of one entry from three places: the reference runs in its content, ((id))
// marks in its text and its wiki titles. They are then trimmed, given defaults and freed of
// repeats, so a block that names b2 both as a run and as a mark yields one link.
std::vector<blockResolvedLink> outgoingLinksForEntry(
    const TargetScope& scope, const std::unordered_map<std::string, const blockLookupEntry*>& docs_by_title,
    const blockLookupEntry& e) {
  std::vector<blockResolvedLink> cand = blockRefLinksFromBlockMap(e.Block);
  for (const auto& id : parseAPIBlockRefs(e.Content)) cand.push_back({id, id, "block_ref"});
  for (const auto& title : e.WikiRefs) {
    auto d = docs_by_title.find(normalizeDocLinkTitle(title));
    // A title that no document bears becomes the target id itself, and the item is later marked
    // missing.
    cand.push_back({d != docs_by_title.end() ? d->second->ID : title, title, "wiki_ref"});
  }
  std::vector<blockResolvedLink> out;
  std::set<std::string> seen;
  for (auto& l : cand) {
    l.TargetID = std::string(core::TrimSpace(l.TargetID));
    l.Anchor = std::string(core::TrimSpace(l.Anchor));
    l.LinkType = std::string(core::TrimSpace(l.LinkType));
    if (l.TargetID.empty()) continue;
    if (l.Anchor.empty()) l.Anchor = l.TargetID;
    if (l.LinkType.empty()) l.LinkType = "block_ref";
    // A block reference that points at a document's root is relabelled. This has to come before
    // the key is built, as the kind is part of it.
    if (l.LinkType == "block_ref") {
      auto t = scope.by_id.find(l.TargetID);
      if (t != scope.by_id.end() && t->second->RootID == t->second->ID) l.LinkType = "doc_ref";
    }
    if (!seen.insert(l.TargetID + ":" + l.LinkType + ":" + l.Anchor).second) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// Works from file entries alone, in two passes: first the links of the target itself, then those
// of the entries outside it that match it.
Links collectBlockLinks(const Entries& entries, const std::string& id) {
  TargetScope scope(entries, id);
  std::unordered_map<std::string, const blockLookupEntry*> docs_by_title;
  for (const auto& e : entries) {
    // When two documents share a title, the later one in the list receives the wiki links.
    if (e.RootID == e.ID) docs_by_title[normalizeDocLinkTitle(e.DocTitle)] = &e;
  }
  Links out;
  std::set<std::string> out_keys, in_keys;
  for (const auto& e : entries) {
    if (!scope.inScope(e, id)) continue;
    for (const auto& l : outgoingLinksForEntry(scope, docs_by_title, e)) {
      if (out_keys.insert(e.ID + "->" + l.TargetID + ":" + l.LinkType + ":" + l.Anchor).second)
        out.outgoing.push_back(blockLinkItem("outgoing", l.TargetID, l.Anchor, l.LinkType, scope, e));
    }
  }
  for (const auto& e : entries) {
    if (e.ID.empty() || scope.inside(e, id)) continue;
    for (const auto& l : outgoingLinksForEntry(scope, docs_by_title, e)) {
      if (!scope.matches(l.TargetID, l.Anchor, l.LinkType)) continue;
      if (in_keys.insert(e.ID + "->" + l.TargetID + ":" + l.LinkType + ":" + l.Anchor).second)
        out.incoming.push_back(blockLinkItem("incoming", l.TargetID, l.Anchor, l.LinkType, scope, e));
    }
  }
  sortBlockLinkItems(out.incoming);
  sortBlockLinkItems(out.outgoing);
  return out;
}

// From the relations that touch the block (or, for a document, any of its blocks), with
// the entries of the blocks they name; the index is asked only about those.
std::optional<Links> collectIndexedBlockLinks(const std::string& id) {
  // An empty optional from here on means that the index could not be read, and the caller turns to
  // the files. An id the index does not know gives an empty list instead and the work goes on.
  auto entries = lookupIndexedBlockEntries(std::vector<std::string>{id});
  if (!entries) return std::nullopt;
  const bool is_doc = !entries->empty() && entries->front().RootID == entries->front().ID;
  if (is_doc) {
    auto rows = index::ListIndexedBlockLookupRecords(id);
    if (!rows) return std::nullopt;
    entries = indexedLookupEntries(*rows, false);
    if (!entries) return std::nullopt;
  }
  std::vector<std::string> scope;
  for (const auto& e : *entries) scope.push_back(e.ID);
  // An unknown id is still asked about, because relations may name a block that has no row of its
  // own.
  if (scope.empty()) scope.push_back(id);
  auto relations = index::ListRelationsTouching(scope, is_doc);
  if (!relations) return std::nullopt;
  // Starts with the ids already loaded, so only blocks outside the target are looked up below, and
  // each of them once.
  std::set<std::string> known(scope.begin(), scope.end());
  std::vector<std::string> named;
  for (const auto& r : *relations) {
    for (std::string n : {firstText({r.SourceBlockID, r.SourceID}), firstText({r.TargetBlockID, r.TargetDocID, r.TargetID})}) {
      if (!n.empty() && known.insert(n).second) named.push_back(std::move(n));
    }
  }
  auto more = lookupIndexedBlockEntries(named);
  if (!more) return std::nullopt;
  entries->insert(entries->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  *entries = appendRelationFileLookupEntries(std::move(*entries), *relations);
  // Runs only once the entry list is final, because the scope built inside keeps pointers into it.
  return collectBlockLinksFromRelations(*entries, *relations, id);
}

core::OrderedJson backlinkItem(int64_t n, std::string_view source_id, const std::string& id, std::string_view anchor,
                               std::string_view content, std::string_view type, std::string_view root,
                               std::string_view path, std::string_view doc_title) {
  core::OrderedJson j = core::OrderedJson::object();
  // A running number from 1 in the order of collection; the sort that follows may move the item.
  j["id"] = n;
  j["source_block_id"] = source_id;
  j["target_block_id"] = id;
  j["anchor"] = anchor;
  j["source_content"] = content;
  j["source_type"] = type;
  j["source_root_id"] = root;
  j["source_path"] = path;
  j["doc_title"] = doc_title;
  return j;
}

void sortBacklinks(Items& items) {
  auto key = [](const core::OrderedJson& j) { return jtext(j, "doc_title") + jtext(j, "source_path"); };
  std::ranges::stable_sort(items, [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

std::optional<Items> collectIndexedBlockBacklinks(const std::string& id) {
  auto links = collectIndexedBlockLinks(id);
  if (!links) return std::nullopt;
  Items out;
  std::set<std::string> seen;
  for (const auto& it : links->incoming) {
    const std::string src(core::TrimSpace(jtext(it, "source_block_id")));
    // One backlink per source block: if a block links to the target several times, the first item
    // in sorted order supplies the anchor.
    if (src.empty() || !seen.insert(src).second) continue;
    out.push_back(backlinkItem(static_cast<int64_t>(out.size()) + 1, src, id, jtext(it, "anchor"),
                               jtext(it, "source_content"), jtext(it, "source_type"), jtext(it, "source_root_id"),
                               jtext(it, "source_path"), jtext(it, "source_doc_title")));
  }
  sortBacklinks(out);
  return out;
}

bool hasWikiRef(const blockLookupEntry& e, std::string_view title) {
  const std::string t = normalizeDocLinkTitle(title);
  // An empty title matches nothing; otherwise blank wiki titles would all count as links to an
  // untitled target.
  return !t.empty() && std::ranges::any_of(e.WikiRefs, [&](const auto& w) { return normalizeDocLinkTitle(w) == t; });
}

Items scanBacklinks(const std::string& id) {
  const Entries entries = collectBlockLookupEntriesFromFiles();
  std::string root, title;
  for (const auto& e : entries) {
    if (e.ID == id) {
      root = e.RootID;
      title = e.DocTitle;
      break;
    }
  }
  // For an id that no entry has, root stays empty and the id is handled as a single block.
  const bool is_doc = root == id;
  std::set<std::string> targets{id};
  if (is_doc) {
    for (const auto& e : entries) {
      if (e.RootID == root) targets.insert(e.ID);
    }
  }
  Items out;
  std::set<std::string> keys;
  for (const auto& e : entries) {
    if (e.ID.empty() || e.ID == id || (is_doc && e.RootID == root)) continue;
    std::string anchor;
    // The first target that matches becomes the anchor, so a source block gives one backlink
    // however often it refers here. The document's title is tried only when no id matched.
    for (const auto& t : e.Targets) {
      if (targets.contains(t)) {
        anchor = t;
        break;
      }
    }
    if (anchor.empty() && is_doc && !title.empty() && hasWikiRef(e, title)) anchor = title;
    if (anchor.empty() || !keys.insert(e.ID + "->" + anchor).second) continue;
    out.push_back(backlinkItem(static_cast<int64_t>(out.size()) + 1, e.ID, id, anchor, e.Content, e.Type, e.RootID,
                               e.Path, e.DocTitle));
  }
  sortBacklinks(out);
  return out;
}

core::OrderedJson list(Items items) {
  // Starting from an array makes an empty list go out as [] and not as null.
  core::OrderedJson a = core::OrderedJson::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a;
}

// An empty optional means the 400 has been written and the handler has only to return.
std::optional<std::string> requiredID(http::Context& c) {
  std::string id(core::TrimSpace(c.req.Param("id")));
  if (id.empty()) {
    c.JSON(400, http::ErrorBody("block id is required"));
    return std::nullopt;
  }
  return id;
}

}  // namespace

void handleBlockLinks(http::Context& c) {
  auto id = requiredID(c);
  if (!id) return;
  auto links = collectIndexedBlockLinks(*id);
  // The scanned entries are a temporary that lives until the end of this statement. That is
  // enough, as the returned items hold copies of the text and no pointers.
  if (!links) links = collectBlockLinks(collectBlockLookupEntriesFromFiles(), *id);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["incoming"] = list(std::move(links->incoming));
  body["outgoing"] = list(std::move(links->outgoing));
  c.JSON(200, body);
}

void handleBlockBacklinks(http::Context& c) {
  auto id = requiredID(c);
  if (!id) return;
  auto items = collectIndexedBlockBacklinks(*id);
  if (!items) items = scanBacklinks(*id);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["backlinks"] = list(std::move(*items));
  c.JSON(200, body);
}

}  // namespace tarnwick::api
