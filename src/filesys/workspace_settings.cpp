/*
 * Carries the workspace settings between C++ records, JSON and a file with a revision number, and
 * keeps a limited set of backups. One describe list per record drives the encoder, the decoder and
 * the all-empty test alike. Loading goes through a shared cache, falls back to defaults when the
 * file cannot be used, and normalises what it read. Saving normalises too, backs up the old file,
 * then writes an envelope whose revision is one above the old one. Saves hold
 * WorkspaceSettingsMutex; plain loads do not take it.
 */
#include "filesys/workspace_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <type_traits>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/stable_sort.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/history/resource_history.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Field lists. Each record names its keys once, in file order; the encoder and the
// decoder below walk the same list. `v(key, field)` is omitted when empty, `v.always`
// is written whatever its value.

template <class S, class T>
concept Is = std::same_as<std::remove_const_t<S>, T>;

// S is deduced as const from the encoder and as non-const from the decoder, and Is strips the
// const, so one list serves both directions. A key renamed here changes reading as well as
// writing: the value under the old key in an existing file is then ignored, because the decoder
// looks up listed keys only.
template <class V, Is<SidebarSettings> S>
void describe(V& v, S& s) {
  v("folderTitle", s.FolderTitle);
  v("sortKey", s.SortKey);
  v("expandedFolderIds", s.ExpandedFolderIDs);
  v("folderSectionCollapsed", s.FolderSectionCollapsed);
  v("tagSectionCollapsed", s.TagSectionCollapsed);
  v("showMindmapCardNotes", s.ShowMindmapCardNotes);
}

template <class V, Is<GraphSettings> S>
void describe(V& v, S& s) {
  v("version", s.Version);
  v("filters", s.Filters);
  v("display", s.Display);
  v("forces", s.Forces);
  // Flags go through always so that a switched-off one stands in the file as false instead of
  // looking like a key that was never set.
  v.always("showTags", s.ShowTags);
  v.always("showDocuments", s.ShowDocuments);
  v.always("showPDFs", s.ShowPDFs);
  v.always("showMindmaps", s.ShowMindmaps);
  v.always("showFolders", s.ShowFolders);
  v.always("showAttachments", s.ShowAttachments);
  v.always("onlyCreated", s.OnlyCreated);
  v.always("showOrphans", s.ShowOrphans);
  v.always("showArrows", s.ShowArrows);
  v("search", s.Search);
  v("searchKeyword", s.SearchKeyword);
  v("textOpacity", s.TextOpacity);
  v("nodeSize", s.NodeSize);
  v("linkWidth", s.LinkWidth);
  v("centerForce", s.CenterForce);
  v("repelForce", s.RepelForce);
  v("attractForce", s.AttractForce);
  v("linkDistance", s.LinkDistance);
}

template <class V, Is<TagExplorerSettings> S>
void describe(V& v, S& s) {
  v("view", s.View);
  v("sort", s.Sort);
  v("previewSize", s.PreviewSize);
  v("layout", s.Layout);
}

template <class V, Is<CalendarSettings> S>
void describe(V& v, S& s) {
  v("view", s.View);
  v("module", s.Module);
  v("dragMode", s.DragMode);
}

template <class V, Is<FocusSettings> S>
void describe(V& v, S& s) {
  v("pomodoroMinutes", s.PomodoroMinutes);
  v("shortBreakMinutes", s.ShortBreakMinutes);
  v("longBreakMinutes", s.LongBreakMinutes);
  v("longBreakInterval", s.LongBreakInterval);
}

template <class V, Is<PomodoroSettings> S>
void describe(V& v, S& s) {
  v("mode", s.Mode);
  v("phase", s.Phase);
  v("selectedTaskId", s.SelectedTaskID);
  v("running", s.Running);
  v("remainingSeconds", s.RemainingSeconds);
  v("elapsedSeconds", s.ElapsedSeconds);
  v("completedPomodoros", s.CompletedPomodoros);
  v("statsDate", s.StatsDate);
  v("lastTickAt", s.LastTickAt);
  v("savedAt", s.SavedAt);
}

template <class V, Is<AppearanceSettings> S>
void describe(V& v, S& s) {
  v("theme", s.Theme);
  v("accentColor", s.AccentColor);
  v("interfaceFont", s.InterfaceFont);
  v("textFont", s.TextFont);
  v("codeFont", s.CodeFont);
  v("editorScale", s.EditorScale);
  v("editorFontSize", s.EditorFontSize);
}

template <class V, Is<HistorySettings> S>
void describe(V& v, S& s) {
  v.always("historyEnabled", s.HistoryEnabled);
  v.always("patchEnabled", s.PatchEnabled);
  v("snapshotEveryPatchCount", s.SnapshotEveryPatchCount);
  v("snapshotEveryMinutes", s.SnapshotEveryMinutes);
  v("revisionIntervalSeconds", s.RevisionIntervalSeconds);
  v.always("snapshotOnClose", s.SnapshotOnClose);
  v("maxHistorySizePerResourceMB", s.MaxHistorySizePerResourceMB);
  v("maxHistorySizeWorkspaceMB", s.MaxHistorySizeWorkspaceMB);
  v("keepAllWithinDays", s.KeepAllWithinDays);
  v("keepDailyWithinDays", s.KeepDailyWithinDays);
  v("keepWeeklyWithinDays", s.KeepWeeklyWithinDays);
  v("trashRetentionDays", s.TrashRetentionDays);
  v.always("excludePdfSourceFile", s.ExcludePdfSourceFile);
  v.always("compressOldHistory", s.CompressOldHistory);
  // Kept beside snapshotEveryMinutes because normalizeHistorySettings derives each of the two from
  // the other when one is missing.
  v("snapshotIntervalSeconds", s.SnapshotIntervalSeconds);
  v("retentionDays", s.RetentionDays);
}

template <class V, Is<StorageSettings> S>
void describe(V& v, S& s) {
  v("jsonBackupKeepLatest", s.JSONBackupKeepLatest);
}

template <class V, Is<TranslationSettings> S>
void describe(V& v, S& s) {
  v("provider", s.Provider);
  v("target", s.Target);
}

template <class V, Is<OCRSettings> S>
void describe(V& v, S& s) {
  v("engine", s.Engine);
}

template <class V, Is<AgentSettings> S>
void describe(V& v, S& s) {
  v("provider", s.Provider);
  v("baseUrl", s.BaseURL);
  v("model", s.Model);
}

template <class V, Is<TrashSettings> S>
void describe(V& v, S& s) {
  v("confirmBeforeDelete", s.ConfirmBeforeDelete);
  v("deleteAttachments", s.DeleteAttachments);
  v("deletedFileDestination", s.DeletedFileDestination);
  v("deleteMindmapCardDocumentWithNode", s.DeleteMindmapCardDocumentWithNode);
}

template <class V, Is<ShortcutSettings> S>
void describe(V& v, S& s) {
  v("bindings", s.Bindings);
}

template <class V, Is<SyncWebDAVSettings> S>
void describe(V& v, S& s) {
  v("url", s.URL);
  v("username", s.Username);
  v("remotePath", s.RemotePath);
}

template <class V, Is<SyncS3Settings> S>
void describe(V& v, S& s) {
  v("endpoint", s.Endpoint);
  v("region", s.Region);
  v("bucket", s.Bucket);
  v("prefix", s.Prefix);
  v("accessKeyId", s.AccessKeyID);
  v("forcePathStyle", s.ForcePathStyle);
}

template <class V, Is<SyncSettings> S>
void describe(V& v, S& s) {
  v("enabled", s.Enabled);
  v("provider", s.Provider);
  v("strategy", s.Strategy);
  v("direction", s.Direction);
  v("conflictMode", s.ConflictMode);
  v("uploadResourceFiles", s.UploadResourceFiles);
  v("uploadHistory", s.UploadHistory);
  v("maxUploadFileSizeMb", s.MaxUploadFileSizeMb);
  v("maxConcurrency", s.MaxConcurrency);
  // Nested records need always: no isEmpty overload takes a record, so the plain form would not
  // compile for them.
  v.always("webdav", s.WebDAV);
  v.always("s3", s.S3);
  v("lastAttemptAt", s.LastAttemptAt);
  v("lastStatus", s.LastStatus);
  v("lastError", s.LastError);
  v("lastRemoteAt", s.LastRemoteAt);
  v("lastPackageSize", s.LastPackageSize);
}

// A zero coordinate is omitted, so the point (0, 5) is written as {"y": 5} and the origin as {}.
template <class V, Is<MindmapPanPoint> S>
void describe(V& v, S& s) {
  v("x", s.X);
  v("y", s.Y);
}

template <class V, Is<NoteTabWorkspaceState> S>
void describe(V& v, S& s) {
  v("tabId", s.TabID);
  v("kind", s.Kind);
  v("docId", s.DocID);
  v("resourceId", s.ResourceID);
  v("mindmapId", s.MindmapID);
  v("targetLayerId", s.TargetLayerID);
  v("title", s.Title);
  v("folderTitle", s.FolderTitle);
  v("pinned", s.Pinned);
}

template <class V, Is<WorkbenchSettings> S>
void describe(V& v, S& s) {
  v("activeView", s.ActiveView);
  v("currentDocId", s.CurrentDocID);
  v("currentDocTitle", s.CurrentDocTitle);
  v("currentDocFolderTitle", s.CurrentDocFolderTitle);
  v("activeNoteTabId", s.ActiveNoteTabID);
  v("noteTabs", s.NoteTabs);
  v("fileHomePage", s.FileHomePage);
  v("sidebarCollapsed", s.SidebarCollapsed);
  v("activeTagId", s.ActiveTagID);
  v("pdfWorkspaceMode", s.PdfWorkspaceMode);
  v("pdfResourceId", s.PdfResourceID);
  v("pdfToolMode", s.PdfToolMode);
  v("pdfTextMode", s.PdfTextMode);
  v("pdfCaptureMode", s.PdfCaptureMode);
  v("pdfSideTab", s.PdfSideTab);
  v("pdfMindmapTool", s.PdfMindmapTool);
  v("pdfMindmapScale", s.PdfMindmapScale);
  v("pdfMindmapPan", s.PdfMindmapPan);
  v("cardBoxMode", s.CardBoxMode);
  v("activeCardDeckId", s.ActiveCardDeckID);
  v("cardDetailView", s.CardDetailView);
  v("activeMindmapId", s.ActiveMindmapID);
  v("mindmapPanelOpen", s.MindmapPanelOpen);
  v("activeDatabaseId", s.ActiveDatabaseID);
  v("activeDatabaseViewId", s.ActiveDatabaseViewID);
}

template <class V, Is<WorkspaceSettings> S>
void describe(V& v, S& s) {
  // Each section is written even when nothing in it is set, so a saved file has all the section
  // objects, some possibly {}.
  v.always("sidebar", s.Sidebar);
  v.always("graph", s.Graph);
  v.always("tagExplorer", s.TagExplorer);
  v.always("calendar", s.Calendar);
  v.always("focus", s.Focus);
  v.always("pomodoro", s.Pomodoro);
  v.always("appearance", s.Appearance);
  v.always("history", s.History);
  v.always("storage", s.Storage);
  v.always("translation", s.Translation);
  v.always("ocr", s.OCR);
  v.always("agent", s.Agent);
  v.always("trash", s.Trash);
  v.always("shortcuts", s.Shortcuts);
  v.always("sync", s.Sync);
  v.always("workbench", s.Workbench);
}

// Records are the types with a field list above.
struct ProbeVisitor {
  // The bodies stay empty because describe is never run with this visitor; the concept below only
  // asks whether such a call would resolve.
  template <class T> void operator()(const char*, T&) {}
  template <class T> void always(const char*, T&) {}
};
// Name look-up here sees the describe overloads declared above it. A new field list added to this
// unnamed namespace further down would not make its type a Record, so keep the lists before this
// point.
template <class T>
concept Record = requires(ProbeVisitor& p, T& t) { describe(p, t); };

// ---------------------------------------------------------------------------------------
// Encoding.

bool isEmpty(const std::string& v) { return v.empty(); }
// False and zero count as empty, so a plain field cannot tell "set to 0" from "not set". Fields
// where that matters need v.always or a std::optional.
bool isEmpty(bool v) { return !v; }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(double v) { return v == 0; }
// Null, {} and [] are empty; a JSON number, string or boolean is not, whatever its value.
bool isEmpty(const core::Json& v) { return v.is_null() || v.empty(); }
bool isEmpty(const std::map<std::string, std::string>& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) { return v.empty(); }
// Only absence counts: an optional holding false or 0 is not empty and gets written.
template <class T>
bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }

// Declared ahead because the two functions call each other: encodeValue hands a record to
// encodeRecord, whose Encoder calls encodeValue for each field it writes.
template <Record T>
core::OrderedJson encodeRecord(const T& r);

core::OrderedJson encodeValue(const std::string& v) { return v; }
core::OrderedJson encodeValue(bool v) { return v; }
core::OrderedJson encodeValue(int64_t v) { return v; }
core::OrderedJson encodeValue(double v) { return v; }
// Free-form objects keep the byte order of their keys.
core::OrderedJson encodeValue(const core::Json& v) {
  // Null becomes {} because the decoder takes nothing but an object for such a field.
  return v.is_null() ? core::OrderedJson::object() : core::OrderedJson(v);
}
core::OrderedJson encodeValue(const std::map<std::string, std::string>& v) {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [k, val] : v) out[k] = val;
  return out;
}
template <Record T>
core::OrderedJson encodeValue(const T& v) { return encodeRecord(v); }
template <class T>
core::OrderedJson encodeValue(const std::vector<T>& v) {
  core::OrderedJson out = core::OrderedJson::array();
  // Items get no emptiness test, so a blank record in a list is written as {} and the items after
  // it keep their positions.
  for (const auto& item : v) out.push_back(encodeValue(item));
  return out;
}
// The optional must hold a value. Encoder's plain form ensures this by testing isEmpty first;
// always makes no such test, so an optional field must not be listed with it.
template <class T>
core::OrderedJson encodeValue(const std::optional<T>& v) { return encodeValue(*v); }

// Visitor that builds one JSON object. Keys are added in the order describe visits them, which is
// what fixes the order in the file.
struct Encoder {
  core::OrderedJson out = core::OrderedJson::object();
  template <class T>
  void operator()(const char* key, const T& v) {
    // The decoder leaves a missing key's field as a fresh record has it, so a field listed this
    // way comes back unchanged only if its initial value is the empty one.
    if (!isEmpty(v)) out[key] = encodeValue(v);
  }
  template <class T>
  void always(const char* key, const T& v) {
    out[key] = encodeValue(v);
  }
};

template <Record T>
core::OrderedJson encodeRecord(const T& r) {
  Encoder e;
  describe(e, r);
  // e.out is a member, which a plain return would copy; the move hands over the whole tree.
  return std::move(e.out);
}

// ---------------------------------------------------------------------------------------
// Decoding: strict types, null and missing keys leave the field as it is.

core::Error typeError(std::string_view key, std::string_view want, const core::Json& got) {
  // The key is the dotted path, so a wrong type reads like: cannot decode "focus.pomodoroMinutes":
  // expected integer, got string. The error carries the kInvalid code.
  return core::MakeError(fmt::format("cannot decode \"{}\": expected {}, got {}", key, want,
                                     got.type_name()),
                         std::string(core::kInvalid));
}

// Declared ahead for the same mutual recursion as on the encoding side.
template <Record T>
core::Status decodeRecord(std::string_view key, const core::Json& j, T& r);

core::Status decodeValue(std::string_view key, const core::Json& j, std::string& v) {
  if (!j.is_string()) return core::Fail(typeError(key, "string", j));
  v = j.get<std::string>();
  return {};
}
core::Status decodeValue(std::string_view key, const core::Json& j, bool& v) {
  if (!j.is_boolean()) return core::Fail(typeError(key, "boolean", j));
  v = j.get<bool>();
  return {};
}
core::Status decodeValue(std::string_view key, const core::Json& j, int64_t& v) {
  // The parser stores non-negative integers as unsigned, so this is the usual path for counts and
  // sizes. The limit is tested before the cast: 9223372036854775807 passes, while one more is
  // refused instead of turning negative.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return core::Fail(typeError(key, "64-bit integer", j));
    }
    v = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  // What is left for this branch is negative integers. A number written with a fraction, even 5.0,
  // is a float to the parser and is refused.
  if (!j.is_number_integer()) return core::Fail(typeError(key, "integer", j));
  v = j.get<int64_t>();
  return {};
}
core::Status decodeValue(std::string_view key, const core::Json& j, double& v) {
  // Integers are accepted as well, so 62 and 62.0 read the same for a floating-point field.
  if (!j.is_number()) return core::Fail(typeError(key, "number", j));
  v = j.get<double>();
  return {};
}
core::Status decodeValue(std::string_view key, const core::Json& j, core::Json& v) {
  if (!j.is_object()) return core::Fail(typeError(key, "object", j));
  v = j;
  return {};
}
core::Status decodeValue(std::string_view key, const core::Json& j,
                         std::map<std::string, std::string>& v) {
  if (!j.is_object()) return core::Fail(typeError(key, "object", j));
  // The object replaces the whole map; entries already in it are not merged with the new ones.
  v.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string val;
    // A null entry keeps its key with an empty string, and any other non-string fails the whole
    // map. The error names the map's key, not the entry's.
    if (!it.value().is_null()) {
      if (auto st = decodeValue(key, it.value(), val); !st) return st;
    }
    v[it.key()] = std::move(val);
  }
  return {};
}
template <Record T>
core::Status decodeValue(std::string_view key, const core::Json& j, T& v) {
  return decodeRecord(key, j, v);
}
template <class T>
core::Status decodeValue(std::string_view key, const core::Json& j, std::vector<T>& v) {
  if (!j.is_array()) return core::Fail(typeError(key, "array", j));
  v.clear();
  v.reserve(j.size());
  for (const auto& item : j) {
    // A null item becomes a default element instead of being skipped, so ["a", null, "b"] gives
    // three elements and the positions hold.
    T elem{};
    if (!item.is_null()) {
      if (auto st = decodeValue(key, item, elem); !st) return st;
    }
    v.push_back(std::move(elem));
  }
  return {};
}
template <class T>
core::Status decodeValue(std::string_view key, const core::Json& j, std::optional<T>& v) {
  // Decoded into a local first, so v changes only on success. Null does not get this far from a
  // record's field, because Decoder::field returns before calling decodeValue.
  T inner{};
  if (auto st = decodeValue(key, j, inner); !st) return st;
  v = std::move(inner);
  return {};
}

struct Decoder {
  // Held by reference: the JSON must outlive the decoder.
  const core::Json& in;  // an object
  std::string prefix;    // "graph." and the like, for error texts
  // Holds the first error. describe cannot be stopped halfway, so field checks this before each
  // key and does nothing more once it is set.
  core::Status status;

  template <class T>
  void operator()(const char* key, T& v) { field(key, v); }
  // The two forms differ only in writing. A key listed with always may still be missing when read.
  template <class T>
  void always(const char* key, T& v) { field(key, v); }

  template <class T>
  void field(const char* key, T& v) {
    if (!status) return;
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    // The prefix is built up level by level: inside "sync" it is "sync.", inside its "webdav"
    // record "sync.webdav.", so a fault there is reported as "sync.webdav.url".
    status = decodeValue(prefix + key, *it, v);
  }
};

template <Record T>
core::Status decodeRecord(std::string_view key, const core::Json& j, T& r) {
  // An empty key marks the top-level record, which has no name of its own; errors then call it
  // "settings" and its fields get no prefix.
  if (!j.is_object()) return core::Fail(typeError(key.empty() ? "settings" : key, "object", j));
  Decoder d{j, key.empty() ? std::string() : std::string(key) + ".", {}};
  describe(d, r);
  // On an error, r keeps the fields decoded before it, so callers must drop the record instead of
  // using it half filled.
  return d.status;
}

// ---------------------------------------------------------------------------------------

int64_t clampMax(int64_t v, int64_t max) { return v > max ? max : v; }

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// An unset variable and one holding only blanks both give the empty string, so callers need a
// single test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

// True when every field of the record is at its zero value: a section the client never
// touched.
struct EmptyCheck {
  bool empty = true;
  // Once a field is found non-empty the flag stays false, whatever the later fields hold.
  template <class T>
  void operator()(const char*, const T& v) { empty = empty && isEmpty(v); }
  // Fields that are always written are judged by value too: a flag that is false counts as
  // untouched.
  template <class T>
  void always(const char* key, const T& v) { (*this)(key, v); }
};
// Works for records without nested records, since isEmpty has no overload for those. The graph and
// history sections, where it is used, qualify.
template <Record T>
bool allEmpty(const T& r) {
  EmptyCheck c;
  describe(c, r);
  return c.empty;
}

// The range rule of one integer field: a value below `floor` (or below the field
// `floor_field`, when given) becomes `fallback` (or what `fallback_of` gives), and the
// result is then held within [lo, hi]. A record's rules run in their table's order, each
// seeing what the rules before it produced.
template <class R>
struct IntRule {
  int64_t R::*field;
  // With the default of 1, zero and negative values take the fallback. A rule that accepts 0 as a
  // real setting has to say floor = 0.
  int64_t floor = 1;
  int64_t fallback = 0;
  // Left out, lo and hi are the limits of the type, so the clamp changes nothing.
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
  // When set, floor is not looked at; the limit is whatever the other field holds when this rule
  // runs.
  int64_t R::*floor_field = nullptr;
  // When set, fallback is not looked at. The function gets the record as it stands, with the
  // earlier rules already applied.
  int64_t (*fallback_of)(const R&) = nullptr;
};

template <class R, std::size_t N>
void applyIntRules(R& r, const std::array<IntRule<R>, N>& rules) {
  for (const IntRule<R>& rule : rules) {
    // A reference into the record, so each result is visible to the rules that follow.
    int64_t& v = r.*rule.field;
    if (v < (rule.floor_field ? r.*rule.floor_field : rule.floor)) v = rule.fallback_of ? rule.fallback_of(r) : rule.fallback;
    // The clamp covers fallbacks as well, so a computed one cannot leave the range. lo must not be
    // above hi, or std::clamp has undefined behaviour.
    v = std::clamp(v, rule.lo, rule.hi);
  }
}

bool oneOf(std::string_view v, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The choice rule of one text field: kept when it is one of `allowed` (compared after
// trimming when `trim`, and then stored trimmed), else `fallback`.
template <class R>
struct ChoiceRule {
  // The views in allowed and fallback must outlive the rule; the tables below point at static
  // arrays and string literals.
  std::string R::*field;
  bool trim;
  std::span<const std::string_view> allowed;
  std::string_view fallback;
};

template <class R, std::size_t N>
void applyChoiceRules(R& r, const std::array<ChoiceRule<R>, N>& rules) {
  for (const ChoiceRule<R>& rule : rules) {
    std::string& v = r.*rule.field;
    if (rule.trim) v = trimmed(v);
    // The comparison is case-sensitive: with "upload" allowed, "Upload" is replaced by the
    // fallback.
    if (!oneOf(v, rule.allowed)) v = rule.fallback;
  }
}


// The file's bytes, or the read error (code kNotExist when there is no file).
core::Result<std::string> readSettingsFile() { return ReadFileBytes(workspaceSettingsPath()); }

}  // namespace

// --- JSON form ---------------------------------------------------------------------------

core::OrderedJson WorkspaceSettingsToJSON(const WorkspaceSettings& s) { return encodeRecord(s); }

// Decodes only: ranges and defaults are left to normalizeWorkspaceSettings. One field of the wrong
// type fails the whole object, and the partly filled record is dropped.
core::Result<WorkspaceSettings> WorkspaceSettingsFromJSON(const core::Json& j) {
  WorkspaceSettings s;
  // Null stands for "nothing set" and is not an error, unlike other non-objects, which
  // decodeRecord refuses.
  if (j.is_null()) return s;
  if (auto st = decodeRecord("", j, s); !st) return std::unexpected(st.error());
  return s;
}

// --- normalisation -----------------------------------------------------------------------

GraphSettings normalizeGraphSettings(GraphSettings g) {
  // Only an untouched section takes the defaults: a client that switched every flag off
  // but kept one keeps exactly what it sent.
  if (!allEmpty(g)) return g;
  // Reached when all fields are empty, which includes a section sent with all its flags false and
  // nothing else set. Version, the free-form filters and the search fields get no default here.
  g.ShowTags = g.ShowDocuments = g.ShowPDFs = g.ShowMindmaps = g.ShowFolders = true;
  g.ShowAttachments = g.OnlyCreated = g.ShowOrphans = true;
  g.ShowArrows = false;
  g.TextOpacity = 62;
  g.NodeSize = 9;
  g.LinkWidth = 1.4;
  g.CenterForce = 3;
  g.RepelForce = 5;
  g.AttractForce = 4;
  g.LinkDistance = 145;
  return g;
}

HistorySettings normalizeHistorySettings(HistorySettings h) {
  using H = HistorySettings;
  // Recognises the older form by its interval being set while the patch count and the workspace
  // cap are both still zero. Must be worked out before the rules below fill those two in.
  const bool olderForm = h.SnapshotIntervalSeconds > 0 && h.SnapshotEveryPatchCount == 0 &&
                         h.MaxHistorySizeWorkspaceMB == 0;
  // Without this, such a record would go on with its flags at false and history switched off. The
  // flags are set whatever they held; the interval is left for the rules to convert.
  if (allEmpty(h) || olderForm) {
    h.HistoryEnabled = h.PatchEnabled = h.SnapshotOnClose = true;
    h.ExcludePdfSourceFile = h.CompressOldHistory = true;
    h.RevisionIntervalSeconds = 60;
  }
  // Order matters, as later rules read earlier results. With an interval of 1800 and no minutes,
  // the minutes become 1800 / 60 = 30; with neither, they become 15 and the interval then 15 * 60
  // = 900. An interval of 300 gives 5 minutes, raised to 10, and is itself raised to 600. With all
  // retention fields at zero, the days become 7, then 30 (0 is below 7), then 180 (0 is below 30),
  // and RetentionDays copies the 180, with 365 as its limit.
  static constexpr std::array<IntRule<H>, 11> kRules = {{
      {.field = &H::SnapshotEveryPatchCount, .fallback = 50, .hi = 10000},
      {.field = &H::SnapshotEveryMinutes, .lo = 10, .hi = 1440,
       .fallback_of = [](const H& x) -> int64_t { return x.SnapshotIntervalSeconds > 0 ? x.SnapshotIntervalSeconds / 60 : 15; }},
      {.field = &H::RevisionIntervalSeconds, .floor = 0, .fallback = 0, .hi = 86400},
      // Collection counts the caps in bytes.
      {.field = &H::MaxHistorySizePerResourceMB, .fallback = 500, .hi = kMaxHistorySizeMB},
      {.field = &H::MaxHistorySizeWorkspaceMB, .fallback = 5120, .hi = kMaxHistorySizeMB},
      {.field = &H::KeepAllWithinDays, .fallback = 7},
      {.field = &H::KeepDailyWithinDays, .fallback = 30, .floor_field = &H::KeepAllWithinDays},
      {.field = &H::KeepWeeklyWithinDays, .fallback = 180, .floor_field = &H::KeepDailyWithinDays},
      {.field = &H::TrashRetentionDays, .fallback = 30},
      {.field = &H::SnapshotIntervalSeconds, .lo = 600, .hi = 86400,
       .fallback_of = [](const H& x) -> int64_t { return x.SnapshotEveryMinutes * 60; }},
      {.field = &H::RetentionDays, .hi = 365,
       .fallback_of = [](const H& x) -> int64_t { return x.KeepWeeklyWithinDays; }},
  }};
  applyIntRules(h, kRules);
  return h;
}

AgentSettings normalizeAgentSettings(AgentSettings a) {
  static constexpr std::array<std::string_view, 2> kProviders = {"openai", "claude"};
  // The provider is settled first because the default address and model below depend on it. It is
  // not trimmed, so an id with a stray blank counts as unknown.
  applyChoiceRules(a, std::array<ChoiceRule<AgentSettings>, 1>{{{&AgentSettings::Provider, false, kProviders, "openai"}}});
  const bool claude = a.Provider == "claude";
  // Only a blank address is replaced. Any other text is kept as typed, including blanks around it,
  // and is not checked against the provider.
  if (core::TrimSpace(a.BaseURL).empty()) {
    a.BaseURL = claude ? "https://api.anthropic.com" : "https://api.openai.com/v1";
  }
  if (core::TrimSpace(a.Model).empty()) {
    a.Model = claude ? "claude-3-5-sonnet-latest" : "gpt-4.1";
  }
  return a;
}

SyncSettings normalizeSyncSettings(SyncSettings s) {
  using S = SyncSettings;
  // These lists leave out the fallback itself. "webdav" is not found in kS3 and is replaced by the
  // fallback "webdav", so it comes out the same; the other four lists work alike.
  static constexpr std::array<std::string_view, 1> kS3 = {"s3"};
  static constexpr std::array<std::string_view, 1> kHash = {"hash"};
  static constexpr std::array<std::string_view, 2> kDirections = {"upload", "download"};
  static constexpr std::array<std::string_view, 2> kConflictModes = {"keep-local", "keep-remote"};
  static constexpr std::array<std::string_view, 4> kStatuses = {"error", "ready", "paused", "pending"};
  static constexpr std::array<ChoiceRule<S>, 5> kChoices = {{
      {&S::Provider, true, kS3, "webdav"},
      {&S::Strategy, true, kHash, "package"},
      {&S::Direction, true, kDirections, "bidirectional"},
      {&S::ConflictMode, true, kConflictModes, "keep-both"},
      {&S::LastStatus, true, kStatuses, "idle"},
  }};
  applyChoiceRules(s, kChoices);
  if (!s.UploadResourceFiles) s.UploadResourceFiles = true;
  if (!s.UploadHistory) s.UploadHistory = false;
  // For the upload size and the last package size 0 is a valid value, and only negatives are reset
  // to it. Concurrency has no valid zero: 0 becomes 4 and 40 becomes 16.
  static constexpr std::array<IntRule<S>, 3> kRules = {{
      {.field = &S::MaxUploadFileSizeMb, .floor = 0, .fallback = 0, .hi = 1048576},
      {.field = &S::MaxConcurrency, .fallback = 4, .hi = 16},
      {.field = &S::LastPackageSize, .floor = 0, .fallback = 0},
  }};
  applyIntRules(s, kRules);
  // The remaining free text has no list of choices, so it is only trimmed. LastStatus and the
  // other choice fields were trimmed by their rules.
  for (std::string* f : {&s.WebDAV.URL, &s.WebDAV.Username, &s.WebDAV.RemotePath, &s.S3.Endpoint,
                         &s.S3.Region, &s.S3.Bucket, &s.S3.Prefix, &s.S3.AccessKeyID,
                         &s.LastAttemptAt, &s.LastError, &s.LastRemoteAt}) {
    *f = trimmed(*f);
  }
  return s;
}

// Maps the accepted spellings of an engine to one stored id. Anything unknown, blank included,
// gives "auto". The results are themselves accepted spellings or fall through to "auto", so
// running it again changes nothing.
std::string NormalizeOCRSettings(std::string_view engine) {
  // Case and outer blanks are dropped before the look-up, so the lists must hold lower-case
  // entries; " PaddleOCR " is found as "paddleocr".
  const std::string v = core::TrimLower(engine);
  static constexpr std::array<std::string_view, 5> kPaddle = {"paddle", "pp-ocr", "ppocr", "paddleocr",
                                                              "paddleocr-ncnn"};
  static constexpr std::array<std::string_view, 4> kVision = {"vision", "apple-vision",
                                                              "apple vision ocr", "apple-vision-ocr"};
  if (oneOf(v, kPaddle)) return "paddleocr-ncnn";
  if (oneOf(v, kVision)) return "apple-vision";
  return "auto";
}

// The one place where a whole settings record is brought into range; both loading and saving pass
// through it. Sections not named here, such as the sidebar, calendar and shortcuts, go through as
// they are.
WorkspaceSettings normalizeWorkspaceSettings(WorkspaceSettings s) {
  // A stored "inbox" view is carried over to "file"; other view names are not checked.
  if (s.Workbench.ActiveView == "inbox") s.Workbench.ActiveView = "file";
  s.Graph = normalizeGraphSettings(std::move(s.Graph));
  s.History = normalizeHistorySettings(s.History);

  // Backup pruning relies on this range of 1 to 1000: a count of zero or less, which would have it
  // delete every backup, becomes 5.
  applyIntRules(s.Storage, std::array<IntRule<StorageSettings>, 1>{
                              {{.field = &StorageSettings::JSONBackupKeepLatest, .fallback = 5, .hi = 1000}}});
  using F = FocusSettings;
  // Zero or negative values take the fallback, and large ones are cut to the limit: a focus time
  // of 0 becomes 25 minutes and one of 500 becomes 180.
  static constexpr std::array<IntRule<F>, 4> kFocus = {{
      {.field = &F::PomodoroMinutes, .fallback = 25, .hi = 180},
      {.field = &F::ShortBreakMinutes, .fallback = 5, .hi = 60},
      {.field = &F::LongBreakMinutes, .fallback = 15, .hi = 120},
      {.field = &F::LongBreakInterval, .fallback = 4, .hi = 12},
  }};
  applyIntRules(s.Focus, kFocus);

  // Compared exactly: the client sends these ids as they are.
  static constexpr std::array<std::string_view, 5> kProviders = {"ai", "auto", "bing", "baidu", "google"};
  static constexpr std::array<std::string_view, 15> kTargets = {
      "ar", "de", "en", "es", "fr", "id", "it", "ja", "ko", "pt", "ru", "th", "vi", "zh-CN",
      "auto-bilingual"};
  static constexpr std::array<ChoiceRule<TranslationSettings>, 2> kTranslation = {{
      {&TranslationSettings::Provider, false, kProviders, "auto"},
      {&TranslationSettings::Target, false, kTargets, "auto-bilingual"},
  }};
  applyChoiceRules(s.Translation, kTranslation);

  s.OCR.Engine = NormalizeOCRSettings(s.OCR.Engine);
  s.Agent = normalizeAgentSettings(std::move(s.Agent));
  s.Sync = normalizeSyncSettings(std::move(s.Sync));
  return s;
}

// The defaults come out of the rules applied to a blank record, so there is no second list of them
// to keep in step.
WorkspaceSettings DefaultWorkspaceSettings() { return normalizeWorkspaceSettings({}); }

// --- the file ----------------------------------------------------------------------------

fs::path workspaceSettingsPath() { return DataDir() / "storage" / "workspace-settings.json"; }

// Never fails: bytes that cannot be used give the default settings with revision 0. Accepts both
// the envelope and a bare settings object, and normalises either one.
DecodedWorkspaceSettings decodeWorkspaceSettings(std::string_view bytes) {
  auto parsed = core::ParseJSON(bytes);

  // The envelope, with "data" left for later.
  struct Envelope {
    int64_t schemaVersion = 0;
    int64_t revision = 0;
    // Points into parsed, so it is valid only as long as that value lives, which is to the end of
    // this function.
    const core::Json* data = nullptr;
  } env;
  bool envelopeOK = parsed.has_value() && parsed->is_object();
  if (envelopeOK) {
    for (auto [key, out] : {std::pair{"schemaVersion", &env.schemaVersion},
                            std::pair{"revision", &env.revision}}) {
      auto it = parsed->find(key);
      // A missing or null number keeps its 0. For schemaVersion that means the bytes are not taken
      // as an envelope.
      if (it == parsed->end() || it->is_null()) continue;
      // A number of the wrong type rules out the envelope, and the bytes are then tried as bare
      // settings.
      if (!decodeValue(key, *it, *out)) envelopeOK = false;
    }
    // "data": null still gives a non-null pointer. It decodes to a blank record, so the result is
    // the defaults together with the envelope's own revision.
    if (auto it = parsed->find("data"); it != parsed->end()) env.data = &*it;
  }

  if (!envelopeOK || env.schemaVersion < 1 || env.data == nullptr) {
    // The bare settings object of older workspaces.
    WorkspaceSettings bare;
    // Text that did not parse, or settings that do not decode, leave bare blank, and normalising
    // then turns it into the defaults.
    if (parsed) {
      if (auto s = WorkspaceSettingsFromJSON(*parsed)) bare = std::move(*s);
    }
    return {normalizeWorkspaceSettings(std::move(bare)), 0};
  }
  auto s = WorkspaceSettingsFromJSON(*env.data);
  // Settings that do not decode also give up the envelope's revision, so the pair is the same as
  // for a file that does not exist.
  if (!s) return {DefaultWorkspaceSettings(), 0};
  // A negative revision counts as 0, so the next save writes 1.
  return {normalizeWorkspaceSettings(std::move(*s)), env.revision < 0 ? 0 : env.revision};
}

namespace {

// The file as last decoded: every save asks for the settings (the history's among them),
// and decoding them each time cost more than the look-up.
using DecodedSettingsCache = FileIdentityCache<DecodedWorkspaceSettings>;
DecodedSettingsCache& decodedSettingsCache() {
  static auto* c = new DecodedSettingsCache;  // outlives request threads still running at exit
  return *c;
}

DecodedWorkspaceSettings loadWorkspaceSettingsEnvelope() {
  // The first function supplies the defaults with revision 0, the second reads and decodes the
  // file. Only a failed read is passed on as an error; bad contents have already become defaults
  // in decodeWorkspaceSettings.
  auto decoded = decodedSettingsCache().Get(
      workspaceSettingsPath(), [] { return DecodedWorkspaceSettings{DefaultWorkspaceSettings(), 0}; },
      [](const fs::path& path) -> core::Result<DecodedWorkspaceSettings> {
        auto bytes = ReadFileBytes(path);
        if (!bytes) return core::Fail(bytes.error());
        return decodeWorkspaceSettings(*bytes);
      });
  // An unreadable file reads as the defaults, and is read again next time.
  if (!decoded) return {DefaultWorkspaceSettings(), 0};
  return std::move(*decoded);
}

// Every part is zero-padded, so names with a four-digit year sort in time order. The nanoseconds
// are cut to milliseconds: 45600000 gives ".045".
std::string backupTimestamp(core::TimePoint t) {
  const core::CivilTime c = core::ToCivil(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos / 1000000);
}

// Copies the current settings file, unchanged, into the backup folder. Returns the bytes
// read (nothing when there was no file) so the save reads the revision from the same copy.
core::Result<std::optional<std::string>> backupWorkspaceSettings() {
  auto bytes = readSettingsFile();
  if (!bytes) {
    // No file yet is the normal state before the first save. Any other read error stops the save,
    // since the old contents could not be backed up.
    if (bytes.error().Has(core::kNotExist)) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  const fs::path dir = WorkspaceBackupDir();
  if (auto st = MakeDirs(dir, 0755); !st) return std::unexpected(st.error());
  const fs::path target = dir / ("workspace-settings-" + backupTimestamp(core::Now()) + ".json");
  // A backup that cannot be written also fails the save, so the settings file is not replaced
  // without a copy of what it held.
  if (auto st = core::AtomicWriteFile(target, *bytes, 0644); !st) return std::unexpected(st.error());
  (void)PruneWorkspaceJSONBackups();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

WorkspaceSettings LoadWorkspaceSettings() { return loadWorkspaceSettingsEnvelope().Settings; }

// The revision is handed out as decimal text; SaveWorkspaceSettingsIfRevision compares it in that
// same form.
std::string CurrentWorkspaceSettingsRevision() {
  return std::to_string(loadWorkspaceSettingsEnvelope().Revision);
}

WorkspaceSettingsWithRevision LoadWorkspaceSettingsWithRevision() {
  DecodedWorkspaceSettings d = loadWorkspaceSettingsEnvelope();
  return {std::move(d.Settings), std::to_string(d.Revision)};
}

// Created on first use, which the language makes thread-safe, and shared by all savers.
WorkspaceSettingsLock& WorkspaceSettingsMutex() {
  static WorkspaceSettingsLock mu;
  return mu;
}

// The caller must hold WorkspaceSettingsMutex: the old revision is read and the next one written
// in separate steps, and two saves in between each other would write the same number.
core::Result<WorkspaceSettings> saveWorkspaceSettingsLocked(WorkspaceSettings s) {
  s = normalizeWorkspaceSettings(std::move(s));
  const fs::path path = workspaceSettingsPath();
  if (auto st = MakeDirs(path.parent_path(), 0755); !st) return std::unexpected(st.error());

  // Has to come before the write below, which replaces the only other copy of the old settings.
  auto previous = backupWorkspaceSettings();
  if (!previous) return std::unexpected(previous.error());
  // Without a file the revision starts from 0, so the first save writes 1; a file at 7 is followed
  // by 8. Contents that do not decode also count as 0.
  const int64_t revision = *previous ? decodeWorkspaceSettings(**previous).Revision : 0;

  core::OrderedJson envelope = core::OrderedJson::object();
  envelope["schemaVersion"] = 1;
  envelope["revision"] = revision + 1;
  envelope["data"] = WorkspaceSettingsToJSON(s);
  // Encoding is finished before the file is touched, so a failure here leaves the old settings in
  // place.
  auto bytes = core::TryEncodeJSONIndent(envelope);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = core::AtomicWriteFile(path, *bytes, 0644); !st) return std::unexpected(st.error());

  // The mirror, the history and the pruning never fail a save that is already on disk.
  const fs::path mirrorDir = DataDir() / "settings";
  // The mirror gets the same bytes as the main file, envelope included, and is skipped when its
  // folder cannot be made.
  if (MakeDirs(mirrorDir, 0755)) (void)core::AtomicWriteFile(mirrorDir / "current.json", *bytes, 0644);
  (void)SaveResourceSnapshot("settings", "workspace-settings", path.string(), "settings-save",
                             envelope["data"]);
  (void)PruneWorkspaceJSONBackups();
  // Returns the normalised settings, which may differ from what the caller passed in.
  return s;
}

core::Result<WorkspaceSettings> SaveWorkspaceSettings(WorkspaceSettings s) {
  std::lock_guard lock(WorkspaceSettingsMutex());
  return saveWorkspaceSettingsLocked(std::move(s));
}

// Saves only if the caller's settings were based on the current revision. One lock covers the
// comparison and the write, so no other save through this mutex can slip in between; it calls the
// Locked form because the mutex is already held.
core::Result<WorkspaceSettingsSaveResult> SaveWorkspaceSettingsIfRevision(
    std::string_view base_revision, WorkspaceSettings s) {
  std::lock_guard lock(WorkspaceSettingsMutex());
  const std::string base = trimmed(base_revision);
  DecodedWorkspaceSettings current = loadWorkspaceSettingsEnvelope();
  // A blank base is a conflict, never a forced save. The comparison is on text, so with the file
  // at 8, "7" conflicts and so does "08".
  if (base.empty() || base != std::to_string(current.Revision)) {
    // true marks the conflict: nothing was written, and the caller gets the current settings and
    // revision to merge with.
    return WorkspaceSettingsSaveResult{true, std::move(current.Settings),
                                       std::to_string(current.Revision)};
  }
  if (auto saved = saveWorkspaceSettingsLocked(std::move(s)); !saved) {
    return std::unexpected(saved.error());
  }
  // Loaded again so that the settings and the revision in the answer are a pair taken from the
  // same file.
  DecodedWorkspaceSettings after = loadWorkspaceSettingsEnvelope();
  return WorkspaceSettingsSaveResult{false, std::move(after.Settings), std::to_string(after.Revision)};
}

// --- backups -----------------------------------------------------------------------------

std::string WorkspaceBackupDir() {
  // The variable replaces the default folder for writing, listing and pruning alike. Its trimmed
  // value is used as it stands, so a relative path depends on the working directory.
  std::string env = envTrimmed("TARNWICK_BACKUP_DIR");
  if (!env.empty()) return env;
  return (DataDir() / "storage" / "backups").string();
}

// Between 1 and 1000, because loaded settings have been normalised; when the file cannot be read
// it is the default of 5.
int64_t WorkspaceJSONBackupKeepLatest() {
  return LoadWorkspaceSettings().Storage.JSONBackupKeepLatest;
}

std::vector<BackupFile> listBackupFiles(const std::string& folder, std::string_view prefix) {
  std::vector<BackupFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, such as one not created yet, counts as having no backups.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the scan without an error, and the caller gets the files found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    const std::string path = (fs::path(folder) / name).string();
    struct stat st;
    // lstat looks at a link itself, so its own size and time are used and not its target's.
    // Folders with a matching name, and files gone since the scan saw them, are left out.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({path, static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  return out;
}

// Joins both kinds of backup into one list, so the keep count applies to them together: keeping 5
// means the 5 newest overall, not 5 of each kind.
std::vector<BackupFile> listWorkspaceJSONBackups() {
  const std::string dir = WorkspaceBackupDir();
  std::vector<BackupFile> files = listBackupFiles(dir, "note-mindmaps-");
  std::vector<BackupFile> settings = listBackupFiles(dir, "workspace-settings-");
  files.insert(files.end(), std::make_move_iterator(settings.begin()),
               std::make_move_iterator(settings.end()));
  // Newest first, which backupsToRemove depends on when it cuts off the tail. Both parts of the
  // time are compared, so files from the same second are still told apart.
  core::StableSort(files, [](const BackupFile& a, const BackupFile& b) {
    if (a.ModTime.tv_sec != b.ModTime.tv_sec || a.ModTime.tv_nsec != b.ModTime.tv_nsec) {
      return ModTimeAfter(a.ModTime, b.ModTime);
    }
    // Equal times fall back to the path in descending order, so the result does not depend on the
    // order the folder was read in.
    return a.Path > b.Path;
  });
  return files;
}

// Zero or a negative request means "use the saved setting". Others are capped: 20 stays 20 and
// 5000 becomes 1000. The result is at least 1 either way.
int64_t workspaceJSONBackupKeepCount(int64_t requested) {
  if (requested >= 1) return clampMax(requested, 1000);
  return WorkspaceJSONBackupKeepLatest();
}

std::vector<BackupFile> backupsToRemove(int64_t keep) {
  const int64_t k = workspaceJSONBackupKeepCount(keep);
  std::vector<BackupFile> files = listWorkspaceJSONBackups();
  // Also keeps begin() + k within the list. With 8 files and k = 5, the last three, the oldest,
  // are returned.
  if (static_cast<int64_t>(files.size()) <= k) return {};
  return {std::make_move_iterator(files.begin() + k), std::make_move_iterator(files.end())};
}

core::Status PruneWorkspaceJSONBackups() {
  // 0 asks for the count in the settings as loaded at this moment.
  for (const BackupFile& f : backupsToRemove(0)) {
    // A file that is already gone is what was wanted, for instance after another prune got to it
    // first. Any other failure stops the loop, and the files after it stay until the next prune.
    if (::unlink(f.Path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::FileError("remove", f.Path, errno));
    }
  }
  return {};
}

}  // namespace tarnwick::filesys
