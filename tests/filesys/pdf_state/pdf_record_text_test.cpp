// The annotation texts written straight from the fields: the same bytes as the tree written
// by core's writer, in the reply's, the sidecar's and the history's layout, and for the
// values the index stores as JSON columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filesys/history/json_patch.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "filesys/pdf_state/record_codec.h"

namespace tarnwick::filesys::testing {
namespace {

// The tree's texts, as the writers of each form made them before.
std::optional<std::string> TreeIndented(const PDFAnnotation& a, int level) {
  // No value means that core's writer refused the tree. The tests then expect the direct writer to
  // refuse as well, so a refusal must not be turned into an empty text.
  std::string out;
  if (!core::TryAppendJSONIndentAt(out, ToJSON(a), level)) return std::nullopt;
  return out;
}
// The order of the steps counts: the nested parts are dropped on a copy, then the keys are sorted,
// then the value is made canonical, and only then is it written. A failed sort and a refused write
// both give no value.
std::optional<std::string> TreeHistory(const PDFAnnotation& a, int level) {
  PDFAnnotation flat = a;
  DropPDFAnnotationParts(flat);
  auto sorted = core::ToSortedJSON(ToJSON(flat));
  if (!sorted) return std::nullopt;
  canonicalizeHistoryValue(*sorted);
  std::string out;
  if (!core::TryAppendJSONIndentAt(out, *sorted, level)) return std::nullopt;
  return out;
}

// Makes annotations that are hard to encode, the same ones for the same seed. All draws come from
// one generator, so one draw more or less anywhere changes every value after it, and with them the
// counts checked at the end of the layout test.
class Awkward {
 public:
  explicit Awkward(unsigned seed) : random_(seed) {}

  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  // Escapes, controls, the characters a reply escapes, a NUL, and now and then bytes that
  // are no UTF-8.
  std::string text() {
    // The text with the NUL is given its length, 12, because a plain literal would end at the NUL
    // and lose the rest.
    static const std::vector<std::string> fragments = {
        "", "plain", "quote \" and \\ slash", "\n\t\r\b\f", "\x01\x1f\x7f", "<b>&amp;</b>",
        "\xe2\x80\xa8\xe2\x80\xa9", "\xc3\xa9t\xc3\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80",
        std::string("nul \0 inside", 12), "updatedAt", "  padded  "};
    static const std::vector<std::string> invalid = {"\xff", "cut \xc3", "\xed\xa0\x80", "\xc0\xaf"};
    std::string out;
    // The loop runs down to 0 inclusive, so a text has one to three fragments; it can still be
    // empty, as one of the fragments is.
    for (int n = pick(3); n >= 0; --n) out += fragments[static_cast<std::size_t>(pick(static_cast<int>(fragments.size())))];
    if (pick(60) == 0) out += invalid[static_cast<std::size_t>(pick(4))];
    return out;
  }
  // Zeros of both signs, integral ones, the exponent form's edges, the extremes; now and
  // then (`odd`) NaN or an infinity.
  double number(bool odd) {
    static const std::vector<double> plain = {0.0, -0.0, 1.0, -1.0, 0.5, -3.25, 1e-7, 1e-6, 1e21, 1e20, 123456789.125,
                                              5e-324, 1.7976931348623157e308, 0.1, 100, -1e-300, 2.5e15,
                                              -123.0, 999999999999999.0, 1e15, -4503599627370497.0};
    // One number in eight is not finite when `odd` is set. Without it no draw is spent on the
    // question.
    if (odd && pick(8) == 0) {
      const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
      return bad[pick(3)];
    }
    return plain[static_cast<std::size_t>(pick(static_cast<int>(plain.size())))];
  }
  int64_t integer() {
    const int64_t values[] = {0, 1, -1, 7, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    return values[pick(6)];
  }
  core::Json value(int depth) {
    // Below depth 5 all nine values can come up, and 7 and 8 both make a table. From there on only
    // the six plain values are left, which is what ends the recursion.
    switch (depth > 4 ? pick(6) : pick(9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return integer();
      // The largest unsigned values, which no signed 64-bit integer can hold, so a writer that
      // went through int64_t would show.
      case 3: return static_cast<uint64_t>(std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(pick(3)));
      // Always asks for odd numbers, so metadata can hold a NaN or an infinity even in an
      // annotation made without `odd`.
      case 4: return number(true);
      case 5: return text();
      case 6: {
        core::Json list = core::Json::array();
        for (int n = pick(3); n > 0; --n) list.push_back(value(depth + 1));
        return list;
      }
      default: return table(depth + 1);
    }
  }
  // Draws up to three entries. A key drawn twice overwrites the first, so the table can be smaller
  // than the number drawn. Some of the fixed keys are there for the history's sorting and
  // dropping, and one is not valid UTF-8.
  core::Json table(int depth) {
    core::Json out = core::Json::object();
    static const char* keys[] = {"k", "updatedAt", "docId", "Z", "a b", "\xff", "entityRef"};
    for (int n = pick(4); n > 0; --n) out[pick(3) ? keys[pick(7)] : text()] = value(depth);
    return out;
  }
  // Nested `levels` lists deep, around the writers' limit.
  static core::Json deep(int levels) {
    // The loop starts at 1 because the innermost empty list is already one level. The object
    // around them adds one more: deep(505) is 505 lists in an object, 506 levels in all.
    core::Json v = core::Json::array();
    for (int i = 1; i < levels; ++i) v = core::Json::array({std::move(v)});
    return core::Json{{"deep", std::move(v)}};
  }

  template <class T, class Make>
  List<T> list(Make make) {
    // An absent list, an empty one and one with one to three items are equally likely, as absent
    // and empty are different values for the encoders.
    switch (pick(3)) {
      case 0: return std::nullopt;
      case 1: return std::vector<T>{};
      default: {
        std::vector<T> out;
        for (int n = 1 + pick(3); n > 0; --n) out.push_back(make());
        return out;
      }
    }
  }
  PDFAnnotationRect rect(bool odd) { return {number(odd), number(odd), number(odd), number(odd)}; }
  PDFAnnotationRectX rectX(bool odd) { return {number(odd), number(odd), number(odd), number(odd)}; }
  // The items of a braced list are evaluated from left to right, so the draws come in a fixed
  // order. The same holds for the other records built this way below.
  EntityRef ref() { return {text(), text(), pick(2) ? text() : "", pick(2) ? integer() : 0, pick(2) ? text() : ""}; }
  PDFAnnotation annotation(bool odd) {
    PDFAnnotation a;
    a.ID = text();
    a.ResourceID = pick(2) ? text() : "";
    if (pick(3) == 0) a.Ref = ref();
    a.LayerID = pick(2) ? text() : "";
    a.Kind = text();
    a.PageNumber = integer();
    a.Rect = rect(odd);
    a.Rects = list<PDFAnnotationRectX>([&] { return rectX(odd); });
    a.Quads = list<PDFAnnotationQuad>([&] {
      return PDFAnnotationQuad{number(odd), number(odd), number(odd), number(odd),
                               number(odd), number(odd), number(odd), number(odd)};
    });
    a.AnchorRect = rectX(odd);
    a.Points = list<PDFAnnotationPoint>([&] { return PDFAnnotationPoint{number(odd), number(odd)}; });
    a.Title = text();
    // Each of these fields keeps its default in about half of the annotations, so the writers meet
    // it both set and unset.
    for (std::string* s : {&a.Excerpt, &a.ImageData, &a.ImageRef, &a.ImageHash, &a.ViewMode, &a.Note, &a.NoteDocID,
                           &a.NoteDocTitle, &a.NoteDocRevision, &a.NoteDocUpdatedAt, &a.Translation, &a.Color,
                           &a.ParentID, &a.BracketID, &a.CreatedAt, &a.UpdatedAt}) {
      if (pick(2)) *s = text();
    }
    a.ImageWidth = pick(2) ? integer() : 0;
    a.ImageHeight = pick(2) ? integer() : 0;
    a.Comments = list<PDFAnnotationComment>([&] {
      return PDFAnnotationComment{text(), text(), text(), pick(2) ? text() : ""};
    });
    a.Tags = list<PDFAnnotationTag>([&] { return PDFAnnotationTag{text(), pick(2) ? text() : ""}; });
    a.MapX = pick(2) ? number(odd) : 0;
    a.MapY = pick(2) ? number(odd) : 0;
    a.Submap = pick(2);
    a.Detached = pick(2);
    a.PDFOnly = pick(2);
    a.MindmapOnly = pick(2);
    a.SummaryFor = list<std::string>([&] { return text(); });
    // One in four has no metadata, one in four an empty object, and the other half a drawn table,
    // which may turn out empty too.
    switch (pick(4)) {
      case 0: break;  // null: absent
      case 1: a.Metadata = core::Json::object(); break;
      default: a.Metadata = table(0); break;
    }
    a.Revision = pick(2) ? integer() : 0;
    a.Deleted = pick(2);
    // Reuses the lists drawn for the flat fields but draws both rectangles anew, so a writer that
    // took the flat rectangle for the nested one would show.
    if (pick(2)) a.Geometry = PDFAnnotationGeometry{rect(odd), a.Rects, a.Quads, a.Points, rectX(odd)};
    if (pick(2)) {
      a.Content = PDFAnnotationContent{text(), text(), "", text(), "", "", a.Comments, a.Tags, text(), "",
                                       integer(), 0, "", text()};
    }
    if (pick(2)) {
      a.Graph = PDFAnnotationGraph{text(), "", number(odd), 0, pick(2) == 0, false, text(), a.SummaryFor,
                                   pick(2) ? std::optional<EntityRef>(ref()) : std::nullopt, pick(2) == 0};
    }
    if (pick(2)) a.Meta = PDFAnnotationMeta{text(), text(), integer(), text(), pick(2) == 0, table(0), pick(2) == 0};
    return a;
  }

 private:
  std::mt19937 random_;
};

// How deep a JSON text nests ("[]" is 1).
int Depth(const std::string& text) {
  // Counts brackets only outside strings and expects well-formed JSON: the inner loop runs to the
  // closing quote without looking for the end of the text.
  int deepest = 0, depth = 0;
  for (std::size_t c = 0; c < text.size(); ++c) {
    if (text[c] == '"') {
      // A backslash moves on by one more character, so an escaped quote does not end the string.
      // In "a\"[" the bracket is still part of the string and is not counted.
      for (++c; text[c] != '"'; ++c) c += text[c] == '\\';
    } else if (text[c] == '[' || text[c] == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (text[c] == ']' || text[c] == '}') {
      --depth;
    }
  }
  return deepest;
}

TEST(PDFRecordTextTest, TheDirectTextIsTheTreesInEveryLayout) {
  Awkward make(52);
  int direct[3] = {0, 0, 0};
  for (int i = 0; i < 1500; ++i) {
    const bool odd = i % 3 == 0;  // NaN and infinities in a third of them
    PDFAnnotation a = make.annotation(odd);
    // A few nest near the writers' limit, where they stand in a reply, a sidecar or the history.
    if (i % 50 == 0) a.Metadata = Awkward::deep(505 + make.pick(9));
    if (i % 50 == 25) a.Meta = PDFAnnotationMeta{"", "", 0, "", false, Awkward::deep(506 + make.pick(8)), false};
    SCOPED_TRACE("annotation " + std::to_string(i) + ": " + core::EncodeJSON(ToJSON(a)).substr(0, 300));

    // The reply's compact text (the reply nests it three levels down).
    const core::OrderedJson tree = ToJSON(a);
    const int depth = Depth(core::EncodeJSON(tree));
    // Starts with some text to show that the writer appends and leaves what is already there
    // alone.
    std::string compact = "prefix";
    if (auto levels = AppendPDFAnnotationText(compact, a, PDFRecordTextLayout::kCompact)) {
      ++direct[0];
      EXPECT_EQ(compact, "prefix" + core::EncodeJSON(tree));
      // The writer also answers how deep its text nests, counted as Depth counts it, with the
      // annotation's own object as the first level.
      EXPECT_EQ(*levels, depth);
    } else {
      // Only where the tree's text is refused or lossy, or too deep for the reply.
      EXPECT_TRUE(!core::TryEncodeJSON(tree) || depth + 3 > core::kMaxJSONDepth);
    }

    // The sidecar's node, four levels down.
    std::string node;
    const auto tree_node = TreeIndented(a, 4);
    if (AppendPDFAnnotationText(node, a, PDFRecordTextLayout::kIndented, 4)) {
      ++direct[1];
      ASSERT_TRUE(tree_node);
      EXPECT_EQ(node, *tree_node);
    } else {
      // Refusals have to agree here without exception: if the direct writer gives no text, the
      // tree's writer must have refused too.
      EXPECT_FALSE(tree_node);
    }

    // The history's canonical element, two levels down.
    std::string history;
    const auto tree_history = TreeHistory(a, 2);
    if (AppendPDFAnnotationText(history, a, PDFRecordTextLayout::kHistory, 2)) {
      ++direct[2];
      ASSERT_TRUE(tree_history);
      EXPECT_EQ(history, *tree_history);
    } else {
      // Refused by the tree, or texts that the sorted tree holds repaired.
      PDFAnnotation flat = a;
      // The parts are dropped first, as the history's text does not hold them: a broken text found
      // only there would not excuse a refusal.
      DropPDFAnnotationParts(flat);
      EXPECT_TRUE(!tree_history || core::EncodeJSON(ToJSON(flat)).find("\\ufffd") != std::string::npos);
    }
  }
  // Most of them took the direct text.
  EXPECT_GT(direct[0], 900);
  // The comparisons above run only where a direct text was made, so these floors keep the test
  // from passing on refusals alone. The history's floor is lower, since that form also refuses
  // texts the sorted tree would repair.
  EXPECT_GT(direct[1], 900);
  EXPECT_GT(direct[2], 300);
}

TEST(PDFRecordTextTest, TheIndexColumnsAreTheTreesText) {
  Awkward make(7);
  for (int i = 0; i < 600; ++i) {
    const PDFAnnotation a = make.annotation(i % 2 == 0);
    // An absent list of tags, points or rectangles is compared as an empty one, while the comments
    // and SummaryFor go in as they are, absent ones included.
    const std::vector<PDFAnnotationTag> tags = a.Tags.value_or(std::vector<PDFAnnotationTag>{});
    EXPECT_EQ(PDFRecordCompactText(a.Rect), core::EncodeJSON(pdfcodec::enc(a.Rect)));
    EXPECT_EQ(PDFRecordCompactText(a.AnchorRect), core::EncodeJSON(pdfcodec::enc(a.AnchorRect)));
    const auto points = a.Points.value_or(std::vector<PDFAnnotationPoint>{});
    EXPECT_EQ(PDFRecordCompactText(points), core::EncodeJSON(pdfcodec::enc(points)));
    const auto rects = a.Rects.value_or(std::vector<PDFAnnotationRectX>{});
    EXPECT_EQ(PDFRecordCompactText(rects), core::EncodeJSON(pdfcodec::enc(rects)));
    EXPECT_EQ(PDFRecordCompactText(a.Comments), core::EncodeJSON(pdfcodec::enc(a.Comments)));
    EXPECT_EQ(PDFRecordCompactText(tags), core::EncodeJSON(pdfcodec::enc(tags)));
    EXPECT_EQ(PDFRecordCompactText(a.SummaryFor), core::EncodeJSON(pdfcodec::enc(a.SummaryFor)));
  }
}

}  // namespace
}  // namespace tarnwick::filesys::testing
