/*
 * Keeps one record per document of the inputs its index rows came from, and compares those inputs
 * with the present ones. The migrations create the table and the triggers that delete a record
 * when its rows change. saveDocumentIndexStateTx stores a record, and UnchangedDocuments loads the
 * records of the current version once, after which Check tests one document at a time against
 * them. Both sides must build their texts with the same helpers, documentFilesIdentity and
 * tagCatalogDigest, because they are compared as plain strings.
 */
#include "index/document_index_state.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include <fmt/core.h>

#include "core/hash.h"
#include "core/json.h"
#include "filesys/block_change_journal.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/safe_id.h"

namespace tarnwick::index {

namespace {

constexpr std::chrono::nanoseconds kDefaultSettleMargin = std::chrono::seconds(1);
std::atomic<int64_t> g_settle_margin_ns{kDefaultSettleMargin.count()};

// The tables whose rows belong to a document, with the column naming it.
struct OwnedTable {
  const char* table;
  const char* column;
};
// In entities and documents the row's own id is the document id; the other two tables point to it
// through doc_id.
constexpr OwnedTable kOwnedTables[] = {
    {"entities", "id"}, {"documents", "id"}, {"blocks", "doc_id"}, {"block_segments", "doc_id"}};

// A relation belongs to its source document, and a tag row also to the document it tags.
std::string relationOwners(const char* row) {
  // For other relation types the CASE yields NULL, which matches no doc_id in the trigger's IN
  // list, so only the source document's record goes. `row` is NEW or OLD, whichever the event
  // offers.
  return fmt::format("{0}.source_doc_id, CASE WHEN {0}.relation_type IN ('tag_note', 'tag_block') THEN "
                     "{0}.target_doc_id END",
                     row);
}

// The trigger that forgets the records of the documents whose rows `event` touches.
std::string stateTrigger(std::string_view table, std::string_view event, std::string_view name,
                         const std::string& owners) {
  // `event` and `name` are separate because an event such as "UPDATE OF block_id, doc_id" cannot
  // be part of a trigger name.
  return fmt::format("CREATE TRIGGER IF NOT EXISTS document_index_state_{0}_{1} AFTER {2} ON {0} "
                     "BEGIN DELETE FROM document_index_state WHERE doc_id IN ({3}); END",
                     table, name, event, owners);
}

std::vector<std::string> migrationStatements() {
  std::vector<std::string> out = {
      "CREATE TABLE IF NOT EXISTS document_index_state (doc_id TEXT PRIMARY KEY, version INTEGER NOT NULL, "
      "files TEXT NOT NULL, path TEXT NOT NULL, notebook TEXT NOT NULL, lookups TEXT NOT NULL, "
      "catalog TEXT NOT NULL, revision INTEGER NOT NULL, updated TEXT NOT NULL, records INTEGER NOT NULL, "
      "unique_ids INTEGER NOT NULL)"};
  auto trigger = [&](std::string_view table, std::string_view event, std::string_view name,
                     const std::string& owners) { out.push_back(stateTrigger(table, event, name, owners)); };
  for (const OwnedTable& t : kOwnedTables) {
    trigger(t.table, "INSERT", "insert", fmt::format("NEW.{}", t.column));
    // Both sides are named: a row that moves from document a to document b changes the rows of
    // both, so both records must go.
    trigger(t.table, "UPDATE", "update", fmt::format("OLD.{0}, NEW.{0}", t.column));
    trigger(t.table, "DELETE", "delete", fmt::format("OLD.{}", t.column));
  }
  trigger("relations", "INSERT", "insert", relationOwners("NEW"));
  trigger("relations", "UPDATE", "update", relationOwners("OLD") + ", " + relationOwners("NEW"));
  trigger("relations", "DELETE", "delete", relationOwners("OLD"));
  return out;
}

// The age is worked out in nanoseconds, and the second term may be negative. With now at 10 s 200
// ms and a change at 9 s 500 ms it is 1000 ms - 300 ms = 700 ms, below the default margin of one
// second. A modification time in the future gives a negative age and so does not count as settled
// either.
bool settledAt(const filesys::FileStatus& st, const timespec& now) {
  const int64_t margin = g_settle_margin_ns.load();
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - st.mod_time.tv_sec) * 1'000'000'000 +
                      (static_cast<int64_t>(now.tv_nsec) - st.mod_time.tv_nsec);
  return age >= margin;
}

// A path without a status becomes "-", so a file that was absent and still is compares equal,
// while one that appears or vanishes does not. A file of 120 bytes with inode 42, changed at
// second 1700 and nanosecond 5, gives "120:1700.5:42:f".
std::string statusText(const core::Result<filesys::FileStatus>& st) {
  if (!st) return "-";
  return fmt::format("{}:{}.{}:{}:{}", st->size, st->mod_time.tv_sec, st->mod_time.tv_nsec, st->inode,
                     st->is_dir ? "d" : "f");
}

// Pairs are stored as two-element arrays in the order asked, for example
// {"exists":[["a",true]],"titles":[["Plan","b"]]}. No answers at all become an empty text, which
// decodeAnswers reads back as no answers.
std::string encodeAnswers(const LookupAnswers& a) {
  if (a.exists.empty() && a.titles.empty()) return {};
  core::Json j = core::Json::object();
  core::Json exists = core::Json::array();
  for (const auto& [id, found] : a.exists) exists.push_back(core::Json::array({id, found}));
  core::Json titles = core::Json::array();
  for (const auto& [title, id] : a.titles) titles.push_back(core::Json::array({title, id}));
  j["exists"] = std::move(exists);
  j["titles"] = std::move(titles);
  auto text = core::TryEncodeJSON(j);
  return text ? *text : std::string("!");  // "!" never decodes: such a record is never trusted
}

// Returns none for a text it cannot read in full, which differs from an empty set of answers: the
// caller must drop such a record, since comparing no answers would always succeed. A missing key
// or a wrong type makes at() or get() throw, and that ends in none too.
std::optional<LookupAnswers> decodeAnswers(std::string_view text) {
  LookupAnswers a;
  if (text.empty()) return a;
  auto j = core::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    for (const core::Json& e : j->at("exists")) a.exists.emplace_back(e.at(0).get<std::string>(), e.at(1).get<bool>());
    for (const core::Json& t : j->at("titles")) {
      a.titles.emplace_back(t.at(0).get<std::string>(), t.at(1).get<std::string>());
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return a;
}

}  // namespace

const WorkspaceMigration& DocumentIndexStateMigration() {
  static const WorkspaceMigration m{std::string(kDocumentIndexStateMigrationID), migrationStatements()};
  return m;
}

// The DROP has to come first: the new trigger has the same name as the old one, and CREATE TRIGGER
// IF NOT EXISTS would otherwise leave the old one in place.
const WorkspaceMigration& DocumentIndexStatePositionsMigration() {
  // A block's position alone is written only by a re-index of its document, which forgets
  // the document's record itself; on every block that an insert near the top moves, the
  // trigger would cost as much as the move.
  static const WorkspaceMigration m{
      std::string(kDocumentIndexStatePositionsMigrationID),
      {"DROP TRIGGER IF EXISTS document_index_state_blocks_update",
       stateTrigger("blocks", "UPDATE OF block_id, doc_id, parent_id, type, text, updated_at", "update",
                    "OLD.doc_id, NEW.doc_id")}};
  return m;
}

const std::vector<std::string>& DocumentIndexStateTableNames() {
  static const std::vector<std::string> names = {"document_index_state"};
  return names;
}

void SetDocumentFilesSettleMarginForTest(std::optional<std::chrono::nanoseconds> margin) {
  g_settle_margin_ns = margin.value_or(kDefaultSettleMargin).count();
}

std::optional<DocumentFilesIdentity> documentFilesIdentity(std::string_view doc_id, const std::string& whole_path) {
  // The clock is read before the files are, so a change made while this runs looks brand new or in
  // the future and leaves the result unsettled. Read afterwards, the time spent here would be
  // added to the file's age.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto whole = filesys::StatPath(whole_path);
  // The id is checked before it is built into the block store's paths below.
  if (!whole || whole->is_dir || !filesys::IsSafeDocumentID(doc_id)) return std::nullopt;
  const auto meta = filesys::StatPath(filesys::noteDocumentMetaPath(doc_id));
  const auto blocks = filesys::StatPath(filesys::noteBlockDir(doc_id));
  DocumentFilesIdentity out;
  out.text = statusText(whole) + "|" + statusText(meta) + "|" + statusText(blocks);
  // document.json and the blocks folder may be missing; a missing one shows as "-" in the text and
  // does not hold back `settled`.
  out.settled = settledAt(*whole, now) && (!meta || settledAt(*meta, now)) && (!blocks || settledAt(*blocks, now));
  return out;
}

// Must run after the document's rows are written in the transaction, because the triggers on those
// tables would delete a record stored earlier. doc_id is the primary key, so OR REPLACE leaves one
// record per document.
core::Status saveDocumentIndexStateTx(const IndexLease& lease, const DocumentIndexStateRecord& r) {
  return Guard([&]() -> core::Status {
    auto q = lease.Prepare(
        "INSERT OR REPLACE INTO document_index_state (doc_id, version, files, path, notebook, lookups, catalog, "
        "revision, updated, records, unique_ids) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q->bind(1, r.doc_id);
    q->bind(2, kDocumentRowsVersion);
    q->bind(3, r.files);
    q->bind(4, r.path);
    q->bind(5, r.notebook);
    q->bind(6, encodeAnswers(r.answers));
    q->bind(7, r.catalog);
    q->bind(8, r.fingerprint.revision);
    q->bind(9, r.fingerprint.updated);
    q->bind(10, static_cast<int64_t>(r.fingerprint.records));
    q->bind(11, r.fingerprint.unique_ids ? 1 : 0);
    q->exec();
    return {};
  });
}

core::Result<std::unordered_set<std::string>> documentIndexStateIDs(const IndexLease& lease) {
  std::unordered_set<std::string> out;
  auto st = Guard([&]() -> core::Status {
    auto q = lease.Prepare("SELECT doc_id FROM document_index_state WHERE version = ?");
    q->bind(1, kDocumentRowsVersion);
    while (q->executeStep()) out.insert(q->getColumn(0).getString());
    return {};
  });
  // A failure part way returns the error, not the ids collected so far.
  if (!st) return core::Fail(st.error());
  return out;
}

// Key "ab" with name "c" adds "2:1:abc", while key "a" with name "bc" adds "1:2:abc". The digest
// also depends on the order in which the catalogue is iterated.
std::string tagCatalogDigest(const TagCatalog& catalog) {
  std::string text;
  for (const auto& [key, name] : catalog) {
    // Lengths first, so that no two catalogues give the same text.
    text += fmt::format("{}:{}:{}{}", key.size(), name.size(), key, name);
  }
  return core::SHA256Hex(text);
}

UnchangedDocuments::UnchangedDocuments(const IndexLease& lease, std::optional<std::string> catalog_digest)
    : catalog_digest_(std::move(catalog_digest)) {
  auto st = Guard([&]() -> core::Status {
    auto q = lease.Prepare(
        "SELECT doc_id, files, path, notebook, lookups, catalog, revision, updated, records, unique_ids "
        "FROM document_index_state WHERE version = ?");
    q->bind(1, kDocumentRowsVersion);
    while (q->executeStep()) {
      auto answers = decodeAnswers(q->getColumn(4).getString());
      // Without an entry in records_, Check returns none and the document is not passed over.
      if (!answers) continue;
      DocumentIndexStateRecord r;
      r.doc_id = q->getColumn(0).getString();
      r.files = q->getColumn(1).getString();
      r.path = q->getColumn(2).getString();
      r.notebook = q->getColumn(3).getString();
      r.answers = std::move(*answers);
      r.catalog = q->getColumn(5).getString();
      r.fingerprint = {q->getColumn(6).getInt64(), q->getColumn(7).getString(),
                       static_cast<std::size_t>(q->getColumn(8).getInt64()), q->getColumn(9).getInt64() != 0};
      std::string id = r.doc_id;
      records_.emplace(std::move(id), std::move(r));
    }
    return {};
  });
  if (!st) records_.clear();  // nothing is passed over
}

UnchangedDocuments::~UnchangedDocuments() = default;

// Any difference returns none. The look-ups come last, so they are asked only when the catalogue,
// journal, path and files have already matched.
std::optional<DocumentRowsFingerprint> UnchangedDocuments::Check(const std::string& doc_id,
                                                                RelationLookups& lookups) const {
  auto it = records_.find(doc_id);
  if (it == records_.end()) return std::nullopt;
  const DocumentIndexStateRecord& r = it->second;
  // A digest of none is unequal to every string, so with an unreadable catalogue each document
  // whose record names a catalogue fails here. An empty r.catalog skips the comparison.
  if (!r.catalog.empty() && r.catalog != catalog_digest_) return std::nullopt;
  if (filesys::hasBlockChangeJournal(doc_id)) return std::nullopt;
  const std::filesystem::path path = filesys::GetDocumentPath(doc_id);
  // The notebook is the name of the folder holding the file: /w/Notes/a.json gives "Notes".
  if (path.string() != r.path || path.parent_path().filename().string() != r.notebook) return std::nullopt;
  auto files = documentFilesIdentity(doc_id, r.path);
  if (!files || files->text != r.files) return std::nullopt;
  for (const auto& [id, found] : r.answers.exists) {
    if (lookups.documentFileExists(id) != found) return std::nullopt;
  }
  // The title must still lead to the same id; a wiki link that now names another document would
  // produce different relation rows.
  for (const auto& [title, id] : r.answers.titles) {
    if (lookups.resolveDocumentIDByTitle(title) != id) return std::nullopt;
  }
  return r.fingerprint;
}

}  // namespace tarnwick::index
