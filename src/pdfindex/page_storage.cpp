/*
 * Converts page items to and from the compact JSON kept in the page files and beside the index
 * rows. Writing goes from the page through storedItem to charColumns, which stores a line's
 * characters as one column per field; reading runs the same path backwards through
 * storedItemFromJSON and charsFromColumns. Two small marker forms hold no lines and instead say
 * that these are in the index rows or in the native file. Coordinates are rounded to hundredths of
 * a point. Nothing here keeps state, but the writer and the reader of each column must change
 * together.
 */
#include "pdfindex/page_storage.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/unicode.h"
#include "pdfindex/json_fields.h"

namespace tarnwick::pdfindex {

namespace {

// Kept apart from "chars", which holds the plain form, so that the two can be told apart when
// read.
constexpr const char* kColumnsKey = "charColumns";

int64_t centi(double v) { return centiPoints(v); }

// Keeps six decimals: 0.98765432 becomes 0.987654.
double roundConfidence(double v) { return std::round(v * 1e6) / 1e6; }

core::OrderedJson roundedBox(const BBox& b) {
  return core::OrderedJson::array({roundPoint(b[0]), roundPoint(b[1]), roundPoint(b[2]), roundPoint(b[3])});
}

// The native run id "p<page>_n<k>": k, or -1 for any other id.
int64_t runNumber(const std::string& id, int page) {
  const std::string prefix = "p" + std::to_string(page) + "_n";
  if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) return -1;
  int64_t k = -1;
  const char* end = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(id.data() + prefix.size(), end, k);
  // The number must print back to the same digits. "p3_n07" parses as 7 but would return as
  // "p3_n7", so it is refused here and stored as a string.
  if (ec != std::errc() || ptr != end || k < 0 || std::to_string(k) != id.substr(prefix.size())) return -1;
  return k;
}

// One column: a single value when every character has it, else the list.
template <typename T, typename Get>
void putColumn(core::OrderedJson& o, const char* key, const std::vector<TextItem>& chars, const T& none, Get get) {
  // Needs at least one character. Three characters with dpi 300 store the single value 300; 300,
  // 300, 150 store a list; three zeros store no key. So none must equal what the reader leaves in
  // a field whose key is missing.
  bool same = true;
  for (const auto& c : chars) same = same && get(c) == get(chars.front());
  if (same) {
    if (!(get(chars.front()) == none)) o[key] = get(chars.front());
    return;
  }
  core::OrderedJson a = core::OrderedJson::array();
  for (const auto& c : chars) a.push_back(get(c));
  o[key] = std::move(a);
}

// Chars that the columns cannot carry (crop offsets, nested runs) keep the plain form.
bool columnar(const std::vector<TextItem>& chars) {
  // Refusing an empty list also protects charColumns, which reads the first character without a
  // check.
  if (chars.empty()) return false;
  for (const auto& c : chars) {
    if (c.Crop || !c.Chars.empty()) return false;
  }
  return true;
}

core::OrderedJson charColumns(const std::vector<TextItem>& chars) {
  core::OrderedJson o;
  o["n"] = chars.size();
  const int page = chars.front().Page;
  putColumn(o, "page", chars, 0, [](const TextItem& c) { return c.Page; });
  // Run numbers are used for the whole line or not at all: one foreign id, or one character from
  // another page, makes the line store its ids as strings. The reader rebuilds each id from the
  // character's page and number.
  bool runs = true;
  for (const auto& c : chars) runs = runs && c.Page == page && runNumber(c.ID, page) >= 0;
  if (runs) {
    core::OrderedJson d = core::OrderedJson::array();
    int64_t prev = 0;
    // Each number is stored as the step from the one before: p3_n12, p3_n13, p3_n15 give 12, 1, 2.
    // A step may be negative, as the reader just adds them up.
    for (const auto& c : chars) {
      const int64_t k = runNumber(c.ID, page);
      d.push_back(k - prev);
      prev = k;
    }
    o["runs"] = std::move(d);
  } else {
    putColumn(o, "id", chars, std::string(), [](const TextItem& c) { return c.ID; });
  }
  // One string when every character's text is one code point, else the list.
  std::string joined;
  bool single = true;
  for (const auto& c : chars) {
    std::size_t len = 0;
    // An empty text would vanish from the joined string and shift the ones after it, and a text of
    // two code points, such as "fi", would be split when read. Either one makes the whole line use
    // the list.
    single = single && !c.Text.empty() && core::ValidUTF8(c.Text) &&
             (core::DecodeRune(c.Text, 0, &len), len == c.Text.size());
    joined += c.Text;
  }
  if (single) {
    o["textRun"] = std::move(joined);
  } else {
    core::OrderedJson text = core::OrderedJson::array();
    for (const auto& c : chars) text.push_back(c.Text);
    o["text"] = std::move(text);
  }
  // In hundredths of a point: x0 as the gap after the previous character's x1 (the first
  // one's x0 itself), and the width.
  core::OrderedJson gap = core::OrderedJson::array(), w = core::OrderedJson::array();
  int64_t prev = 0;
  // Boxes from 10.00 to 15.50 and from 15.70 to 20.00 give gaps 1000, 20 and widths 550, 430. The
  // differences are taken between rounded edges, so adding them up returns those edges exactly and
  // no error builds up along the line. Overlapping characters give a negative gap.
  for (const auto& c : chars) {
    gap.push_back(centi(c.Box[0]) - prev);
    prev = centi(c.Box[2]);
    w.push_back(centi(c.Box[2]) - centi(c.Box[0]));
  }
  o["gap"] = std::move(gap);
  o["w"] = std::move(w);
  putColumn(o, "y0", chars, int64_t{0}, [](const TextItem& c) { return centi(c.Box[1]); });
  // The difference of the rounded edges, not the rounded height: edges 0.004 and 1.006 give 101,
  // which leads back to the rounded top edge, where rounding 1.002 would give 100.
  putColumn(o, "h", chars, int64_t{0}, [](const TextItem& c) { return centi(c.Box[3]) - centi(c.Box[1]); });
  putColumn(o, "confidence", chars, 0.0, [](const TextItem& c) { return roundConfidence(c.Confidence); });
  putColumn(o, "source", chars, std::string(), [](const TextItem& c) { return c.Source; });
  putColumn(o, "lineId", chars, std::string(), [](const TextItem& c) { return c.LineID; });
  putColumn(o, "wordId", chars, std::string(), [](const TextItem& c) { return c.WordID; });
  putColumn(o, "blockId", chars, std::string(), [](const TextItem& c) { return c.BlockID; });
  putColumn(o, "dpi", chars, 0, [](const TextItem& c) { return c.DPI; });
  putColumn(o, "rotation", chars, 0, [](const TextItem& c) { return c.Rotation; });
  putColumn(o, "generated", chars, false, [](const TextItem& c) { return c.Generated; });
  putColumn(o, "flowBreak", chars, false, [](const TextItem& c) { return c.FlowBreak; });
  putColumn(o, "regionId", chars, std::string(), [](const TextItem& c) { return c.RegionID; });
  putColumn(o, "columnId", chars, std::string(), [](const TextItem& c) { return c.ColumnID; });
  return o;
}

core::OrderedJson storedItem(const TextItem& t) {
  // Built with an empty box and no characters, because both are added below in their stored form.
  // The values are positional and must follow the order of TextItem's fields.
  core::OrderedJson o = ToJSON(TextItem{t.ID, t.Page, t.Text, {}, t.Confidence, t.Source, t.LineID, t.WordID,
                                        t.BlockID, t.DPI, t.Rotation, t.Generated, t.FlowBreak, t.RegionID,
                                        t.ColumnID, t.Crop, {}});
  o["bbox"] = roundedBox(t.Box);
  // A native line's characters are the engine's, asked again when a reader wants them
  // (Service::ReadMergedPage); they are most of a page's bytes.
  if (t.Source == "native") return o;
  // A line without characters gets neither key. In the plain form each character goes through
  // storedItem again, so its own nested characters may still be stored as columns.
  if (columnar(t.Chars)) {
    o[kColumnsKey] = charColumns(t.Chars);
  } else if (!t.Chars.empty()) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& c : t.Chars) a.push_back(storedItem(c));
    o["chars"] = std::move(a);
  }
  return o;
}

core::Error badColumns(const char* key) {
  return core::MakeError(std::string("json: cannot read character column \"") + key + "\"",
                         std::string(core::kInvalid));
}

// Fills one field of every character from a column: a single value or a list of n.
template <typename T, typename Set>
core::Status readColumn(const core::Json& cols, const char* key, std::vector<TextItem>& chars, Set set) {
  // A missing column is not an error: putColumn leaves out a column of empty values, and the
  // fields then keep what they had.
  auto it = cols.find(key);
  if (it == cols.end() || it->is_null()) return {};
  const auto one = [&](const core::Json& v, TextItem& c) -> bool {
    // The kind is checked before the value is taken, so a column of the wrong kind ends as an
    // error that names its key.
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return false;
    } else {
      if (!v.is_number()) return false;
    }
    set(c, v.get<T>());
    return true;
  };
  if (it->is_array()) {
    // A list must have one entry per character; a shorter or longer one would pair values with the
    // wrong characters.
    if (it->size() != chars.size()) return core::Fail(badColumns(key));
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (!one((*it)[i], chars[i])) return core::Fail(badColumns(key));
    }
    return {};
  }
  for (auto& c : chars) {
    if (!one(*it, c)) return core::Fail(badColumns(key));
  }
  return {};
}

core::Result<std::vector<TextItem>> charsFromColumns(const core::Json& cols) {
  if (!cols.is_object()) return core::Fail(badColumns(kColumnsKey));
  auto n = cols.find("n");
  // The count sizes the vectors below, so it is bounded at 16,777,216 before anything is allocated
  // from it.
  if (n == cols.end() || !n->is_number_unsigned() || n->get<uint64_t>() > (uint64_t{1} << 24)) {
    return core::Fail(badColumns("n"));
  }
  std::vector<TextItem> chars(n->get<std::size_t>());
  if (chars.empty()) return chars;
  std::vector<int64_t> gap(chars.size()), w(chars.size()), y0(chars.size()), h(chars.size()), runs(chars.size(), -1);
  const auto ints = [&](const char* key, std::vector<int64_t>& out) {
    // The index comes from the character's address within chars, which holds because chars is not
    // resized after its creation.
    return readColumn<int64_t>(cols, key, chars, [&](TextItem& c, int64_t v) { out[&c - chars.data()] = v; });
  };
  // The whole list is evaluated, in order, before the loop sees the first status. A bad column
  // therefore does not stop the later ones from being read, but the first failure is the one
  // returned and the characters are dropped.
  for (auto st : {readColumn<int>(cols, "page", chars, [](TextItem& c, int v) { c.Page = v; }),
                  readColumn<std::string>(cols, "id", chars, [](TextItem& c, std::string v) { c.ID = std::move(v); }),
                  ints("runs", runs), ints("gap", gap), ints("w", w), ints("y0", y0), ints("h", h),
                  readColumn<std::string>(cols, "text", chars, [](TextItem& c, std::string v) { c.Text = std::move(v); }),
                  readColumn<double>(cols, "confidence", chars, [](TextItem& c, double v) { c.Confidence = v; }),
                  readColumn<std::string>(cols, "source", chars, [](TextItem& c, std::string v) { c.Source = std::move(v); }),
                  readColumn<std::string>(cols, "lineId", chars, [](TextItem& c, std::string v) { c.LineID = std::move(v); }),
                  readColumn<std::string>(cols, "wordId", chars, [](TextItem& c, std::string v) { c.WordID = std::move(v); }),
                  readColumn<std::string>(cols, "blockId", chars, [](TextItem& c, std::string v) { c.BlockID = std::move(v); }),
                  readColumn<int>(cols, "dpi", chars, [](TextItem& c, int v) { c.DPI = v; }),
                  readColumn<int>(cols, "rotation", chars, [](TextItem& c, int v) { c.Rotation = v; }),
                  readColumn<bool>(cols, "generated", chars, [](TextItem& c, bool v) { c.Generated = v; }),
                  readColumn<bool>(cols, "flowBreak", chars, [](TextItem& c, bool v) { c.FlowBreak = v; }),
                  readColumn<std::string>(cols, "regionId", chars, [](TextItem& c, std::string v) { c.RegionID = std::move(v); }),
                  readColumn<std::string>(cols, "columnId", chars, [](TextItem& c, std::string v) { c.ColumnID = std::move(v); })}) {
    if (!st) return core::Fail(st.error());
  }
  if (auto run = cols.find("textRun"); run != cols.end()) {
    if (!run->is_string()) return core::Fail(badColumns("textRun"));
    const std::string& s = run->get_ref<const std::string&>();
    std::size_t at = 0, i = 0;
    // Each step takes at least one byte, so the walk ends even on bytes that do not decode. String
    // and characters must run out together: with a count of 3, both "ab" and "abcd" are errors.
    for (; at < s.size() && i < chars.size(); ++i) {
      std::size_t len = 0;
      core::DecodeRune(s, at, &len);
      chars[i].Text = s.substr(at, std::max<std::size_t>(len, 1));
      at += std::max<std::size_t>(len, 1);
    }
    if (at != s.size() || i != chars.size()) return core::Fail(badColumns("textRun"));
  }
  int64_t x1 = 0, k = 0;
  const bool has_runs = cols.contains("runs");
  // Undoes the differences, so the characters must be taken in order. Gaps 1000, 20 with widths
  // 550, 430 give 10.00 to 15.50 and 15.70 to 20.00; runs 12, 1, 2 give the numbers 12, 13, 15.
  // The page column has been read by now, as the rebuilt id needs it.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    TextItem& c = chars[i];
    const int64_t x0 = x1 + gap[i];
    x1 = x0 + w[i];
    c.Box = {static_cast<double>(x0) / 100, static_cast<double>(y0[i]) / 100, static_cast<double>(x1) / 100,
             static_cast<double>(y0[i] + h[i]) / 100};
    if (has_runs) {
      k += runs[i];
      c.ID = "p" + std::to_string(c.Page) + "_n" + std::to_string(k);
    }
  }
  return chars;
}

core::Result<TextItem> storedItemFromJSON(const core::Json& j) {
  auto t = TextItemFromJSON(j);
  if (!t) return t;
  if (j.is_object()) {
    // Columns replace whatever characters the plain reader found; a null value counts as absent.
    if (auto it = j.find(kColumnsKey); it != j.end() && !it->is_null()) {
      auto chars = charsFromColumns(*it);
      if (!chars) return core::Fail(chars.error());
      t->Chars = std::move(*chars);
    }
  }
  return t;
}

}  // namespace

int64_t centiPoints(double v) {
  // Boxes are finite and within a page; anything else is clamped rather than undefined.
  constexpr double kLimit = 1e15;
  // NaN passes through clamp unchanged and llround has no defined result for it, so it is handled
  // first. The limit times 100 is 1e17, which fits in 64 bits, as does the difference of two such
  // values.
  if (std::isnan(v)) return 0;
  return std::llround(std::clamp(v, -kLimit, kLimit) * 100);
}

// The same division as in charsFromColumns, so a box rounded here equals one that was stored and
// read back: 12.346 becomes 12.35 either way.
double roundPoint(double v) { return static_cast<double>(centi(v)) / 100; }

namespace {

// The fields the index rows hold (text_index_db.h).
constexpr const char* kRowFields[] = {"page", "text", "bbox", "confidence", "source"};
constexpr const char* kItemsInKey = "itemsIn";
constexpr const char* kItemsInIndex = "index";

}  // namespace

// Gives a character fresh from the engine the precision of one read from storage.
// Service::restoreNativeChars uses it on the characters that storedItem leaves out.
TextItem storedCharForm(TextItem c) {
  for (double& v : c.Box) v = roundPoint(v);
  c.Confidence = roundConfidence(c.Confidence);
  return c;
}

core::OrderedJson lineDetailsJSON(const TextItem& line) {
  core::OrderedJson o = storedItem(line);
  // Erased after storedItem has run, because that needs the source to decide whether the
  // characters are kept.
  for (const char* key : kRowFields) o.erase(key);
  return o;
}

core::Result<TextItem> lineFromDetailsJSON(const core::Json& j) {
  if (!j.is_object()) return core::Fail("json: line details are not an object", std::string(core::kInvalid));
  // The fields that lineDetailsJSON erased are not in this JSON, so the item is incomplete until
  // they are filled in from the line's row.
  return storedItemFromJSON(j);
}

core::OrderedJson pageInIndexJSON(const PageItems& p) {
  core::OrderedJson o = pageItemsStorageJSON(PageItems{p.Page, p.Width, p.Height, p.CoordSystem, p.Layout, {}, p.UpdatedAt});
  // Removed rather than left empty, so that the file does not read as a page without lines; the
  // marker tells readPageItems to fetch them from the rows.
  o.erase("items");
  o[kItemsInKey] = kItemsInIndex;
  return o;
}

bool isPageInIndex(const core::Json& j) {
  if (!j.is_object()) return false;
  auto it = j.find(kItemsInKey);
  return it != j.end() && it->is_string() && it->get<std::string>() == kItemsInIndex;
}

core::OrderedJson pageItemsStorageJSON(const PageItems& p) {
  // The head is made from a page without items, so the lines are not first written in full and
  // then replaced. A page that has none keeps what ToJSON writes for an empty list.
  core::OrderedJson o = ToJSON(PageItems{p.Page, p.Width, p.Height, p.CoordSystem, p.Layout, {}, p.UpdatedAt});
  if (!p.Items.empty()) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& t : p.Items) a.push_back(storedItem(t));
    o["items"] = std::move(a);
  }
  return o;
}

core::Result<PageItems> pageItemsFromStorageJSON(const core::Json& j) {
  const core::Json* items = nullptr;
  // The head is copied without its lines, which PageItemsFromJSON would read without knowing the
  // columns. Anything but an object is handed on as it is, for that function to judge.
  core::Json head = j.is_object() ? core::Json::object() : j;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // An "items" value that is not a list stays in the head. The pointer refers into j, so the
      // lines are not copied.
      if (it.key() == "items" && it->is_array()) {
        items = &*it;
      } else {
        head[it.key()] = *it;
      }
    }
  }
  auto p = PageItemsFromJSON(head);
  if (!p || !items) return p;
  for (const auto& e : *items) {
    auto t = storedItemFromJSON(e);
    // One unreadable line fails the whole page, so a caller never gets a page with lines silently
    // missing.
    if (!t) return core::Fail(t.error());
    p->Items.push_back(std::move(*t));
  }
  return p;
}

// Must stay short: pageItemsFileParses looks for this marker only in JSON under 256 bytes. The
// time is the merged page's own and replaces the native one when the page is read.
core::OrderedJson sameAsNativeJSON(int page, int64_t updated_at) {
  core::OrderedJson o;
  o["page"] = page;
  o["sameAs"] = "native";
  o["updatedAt"] = updated_at;
  return o;
}

// Callers follow the marker for the "merged" kind alone, so a native file cannot send them round
// in a circle.
bool isSameAsNative(const core::Json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("sameAs");
  return it != j.end() && it->is_string() && it->get<std::string>() == "native";
}

}  // namespace tarnwick::pdfindex
