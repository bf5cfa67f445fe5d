// The sidecar files of a PDF's reading state and their conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../fs_fixture.h"
#include "core/atomic_write.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_annotation_texts_kept.h"
#include "filesys/pdf_state/pdf_sidecars.h"

namespace tarnwick::filesys::testing {
namespace {

class PDFSidecarTest : public DataDirTest {
 protected:
  core::Json File(const fs::path& p) { return *core::ParseJSON(tarnwick::testing::ReadFile(p)); }
  void Put(const fs::path& p, const std::string& text) { ASSERT_TRUE(core::AtomicWriteFile(p, text)); }
};

PDFMindmapStore Store(std::string id, std::vector<std::string> nodes = {}) {
  PDFMindmapStore m;
  m.MindmapID = std::move(id);
  m.Nodes.emplace();
  for (auto& n : nodes) {
    PDFAnnotation a;
    a.ID = n;
    m.Nodes->push_back(a);
  }
  m.Layers = std::vector<PDFMindmapLayer>{{"L-" + m.MindmapID, "layer", ""}};
  return m;
}

TEST_F(PDFSidecarTest, LegacyTopLevelLayersLoadAsTheDefaultStore) {
  Put(PDFMindmapStatePath("r"),
      R"({"schemaVersion":1,"resourceId":"r","mindmapLayers":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
  auto s = LoadPDFMindmapState("r");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->Mindmaps->size(), 1u);
  const PDFMindmapStore& m = s->Mindmaps->front();
  EXPECT_EQ(m.MindmapID, "default");
  EXPECT_EQ(m.Layers->size(), 2u);
  EXPECT_TRUE(m.Nodes->empty());
  EXPECT_EQ(m.Revision, 1);
  EXPECT_EQ(s->MindmapLayers->size(), 2u);
}

TEST_F(PDFSidecarTest, SavingNormalisesEveryStore) {
  PDFMindmapState s;
  s.ResourceID = " r ";
  PDFMindmapStore m = Store("   ");
  m.ResourceID = "other";
  s.Mindmaps = std::vector<PDFMindmapStore>{m};
  ASSERT_TRUE(SavePDFMindmapState(s));
  const core::Json f = File(PDFMindmapStatePath("r"));
  EXPECT_EQ(f["resourceId"], "r");
  EXPECT_EQ(f["mindmaps"][0]["mindmapId"], "default");
  EXPECT_EQ(f["mindmaps"][0]["resourceId"], "r");
  EXPECT_EQ(f["mindmaps"][0]["revision"], 1);
  EXPECT_EQ(f["mindmaps"][0]["edges"], core::Json::array());
  EXPECT_FALSE(f["updatedAt"].get<std::string>().empty());
  // Written through the atomic write: nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(PDFRuntimeDir("r"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"mindmap.json"});
}

TEST_F(PDFSidecarTest, AFailedWriteLeavesTheEarlierSidecarWhole) {
  ASSERT_TRUE(SavePDFProperties("r", core::Json{{"a", 1}}));
  const std::string before = tarnwick::testing::ReadFile(PDFPropertiesStatePath("r"));
  {
    WriteFaults faults(1, true);
    EXPECT_FALSE(SavePDFProperties("r", core::Json{{"a", 2}}));
  }
  EXPECT_EQ(tarnwick::testing::ReadFile(PDFPropertiesStatePath("r")), before);
  EXPECT_EQ((*LoadPDFProperties("r"))["a"], 1);
}

TEST_F(PDFSidecarTest, MindmapStateFromAState) {
  PDFState st;
  st.ResourceID = "r";
  st.Annotations = std::vector<PDFAnnotation>(2);
  EXPECT_TRUE(PDFMindmapStateFromPDFState(st).Mindmaps->empty());  // no mind-map keys, no stores
  st.MindmapEdges = std::vector<PDFMindmapEdge>{{"e", "a", "b", "", std::nullopt, ""}};
  auto s = PDFMindmapStateFromPDFState(st);
  ASSERT_EQ(s.Mindmaps->size(), 1u);
  EXPECT_EQ(s.Mindmaps->front().MindmapID, "default");
  EXPECT_EQ(s.Mindmaps->front().Nodes->size(), 2u);
}

TEST_F(PDFSidecarTest, OnlyTheDefaultStoreIsAppliedAndNeverItsNodes) {
  PDFState st;
  st.Annotations = std::vector<PDFAnnotation>(1);
  PDFMindmapState side;
  side.MindmapLayers = std::vector<PDFMindmapLayer>{{"top", "Top", ""}};
  side.Mindmaps = std::vector<PDFMindmapStore>{Store("pdf-mindmap-x", {"n1", "n2", "n3"})};
  ApplyPDFMindmapState(st, side);
  EXPECT_EQ(st.Annotations->size(), 1u);             // a named map's nodes are not the PDF's
  EXPECT_EQ(st.MindmapLayers->front().ID, "top");  // and its layers neither

  side.Mindmaps->push_back(Store("default", {"d"}));
  side.Mindmaps->back().Layers->clear();
  ApplyPDFMindmapState(st, side);
  EXPECT_EQ(st.Annotations->size(), 1u);  // the annotation index is their one source
  EXPECT_TRUE(st.MindmapLayers->empty());  // the default store's empty layers win
  EXPECT_TRUE(st.MindmapEdges->empty());
}

TEST_F(PDFSidecarTest, AWholeStateMergeKeepsNamedStores) {
  PDFMindmapState stored;
  stored.ResourceID = "r";
  stored.Revision = 4;
  PDFMindmapStore old_default = Store("default", {"old"});
  old_default.Revision = 6;
  old_default.CreatedAt = "then";
  stored.Mindmaps = std::vector<PDFMindmapStore>{Store("pdf-mindmap-a", {"x"}), old_default};
  PDFState st;
  st.ResourceID = "r";
  st.MindmapLayout = "tree";
  st.MindmapLayers = std::vector<PDFMindmapLayer>{{"new", "New", ""}};
  PDFAnnotation a;
  a.ID = "fresh";
  st.Annotations = std::vector<PDFAnnotation>{a};
  PDFMindmapState merged = MergePDFMindmapStateFromPDFState(st, stored);
  ASSERT_EQ(merged.Mindmaps->size(), 2u);
  EXPECT_EQ((*merged.Mindmaps)[0].MindmapID, "pdf-mindmap-a");
  EXPECT_EQ((*merged.Mindmaps)[0].Nodes->front().ID, "x");
  const PDFMindmapStore& d = (*merged.Mindmaps)[1];
  EXPECT_EQ(d.Nodes->front().ID, "fresh");
  EXPECT_EQ(d.Layers->front().ID, "new");
  EXPECT_EQ(d.Revision, 6);
  EXPECT_EQ(d.CreatedAt, "then");
  EXPECT_EQ(merged.Revision, 4);
  EXPECT_EQ(merged.MindmapLayout, "tree");
}

TEST_F(PDFSidecarTest, PropertiesCountTheirOwnRevisions) {
  ASSERT_TRUE(SavePDFProperties("r", core::Json{{"k", "v"}}));
  EXPECT_EQ(File(PDFPropertiesStatePath("r"))["revision"], 1);
  ASSERT_TRUE(SavePDFProperties("r", nullptr));
  EXPECT_EQ(File(PDFPropertiesStatePath("r"))["revision"], 2);
  EXPECT_EQ(File(PDFPropertiesStatePath("r"))["properties"], core::Json::object());
  Put(PDFPropertiesStatePath("z"), R"({"schemaVersion":1,"resourceId":"z","properties":{},"revision":0})");
  ASSERT_TRUE(SavePDFProperties("z", core::Json::object()));
  EXPECT_EQ(File(PDFPropertiesStatePath("z"))["revision"], 1);
  auto missing = LoadPDFProperties("none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(core::kNotExist));
}

// A state write passes every sidecar again; the bytes already stored are not written a
// second time. A write that would fail shows whether one was attempted.
TEST_F(PDFSidecarTest, ASidecarWhoseBytesAreStoredIsNotWrittenAgain) {
  PDFViewerState viewer;
  viewer.UpdatedAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(SavePDFViewerState("r", viewer));
  const std::string before = tarnwick::testing::ReadFile(PDFViewerStatePath("r"));
  {
    WriteFaults faults(1, true);
    EXPECT_TRUE(SavePDFViewerState("r", viewer));
    viewer.UpdatedAt = "2026-01-02T00:00:00Z";
    EXPECT_FALSE(SavePDFViewerState("r", viewer));
  }
  EXPECT_EQ(tarnwick::testing::ReadFile(PDFViewerStatePath("r")), before);
  ASSERT_TRUE(SavePDFViewerState("r", viewer));
  EXPECT_EQ(File(PDFViewerStatePath("r"))["updatedAt"], "2026-01-02T00:00:00Z");
}

// A mind-map file of many nodes is compared with its next text without being read whole:
// a file that differs only in its last byte, or only by a byte more or less at its end,
// is still written, and one that holds the text is not.
TEST_F(PDFSidecarTest, AMindmapFileIsWrittenUnlessItHoldsTheTextToTheLastByte) {
  PDFMindmapState s;
  s.ResourceID = "r";
  s.UpdatedAt = "2026-01-01T00:00:00Z";
  std::vector<std::string> ids;
  for (int i = 0; i < 800; ++i) ids.push_back("node-" + std::to_string(i));
  s.Mindmaps = std::vector<PDFMindmapStore>{Store("default", ids)};
  (*s.Mindmaps)[0].CreatedAt = (*s.Mindmaps)[0].UpdatedAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(SavePDFMindmapState(s));
  const std::string text = tarnwick::testing::ReadFile(PDFMindmapStatePath("r"));
  ASSERT_GT(text.size(), 3u * 64 * 1024);  // several of the comparison's reads
  std::string last_byte = text;
  last_byte.back() = last_byte.back() == '}' ? ' ' : '}';
  const struct {
    const char* name;
    std::string stored;
    int writes;
  } cases[] = {
      {"the same bytes", text, 0},
      {"its last byte differs", last_byte, 1},
      {"one byte more", text + "\n", 1},
      {"one byte less", text.substr(0, text.size() - 1), 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    Put(PDFMindmapStatePath("r"), c.stored);
    WriteFaults counted(1000, false);
    ASSERT_TRUE(SavePDFMindmapState(s)) << c.name;
    EXPECT_EQ(counted.targets(), c.writes) << c.name;
    EXPECT_EQ(tarnwick::testing::ReadFile(PDFMindmapStatePath("r")), text) << c.name;
  }
}

// Nodes lent to a save are written as the same state holding copies of them would be,
// whatever became of the rows of the write before: changed in place, let go (a new row may
// take the address of one let go), added, dropped or moved.
TEST_F(PDFSidecarTest, LentNodesAreStoredAsTheCopiesOfThemWouldBe) {
  auto row = [](const std::string& id, const std::string& title) {
    PDFAnnotation a;
    a.ID = id;
    a.Kind = "note";
    a.Title = title;
    return std::make_shared<const PDFAnnotation>(std::move(a));
  };
  // A row made in one room of memory: a row let go there, and one made there after it,
  // stand at the same address.
  alignas(PDFAnnotation) static unsigned char room[sizeof(PDFAnnotation)];
  auto in_room = [&](const std::string& id, const std::string& title) {
    PDFAnnotation a = *row(id, title);
    return std::shared_ptr<const PDFAnnotation>(new (room) PDFAnnotation(std::move(a)),
                                                [](const PDFAnnotation* p) { p->~PDFAnnotation(); });
  };
  auto state = [] {
    PDFMindmapState s;
    s.ResourceID = "r";
    s.UpdatedAt = "2026-01-01T00:00:00Z";
    s.Mindmaps = std::vector<PDFMindmapStore>{Store("other", {"x"}), Store("default"), Store("default", {"y"})};
    for (auto& m : *s.Mindmaps) m.CreatedAt = m.UpdatedAt = "2026-01-01T00:00:00Z";
    return s;
  };
  // The file as written with the first "default" store holding copies of the rows.
  auto whole = [&](const PDFAnnotationRowList& rows) {
    PDFMindmapState s = state();
    (*s.Mindmaps)[1].Nodes.emplace();
    for (const auto& a : rows) (*s.Mindmaps)[1].Nodes->push_back(*a);
    SetPDFAnnotationTextsForTest(false);
    EXPECT_TRUE(SavePDFMindmapState(s));
    SetPDFAnnotationTextsForTest(true);
    return tarnwick::testing::ReadFile(PDFMindmapStatePath("r"));
  };
  auto lent = [&](const PDFAnnotationRowList& rows) {
    PDFMindmapState s = state();
    EXPECT_TRUE(SavePDFMindmapStateInPlace(s, &rows));
    return tarnwick::testing::ReadFile(PDFMindmapStatePath("r"));
  };
  PDFAnnotationRowList rows = {row("a", "1"), row("b", "2"), in_room("c", "3"), row("d", "4")};
  std::vector<std::function<void()>> steps = {
      [] {},
      [&] { rows[1] = row("b", "changed in place"); },
      [&] {
        // Let go, and another row where it stood.
        rows[2].reset();
        rows[2] = in_room("c", "let go and made anew");
      },
      [&] { rows.insert(rows.begin(), row("new", "first")); },
      [&] { rows.erase(rows.begin() + 2); },
      [&] { std::swap(rows.front(), rows.back()); },
      [&] { rows.push_back(row("e", "\u00e9 \"quoted\" <&>")); },
      [&] { rows.clear(); },
      [&] { rows = {row("f", "after none")}; },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    const std::string expected = whole(rows);
    EXPECT_EQ(lent(rows), expected) << "step " << i;
    // The text kept for a put-back is the file's.
    auto kept = ReadPDFMindmapFileBytes("r");
    ASSERT_TRUE(kept) << "step " << i;
    EXPECT_EQ(**kept, expected) << "step " << i;
  }
  // A file written since by another hand is read, not taken for the kept text.
  Put(PDFMindmapStatePath("r"), "{\"written\": \"elsewhere\"}");
  auto read = ReadPDFMindmapFileBytes("r");
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, "{\"written\": \"elsewhere\"}");
  std::filesystem::remove(PDFMindmapStatePath("r"));
  EXPECT_FALSE(ReadPDFMindmapFileBytes("r"));
}

// The file a sidecar write replaces is held open across the rename and let go beside the
// writer. What a reader finds is the same: each write's bytes, nothing else in the PDF's
// folder; and every file held is let go, a failed write's at once.
TEST_F(PDFSidecarTest, ReplacedFilesAreLetGoAndLeaveNothingBehind) {
  auto open_files = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // The files held beside are let go soon after; no test waits long for it.
  auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 500 && open_files() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return open_files();
  };
  const std::size_t before = open_files();
  const fs::path path = PDFMindmapStatePath("r");
  // Large enough that the old content is megabytes, and small ones (the outline).
  auto state = [](int round) {
    PDFMindmapState s;
    s.ResourceID = "r";
    s.UpdatedAt = "2026-01-01T00:00:00Z";
    s.Mindmaps = std::vector<PDFMindmapStore>{Store("default")};
    for (int i = 0; i < 3000; ++i) {
      PDFAnnotation a;
      a.ID = "n" + std::to_string(i);
      a.Title = std::string(200, 'x') + std::to_string(round);
      (*s.Mindmaps)[0].Nodes->push_back(std::move(a));
    }
    return s;
  };
  for (int round = 0; round < 4; ++round) {
    PDFMindmapState s = state(round);
    ASSERT_TRUE(SavePDFMindmapStateInPlace(s));
    PDFOutlineState o;
    o.ResourceID = "r";
    o.Revision = "o" + std::to_string(round);
    ASSERT_TRUE(SavePDFOutlineState(o));
    const core::Json f = File(path);
    EXPECT_EQ(f["mindmaps"][0]["nodes"][2999]["title"], std::string(200, 'x') + std::to_string(round));
    EXPECT_EQ(File(PDFOutlineStatePath("r"))["revision"], "o" + std::to_string(round));
  }
  EXPECT_GT(tarnwick::testing::ReadFile(path).size(), 600'000u);
  EXPECT_EQ(settles_at(before), before);
  // A refused rename: the file stays as it was and the file held is let go.
  const std::string stored = tarnwick::testing::ReadFile(path);
  core::SetAtomicWriteRenameForTest([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  PDFMindmapState refused = state(9);
  EXPECT_FALSE(SavePDFMindmapStateInPlace(refused));
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_EQ(tarnwick::testing::ReadFile(path), stored);
  EXPECT_EQ(settles_at(before), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(PDFRuntimeDir("r"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mindmap.json", "outline.json"}));
}

// The texts kept for a PDF's next write (the mind-map file's, a reply's) are dropped once
// it is left alone for the idle time; what is written and answered after that is the same.
TEST_F(PDFSidecarTest, KeptTextsOfAPDFLeftAloneAreDroppedAndMadeAgain) {
  PDFAnnotationRowList rows;
  for (int i = 0; i < 50; ++i) {
    PDFAnnotation a;
    a.ID = "n" + std::to_string(i);
    a.Title = "node " + std::to_string(i);
    rows.push_back(std::make_shared<const PDFAnnotation>(std::move(a)));
  }
  auto state = [] {
    PDFMindmapState s;
    s.ResourceID = "idle";
    s.UpdatedAt = "2026-01-01T00:00:00Z";
    s.Mindmaps = std::vector<PDFMindmapStore>{Store("default")};
    (*s.Mindmaps)[0].CreatedAt = (*s.Mindmaps)[0].UpdatedAt = "2026-01-01T00:00:00Z";
    return s;
  };
  auto reply = [&](bool kept) {
    PDFState st;
    st.ResourceID = "idle";
    core::OrderedJson body = core::OrderedJson::object();
    body["nodes"] = nullptr;
    body["state"] = nullptr;
    SetPDFAnnotationTextsForTest(kept);
    std::string text = EncodeJSONWithPDFStateRowsAndList(std::move(body), "state", st, "nodes", rows);
    SetPDFAnnotationTextsForTest(true);
    return text;
  };
  auto write = [&] {
    PDFMindmapState s = state();
    EXPECT_TRUE(SavePDFMindmapStateInPlace(s, &rows));
    return tarnwick::testing::ReadFile(PDFMindmapStatePath("idle"));
  };
  const std::string file = write();
  const std::string full = reply(false);
  SetPDFAnnotationTextsIdleForTest(std::chrono::milliseconds(50));
  // The file's text and the reply's list, kept for this PDF.
  EXPECT_EQ(write(), file);
  EXPECT_EQ(reply(true), full);
  const std::size_t kept = KeptPDFAnnotationTextsForTest();
  ASSERT_GE(kept, 2u);
  for (int i = 0; i < 300 && KeptPDFAnnotationTextsForTest() > kept - 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(KeptPDFAnnotationTextsForTest(), kept - 2);
  SetPDFAnnotationTextsIdleForTest(std::chrono::nanoseconds(0));
  // Made again from nothing, and the kept file's text read from the file itself.
  rows[3] = std::make_shared<const PDFAnnotation>(*rows[4]);
  const std::string changed_reply = reply(true);
  EXPECT_EQ(changed_reply, reply(false));
  EXPECT_NE(changed_reply, full);
  const std::string changed_file = write();
  EXPECT_NE(changed_file, file);
  auto read = ReadPDFMindmapFileBytes("idle");
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, changed_file);
}

TEST_F(PDFSidecarTest, ViewerAndOutlineSaves) {
  ASSERT_TRUE(SavePDFViewerState("r", std::nullopt));
  core::Json v = File(PDFViewerStatePath("r"));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["schemaVersion"], 1);
  EXPECT_TRUE(v.contains("updatedAt"));
  PDFOutlineState o;
  o.ResourceID = "r";
  o.Revision = "x7";
  ASSERT_TRUE(SavePDFOutlineState(o));
  auto back = LoadPDFOutlineState("r");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Revision, "x7");
  EXPECT_TRUE(back->CustomOutline->empty());
  EXPECT_EQ(SavePDFViewerState(" ", std::nullopt).error().message, "invalid argument");
  EXPECT_EQ(SavePDFOutlineState(PDFOutlineState{}).error().message, "invalid argument");
}

}  // namespace
}  // namespace tarnwick::filesys::testing
