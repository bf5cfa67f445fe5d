// The local state file and the tombstones a downloaded manifest brings.
#include <gtest/gtest.h>

#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "sync/keys.h"
#include "sync/state.h"
#include "trash/store.h"

namespace tarnwick::sync {
namespace {

using filesys::testing::DataDirTest;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// Checks how sync state is kept per vault and how it decides which deletions are allowed. The save
// functions write the vaults into one JSON file at workspaceSyncStatePath, and
// loadWorkspaceSyncState picks a single vault out of it. The base objects saved after one sync are
// the evidence for the next: applyWorkspaceSyncTombstones deletes a local document only while it
// still matches its base record. The tombstone tests build that state in memory. One of them swaps
// the deletion for a callback that records ids, and the last uses the default deletion and looks
// in the trash.
class SyncStateTest : public DataDirTest {};

// Leaving object_key empty makes the save functions derive the key from the hash.
workspaceSyncObject Obj(std::string path, std::string kind, std::string id, std::string hash,
                        std::string object_key = "") {
  workspaceSyncObject o;
  o.Path = std::move(path);
  o.Kind = std::move(kind);
  o.ID = std::move(id);
  o.Hash = std::move(hash);
  o.ObjectKey = std::move(object_key);
  return o;
}

// An empty previous_hash sets no condition; a given one must match the document's hash, or the
// deletion is skipped.
workspaceSyncTombstone Tomb(std::string path, std::string kind = "document", std::string id = "",
                            std::string previous_hash = "") {
  workspaceSyncTombstone t;
  t.Path = std::move(path);
  t.Kind = std::move(kind);
  t.ID = std::move(id);
  t.DeletedAt = "t";
  t.PreviousHash = std::move(previous_hash);
  return t;
}

TEST_F(SyncStateTest, SavingOneVaultKeepsTheOthers) {
  // No object key is given, so it is built from the lowercased hash and its first two characters:
  // "AB12" becomes objects/sha256/ab/ab12.
  ASSERT_TRUE(saveWorkspaceSyncStateFromObjects(
      "vault-b", "m1", {Obj("data/documents/d.json", "document", "d", "AB12")}, {}));
  ASSERT_TRUE(saveWorkspaceSyncStateFromObjects(
      "vault-a", "m2", {Obj("data/tags/t.json", "tag", "t", "cd", " k ")},
      {Tomb("data/documents/x.json", "document", "x")}));

  // Read only after vault-a was saved too: the second save must merge into the file, not replace
  // it.
  const workspaceSyncState b = loadWorkspaceSyncState("vault-b");
  EXPECT_EQ(b.LastManifestID, "m1");
  ASSERT_EQ(b.BaseObjects.size(), 1u);
  EXPECT_EQ(b.BaseObjects.at("data/documents/d.json").ObjectKey, "objects/sha256/ab/ab12");
  const workspaceSyncState a = loadWorkspaceSyncState("vault-a");
  // A key that was given wins over the hash "cd" and is only trimmed, from " k " to "k".
  EXPECT_EQ(a.BaseObjects.at("data/tags/t.json").ObjectKey, "k");
  EXPECT_EQ(a.Tombstones.size(), 1u);

  // Two-space indent, vaults in key order, records in field order, empty fields left out.
  const std::string text = ReadFile(workspaceSyncStatePath());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"vaults\": {\n    \"vault-a\": {")) << text;
  // vault-b was saved first, so this order comes from sorting and not from the order of saving.
  EXPECT_LT(text.find("\"vault-a\""), text.find("\"vault-b\""));
  // The search starts at vault-b because vault-a does have tombstones. As vault-b is the last
  // vault, the rest of the text is its own.
  EXPECT_EQ(text.find("\"tombstones\"", text.find("\"vault-b\"")), std::string::npos);
}

TEST_F(SyncStateTest, BrokenOrMissingFileLoadsFresh) {
  const workspaceSyncState fresh = loadWorkspaceSyncState("v");
  EXPECT_EQ(fresh.SchemaVersion, 1);
  EXPECT_EQ(fresh.VaultKey, "v");
  EXPECT_TRUE(fresh.BaseObjects.empty());

  // Unreadable JSON counts as no state at all: loading gives an empty vault and reports no error.
  WriteFile(workspaceSyncStatePath(), "{not json");
  EXPECT_TRUE(loadWorkspaceSyncState("v").BaseObjects.empty());
  // Saving over the broken file must succeed as well. Nothing is carried over from it, so "v" is
  // the only vault, and the version 7 set here is written as 1.
  workspaceSyncState s;
  s.VaultKey = "v";
  s.SchemaVersion = 7;
  ASSERT_TRUE(saveWorkspaceSyncState(s));
  auto json = core::ParseJSON(ReadFile(workspaceSyncStatePath()));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["vaults"].size(), 1u);
  EXPECT_EQ((*json)["vaults"]["v"]["schemaVersion"], 1);

  // A vault stored under another key is read under the key asked for.
  WriteFile(workspaceSyncStatePath(), R"({"vaults":{"v":{"vaultKey":"other","lastManifestId":"m"}}})");
  EXPECT_EQ(loadWorkspaceSyncState("v").VaultKey, "v");
  EXPECT_EQ(loadWorkspaceSyncState("v").LastManifestID, "m");
}

TEST_F(SyncStateTest, LocalMapAndSortedTombstones) {
  std::map<std::string, workspaceSyncLocalObject> local;
  local["data/tags/t.json"] = {Obj("data/tags/t.json", "tag", "t", "EF99"), "/x"};
  ASSERT_TRUE(saveWorkspaceSyncStateFromLocalMap("v", "m", {}, local));
  EXPECT_EQ(loadWorkspaceSyncState("v").BaseObjects.at("data/tags/t.json").ObjectKey, "objects/sha256/ef/ef99");

  // Three go in and two come out: a tombstone with a blank path is dropped, and its map key "x"
  // does not stand in for the path.
  std::map<std::string, workspaceSyncTombstone> by_path = {
      {"b", Tomb("b")}, {"x", Tomb(" ")}, {"a", Tomb("a")}};
  const auto sorted = workspaceSyncSortedTombstones(by_path);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].Path, "a");
  EXPECT_EQ(sorted[1].Path, "b");
}

// One local document and what a tombstone must match to delete it.
TEST_F(SyncStateTest, TombstonesDeleteOnlyTheDocumentLastSynced) {
  const std::string path = "data/documents/d1.json";
  std::map<std::string, workspaceSyncLocalObject> local;
  local[path] = {Obj(path, "document", "d1", "h1"), "/x"};
  local["data/tags/t.json"] = {Obj("data/tags/t.json", "tag", "t", "h1"), "/y"};
  workspaceSyncState synced;
  synced.BaseObjects[path] = {path, "document", "d1", "h1", ""};
  synced.BaseObjects["data/tags/t.json"] = {"data/tags/t.json", "tag", "t", "h1", ""};
  // A default state has no base objects, as in a vault that has not synced yet.
  const workspaceSyncState never;
  // The base says h0 and the local file h1, which means the document was edited after the last
  // sync. Deleting it would lose that edit.
  workspaceSyncState changed = synced;
  changed.BaseObjects[path].Hash = "h0";

  const workspaceSyncTombstone ok = Tomb(path, "document", "d1");
  // The rows that must not delete each break one condition of the matching row: hash, base record,
  // id, path or kind. The last one shows that the tombstone's own kind is not enough, since the
  // file at that path is a tag.
  struct Case {
    const char* name;
    workspaceSyncTombstone t;
    const workspaceSyncState* state;
    bool deletes;
  } cases[] = {
      {"matching", ok, &synced, true},
      {"previous hash matches", Tomb(path, "document", "d1", "h1"), &synced, true},
      {"previous hash differs", Tomb(path, "document", "d1", "h2"), &synced, false},
      {"changed since the last sync", ok, &changed, false},
      {"never synced from this vault", ok, &never, false},
      {"another id at that path", Tomb(path, "document", "other"), &synced, false},
      {"no id", Tomb(path, "document", ""), &synced, false},
      {"nothing at that path", Tomb("data/documents/d2.json", "document", "d2"), &synced, false},
      {"a tag", Tomb("data/tags/t.json", "tag", "t"), &synced, false},
      {"document kind over a tag file", Tomb("data/tags/t.json", "document", "t"), &synced, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> deleted;
    int64_t count = 0;
    // The status must be a success even where nothing is deleted: a tombstone that does not match
    // is skipped, not treated as an error.
    ASSERT_TRUE(applyWorkspaceSyncTombstones({c.t}, local, count, *c.state, [&](std::string_view id) {
      deleted.emplace_back(id);
      return core::Status{};
    }));
    EXPECT_EQ(!deleted.empty(), c.deletes) << c.name;
    EXPECT_EQ(count, c.deletes ? 1 : 0) << c.name;
  }

  // The first invalid tombstone stops the step; a failed deletion is not counted.
  int64_t count = 0;
  std::vector<std::string> deleted;
  // The first tombstone reaches the callback, whose failure leaves count at 0 without ending the
  // step. "latest.json" then ends it with the error, so the third is not reached and deleted holds
  // one id, not two.
  auto st = applyWorkspaceSyncTombstones({ok, Tomb("latest.json"), ok},
                                         local, count, synced, [&](std::string_view id) {
                                           deleted.emplace_back(id);
                                           return core::Status(core::Fail("gone"));
                                         });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid sync tombstone path: latest.json");
  EXPECT_EQ(deleted.size(), 1u);
  EXPECT_EQ(count, 0);
}

TEST_F(SyncStateTest, ATombstonedDocumentGoesIntoTheTrash) {
  model::Block doc = filesys::testing::Doc("d1", "Kept", {filesys::testing::Paragraph("p", "w")});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  const std::string path = "data/documents/d1.json";
  std::map<std::string, workspaceSyncLocalObject> local;
  // The same h1 in both records is enough for a match; it is not computed from the document
  // written above.
  local[path] = {Obj(path, "document", "d1", "h1"), "/x"};
  workspaceSyncState state;
  state.BaseObjects[path] = {path, "document", "d1", "h1", ""};
  int64_t count = 0;
  // Without a callback the default deletion runs, which must move the document into the trash
  // instead of erasing it.
  ASSERT_TRUE(applyWorkspaceSyncTombstones({Tomb(path, "document", "d1")}, local,
                                           count, state));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(filesys::ReadDocument("d1"));
  auto entries = trash::ListTrashEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].SourceID, "d1");
}

}  // namespace
}  // namespace tarnwick::sync
