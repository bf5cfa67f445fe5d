// The kept texts of a PDF's annotations: a list appended again after some of its rows were
// replaced gives the bytes a fresh encoding of that list gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filesys/pdf_state/pdf_annotation_texts.h"

namespace tarnwick::filesys::testing {
namespace {

using Row = std::shared_ptr<const PDFAnnotation>;

PDFAnnotation Annotation(int i) {
  PDFAnnotation a;
  a.ID = "a" + std::to_string(i);
  a.Kind = "highlight";
  a.PageNumber = 1 + i;
  a.Title = "title " + std::to_string(i);
  a.CreatedAt = "2026-01-01T00:00:00Z";
  a.UpdatedAt = "2026-01-02T00:00:00Z";
  a.Comments = std::vector<PDFAnnotationComment>{{"c1", "text", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}};
  a.Metadata = core::Json{{"k", 1}};
  a.Content = PDFAnnotationContent{};
  a.Content->Title = a.Title;
  return a;
}

// The list's text in the form, every annotation encoded afresh: copies of the rows under
// an id whose kept texts were made from rows no longer held.
std::string Fresh(const std::vector<Row>& rows, PDFAnnotationText form) {
  std::vector<Row> copies;
  for (const Row& r : rows) copies.push_back(std::make_shared<const PDFAnnotation>(*r));
  std::string out;
  EXPECT_TRUE(AppendPDFAnnotationRowTexts(out, "fresh", copies, form));
  return out;
}

std::string Kept(const std::vector<Row>& rows, PDFAnnotationText form) {
  std::string out;
  EXPECT_TRUE(AppendPDFAnnotationRowTexts(out, "kept", rows, form));
  return out;
}

TEST(PDFAnnotationTextsTest, ARowReplacedWhileTheOldOneIsHeldGetsItsOwnText) {
  struct Case {
    const char* what;
    std::function<void(PDFAnnotation&)> change;
  };
  const Case cases[] = {
      {"title", [](PDFAnnotation& a) { a.Title += "+"; }},
      {"time of the last change only", [](PDFAnnotation& a) { a.UpdatedAt = "2026-03-03T00:00:00Z"; }},
      {"time and a nested part", [](PDFAnnotation& a) {
         a.UpdatedAt = "2026-03-03T00:00:00Z";
         a.Content->Title = "other";
       }},
      {"a comment's time", [](PDFAnnotation& a) { (*a.Comments)[0].UpdatedAt = "2026-03-03T00:00:00Z"; }},
      {"metadata", [](PDFAnnotation& a) { a.Metadata["k"] = 2; }},
      {"nothing", [](PDFAnnotation&) {}},
  };
  for (PDFAnnotationText form : {PDFAnnotationText::kHistory, PDFAnnotationText::kCompact}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (form == PDFAnnotationText::kHistory ? " (history)" : " (compact)"));
      std::vector<Row> rows;
      for (int i = 0; i < 4; ++i) rows.push_back(std::make_shared<const PDFAnnotation>(Annotation(i)));
      ASSERT_EQ(Kept(rows, form), Fresh(rows, form));
      // Row 1 replaced by a changed copy, the old one still held (as a save's previous list
      // holds it while the new one is written).
      const Row old = rows[1];
      PDFAnnotation changed = *old;
      c.change(changed);
      rows[1] = std::make_shared<const PDFAnnotation>(changed);
      EXPECT_EQ(Kept(rows, form), Fresh(rows, form));
      // The old list again, then the new one in another order: every text stands where its
      // row stands.
      std::vector<Row> before = rows;
      before[1] = old;
      EXPECT_EQ(Kept(before, form), Fresh(before, form));
      std::vector<Row> moved = {rows[3], rows[1], rows[0], rows[2]};
      EXPECT_EQ(Kept(moved, form), Fresh(moved, form));
      // The same row twice, then a shorter list.
      std::vector<Row> twice = {rows[0], rows[0], rows[1]};
      EXPECT_EQ(Kept(twice, form), Fresh(twice, form));
      std::vector<Row> shorter = {rows[2]};
      EXPECT_EQ(Kept(shorter, form), Fresh(shorter, form));
    }
  }
}

// A reply listing a PDF's rows twice (a list beside the state) is made from the text of the
// last one, rows copied from it; whatever became of the rows in between, it is the reply a
// full encoding gives. Two PDFs' replies are made in turn, so that each takes its own text.
TEST(PDFAnnotationTextsTest, ARowListReplyMadeFromTheLastOneIsTheFullEncoding) {
  auto row = [](int i, const std::string& title) {
    PDFAnnotation a = Annotation(i);
    a.Title = title;
    return std::make_shared<const PDFAnnotation>(std::move(a));
  };
  // A row made in one room of memory: a row let go there, and one made there after it,
  // stand at the same address.
  alignas(PDFAnnotation) static unsigned char room[sizeof(PDFAnnotation)];
  auto in_room = [&](int i, const std::string& title) {
    PDFAnnotation a = *row(i, title);
    return std::shared_ptr<const PDFAnnotation>(new (room) PDFAnnotation(std::move(a)),
                                                [](const PDFAnnotation* p) { p->~PDFAnnotation(); });
  };
  auto reply = [](const std::string& id, const std::vector<Row>& rows, bool kept) {
    PDFState state;
    state.ResourceID = id;
    state.MindmapRootTitle = "root";
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = true;
    body["nodes"] = nullptr;
    body["state"] = nullptr;
    body["revision"] = "r1";
    SetPDFAnnotationTextsForTest(kept);
    std::string text = EncodeJSONWithPDFStateRowsAndList(std::move(body), "state", state, "nodes", rows);
    SetPDFAnnotationTextsForTest(true);
    return text;
  };
  std::vector<Row> rows = {row(0, "a"), row(1, "b"), in_room(2, "c"), row(3, "d")};
  std::vector<Row> other = {row(0, "other pdf"), row(1, "other pdf")};
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first", [] {}},
      {"again, unchanged", [] {}},
      {"a field changed (a new row)", [&] { rows[1] = row(1, "changed"); }},
      {"the same content as a new row", [&] { rows[0] = row(0, "a"); }},
      {"let go, and another row where it stood", [&] {
         rows[2].reset();
         rows[2] = in_room(2, "let go and made anew");
       }},
      {"added first", [&] { rows.insert(rows.begin(), row(7, "new")); }},
      {"added last", [&] { rows.push_back(row(8, "\u00e9 \"quoted\" <&>\n")); }},
      {"deleted", [&] { rows.erase(rows.begin() + 2); }},
      {"reordered", [&] { std::swap(rows.front(), rows.back()); }},
      {"moved as a block", [&] { std::rotate(rows.begin(), rows.begin() + 2, rows.end()); }},
      {"the same row twice", [&] { rows.push_back(rows[1]); }},
      {"every row re-read (another route, an outside write)", [&] {
         for (Row& r : rows) {
           PDFAnnotation copy = *r;
           copy.Note = "re-read";
           r = std::make_shared<const PDFAnnotation>(std::move(copy));
         }
       }},
      {"a nested part changed", [&] {
         PDFAnnotation copy = *rows[0];
         (*copy.Comments)[0].Text = "edited comment";
         rows[0] = std::make_shared<const PDFAnnotation>(std::move(copy));
       }},
      {"one row left", [&] { rows.resize(1); }},
      {"after one", [&] { rows = {row(9, "after one"), row(10, "and another")}; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(reply("pdf-a", rows, true), reply("pdf-a", rows, false));
    other.push_back(row(static_cast<int>(other.size()), step.what));
    EXPECT_EQ(reply("pdf-b", other, true), reply("pdf-b", other, false));
  }
}

}  // namespace
}  // namespace tarnwick::filesys::testing
