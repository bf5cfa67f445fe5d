// The history domains of a PDF's reading state, and the history restores that write
// them back.
#include <gtest/gtest.h>

#include "../resource_history_fixture.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/history/resource_history_restore.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_domain_history.h"
#include "filesys/pdf_state/pdf_state.h"

namespace tarnwick::filesys::testing {
namespace {

PDFAnnotation Annot(std::string id, std::string note_doc = {}) {
  PDFAnnotation a;
  a.ID = std::move(id);
  a.Kind = "note";
  a.PageNumber = 1;
  a.NoteDocID = std::move(note_doc);
  return a;
}

class PDFHistoryTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    NoThrottle();
    invalidatePDFStateReadCache("");
  }
  std::size_t Entries(const std::string& id) {
    auto rows = ListResourceHistory(id);
    return rows ? rows->size() : 0;
  }
  PDFState State(std::vector<PDFAnnotation> annots) {
    PDFState s;
    s.ResourceID = "p";
    s.Annotations = std::move(annots);
    return s;
  }
  const char* kDomains[5] = {"p#annotations", "p#outline", "p#mindmap", "p#pageEdit", "p#properties"};
};

TEST_F(PDFHistoryTest, AFirstWriteRecordsOnlyTheDomainsWithContent) {
  ASSERT_TRUE(SavePDFCoreState(State({})));
  for (const char* d : kDomains) EXPECT_EQ(Entries(d), 0u) << d;
  ASSERT_TRUE(DeletePDFState("p"));

  ASSERT_TRUE(SavePDFCoreState(State({Annot("a"), Annot("b")})));
  EXPECT_EQ(Entries("p#annotations"), 1u);
  for (const char* d : {"p#outline", "p#mindmap", "p#pageEdit", "p#properties"}) EXPECT_EQ(Entries(d), 0u) << d;
}

TEST_F(PDFHistoryTest, AnUnchangedDomainAddsNoEntry) {
  PDFState s = State({Annot("a")});
  ASSERT_TRUE(SavePDFCoreState(s));
  s.ViewerState = PDFViewerState{};  // the viewer state belongs to no domain
  ASSERT_TRUE(SavePDFCoreState(s));
  EXPECT_EQ(Entries("p#annotations"), 1u);
  s.Annotations->push_back(Annot("b"));
  ASSERT_TRUE(SavePDFCoreState(s));
  EXPECT_EQ(Entries("p#annotations"), 2u);
}

// A save records all five domains in a row; each must still find its newest content kept
// at the next save, or every save rebuilds each domain from its chain of entries.
TEST_F(PDFHistoryTest, EveryDomainKeepsItsNewestContentForTheNextSave) {
  const char* types[5] = {"pdf_annotations", "pdf_outline", "pdf_mindmap", "pdf_page_edit", "pdf_properties"};
  for (int round = 0; round < 3; ++round) {
    PDFState s = State({Annot("a" + std::to_string(round))});
    s.CustomOutline = std::vector<PDFCustomOutlineItem>(1);
    (*s.CustomOutline)[0].Title = "chapter " + std::to_string(round);
    s.MindmapLayout = "layout " + std::to_string(round);
    s.PageRevisions = std::vector<PDFPageRevision>(1);
    (*s.PageRevisions)[0].FromIndex = round + 1;
    s.Properties = core::Json{{"round", round}};
    ASSERT_TRUE(SavePDFCoreState(s));
    // Notes edited meanwhile keep their own room.
    for (int n = 0; n < 6; ++n) {
      ASSERT_TRUE(RecordJSONResourcePatch("note", "note-" + std::to_string(n), "", "",
                                          core::Json{{"v", round}}, "edit"));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(newestHistoryContentKeptForTest(types[i], kDomains[i])) << kDomains[i];
}

TEST_F(PDFHistoryTest, DomainValuesHaveTheirShapes) {
  PDFState s;
  s.ResourceID = " p ";
  EXPECT_EQ(core::EncodeJSON(pdfAnnotationsHistoryState(s)),
            R"({"schemaVersion":1,"resourceId":"p","annotations":null})");
  EXPECT_EQ(core::EncodeJSON(pdfPropertiesHistoryState(s)), R"({"schemaVersion":1,"resourceId":"p"})");
  PDFAnnotation with_parts = Annot("a");
  with_parts.Content = PDFAnnotationContent{};
  with_parts.Content->Title = "T";
  s.Annotations = std::vector<PDFAnnotation>{with_parts};
  const core::OrderedJson value = pdfAnnotationsHistoryState(s);
  EXPECT_FALSE(value["annotations"][0].contains("content"));  // the flat form only
  EXPECT_TRUE(s.Annotations->front().Content.has_value());   // the state is left alone
  s.Annotations.reset();
  s.OCRStatus.emplace();
  s.OutlineCache = PDFOutlineCache{};
  const PDFState whole = pdfStateHistorySnapshot(s);
  EXPECT_FALSE(whole.OCRStatus.has_value());
  EXPECT_FALSE(whole.OutlineCache.has_value());
}

TEST_F(PDFHistoryTest, LinkedNoteDocumentsAreCollectedOnce) {
  model::Block doc = Doc("nd", "Card", {});
  ASSERT_TRUE(WriteDocument(doc));
  PDFState s = State({Annot("a", "nd"), Annot("b", " nd "), Annot("c", "gone")});
  auto docs = collectPDFCardNoteDocumentSnapshots(s);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].ID, "nd");
  EXPECT_EQ(docs[0].Document.ID, "nd");
}

TEST_F(PDFHistoryTest, RestoringTheAnnotationsDomainWritesThemBack) {
  ASSERT_TRUE(SavePDFCoreState(State({Annot("first")})));
  ASSERT_TRUE(SavePDFCoreState(State({Annot("second"), Annot("third")})));
  auto restored = RestoreResourceRevision("p#annotations", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  ASSERT_TRUE(now);
  ASSERT_EQ(now->Annotations->size(), 1u);
  EXPECT_EQ(now->Annotations->front().ID, "first");
  EXPECT_EQ(now->Revision, "3");
  auto mindmap = LoadPDFMindmapState("p");
  ASSERT_TRUE(mindmap) << mindmap.error().message;
  EXPECT_EQ(ListResourceHistory("p#annotations")->front().Reason, "restore");
}

TEST_F(PDFHistoryTest, RestoringTheMindmapDomainReplacesItsFields) {
  PDFState s = State({Annot("a")});
  s.MindmapLayout = "tree";
  s.MindmapLayers = std::vector<PDFMindmapLayer>{{"L", "Layer", ""}};
  ASSERT_TRUE(SavePDFCoreState(s));
  s.MindmapLayout = "radial";
  s.MindmapLayers.reset();
  ASSERT_TRUE(SavePDFCoreState(s));
  auto restored = RestoreResourceRevision("p#mindmap", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  EXPECT_EQ(now->MindmapLayout, "tree");
  ASSERT_EQ(now->MindmapLayers->size(), 1u);
  EXPECT_EQ(now->Annotations->size(), 1u);
  auto side = LoadPDFMindmapState("p");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->MindmapLayout, "tree");
}

TEST_F(PDFHistoryTest, RestoringAWholeStateEntryWritesTheState) {
  PDFState old = State({Annot("w1"), Annot("w2")});
  ASSERT_TRUE(SaveResourceSnapshot("pdf_annotation", "p", (PDFRuntimeDir("p") / "annotations.json").string(), "x",
                                   ToJSON(old)));
  ASSERT_TRUE(SavePDFCoreState(State({Annot("now")})));
  auto restored = RestoreResourceRevision("p", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  ASSERT_EQ(now->Annotations->size(), 2u);
  EXPECT_EQ(now->Annotations->front().ID, "w1");
}

TEST_F(PDFHistoryTest, ARestoreOverAStateFileThatIsGoneStartsANewState) {
  ASSERT_TRUE(SavePDFCoreState(State({Annot("a")})));
  ASSERT_TRUE(DeletePDFState("p"));
  ASSERT_TRUE(RestoreResourceRevision("p#annotations", 1));
  auto now = LoadPDFState("p");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->SchemaVersion, 1);
  EXPECT_EQ(now->Annotations->size(), 1u);
  EXPECT_EQ(now->Revision, "2");  // past the last revision known, not 1 again
}

}  // namespace
}  // namespace tarnwick::filesys::testing
