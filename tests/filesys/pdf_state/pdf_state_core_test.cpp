// The core file of a PDF's reading state: envelope and revision, the two write forms,
// the read cache, the tag rename, and the refusals that keep revisions from going back.
#include <gtest/gtest.h>

#include <thread>

#include "../resource_history_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"

namespace tarnwick::filesys::testing {
namespace {

// With no tags given, Tags stays unset rather than becoming an empty list, so a test can tell an
// absent list from a present one.
PDFAnnotation Annot(std::string id, std::vector<std::string> tags = {}) {
  PDFAnnotation a;
  a.ID = std::move(id);
  a.Kind = "highlight";
  a.PageNumber = 1;
  if (!tags.empty()) {
    a.Tags.emplace();
    for (auto& t : tags) a.Tags->push_back({t, ""});
  }
  return a;
}

// Name and DocID are filled in so that a save has something to leave out: the first-write test
// finds name stored as "" and no docId at all. Annotations stay unset when none are passed.
PDFState State(std::string id, std::vector<PDFAnnotation> annots = {}) {
  PDFState s;
  s.ResourceID = std::move(id);
  s.Name = "Book.pdf";
  s.DocID = "doc";
  if (!annots.empty()) s.Annotations = std::move(annots);
  return s;
}

class PDFCoreTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    NoThrottle();
    invalidatePDFStateReadCache("");
  }
  // Reads the disk directly and not through LoadPDFState, so the checks see the stored bytes and
  // not a cached state.
  core::Json File(const std::string& id) { return *core::ParseJSON(tarnwick::testing::ReadFile(PDFStatePath(id))); }
  // Replaces the stored file behind the back of the save functions: neither the revision count nor
  // the read cache is told. A failed write ends only this helper, while the calling test runs on.
  void Put(const std::string& id, const std::string& text) {
    ASSERT_TRUE(core::AtomicWriteFile(PDFStatePath(id), text));
  }
};

// The id is passed with spaces around it and the file is found under "r1", so the save trims it.
// The revision is stored twice, as a number in the envelope and as a string inside data.
TEST_F(PDFCoreTest, FirstWriteIsRevisionOneInTheFullForm) {
  ASSERT_TRUE(SavePDFCoreState(State(" r1 ", {Annot("a")})));
  const core::Json f = File("r1");
  EXPECT_EQ(f["schemaVersion"], 1);
  EXPECT_EQ(f["revision"], 1);
  const core::Json& d = f["data"];
  EXPECT_EQ(d["resourceId"], "r1");
  EXPECT_EQ(d["revision"], "1");
  EXPECT_EQ(d["createdAt"], d["updatedAt"]);
  EXPECT_EQ(d["viewerStateId"], "viewer");
  EXPECT_EQ(d["outlineStateId"], "outline");
  EXPECT_EQ(d["annotations"].size(), 1u);
  EXPECT_EQ(d["name"], "");  // names come from the catalogue row, not the file
  EXPECT_FALSE(d.contains("docId"));
  EXPECT_EQ(d["excerpts"], core::Json::array());
  EXPECT_EQ(d["ocrStatus"], core::Json::object());
  EXPECT_EQ(CurrentPDFStateRevision("r1"), "1");
}

TEST_F(PDFCoreTest, WritesCountOnFromTheStoredRevisionAndKeepCreation) {
  // The state saved next carries no creation time, so the 2020 date can only come from this stored
  // file, and 7 in the envelope makes the next write 8.
  Put("r", R"({"schemaVersion":1,"revision":7,"data":{"resourceId":"r","createdAt":"2020-01-01T00:00:00Z"}})");
  ASSERT_TRUE(SavePDFCoreState(State("r")));
  EXPECT_EQ(File("r")["revision"], 8);
  EXPECT_EQ(File("r")["data"]["revision"], "8");
  EXPECT_EQ(File("r")["data"]["createdAt"], "2020-01-01T00:00:00Z");
  auto loaded = LoadPDFState("r");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Revision, "8");
}

// A revision counts only when it stands in an envelope: the bare state's own "5" reads as "0", and
// -3 is raised to "0". The revision query answers "0" even for files that LoadPDFState refuses.
TEST_F(PDFCoreTest, StoredFormsReadAsTheyShould) {
  struct Case {
    const char* name;
    const char* file;
    bool loads;
    const char* revision;
  } cases[] = {
      {"bare state", R"({"schemaVersion":1,"resourceId":"b","revision":"5","name":"x"})", true, "0"},
      {"negative revision", R"({"schemaVersion":1,"revision":-3,"data":{"resourceId":"b"}})", true, "0"},
      {"schema 0 read bare fails on its number", R"({"schemaVersion":0,"revision":7,"data":{"resourceId":"b"}})",
       false, "0"},
      {"not json", "{", false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("b", c.file);
    // All cases share the id "b", so without this a state cached for one case could answer for the
    // next.
    invalidatePDFStateReadCache("b");
    EXPECT_EQ(static_cast<bool>(LoadPDFState("b")), c.loads);
    EXPECT_EQ(CurrentPDFStateRevision("b"), c.revision);
  }
  EXPECT_EQ(CurrentPDFStateRevision("missing"), "0");
  auto missing = LoadPDFState("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(core::kNotExist));
}

TEST_F(PDFCoreTest, ARevisionAtTheIntegerLimitIsNotWrappedAround) {
  // This is the largest signed 64-bit value, so there is no next number to give. The save must
  // fail and leave the stored revision alone, since wrapping would turn it negative.
  Put("m", R"({"schemaVersion":1,"revision":9223372036854775807,"data":{"resourceId":"m"}})");
  EXPECT_EQ(CurrentPDFStateRevision("m"), "9223372036854775807");
  EXPECT_FALSE(SavePDFCoreState(State("m")));
  EXPECT_EQ(CurrentPDFStateRevision("m"), "9223372036854775807");
}

TEST_F(PDFCoreTest, ABareStateIsRewrittenInAnEnvelopeAtRevisionOne) {
  // The bare "5" is not counted on from: the current revision reads as 0, so the write gets 1.
  Put("b", R"({"schemaVersion":1,"resourceId":"b","revision":"5"})");
  ASSERT_TRUE(SavePDFCoreState(State("b")));
  EXPECT_EQ(File("b")["revision"], 1);
}

TEST_F(PDFCoreTest, AnUnreadableCoreFileIsNeverOverwritten) {
  // The envelope does hold a 7, but the file cannot be loaded, so a save that took it for absent
  // would restart the count and lose the data. The bytes must come through unchanged.
  const std::string broken = R"({"schemaVersion":0,"revision":7,"data":{"resourceId":"u"}})";
  Put("u", broken);
  auto st = SavePDFCoreState(State("u", {Annot("a")}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("refusing to overwrite"), std::string::npos) << st.error().message;
  EXPECT_EQ(tarnwick::testing::ReadFile(PDFStatePath("u")), broken);
}

// The last number given out outlives the file. Two saves reach 2, the delete makes the query
// answer "0", and the next save still gets 3. With revision 1 put back on disk, the following save
// takes the higher of 1 and 3 and writes 4.
TEST_F(PDFCoreTest, ARevisionNeverGoesBelowTheLastOneKnown) {
  ASSERT_TRUE(SavePDFCoreState(State("g")));
  ASSERT_TRUE(SavePDFCoreState(State("g")));
  ASSERT_TRUE(DeletePDFState("g"));
  EXPECT_EQ(CurrentPDFStateRevision("g"), "0");
  ASSERT_TRUE(SavePDFCoreState(State("g")));
  EXPECT_EQ(CurrentPDFStateRevision("g"), "3");
  // A file put back from an older copy does not restart the count either.
  Put("g", R"({"schemaVersion":1,"revision":1,"data":{"resourceId":"g"}})");
  ASSERT_TRUE(SavePDFCoreState(State("g")));
  EXPECT_EQ(CurrentPDFStateRevision("g"), "4");
}

// Eight threads saving five times each must end at exactly 40. If two writers read the same stored
// revision, both would write the same successor and the final number would fall short.
TEST_F(PDFCoreTest, ConcurrentWritersEachGetTheirOwnRevision) {
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(SavePDFCoreState(State("c")));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CurrentPDFStateRevision("c"), std::to_string(kThreads * kEach));
}

// The file gets an empty annotation list and no viewer or layout keys, yet the history entry under
// "h#annotations" must hold all three annotations. History therefore has to be recorded from the
// full state, not from what was written to the core file.
TEST_F(PDFCoreTest, TheHeaderFormKeepsOnlyTheHeaderWhileHistorySeesTheState) {
  PDFState s = State("h", {Annot("a"), Annot("b"), Annot("c")});
  s.ViewerState = PDFViewerState{};
  s.ViewerState->CurrentPage = 3;
  s.MindmapLayout = "tree";
  ASSERT_TRUE(SavePDFSidecarCoreStateWithDomainHistory(s, PDFState{}, s));
  const core::Json d = File("h")["data"];
  EXPECT_EQ(d["annotations"], core::Json::array());
  EXPECT_FALSE(d.contains("viewerState"));
  EXPECT_FALSE(d.contains("mindmapLayout"));
  EXPECT_EQ(d["fileName"], "");
  auto rows = ListResourceHistory("h#annotations");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto content = ReadResourceRevision("h#annotations", rows->front().HistoryRevision);
  ASSERT_TRUE(content);
  EXPECT_EQ((*core::ParseJSON(content->Content))["annotations"].size(), 3u);
}

// Many fields are given values so that one kept by one function and dropped by the other shows up.
// Comparing encoded text also catches a key present on one side only.
TEST_F(PDFCoreTest, TheSidecarCoreFormFromAReferenceIsTheStrippedCopy) {
  PDFState s = State("full", {Annot("a", {"t"})});
  s.SchemaVersion = 3;
  s.Fingerprint = "fp";
  s.Revision = "7";
  s.ViewerStateID = "v2";
  s.CreatedAt = "2026-01-01T00:00:00Z";
  s.UpdatedAt = "2026-01-02T00:00:00Z";
  s.FileName = s.OriginalName = "f.pdf";
  s.Properties = core::Json{{"k", 1}};
  s.Excerpts.emplace().push_back(PDFExcerpt{.ID = "e", .PageNumber = 1});
  s.OCRStatus.emplace()["1"] = PDFTextLayerPageStatus{.PageNumber = 1, .Status = "done"};
  s.TextLayerStatus = s.OCRStatus;
  s.MindmapRoot = PDFMindmapRootPosition{1, 2};
  s.MindmapRootTitle = s.MindmapLayout = s.ActiveLayerID = s.DefaultParentID = "x";
  s.MindmapLayers.emplace();
  s.MindmapEdges.emplace();
  s.CardNoteDocuments.emplace();
  s.CustomOutline.emplace();
  s.OutlineCache.emplace();
  s.OCRCache.emplace();
  s.PageCache.emplace();
  s.TextCacheVersion = 4;
  s.ViewerState.emplace().CurrentPage = 2;
  s.PageEdit.emplace();
  s.PageRevisions.emplace();
  for (const std::string& viewer : {"v2", ""}) {
    s.ViewerStateID = viewer;
    EXPECT_EQ(core::EncodeJSON(ToJSON(PDFSidecarCoreStateOf(s))), core::EncodeJSON(ToJSON(StripPDFSidecarCoreState(s))));
  }
}

TEST_F(PDFCoreTest, ABlankIdIsRefusedAndWritesNothing) {
  auto st = SavePDFCoreState(State("  "));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid argument");
  EXPECT_FALSE(fs::exists(data() / "pdf" / ".invalid.json"));
}

TEST_F(PDFCoreTest, TheReadCacheHandsOutCopiesAndFollowsTheFile) {
  ASSERT_TRUE(SavePDFCoreState(State("k", {Annot("a")})));
  auto first = LoadPDFState("k");
  ASSERT_TRUE(first);
  // If the cache handed out its own object, this clear would empty the second load as well.
  first->Annotations->clear();
  auto second = LoadPDFState("k");
  ASSERT_EQ(second->Annotations->size(), 1u);
  // Written by other means: read afresh once size or time differs.
  Put("k", R"({"schemaVersion":1,"revision":4,"data":{"resourceId":"k","annotations":[]}})");
  EXPECT_TRUE(LoadPDFState("k")->Annotations->empty());
}

TEST_F(PDFCoreTest, TheCacheEvictsTheLeastRecentlyUsedBeyondSixtyFour) {
  // No load has run before the size is checked, so the saves themselves must fill the cache.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(SavePDFCoreState(State("s" + std::to_string(i))));
  EXPECT_EQ(PDFStateReadCacheSizeForTest(), 64u);
  ASSERT_TRUE(LoadPDFState("s0"));  // a hit: s1 is now the oldest
  ASSERT_TRUE(SavePDFCoreState(State("s64")));
  EXPECT_EQ(PDFStateReadCacheSizeForTest(), 64u);
  // A failed load drops the id's entry: the size shows whether it was still cached.
  fs::remove(PDFStatePath("s1"));
  EXPECT_FALSE(LoadPDFState("s1"));
  EXPECT_EQ(PDFStateReadCacheSizeForTest(), 64u);  // s1 was the one evicted
  fs::remove(PDFStatePath("s0"));
  EXPECT_FALSE(LoadPDFState("s0"));
  EXPECT_EQ(PDFStateReadCacheSizeForTest(), 63u);  // s0 had stayed
}

TEST_F(PDFCoreTest, TagRenameRewritesTheStateFiles) {
  ASSERT_TRUE(SavePDFCoreState(State("t1", {Annot("a", {"todo", "Done", "#x"})})));
  ASSERT_TRUE(SavePDFCoreState(State("t2", {Annot("b", {"other"})})));
  auto ids = RenamePDFStateTagReferences("#Todo ", "done");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"t1"});
  const core::Json tags = File("t1")["data"]["annotations"][0]["tags"];
  EXPECT_EQ(tags, core::Json::parse(R"([{"name":"done"},{"name":"#x"}])"));
  EXPECT_EQ(File("t1")["revision"], 2);
  EXPECT_EQ(File("t2")["revision"], 1);

  // The only match is already spelled "done", so nothing changes and no id is reported.
  auto none = RenamePDFStateTagReferences("DONE", "done");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PDFCoreTest, DeletingAMissingStateSucceeds) { EXPECT_TRUE(DeletePDFState("never")); }

// The second lock on "x" would block forever if the lock were not recursive or the id not trimmed.
// Both are still held while the thread takes "y", so a lock shared between ids would show as a
// hang in join, not as a failed check.
TEST_F(PDFCoreTest, TheLockIsPerIdAndRecursive) {
  auto outer = LockPDFState("x");
  auto inner = LockPDFState(" x ");  // the same id, the same thread
  std::atomic<bool> other_done = false;
  std::thread t([&] {
    auto other = LockPDFState("y");
    other_done = true;
  });
  t.join();
  EXPECT_TRUE(other_done);
}

}  // namespace
}  // namespace tarnwick::filesys::testing
