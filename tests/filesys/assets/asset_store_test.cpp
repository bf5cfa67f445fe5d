// The asset store: upload names, the manifest's null-versus-empty lists, its updates
// under one lock, the orphan clean-up's honest count, and the rebuild's sources.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/base64.h"
#include "filesys/assets/asset_refs.h"
#include "filesys/assets/asset_store.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/fs_fixture.h"

namespace tarnwick::filesys::testing {
namespace {

// Looks at the manifest at two levels: the raw bytes on disk, to show what an update did or did
// not write, and the loaded result, to show what a reader gets.
class AssetStoreTest : public DataDirTest {
 protected:
  std::string ManifestText() { return tarnwick::testing::ReadFile(AssetManifestPath()); }
  // The manifest as read (manifest.json with the changes of its log applied), in the
  // file's own encoding.
  std::string StoredManifest() { return core::EncodeJSONIndent(AssetManifestToJSON(LoadManifest())); }
  // Every byte the manifest keeps on disk.
  std::string ManifestFiles() {
    // The separator keeps the two files apart, so bytes that move from the log into manifest.json
    // still change the string.
    return ManifestText() + "\n--\n" + tarnwick::testing::ReadFile(AssetsDir() / kAssetManifestLogName);
  }
  void WriteManifest(const std::string& text) { tarnwick::testing::WriteFile(AssetManifestPath(), text); }
  // Puts a file into the assets folder without touching the manifest.
  void Asset(const std::string& name, const std::string& bytes = "x") {
    tarnwick::testing::WriteFile(AssetsDir() / name, bytes);
  }
  // A missing entry gives a marker, so that a test can tell it from an entry without references,
  // which gives an empty list. The manifest is held in a local because a temporary inside the
  // range expression could be gone before the loop body runs.
  std::vector<std::string> Refs(const std::string& file) {
    const AssetManifest m = LoadManifest();
    for (const auto& e : ManifestEntries(m)) {
      if (e.Filename == file) return EntryRefs(e);
    }
    return {"<no entry>"};
  }
};

TEST(AssetNames, UploadNamesAreSanitised) {
  // Both slashes separate path elements and the last element is used. Spaces inside it become "_",
  // as does "..", and a name left without an extension gets ".png": "a..b" turns into "a_b" and
  // then "a_b.png".
  struct Case {
    const char* name;
    const char* stored;  // after the id and "-"
  } cases[] = {
      {"holiday photo.jpg", "holiday_photo.jpg"},
      {"clip", "clip.png"},
      {"", "upload.png"},
      {".", "upload.png"},
      {"../", "_.png"},
      {"x/../../evil.png", "evil.png"},
      {"a..b", "a_b.png"},
      {"C:\\Users\\me\\scan.pdf", "scan.pdf"},
      {"C:scan.pdf", "scan.pdf"},
      {"dir/name.txt/", "name.txt"},
      {"  padded .gif ", "padded_.gif"},
      {"///", "_.png"},
  };
  for (const auto& c : cases) {
    const std::string got = assetUploadFileName(c.name);
    // The name is a 22-character ID, "-" and the cleaned name. The bound also keeps substr(23)
    // within the string.
    ASSERT_GT(got.size(), 23u) << c.name;
    EXPECT_EQ(got.substr(22, 1), "-") << c.name;
    EXPECT_EQ(got.substr(23), c.stored) << c.name;
  }
}

TEST(AssetNames, ReferencesNameTheLastPathElement) {
  // An empty file means no reference. Query and fragment are cut off and percent escapes decoded,
  // while a full URL on another host or a longer text that merely contains an asset path does not
  // count.
  struct Case {
    const char* src;
    const char* file;
  } cases[] = {
      {"/api/assets/a.png", "a.png"},
      {"api/assets/a.png?v=2#top", "a.png"},
      {"./assets/a.png", "a.png"},
      {"  /api/assets/my%20pic.png ", "my pic.png"},
      {"/api/assets/sub/a.png", "a.png"},
      {"/api/assets/100%.png", "100%.png"},  // undecodable: taken as written
      {"https://example.com/api/assets/a.png", ""},
      {"![x](/api/assets/a.png)", ""},
      {"/files/a.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(assetFilenameFromSrc(c.src), c.file) << c.src;
}

TEST_F(AssetStoreTest, UploadRecordsAndManifestListsFollowTheNullRules) {
  auto url = UploadAsset("12345", "a.png", "d1");
  ASSERT_TRUE(url) << url.error().message;
  // The manifest is keyed by the bare file name, so the URL prefix has to come off first.
  const std::string file = url->substr(kAssetURLPrefix.size());
  EXPECT_EQ(tarnwick::testing::ReadFile(AssetsDir() / file), "12345");

  // The upload already recorded d1, so this call must not list it twice. The size 99 differs from
  // the 5 bytes stored, to show which one is kept.
  ASSERT_TRUE(RecordAsset(file, 99, "d1"));
  ASSERT_TRUE(RecordAsset(file, 99, "d2"));
  EXPECT_EQ(Refs(file), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(ManifestEntries(LoadManifest()).at(0).Size, 5);  // the first size stays

  ASSERT_TRUE(RemoveAssetRef(file, "d1"));
  ASSERT_TRUE(RemoveAssetRef(file, "d2"));
  const std::string after = StoredManifest();
  // Removing the last reference keeps the entry and turns its list into null, not [].
  EXPECT_NE(after.find("\"refDocs\": null"), std::string::npos) << after;
  // No entry: nothing is written at all.
  const std::string files = ManifestFiles();
  ASSERT_TRUE(RemoveAssetRef("other.png", "d1"));
  // Comparing the bytes of both files also catches a log line that would have no effect when read.
  EXPECT_EQ(ManifestFiles(), files);
  EXPECT_EQ(StoredManifest(), after);

  // A stored [] stays [] through an update that does not touch it.
  WriteManifest(R"({"assets": [{"filename": "k.png", "size": 1, "refDocs": []}]})");
  ASSERT_TRUE(RecordAsset("n.png", 2, "d3"));
  EXPECT_NE(StoredManifest().find("\"refDocs\": []"), std::string::npos) << StoredManifest();

  // An upload without a document leaves the manifest alone.
  const std::string before = ManifestFiles();
  ASSERT_TRUE(UploadAsset("x", "b.png", ""));
  EXPECT_EQ(ManifestFiles(), before);
}

TEST_F(AssetStoreTest, DataURLImagesAreCheckedBeforeTheyAreStored) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // Everything here has to be tolerated: blanks around the URL, mixed case, an extra parameter and
  // a line break inside the base64 text. The decoded image is 14 bytes, well under the limit of
  // 64.
  auto url = UploadDataURLImage(" DATA:Image/PNG;name=x;base64," + core::Base64Encode(png).insert(4, "\n") + " ", 64, "doc1");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_TRUE(url->ends_with("-clip.png")) << *url;
  const std::string file = assetFilenameFromSrc(*url);
  EXPECT_EQ(ReadFileBytes(AssetsDir() / file).value_or(""), png);
  EXPECT_EQ(EntryRefs(ManifestEntries(LoadManifest()).at(0)), std::vector<std::string>{"doc1"});

  struct Case {
    std::string url, error;
  };
  // Refusals cover the URL's form, the base64 text, the size and the type. The oversized image has
  // 14 + 64 = 78 bytes. The GIF case carries PNG bytes, so a supported type alone is not enough:
  // the content has to match it.
  const std::vector<Case> refused = {
      {"data:image/png," + png, "unsupported data url"},
      {"data:image/png;base64", "unsupported data url"},
      {"blob:image/png;base64,AAAA", "unsupported data url"},
      {"data:image/png;base64,*not*", "invalid base64"},
      {"data:image/png;base64," + core::Base64Encode(png + std::string(64, 'x')), "data url too large"},
      {"data:image/svg+xml;base64," + core::Base64Encode("<svg onload=x()/>"), "data url is not a supported image"},
      {"data:text/html;base64," + core::Base64Encode(png), "data url is not a supported image"},
      {"data:image/gif;base64," + core::Base64Encode(png), "data url is not a supported image"},
      {"data:image/webp;base64," + core::Base64Encode("RIFF"), "data url is not a supported image"},
  };
  for (const Case& c : refused) {
    auto got = UploadDataURLImage(c.url, 64, "doc1");
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message, c.error) << c.url;
  }
  // The one entry is from the accepted upload; the refused ones recorded nothing.
  EXPECT_EQ(ManifestEntries(LoadManifest()).size(), 1u);
}

TEST_F(AssetStoreTest, DamagedManifestsReadAsEmpty) {
  // Broken syntax, a wrong type for the list, for a size or for a reference, and a top level that
  // is no object. One bad field empties the whole manifest; the good parts are not salvaged.
  for (const char* text : {"{not json", R"({"assets": "x"})", R"({"assets": [{"size": "12"}]})",
                           R"({"assets": [{"filename": "a", "refDocs": [1]}]})", "[]"}) {
    WriteManifest(text);
    EXPECT_TRUE(ManifestEntries(LoadManifest()).empty()) << text;
  }
  std::vector<std::string> removed;
  ASSERT_TRUE(CleanOrphanAssets({}, &removed));
  EXPECT_TRUE(removed.empty());
  // The last text written was "[]". The clean-up found nothing to remove but still replaced it
  // with a well-formed manifest.
  EXPECT_EQ(ManifestText(), "{\n  \"assets\": null\n}");
}

TEST_F(AssetStoreTest, MergeAddsEachReferenceOnceAndSortsEveryList) {
  AssetManifest m;
  m.Assets = std::vector<AssetEntry>{{"a.png", 1, std::vector<std::string>{"doc-b", "doc-a"}},
                                     {"b.png", 1, std::vector<std::string>{"z", "y"}},
                                     {"c.png", 1, std::nullopt}};
  // For a.png the blanks are trimmed, the known "doc-a" and the empty string add nothing, and the
  // result is sorted. References for a file without an entry are dropped and create none.
  MergeManifestRefs(m, {{"a.png", {" card:k:c ", "doc-a", ""}}, {"missing.png", {"card:x:y"}}});
  EXPECT_EQ(EntryRefs((*m.Assets)[0]), (std::vector<std::string>{"card:k:c", "doc-a", "doc-b"}));
  // Nothing was merged into b.png, yet its list is sorted too.
  EXPECT_EQ(EntryRefs((*m.Assets)[1]), (std::vector<std::string>{"y", "z"}));
  EXPECT_FALSE((*m.Assets)[2].RefDocs.has_value());
  EXPECT_EQ(m.Assets->size(), 3u);
}

TEST_F(AssetStoreTest, CleanCountsOnlyFilesActuallyGone) {
  Asset("orphan.png");
  Asset("kept.png");
  Asset("named.png");
  // A directory in place of a file cannot be unlinked: it stays listed, unreported.
  std::filesystem::create_directories(AssetsDir() / "stuck.png" / "inner");
  // Only kept.png has a reference. The last two names must survive a clean-up although nothing
  // refers to them: one points outside the assets folder, the other is the manifest itself.
  WriteManifest(R"({"assets": [
    {"filename": "orphan.png", "size": 1, "refDocs": null},
    {"filename": "kept.png", "size": 1, "refDocs": ["d1"]},
    {"filename": "named.png", "size": 1, "refDocs": []},
    {"filename": "gone.png", "size": 1},
    {"filename": "stuck.png", "size": 1},
    {"filename": "../outside.png", "size": 1},
    {"filename": "manifest.json", "size": 1}]})");

  std::vector<std::string> removed;
  // A list of names limits the clean-up to those files, after trimming and without empty names.
  // That is why orphan.png, just as unreferenced, is still there afterwards.
  ASSERT_TRUE(CleanOrphanAssets({" named.png ", ""}, &removed));
  EXPECT_EQ(removed, std::vector<std::string>{"named.png"});
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() / "orphan.png"));

  ASSERT_TRUE(CleanOrphanAssets({}, &removed));
  // With no names given, every unreferenced entry is tried. gone.png had no file to begin with,
  // which counts as gone, so it is reported and its entry dropped. The output list is replaced on
  // each call: named.png is no longer in it.
  EXPECT_EQ(removed, (std::vector<std::string>{"orphan.png", "gone.png"}));
  EXPECT_FALSE(std::filesystem::exists(AssetsDir() / "orphan.png"));
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() / "kept.png"));
  EXPECT_TRUE(std::filesystem::exists(AssetManifestPath()));
  std::vector<std::string> left;
  const AssetManifest m = LoadManifest();
  for (const auto& e : ManifestEntries(m)) left.push_back(e.Filename);
  EXPECT_EQ(left, (std::vector<std::string>{"kept.png", "stuck.png", "../outside.png", "manifest.json"}));
}

TEST_F(AssetStoreTest, ConcurrentRecordsLoseNoReference) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // The IDs run from d0 to d19, d100 to d119 and so on up to d719, so no two threads share one
      // and 8 * 20 = 160 must remain.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(RecordAsset("shared.png", 1, "d" + std::to_string(t * 100 + i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Refs("shared.png").size(), 160u);
}

// A record changes its entry alone: manifest.json as an earlier version wrote it stays
// as it is, and what was recorded is read back from the disk, old entries and new, also
// past the torn end of an append a crash cut short. A whole write takes it all into
// manifest.json and leaves nothing else behind.
TEST_F(AssetStoreTest, RecordsChangeTheManifestByEntry) {
  const std::string stored =
      R"({"assets": [{"filename": "old.png", "size": 3, "refDocs": ["d0"]}, {"filename": "bare.png", "size": 1, "refDocs": null}, {"filename": "kept.png", "size": 2, "refDocs": []}]})";
  WriteManifest(stored);
  // The stored size 3 has to win over the 9 given here.
  ASSERT_TRUE(RecordAsset("old.png", 9, "d1"));
  ASSERT_TRUE(RecordAsset("new.png", 5, "d2"));
  ASSERT_TRUE(RecordAsset("new.png", 5, "d2"));
  // The stored text is on one line and the manifest's own encoding is indented, so any rewrite of
  // the file would show here.
  EXPECT_EQ(ManifestText(), stored);
  // Leaves half a record without a line end at the tail of the log. The two updates after it must
  // still be readable.
  tarnwick::testing::WriteFile(AssetsDir() / kAssetManifestLogName,
                               tarnwick::testing::ReadFile(AssetsDir() / kAssetManifestLogName) + R"({"op":"record","fil)");
  ASSERT_TRUE(RecordAsset("bare.png", 1, "d3"));
  ASSERT_TRUE(RemoveAssetRef("old.png", "d0"));

  // Old entries keep their order and new ones follow. old.png gained d1 before it lost d0, and the
  // null list of bare.png became a list with its first reference.
  const std::string expected = R"({
  "assets": [
    {
      "filename": "old.png",
      "size": 3,
      "refDocs": [
        "d1"
      ]
    },
    {
      "filename": "bare.png",
      "size": 1,
      "refDocs": [
        "d3"
      ]
    },
    {
      "filename": "kept.png",
      "size": 2,
      "refDocs": []
    },
    {
      "filename": "new.png",
      "size": 5,
      "refDocs": [
        "d2"
      ]
    }
  ]
})";
  EXPECT_EQ(StoredManifest(), expected);
  // The callback changes nothing; returning true is enough to have the whole manifest written and
  // the log taken in.
  ASSERT_TRUE(UpdateManifest([](AssetManifest&) { return true; }));
  EXPECT_EQ(ManifestText(), expected);
  EXPECT_FALSE(std::filesystem::exists(AssetsDir() / kAssetManifestLogName));

  // A log that outgrows the manifest is taken into it.
  const std::string ref(100, 'r');
  // Each record carries a 100-byte reference, so 12000 of them come to more than 1.2 million
  // bytes, past the 1 MiB (1048576) allowed below. The log must therefore be taken in at least
  // once on the way.
  for (int i = 0; i < 12000; ++i) ASSERT_TRUE(RecordAsset("f" + std::to_string(i) + ".png", i, ref));
  // The 12000 new entries join the four from before.
  EXPECT_EQ(ManifestEntries(LoadManifest()).size(), 12004u);
  EXPECT_NE(ManifestText().find("f100.png"), std::string::npos);
  EXPECT_LE(std::filesystem::file_size(AssetsDir() / kAssetManifestLogName),
            std::max<uintmax_t>(1u << 20, std::filesystem::file_size(AssetManifestPath())));
}

// The rebuild reads the workspace without the manifest lock: records made while it walks
// are neither held up for the walk nor lost when it writes, and every uploaded file has its
// entry afterwards.
TEST_F(AssetStoreTest, ARebuildRacingUploadsLosesNone) {
  // 200 documents with 20 images each give the rebuild 4000 references to walk, so that uploads
  // have time to land in the middle of it.
  for (int d = 0; d < 200; ++d) {
    std::vector<model::Block> blocks;
    for (int i = 0; i < 20; ++i) {
      model::Block p = Paragraph("p" + std::to_string(d) + "-" + std::to_string(i), "");
      const std::string name = "a" + std::to_string(d * 20 + i) + ".png";
      p.Properties = core::Json{{"image_src", "/api/assets/" + name}};
      Asset(name);
      blocks.push_back(std::move(p));
    }
    model::Block doc = Doc("doc-" + std::to_string(d), "Doc", blocks);
    ASSERT_TRUE(WriteDocumentWithoutHistory(doc));
  }
  std::atomic<bool> done{false};
  std::atomic<int> rebuilds{0};
  std::thread rebuilder([&] {
    while (!done) {
      ASSERT_TRUE(RebuildAssetManifest());
      ++rebuilds;
    }
  });
  std::vector<std::string> uploaded;
  // Goes on until both sides have done enough to overlap: three finished rebuilds and 50 uploads.
  while (rebuilds < 3 || uploaded.size() < 50) {
    auto url = UploadAsset("bytes", "up.png", "doc-up");
    ASSERT_TRUE(url) << url.error().message;
    uploaded.push_back(url->substr(kAssetURLPrefix.size()));
  }
  // The last ones are recorded while a rebuild is under way; it must keep them.
  const int at = rebuilds;
  // Runs for at least 20 uploads and until one more rebuild has finished since the count was
  // taken.
  for (int i = 0; i < 20 || rebuilds == at; ++i) {
    auto url = UploadAsset("bytes", "late.png", "doc-late");
    ASSERT_TRUE(url) << url.error().message;
    uploaded.push_back(url->substr(kAssetURLPrefix.size()));
  }
  done = true;
  // The last rebuild may still be writing when the flag is set, so the manifest is read only after
  // the join.
  rebuilder.join();

  const AssetManifest m = LoadManifest();
  std::set<std::string> listed;
  for (const AssetEntry& e : ManifestEntries(m)) listed.insert(e.Filename);
  for (const std::string& f : uploaded) EXPECT_TRUE(listed.contains(f)) << f;
  // Image 17 is number 0 * 20 + 17, so it belongs to the first document.
  EXPECT_EQ(Refs("a17.png"), std::vector<std::string>{"doc-0"});
}

TEST_F(AssetStoreTest, RebuildFindsEverySource) {
  for (const char* f : {"doc.png", "audio.webm", "pdf.png", "hist.png", "trash.png", "prose.png", "orphan.png"}) Asset(f);
  std::filesystem::create_directories(AssetsDir() / "a-folder");

  model::Block p = Paragraph("p1", "see ![x](/api/assets/prose.png) here");
  p.Properties = core::Json{{"image_src", "/api/assets/doc.png"}};
  model::Block a = Paragraph("p2", "");
  a.Properties = core::Json{{"audio_src", "assets/audio.webm"}};
  model::Block doc = Doc("doc-1", "Doc", {p, a});
  ASSERT_TRUE(WriteDocument(doc));
  // History files are a source of their own, listed by path as for hist.png below. A copy left by
  // the write would add a second reference to doc.png and audio.webm.
  std::filesystem::remove_all(data() / "notes" / "doc-1" / "history");

  // A reference from a PDF file is named after the file without its extension, here "res-1". The
  // next file has nothing before ".json", so its reference is not counted and orphan.png stays
  // without one.
  tarnwick::testing::WriteFile(data() / "pdf" / "res-1.json", R"({"annotations": [{"image": "/api/assets/pdf.png"}]})");
  tarnwick::testing::WriteFile(data() / "pdf" / ".json", R"({"x": "/api/assets/orphan.png"})");
  tarnwick::testing::WriteFile(data() / "notes" / "doc-9" / "history" / "h.json", R"(["/api/assets/hist.png"])");
  tarnwick::testing::WriteFile(data() / "trash" / "e1" / "doc.json", R"({"k": {"v": "/api/assets/trash.png"}})");
  // A file that does not parse is passed over; the rebuild still succeeds and keeps what its
  // neighbour doc.json refers to.
  tarnwick::testing::WriteFile(data() / "trash" / "e1" / "bad.json", "{broken");

  ASSERT_TRUE(RebuildAssetManifest());
  EXPECT_EQ(Refs("doc.png"), std::vector<std::string>{"doc-1"});
  EXPECT_EQ(Refs("audio.webm"), std::vector<std::string>{"doc-1"});
  EXPECT_EQ(Refs("pdf.png"), std::vector<std::string>{"res-1"});
  EXPECT_EQ(Refs("hist.png"), std::vector<std::string>{"notes/doc-9/history/h.json"});
  EXPECT_EQ(Refs("trash.png"), std::vector<std::string>{"trash/e1/doc.json"});
  EXPECT_TRUE(Refs("prose.png").empty());  // inside a longer text it is no reference
  EXPECT_TRUE(Refs("orphan.png").empty());
  EXPECT_EQ(Refs("a-folder"), std::vector<std::string>{"<no entry>"});
  // One entry for each of the seven files, referenced or not. The folder gets none.
  EXPECT_EQ(ManifestEntries(LoadManifest()).size(), 7u);

  // Only the manifest itself: "assets" is null.
  std::filesystem::remove_all(AssetsDir());
  std::filesystem::create_directories(AssetsDir());
  WriteManifest("{}");
  ASSERT_TRUE(RebuildAssetManifest());
  EXPECT_EQ(ManifestText(), "{\n  \"assets\": null\n}");

  // A folder that cannot be listed fails and writes nothing.
  std::filesystem::remove_all(AssetsDir());
  // The assets folder is gone at this point, and the failed rebuild must not bring it back with an
  // empty manifest.
  EXPECT_FALSE(RebuildAssetManifest());
  EXPECT_FALSE(std::filesystem::exists(AssetManifestPath()));
}

}  // namespace
}  // namespace tarnwick::filesys::testing
