/*
 * Turns a page's text lines into an index of blocks, lines, words and characters that refer to one
 * another by string id, and writes that index as JSON. Live engine text is first wrapped as page
 * items with a derived status, so both entry points run through the same builder. For each line
 * the characters come first, the words are then cut from them and write their ids back, and only
 * after that do both move into the page-wide lists. Word numbers continue from the size of the
 * page's word list, so lines have to be handled one after another.
 */
#include "pdfindex/page_text_index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/garbled_native.h"
#include "pdfindex/ocr_column_split.h"
#include "pdfindex/page_indexing.h"
#include "pdfindex/text_blocks.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace {

// Callers count from 1, so the first word of page 3 is "p3_w1".
std::string fmtID(int page, char kind, std::size_t n) {
  return "p" + std::to_string(page) + "_" + kind + std::to_string(n);
}
// Takes the line's position from 0 and writes it from 1: page 2, position 0, character 5 gives
// "p2_l1_c5".
std::string charID(int page, int item_pos, std::size_t m) {
  return "p" + std::to_string(page) + "_l" + std::to_string(item_pos + 1) + "_c" + std::to_string(m);
}
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
// Both sides must be strictly positive. A NaN coordinate fails the comparison too, so such a box
// counts as having no area.
bool hasArea(const BBox& b) { return b[2] - b[0] > 0 && b[3] - b[1] > 0; }

// Fills only what is still missing, so the first call wins: a member's own region, column and crop
// are set before the line's values are offered as a fallback.
void fillLayout(TextIndexChar& c, const std::string& region, const std::string& column,
                const std::optional<CropOffset>& crop) {
  if (c.RegionID.empty()) c.RegionID = region;
  if (c.ColumnID.empty()) c.ColumnID = column;
  if (!c.Crop) c.Crop = crop;
}

// The keys every piece starts with: id, page, its text and its box.
template <class Piece>
core::OrderedJson pieceHead(const Piece& p, const char* text_key, const std::string& text) {
  core::OrderedJson o;
  o["id"] = p.ID;
  o["pageIndex"] = p.PageIndex;
  o[text_key] = text;
  o["x1"] = p.X1;
  o["y1"] = p.Y1;
  o["x2"] = p.X2;
  o["y2"] = p.Y2;
  return o;
}
// An empty value leaves the key out altogether, so readers have to treat a missing key as empty.
void putOptional(core::OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putLayout(core::OrderedJson& o, const std::string& region, const std::string& column,
               const std::optional<CropOffset>& crop) {
  putOptional(o, "regionId", region);
  putOptional(o, "columnId", column);
  if (crop) o["cropOffset"] = ToJSON(*crop);
}
core::OrderedJson strings(const std::vector<std::string>& v) {
  core::OrderedJson a = core::OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string joinBlockText(std::string_view a, std::string_view b) {
  const std::string_view ta = core::TrimSpace(a), tb = core::TrimSpace(b);
  if (ta.empty()) return std::string(tb);
  if (tb.empty()) return std::string(ta);
  std::string out(ta);
  out += '\n';
  out += tb;
  return out;
}

// The letter test is Unicode-wide and so takes in CJK ideographs as well; shouldSplitTextIndexWord
// has to ask about CJK before it compares classes.
int textIndexRuneClass(char32_t c) {
  if (c == '_' || c == '-' || u_isalpha(static_cast<UChar32>(c))) return 0;
  if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) return 1;
  return 2;
}

// Each CJK character becomes a word of its own. Otherwise a word ends where the class changes:
// "A4" gives "A" and "4", "3.14" gives "3", "." and "14", while "x-ray" stays whole because the
// hyphen counts as a letter.
bool shouldSplitTextIndexWord(char32_t a, char32_t b) {
  if (isCJK(a) || isCJK(b)) return true;
  return textIndexRuneClass(a) != textIndexRuneClass(b);
}

std::vector<TextIndexChar> splitLineIntoTextIndexChars(int page, const std::string& block_id,
                                                       const std::string& line_id, int item_pos,
                                                       std::string_view text, double confidence, const BBox& box) {
  std::vector<TextIndexChar> out;
  const std::vector<char32_t> runes = runesOf(text);
  if (runes.empty()) return out;
  std::vector<double> weights;
  weights.reserve(runes.size());
  double total = 0;
  for (char32_t c : runes) {
    weights.push_back(textIndexRuneWeight(c));
    total += weights.back();
  }
  // Keeps the division below defined when the weights add up to zero or NaN.
  if (!(total > 0)) total = static_cast<double>(runes.size());
  const double span = std::max(0.0, box[2] - box[0]);
  double x = box[0];
  out.reserve(runes.size());
  for (std::size_t j = 0; j < runes.size(); ++j) {
    // Each character starts where the one before ended. With equal weights, three characters over
    // x 0 to 30 end at 10, 20 and 30. The last end is taken from the box itself, so rounding in
    // the sums can't leave a gap at the right edge.
    const double end = j + 1 == runes.size() ? box[2] : x + weights[j] / total * span;
    TextIndexChar c;
    c.ID = charID(page, item_pos, j + 1);
    c.PageIndex = page;
    core::AppendRune(c.Char, runes[j]);
    // With a reversed box the span is 0 and the last end lies left of x; the min and max keep X1
    // <= X2 even then.
    c.X1 = std::min(x, end);
    c.X2 = std::max(x, end);
    c.Y1 = box[1];
    c.Y2 = box[3];
    c.Confidence = confidence;
    c.LineID = line_id;
    c.BlockID = block_id;
    out.push_back(std::move(c));
    x = end;
  }
  return out;
}

// Walks the members in order, comparing each with the last one kept to decide on a space between
// them. Returns an empty list when no member has both text and area, which the page builder takes
// as the sign to spread the line's text over its box instead.
std::vector<TextIndexChar> splitLineItemsIntoTextIndexChars(int page, const std::string& block_id,
                                                            const std::string& line_id, int item_pos,
                                                            const BBox& line_box,
                                                            const std::vector<TextItem>& members,
                                                            std::string_view line_text) {
  std::vector<TextIndexChar> out;
  std::optional<TextItem> prev;  // normalised text and box
  // The line's text, when given and while the members spell it, says where the spaces
  // are: the line builder decided them from what only it had at hand.
  const std::vector<char32_t> spelled = runesOf(line_text);
  // Position in the line's text, in code points, up to which the members have spelled it.
  std::size_t at = 0;
  bool aligned = !spelled.empty();
  for (const auto& m : members) {
    TextItem cur = m;
    cur.Chars.clear();
    cur.Text = normalizeItemText(m.Text);
    cur.Box = normalizeBBox(m.Box);
    // A skipped member neither becomes `prev` nor moves `at`, so spacing is judged between the
    // members that are kept.
    if (cur.Text.empty() || !hasArea(cur.Box)) continue;
    const std::string region = trimmed(cur.RegionID), column = trimmed(cur.ColumnID);
    bool space = false;
    if (aligned) {
      bool spaced = false;
      // For "AB CD" with members "AB" and "CD", `at` is 2 after the first; the second passes the
      // space, moves `at` to 3 and gets a generated space before it. Spaces ahead of the first
      // kept member yield nothing, as there is no `prev` yet.
      while (at < spelled.size() && spelled[at] == ' ') {
        spaced = true;
        ++at;
      }
      // Matching runs on a copy, and `at` moves on only once the whole member fits. After one
      // mismatch `aligned` stays false, so this member and the rest of the line go by
      // lineItemsNeedSpace.
      std::size_t k = at;
      for (char32_t r : runesOf(cur.Text)) {
        if (k < spelled.size() && spelled[k] == r) {
          ++k;
        } else if (r != ' ') {  // a space next to CJK text is not in the line's text
          aligned = false;
          break;
        }
      }
      if (aligned) {
        at = k;
        space = prev && spaced;
      }
    }
    if (!aligned) space = prev && lineItemsNeedSpace(*prev, cur);
    if (space) {
      const double y1 = std::min(prev->Box[1], cur.Box[1]), y2 = std::max(prev->Box[3], cur.Box[3]);
      double x1 = prev->Box[2], x2 = cur.Box[0];
      if (!(cur.Box[0] > prev->Box[2])) x2 = x1 + std::max(1.0, 0.25 * std::max(0.0, line_box[3] - line_box[1]));
      const BBox sb = normalizeBBox(x1, y1, x2, y2);
      if (hasArea(sb)) {
        TextIndexChar sp;
        sp.PageIndex = page;
        sp.Char = " ";
        sp.X1 = sb[0];
        sp.Y1 = sb[1];
        sp.X2 = sb[2];
        sp.Y2 = sb[3];
        sp.LineID = line_id;
        sp.BlockID = block_id;
        sp.Generated = true;
        // The space belongs to the member before it, also where the next one lies in another
        // column.
        fillLayout(sp, trimmed(prev->RegionID), trimmed(prev->ColumnID), prev->Crop);
        out.push_back(std::move(sp));
      }
    }
    std::vector<TextIndexChar> own;
    if (core::RuneCount(cur.Text) == 1) {
      TextIndexChar c;
      c.PageIndex = page;
      c.Char = cur.Text;
      c.X1 = cur.Box[0];
      c.Y1 = cur.Box[1];
      c.X2 = cur.Box[2];
      c.Y2 = cur.Box[3];
      c.Confidence = cur.Confidence;
      c.LineID = line_id;
      c.BlockID = block_id;
      own.push_back(std::move(c));
    } else {
      own = splitLineIntoTextIndexChars(page, block_id, line_id, item_pos, cur.Text, cur.Confidence, cur.Box);
    }
    for (auto& c : own) {
      c.Generated = cur.Generated;
      fillLayout(c, region, column, cur.Crop);
      out.push_back(std::move(c));
    }
    prev = std::move(cur);
  }
  // Ids are given last because generated spaces count too, and because the ids from
  // splitLineIntoTextIndexChars start again at 1 for each member and would repeat within the line.
  for (std::size_t k = 0; k < out.size(); ++k) out[k].ID = charID(page, item_pos, k + 1);
  return out;
}

std::string dominantTextIndexCharLayoutID(const std::vector<const TextIndexChar*>& chars, bool column) {
  std::unordered_map<std::string, std::size_t> counts;
  std::string best;
  std::size_t bestCount = 0;
  for (const auto* c : chars) {
    std::string id = trimmed(column ? c->ColumnID : c->RegionID);
    if (id.empty()) continue;
    std::size_t& n = counts[id];
    n += core::RuneCount(core::TrimSpace(c->Char));
    // Strictly greater, so a later tie doesn't take over: one-letter characters in columns A, B,
    // B, A give B, which reached 2 first. Blank characters add 0 and can't make an id win.
    if (n > bestCount) {
      bestCount = n;
      best = std::move(id);
    }
  }
  return best;
}

// Changes `chars` in place, writing each word's id into its characters, so it has to run before
// they are moved into the page's list. Spaces end a word and keep no word id.
std::vector<TextIndexWord> buildTextIndexWords(int page, const std::string& block_id, const std::string& line_id,
                                               std::vector<TextIndexChar>& chars, std::size_t words_before) {
  std::vector<TextIndexWord> out;
  const auto firstRune = [](const std::string& s) {
    std::size_t len = 0;
    return s.empty() ? char32_t{0} : core::DecodeRune(s, 0, &len);
  };
  const auto isSpace = [&](const TextIndexChar& c) { return c.Char.empty() || core::IsSpace(firstRune(c.Char)); };
  const auto emit = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) text += chars[k].Char;
    text = trimmed(text);
    if (text.empty()) return;
    TextIndexWord w;
    // Numbers run on through the page: with 4 words before this line, its second word is number 6.
    w.ID = fmtID(page, 'w', words_before + out.size() + 1);
    w.PageIndex = page;
    w.Text = std::move(text);
    w.X1 = chars[from].X1;
    w.Y1 = chars[from].Y1;
    w.X2 = chars[from].X2;
    w.Y2 = chars[from].Y2;
    double sum = 0;
    int n = 0;
    std::vector<const TextIndexChar*> members;
    for (std::size_t k = from; k < to; ++k) {
      const auto& c = chars[k];
      w.X1 = std::min(w.X1, c.X1);
      w.Y1 = std::min(w.Y1, c.Y1);
      w.X2 = std::max(w.X2, c.X2);
      w.Y2 = std::max(w.Y2, c.Y2);
      // Characters without a positive confidence are left out of the mean rather than pulling it
      // down: 0.9, 0 and 0.7 give 0.8.
      if (c.Confidence > 0) {
        sum += c.Confidence;
        ++n;
      }
      if (!w.Crop && c.Crop) w.Crop = c.Crop;
      w.CharIDs.push_back(c.ID);
      members.push_back(&c);
    }
    w.Confidence = n > 0 ? sum / n : 0;
    w.LineID = line_id;
    w.BlockID = block_id;
    w.RegionID = dominantTextIndexCharLayoutID(members, false);
    w.ColumnID = dominantTextIndexCharLayoutID(members, true);
    for (std::size_t k = from; k < to; ++k) chars[k].WordID = w.ID;
    out.push_back(std::move(w));
  };
  std::size_t start = 0;
  bool inWord = false;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (isSpace(chars[k])) {
      if (inWord) emit(start, k);
      inWord = false;
      continue;
    }
    // `inWord` guarantees that k - 1 exists and is not a space. On a split the new word starts at
    // k and `inWord` stays true, so "Fig12a" gives "Fig", "12" and "a".
    if (inWord && shouldSplitTextIndexWord(firstRune(chars[k - 1].Char), firstRune(chars[k].Char))) {
      emit(start, k);
      start = k;
    } else if (!inWord) {
      start = k;
      inWord = true;
    }
  }
  // The loop emits a word only on meeting what follows it, so one that reaches the line's end is
  // still open here.
  if (inWord) emit(start, chars.size());
  return out;
}

// Page number, size and update time come from the items where they are usable, else from the
// status. Lines without text or area are dropped, so the index can hold fewer lines than the
// items.
PageTextIndex PageTextIndexFromPageItems(const PageItems& items, const PageStatus& status) {
  const int page = items.Page >= 1 ? items.Page : status.Page;
  const double width = items.Width > 0 ? items.Width : status.Width > 0 ? status.Width : 612;
  const double height = items.Height > 0 ? items.Height : status.Height > 0 ? status.Height : 792;

  std::vector<TextItem> lines = preferOCRLinesOverGarbledNative(items.Items);
  // The first line's source stands for the whole page, also when native and OCR lines are mixed.
  // It decides below whether blocks are assigned anew.
  std::string source = lines.empty() ? "" : trimmed(lines.front().Source);
  if (source.empty()) source = "native";
  lines = assignOCRLocalColumnScopes(splitInlineOCRColumnItems(lines, page, width), page);
  if (source == "ocr") lines = assignTextLineBlocks(std::move(lines), page, "ocr");

  PageTextIndex idx;
  idx.PageIndex = page;
  idx.Width = width;
  idx.Height = height;
  idx.Layout = items.Layout;  // a deep copy: the record owns its lists
  idx.Source = source;
  idx.Status = status.Status.empty() ? "ready" : status.Status;
  idx.ScannedPage = status.ScannedPage;
  idx.NativeTextStatus = status.NativeTextStatus;
  idx.OCRStatus = status.OCRStatus;
  idx.FinalTextSource = status.FinalTextSource;
  idx.Reason = status.Reason;
  idx.UpdatedAt = items.UpdatedAt >= 1 ? items.UpdatedAt : status.UpdatedAt;

  // Holds positions, not pointers, since idx.Blocks may move its elements as it grows. Lines
  // sharing a block id join the same block even when other lines stand between them.
  std::unordered_map<std::string, std::size_t> blockAt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TextItem& item = lines[i];
    std::string text = normalizeLineText(item.Text);
    const BBox box = normalizeBBox(item.Box);
    if (text.empty() || !hasArea(box)) continue;

    std::string key = trimmed(item.BlockID);
    // Lines without a block id all gather in one block, "p1_b1" on page 1.
    if (key.empty()) key = fmtID(page, 'b', 1);
    auto [it, fresh] = blockAt.try_emplace(key, idx.Blocks.size());
    if (fresh) {
      TextIndexBlock b;
      b.ID = key;
      b.PageIndex = page;
      // The minimum starts from the far page edge so that the first line can pull it in; starting
      // at 0 would hold the block's corner at the origin.
      b.X1 = width;
      b.Y1 = height;
      b.RegionID = trimmed(item.RegionID);
      b.ColumnID = trimmed(item.ColumnID);
      idx.Blocks.push_back(std::move(b));
    }
    TextIndexBlock& block = idx.Blocks[it->second];

    TextIndexLine line;
    line.ID = fmtID(page, 'l', idx.Lines.size() + 1);
    line.PageIndex = page;
    line.Text = std::move(text);
    line.X1 = box[0];
    line.Y1 = box[1];
    line.X2 = box[2];
    line.Y2 = box[3];
    line.Confidence = item.Confidence;
    line.RegionID = trimmed(item.RegionID);
    line.ColumnID = trimmed(item.ColumnID);
    line.Crop = item.Crop;
    line.BlockID = block.ID;

    // Character ids use the place in `lines`, while line ids count only the lines kept. If the
    // first item of page 1 is dropped, the second becomes "p1_l1" but its characters start at
    // "p1_l2_c1". Match characters to lines by LineID, not by reading the character id.
    const int pos = static_cast<int>(i);
    std::vector<TextIndexChar> chars =
        splitLineItemsIntoTextIndexChars(page, block.ID, line.ID, pos, box, item.Chars, line.Text);
    if (chars.empty()) {
      chars = splitLineIntoTextIndexChars(page, block.ID, line.ID, pos, line.Text, item.Confidence, box);
    }
    // Has to come before the words are built, because a word takes its region, column and crop
    // from its characters.
    for (auto& c : chars) fillLayout(c, line.RegionID, line.ColumnID, line.Crop);
    auto words = buildTextIndexWords(page, block.ID, line.ID, chars, idx.Words.size());
    for (auto& w : words) {
      line.WordIDs.push_back(w.ID);
      idx.Words.push_back(std::move(w));
    }
    for (auto& c : chars) idx.Chars.push_back(std::move(c));

    block.Text = joinBlockText(block.Text, line.Text);
    block.LineIDs.push_back(line.ID);
    block.X1 = std::min(block.X1, line.X1);
    block.Y1 = std::min(block.Y1, line.Y1);
    block.X2 = std::max(block.X2, line.X2);
    block.Y2 = std::max(block.Y2, line.Y2);
    idx.Lines.push_back(std::move(line));
  }
  return idx;
}

// A null `text` is handled as an empty page and still gives a full index without lines. The page
// number is the argument if at least 1, else the page text's, else 1.
std::pair<PageTextIndex, PageStatus> RuntimePageTextIndexFromPageText(int page, const pdfium::PageText* text,
                                                                       double width, double height) {
  pdfium::PageText empty;
  empty.PageNumber = page;
  const pdfium::PageText& pt = text ? *text : empty;
  if (page < 1) page = pt.PageNumber;
  if (page < 1) page = 1;
  const double w = pt.Width > 0 ? pt.Width : width > 0 ? width : 612;
  const double h = pt.Height > 0 ? pt.Height : height > 0 ? height : 792;

  const std::vector<TextItem> items = nativeTextItems(page, &pt, w, h);
  TextSourceDecision d = DecideTextSourceWithOptions(page, items, core::TrimSpace(pt.Text), false);
  std::vector<TextItem> lines;
  if (!items.empty()) lines = mergeTextItemsIntoLines(items, page, "native");
  // Unlike page indexing, garbled native lines also win here; their status stays.
  if (!lines.empty()) preferNativeTextLayer(d);
  // One timestamp serves both the items and the status, so the index and the status returned with
  // it agree.
  const int64_t now = unixNow();
  PageStatus st = pageStatusFromDecision(d, w, h, "ready", !lines.empty(), now);

  PageItems pi;
  pi.Page = page;
  pi.Width = w;
  pi.Height = h;
  pi.CoordSystem = kCoordSystem;
  pi.Items = std::move(lines);
  pi.UpdatedAt = now;
  PageTextIndex idx = PageTextIndexFromPageItems(pi, st);
  idx.Status = "ready";
  if (idx.Source.empty()) idx.Source = "native";
  return {std::move(idx), std::move(st)};
}

// Keys appear in the order they are set here. The four piece lists are written even when empty,
// whereas a zero confidence, a false flag or an empty optional string is left out.
core::OrderedJson ToJSON(const PageTextIndex& x) {
  core::OrderedJson o;
  o["pageIndex"] = x.PageIndex;
  o["width"] = x.Width;
  o["height"] = x.Height;
  if (x.Layout) o["layoutAnalysis"] = ToJSON(*x.Layout);
  core::OrderedJson blocks = core::OrderedJson::array();
  for (const auto& b : x.Blocks) {
    core::OrderedJson e = pieceHead(b, "text", b.Text);
    e["lineIds"] = strings(b.LineIDs);
    // Blocks carry no crop offset of their own; it is written on lines, words and characters.
    putLayout(e, b.RegionID, b.ColumnID, std::nullopt);
    blocks.push_back(std::move(e));
  }
  core::OrderedJson lines = core::OrderedJson::array();
  for (const auto& l : x.Lines) {
    core::OrderedJson e = pieceHead(l, "text", l.Text);
    if (l.Confidence != 0) e["confidence"] = l.Confidence;
    e["wordIds"] = strings(l.WordIDs);
    e["blockId"] = l.BlockID;
    putLayout(e, l.RegionID, l.ColumnID, l.Crop);
    lines.push_back(std::move(e));
  }
  core::OrderedJson words = core::OrderedJson::array();
  for (const auto& w : x.Words) {
    core::OrderedJson e = pieceHead(w, "text", w.Text);
    if (w.Confidence != 0) e["confidence"] = w.Confidence;
    e["lineId"] = w.LineID;
    e["blockId"] = w.BlockID;
    e["charIds"] = strings(w.CharIDs);
    putLayout(e, w.RegionID, w.ColumnID, w.Crop);
    words.push_back(std::move(e));
  }
  core::OrderedJson chars = core::OrderedJson::array();
  for (const auto& c : x.Chars) {
    core::OrderedJson e = pieceHead(c, "char", c.Char);
    if (c.Confidence != 0) e["confidence"] = c.Confidence;
    e["lineId"] = c.LineID;
    // Missing for spaces, which belong to no word.
    putOptional(e, "wordId", c.WordID);
    e["blockId"] = c.BlockID;
    if (c.Generated) e["generated"] = true;
    putLayout(e, c.RegionID, c.ColumnID, c.Crop);
    chars.push_back(std::move(e));
  }
  o["blocks"] = std::move(blocks);
  o["lines"] = std::move(lines);
  o["words"] = std::move(words);
  o["chars"] = std::move(chars);
  o["source"] = x.Source;
  o["status"] = x.Status;
  if (x.ScannedPage) o["scannedPage"] = true;
  putOptional(o, "nativeTextStatus", x.NativeTextStatus);
  putOptional(o, "ocrStatus", x.OCRStatus);
  putOptional(o, "finalTextSource", x.FinalTextSource);
  putOptional(o, "reason", x.Reason);
  o["updatedAt"] = x.UpdatedAt;
  return o;
}

}  // namespace tarnwick::pdfindex
