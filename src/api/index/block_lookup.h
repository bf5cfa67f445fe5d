// Block lookup: one flat entry per block of every live document, from the workspace index
// or, when the index can't be read, from the document files; plus the reference and
// plain-text rules that the file entries, search and links share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "index/document_queries.h"
#include "index/relation_store.h"

namespace tarnwick::api {

struct blockLookupEntry {
  std::string ID;
  std::string RootID;
  std::string Type;
  std::string Content;
  std::string Path;
  std::string DocTitle;
  std::string DocID;
  std::vector<std::string> Targets;   // files only
  std::vector<std::string> WikiRefs;  // files only
  core::Json Block;
};

struct blockResolvedLink {
  std::string TargetID;
  std::string Anchor;
  std::string LinkType;
};

inline constexpr std::string_view kUntitledDocument = "无标题";

std::vector<blockLookupEntry> collectBlockLookupEntries();
// Entries and whether the index answered.
std::pair<std::vector<blockLookupEntry>, bool> collectIndexedBlockLookupEntries();
// Entries of index rows with their paths. Ancestors the rows lack are read from the index
// unless `complete` says the rows are the whole workspace. Nothing when the index fails.
std::optional<std::vector<blockLookupEntry>> indexedLookupEntries(const std::vector<index::BlockLookupRecord>& rows,
                                                                 bool complete);
// The indexed entries of these ids, in no particular order; nothing when the index can't
// be read.
std::optional<std::vector<blockLookupEntry>> lookupIndexedBlockEntries(std::span<const std::string> ids);
std::vector<blockLookupEntry> collectBlockLookupEntriesFromFiles();
std::vector<blockLookupEntry> collectBlockLookupEntriesFromDocumentWithTitle(std::string_view doc_id,
                                                                             std::string_view title);
std::vector<blockLookupEntry> collectBlockLookupEntriesFromDocument(std::string_view doc_id);
std::vector<blockLookupEntry> appendRelationFileLookupEntries(std::vector<blockLookupEntry> entries,
                                                              const std::vector<index::RelationRecord>& relations);
bool isAPIBlockLinkRelation(std::string_view relation_type);

std::optional<core::Json> readBlockByID(std::string_view block_id);
std::optional<core::Json> readBlockFromDocument(std::string_view doc_id, std::string_view block_id);

std::string blockLookupText(const core::Json& record);
std::string inlineContentText(const core::Json& runs);

std::vector<std::string> parseAPIBlockRefs(std::string_view text);
std::vector<std::string> parseAPIWikiRefs(std::string_view text);
std::vector<blockResolvedLink> blockRefLinksFromBlockMap(const core::Json& record);
std::vector<std::string> blockRefTargetsFromBlockMap(const core::Json& record);

void appendUniqueStrings(std::vector<std::string>& list, std::span<const std::string> more);
// The first value whose trimmed text is neither empty nor "<nil>"; absent values (null
// pointers) count as empty.
std::string firstNonEmptyAPIString(std::initializer_list<const core::Json*> values);

// {"id", "root_id", "type", "content", "path", "doc_title"}
core::OrderedJson blockPreviewFromEntry(const blockLookupEntry& e);

}  // namespace tarnwick::api
