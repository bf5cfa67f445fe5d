// The parts of resource history that its own files share (and its tests reach): the
// layout of history directories, the meta and pending records, the index tables, the
// recording steps, the throttle and the payload reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history.h"
#include "filesys/workspace_settings.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tarnwick::filesys {

// Names one build of a note's kept text: the text of that build can be compared with the
// text of a later one block by block while the note keeps its journal back to it.
struct NoteTextTag {
  uint64_t note = 0;  // 0: no build
  uint64_t build = 0;
  explicit operator bool() const { return note != 0; }
  bool operator==(const NoteTextTag&) const = default;
};

// --- layout ------------------------------------------------------------------------------

// The history directory relative to the data directory ("/" separators), by type:
// note -> notes/<id>/history, settings -> settings/history, the PDF domains ->
// pdfs/<base id>/history/<domain word>, mindmap -> mindmaps/<id>/history, any other ->
// history/<type>/<id>. Only safe ids (safe_id.h) and the literal domain word of the type
// reach a path: an unsafe id, or a PDF id whose "#" suffix is not its type's domain word,
// is refused (code kInvalid).
core::Result<std::string> resourceHistoryRelativeDir(std::string_view resource_type,
                                                     std::string_view resource_id);
core::Result<std::filesystem::path> resourceHistoryDir(std::string_view resource_type,
                                                       std::string_view resource_id);
core::Result<std::filesystem::path> resourceHistoryMetaPath(std::string_view resource_type,
                                                            std::string_view resource_id);
core::Result<std::filesystem::path> resourceHistoryPendingPath(std::string_view resource_type,
                                                               std::string_view resource_id);
// "%06d.<kind>.json", ".gz" appended when compressed.
std::string historyEntryFileName(int64_t history_revision, std::string_view kind, bool compressed);
core::Result<std::string> historyEntryRelativePath(std::string_view resource_type,
                                                   std::string_view resource_id,
                                                   int64_t history_revision,
                                                   std::string_view kind, bool compressed);

// The domain words of the five PDF state histories, and the type of each.
bool isPDFHistoryType(std::string_view resource_type);
// "annotations" for "pdf_annotations" and "pdf_annotation", "outline", "mindmap",
// "pageEdit", "properties"; empty for other types.
std::string_view pdfHistoryDomainForType(std::string_view resource_type);
// Both trimmed; "<pdf>#<domain>" when both are non-empty, else the trimmed PDF id.
std::string pdfHistoryResourceID(std::string_view pdf_id, std::string_view domain);
// The trimmed id up to its first "#".
std::string pdfHistoryBaseResourceID(std::string_view resource_id);

// A payload file name: "<revision>.<kind>.json" with an optional ".gz".
struct HistoryFileName {
  int64_t HistoryRevision = 0;
  std::string Kind;
  bool Compressed = false;
};
std::optional<HistoryFileName> parseHistoryEntryFileName(std::string_view name);
// The resource a payload path (relative, "/" or "\" separators) belongs to, by the layout
// above; nullopt for any other path.
struct HistoryResource {
  std::string Type;
  std::string ID;
};
std::optional<HistoryResource> historyResourceFromRelativePath(std::string_view rel);

// meta.json: the resource's counters.
struct ResourceHistoryMeta {
  std::string ID;
  std::string Type;
  int64_t CurrentRevision = 0;
  int64_t HistoryRevision = 0;
  int64_t LastSnapshotRevision = 0;
  int64_t PatchCountSinceSnapshot = 0;
  std::string UpdatedAt;
  std::string LastSnapshotAt;  // left out when empty
};
core::OrderedJson ResourceHistoryMetaToJSON(const ResourceHistoryMeta& m);
// meta.json with the index as fallback for zero counters. Never fails.
ResourceHistoryMeta loadResourceHistoryMeta(std::string_view resource_type,
                                            std::string_view resource_id);
// A history file's new bytes, handed to the writer of another file of the same save so
// that both are written and flushed together (stagePendingResourceHistoryPatch).
struct HistoryFileWrite {
  std::filesystem::path path;
  std::string data;
};
// `flush_folder` false: the rename is left for the next flush of the history folder,
// which the caller does itself before it answers (a pending.json written right after).
// With `deferred` nothing is written: the path and bytes go there instead.
core::Status writeResourceHistoryMeta(const ResourceHistoryMeta& m, bool flush_folder = true,
                                      HistoryFileWrite* deferred = nullptr);
// The meta record with its history and current revisions raised to the index's highest:
// a meta.json that failed to be written after its entry was committed must not hand out
// that entry's revision again. Fails when the index cannot be read.
core::Result<ResourceHistoryMeta> loadResourceHistoryMetaForWrite(std::string_view resource_type,
                                                                  std::string_view resource_id);

// pending.json: the newest throttled change of a resource.
struct pendingResourceHistoryPatch {
  std::string DataDir;
  std::string ResourceType;
  std::string ResourceID;
  std::string SourcePath;
  int64_t BaseHistoryRevision = 0;
  std::string Reason;
  std::string DueAt;  // UTC, up to nine fraction digits
  core::Json After;   // canonical content, embedded as a value
};
core::OrderedJson PendingResourceHistoryPatchToJSON(const pendingResourceHistoryPatch& p);
std::optional<pendingResourceHistoryPatch> loadPendingResourceHistoryPatch(
    std::string_view resource_type, std::string_view resource_id);
// The same without the staged content (After stays null).
std::optional<pendingResourceHistoryPatch> loadPendingResourceHistoryPatchHeader(
    std::string_view resource_type, std::string_view resource_id);
// Keeps the header of the pending.json just written at `path` for the header reads, while
// that file stays unchanged. The writer holds the resource's history lock.
void rememberPendingResourceHistoryHeader(const std::filesystem::path& path,
                                          pendingResourceHistoryPatch header);
// A change of a text: at byte `at`, `cut` bytes give way to `put`.
struct TextSplice {
  std::size_t at = 0;
  std::size_t cut = 0;
  std::string put;
};
// Keeps the canonical text just staged into the pending.json at `path`, for the flush,
// while that file stays unchanged, and returns the serial that names it (0: not kept). The
// writer holds the resource's history lock.
uint64_t rememberPendingResourceHistoryContent(const std::filesystem::path& path,
                                               std::string canonical_after, NoteTextTag tag = {},
                                               std::size_t journal_lines = 0);
// Changes the text kept as `serial` in place into the one staged since (its journal
// `journal_lines` long now) and returns its new serial; 0 when that text is kept no more
// (nothing is then kept). The caller holds the resource's history lock.
uint64_t patchPendingResourceHistoryContent(const std::filesystem::path& path, uint64_t serial,
                                            const TextSplice& change, std::size_t journal_lines);
// That text (null when there is none), while the resource's pending.json is the file it
// was staged into (and its journal the one written with it), the note build whose text it
// is, when it is one, the journal's lines behind it and its serial.
struct KeptPendingContent {
  std::shared_ptr<const std::string> text;
  NoteTextTag tag;
  std::size_t journal_lines = 0;
  uint64_t serial = 0;
};
KeptPendingContent keptPendingResourceHistoryContent(std::string_view resource_type,
                                                     std::string_view resource_id);
// Drops every kept staged text (as a restart does).
void forgetPendingResourceHistoryContents();
// The bytes of pending.json for `p` with `canonical_after` (the indented canonical text of
// the content, as TryEncodeJSONIndent writes it) as its content: the same bytes as
// encoding PendingResourceHistoryPatchToJSON with the parsed content, without the parse.
core::Result<std::string> encodePendingResourceHistoryPatch(const pendingResourceHistoryPatch& p,
                                                            std::string_view canonical_after);

// pending.log, the journal beside pending.json: a later save of the same staging (same
// header, newer content) is one line there, the change from the staged text before it,
// instead of the whole file written again. Its first line names the pending.json it goes
// with (the CRC-32 of that file's bytes); each further line is {"at", "cut", "length",
// "put"}: at byte "at" of a text of "length" bytes, "cut" bytes give way to "put". The
// staged content is pending.json's with the lines applied in order; a torn last line is
// passed over, and the first line that does not fit ends the journal. Writing pending.json
// whole folds the journal in (the file is removed); so does a flush, which clears both.
core::Result<std::filesystem::path> resourceHistoryPendingJournalPath(std::string_view resource_type,
                                                                      std::string_view resource_id);
// A staging is written whole again after this many journal lines.
inline constexpr std::size_t kMaxPendingJournalLines = 32;
// The staged content's canonical text as pending.json and its journal hold it, and the
// journal's lines; nothing without a pending.json in the form the staging writes.
struct StagedPendingText {
  std::string text;
  std::size_t journal_lines = 0;
};
std::optional<StagedPendingText> readStagedPendingResourceHistoryText(std::string_view resource_type,
                                                                      std::string_view resource_id);
// Appends to the journal the change from `staged` (the staged text now, with
// `journal_lines` lines of the journal behind it) to `next`, flushed before it returns; a
// journal of no lines is started anew, naming pending.json as it is. `with` (meta.json of
// the same save) is written first, their folder flushed once.
core::Status appendPendingResourceHistoryJournal(std::string_view resource_type, std::string_view resource_id,
                                                 std::string_view staged, std::size_t journal_lines,
                                                 std::string_view next, const HistoryFileWrite* with);
// The same with the next text given as `change` of the staged one. `line`, when given,
// receives the line's change: the smallest one, which turns the staged text into the next.
core::Status appendPendingResourceHistoryJournal(std::string_view resource_type, std::string_view resource_id,
                                                 std::string_view staged, std::size_t journal_lines,
                                                 const TextSplice& change, const HistoryFileWrite* with,
                                                 TextSplice* line = nullptr);
// The text `change` makes of `text`.
std::string splicedText(std::string_view text, const TextSplice& change);
// Off: every staged save writes pending.json whole (tests compare the two).
void SetPendingResourceHistoryJournalForTest(bool on);
bool pendingResourceHistoryJournalOn();

// --- index -------------------------------------------------------------------------------

// A connection to indexes/workspace.db (WAL, busy time-out 5000 ms) for the holder alone.
// Connections are long-lived: a released one goes back to a small pool and serves the next
// caller while the file is still the same one, since opening a connection and reading the
// schema cost more than a whole recording. A nested caller gets a connection of its own.
// A statement of one connection, prepared once for it: reset (its bindings cleared) as it
// is handed out and when its holder lets it go, so it holds no read open in between.
class HistoryStatement {
 public:
  explicit HistoryStatement(SQLite::Statement& s) : s_(s) {}
  HistoryStatement(const HistoryStatement&) = delete;
  HistoryStatement& operator=(const HistoryStatement&) = delete;
  ~HistoryStatement();
  SQLite::Statement* operator->() const { return &s_; }
  SQLite::Statement& operator*() const { return s_; }

 private:
  SQLite::Statement& s_;
};

class HistoryDB {
 public:
  struct Key {
    std::string path;
    uint64_t dev = 0, ino = 0;
    bool operator==(const Key&) const = default;
  };
  // The connection's statements, kept with it in the pool (its own lock guards them: one
  // holder at a time). Destroyed before the connection closes.
  struct Statements;
  HistoryDB(std::unique_ptr<SQLite::Database> db, Key key, std::unique_ptr<Statements> statements = nullptr);
  HistoryDB(HistoryDB&&) noexcept;
  HistoryDB& operator=(HistoryDB&&) noexcept;
  ~HistoryDB();
  SQLite::Database& operator*() const { return *db_; }
  SQLite::Database* operator->() const { return db_.get(); }
  // `sql`'s statement on this connection, prepared on its first use only (throws as a
  // statement made afresh does).
  HistoryStatement Prepared(const std::string& sql);
  // Gives the connection back now; one inside an open transaction is closed instead.
  void reset();

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<Statements> statements_;  // behind db_: destroyed first
  Key key_;
};
core::Result<HistoryDB> openHistoryDB();
// Creates the tables, indexes and missing columns of the history. Idempotent; checked
// once per database file.
core::Status ensureHistoryIndexTables();
core::Status ensureHistoryColumn(SQLite::Database& db, std::string_view table,
                                 std::string_view column, std::string_view declaration);
core::Status ensureResourceHistoryRow(std::string_view resource_id, std::string_view resource_type,
                                      std::string_view source_path, std::string_view timestamp,
                                      int64_t current_revision, int64_t last_snapshot_revision,
                                      std::string_view deleted_at);
// Moves the current revision on by one without storing an entry. `flush_folder` and
// `deferred` as for writeResourceHistoryMeta.
core::Status recordResourceCurrentRevision(std::string_view resource_type,
                                           std::string_view resource_id,
                                           std::string_view source_path, bool flush_folder = true,
                                           HistoryFileWrite* deferred = nullptr);
core::Status updateResourceCurrentRevision(std::string_view resource_type,
                                           std::string_view resource_id,
                                           std::string_view source_path, int64_t current_revision,
                                           int64_t history_revision,
                                           int64_t last_snapshot_revision,
                                           int64_t patch_count_since_snapshot,
                                           std::string_view last_snapshot_at,
                                           bool flush_folder = true,
                                           HistoryFileWrite* deferred = nullptr);
// True when the index holds no history entry at all; a failed query counts as not empty.
bool historyIndexIsEmpty();
// Rows of the resource straight from the index, newest first: no flush, no rebuild.
// `newest_only`: only the rows at the highest history revision.
core::Result<std::vector<ResourceHistoryEntry>> listResourceHistoryFromIndex(
    std::string_view resource_id, bool newest_only = false);
// ListResourceHistory's steps (the due pending change stored, an empty index rebuilt)
// with only the rows at the highest history revision listed: what a recording needs,
// without reading every entry of a long history.
core::Result<std::vector<ResourceHistoryEntry>> listNewestResourceHistory(
    std::string_view resource_id);
// The entry-write transaction: the resource row upsert and the entry insert.
core::Status writeHistoryEntryRows(SQLite::Database& db, const ResourceHistoryEntry& entry,
                                   std::string_view source_path, int64_t last_snapshot_revision,
                                   std::string_view now);
// "/" for every "\".
std::string slashPath(std::string_view path);
// resourceTypeAndPath: ResourceTypeAndPathForHistory under its internal name.
std::pair<std::string, std::string> resourceTypeAndPath(std::string_view resource_id);

// --- recording ---------------------------------------------------------------------------

// The history section of the workspace settings, loaded afresh and normalised.
HistorySettings normalizedHistorySettings();
bool isSnapshotHistoryReason(std::string_view reason);
bool snapshotIntervalElapsed(core::TimePoint now, const ResourceHistoryMeta& meta,
                             const HistorySettings& settings);
bool shouldCreateSnapshot(const ResourceHistoryMeta& meta, const HistorySettings& settings,
                          std::string_view old_content, std::string_view reason,
                          std::string_view new_content, core::TimePoint now);
int64_t maxHistoryPatchPayloadBytes(int64_t new_content_size);
// Stores the change from old to new canonical content; `force_snapshot` when the old
// content is not known to be the newest stored revision, so no patch may build on it.
// The parsed canonical values, when the caller has them, spare the patch builder parsing
// both contents again (they must be what the bytes encode).
// `ops`, when the caller found them, are the difference of the two contents as diffJSON
// gives it; the patch is then built from them without either value.
core::Result<std::optional<ResourceHistoryEntry>> recordJSONResourceHistory(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view old_content, std::string_view new_content, std::string_view reason,
    bool force_snapshot = false, const core::Json* old_value = nullptr,
    const core::Json* new_value = nullptr, const std::vector<JSONPatchOperation>* ops = nullptr);
core::Result<ResourceHistoryEntry> saveHistoryEntry(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view old_content, std::string_view new_content, std::string_view kind,
    std::string_view reason, bool force_snapshot, const core::Json* old_value = nullptr,
    const core::Json* new_value = nullptr, const std::vector<JSONPatchOperation>* ops = nullptr);
core::Result<ResourceHistoryEntry> writeHistoryPayload(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view payload, std::string_view kind, int64_t history_revision,
    std::string_view created_at, std::string_view reason, int64_t last_snapshot_revision,
    int64_t patch_count_since_snapshot);

// Keeps `bytes` (canonical, indented) and `value` as the content of `entry`, now the
// newest entry of the resource, so the next recording need not rebuild it.
// `tag` names the note build whose text the bytes are, when they are one.
void rememberNewestHistoryContent(std::string_view resource_type, std::string_view resource_id,
                                  const ResourceHistoryEntry& entry, std::string bytes,
                                  core::Json value, NoteTextTag tag = {});
// The same without the value, which is parsed from the bytes when a patch needs it.
void rememberNewestHistoryContent(std::string_view resource_type, std::string_view resource_id,
                                  const ResourceHistoryEntry& entry, std::string bytes,
                                  NoteTextTag tag = {});
// The canonical form of a note (canonicalHistoryJSON of its record), built from the text
// of each block kept from the note's previous recording: only the root, the blocks
// `changes` names, and blocks new or at another depth are encoded again. Without a change
// set, or when the kept text is not the "before" document's, every block is encoded.
// nullopt when the writer refuses a value (the full computation reports it). `tag`
// receives the build's name when it can be compared later. The caller holds the note's
// write lock.
std::optional<std::string> noteCanonicalText(const model::Block& doc,
                                             const DocumentChangeSet* changes,
                                             NoteTextTag* tag = nullptr);
// RecordCanonicalJSONResourcePatch with the canonical text given as `change` of the staged
// text kept as `base` (the serial a recording before gave): it is compared, journaled and
// kept from the change alone while that text is still kept and staging goes on, and made
// whole where it is stored or written whole. `whole` makes it when that text is gone (it
// fails the recording when it cannot).
core::Result<std::optional<ResourceHistoryEntry>> recordCanonicalJSONResourceChange(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, const TextSplice& change, uint64_t base,
    std::function<std::optional<std::string>()> whole, std::string_view reason,
    const std::function<std::optional<std::string>()>& canonical_previous, uint64_t* kept_serial);
// The member of a list resource's canonical value that holds its keyed elements
// ("annotations" for a PDF's annotations domain); empty for other types.
std::string_view historyListKey(std::string_view resource_type);
// Keeps the pieces of a list resource's canonical text (`list_key` its first member, a
// list of objects each with a non-empty string "id") for comparing builds, and names this
// build in `tag`: each element is compared with its kept text, and only those that changed
// are journaled. `tag` stays empty when the text has not that shape.
void keepListCanonicalText(std::string_view resource_id, std::string_view list_key,
                           std::string_view text, NoteTextTag* tag);
// Where each element of such a text stands: from its "{" to one past its "}"; nothing when
// the text has not that shape.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> listElementSpans(std::string_view text,
                                                                                 std::string_view list_key);
// diffJSON of the two builds' texts, parsed, from the blocks that changed between them;
// nullopt when the journal cannot tell it (the caller diffs the whole values).
std::optional<std::vector<JSONPatchOperation>> noteHistoryPatchOps(std::string_view doc_id,
                                                                   NoteTextTag from,
                                                                   NoteTextTag to);
// Patch entries built from operations a caller found (tests).
uint64_t notePatchesFromChangesForTest();
// How many note texts were spliced from the last one. Tests only.
uint64_t noteTextSplicesForTest();
// The text of `stored` is now the newest stored content: no comparison starts earlier.
void noteHistoryContentStored(std::string_view doc_id, NoteTextTag stored);
void forgetNoteCanonicalTexts();
// The kept content of `newest`, the resource's newest entry, when it is still that entry's:
// its canonical bytes, its value when one was kept (else null), and the note build whose
// text it is, when it is one.
struct KeptHistoryContent {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const core::Json> value;
  NoteTextTag tag;
  std::optional<bool> envelope;  // envelopeText(*bytes), when it was found
};
std::optional<KeptHistoryContent> keptNewestHistoryContent(std::string_view resource_type,
                                                           std::string_view resource_id,
                                                           const ResourceHistoryEntry& newest);
// The comparable text of stored canonical content (its value when the caller has it): the
// canonical form taken again, so an envelope left inside it is unwrapped once more, and
// the type's layout keys dropped; content that is no JSON at all is its trimmed self. A
// view of `canonical` itself where nothing changes; `scratch` holds the text otherwise.
// `envelope`, when known, is envelopeText(canonical).
std::string_view storedComparableView(std::string_view type, std::string_view canonical,
                                      const core::Json* value, std::string& scratch,
                                      std::optional<bool> envelope = std::nullopt);
// True when the indented canonical text is an object with both "data" and "schemaVersion".
bool envelopeText(std::string_view text);
// False while SetHistoryFastPathForTest(false) holds.
bool historyFastPathOn();
// Whether the newest content of the resource is kept for its next recording (tests).
bool newestHistoryContentKeptForTest(std::string_view resource_type, std::string_view resource_id);

// The history's clock (see SetResourceHistoryClockForTest).
core::TimePoint historyNow();

// --- throttle and pending flush ------------------------------------------------------------

bool historyReasonBypassesRevisionThrottle(std::string_view reason);
bool shouldThrottleHistoryRevision(std::string_view reason, core::TimePoint now,
                                   const ResourceHistoryMeta& meta,
                                   const HistorySettings& settings);
std::string pendingResourceHistoryFlushKey(std::string_view data_dir,
                                           std::string_view resource_type,
                                           std::string_view resource_id);
// The staged text a staging's content is a change of: the kept text `base`, kept as
// `serial` (KeptPendingContent).
struct StagedTextChange {
  std::shared_ptr<const std::string> base;
  uint64_t serial = 0;
  const TextSplice* change = nullptr;
};
// Stages `canonical_after`, or with `change` the text it makes of its base (then
// `canonical_after` is empty): a journal line of the change where it can be, the kept text
// changed in place. `kept_serial` receives the serial of the text kept for the staging (0:
// none kept).
core::Status stagePendingResourceHistoryPatch(std::string_view resource_type,
                                              std::string_view resource_id,
                                              std::string_view source_path,
                                              int64_t base_history_revision,
                                              std::string_view reason,
                                              std::string canonical_after,
                                              int64_t interval_seconds, core::TimePoint now,
                                              NoteTextTag tag = {},
                                              const HistoryFileWrite* with = nullptr,
                                              const StagedTextChange* change = nullptr,
                                              uint64_t* kept_serial = nullptr);
// How many staged saves were journaled and kept from their change alone. Tests only.
uint64_t stagedTextChangesForTest();
void schedulePendingResourceHistoryFlush(const pendingResourceHistoryPatch& pending);
core::Result<std::optional<ResourceHistoryEntry>> flushPendingResourceHistoryPatch(
    std::string_view resource_type, std::string_view resource_id, bool force);
void clearPendingResourceHistoryPatch(std::string_view resource_type,
                                      std::string_view resource_id);

// --- reading -----------------------------------------------------------------------------

core::Result<ResourceRevisionContent> readResourceRevisionFromEntries(
    std::string_view resource_id, int64_t revision, std::vector<ResourceHistoryEntry> entries);
// The same content as a parsed value.
core::Result<core::Json> readResourceRevisionValueFromEntries(
    std::string_view resource_id, int64_t revision, std::vector<ResourceHistoryEntry> entries);
// The current file of a resource as its type implies it; empty for an unsafe id.
std::string inferredCurrentResourcePath(std::string_view resource_type,
                                        std::string_view resource_id);
// The payload of an entry path relative to the data directory, gunzipped for ".gz". A
// path that would leave the data directory is refused.
core::Result<std::string> readHistoryPayload(std::string_view relative_path);
core::Result<std::string> gzipHistoryBytes(std::string_view data);
core::Result<std::string> gunzipHistoryBytes(std::string_view data);
// The "file does not exist" error.
core::Error historyNotExistError();
// "history revision overflow: %s": a counter of the resource is at the 64-bit limit
// (code core::kRevisionOverflow).
core::Error historyRevisionOverflow(std::string_view resource_id);

}  // namespace tarnwick::filesys
