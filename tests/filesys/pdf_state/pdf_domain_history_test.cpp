// The history domains of a PDF's reading state, and the history restores that write
// them back.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <random>

#include "../resource_history_fixture.h"
#include "filesys/history/resource_history_gc.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/history/resource_history_restore.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_domain_history.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/file_util.h"

namespace tarnwick::filesys::testing {
namespace {

// The page number is fixed at 1, and the note document id stays empty unless a test is about
// linked notes.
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
  // Throttling is off by default here, so two saves in a row can give two entries; the tests about
  // throttling set their own interval. The read cache is dropped because the tests save under the
  // same id, "p", again and again.
  void SetUp() override {
    HistoryTest::SetUp();
    NoThrottle();
    invalidatePDFStateReadCache("");
  }
  // A listing that fails counts as 0 here, so only a check for a positive count also shows that
  // the listing worked.
  std::size_t Entries(const std::string& id) {
    auto rows = ListResourceHistory(id);
    return rows ? rows->size() : 0;
  }
  // The id is always "p", which the domain names below and the folder read by HistoryFiles rely
  // on.
  PDFState State(std::vector<PDFAnnotation> annots) {
    PDFState s;
    s.ResourceID = "p";
    s.Annotations = std::move(annots);
    return s;
  }
  // The order matters: the test on kept contents pairs these by index with its own list of
  // resource types.
  const char* kDomains[5] = {"p#annotations", "p#outline", "p#mindmap", "p#pageEdit", "p#properties"};
  // Every file under the PDF's history folder, by its path there.
  std::map<std::string, std::string> HistoryFiles() {
    std::map<std::string, std::string> files;
    const fs::path root = data() / "pdfs" / "p" / "history";
    for (const auto& f : fs::recursive_directory_iterator(root)) {
      if (!f.is_regular_file()) continue;
      // A file that can't be read fails the test but is still entered, with empty bytes, so that
      // the walk goes on and reports the others too.
      auto bytes = ReadFileBytes(f.path());
      EXPECT_TRUE(bytes) << f.path();
      files[fs::relative(f.path(), root).string()] = bytes ? *bytes : std::string();
    }
    return files;
  }
  // Equal sizes, and every wanted name found, mean that the two sets of names are the same, so no
  // second loop over `got` is needed. A failed ASSERT leaves only this helper, which is why
  // callers ask HasFatalFailure afterwards.
  void ExpectSameFiles(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second, bytes) << name;
    }
  }
};

TEST_F(PDFHistoryTest, AFirstWriteRecordsOnlyTheDomainsWithContent) {
  // The annotation list is present but empty here, and that counts as no content: no domain gets
  // an entry.
  ASSERT_TRUE(SavePDFCoreState(State({})));
  for (const char* d : kDomains) EXPECT_EQ(Entries(d), 0u) << d;
  // The state is removed so that the save below is a first write again.
  ASSERT_TRUE(DeletePDFState("p"));

  ASSERT_TRUE(SavePDFCoreState(State({Annot("a"), Annot("b")})));
  // An entry stands for a save of the domain, not for an annotation: two annotations saved at once
  // give one entry.
  EXPECT_EQ(Entries("p#annotations"), 1u);
  for (const char* d : {"p#outline", "p#mindmap", "p#pageEdit", "p#properties"}) EXPECT_EQ(Entries(d), 0u) << d;
}

TEST_F(PDFHistoryTest, AnUnchangedDomainAddsNoEntry) {
  PDFState s = State({Annot("a")});
  ASSERT_TRUE(SavePDFCoreState(s));
  s.ViewerState = PDFViewerState{};  // the viewer state belongs to no domain
  ASSERT_TRUE(SavePDFCoreState(s));
  EXPECT_EQ(Entries("p#annotations"), 1u);
  // A real change to the list after the unchanged save shows that the count above stayed at 1
  // because nothing had changed, not because recording had stopped.
  s.Annotations->push_back(Annot("b"));
  ASSERT_TRUE(SavePDFCoreState(s));
  EXPECT_EQ(Entries("p#annotations"), 2u);
}

// The previous state's annotations may come apart as shared rows: the history then records
// what it records from the previous state's own list. Without a stored entry the previous
// value decides whether there is anything to record.
TEST_F(PDFHistoryTest, PreviousAnnotationsAsRowsRecordWhatTheirListRecords) {
  PDFAnnotation titled = Annot("b");
  titled.Title = "<b>";
  PDFExcerpt excerpt;
  excerpt.ID = "e";
  excerpt.Text = "kept";
  struct Case {
    const char *from_list, *from_rows;
    // Each route gets an id of its own, so that neither finds an entry stored by the other. With
    // the added annotation one entry is expected, without it none.
    bool changed;
  } cases[] = {{"p", "q", true}, {"r", "s", false}};
  for (const Case& c : cases) {
    PDFState previous = State({Annot("a"), titled});
    previous.ResourceID = c.from_list;
    previous.Excerpts = std::vector<PDFExcerpt>{excerpt};
    PDFState current = previous;
    if (c.changed) current.Annotations->push_back(Annot("c"));
    recordPDFStateDomainHistory(previous, current);

    std::vector<std::shared_ptr<const PDFAnnotation>> rows;
    for (const PDFAnnotation& a : *previous.Annotations) rows.push_back(std::make_shared<const PDFAnnotation>(a));
    // The shell is the previous state without its list: the annotations reach the history only
    // through the rows, while the excerpts stay in the state.
    PDFState shell = previous;
    shell.ResourceID = current.ResourceID = c.from_rows;
    shell.Annotations.reset();
    recordPDFStateDomainHistory(shell, current, &rows);

    // Reads back the content of each revision in the order of the listing, so that the two routes
    // can be compared as plain lists of texts.
    auto revisions = [&](const std::string& id) {
      std::vector<std::string> out;
      auto list = ListResourceHistory(id + "#annotations");
      EXPECT_TRUE(list);
      for (const auto& e : list ? *list : std::vector<ResourceHistoryEntry>{}) {
        auto content = ReadResourceRevision(id + "#annotations", e.HistoryRevision);
        std::string text = content ? content->Content : "none";
        // The contents carry the resource id, which differs between the routes by design. Putting
        // the same word in its place leaves only real differences; the ids are single letters, so
        // they mean nothing special as a pattern.
        RE2::GlobalReplace(&text, "\"" + id + "\"", "\"id\"");
        out.push_back(text);
      }
      return out;
    };
    const auto from_list = revisions(c.from_list);
    // The count is checked before the contents are compared, as two empty lists would be equal as
    // well.
    EXPECT_EQ(from_list.size(), c.changed ? 1u : 0u) << c.from_list;
    EXPECT_EQ(revisions(c.from_rows), from_list) << c.from_list;
  }
}

// A save records all five domains in a row; each must still find its newest content kept
// at the next save, or every save rebuilds each domain from its chain of entries.
TEST_F(PDFHistoryTest, EveryDomainKeepsItsNewestContentForTheNextSave) {
  // Stands in the order of kDomains: the type at an index belongs to the domain at the same index.
  const char* types[5] = {"pdf_annotations", "pdf_outline", "pdf_mindmap", "pdf_page_edit", "pdf_properties"};
  // The round number goes into each of the five domains, so every save changes all of them and
  // none is passed over as unchanged.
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
  // Asked after the last round's six notes, which were recorded later than the PDF's save.
  // Contents pushed out by the other domains or by the notes would be missing here.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(newestHistoryContentKeptForTest(types[i], kDomains[i])) << kDomains[i];
}

// Random runs of annotation saves, throttled and not, stored once through the kept texts
// and element journal and once through the full computation (each value encoded, parsed
// and diffed whole): every byte under the PDF's history folder, and what the history's
// listings and revision reads answer, must be the same.
TEST_F(PDFHistoryTest, AnnotationSavesStoreTheSameBytesThroughTheFastPathAndTheFullOne) {
  // What one run leaves behind: the stored bytes, the answers read along the way, and how many
  // patches were made from element changes, which tells the route that was really taken.
  struct Run {
    std::map<std::string, std::string> files;
    std::vector<std::string> answers;
    uint64_t patches_from_changes = 0;
  };
  // Fills `out`; void, as the assertions inside return early.
  auto run = [&](bool fast, unsigned seed, Run& out) {
    // The timers are stopped before the data folder is removed, so that a flush pending from an
    // earlier run doesn't work on the folder while it is replaced.
    StopPendingResourceHistoryFlushTimers();
    std::error_code ec;
    fs::remove_all(data(), ec);
    InitDataDir();
    invalidatePDFStateReadCache("");
    SetHistoryFastPathForTest(fast);
    SetPDFAnnotationTextsForTest(fast);
    // Both runs start at the same fixed time. With the real clock, times in the stored files would
    // differ and the byte comparison could not hold.
    UseFakeClock(core::TimePoint(std::chrono::seconds(1'800'000'000)));
    SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
    // The counter keeps running from one run to the next, so a run's own share is the difference
    // from this start.
    const uint64_t from_changes = notePatchesFromChangesForTest();
    // Both runs of a seed must draw the same numbers in the same order. Nothing that draws may
    // depend on `fast`, or the runs would save different lists.
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<PDFAnnotation> list;
    int made = 0;
    auto fresh = [&] {
      // Ids a raw text must key as written: quotes, escapes, other scripts.
      static const char* kOdd[] = {"q\"uote", "back\\slash", "ünï", "tab\tid"};
      // The bound of 4 is the length of kOdd and keeps the index inside it. `made` never goes
      // back, so an id is not given twice, even after its annotation was erased.
      PDFAnnotation a = Annot(made < 4 && pick(3) == 0 ? kOdd[made] : "a" + std::to_string(made));
      ++made;
      a.Title = "title " + std::to_string(pick(1000));
      a.Excerpt = "An excerpt of the usual length, with <&> in it.";
      // `made` has already been raised here, so the first values are 1.5, 3, 4.5: fractions and
      // whole numbers take turns in the encoded text.
      a.Rect = {1.5 * made, 2, 100, 14};
      if (pick(2)) a.Tags = std::vector<PDFAnnotationTag>{{"reading", ""}};
      return a;
    };
    for (int i = 0; i < 30; ++i) list.push_back(fresh());
    const std::string id = "p#annotations";
    for (int step = 0; step < 100; ++step) {
      // The values 5, 6 and 7 have no case of their own and fall to the default, so about three
      // steps in eight edit a title.
      switch (pick(8)) {
        case 0: list.insert(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size() + 1)), fresh()); break;
        case 1:
          // The last annotation is never erased. An empty list would make pick(list.size()) below
          // divide by zero.
          if (list.size() > 1) list.erase(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size())));
          break;
        case 2: {  // a move
          if (list.size() < 2) break;
          const std::size_t from = pick(list.size());
          PDFAnnotation a = list[from];
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
          // The place is drawn after the erase, from the shortened list, so the end is possible
          // and so is the place the annotation came from.
          list.insert(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size() + 1)), std::move(a));
          break;
        }
        case 3: list[pick(list.size())].UpdatedAt = std::to_string(step); break;  // a key the history drops
        case 4: break;                                                            // the same list again
        default: list[pick(list.size())].Title = "edit " + std::to_string(step); break;
      }
      PDFState s = State(list);
      ASSERT_TRUE(SavePDFCoreState(s)) << step;
      // Mostly inside the throttle's window, now and then past it and past the due time.
      Advance(std::chrono::seconds(pick(4) == 0 ? 61 + pick(120) : pick(20)));
      // Reads back at steps 9, 19 and so on up to 99, so the answers cover the history while it
      // grows as well as its final state. These reads are part of the run and must come at the
      // same steps in both.
      if (step % 10 == 9) {
        auto rows = ListResourceHistory(id);
        ASSERT_TRUE(rows) << rows.error().message;
        std::string listed;
        for (const auto& e : *rows) {
          listed += core::EncodeJSON(ResourceHistoryEntryToJSON(e));
          auto content = ReadResourceRevision(id, e.HistoryRevision);
          ASSERT_TRUE(content) << content.error().message;
          out.answers.push_back(content->Content);
        }
        out.answers.push_back(listed);
      }
    }
    // Stopped before the files are read, so that no timer writes between the reading of one file
    // and the next.
    StopPendingResourceHistoryFlushTimers();
    out.patches_from_changes = notePatchesFromChangesForTest() - from_changes;
    out.files = HistoryFiles();
    // The full run has both switches off; they are turned on again for whatever runs next.
    SetHistoryFastPathForTest(true);
    SetPDFAnnotationTextsForTest(true);
  };
  for (unsigned seed : {3u, 4u}) {
    SCOPED_TRACE(seed);
    Run fast, full;
    run(true, seed, fast);
    // A failed ASSERT inside the lambda only leaves the lambda, so the test has to stop here
    // itself rather than compare half a run.
    if (HasFatalFailure()) return;
    run(false, seed, full);
    if (HasFatalFailure()) return;
    ExpectSameFiles(fast.files, full.files);
    if (HasFatalFailure()) return;
    EXPECT_EQ(fast.answers, full.answers);
    // The patches came from the changed elements, not from diffing the whole values.
    EXPECT_GT(fast.patches_from_changes, 10u);
    // Shows that the second run really took the full computation. If both runs used the changes,
    // equal bytes would prove nothing.
    EXPECT_EQ(full.patches_from_changes, 0u);
  }
}

// Edits as the state transaction hands them to the history: shared rows, the unchanged
// ones the very rows of the list before. Each run is recorded once with the annotations'
// text told as the change at the edited elements' place and once made whole: every byte
// under the PDF's history folder (entries, meta.json, pending.json and its journal) and
// what the listings and revision reads answer must be the same.
TEST_F(PDFHistoryTest, AnEditRecordsFromItsPlaceWhatTheWholeTextRecords) {
  // Most steps work on the middle row. kEnds edits the first and the last row at once, kSameRows
  // records the same pointers again, kSameCopy puts an equal copy in a row's place, and kDropsKey
  // changes only UpdatedAt, which the history leaves out.
  enum Step {
    kField, kGrow, kShrink, kOdd, kAdd, kAddFront, kAddBack, kDrop, kDropFront, kDropBack, kMove, kEnds,
    kSameRows, kSameCopy, kDropsKey, kFlush, kRestart, kPrune, kExcerpt,
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool as_values = false;  // the state's values, with the rows of those left unchanged
  };
  // Each step ends with the clock moved on by 3 seconds and the interval is 60. Three plain edits
  // therefore stay within one interval, while forty of them cover 120 seconds.
  const std::vector<Case> cases = {
      {"a field", {kField, kField, kField}},
      {"a text that grows and shrinks", {kGrow, kGrow, kShrink, kShrink, kShrink}},
      {"escaped and other scripts", {kOdd, kOdd, kGrow, kOdd}},
      {"added", {kAdd, kAddFront, kAddBack, kField, kAdd}},
      {"dropped", {kDrop, kDropFront, kDropBack, kField, kDrop}},
      {"moved", {kMove, kMove, kField, kMove}},
      {"both ends at once", {kEnds, kEnds}},
      {"the same rows or copies of them", {kField, kSameRows, kSameCopy, kDropsKey, kField}},
      {"past the due time", {kField, kFlush, kField, kGrow, kFlush, kFlush, kAdd}},
      {"after a restart", {kField, kRestart, kField, kAdd, kRestart, kFlush, kRestart, kDrop}},
      {"after the history was pruned", {kField, kFlush, kPrune, kField, kGrow, kFlush, kPrune, kDrop}},
      {"the excerpts change", {kField, kExcerpt, kField}},
      {"a journal past its length", std::vector<Step>(40, kField)},
      {"values with rows", {kField, kAdd, kDrop, kMove, kFlush, kGrow}, true},
  };
  // `from_changes` counts the texts handed over as a change during this run: it must be above zero
  // in one run of a case and exactly zero in the other.
  struct Run {
    std::map<std::string, std::string> files;
    std::vector<std::string> answers;
    uint64_t from_changes = 0;
  };
  using Row = std::shared_ptr<const PDFAnnotation>;
  auto run = [&](const Case& c, bool changes, Run& out) {
    StopPendingResourceHistoryFlushTimers();
    std::error_code ec;
    fs::remove_all(data(), ec);
    InitDataDir();
    SetHistoryFastPathForTest(true);
    SetPDFAnnotationTextsForTest(true);
    // The only switch that differs between the two runs; the fast path and the kept texts are on
    // in both.
    SetPDFAnnotationHistoryChangesForTest(changes);
    // What is remembered in memory describes the folder just removed, so it has to go too before
    // the new run records anything.
    ForgetPDFAnnotationHistoryPlaces();
    forgetPendingResourceHistoryContents();
    UseFakeClock(core::TimePoint(std::chrono::seconds(1'800'000'000)));
    // One day of keeping everything is less than the three days a kPrune step lets pass, so
    // entries made before that step are past this limit when the collection runs.
    SetHistory([](HistorySettings& h) {
      h.RevisionIntervalSeconds = 60;
      h.KeepAllWithinDays = 1;
    });
    const uint64_t staged_before = stagedTextChangesForTest();
    int made = 0;
    auto fresh = [&](std::string title) {
      PDFAnnotation a = Annot("a" + std::to_string(made++));
      a.Title = std::move(title);
      a.Excerpt = "An excerpt, with <&> in it.";
      a.Rect = {1.5 * made, 2, 100, 14};
      return std::make_shared<const PDFAnnotation>(std::move(a));
    };
    // A row is never changed in place. The list before still holds the old one, and a new pointer
    // is what marks a row as changed.
    auto edited = [](const Row& row, auto change) {
      PDFAnnotation a = *row;
      change(a);
      return std::make_shared<const PDFAnnotation>(std::move(a));
    };
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(fresh("title " + std::to_string(i)));
    std::vector<Row> before;
    PDFState previous;  // none: the first edit of the PDF
    std::vector<PDFExcerpt> excerpts;
    // Hands over one edit in either of two forms. With values, the state carries its annotations
    // and `known` names the row of each one, or null. Otherwise the state carries none, and the
    // lists before and after go in as rows.
    auto record = [&] {
      PDFState current;
      current.ResourceID = "p";
      current.Excerpts = excerpts;
      std::vector<Row> known;
      if (c.as_values) {
        current.Annotations.emplace();
        for (const Row& r : rows) {
          current.Annotations->push_back(*r);
          // Compares pointers, not contents: after an edit of the middle row of twelve, eleven
          // places get their row and the edited one gets null. `known` must have one item for each
          // annotation, in the same order.
          const bool kept = std::find(before.begin(), before.end(), r) != before.end();
          known.push_back(kept ? r : nullptr);
        }
        recordPDFStateDomainHistory(previous, current, nullptr, &known, nullptr);
      } else {
        recordPDFStateDomainHistory(previous, current, before.empty() ? nullptr : &before, nullptr, &rows);
      }
      // In the rows form the current state holds no annotations, so the list is filled in here
      // from the rows. The next call then gets a complete previous state in both forms.
      previous = current;
      previous.Annotations.emplace();
      for (const Row& r : rows) previous.Annotations->push_back(*r);
      before = rows;
    };
    // Records the twelve rows before any step, so that the first step is already an edit of a
    // stored list.
    record();
    int n = 0;
    for (Step step : c.steps) {
      ++n;
      // Taken before the step changes the length. In the case "added", a row goes in at 6 of 12
      // and moves to 7 when one is put in front; with 15 rows the middle is 7, so the kField that
      // follows edits the added row.
      const std::size_t mid = rows.size() / 2;
      switch (step) {
        case kField: rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) { a.Title = "edit " + std::to_string(n); }); break;
        // The growth depends on the step. In the case that grows and shrinks, "title 6" has 7
        // bytes, then 47 and 127, and the three cuts to a third leave 42, 14 and 4.
        case kGrow: rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) { a.Title += std::string(40 * n, 'g'); }); break;
        // Cuts by bytes, which could split a character of several bytes. The cases use it only on
        // ASCII titles, and a new case should do the same.
        case kShrink: rows[mid] = edited(rows[mid], [](PDFAnnotation& a) { a.Title.resize(a.Title.size() / 3); }); break;
        case kOdd:
          rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) {
            a.Title = "q\"uote back\\slash ünï tab\t line\u2028 <&> 😀 " + std::to_string(n);
          });
          break;
        case kAdd: rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(mid), fresh("added ünï")); break;
        case kAddFront: rows.insert(rows.begin(), fresh("front")); break;
        case kAddBack: rows.push_back(fresh("back")); break;
        case kDrop: rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(mid)); break;
        case kDropFront: rows.erase(rows.begin()); break;
        case kDropBack: rows.pop_back(); break;
        // The same row object changes place. Of twelve rows, row 1 is taken out, eleven are left,
        // and it goes in at 9, just before the last two. The end is asked for after the erase, as
        // the erase makes earlier iterators invalid.
        case kMove: {
          Row r = rows[1];
          rows.erase(rows.begin() + 1);
          rows.insert(rows.end() - 2, r);
          break;
        }
        // With both ends changed, the old and new lists share no row at the front or the back, so
        // the changed stretch spans the whole list.
        case kEnds:
          rows.front() = edited(rows.front(), [&](PDFAnnotation& a) { a.Title = "first " + std::to_string(n); });
          rows.back() = edited(rows.back(), [&](PDFAnnotation& a) { a.Title = "last " + std::to_string(n); });
          break;
        case kSameRows: break;
        case kSameCopy: rows[mid] = edited(rows[mid], [](PDFAnnotation&) {}); break;
        case kDropsKey: rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) { a.UpdatedAt = std::to_string(n); }); break;
        // 61 seconds is just past the interval, so what is pending is due when the listing is
        // read. The edit afterwards gives the next record something new to store on top of it.
        case kFlush: {
          Advance(std::chrono::seconds(61));
          auto listed = ListResourceHistory("p#annotations");
          ASSERT_TRUE(listed) << listed.error().message;
          rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) { a.Title = "after " + std::to_string(n); });
          break;
        }
        // Stands for a new process: timers and remembered contents are gone while the files stay,
        // so the next edit has to build on what is stored.
        case kRestart:
          StopPendingResourceHistoryFlushTimers();
          ForgetPDFAnnotationHistoryPlaces();
          forgetPendingResourceHistoryContents();
          SetHistoryFastPathForTest(true);
          rows[mid] = edited(rows[mid], [&](PDFAnnotation& a) { a.Title = "restarted " + std::to_string(n); });
          break;
        case kPrune: {
          Advance(std::chrono::hours(24 * 3));
          ASSERT_TRUE(RunResourceHistoryGC());
          break;
        }
        // The rows stay the same and only the excerpts differ from the state recorded before; the
        // step number keeps each excerpt's id different.
        case kExcerpt: excerpts.push_back(PDFExcerpt{.ID = "e" + std::to_string(n), .Text = "kept"}); break;
      }
      record();
      Advance(std::chrono::seconds(3));
    }
    StopPendingResourceHistoryFlushTimers();
    out.from_changes = stagedTextChangesForTest() - staged_before;
    // Read before the clock moves on, so that the comparison covers the files as the last edit
    // left them, with whatever is still pending.
    out.files = HistoryFiles();
    // Two intervals later, whatever was pending is due, so the listing and the revisions read
    // below include the last edits.
    Advance(std::chrono::seconds(120));
    auto listed = ListResourceHistory("p#annotations");
    ASSERT_TRUE(listed) << listed.error().message;
    for (const auto& e : *listed) {
      out.answers.push_back(core::EncodeJSON(ResourceHistoryEntryToJSON(e)));
      auto content = ReadResourceRevision("p#annotations", e.HistoryRevision);
      ASSERT_TRUE(content) << content.error().message;
      out.answers.push_back(content->Content);
    }
    SetPDFAnnotationHistoryChangesForTest(true);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run cheap, whole;
    run(c, true, cheap);
    if (HasFatalFailure()) return;
    run(c, false, whole);
    if (HasFatalFailure()) return;
    // Without these two checks a case could pass with both runs on the same route. Every case has
    // to hand over at least one change in the cheap run.
    EXPECT_EQ(whole.from_changes, 0u);
    EXPECT_GT(cheap.from_changes, 0u);
    ExpectSameFiles(cheap.files, whole.files);
    if (HasFatalFailure()) return;
    EXPECT_EQ(cheap.answers, whole.answers);
  }
}

TEST_F(PDFHistoryTest, DomainValuesHaveTheirShapes) {
  PDFState s;
  // The spaces around the id are there to be trimmed: the values below carry "p".
  s.ResourceID = " p ";
  EXPECT_EQ(core::EncodeJSON(pdfAnnotationsHistoryState(s)),
            R"({"schemaVersion":1,"resourceId":"p","annotations":null})");
  // Unset properties are left out of the value altogether, while an unset annotation list above is
  // written as null.
  EXPECT_EQ(core::EncodeJSON(pdfPropertiesHistoryState(s)), R"({"schemaVersion":1,"resourceId":"p"})");
  PDFAnnotation with_parts = Annot("a");
  with_parts.Content = PDFAnnotationContent{};
  with_parts.Content->Title = "T";
  s.Annotations = std::vector<PDFAnnotation>{with_parts};
  const core::OrderedJson value = pdfAnnotationsHistoryState(s);
  EXPECT_FALSE(value["annotations"][0].contains("content"));  // the flat form only
  EXPECT_TRUE(s.Annotations->front().Content.has_value());   // the state is left alone
  s.Annotations.reset();
  // Both parts are set first, so that their absence from the snapshot shows that it drops them.
  s.OCRStatus.emplace();
  s.OutlineCache = PDFOutlineCache{};
  const PDFState whole = pdfStateHistorySnapshot(s);
  EXPECT_FALSE(whole.OCRStatus.has_value());
  EXPECT_FALSE(whole.OutlineCache.has_value());
}

TEST_F(PDFHistoryTest, LinkedNoteDocumentsAreCollectedOnce) {
  model::Block doc = Doc("nd", "Card", {});
  ASSERT_TRUE(WriteDocument(doc));
  // The second id names the same document once its spaces are trimmed, and "gone" names none that
  // exists. Three annotations therefore give one snapshot.
  PDFState s = State({Annot("a", "nd"), Annot("b", " nd "), Annot("c", "gone")});
  auto docs = collectPDFCardNoteDocumentSnapshots(s);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].ID, "nd");
  EXPECT_EQ(docs[0].Document.ID, "nd");
}

TEST_F(PDFHistoryTest, RestoringTheAnnotationsDomainWritesThemBack) {
  ASSERT_TRUE(SavePDFCoreState(State({Annot("first")})));
  ASSERT_TRUE(SavePDFCoreState(State({Annot("second"), Annot("third")})));
  // Revision 1 is the entry of the first save, with one annotation; the second save put two others
  // in its place.
  auto restored = RestoreResourceRevision("p#annotations", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  ASSERT_TRUE(now);
  ASSERT_EQ(now->Annotations->size(), 1u);
  EXPECT_EQ(now->Annotations->front().ID, "first");
  // The restore is a write like any other: two saves and the restore make three, and the number
  // does not go back to the restored one.
  EXPECT_EQ(now->Revision, "3");
  auto mindmap = LoadPDFMindmapState("p");
  ASSERT_TRUE(mindmap) << mindmap.error().message;
  // The newest entry comes first in a listing, so the front is the one the restore added.
  EXPECT_EQ(ListResourceHistory("p#annotations")->front().Reason, "restore");
}

TEST_F(PDFHistoryTest, RestoringTheMindmapDomainReplacesItsFields) {
  PDFState s = State({Annot("a")});
  s.MindmapLayout = "tree";
  s.MindmapLayers = std::vector<PDFMindmapLayer>{{"L", "Layer", ""}};
  ASSERT_TRUE(SavePDFCoreState(s));
  s.MindmapLayout = "radial";
  // The layers are unset, not just edited, so the restore has to bring back a field that the
  // current state no longer has.
  s.MindmapLayers.reset();
  ASSERT_TRUE(SavePDFCoreState(s));
  auto restored = RestoreResourceRevision("p#mindmap", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  EXPECT_EQ(now->MindmapLayout, "tree");
  ASSERT_EQ(now->MindmapLayers->size(), 1u);
  // The restore replaces the fields of its own domain only, so the annotation saved beside them is
  // still there.
  EXPECT_EQ(now->Annotations->size(), 1u);
  auto side = LoadPDFMindmapState("p");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->MindmapLayout, "tree");
}

TEST_F(PDFHistoryTest, RestoringAWholeStateEntryWritesTheState) {
  PDFState old = State({Annot("w1"), Annot("w2")});
  // The entry is stored under the plain id "p", not under one of the domains, and holds the whole
  // state as JSON.
  ASSERT_TRUE(SaveResourceSnapshot("pdf_annotation", "p", (PDFRuntimeDir("p") / "annotations.json").string(), "x",
                                   ToJSON(old)));
  ASSERT_TRUE(SavePDFCoreState(State({Annot("now")})));
  auto restored = RestoreResourceRevision("p", 1);
  ASSERT_TRUE(restored) << restored.error().message;
  auto now = LoadPDFState("p");
  // The two annotations of the entry replace the one saved later; the lists are not merged.
  ASSERT_EQ(now->Annotations->size(), 2u);
  EXPECT_EQ(now->Annotations->front().ID, "w1");
}

TEST_F(PDFHistoryTest, ARestoreOverAStateFileThatIsGoneStartsANewState) {
  ASSERT_TRUE(SavePDFCoreState(State({Annot("a")})));
  ASSERT_TRUE(DeletePDFState("p"));
  // The domain's history outlives the deleted state, so revision 1 can still be restored, here
  // with no current state to write it into.
  ASSERT_TRUE(RestoreResourceRevision("p#annotations", 1));
  auto now = LoadPDFState("p");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->SchemaVersion, 1);
  EXPECT_EQ(now->Annotations->size(), 1u);
  EXPECT_EQ(now->Revision, "2");  // past the last revision known, not 1 again
}

}  // namespace
}  // namespace tarnwick::filesys::testing
