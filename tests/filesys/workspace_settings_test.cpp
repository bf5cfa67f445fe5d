/*
 * Pins how workspace settings are decoded, normalised, stored and guarded by a revision. The table
 * tests send JSON through decode, normalise and encode and compare compact text, so field order
 * and left-out fields count as much as values. The store tests work on files in the fixture's data
 * folder: a successful save wraps the normalised settings in an envelope with a raised revision,
 * copies it to a second file, backs up the bytes it replaces, prunes old backups and adds a
 * history snapshot. Call order matters there, since a first save has nothing to back up and later
 * checks count on the revision reached so far.
 */
#include "filesys/workspace_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <re2/re2.h>

#include "filesys/history/resource_history.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::DataDirTest;
using testing::SetModTime;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// The normalised form of one section of a settings object, compact.
std::string NormalizedSection(const std::string& settings_json, const std::string& section) {
  auto parsed = core::ParseJSON(settings_json);
  EXPECT_TRUE(parsed) << settings_json;
  auto decoded = WorkspaceSettingsFromJSON(*parsed);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(decoded) << settings_json << ": " << decoded.error().text();
  // Ordered JSON keeps the fields in the order the encoder adds them, which is why the expected
  // texts have showTags before showDocuments and not an alphabetical list.
  core::OrderedJson out = WorkspaceSettingsToJSON(normalizeWorkspaceSettings(*decoded));
  return core::EncodeJSON(out[section]);
}

// Graph defaults are all or nothing: {"showArrows":true} leaves the other flags false and writes
// no numbers, while {"filters":{}} still counts as empty and gets everything. History tells an
// older form from a new one: snapshotIntervalSeconds 1200 alone switches the flags on and gives
// snapshotEveryMinutes 1200 / 60 = 20, but a section that sends historyEnabled false with a patch
// count keeps its flags off and only has its missing numbers filled in.
TEST(WorkspaceSettingsNormalize, SectionRules) {
  // Numbers often have two different corrections. For focus, a value below 1 takes the default and
  // one above the maximum is cut to it: pomodoroMinutes 0 gives 25, 500 gives 180. The history
  // size caps stop at 8796093022207 MB, which is 2^43 - 1; one more, times 2^20 bytes, would be
  // 2^63 and overflow a signed 64-bit count.
  struct Case {
    const char* name;
    const char* input;    // a settings object
    const char* section;  // the section checked
    // Text is compared exactly, so a field missing here must be left out by the encoder and not
    // written as zero. revisionIntervalSeconds -5 and lastPackageSize -7 disappear, and a pan of x
    // 0, y 2.5 keeps only y. Plain flags such as showTags are written even when false, while the
    // optional confirmBeforeDelete appears only if it was sent.
    const char* want;     // its normalised JSON, compact
  } cases[] = {
      {"empty graph takes every default", R"({})", "graph",
       R"({"showTags":true,"showDocuments":true,"showPDFs":true,"showMindmaps":true,"showFolders":true,)"
       R"("showAttachments":true,"onlyCreated":true,"showOrphans":true,"showArrows":false,"textOpacity":62,)"
       R"("nodeSize":9,"linkWidth":1.4,"centerForce":3,"repelForce":5,"attractForce":4,"linkDistance":145})"},
      {"graph with one flag is kept as sent", R"({"graph":{"showArrows":true}})", "graph",
       R"({"showTags":false,"showDocuments":false,"showPDFs":false,"showMindmaps":false,"showFolders":false,)"
       R"("showAttachments":false,"onlyCreated":false,"showOrphans":false,"showArrows":true})"},
      {"graph with an empty filter object is still empty", R"({"graph":{"filters":{}}})", "graph",
       R"({"showTags":true,"showDocuments":true,"showPDFs":true,"showMindmaps":true,"showFolders":true,)"
       R"("showAttachments":true,"onlyCreated":true,"showOrphans":true,"showArrows":false,"textOpacity":62,)"
       R"("nodeSize":9,"linkWidth":1.4,"centerForce":3,"repelForce":5,"attractForce":4,"linkDistance":145})"},
      {"graph free-form objects keep byte order and no range checks",
       R"({"graph":{"filters":{"b":1,"a":[true]},"nodeSize":-4}})", "graph",
       R"({"filters":{"a":[true],"b":1},"showTags":false,"showDocuments":false,"showPDFs":false,)"
       R"("showMindmaps":false,"showFolders":false,"showAttachments":false,"onlyCreated":false,)"
       R"("showOrphans":false,"showArrows":false,"nodeSize":-4})"},
      {"empty history is reset", R"({})", "history",
       R"({"historyEnabled":true,"patchEnabled":true,"snapshotEveryPatchCount":50,"snapshotEveryMinutes":15,)"
       R"("revisionIntervalSeconds":60,"snapshotOnClose":true,"maxHistorySizePerResourceMB":500,)"
       R"("maxHistorySizeWorkspaceMB":5120,"keepAllWithinDays":7,"keepDailyWithinDays":30,)"
       R"("keepWeeklyWithinDays":180,"trashRetentionDays":30,"excludePdfSourceFile":true,)"
       R"("compressOldHistory":true,"snapshotIntervalSeconds":900,"retentionDays":180})"},
      {"older history form is reset", R"({"history":{"snapshotIntervalSeconds":1200}})", "history",
       R"({"historyEnabled":true,"patchEnabled":true,"snapshotEveryPatchCount":50,"snapshotEveryMinutes":20,)"
       R"("revisionIntervalSeconds":60,"snapshotOnClose":true,"maxHistorySizePerResourceMB":500,)"
       R"("maxHistorySizeWorkspaceMB":5120,"keepAllWithinDays":7,"keepDailyWithinDays":30,)"
       R"("keepWeeklyWithinDays":180,"trashRetentionDays":30,"excludePdfSourceFile":true,)"
       R"("compressOldHistory":true,"snapshotIntervalSeconds":1200,"retentionDays":180})"},
      {"history switched off stays off",
       R"({"history":{"historyEnabled":false,"snapshotEveryPatchCount":10}})", "history",
       R"({"historyEnabled":false,"patchEnabled":false,"snapshotEveryPatchCount":10,"snapshotEveryMinutes":15,)"
       R"("snapshotOnClose":false,"maxHistorySizePerResourceMB":500,"maxHistorySizeWorkspaceMB":5120,)"
       R"("keepAllWithinDays":7,"keepDailyWithinDays":30,"keepWeeklyWithinDays":180,"trashRetentionDays":30,)"
       R"("excludePdfSourceFile":false,"compressOldHistory":false,"snapshotIntervalSeconds":900,"retentionDays":180})"},
      {"history ranges are clamped in table order",
       R"({"history":{"historyEnabled":true,"snapshotEveryPatchCount":20000,"snapshotEveryMinutes":3,)"
       R"("revisionIntervalSeconds":-5,"maxHistorySizeWorkspaceMB":10,"keepAllWithinDays":40,)"
       R"("keepDailyWithinDays":35,"keepWeeklyWithinDays":100,"snapshotIntervalSeconds":100000,"retentionDays":999}})",
       "history",
       R"({"historyEnabled":true,"patchEnabled":false,"snapshotEveryPatchCount":10000,"snapshotEveryMinutes":10,)"
       R"("snapshotOnClose":false,"maxHistorySizePerResourceMB":500,"maxHistorySizeWorkspaceMB":10,)"
       R"("keepAllWithinDays":40,"keepDailyWithinDays":30,"keepWeeklyWithinDays":100,"trashRetentionDays":30,)"
       R"("excludePdfSourceFile":false,"compressOldHistory":false,"snapshotIntervalSeconds":86400,"retentionDays":365})"},
      {"history caps stop where their byte count still fits in 64 bits",
       R"({"history":{"historyEnabled":true,"snapshotEveryPatchCount":10,)"
       R"("maxHistorySizePerResourceMB":17592186044417,"maxHistorySizeWorkspaceMB":9223372036854775807}})",
       "history",
       R"({"historyEnabled":true,"patchEnabled":false,"snapshotEveryPatchCount":10,"snapshotEveryMinutes":15,)"
       R"("snapshotOnClose":false,"maxHistorySizePerResourceMB":8796093022207,)"
       R"("maxHistorySizeWorkspaceMB":8796093022207,"keepAllWithinDays":7,"keepDailyWithinDays":30,)"
       R"("keepWeeklyWithinDays":180,"trashRetentionDays":30,"excludePdfSourceFile":false,)"
       R"("compressOldHistory":false,"snapshotIntervalSeconds":900,"retentionDays":180})"},
      {"focus below 1 and above the maximum",
       R"({"focus":{"pomodoroMinutes":0,"shortBreakMinutes":500,"longBreakMinutes":-3,"longBreakInterval":13}})",
       "focus", R"({"pomodoroMinutes":25,"shortBreakMinutes":60,"longBreakMinutes":15,"longBreakInterval":12})"},
      {"focus upper bound", R"({"focus":{"pomodoroMinutes":500,"longBreakMinutes":120}})", "focus",
       R"({"pomodoroMinutes":180,"shortBreakMinutes":5,"longBreakMinutes":120,"longBreakInterval":4})"},
      {"backup keep count 0", R"({"storage":{"jsonBackupKeepLatest":0}})", "storage", R"({"jsonBackupKeepLatest":5})"},
      {"backup keep count 5000", R"({"storage":{"jsonBackupKeepLatest":5000}})", "storage",
       R"({"jsonBackupKeepLatest":1000})"},
      {"translation compared exactly", R"({"translation":{"provider":"Google","target":"EN"}})", "translation",
       R"({"provider":"auto","target":"auto-bilingual"})"},
      {"translation allowed values kept", R"({"translation":{"provider":"baidu","target":"zh-CN"}})",
       "translation", R"({"provider":"baidu","target":"zh-CN"})"},
      {"ocr paddle alias", R"({"ocr":{"engine":"  PaddleOCR "}})", "ocr", R"({"engine":"paddleocr-ncnn"})"},
      {"ocr vision alias", R"({"ocr":{"engine":"Apple Vision OCR"}})", "ocr", R"({"engine":"apple-vision"})"},
      {"ocr unknown engine", R"({"ocr":{"engine":"tesseract"}})", "ocr", R"({"engine":"auto"})"},
      {"agent provider case matters", R"({"agent":{"provider":"Claude"}})", "agent",
       R"({"provider":"openai","baseUrl":"https://api.openai.com/v1","model":"gpt-4.1"})"},
      {"agent claude defaults", R"({"agent":{"provider":"claude","baseUrl":"  ","model":""}})", "agent",
       R"({"provider":"claude","baseUrl":"https://api.anthropic.com","model":"claude-3-5-sonnet-latest"})"},
      {"agent values stored untrimmed", R"({"agent":{"provider":"openai","baseUrl":" http://x/v1 ","model":" m "}})",
       "agent", R"({"provider":"openai","baseUrl":" http://x/v1 ","model":" m "})"},
      {"empty sync takes its defaults", R"({})", "sync",
       R"({"provider":"webdav","strategy":"package","direction":"bidirectional","conflictMode":"keep-both",)"
       R"("uploadResourceFiles":true,"uploadHistory":false,"maxConcurrency":4,"webdav":{},"s3":{},"lastStatus":"idle"})"},
      {"sync texts trimmed and secrets dropped",
       R"({"sync":{"enabled":true,"provider":" s3 ","strategy":"hash ","direction":" upload","conflictMode":"Keep-Local",)"
       R"("uploadResourceFiles":false,"uploadHistory":true,"maxUploadFileSizeMb":-1,"maxConcurrency":99,)"
       R"("webdav":{"url":" https://dav ","password":"secret"},"s3":{"bucket":" b ","secretAccessKey":"k","forcePathStyle":true},)"
       R"("lastAttemptAt":" t ","lastStatus":" paused ","lastError":" e ","lastPackageSize":-7}})",
       "sync",
       R"({"enabled":true,"provider":"s3","strategy":"hash","direction":"upload","conflictMode":"keep-both",)"
       R"("uploadResourceFiles":false,"uploadHistory":true,"maxConcurrency":16,"webdav":{"url":"https://dav"},)"
       R"("s3":{"bucket":"b","forcePathStyle":true},"lastAttemptAt":"t","lastStatus":"paused","lastError":"e"})"},
      {"sync size cap and unknown status",
       R"({"sync":{"maxUploadFileSizeMb":2000000,"maxConcurrency":3,"lastStatus":"done"}})", "sync",
       R"({"provider":"webdav","strategy":"package","direction":"bidirectional","conflictMode":"keep-both",)"
       R"("uploadResourceFiles":true,"uploadHistory":false,"maxUploadFileSizeMb":1048576,"maxConcurrency":3,)"
       R"("webdav":{},"s3":{},"lastStatus":"idle"})"},
      {"workbench inbox becomes file",
       R"({"workbench":{"activeView":"inbox","pdfMindmapPan":{"x":0,"y":2.5},"noteTabs":[{"tabId":"t1","pinned":true},null]}})",
       "workbench", R"({"activeView":"file","noteTabs":[{"tabId":"t1","pinned":true},{}],"pdfMindmapPan":{"y":2.5}})"},
      {"trash optional boolean set to false is kept", R"({"trash":{"confirmBeforeDelete":false}})", "trash",
       R"({"confirmBeforeDelete":false})"},
      {"trash optional boolean unset is left out", R"({"trash":{"deleteAttachments":"ask"}})", "trash",
       R"({"deleteAttachments":"ask"})"},
      {"shortcuts keys in byte order", R"({"shortcuts":{"bindings":{"b":"Ctrl+B","a":"Ctrl+A"}}})", "shortcuts",
       R"({"bindings":{"a":"Ctrl+A","b":"Ctrl+B"}})"},
      {"sections without rules pass unchanged",
       R"({"sidebar":{"sortKey":"name","expandedFolderIds":["n1"],"tagSectionCollapsed":true},"calendar":{"view":"week"}})",
       "sidebar", R"({"sortKey":"name","expandedFolderIds":["n1"],"tagSectionCollapsed":true})"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(NormalizedSection(tc.input, tc.section), tc.want) << tc.name;
    // Normalising twice changes nothing.
    auto once = normalizeWorkspaceSettings(*WorkspaceSettingsFromJSON(*core::ParseJSON(tc.input)));
    // This compares the whole settings object, so a section the row does not name is covered too.
    // Loading returns normalised settings and saving normalises again; a rule that moved a value
    // on its second pass would make stored settings drift with every load and save.
    EXPECT_EQ(core::EncodeJSON(WorkspaceSettingsToJSON(normalizeWorkspaceSettings(once))),
              core::EncodeJSON(WorkspaceSettingsToJSON(once)))
        << tc.name;
  }
}

// The case file pins the normalised form of each section for inputs at and around every
// rule's bounds, so that the stored file and the replies keep their bytes.
TEST(WorkspaceSettingsNormalize, CaseFileOfBoundsAndFallbacks) {
  // The file is read in pairs: a line with the input object, then a line with the expected text of
  // its one section.
  std::ifstream in(fs::path(TARNWICK_TESTDATA) / "workspace_settings_normalized.txt");
  ASSERT_TRUE(in);
  std::string input, want;
  int cases = 0, line = 0;
  while (std::getline(in, input)) {
    ++line;
    // Comment lines are recognised only where an input is due. The line after an input is taken as
    // its expected text whatever it starts with, so a comment between the two would break the
    // pair.
    if (input.starts_with("#")) continue;
    ASSERT_TRUE(std::getline(in, want)) << "line " << line << ": a case without its expected line";
    auto parsed = core::ParseJSON(input);
    // Exactly one key is required because the key itself names the section to check below. A
    // second section would go unchecked, and an empty object has no key to read.
    ASSERT_TRUE(parsed && parsed->is_object() && parsed->size() == 1) << "line " << line;
    EXPECT_EQ(NormalizedSection(input, parsed->begin().key()), want) << "line " << line << ": " << input;
    // Counts the expected line as well, so that the next message gives the true 1-based number of
    // its input line.
    ++line;
    ++cases;
  }
  // A truncated file would otherwise pass after checking few cases or none.
  EXPECT_GT(cases, 300);
}

// Even default settings that were never normalised must write each section as an object. The order
// of the sections is part of the stored bytes.
TEST(WorkspaceSettingsNormalize, SixteenSectionsInOrderAlwaysWritten) {
  core::OrderedJson j = WorkspaceSettingsToJSON(WorkspaceSettings{});
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it.value().is_object()) << it.key();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"sidebar", "graph", "tagExplorer", "calendar", "focus", "pomodoro",
                                            "appearance", "history", "storage", "translation", "ocr", "agent",
                                            "trash", "shortcuts", "sync", "workbench"}));
}

// Decoding does not convert or fall back: one value of the wrong type, such as "25" for a number
// or 1.5 for a whole one, rejects the entire settings object. Out-of-range values are different;
// they decode and are corrected by normalising.
TEST(WorkspaceSettingsNormalize, WrongTypesFailTheDecode) {
  for (const char* bad : {R"({"graph":{"nodeSize":1.5}})", R"({"graph":[]})", R"({"focus":{"pomodoroMinutes":"25"}})",
                          R"({"sync":{"uploadHistory":"yes"}})", R"({"shortcuts":{"bindings":{"a":1}}})",
                          R"({"graph":{"filters":[1]}})", R"([])"}) {
    // Each text is valid JSON, so the failure can only come from the decode step and not from the
    // parser.
    EXPECT_FALSE(WorkspaceSettingsFromJSON(*core::ParseJSON(bad))) << bad;
  }
}

class WorkspaceSettingsStoreTest : public DataDirTest {
 protected:
  // A backup folder inherited from the environment would send backups away from backups() below.
  // Clearing it before each test also covers a test that set the variable and stopped early on a
  // failed ASSERT.
  void SetUp() override {
    ::unsetenv("TARNWICK_BACKUP_DIR");
    DataDirTest::SetUp();
  }
  fs::path settingsFile() const { return data() / "storage" / "workspace-settings.json"; }
  fs::path backups() const { return data() / "storage" / "backups"; }
  // Lists folders as well as files. With the error code, a missing backup folder gives an empty
  // list instead of an exception, which the first-save check relies on. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> backupNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sort key passes through normalising unchanged, so it serves as a mark that shows which
  // save a file or a reply came from.
  static WorkspaceSettings withSortKey(std::string key) {
    WorkspaceSettings s;
    s.Sidebar.SortKey = std::move(key);
    return s;
  }
};

// Loading reports no error in these cases; a file that is missing, broken or undecodable gives
// default settings at revision 0. An object counts as an envelope when its schemaVersion is 1.
// With version 0 the top level is read as the settings themselves, so neither the sort key under
// "data" nor the revision 3 is picked up.
TEST_F(WorkspaceSettingsStoreTest, FileDecodingCases) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    // Callers get the revision as decimal text, although the envelope stores it as a number.
    const char* revision;
    const char* sortKey;  // sidebar.sortKey read back
  } cases[] = {
      {"missing file", nullptr, "0", ""},
      {"envelope", R"({"schemaVersion":1,"revision":12,"data":{"sidebar":{"sortKey":"env"}}})", "12", "env"},
      {"bare older form", R"({"sidebar":{"sortKey":"bare"},"revision":9})", "0", "bare"},
      {"schema version 0 is read as bare", R"({"schemaVersion":0,"revision":3,"data":{"sidebar":{"sortKey":"x"}}})",
       "0", ""},
      {"negative revision", R"({"schemaVersion":1,"revision":-4,"data":{"sidebar":{"sortKey":"neg"}}})", "0", "neg"},
      {"undecodable data", R"({"schemaVersion":1,"revision":5,"data":{"sidebar":{"sortKey":7}}})", "0", ""},
      {"not JSON", "{{{", "0", ""},
  };
  for (const Case& tc : cases) {
    std::error_code ec;
    // Each row starts without the file of the row before. That there may be nothing to remove is
    // fine.
    fs::remove(settingsFile(), ec);
    if (tc.bytes) WriteFile(settingsFile(), tc.bytes);
    auto loaded = LoadWorkspaceSettingsWithRevision();
    EXPECT_EQ(loaded.Revision, tc.revision) << tc.name;
    // The lookup of the revision alone must agree with the full load, also where the data cannot
    // be decoded: the envelope then says 5, but both answer 0.
    EXPECT_EQ(CurrentWorkspaceSettingsRevision(), tc.revision) << tc.name;
    EXPECT_EQ(loaded.Settings.Sidebar.SortKey, tc.sortKey) << tc.name;
    // Whatever the file, the sections come back normalised.
    EXPECT_EQ(loaded.Settings.Focus.PomodoroMinutes, 25) << tc.name;
  }
}

TEST_F(WorkspaceSettingsStoreTest, SaveRaisesRevisionBacksUpAndMirrors) {
  auto first = SaveWorkspaceSettings(withSortKey("one"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Focus.PomodoroMinutes, 25);  // the normalised settings come back
  EXPECT_EQ(CurrentWorkspaceSettingsRevision(), "1");
  EXPECT_TRUE(backupNames().empty());  // nothing to back up on the first save

  // Kept for two later checks: the mirror must equal it now, and the backup made by the second
  // save must equal it then.
  const std::string v1 = ReadFile(settingsFile());
  core::OrderedJson envelope = core::OrderedJson::object();
  envelope["schemaVersion"] = 1;
  envelope["revision"] = 1;
  // The data written must be the normalised settings that the save returned, not the ones passed
  // in.
  envelope["data"] = WorkspaceSettingsToJSON(*first);
  EXPECT_EQ(v1, core::EncodeJSONIndent(envelope));
  EXPECT_TRUE(v1.starts_with("{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"data\": {\n    \"sidebar\": {"));
  EXPECT_NE(v1.back(), '\n');
  EXPECT_EQ(ReadFile(data() / "settings" / "current.json"), v1);

  ASSERT_TRUE(SaveWorkspaceSettings(withSortKey("two")));
  EXPECT_EQ(CurrentWorkspaceSettingsRevision(), "2");
  EXPECT_EQ(LoadWorkspaceSettings().Sidebar.SortKey, "two");
  auto names = backupNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(names[0], R"(workspace-settings-\d{8}-\d{6}\.\d{3}\.json)")) << names[0];
  // The backup holds revision 1, the bytes that the second save replaced, so it has to be taken
  // before the new file is written.
  EXPECT_EQ(ReadFile(backups() / names[0]), v1);
  EXPECT_EQ(ReadFile(data() / "settings" / "current.json"), ReadFile(settingsFile()));

  // Every save leaves a snapshot of the data (not the envelope) in the history.
  auto history = ListResourceHistory("workspace-settings");
  ASSERT_TRUE(history) << history.error().text();
  // Two saves give two history entries but only one backup, because the first save had no earlier
  // file.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].Kind, "snapshot");
  EXPECT_EQ((*history)[0].Reason, "settings-save");
  // Entries come newest first, so index 0 is the save of "two". Its content has "sidebar" at the
  // top level, without the envelope's "data" around it.
  auto newest = ReadResourceRevision("workspace-settings", (*history)[0].HistoryRevision);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*core::ParseJSON(newest->Content))["sidebar"]["sortKey"], "two");
}

TEST_F(WorkspaceSettingsStoreTest, BareFileIsBackedUpUnchangedAndReplacedByEnvelope) {
  const std::string bare = R"({"sidebar":{"sortKey":"old"},"focus":{"pomodoroMinutes":30}})";
  WriteFile(settingsFile(), bare);
  WorkspaceSettings s = LoadWorkspaceSettings();
  EXPECT_EQ(s.Focus.PomodoroMinutes, 30);
  ASSERT_TRUE(SaveWorkspaceSettings(s));
  auto names = backupNames();
  ASSERT_EQ(names.size(), 1u);
  // The backup is a copy of the bytes, not a re-encoding: the compact text without an envelope
  // survives as it was.
  EXPECT_EQ(ReadFile(backups() / names[0]), bare);
  auto stored = core::ParseJSON(ReadFile(settingsFile()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["schemaVersion"], 1);
  // A bare file counts as revision 0, so the save that replaces it writes 1.
  EXPECT_EQ((*stored)["revision"], 1);
  EXPECT_EQ((*stored)["data"]["sidebar"]["sortKey"], "old");
}

// One keep count covers both name families together, so a newer mindmap backup can push out an
// older settings backup.
TEST_F(WorkspaceSettingsStoreTest, PruningKeepsTheNewestAcrossBothFamilies) {
  fs::create_directories(backups());
  // Older backups of both families; equal times order by path, larger first.
  const std::vector<std::pair<std::string, long>> old = {
      {"note-mindmaps-a.json", 1000}, {"workspace-settings-a.json", 2000}, {"note-mindmaps-b.json", 3000},
      {"workspace-settings-b.json", 3000}, {"workspace-settings-c.json", 4000}};
  for (const auto& [name, t] : old) {
    WriteFile(backups() / name, "{}");
    // Backups are ordered by modification time, and files written in quick succession would not
    // have distinct, known times.
    SetModTime(backups() / name, t);
  }
  WriteFile(backups() / "workspace-settings-dir.json" / "x", "");  // folders never count
  WriteFile(backups() / "other.json", "{}");                       // nor other names

  auto order = listWorkspaceJSONBackups();
  ASSERT_EQ(order.size(), 5u);
  // Index 0 is the settings backup of time 4000. The two of time 3000 tie, and the larger path
  // puts workspace-settings-b ahead of note-mindmaps-b, which decides below which of them is
  // pruned first.
  EXPECT_EQ(fs::path(order[1].Path).filename(), "workspace-settings-b.json");
  EXPECT_EQ(fs::path(order[2].Path).filename(), "note-mindmaps-b.json");
  EXPECT_EQ(backupsToRemove(3).size(), 2u);
  // The same upper limit of 1000 that normalising sets for jsonBackupKeepLatest.
  EXPECT_EQ(workspaceJSONBackupKeepCount(3000), 1000);

  WorkspaceSettings s;
  // The count is taken from the settings being saved. With the default of 5, the first save would
  // remove none of the five old backups.
  s.Storage.JSONBackupKeepLatest = 3;
  ASSERT_TRUE(SaveWorkspaceSettings(s));  // no file yet: no backup, prune with keep 3
  // The first save left workspace-settings-c, workspace-settings-b and note-mindmaps-b. The new
  // backup is the newest of all, so with three kept the last of these, note-mindmaps-b, goes.
  ASSERT_TRUE(SaveWorkspaceSettings(s));  // one new backup, then keep 3
  auto names = backupNames();
  std::vector<std::string> files;
  for (const auto& n : names) {
    // The name of the new backup depends on the clock, so it is replaced by a fixed word. The old
    // ones have a letter where its year begins.
    if (n.starts_with("workspace-settings-20") || n.starts_with("workspace-settings-19")) files.push_back("new");
    else files.push_back(n);
  }
  // Sorted again because "new" comes before "other.json", unlike the name it replaced.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"new", "other.json", "workspace-settings-b.json",
                                             "workspace-settings-c.json", "workspace-settings-dir.json"}));
}

TEST_F(WorkspaceSettingsStoreTest, BackupFolderFromEnvironment) {
  // The variable is looked up on each call, so the changes below take effect within one process.
  EXPECT_EQ(WorkspaceBackupDir(), (data() / "storage" / "backups").string());
  ::setenv("TARNWICK_BACKUP_DIR", "  rel/backups ", 1);
  EXPECT_EQ(WorkspaceBackupDir(), "rel/backups");  // trimmed, not made absolute
  const fs::path custom = tmp_.path() / "elsewhere";
  ::setenv("TARNWICK_BACKUP_DIR", custom.c_str(), 1);
  ASSERT_TRUE(SaveWorkspaceSettings({}));
  ASSERT_TRUE(SaveWorkspaceSettings({}));
  // Only the second save has a file to back up, so one entry is right. The test does not create
  // this folder itself, and iterating over a missing one would throw.
  EXPECT_EQ(std::distance(fs::directory_iterator(custom), fs::directory_iterator()), 1);
  ::unsetenv("TARNWICK_BACKUP_DIR");
}

TEST_F(WorkspaceSettingsStoreTest, FailedBackupSavesNothing) {
  ASSERT_TRUE(SaveWorkspaceSettings(withSortKey("kept")));
  const std::string before = ReadFile(settingsFile());
  // A plain file at this path keeps the backup folder from being created, so the backup step
  // fails.
  WriteFile(backups(), "a file where the backup folder should be");
  auto r = SaveWorkspaceSettings(withSortKey("lost"));
  EXPECT_FALSE(r);
  // Since the backup comes first, its failure leaves the stored settings byte for byte as they
  // were.
  EXPECT_EQ(ReadFile(settingsFile()), before);
}

TEST_F(WorkspaceSettingsStoreTest, RevisionCheckAndSaveAreOneStep) {
  ASSERT_TRUE(SaveWorkspaceSettings(withSortKey("base")));  // revision 1

  // A conflict is a successful result and not an error. It carries the stored revision and
  // settings, so the caller can see what it would have overwritten.
  auto stale = SaveWorkspaceSettingsIfRevision("0", withSortKey("stale"));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->Conflict);
  EXPECT_EQ(stale->Revision, "1");
  EXPECT_EQ(stale->Settings.Sidebar.SortKey, "base");
  // A blank base revision is a conflict too; it does not mean "save regardless".
  auto missing = SaveWorkspaceSettingsIfRevision("  ", withSortKey("x"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Conflict);

  // Many clients saving from the same base: exactly one wins, none is lost silently.
  constexpr int kClients = 8;
  std::atomic<int> saved{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // The spaces around the revision are trimmed, so all clients name the same valid base. Each
      // uses its own copy of i, as the loop variable moves on while the threads run.
      auto r = SaveWorkspaceSettingsIfRevision(" 1 ", withSortKey("client-" + std::to_string(i)));
      // A failed ASSERT here leaves only this thread's lambda. Neither counter is then raised, so
      // the totals below fail as well.
      ASSERT_TRUE(r);
      (r->Conflict ? conflicts : saved)++;
      if (!r->Conflict) {
        EXPECT_EQ(r->Revision, "2");
      }
    });
  }
  for (auto& t : threads) t.join();
  // If the check and the write were separate steps, two threads could both read revision 1 and
  // both save, and one client's settings would vanish without a conflict.
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(conflicts.load(), kClients - 1);
  // Refused saves do not raise the revision: eight attempts move it from 1 to 2 only.
  EXPECT_EQ(CurrentWorkspaceSettingsRevision(), "2");
}

}  // namespace
}  // namespace tarnwick::filesys
