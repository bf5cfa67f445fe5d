// Collecting a workspace, writing and reading its package, and the checks a package must
// pass.
#include <gtest/gtest.h>

#include <set>

#include "package/hashes.h"
#include "package/package_fixture.h"

namespace tarnwick::package::testing {
namespace {

// A failed collection is recorded with EXPECT and answered with an empty package, because gtest's
// ASSERT macros need a function that returns void. The test runs on after such a failure, so later
// mismatches may only follow from it.
workspacePackageData Collect(bool include_pdf) {
  auto data = collectWorkspacePackageData(core::Context::Background(), include_pdf);
  EXPECT_TRUE(data) << data.error().message;
  return data ? std::move(*data) : workspacePackageData{};
}

TEST_F(PackageTest, WorkspaceOfEveryKindRoundTrips) {
  MakeWorkspace();
  const workspacePackageData data = Collect(true);

  // Hidden documents are part of the workspace.
  std::vector<std::string> docs;
  for (const auto& d : data.Documents) docs.push_back(d.ID);
  EXPECT_EQ(docs, (std::vector<std::string>{"doc-a", "doc-card"}));
  EXPECT_EQ(data.Manifest.Counts, (std::map<std::string, int64_t>{{"calendar", 1}, {"cardDeck", 2}, {"databases", 1},
                                                                  {"document", 2}, {"notebook", 2}, {"resource", 3},
                                                                  {"settings", 1}, {"tag", 1}}));
  EXPECT_EQ(data.Assets, (std::vector<std::string>{"assets/img.png", "card-assets/c.png", "pdf-assets/res-pdf/crop.png"}));
  // The slide file travels like a PDF; the PDF whose file is gone gets no entry.
  ASSERT_EQ(data.ResourceFiles.size(), 2u);
  EXPECT_EQ(data.ResourceFiles.at("res-ppt").rfind("resources/ppt/", 0), 0u);
  for (const auto& r : data.Resources) {
    // Both checks are equalities and so fail in either direction: a present file marked as missing
    // is caught as well as res-gone claiming one. PDFState depends on the kind alone, so a PDF
    // keeps its state even when its file does not travel.
    EXPECT_EQ(r.FileIncluded, r.Resource.ID != "res-gone") << r.Resource.ID;
    EXPECT_EQ(r.PDFState.has_value(), r.Resource.Kind == "pdf") << r.Resource.ID;
    if (r.Resource.ID == "res-pdf") {
      ASSERT_TRUE(r.PDFViewerState);
      EXPECT_EQ(r.PDFViewerState->CurrentPage, 3);
      EXPECT_EQ(r.PDFProperties, (core::Json{{"rating", 5}}));
    }
  }
  // Only the resources and the settings carry a sync hash.
  for (const auto& e : data.Manifest.Entities) {
    EXPECT_EQ(!e.SyncHash.empty(), e.Kind == "resource" || e.Kind == "settings") << e.Key;
  }
  std::vector<std::string> keys;
  for (const auto& e : data.Manifest.Entities) keys.push_back(e.Key);
  // is_sorted lets equal neighbours pass, so this pins the order of the manifest, not that its
  // keys are unique; validateWorkspacePackageData refuses duplicates.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  const fs::path path = WritePackage(data);
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message;
  auto read = readWorkspacePackageZip(**zip);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(ToJSON(read->Manifest), ToJSON(data.Manifest));
  EXPECT_EQ(read->ResourceFiles, data.ResourceFiles);
  EXPECT_EQ(read->Assets, data.Assets);
  // Every record reads back as the same JSON its store wrote.
  const auto before = workspacePackageEntityValues(data);
  const auto after = workspacePackageEntityValues(*read);
  // Equal sizes, together with each earlier key being found again, mean that the two key sets are
  // the same. The ASSERT on contains also keeps after.at from being called with a missing key.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [key, v] : before) {
    ASSERT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(core::EncodeJSON(ToJSON(after.at(key).Record)), core::EncodeJSON(ToJSON(v.Record))) << key;
  }
  // Files are carried byte for byte, and entries carry no modification time.
  Entries entries = ReadZip(path);
  EXPECT_EQ(EntryText(entries, "assets/img.png"), "png");
  EXPECT_EQ(EntryText(entries, data.ResourceFiles.at("res-pdf")), "%PDF-1.4 bytes of res-pdf");
  EXPECT_EQ(entries.front().first, "manifest.json");
  // An indented array has its bracket at index 0 and the line break at index 1; compact text would
  // have no break there.
  EXPECT_EQ(EntryText(entries, "data/tags.json").find('\n'), 1u);  // indented
}

TEST_F(PackageTest, EmptyWorkspaceHasTheFixedEntitiesAndUnchangedDataHashesTheSame) {
  const workspacePackageData first = Collect(false);
  // The card store always keeps its ungrouped deck.
  EXPECT_EQ(first.Manifest.Counts, (std::map<std::string, int64_t>{
                                       {"calendar", 1}, {"cardDeck", 1}, {"databases", 1}, {"notebook", 1}, {"settings", 1}}));
  const std::string id = first.Manifest.SourceWorkspaceID;
  EXPECT_EQ(id.rfind("workspace-", 0), 0u);
  // The first collection leaves the id on disk, followed by a newline that is not part of the id.
  // The second collection must come up with the same id.
  EXPECT_EQ(ReadFile(filesys::DataDir() / "storage" / "workspace-id"), id + "\n");
  const workspacePackageData second = Collect(false);
  EXPECT_EQ(second.Manifest.SourceWorkspaceID, id);
  core::OrderedJson a = ToJSON(first.Manifest), b = ToJSON(second.Manifest);
  // createdAt is the one member allowed to differ between the two runs. The comparison then covers
  // the rest of the manifest, entity hashes included, so a hash that depended on the time of
  // collecting would show up here.
  a.erase("createdAt");
  b.erase("createdAt");
  EXPECT_EQ(a, b);
}

TEST_F(PackageTest, ValidationNamesWhatIsWrong) {
  MakeWorkspace();
  const workspacePackageData good = Collect(false);
  ASSERT_TRUE(validateWorkspacePackageData(good));
  // Finds a manifest entity by key and returns a reference, so that a case edits the manifest in
  // place; without the explicit return type the lambda would hand back a copy. An unknown key is
  // reported as a failure and the first entity is returned in its place, so the list must not be
  // empty.
  auto entity = [](workspacePackageData& d, std::string_view key) -> workspacePackageEntity& {
    for (auto& e : d.Manifest.Entities) {
      if (e.Key == key) return e;
    }
    ADD_FAILURE() << key;
    return d.Manifest.Entities.front();
  };
  struct Case {
    const char* name;
    std::function<void(workspacePackageData&)> change;
    // The whole message is compared; an empty text means that the changed package must still pass.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank source", [](auto& d) { d.Manifest.SourceWorkspaceID = " "; }, "source workspace id is required"},
      {"document id", [](auto& d) { d.Documents[0].ID = "../x"; }, "invalid document id: ../x"},
      {"notebook id", [](auto& d) { d.Notebooks[0].ID = "a/b"; }, "invalid notebook id: a/b"},
      {"tag id", [](auto& d) { d.Tags[0].ID = "a:b"; }, "invalid tag id: a:b"},
      {"resource id", [](auto& d) { d.Resources[0].Resource.ID = "a\\b"; }, "invalid resource id: a\\b"},
      {"resource kind", [](auto& d) { d.Resources[0].Resource.Kind = "PDF"; }, "invalid resource kind: PDF"},
      {"file name folder", [](auto& d) { d.Resources[0].Resource.FileName = "sub/x.pdf"; },
       "invalid resource file name: sub/x.pdf"},
      {"file name dots", [](auto& d) { d.Resources[0].Resource.FileName = ".."; }, "invalid resource file name: .."},
      {"file name empty", [](auto& d) { d.Resources[0].Resource.FileName.clear(); }, "invalid resource file name: "},
      {"extra entity", [](auto& d) { d.Manifest.Entities.push_back({"x:y", "x", "y", "00", ""}); },
       "manifest entity count mismatch"},
      {"legacy entity", [](auto& d) {
         // Like the extra entity above, this one has no record behind it, but its key is accepted
         // without upsetting the count, even with an empty hash.
         d.Manifest.Entities.push_back({"noteMindmaps:note-mindmaps", "noteMindmaps", "note-mindmaps", "", ""});
       }, ""},
      {"same document twice",
       [](auto& d) {
         // Both lists grow by one, so comparing their lengths would notice nothing. The mismatch
         // is still expected, which means that a repeated document must not count as a second
         // record.
         d.Documents.push_back(d.Documents[0]);
         d.Manifest.Entities.push_back(d.Manifest.Entities[0]);
       },
       "manifest entity count mismatch"},
      {"kind differs", [&](auto& d) { entity(d, "tag:" + d.Tags[0].ID).Kind = "Tag"; },
       "invalid manifest entity: tag:" + good.Tags[0].ID},
      {"key untrimmed", [&](auto& d) { entity(d, "settings:workspace-settings").ID = " workspace-settings"; },
       "invalid manifest entity: settings:workspace-settings"},
      {"entity twice",
       [&](auto& d) {
         // Overwriting the calendar entry with a copy of the databases entry keeps the number of
         // entities the same. Appending a copy would change the count, and the count mismatch
         // would be reported in place of the duplicate.
         auto& e = entity(d, "calendar:calendar-state");
         e = entity(d, "databases:database-store");
       },
       "duplicate manifest entity: databases:database-store"},
      {"hash", [&](auto& d) { entity(d, "document:doc-a").Hash = std::string(64, '0'); },
       "manifest hash mismatch: document:doc-a"},
      {"empty hash", [&](auto& d) { entity(d, "document:doc-a").Hash.clear(); }, "manifest hash mismatch: document:doc-a"},
      {"sync hash", [&](auto& d) { entity(d, "resource:res-pdf").SyncHash = std::string(64, 'a'); },
       "manifest sync hash mismatch: resource:res-pdf"},
      {"record changed", [](auto& d) { d.Tags[0].Color = "#000"; }, "manifest hash mismatch: tag:" + good.Tags[0].ID},
  };
  for (const Case& c : cases) {
    workspacePackageData d = good;
    c.change(d);
    auto st = validateWorkspacePackageData(d);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.name;
  }
}

TEST_F(PackageTest, ReadingRefusesBadPackages) {
  MakeWorkspace();
  const fs::path path = WritePackage(Collect(true));
  const Entries good = ReadZip(path);
  ASSERT_EQ(ReadError(path), "");
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
    std::string want;
  };
  // Parses the manifest entry, lets f edit it and writes it back into the same archive entry. A
  // failed ASSERT leaves only this lambda, so the case would then go on with an unchanged
  // manifest.
  auto manifest = [](Entries& e, auto f) {
    auto j = core::ParseOrderedJSON(EntryText(e, "manifest.json"));
    ASSERT_TRUE(j);
    f(*j);
    EntryText(e, "manifest.json") = core::EncodeJSONIndent(*j);
  };
  const std::vector<Case> cases = {
      {"version 2", [&](Entries& e) { manifest(e, [](auto& j) { j["version"] = 2; }); }, "unsupported workspace package"},
      {"format case", [&](Entries& e) { manifest(e, [](auto& j) { j["format"] = "VZQ.workspace.package"; }); },
       "unsupported workspace package"},
      {"keys in another case", [&](Entries& e) {
         manifest(e, [](auto& j) {
           // The value is copied before the erase, which would leave a reference to it dangling.
           // Reading must succeed with the renamed member, so member names are matched without
           // regard to case.
           auto v = j["sourceWorkspaceId"];
           j.erase("sourceWorkspaceId");
           j["SOURCEWORKSPACEID"] = v;
         });
       }, ""},
      {"missing data file", [](Entries& e) { std::erase_if(e, [](auto& x) { return x.first == "data/tags.json"; }); },
       "missing package entry: data/tags.json"},
      {"backslash names", [](Entries& e) {
         for (auto& [n, b] : e) {
           // Only names change, for example data/tags.json to data\tags.json. The package must
           // still read, so both separators have to lead to the same entry.
           if (n.starts_with("data/") || n.starts_with("resources/")) std::replace(n.begin(), n.end(), '/', '\\');
         }
       }, ""},
      // A member this reader does not know is dropped: read by a writer that knew it, the
      // record no longer matches its hash.
      {"unknown member", [&](Entries& e) {
         auto list = core::ParseOrderedJSON(EntryText(e, "data/notebooks.json"));
         ASSERT_TRUE(list);
         (*list)[0]["surprise"] = 1;
         EntryText(e, "data/notebooks.json") = core::EncodeJSONIndent(*list);
         // The hash is taken after the member is added, so the manifest agrees with the record as
         // it stands in the archive. The reader drops the member, hashes what is left and gets
         // another value.
         const std::string hash = canonicalHash((*list)[0]);
         manifest(e, [&](auto& j) {
           for (auto& entity : j["entities"]) {
             if (entity["key"] == "notebook:notebook-1") entity["hash"] = hash;
           }
         });
       }, "manifest hash mismatch: notebook:notebook-1"},
      {"unknown member alone", [](Entries& e) {
         auto& t = EntryText(e, "data/notebooks.json");
         // The text goes right behind the first opening brace and brings its own comma, so the
         // JSON stays valid. The manifest hash still covers the record without this member, which
         // is why the package reads.
         t.insert(t.find('{') + 1, "\"surprise\": 1,");
       }, ""},
      {"not json", [](Entries& e) { EntryText(e, "data/calendar.json") = "{"; }, "*"},
      {"duplicate name", [](Entries& e) { e.push_back({"data/tags.json", "[]"}); }, "duplicate zip entry: data/tags.json"},
      // The archive reader gives "\\" as "/" already.
      {"duplicate by separator", [](Entries& e) { e.push_back({"assets\\img.png", "x"}); },
       "duplicate zip entry: assets/img.png"},
  };
  for (const Case& c : cases) {
    Entries e = good;
    c.change(e);
    const fs::path bad = Temp(std::string("bad-") + c.name + ".zip");
    WriteZip(bad, e);
    const std::string got = ReadError(bad);
    if (c.want == "*") {
      EXPECT_NE(got, "") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // An unreadable entry anywhere makes the whole package unreadable.
  for (const char* name : {"/abs", "../up", "assets/../../x", "assets/a/..", "a//b", "./manifest.json", "C:/x",
                           "c:x", "assets/", " ", "assets\\..\\..\\x"}) {
    // One bad name is added to an otherwise good package, so the refusal can come only from that
    // name. The message shows forward slashes: assets\..\..\x is reported as assets/../../x.
    Entries e = good;
    e.push_back({name, "x"});
    const fs::path bad = Temp("traversal.zip");
    WriteZip(bad, e);
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(ReadError(bad), "unsafe zip path: " + shown) << name;
  }
  // Not a zip at all: the archive reader's own error.
  WriteFile(Temp("plain.txt"), "not a zip");
  EXPECT_NE(ReadError(Temp("plain.txt")), "");
}

}  // namespace
}  // namespace tarnwick::package::testing
