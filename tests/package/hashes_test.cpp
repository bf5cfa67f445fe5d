// The canonical and sync hashes, against vectors worked out by hand.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "package/hashes.h"
#include "support/temp_dir.h"

namespace tarnwick::package {
namespace {

// The encoded text is checked before its digest, so when a field, an escape or the field order
// changes, the failure shows readable JSON rather than two unlike digests.
TEST(CanonicalHash, EqualsHandComputedVectors) {
  filesys::Tag tag;
  tag.ID = "tag-1";
  // The name gathers characters that JSON encoders treat differently: HTML-sensitive ones, control
  // characters, U+2028, an accented letter, and a lone 0xff byte that is not valid UTF-8.
  tag.Name = std::string("a<b>&c\b\f\x01\u2028 \u00e9\xff");
  tag.Color = "#fff";
  tag.ParentID = "p";
  const std::string tag_text =
      R"({"id":"tag-1","name":"a\u003cb\u003e\u0026c\b\f\u0001\u2028 é\ufffd","color":"#fff","parentId":"p"})";
  EXPECT_EQ(core::EncodeJSON(ToJSON(workspacePackageRecord(&tag))), tag_text);
  // sha256 of the text above.
  EXPECT_EQ(canonicalHash(workspacePackageRecord(&tag)), "5ac0fcfa0d8d31c60b003a6c9109fa5cc776a6f86b184929b3399138758e6717");
  // A tag has nothing to leave out for sync, so both functions must agree on it.
  EXPECT_EQ(canonicalWorkspaceEntityHash("tag", workspacePackageRecord(&tag)), canonicalHash(workspacePackageRecord(&tag)));

  workspacePackageCalendarData cal;
  calendar::PomodoroSession s;
  s.ID = "p1";
  s.TaskID = "t1";
  s.StartedAt = "2026-01-02T03:04:05Z";
  s.Duration = 1500;
  s.Status = "done";
  cal.PomodoroSessions.push_back(s);
  // Empty lists are written as [] rather than dropped, so they are part of the hashed text.
  EXPECT_EQ(core::EncodeJSON(ToJSON(cal)),
            R"({"tasks":[],"deletedTasks":[],"pomodoroSessions":[{"id":"p1","taskId":"t1","startedAt":"2026-01-02T03:04:05Z","duration":1500,"status":"done"}]})");
  EXPECT_EQ(canonicalHash(workspacePackageRecord(&cal)),
            "ce3116e55ce3fd195d1204a76ac9b4cb8c2d534646a63cde5a0dbdd19cd8dddc");

  // Free maps in byte order, numbers in their shortest form, a value that cannot be
  // encoded still hashes deterministically.
  core::OrderedJson free = core::OrderedJson::object();
  // The outer object keeps its insertion order, b before a, while the inner one, built as
  // core::Json, comes out sorted with y before z.
  free["b"] = 1e21;
  free["a"] = core::OrderedJson(core::Json{{"z", 1.0}, {"y", 1e-7}});
  EXPECT_EQ(canonicalHash(free), core::SHA256Hex(R"({"b":1e+21,"a":{"y":1e-7,"z":1}})"));
  // NaN has no JSON form, so no particular digest is expected, just the same 64 hex digits twice.
  const core::OrderedJson nan = std::nan("");
  EXPECT_EQ(canonicalHash(nan), canonicalHash(nan));
  EXPECT_EQ(canonicalHash(nan).size(), 64u);
}

// Starting from one resource, single edits are made to copies. The first list must move the
// canonical hash alone, the second must move both hashes.
TEST(SyncHash, LeavesOutWhatChangesWithoutTheUser) {
  workspacePackageResourceData r;
  r.Resource.ID = "res-1";
  r.Resource.Kind = "pdf";
  r.Resource.FileName = "res-1-a.pdf";
  r.Resource.UpdatedAt = "2026-01-01T00:00:00Z";
  // The three states are filled in first because the edits below write through them with ->.
  r.PDFState = filesys::PDFState{};
  r.PDFState->Revision = "4";
  r.PDFViewerState = filesys::PDFViewerState{};
  r.PDFViewerState->CurrentPage = 2;
  r.PDFViewerState->UpdatedAt = "2026-01-01T00:00:00Z";
  r.PDFMindmapState = filesys::PDFMindmapState{};
  r.PDFMindmapState->Revision = 9;
  // The pair holds the canonical hash first and the sync hash second.
  const auto hashes = [](const workspacePackageResourceData& x) {
    return std::pair{canonicalHash(workspacePackageRecord(&x)), canonicalWorkspaceEntityHash("resource", &x)};
  };
  const auto [hash, sync] = hashes(r);
  EXPECT_NE(hash, sync);
  for (auto change : std::vector<std::function<void(workspacePackageResourceData&)>>{
           [](auto& x) { x.Resource.UpdatedAt = "2027-01-01T00:00:00Z"; },
           [](auto& x) { x.Resource.FileName = "other.pdf"; },
           [](auto& x) { x.PDFState->Revision = "5"; },
           [](auto& x) { x.PDFViewerState->UpdatedAt = "2027-01-01T00:00:00Z"; },
           [](auto& x) { x.PDFMindmapState->Revision = 10; }}) {
    // A fresh copy keeps the edits apart, so one cannot hide the effect of another. The canonical
    // check then proves that the edit really changed the record; without it an edit without effect
    // would pass too.
    workspacePackageResourceData x = r;
    change(x);
    EXPECT_NE(hashes(x).first, hash);
    EXPECT_EQ(hashes(x).second, sync);
  }
  // CurrentPage sits beside the ignored UpdatedAt, so this list also shows that the viewer state
  // is not dropped as a whole.
  for (auto change : std::vector<std::function<void(workspacePackageResourceData&)>>{
           [](auto& x) { x.PDFViewerState->CurrentPage = 3; }, [](auto& x) { x.FileIncluded = true; },
           [](auto& x) { x.Resource.Name = "n"; }}) {
    workspacePackageResourceData x = r;
    change(x);
    EXPECT_NE(hashes(x).first, hash);
    EXPECT_NE(hashes(x).second, sync);
  }
  // The copy is taken apart, not the record.
  EXPECT_EQ(r.PDFState->Revision, "4");
  // Another kind, or another record type, hashes canonically.
  EXPECT_EQ(canonicalWorkspaceEntityHash("Resource", &r), hash);

  filesys::WorkspaceSettings s;
  const std::string settings_sync = canonicalWorkspaceEntityHash("settings", &s);
  for (auto change : std::vector<std::function<void(filesys::WorkspaceSettings&)>>{
           [](auto& x) { x.Workbench.ActiveView = "pdf"; }, [](auto& x) { x.Pomodoro.Running = true; },
           [](auto& x) { x.Sync.LastStatus = "ok"; }, [](auto& x) { x.Sync.LastPackageSize = 7; }}) {
    filesys::WorkspaceSettings x = s;
    change(x);
    EXPECT_EQ(canonicalWorkspaceEntityHash("settings", &x), settings_sync);
    EXPECT_NE(canonicalHash(workspacePackageRecord(&x)), canonicalHash(workspacePackageRecord(&s)));
  }
  filesys::WorkspaceSettings x = s;
  // Provider lies in the same Sync block as the ignored LastStatus, so that block has to be
  // thinned field by field.
  x.Sync.Provider = "webdav";
  EXPECT_NE(canonicalWorkspaceEntityHash("settings", &x), settings_sync);
  const core::OrderedJson stable = stableWorkspaceSettingsForSync(s);
  // The two blocks are emptied but their keys stay, which keeps the shape of the hashed object.
  EXPECT_EQ(stable["workbench"], core::OrderedJson::object());
  EXPECT_EQ(stable["pomodoro"], core::OrderedJson::object());
}

TEST(EntityKeys, TrimAndJoin) {
  // Spaces and tabs are trimmed from both parts before joining. A state key uses | as its
  // separator because the entity key inside it already contains a colon.
  EXPECT_EQ(workspaceEntityKey(" document ", "\tdoc-1 "), "document:doc-1");
  EXPECT_EQ(syncStateKey(" ws ", " tag:t "), "ws|tag:t");
}

// A missing file must come back as an error that callers can recognise as kNotExist, not as the
// digest of empty input.
TEST(HashFile, StreamsTheFileOrFails) {
  tarnwick::testing::TempDir dir;
  tarnwick::testing::WriteFile(dir / "a.bin", "abc");
  auto h = hashFile(dir / "a.bin");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = hashFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(core::kNotExist));
}

}  // namespace
}  // namespace tarnwick::package
