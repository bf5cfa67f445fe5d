/*
 * Builds lookup entries for blocks, with their document, type, text, path and title, from index
 * rows or from the document files, and finds single blocks by id. File entries also carry the
 * references parsed from their text and content; index entries leave those empty, so callers take
 * references from relation rows or scan the files. An empty optional or a false flag means that
 * the index could not be read, which is different from finding nothing. The text helpers here
 * define what counts as a block's text and as a reference in it.
 */
#include "api/index/block_lookup.h"

#include <map>
#include <set>
#include <unordered_map>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "index/block_paths.h"
#include "index/block_search.h"
#include "index/document_index.h"
#include "index/maintenance_window.h"
#include "index/document_queries.h"
#include "index/index_text.h"
#include "index/workspace_rebuild.h"
#include "model/block_tree.h"

namespace tarnwick::api {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The pointer leads into m and is good only while m is unchanged. It is null when m is no object
// or lacks the key; a key that holds JSON null gives a pointer to that null.
const core::Json* member(const core::Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

std::string textField(const core::Json& m, std::string_view key) {
  const core::Json* v = member(m, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Parts joined by single blanks, as they come.
struct Pieces {
  std::string out;
  // Records that a part was added, even an empty one, so "" followed by "a" gives " a".
  bool any = false;
  void Add(std::string_view part) {
    if (any) out += ' ';
    out += part;
    any = true;
  }
};

// On success kind is a view into the string held by m, so it must not outlive m.
bool isRefRun(const core::Json& m, std::string_view* kind) {
  const core::Json* t = member(m, "type");
  if (!t || !t->is_string()) return false;
  std::string_view type = core::TrimSpace(t->get_ref<const std::string&>());
  if (type != "blockref" && type != "mention") return false;
  *kind = type;
  return true;
}

void walkInline(const core::Json& v, Pieces& pieces) {
  if (v.is_array()) {
    for (const core::Json& e : v) walkInline(e, pieces);
  } else if (v.is_string()) {
    pieces.Add(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    std::string_view kind;
    // A reference contributes what the reader sees: its children's text or, if they add nothing,
    // the first filled one of text, title and alt. Its target id is left out of the text.
    if (isRefRun(v, &kind)) {
      if (const core::Json* ch = member(v, "children")) {
        Pieces inner;
        // Collected apart from the outer pieces, to learn whether the children gave anything
        // before the label is tried.
        walkInline(*ch, inner);
        if (inner.any) {
          pieces.Add(inner.out);
          return;
        }
      }
      std::string label = firstNonEmptyAPIString({member(v, "text"), member(v, "title"), member(v, "alt")});
      if (!label.empty()) pieces.Add(label);
      return;
    }
    // The order is this list's and not that of the JSON, which keeps the text the same however the
    // run was written.
    for (const char* key : {"text", "href", "url", "title", "alt", "formula"}) {
      if (const core::Json* x = member(v, key)) pieces.Add(index::valueText(*x));
    }
    if (const core::Json* ch = member(v, "children")) walkInline(*ch, pieces);
  }
}

// Collects the targets of reference runs in reading order, repeats included; callers that need
// unique ids filter them.
void walkRefLinks(const core::Json& v, std::vector<blockResolvedLink>& out) {
  if (v.is_array()) {
    for (const core::Json& e : v) walkRefLinks(e, out);
    return;
  }
  if (!v.is_object()) return;
  std::string_view kind;
  if (isRefRun(v, &kind)) {
    // The two kinds prefer different fields. With refId "b1" and docId "d1", a blockref leads to
    // b1 and a mention to d1.
    const bool block = kind == "blockref";
    std::string target =
        block ? firstNonEmptyAPIString({member(v, "refId"), member(v, "blockId"), member(v, "docId"), member(v, "targetId")})
              : firstNonEmptyAPIString({member(v, "docId"), member(v, "refId"), member(v, "blockId"), member(v, "targetId")});
    if (!target.empty()) out.push_back({target, target, block ? "block_ref" : "mention_ref"});
  }
  // Children are searched even below a reference run, so nested references are found as well.
  if (const core::Json* ch = member(v, "children")) walkRefLinks(*ch, out);
}

bool isIdChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
}

// Every leftmost match of open open (body char)+ close close, its group handed on. The body
// class excludes the closing character, so the first close after the group decides.
template <class Body, class Found>
void scanDoubled(std::string_view s, char open, char close, Body body, Found found) {
  // The shortest match, such as "((a))", has five characters, so later starts need no test. The
  // bound also keeps s[i + 1] within the text.
  for (size_t i = 0; i + 4 < s.size();) {
    if (s[i] == open && s[i + 1] == open) {
      size_t j = i + 2;
      while (j < s.size() && body(s[j])) ++j;
      if (j > i + 2 && j + 1 < s.size() && s[j] == close && s[j + 1] == close) {
        found(s.substr(i + 2, j - i - 2));
        i = j + 2;
        continue;
      }
    }
    // Moves on by a single character after a failed try: in "(((a))" the start at 0 fails and the
    // one at 1 finds "a".
    ++i;
  }
}

}  // namespace

// Trims the new values, drops empty ones and those already in the list, and keeps the order of
// first appearance. Values already in the list stay as they are.
void appendUniqueStrings(std::vector<std::string>& list, std::span<const std::string> more) {
  std::set<std::string> seen(list.begin(), list.end());
  for (const std::string& raw : more) {
    std::string v = trimmed(raw);
    if (v.empty() || !seen.insert(v).second) continue;
    list.push_back(std::move(v));
  }
}

std::string firstNonEmptyAPIString(std::initializer_list<const core::Json*> values) {
  for (const core::Json* v : values) {
    // Null pointers are allowed, so the result of member() can be passed without a check.
    if (!v) continue;
    std::string t = trimmed(index::valueText(*v));
    if (!t.empty() && t != "<nil>") return t;
  }
  return {};
}

std::string inlineContentText(const core::Json& runs) {
  Pieces p;
  walkInline(runs, p);
  return p.out;
}

// Joins the inline content, the markdown and the listed properties in this order. References are
// later parsed out of the result, so a ((id)) in a caption counts as much as one in the content;
// dropping a field here loses its links too.
std::string blockLookupText(const core::Json& record) {
  Pieces p;
  if (const core::Json* c = member(record, "content"); c && c->is_array()) p.Add(inlineContentText(*c));
  if (std::string md = trimmed(textField(record, "markdown")); !md.empty()) p.Add(md);
  if (const core::Json* props = member(record, "properties"); props && props->is_object()) {
    for (const char* key : {"title", "text", "caption", "url", "href", "formula", "mermaid_source", "html_source"}) {
      if (const core::Json* x = member(*props, key)) p.Add(index::valueText(*x));
    }
  }
  return trimmed(p.out);
}

// "see ((b1)), again ((b1))" gives b1 once. A mark with a blank or any other character outside
// isIdChar is not a reference.
std::vector<std::string> parseAPIBlockRefs(std::string_view s) {
  std::vector<std::string> found;
  scanDoubled(s, '(', ')', isIdChar, [&](std::string_view g) { found.emplace_back(g); });
  std::vector<std::string> out;
  appendUniqueStrings(out, found);
  return out;
}

std::vector<std::string> parseAPIWikiRefs(std::string_view s) {
  std::vector<std::string> found;
  // Only the title is kept: "[[Road Map#Intro|the map]]" loses the label at the bar, then the
  // heading at the hash, and leaves "Road Map". A mark such as "[[#Intro]]" leaves an empty title,
  // which is dropped below. A match can't run over a line end.
  scanDoubled(s, '[', ']', [](char ch) { return ch != ']' && ch != '\n'; }, [&](std::string_view g) {
    g = core::TrimSpace(g);
    g = g.substr(0, g.find('|'));
    found.emplace_back(g.substr(0, g.find('#')));
  });
  std::vector<std::string> out;
  appendUniqueStrings(out, found);
  return out;
}

std::vector<blockResolvedLink> blockRefLinksFromBlockMap(const core::Json& record) {
  std::vector<blockResolvedLink> out;
  // Only a content array is searched; ((id)) marks written as plain text are left to
  // parseAPIBlockRefs.
  if (const core::Json* c = member(record, "content"); c && c->is_array()) walkRefLinks(*c, out);
  return out;
}

std::vector<std::string> blockRefTargetsFromBlockMap(const core::Json& record) {
  std::vector<std::string> ids;
  for (auto& l : blockRefLinksFromBlockMap(record)) ids.push_back(l.TargetID);
  std::vector<std::string> out;
  appendUniqueStrings(out, ids);
  return out;
}

std::optional<std::vector<blockLookupEntry>> indexedLookupEntries(const std::vector<index::BlockLookupRecord>& rows,
                                                                 bool complete) {
  index::BlockPathResolver paths;
  // All rows go in before the first path is resolved, since a parent may come after its child.
  for (const auto& r : rows) paths.Add(r);
  // Rows that cover only part of the index may lack some parents, so those are loaded first; if
  // that fails there is no answer at all. With complete set, this step is skipped.
  if (!complete && !paths.LoadAncestors()) return std::nullopt;
  std::vector<blockLookupEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::string id = trimmed(r.BlockID), doc = trimmed(r.DocID);
    if (id.empty() || doc.empty()) continue;
    blockLookupEntry e;
    e.ID = id;
    e.RootID = e.DocID = doc;
    e.Type = trimmed(r.Type);
    e.Content = trimmed(r.Text);
    e.Path = paths.Resolve(id);
    e.DocTitle = trimmed(r.DocTitle);
    if (e.DocTitle.empty()) e.DocTitle = kUntitledDocument;
    // The record has no content field, so blockRefLinksFromBlockMap finds no links in an index
    // entry.
    e.Block = core::Json{{"id", id},         {"root_id", doc}, {"parent_id", trimmed(r.ParentID)},
                         {"type", e.Type},   {"path", e.Path}, {"updated", trimmed(r.UpdatedAt)}};
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<std::vector<blockLookupEntry>, bool> collectIndexedBlockLookupEntries() {
  auto rows = index::ListIndexedBlockLookupRecords("");
  if (!rows) return {{}, false};
  auto entries = indexedLookupEntries(*rows, true);
  // Can be read without a check: with complete set, indexedLookupEntries has no path that returns
  // an empty optional.
  return {std::move(*entries), true};
}

// An id without a row simply has no entry in the result, so the list may be shorter than ids.
std::optional<std::vector<blockLookupEntry>> lookupIndexedBlockEntries(std::span<const std::string> ids) {
  auto rows = index::GetIndexedBlockLookupRecords(ids);
  if (!rows) return std::nullopt;
  return indexedLookupEntries(*rows, false);
}

std::vector<blockLookupEntry> collectBlockLookupEntriesFromDocumentWithTitle(std::string_view doc_id,
                                                                             std::string_view title) {
  const std::string id = trimmed(doc_id);
  if (id.empty()) return {};
  auto doc = filesys::ReadDocument(id);
  if (!doc) return {};
  std::string doc_title = trimmed(title);
  // The title given by the caller wins, then the document's own title property, then the
  // placeholder.
  if (doc_title.empty()) doc_title = index::stringProperty(doc->Properties, "title");
  if (doc_title.empty()) doc_title = kUntitledDocument;
  std::vector<blockLookupEntry> out;
  for (core::Json& rec : model::CollectAllBlocks(*doc, id, "", "")) {
    const core::Json* rid = member(rec, "id");
    // Records without a usable id are left out, as entries are found and linked by id.
    if (!rid || !rid->is_string() || rid->get_ref<const std::string&>().empty()) continue;
    blockLookupEntry e;
    e.ID = rid->get<std::string>();
    e.RootID = e.DocID = id;
    e.Type = textField(rec, "type");
    e.Content = blockLookupText(rec);
    e.Path = textField(rec, "path");
    e.DocTitle = doc_title;
    // References written in the text come first, then those from runs; an id found in both is kept
    // once.
    e.Targets = parseAPIBlockRefs(e.Content);
    appendUniqueStrings(e.Targets, blockRefTargetsFromBlockMap(rec));
    e.WikiRefs = parseAPIWikiRefs(e.Content);
    // Moved last, because the fields above are read from the record.
    e.Block = std::move(rec);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<blockLookupEntry> collectBlockLookupEntriesFromDocument(std::string_view doc_id) {
  return collectBlockLookupEntriesFromDocumentWithTitle(doc_id, "");
}

std::vector<blockLookupEntry> collectBlockLookupEntriesFromFiles() {
  std::vector<blockLookupEntry> out;
  for (const auto& d : filesys::ListDocuments()) {
    if (trimmed(d.ID).empty()) continue;
    // A document that can't be read adds no entries and does not stop the scan.
    for (auto& e : collectBlockLookupEntriesFromDocumentWithTitle(d.ID, d.Title)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<blockLookupEntry> collectBlockLookupEntries() {
  auto [entries, answered] = collectIndexedBlockLookupEntries();
  // An index that answers with no entries is believed; the files are read only when it did not
  // answer. The move is written out because a structured binding is not moved on return by itself.
  if (answered) return std::move(entries);
  return collectBlockLookupEntriesFromFiles();
}

bool isAPIBlockLinkRelation(std::string_view relation_type) {
  std::string_view t = core::TrimSpace(relation_type);
  return t == "block_ref" || t == "doc_ref" || t == "mention_ref" || t == "wiki_ref";
}

// Completes the entries for blocks that relations name but the index rows did not supply, by
// reading their documents from the files.
std::vector<blockLookupEntry> appendRelationFileLookupEntries(std::vector<blockLookupEntry> entries,
                                                              const std::vector<index::RelationRecord>& relations) {
  auto first = [](std::initializer_list<std::string_view> vs) {
    for (std::string_view v : vs) {
      if (std::string t = trimmed(v); !t.empty()) return t;
    }
    return std::string();
  };
  std::set<std::string> known;
  for (const auto& e : entries) {
    if (!e.ID.empty()) known.insert(e.ID);
  }
  std::set<std::string> docs;
  auto consider = [&](const std::string& id, const std::string& doc) {
    // The set makes each document be read once, however many relations name it.
    if (!id.empty() && !doc.empty() && !known.contains(id)) docs.insert(doc);
  };
  for (const auto& r : relations) {
    if (!isAPIBlockLinkRelation(r.RelationType)) continue;
    consider(first({r.SourceBlockID, r.SourceID}), trimmed(r.SourceDocID));
    // Without a document id the target id is tried as one, since a relation may point at a
    // document itself.
    consider(first({r.TargetBlockID, r.TargetDocID, r.TargetID}), first({r.TargetDocID, r.TargetID}));
  }
  for (const std::string& doc : docs) {
    for (auto& e : collectBlockLookupEntriesFromDocument(doc)) {
      // Every block of the document is added, not only the one that was named. An entry that was
      // there before is kept in place of the file's version.
      if (e.ID.empty() || !known.insert(e.ID).second) continue;
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// The result is empty both when the document can't be read and when it lacks the block, so the
// caller can try the next document.
std::optional<core::Json> readBlockFromDocument(std::string_view doc_id, std::string_view block_id) {
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return std::nullopt;
  for (core::Json& rec : model::CollectAllBlocks(*doc, doc_id, "", "")) {
    const core::Json* id = member(rec, "id");
    if (id && trimmed(index::valueText(*id)) == block_id) return std::move(rec);
  }
  return std::nullopt;
}

std::optional<core::Json> readBlockByID(std::string_view block_id) {
  auto row = index::GetIndexedBlockLookupRecord(block_id);
  if (row && row->found) {
    // The row only tells which document to open; the block itself is read from the file.
    if (auto rec = readBlockFromDocument(row->record.DocID, block_id)) return rec;
  }
  // An id a current index does not hold is in none of the documents whose rows it holds.
  // A row naming a document that lacks the block (stale), an index still building or one
  // that can't be read leaves every document to look in.
  if (row && !row->found && index::IndexRowsCurrent()) {
    // These documents may hold blocks without rows, so the index's "not found" says nothing about
    // them.
    for (const std::string& id : index::documentsFailingToIndex()) {
      if (auto rec = readBlockFromDocument(id, block_id)) return rec;
    }
    // Saves held back by a compaction running now have not written their rows yet.
    for (const std::string& id : index::heldBackDocumentIDs()) {
      if (auto rec = readBlockFromDocument(id, block_id)) return rec;
    }
    // Ends the search here, so that an unknown id does not cost a read of every document.
    return std::nullopt;
  }
  // The slow path opens one document after another and stops at the first that holds the block.
  for (const auto& d : filesys::ListDocuments()) {
    std::string id = trimmed(d.ID);
    if (id.empty()) continue;
    if (auto rec = readBlockFromDocument(id, block_id)) return rec;
  }
  return std::nullopt;
}

core::OrderedJson blockPreviewFromEntry(const blockLookupEntry& e) {
  core::OrderedJson p = core::OrderedJson::object();
  p["id"] = e.ID;
  p["root_id"] = e.RootID;
  p["type"] = e.Type;
  p["content"] = e.Content;
  p["path"] = e.Path;
  p["doc_title"] = e.DocTitle;
  return p;
}

}  // namespace tarnwick::api
