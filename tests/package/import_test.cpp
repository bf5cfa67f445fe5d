// The import plan's decisions from the three hashes and its overrides, and the apply:
// conflict copies, merges in local order, settings that keep the local endpoints, a
// failed import that a retry finishes without copying its own work, and asset unpacking.
#include <gtest/gtest.h>

#include <set>

#include "filesys/json_store.h"
#include "filesys/workspace_settings.h"
#include "package/hashes.h"
#include "package/import/apply.h"
#include "package/import/plan.h"
#include "package/import/state.h"
#include "package/package_fixture.h"

namespace tarnwick::package::testing {
namespace {

// Gtest's ASSERT macros cannot be used in a function that returns a value, so a failed collection
// is recorded with EXPECT and an empty package is returned to let the test end normally.
workspacePackageData CollectForImport(bool include_pdf) {
  auto data = collectWorkspacePackageData(core::Context::Background(), include_pdf);
  EXPECT_TRUE(data) << data.error().message;
  return data ? std::move(*data) : workspacePackageData{};
}

// The pointer refers into r.Items, so it is good just as long as that report lives and its items
// are not replaced. Planning again into the same variable invalidates it.
const workspacePackageImportItem* ItemOf(const workspacePackageImportReport& r, std::string_view key) {
  for (const auto& i : r.Items) {
    if (i.Key == key) return &i;
  }
  return nullptr;
}

std::pair<std::string, std::string> Decision(const workspacePackageImportReport& r, std::string_view key) {
  const workspacePackageImportItem* i = ItemOf(r, key);
  if (i == nullptr) return {"<none>", ""};
  return {i->Status, i->Reason};
}

// Returns the manifest entry itself, so tests can overwrite its hash in place. A missing key fails
// the test but still yields a usable object. That object is static and shared, so anything written
// to it remains for later calls.
workspacePackageEntity* EntityOf(workspacePackageData& data, std::string_view key) {
  for (auto& e : data.Manifest.Entities) {
    if (e.Key == key) return &e;
  }
  ADD_FAILURE() << "no entity " << key;
  static workspacePackageEntity none;
  return &none;
}

// Wraps the apply step and collects the events it reports. The events add up over several Apply
// calls in one test, so a count covers all runs so far.
class ImportTest : public PackageTest {
 protected:
  // The report is passed by reference because the apply writes the ids of the copies it makes into
  // the items' Target, which the tests read afterwards, even when the apply fails.
  core::Status Apply(const fs::path& archive, const workspacePackageData& data, workspacePackageImportReport& report) {
    return applyWorkspacePackageImport(core::Context::Background(), archive, data, report,
                                       [this](std::string_view type, std::string_view id, std::string_view title) {
                                         events_.push_back(std::string(type) + "|" + std::string(id) + "|" +
                                                           std::string(title));
                                       });
  }
  // Document copies made for conflicts are told apart by their "import-" id prefix, so this counts
  // copies across the whole workspace, from earlier runs as well.
  static int ImportCopies() {
    int n = 0;
    for (const auto& d : filesys::ListAllDocuments()) n += d.ID.starts_with("import-") ? 1 : 0;
    return n;
  }
  std::vector<std::string> events_;
};

// The local tag stays untouched throughout. The cases vary the other two inputs instead: the hash
// the manifest claims and the record of the last import.
TEST_F(ImportTest, DecisionFollowsThePackageLocalAndLastImportedHashes) {
  ASSERT_TRUE(filesys::CreateTag("work", "#f00", "", ""));
  const std::string tag_key = workspaceEntityKey("tag", filesys::ListTags()[0].ID);
  workspacePackageData data = CollectForImport(false);
  // The package was just collected from this workspace, so the hash in its manifest is also the
  // hash of the local tag.
  const std::string local = EntityOf(data, tag_key)->Hash;
  const std::string source = data.Manifest.SourceWorkspaceID;

  struct Case {
    const char* what;
    std::string package_hash;
    std::optional<syncImportRecord> last;
    std::string last_source;  // empty: the package's own
    std::string status, reason;
  };
  // A record holds the package hash and the local hash as the last import left them. With {"old",
  // local} and package hash "p", the package moved on while the tag did not, so it is updated.
  // With {"p", "edited"} the tag no longer matches what was left, so even an unchanged package is
  // a conflict.
  const std::vector<Case> cases = {
      {"equal to local", local, std::nullopt, "", "skip", "same_hash"},
      {"as last imported, no local hash kept", "p", syncImportRecord{"p", "", "t"}, "", "skip", "same_imported_hash"},
      {"as last imported, local unchanged", "p", syncImportRecord{"p", local, "t"}, "", "skip", "same_imported_hash"},
      {"new in package, local unchanged", "p", syncImportRecord{"old", local, "t"}, "", "update",
       "local_unchanged_since_last_import"},
      {"as last imported, local edited", "p", syncImportRecord{"p", "edited", "t"}, "", "conflict",
       "local_and_package_changed"},
      {"both changed", "p", syncImportRecord{"old", "edited", "t"}, "", "conflict", "local_and_package_changed"},
      {"never imported", "p", std::nullopt, "", "conflict", "local_and_package_changed"},
      {"imported only from another source", "p", syncImportRecord{"old", local, "t"}, "workspace-other", "conflict",
       "local_and_package_changed"},
  };
  for (const auto& c : cases) {
    EntityOf(data, tag_key)->Hash = c.package_hash;
    std::map<std::string, syncImportRecord> entries;
    // Records are filed under the source workspace as well as the entity. The case with
    // "workspace-other" therefore has a record that would allow an update, yet the plan does not
    // find it and reports a conflict.
    if (c.last) entries[syncStateKey(c.last_source.empty() ? source : c.last_source, tag_key)] = *c.last;
    // The state is saved even when the map is empty, so that the case is planned against its own
    // record and not one from the case before.
    ASSERT_TRUE(saveSyncImportState(entries));
    const auto report = planWorkspacePackageImport(data);
    EXPECT_EQ(Decision(report, tag_key), std::make_pair(c.status, c.reason)) << c.what;
  }

  // An entity with no local record is new, and the legacy entity is passed by.
  data.Manifest.Entities.push_back({"tag:ghost", "tag", "ghost", "g", ""});
  data.Manifest.Entities.push_back({"noteMindmaps:note-mindmaps", "noteMindmaps", "note-mindmaps", "n", ""});
  const auto report = planWorkspacePackageImport(data);
  EXPECT_EQ(Decision(report, "tag:ghost"), std::make_pair(std::string("create"), std::string()));
  EXPECT_EQ(ItemOf(report, "noteMindmaps:note-mindmaps"), nullptr);
  // The ghost tag gets an item and the noteMindmaps entity does not, hence one item fewer than
  // there are entities.
  EXPECT_EQ(report.Items.size(), data.Manifest.Entities.size() - 1);

  // A record file that is not JSON counts as no import at all.
  WriteFile(filesys::DataDir() / "storage" / "sync-import-state.json", "{not json");
  // Falling back to an empty state means the next plan treats entities as never imported, which
  // leads to conflicts rather than to overwriting local work.
  EXPECT_TRUE(loadSyncImportState().Entries.empty());
}

TEST_F(ImportTest, EmptyTargetUpdatesWhatWouldConflict) {
  workspacePackageData data = CollectForImport(false);
  data.Settings.Translation.Target = "fr";
  data.Tags.push_back(filesys::Tag{"tag-1", "new", "#fff", "", "", false, ""});
  // The plan compares the hashes in the manifest, so data changed after collection needs a rebuilt
  // manifest. Without this the edits above would go unnoticed.
  buildWorkspacePackageManifest(data.Manifest.SourceWorkspaceID, false, data);
  ASSERT_TRUE(workspacePackageTargetIsEmpty());
  auto report = planWorkspacePackageImport(data);
  // Settings have a local value even in a fresh workspace, so a differing package would count as a
  // conflict. An empty target turns that into an update, while the tag has no local record and is
  // simply created.
  EXPECT_EQ(Decision(report, "settings:workspace-settings"), std::make_pair(std::string("update"), std::string("empty_target")));
  EXPECT_EQ(Decision(report, "tag:tag-1"), std::make_pair(std::string("create"), std::string()));
  // With no warnings the field is still written as an empty list, not null or absent.
  EXPECT_EQ(ToJSON(report)["warnings"], core::OrderedJson::array());

  // A settings file of its own makes the workspace hold something.
  ASSERT_TRUE(filesys::SaveWorkspaceSettings(filesys::LoadWorkspaceSettings()));
  // The saved settings are the ones just loaded, so it is the presence of the file that counts,
  // not a changed value.
  EXPECT_FALSE(workspacePackageTargetIsEmpty());
  report = planWorkspacePackageImport(data);
  EXPECT_EQ(Decision(report, "settings:workspace-settings").first, "conflict");
}

TEST_F(ImportTest, MissingOriginalsUpdateWhenThePackageCarriesThemAndWarnWhenItDoesNot) {
  Resource("res-pdf", "pdf", "book.pdf", true);
  const fs::path original = filesys::GetResourcePath("pdf", "res-pdf-book.pdf");
  ASSERT_TRUE(fs::exists(original));
  // The two packages describe the same PDF, but whether its file is included is part of the
  // resource's hash. That is why each needs an import record of its own below.
  workspacePackageData with_files = CollectForImport(true);
  workspacePackageData without = CollectForImport(false);
  EXPECT_TRUE(planWorkspacePackageImport(without).Warnings.empty());

  // The last import left a record whose local hash was not kept: the plan skips.
  for (const auto* data : {&with_files, &without}) {
    // Each pass saves a map holding just this package's entry, so after the loop the stored record
    // is the one for the package without files.
    std::map<std::string, syncImportRecord> entries;
    // EntityOf takes a mutable reference, hence the cast; the entity is only read here.
    const auto& e = *EntityOf(const_cast<workspacePackageData&>(*data), "resource:res-pdf");
    // The record must hold the hash the plan compares: the sync hash when the entity has one,
    // otherwise the canonical hash. The empty second field means no local hash was kept, so a
    // matching package hash is enough to skip.
    entries[syncStateKey(data->Manifest.SourceWorkspaceID, e.Key)] = {e.SyncHash.empty() ? e.Hash : e.SyncHash, "", "t"};
    ASSERT_TRUE(saveSyncImportState(entries));
    EXPECT_EQ(Decision(planWorkspacePackageImport(*data), "resource:res-pdf").first, "skip");
  }
  fs::remove(original);
  // This package cannot bring the file back, so the resource is still skipped and the user gets a
  // warning naming it.
  auto report = planWorkspacePackageImport(without);
  EXPECT_EQ(Decision(report, "resource:res-pdf").first, "skip");
  EXPECT_EQ(report.Warnings, std::vector<std::string>{"PDF 原文件未包含：book.pdf"});
  // The record is replaced by one for the package with files. It would lead to a skip again, so
  // the update expected below can come only from the missing original.
  std::map<std::string, syncImportRecord> entries;
  const auto& e = *EntityOf(with_files, "resource:res-pdf");
  entries[syncStateKey(with_files.Manifest.SourceWorkspaceID, e.Key)] = {e.SyncHash.empty() ? e.Hash : e.SyncHash, "", "t"};
  ASSERT_TRUE(saveSyncImportState(entries));
  report = planWorkspacePackageImport(with_files);
  EXPECT_EQ(Decision(report, "resource:res-pdf"), std::make_pair(std::string("update"), std::string("local_resource_file_missing")));
  EXPECT_TRUE(report.Warnings.empty());
}

// Decks and resources are copied under new ids when both sides differ, while a tag in conflict
// keeps its local version. Importing the same package again must then find nothing to do.
TEST_F(ImportTest, ConflictsCopyDecksAndResourcesAndLeaveMergedKindsAlone) {
  MakeWorkspace();
  std::optional<cards::CardDeck> made;
  auto decks = cards::ListCardDecks();
  ASSERT_TRUE(decks);
  // The deck's id is generated when the workspace is made, so it is looked up by name.
  for (const auto& d : *decks) {
    if (d.Deck.Name == "Deck") made = d.Deck;
  }
  ASSERT_TRUE(made);

  workspacePackageData data = CollectForImport(true);
  // Only the package's data is edited. With no import on record, a differing hash is enough for
  // the plan to report a conflict.
  for (auto& s : data.CardDeckStores) {
    if (s.Deck.ID == made->ID) s.Deck.Name = "Deck v2";
  }
  for (auto& r : data.Resources) {
    if (r.Resource.ID == "res-pdf") r.Resource.Name = "Book v2";
  }
  data.Tags[0].Color = "#00f";
  // The manifest is rebuilt before the archive is written, so that the plan and the archive
  // describe the same edited records.
  buildWorkspacePackageManifest(data.Manifest.SourceWorkspaceID, true, data);
  const fs::path archive = WritePackage(data);
  auto report = planWorkspacePackageImport(data);
  const std::string deck_key = workspaceEntityKey("cardDeck", made->ID);
  const std::string tag_key = workspaceEntityKey("tag", data.Tags[0].ID);
  for (const auto& key : {deck_key, std::string("resource:res-pdf"), tag_key}) {
    ASSERT_EQ(Decision(report, key).first, "conflict") << key;
  }
  ASSERT_TRUE(Apply(archive, data, report));

  const std::string deck_copy = ItemOf(report, deck_key)->Target;
  ASSERT_TRUE(deck_copy.starts_with("deck-") && deck_copy != made->ID) << deck_copy;
  auto copied = cards::ExportCardDeckStore(deck_copy);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Deck.Name, "Deck v2（导入冲突）");
  ASSERT_EQ(copied->Cards.size(), 1u);
  // Cards and review logs refer to their deck by id, so these references have to move to the copy.
  // Left alone, they would tie the copied cards and reviews to the local deck.
  EXPECT_EQ(copied->Cards[0].DeckIDs, std::vector<std::string>{deck_copy});
  ASSERT_EQ(copied->ReviewLogs.size(), 1u);
  EXPECT_EQ(copied->ReviewLogs[0].DeckID, deck_copy);
  auto kept = cards::ExportCardDeckStore(made->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Deck.Name, "Deck");
  // The local deck still has its single card, so the copied card was not added to it as well.
  EXPECT_EQ(kept->Cards.size(), 1u);

  const std::string res_copy = ItemOf(report, "resource:res-pdf")->Target;
  ASSERT_FALSE(res_copy.empty());
  auto copy_row = index::GetResource(res_copy);
  auto local_row = index::GetResource("res-pdf");
  ASSERT_TRUE(copy_row && local_row);
  EXPECT_EQ(copy_row->Name, "Book v2（导入冲突）");
  EXPECT_EQ(local_row->Name, "book.pdf");
  // The copy has an original of its own.
  EXPECT_NE(copy_row->FileName, local_row->FileName);
  // The bytes are the same but stored under another file name, so the two resources do not depend
  // on one file.
  EXPECT_EQ(ReadFile(filesys::GetResourcePath("pdf", copy_row->FileName)), "%PDF-1.4 bytes of res-pdf");

  // Merged kinds make no copy and keep the local record.
  EXPECT_TRUE(ItemOf(report, tag_key)->Target.empty());
  ASSERT_EQ(filesys::ListTags().size(), 1u);
  // The package says #00f and the workspace #f00; the local colour stays.
  EXPECT_EQ(filesys::ListTags()[0].Color, "#f00");
  EXPECT_EQ(events_, std::vector<std::string>{"workspace-imported|" + data.Manifest.SourceWorkspaceID + "|工作区包导入"});

  // Imported again, nothing is copied twice.
  report = planWorkspacePackageImport(data);
  // The local records still differ from the package, so these skips rest on what the first import
  // recorded, not on equal contents.
  for (const auto& key : {deck_key, std::string("resource:res-pdf"), tag_key}) {
    EXPECT_EQ(Decision(report, key).first, "skip") << key;
  }
}

// The merges are tried directly first and then through a whole import, where the workspace has
// tags that the package lacks.
TEST_F(ImportTest, MergesKeepTheLocalOrderAndAppendNewRecords) {
  auto tag = [](const char* id, const char* name) { return filesys::Tag{id, name, "", "", "", false, ""}; };
  // Writing id and name together checks the order and which side's version was taken.
  auto ids = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.ID + "=" + (r.Name));
    return out;
  };
  struct Case {
    std::vector<filesys::Tag> local, incoming;
    std::vector<std::string> want;
  };
  // In the first case t-a exists on both sides: it takes the package's name A but stays second,
  // and the unknown t-0 goes to the end. The last case keeps the package's order, t-2 before t-1,
  // so new records are not sorted by id.
  const std::vector<Case> cases = {
      {{tag("t-b", "b"), tag("t-a", "a")}, {tag("t-a", "A"), tag("t-0", "zero")}, {"t-b=b", "t-a=A", "t-0=zero"}},
      {{tag("t-b", "b")}, {}, {"t-b=b"}},
      {{}, {tag("t-2", "two"), tag("t-1", "one")}, {"t-2=two", "t-1=one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(mergeTags(c.local, c.incoming)), c.want);

  const filesys::NotebookRecord first{"nb-z", "Z", "", "", "", false}, second{"nb-a", "A", "", "", "", false};
  const auto merged = mergeNotebookRecords({first, second}, {filesys::NotebookRecord{"nb-m", "M", "", "", "", false}});
  std::vector<std::string> order;
  for (const auto& n : merged) order.push_back(n.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"nb-z", "nb-a", "nb-m"}));

  // Through an import: the local tags keep their places, the package's new one follows.
  ASSERT_TRUE(filesys::CreateTag("zeta", "", "", ""));
  ASSERT_TRUE(filesys::CreateTag("alpha", "", "", ""));
  workspacePackageData data = CollectForImport(false);
  // The package now holds a single tag that the workspace does not know. The local tags missing
  // from it must survive, since a merge does not delete.
  data.Tags = {tag("aaa-new", "new")};
  buildWorkspacePackageManifest(data.Manifest.SourceWorkspaceID, false, data);
  auto report = planWorkspacePackageImport(data);
  ASSERT_TRUE(Apply(WritePackage(data), data, report));
  std::vector<std::string> names;
  for (const auto& t : filesys::ListTags()) names.push_back(t.Name);
  // Sorting by name would put alpha first, so this order shows that the local places were kept.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "new"}));
}

// Addresses and the agent's model belong to this machine's setup and must not be replaced by a
// package, while other settings such as the translation target do come across.
TEST_F(ImportTest, ImportedSettingsKeepTheLocalEndpoints) {
  filesys::WorkspaceSettings local = filesys::LoadWorkspaceSettings();
  local.Agent.BaseURL = "http://127.0.0.1:8080/v1";
  local.Sync.Provider = "webdav";
  local.Sync.WebDAV.URL = "https://dav.home.test/";
  ASSERT_TRUE(filesys::SaveWorkspaceSettings(local));
  workspacePackageData data = CollectForImport(false);
  data.Settings.Agent.BaseURL = "https://elsewhere.test/v1";
  data.Settings.Agent.Model = "other";
  data.Settings.Sync.Provider = "s3";
  data.Settings.Sync.S3.Endpoint = "https://s3.elsewhere.test";
  data.Settings.Sync.WebDAV.URL = "https://dav.elsewhere.test/";
  data.Settings.Translation.Target = "fr";
  buildWorkspacePackageManifest(data.Manifest.SourceWorkspaceID, false, data);
  auto report = planWorkspacePackageImport(data);
  // The workspace has saved settings and no import record, so the plan reports a conflict. The
  // status is set to update by hand because the way settings are merged is what is tested here.
  for (auto& i : report.Items) {
    if (i.Kind == "settings") i.Status = "update";
  }
  ASSERT_TRUE(Apply(WritePackage(data), data, report));
  const filesys::WorkspaceSettings now = filesys::LoadWorkspaceSettings();
  // This value proves that the settings were written at all; without it the checks for kept values
  // would also pass if the import had done nothing.
  EXPECT_EQ(now.Translation.Target, "fr");
  EXPECT_EQ(now.Agent.BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(now.Agent.Model, local.Agent.Model);
  EXPECT_EQ(now.Sync.Provider, "webdav");
  EXPECT_EQ(now.Sync.WebDAV.URL, "https://dav.home.test/");
  // An endpoint that is empty locally stays empty and is not filled in from the package.
  EXPECT_EQ(now.Sync.S3.Endpoint, "");
  // The next plan takes the kept endpoints for what the import left.
  EXPECT_EQ(Decision(planWorkspacePackageImport(data), "settings:workspace-settings").first, "skip");
}

// The first apply fails after it has already copied a conflicting document. The second one has to
// finish the job without taking that document for a new conflict.
TEST_F(ImportTest, RetryAfterAFailedImportDoesNotCopyItsOwnWork) {
  model::Block doc = filesys::testing::Doc("doc-x", "Plan", {filesys::testing::Paragraph("p", "package text")});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  WriteFile(filesys::DataDir() / "assets" / "sub", "a file in the package");
  workspacePackageData data = CollectForImport(false);
  // The archive is written while assets/sub is still a plain file and the document still has its
  // old text. Both are changed locally afterwards.
  const fs::path archive = WritePackage(data);
  model::Block edited = filesys::testing::Doc("doc-x", "Plan", {filesys::testing::Paragraph("p", "local text")});
  ASSERT_TRUE(filesys::WriteDocument(edited));
  // A folder where the package has a file stops the apply at the assets.
  fs::remove(filesys::DataDir() / "assets" / "sub");
  WriteFile(filesys::DataDir() / "assets" / "sub" / "inner.png", "local");

  auto report = planWorkspacePackageImport(data);
  ASSERT_EQ(Decision(report, "document:doc-x").first, "conflict");
  auto failed = Apply(archive, data, report);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unsafe asset path: assets/sub");
  // The copy exists despite the error, which shows that documents are handled before assets and
  // are not rolled back.
  EXPECT_EQ(ImportCopies(), 1);
  EXPECT_TRUE(ItemOf(report, "document:doc-x")->Target.starts_with("import-"));
  // The import event is sent on success, so a failed run leaves the list empty.
  EXPECT_TRUE(events_.empty());

  fs::remove_all(filesys::DataDir() / "assets" / "sub");
  // A fresh plan skips the document although its local text still differs, because the failed run
  // had already recorded its import.
  report = planWorkspacePackageImport(data);
  EXPECT_EQ(Decision(report, "document:doc-x").first, "skip");
  ASSERT_TRUE(Apply(archive, data, report));
  EXPECT_EQ(ImportCopies(), 1);
  EXPECT_EQ(ReadFile(filesys::DataDir() / "assets" / "sub"), "a file in the package");
  EXPECT_EQ(events_.size(), 1u);
}

// Documents are written a few at a time: every conflict still gets its own copy and the
// copy's id lands on its own item.
TEST_F(ImportTest, ManyConflictingDocumentsEachGetTheirOwnCopy) {
  // Even-numbered documents are changed in the package and odd ones are not, which gives 150
  // conflicts and 150 skips side by side.
  constexpr int kDocs = 300;
  for (int i = 0; i < kDocs; ++i) {
    model::Block d = filesys::testing::Doc("doc-" + std::to_string(i), "T" + std::to_string(i),
                                           {filesys::testing::Paragraph("p", "local")});
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  workspacePackageData data = CollectForImport(false);
  for (auto& d : data.Documents) {
    // Dropping the four characters of "doc-" leaves the number, so "doc-12" gives 12 and is
    // changed. This relies on the workspace holding no other documents, as std::stoi throws on
    // text without a number.
    if (std::stoi(d.ID.substr(4)) % 2 == 0) d.Properties["title"] = d.Properties["title"].get<std::string>() + " v2";
  }
  buildWorkspacePackageManifest(data.Manifest.SourceWorkspaceID, false, data);
  auto report = planWorkspacePackageImport(data);
  ASSERT_TRUE(Apply(WritePackage(data), data, report));
  // A set folds equal ids together, so two items sharing one copy would leave it short of 150.
  std::set<std::string> targets;
  for (const auto& d : data.Documents) {
    const workspacePackageImportItem* item = ItemOf(report, "document:" + d.ID);
    ASSERT_NE(item, nullptr);
    const bool changed = std::stoi(d.ID.substr(4)) % 2 == 0;
    EXPECT_EQ(item->Status, changed ? "conflict" : "skip") << d.ID;
    if (!changed) continue;
    auto copy = filesys::ReadDocument(item->Target);
    ASSERT_TRUE(copy) << d.ID << " " << item->Target;
    // Distinct ids alone would not reveal items that had swapped copies. Comparing the source id
    // ties the copy to its own item.
    EXPECT_EQ(copy->Properties["importConflictSourceId"], d.ID);
    EXPECT_EQ(copy->Properties["title"], d.Properties["title"].get<std::string>() + "（导入冲突）");
    targets.insert(item->Target);
  }
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kDocs / 2));
  // Counting in the store as well catches extra copies that no item points to.
  EXPECT_EQ(ImportCopies(), kDocs / 2);
}

// The three archives are unpacked one after another into the same data directory, and the files
// are checked once at the end, so a rejected archive must not undo what the first one wrote.
TEST_F(ImportTest, AssetsUnpackIntoTheDataDirectoryWithinTheirLimit) {
  WriteFile(filesys::DataDir() / "assets" / "img.png", "old");
  WriteFile(filesys::DataDir() / "assets" / "local-only.png", "mine");
  struct Case {
    const char* what;
    Entries entries;
    std::string error;
  };
  // In the second case the path climbs two levels from card-assets, which would land beside the
  // data directory. In the third, one byte over the limit is the smallest size that has to be
  // refused. The entry other/x is passed over without an error because it lies outside the asset
  // folders.
  const std::vector<Case> cases = {
      {"replaces and adds", {{"assets/img.png", "new"}, {"pdf-assets/r/crop.png", "crop"}, {"other/x", "not an asset"}}, ""},
      {"climbs out", {{"card-assets/../../escape.txt", "x"}}, "unsafe asset path: card-assets/../../escape.txt"},
      {"too large", {{"assets/big.bin", std::string(kMaxImportAssetBytes + 1, '\0')}}, "asset too large: assets/big.bin"},
  };
  for (const auto& c : cases) {
    const fs::path path = Temp("assets.zip");
    WriteZip(path, c.entries);
    auto zip = ZipReader::Open(path);
    ASSERT_TRUE(zip);
    auto st = extractWorkspacePackageAssets(**zip);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.what;
  }
  EXPECT_EQ(ReadFile(filesys::DataDir() / "assets" / "img.png"), "new");
  // Unpacking adds and replaces files but does not clear the folder, so a file unknown to the
  // package remains.
  EXPECT_EQ(ReadFile(filesys::DataDir() / "assets" / "local-only.png"), "mine");
  EXPECT_EQ(ReadFile(filesys::DataDir() / "pdf-assets" / "r" / "crop.png"), "crop");
  EXPECT_FALSE(fs::exists(filesys::DataDir() / "other"));
  EXPECT_FALSE(fs::exists(filesys::DataDir().parent_path() / "escape.txt"));
  // Refusing an asset that is too large must not leave part of it behind under its final name.
  EXPECT_FALSE(fs::exists(filesys::DataDir() / "assets" / "big.bin"));
}

}  // namespace
}  // namespace tarnwick::package::testing
