// Document relations: what a document's content links to. Its structure (document to
// block, parent to child), its references (block and document references, mentions, wiki
// links, card references, reminders), its tags, the card source of a card note, and one
// link from the document to every other document it refers to.
//
// Collecting is pure apart from the look-ups behind RelationLookups (whether a document
// can be read, which document a wiki title names, the tag catalogue). Those read the
// document store, so they run before the index connection is taken: a reader of another
// document may wait for a writer that waits for the connection.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "index/relation_store.h"
#include "index/tag_relations.h"
#include "model/block.h"

namespace tarnwick::index {

// A value in its default text form: texts unchanged, booleans "true"/"false", numbers in
// the shortest form that reads back (exponent form below 1e-4 and from 1e+06 on), null
// empty, anything else compact JSON.
std::string printedText(const core::Json& v);
// The first value whose printed, trimmed text is neither empty nor "<nil>", trimmed.
std::string firstNonEmptyString(std::initializer_list<const core::Json*> values);

// What one re-index (or one rebuild) asks of the rest of the workspace, each answer asked
// once: the title list is read at the first wiki link, a document at its first reference,
// the tag catalogue at first use. Safe to share between threads.
//
// Titles come from the index's live documents rows (newest "updated" first), looked up
// by key one title at a time, so that a save reads neither every document file nor every
// title; the rebuild, which lists the documents anyway and fills those rows as it goes,
// reads them from the document list (and so does a save when the index can't answer).
// The document being saved counts under its new title: its row still holds the old one.
// Never call it with the connection held.
class RelationLookups {
 public:
  enum class Titles { kIndex, kDocumentList };
  explicit RelationLookups(Titles titles = Titles::kIndex, const model::Block* saved = nullptr);
  RelationLookups(const RelationLookups&) = delete;
  RelationLookups& operator=(const RelationLookups&) = delete;

  // True when the trimmed id is not blank and the document has files (whole or block store).
  bool documentFileExists(std::string_view id);
  // The visible document whose title, trimmed and lower-cased, equals the title's; the most
  // recently updated one among equals. Empty when none.
  std::string resolveDocumentIDByTitle(std::string_view title);
  core::Result<TagCatalog> tagCatalog();

 private:
  void loadTitlesLocked();
  // The answer of the index's title lookup; nullopt when the index can't answer.
  std::optional<std::string> indexedTitleLocked(const std::string& key);

  const Titles titles_from_;
  std::string saved_id_, saved_title_;  // saved_id_ empty for none (or a hidden one)
  std::mutex mu_;  // guards the four caches
  std::unordered_map<std::string, bool> exists_;
  std::unordered_map<std::string, std::string> by_key_;  // the index's answers, by title key
  std::optional<std::unordered_map<std::string, std::string>> titles_;  // every title
  std::optional<core::Result<TagCatalog>> tags_;
};

// The answers one document's relations were built from, in the order asked (repeats
// kept): whether each referenced id reads as a document, and which document each wiki
// title names (empty for none). Recorded while a LookupRecording is open on the thread.
struct LookupAnswers {
  std::vector<std::pair<std::string, bool>> exists;
  std::vector<std::pair<std::string, std::string>> titles;
  bool operator==(const LookupAnswers&) const = default;
};
// Records the answers every RelationLookups gives on this thread into `into` until the
// scope ends.
class LookupRecording {
 public:
  explicit LookupRecording(LookupAnswers& into);
  ~LookupRecording();
  LookupRecording(const LookupRecording&) = delete;
  LookupRecording& operator=(const LookupRecording&) = delete;

 private:
  LookupAnswers* previous_;
};

// The "title" property trimmed, "Untitled" when empty.
std::string documentTitle(const model::Block& doc);

// "document_block" and "block_child" of one entry (none for the document's own entry or a
// blank id). `parent_id` is the id of the entry's parent block, empty for the document.
std::vector<RelationRecord> entryStructureRelations(std::string_view doc_id, std::string_view doc_title,
                                                    const model::Block& entry, std::string_view parent_id,
                                                    std::string_view time);
// What one entry's content gives, in order: its reminder and tag relations, the inline
// relations of its runs, the block references and then the wiki links of its text.
std::vector<RelationRecord> entryContentRelations(std::string_view doc_id, const model::Block& entry,
                                                  std::string_view time, RelationLookups& lookups,
                                                  const TagCatalog& catalog);
// The card-note source and the "tag_note" relations of the document itself.
std::vector<RelationRecord> documentOwnRelations(const model::Block& doc, std::string_view doc_title,
                                                 std::string_view time, const TagCatalog& catalog);
// One "doc_link" per document the collected references reach first (none to itself).
std::vector<RelationRecord> documentLinkRelations(std::string_view doc_id, std::string_view doc_title,
                                                  const std::vector<RelationRecord>& relations,
                                                  std::string_view time);
// The document a "doc_ref", "wiki_ref" or "mention_ref" reaches; empty for other types.
std::string linkedDocumentOf(const RelationRecord& r);

// All the document's relations, in collection order (duplicates are left to the upsert).
core::Result<std::vector<RelationRecord>> collectDocumentRelations(const model::Block& doc,
                                                                   std::string_view time,
                                                                   RelationLookups& lookups);

// Where a flashcard came from, as a map of trimmed texts ("type", "resourceId", …).
using CardSource = std::map<std::string, std::string>;
// The "card_note_source_*" properties of a card note; none without a type.
std::optional<CardSource> cardSourceFromProperties(const core::Json& props);
// A card source map of any values; none without a type.
std::optional<CardSource> cardSourceFromMap(const core::Json& value);
// The relation from the given source to the card the source names: a PDF mind-map card
// (resource and annotation ids) or a note mind-map card (mind-map and node ids); none for
// any other source.
std::optional<RelationRecord> cardSourceRelation(std::string_view doc_id, std::string_view source_block,
                                                 std::string_view source_type, std::string_view source_id,
                                                 const CardSource& source, std::string_view relation_type,
                                                 std::string_view fallback_title, std::string_view time);

// Ids of "((id))" references, in order, without repeats.
std::vector<std::string> parseIndexBlockRefs(std::string_view text);
// Titles of "[[title]]" links (alias after "|" and anchor after "#" dropped), without repeats.
std::vector<std::string> parseIndexWikiRefs(std::string_view text);

}  // namespace tarnwick::index
