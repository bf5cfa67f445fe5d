/*
 * Turns one page of OCR lines into a stored JSON record and back, and decides whether a stored
 * record still fits a new OCR request. Writing runs from ocrPageResultFromPageItems through ToJSON
 * to a file under the PDF hash and, given a resource id, a second copy. Reading runs through
 * OCRPageResultFromJSON, and textItemsFromOCRPageResult hands the record back as items. ToJSON and
 * OCRPageResultFromJSON must agree on key names, so a field added to one belongs in the other.
 * ocrPageCacheMatches does not look at UserCorrected, so callers that delete by its answer must
 * test that flag as well.
 */
#include "pdfindex/ocr_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "core/path.h"
#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/json_fields.h"
#include "pdfindex/page_text_index.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::OrderedJson stringList(const std::vector<std::string>& ids) {
  core::OrderedJson a = core::OrderedJson::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

// "page", "dpi", "rotation", "regionId", "columnId" and, where the record has one,
// "cropOffset", in that order.
void putPlacement(core::OrderedJson& o, const OCRPlacement& at, bool with_crop) {
  o["page"] = at.Page;
  // The values left out, 0 and the empty string, are the defaults of OCRPlacement, so the record
  // loses nothing without the key.
  if (at.DPI != 0) o["dpi"] = at.DPI;
  o["rotation"] = at.Rotation;
  if (!at.RegionID.empty()) o["regionId"] = at.RegionID;
  if (!at.ColumnID.empty()) o["columnId"] = at.ColumnID;
  if (with_crop && at.Crop) o["cropOffset"] = ToJSON(*at.Crop);
}

// The crop is read into a local and copied only when readCrop reports one, so a record without a
// crop stays distinct from one whose crop is all zeros.
void readPlacement(JSONFields& f, OCRPlacement& at) {
  f.get("page", at.Page);
  f.get("dpi", at.DPI);
  f.get("rotation", at.Rotation);
  f.get("regionId", at.RegionID);
  f.get("columnId", at.ColumnID);
  CropOffset crop;
  bool present = false;
  readCrop(f, "cropOffset", crop, present);
  if (present) at.Crop = crop;
}

// A missing key leaves the list as it is. The first element that is not a string marks the reader
// as failed, but the strings before it stay in the list, so the result counts only after the
// reader's ok() has been checked.
void readStrings(JSONFields& f, const char* key, std::vector<std::string>& out) {
  const core::Json* v = f.find(key);
  if (!v) return;
  if (!v->is_array()) return f.fail(key, "list");
  for (const auto& e : *v) {
    if (!e.is_string()) return f.fail(key, "list of strings");
    out.push_back(e.get<std::string>());
  }
}

// Reads the list under `key` with `one` per element; a missing list stays empty.
template <class T, class One>
void readList(JSONFields& f, const char* key, std::vector<T>& out, One one) {
  const core::Json* v = f.find(key);
  if (!v) return;
  if (!v->is_array()) return f.fail(key, "list");
  for (const auto& e : *v) {
    // Each element gets its own reader. When that one fails, the outer reader records just the
    // list's key, and the detail of the inner error is dropped.
    JSONFields g(e);
    T t;
    one(g, t);
    if (!g.ok()) return f.fail(key, "list of records");
    out.push_back(std::move(t));
  }
}

template <class T, class Put>
core::OrderedJson listJSON(const std::vector<T>& list, Put put) {
  // Starting from an explicit array writes an empty list as [] instead of null.
  core::OrderedJson a = core::OrderedJson::array();
  for (const auto& t : list) a.push_back(put(t));
  return a;
}

// A file that is already gone counts as removed. Only the first failure is kept, so a caller can
// go on to its next file and still report what went wrong first.
bool removeFile(const fs::path& p, std::optional<core::Error>& first) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return true;
  if (!first) first = core::FileError("remove", p, errno);
  return false;
}

// Corners must be in order: {10, 10, 50, 20} passes, while {50, 10, 10, 20} gives a width of -40
// and fails. NaN fails as well, since it compares false.
bool usableBox(const BBox& b) { return b[2] - b[0] > 0 && b[3] - b[1] > 0; }

// Blocks, lines and words of the result: the page's text index over the same items,
// characters left out.
template <class Placed>
void addTextStructure(OCRPageResult& r, const PageItems& page, const Placed& placed) {
  // The status only feeds the index builder and marks the text as OCR text; it is not kept in the
  // result.
  PageStatus status;
  status.Page = page.Page;
  status.Status = "ready";
  status.OCRStatus = "ready";
  status.FinalTextSource = "ocr";
  const PageTextIndex index = PageTextIndexFromPageItems(page, status);
  for (const auto& b : index.Blocks) {
    OCRTextBlock out;
    out.ID = b.ID;
    out.Text = b.Text;
    out.Box = {b.X1, b.Y1, b.X2, b.Y2};
    out.LineIDs = b.LineIDs;
    out.At = placed(b.RegionID, b.ColumnID, std::nullopt);
    r.Blocks.push_back(std::move(out));
  }
  for (const auto& l : index.Lines) {
    OCRTextLine out;
    out.ID = l.ID;
    out.Text = l.Text;
    out.Box = {l.X1, l.Y1, l.X2, l.Y2};
    out.Confidence = l.Confidence;
    out.WordIDs = l.WordIDs;
    out.BlockID = l.BlockID;
    out.At = placed(l.RegionID, l.ColumnID, l.Crop);
    r.Lines.push_back(std::move(out));
  }
  for (const auto& w : index.Words) {
    OCRTextWord out;
    out.ID = w.ID;
    out.Text = w.Text;
    out.Box = {w.X1, w.Y1, w.X2, w.Y2};
    out.Confidence = w.Confidence;
    out.LineID = w.LineID;
    // An index word has a single id, which fills both ID and WordID.
    out.WordID = w.ID;
    out.BlockID = w.BlockID;
    out.At = placed(w.RegionID, w.ColumnID, w.Crop);
    r.Words.push_back(std::move(out));
  }
}

}  // namespace

// Optional keys are left out when they are 0, empty or false. Sizes, rotation, text and the four
// lists are written even then, so a reader finds them in a page without text too.
core::OrderedJson ToJSON(const OCRPageResult& r) {
  core::OrderedJson o;
  o["schemaVersion"] = r.SchemaVersion;
  if (!r.ResourceID.empty()) o["resourceId"] = r.ResourceID;
  o["pageNumber"] = r.PageNumber;
  if (!r.PageHash.empty()) o["pageHash"] = r.PageHash;
  o["width"] = r.Width;
  o["height"] = r.Height;
  if (r.DPI != 0) o["dpi"] = r.DPI;
  o["rotation"] = r.Rotation;
  if (r.Layout) o["layoutAnalysis"] = ToJSON(*r.Layout);
  o["blocks"] = listJSON(r.Blocks, [](const OCRTextBlock& b) {
    core::OrderedJson j;
    j["id"] = b.ID;
    j["text"] = b.Text;
    j["bbox"] = boxJSON(b.Box);
    if (!b.LineIDs.empty()) j["lineIds"] = stringList(b.LineIDs);
    putPlacement(j, b.At, false);
    return j;
  });
  o["lines"] = listJSON(r.Lines, [](const OCRTextLine& l) {
    core::OrderedJson j;
    j["id"] = l.ID;
    j["text"] = l.Text;
    j["bbox"] = boxJSON(l.Box);
    if (l.Confidence != 0) j["confidence"] = l.Confidence;
    if (!l.WordIDs.empty()) j["wordIds"] = stringList(l.WordIDs);
    if (!l.BlockID.empty()) j["blockId"] = l.BlockID;
    putPlacement(j, l.At, true);
    return j;
  });
  o["words"] = listJSON(r.Words, [](const OCRTextWord& w) {
    core::OrderedJson j;
    j["id"] = w.ID;
    j["text"] = w.Text;
    j["bbox"] = boxJSON(w.Box);
    if (w.Confidence != 0) j["confidence"] = w.Confidence;
    // A word writes "lineId" and "wordId" even when empty, whereas a box leaves both out.
    j["lineId"] = w.LineID;
    j["wordId"] = w.WordID;
    if (!w.BlockID.empty()) j["blockId"] = w.BlockID;
    putPlacement(j, w.At, true);
    return j;
  });
  o["boxes"] = listJSON(r.Boxes, [](const OCRPageBox& b) {
    core::OrderedJson j;
    j["text"] = b.Text;
    j["bbox"] = boxJSON(b.Box);
    if (b.Confidence != 0) j["confidence"] = b.Confidence;
    if (!b.LineID.empty()) j["lineId"] = b.LineID;
    if (!b.WordID.empty()) j["wordId"] = b.WordID;
    if (!b.BlockID.empty()) j["blockId"] = b.BlockID;
    putPlacement(j, b.At, true);
    return j;
  });
  o["text"] = r.Text;
  if (r.Confidence != 0) o["confidence"] = r.Confidence;
  o["sourceImageHash"] = r.SourceImageHash;
  o["ocrEngine"] = r.OCREngine;
  if (!r.OCREngineVersion.empty()) o["ocrEngineVersion"] = r.OCREngineVersion;
  if (r.UserCorrected) o["userCorrected"] = true;
  if (r.MixedPage) o["mixedPage"] = true;
  o["createdAt"] = r.CreatedAt;
  return o;
}

// Errors collect in the reader, so the fields are read without a check after each one and ok() is
// tested once after the last. The schema version is not judged here: an older record that still
// parses is returned, and ocrPageCacheMatches turns it down later.
core::Result<OCRPageResult> OCRPageResultFromJSON(const core::Json& j) {
  JSONFields f(j);
  OCRPageResult r;
  f.get("schemaVersion", r.SchemaVersion);
  f.get("resourceId", r.ResourceID);
  f.get("pageNumber", r.PageNumber);
  f.get("pageHash", r.PageHash);
  f.get("width", r.Width);
  f.get("height", r.Height);
  f.get("dpi", r.DPI);
  f.get("rotation", r.Rotation);
  if (const core::Json* la = f.find("layoutAnalysis")) {
    auto a = LayoutAnalysisFromJSON(*la);
    // The layout has its own parser and its own error, which the reader does not know of, so it
    // has to be passed on here.
    if (!a) return core::Fail(a.error());
    r.Layout = std::move(*a);
  }
  readList(f, "blocks", r.Blocks, [](JSONFields& g, OCRTextBlock& b) {
    g.get("id", b.ID);
    g.get("text", b.Text);
    readBox(g, "bbox", b.Box);
    readStrings(g, "lineIds", b.LineIDs);
    readPlacement(g, b.At);
  });
  readList(f, "lines", r.Lines, [](JSONFields& g, OCRTextLine& l) {
    g.get("id", l.ID);
    g.get("text", l.Text);
    readBox(g, "bbox", l.Box);
    g.get("confidence", l.Confidence);
    readStrings(g, "wordIds", l.WordIDs);
    g.get("blockId", l.BlockID);
    readPlacement(g, l.At);
  });
  readList(f, "words", r.Words, [](JSONFields& g, OCRTextWord& w) {
    g.get("id", w.ID);
    g.get("text", w.Text);
    readBox(g, "bbox", w.Box);
    g.get("confidence", w.Confidence);
    g.get("lineId", w.LineID);
    g.get("wordId", w.WordID);
    g.get("blockId", w.BlockID);
    readPlacement(g, w.At);
  });
  readList(f, "boxes", r.Boxes, [](JSONFields& g, OCRPageBox& b) {
    g.get("text", b.Text);
    readBox(g, "bbox", b.Box);
    g.get("confidence", b.Confidence);
    g.get("lineId", b.LineID);
    g.get("wordId", b.WordID);
    g.get("blockId", b.BlockID);
    readPlacement(g, b.At);
  });
  f.get("text", r.Text);
  f.get("confidence", r.Confidence);
  f.get("sourceImageHash", r.SourceImageHash);
  f.get("ocrEngine", r.OCREngine);
  f.get("ocrEngineVersion", r.OCREngineVersion);
  f.get("userCorrected", r.UserCorrected);
  f.get("mixedPage", r.MixedPage);
  f.get("createdAt", r.CreatedAt);
  if (!f.ok()) return core::Fail(f.error());
  // Results written before the flag tell it by their version's mixed-page tag.
  if (r.OCREngineVersion.find("mixed-contrast-v1") != std::string::npos) r.MixedPage = true;
  return r;
}

// Builds the record in two passes over the same items: the loop makes the boxes, the full text and
// the mean confidence, then addTextStructure adds blocks, lines and words. Page number and size
// come from the page; DPI, rotation, engine and hash come from the metadata.
OCRPageResult ocrPageResultFromPageItems(const PageItems& page, const OCRPageMetadata& meta) {
  OCRPageResult r;
  r.SchemaVersion = kOCRPageResultSchemaVersion;
  r.ResourceID = trimmed(meta.ResourceID);
  r.PageNumber = page.Page;
  r.SourceImageHash = trimmed(meta.SourceImageHash);
  // Both hash fields get the same value; ocrPageCacheMatches falls back on PageHash when
  // SourceImageHash is empty.
  r.PageHash = r.SourceImageHash;
  r.Width = page.Width;
  r.Height = page.Height;
  r.DPI = meta.DPI;
  r.Rotation = meta.Rotation;
  // A layout on the page itself wins over the one in the metadata.
  if (page.Layout) {
    r.Layout = *page.Layout;
  } else if (meta.Layout) {
    r.Layout = *meta.Layout;
  }
  // Shared by the loop below and addTextStructure, so boxes, blocks, lines and words carry the
  // same page, DPI and rotation.
  const auto placed = [&](const std::string& region, const std::string& column,
                          const std::optional<CropOffset>& crop) {
    OCRPlacement at;
    at.Page = page.Page;
    at.DPI = meta.DPI;
    at.Rotation = meta.Rotation;
    at.RegionID = trimmed(region);
    at.ColumnID = trimmed(column);
    at.Crop = crop;
    return at;
  };

  double sum = 0;
  int counted = 0;
  std::string text;
  for (std::size_t i = 0; i < page.Items.size(); ++i) {
    const TextItem& item = page.Items[i];
    // Blank items are skipped, yet i still counts them, so a made-up id follows the position in
    // page.Items: on page 3 with a blank second item, the third gets "p3_l3".
    if (core::TrimSpace(item.Text).empty()) continue;
    OCRPageBox b;
    b.Text = item.Text;
    b.Box = item.Box;
    b.Confidence = item.Confidence;
    b.LineID = trimmed(item.LineID);
    if (b.LineID.empty()) b.LineID = fmt::format("p{}_l{}", page.Page, i + 1);
    b.WordID = trimmed(item.WordID);
    b.BlockID = trimmed(item.BlockID);
    // Items without a block all share one made-up block per page, such as "p3_b1".
    if (b.BlockID.empty()) b.BlockID = fmt::format("p{}_b1", page.Page);
    b.At = placed(item.RegionID, item.ColumnID, item.Crop);
    // The box is added at the end of the loop, so the first item sees an empty list and gets no
    // line break before it.
    if (!text.empty() || !r.Boxes.empty()) text += '\n';
    text += item.Text;
    // Items without a positive confidence stay out of the mean: 0.9, 0 and 0.7 give 1.6 / 2 = 0.8.
    // If none counts, Confidence stays 0 and ToJSON leaves the key out.
    if (item.Confidence > 0) {
      sum += item.Confidence;
      ++counted;
    }
    r.Boxes.push_back(std::move(b));
  }
  r.Text = std::move(text);
  if (counted > 0) r.Confidence = sum / counted;

  addTextStructure(r, page, placed);
  r.OCREngine = trimmed(meta.OCREngine);
  r.OCREngineVersion = trimmed(meta.OCREngineVersion);
  r.UserCorrected = meta.UserCorrected;
  r.MixedPage = meta.MixedPage;
  r.CreatedAt = unixNow();
  return r;
}

core::Result<OCRPageResult> readOCRCacheFile(const fs::path& path) {
  auto j = readJSONFile(path);
  if (!j) return core::Fail(j.error());
  return OCRPageResultFromJSON(*j);
}

// A file that cannot be read or parsed comes back as an error, which the callers take as having no
// stored result.
core::Result<OCRPageResult> readOCRCachePage(std::string_view hash, int page) {
  auto p = ocrCachePath(hash, page);
  if (!p) return core::Fail(p.error());
  return readOCRCacheFile(*p);
}

// Writes the PDF's file first and the resource's copy second, both from the same JSON. If the
// second write fails, the first file stays and the error is returned.
core::Status writeOCRCachePage(std::string_view hash, const PageItems& page, const OCRPageMetadata& meta) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  const std::string resource_id = trimmed(meta.ResourceID);
  // Once a mismatched copy is gone, a failure in a later step leaves the resource with no copy
  // rather than with one that does not fit the metadata.
  if (!resource_id.empty()) pruneResourceOCRPageVersions(resource_id, page.Page, meta);
  OCRPageResult result = ocrPageResultFromPageItems(page, meta);
  // The correction is kept as a whole, with its own hash, engine, size and CreatedAt. Only
  // metadata that is itself marked as a user correction replaces it.
  if (auto stored = readOCRCachePage(hash, page.Page); stored && stored->UserCorrected && !meta.UserCorrected) {
    result = std::move(*stored);
  }
  const core::OrderedJson j = ToJSON(result);
  if (auto ok = writeJSONAtomic(*ocrCachePath(hash, page.Page), j); !ok) return ok;
  if (!resource_id.empty()) return writeJSONAtomic(resourceOCRCachePath(resource_id, page.Page), j);
  return {};
}

core::Status removeStaleOCRCachePage(std::string_view hash, std::string_view resource_id, int page,
                                     const OCRPageResult& stored) {
  if (stored.UserCorrected) return {};
  std::optional<core::Error> first;
  if (auto p = ocrCachePath(hash, page)) {
    removeFile(*p, first);
  } else {
    // A hash that yields no path is noted as the first error, and the resource's copy is still
    // removed.
    first = p.error();
  }
  // The given resource id comes before the one in the record; with neither there is no copy to
  // remove.
  const std::string owner = firstNonEmptyString({resource_id, stored.ResourceID});
  if (!owner.empty()) removeFile(resourceOCRCachePath(owner, page), first);
  if (first) return core::Fail(*first);
  return {};
}

// An empty hash or engine in the metadata skips its check, and a record with neither hash passes
// the hash check. Only the metadata's hash is trimmed here, because ocrPageResultFromPageItems
// trims it before storing.
bool ocrPageCacheMatches(const OCRPageResult& stored, const OCRPageMetadata& meta) {
  if (stored.SchemaVersion != kOCRPageResultSchemaVersion) return false;
  const std::string_view h = core::TrimSpace(meta.SourceImageHash);
  if (!h.empty()) {
    // Results written before "sourceImageHash" existed carry the hash as "pageHash".
    if (!stored.SourceImageHash.empty()) {
      if (stored.SourceImageHash != h) return false;
    } else if (!stored.PageHash.empty() && stored.PageHash != h) {
      return false;
    }
  }
  const std::string_view engine = core::TrimSpace(meta.OCREngine);
  const std::string_view stored_engine = core::TrimSpace(stored.OCREngine);
  if (!engine.empty() && !stored_engine.empty() && engine != stored_engine) return false;
  const std::string_view version = core::TrimSpace(meta.OCREngineVersion);
  // Stricter than the engine check: when the metadata names a version, a record without one does
  // not match.
  if (!version.empty() && core::TrimSpace(stored.OCREngineVersion) != version) return false;
  // A DPI of 0 on either side counts as unknown: 0 against 300 matches, 150 against 300 does not.
  if (meta.DPI > 0 && stored.DPI > 0 && meta.DPI != stored.DPI) return false;
  // Rotation 0 is a real value, so it is compared without an exception for unknown.
  return stored.Rotation == meta.Rotation;
}

void pruneResourceOCRPageVersions(std::string_view resource_id, int page, const OCRPageMetadata& meta) {
  const fs::path p = resourceOCRCachePath(resource_id, page);
  auto stored = readOCRCacheFile(p);
  // A copy that cannot be read is left in place, since nothing shows whether it is a correction.
  if (!stored || stored->UserCorrected) return;
  if (!ocrPageCacheMatches(*stored, meta)) (void)::unlink(p.c_str());
}

bool ocrCachePageNeedsRefresh(std::string_view hash, int page, const OCRPageMetadata& meta) {
  auto stored = readOCRCachePage(hash, page);
  // False here means there is nothing to refresh, not that a usable result exists.
  if (!stored || stored->UserCorrected) return false;
  return !ocrPageCacheMatches(*stored, meta);
}

// Boxes and words describe the same text, so only one of the two lists is used; taking both would
// give the text twice.
std::vector<TextItem> textItemsFromOCRPageResult(const OCRPageResult& r) {
  std::vector<TextItem> out;
  const auto base = [&](TextItem& t, const std::string& text, const BBox& box, double confidence,
                        const OCRPlacement& at) {
    t.Page = r.PageNumber;
    t.Text = trimmed(text);
    t.Box = normalizeBBox(box);
    t.Confidence = confidence;
    t.Source = "ocr";
    t.RegionID = trimmed(at.RegionID);
    t.ColumnID = trimmed(at.ColumnID);
    t.DPI = at.DPI;
    t.Rotation = at.Rotation;
    t.Crop = at.Crop;
  };
  for (std::size_t i = 0; i < r.Boxes.size(); ++i) {
    const OCRPageBox& b = r.Boxes[i];
    if (core::TrimSpace(b.Text).empty() || !usableBox(b.Box)) continue;
    TextItem t;
    base(t, b.Text, b.Box, b.Confidence, b.At);
    t.WordID = trimmed(b.WordID);
    // A box has no id of its own and takes its word id, else one from its position, skipped boxes
    // included: the second box of page 3 becomes "p3_o2".
    t.ID = t.WordID.empty() ? fmt::format("p{}_o{}", r.PageNumber, i + 1) : t.WordID;
    t.LineID = trimmed(b.LineID);
    t.BlockID = trimmed(b.BlockID);
    out.push_back(std::move(t));
  }
  if (!out.empty()) return out;
  for (std::size_t i = 0; i < r.Words.size(); ++i) {
    const OCRTextWord& w = r.Words[i];
    if (core::TrimSpace(w.Text).empty() || !usableBox(w.Box)) continue;
    TextItem t;
    base(t, w.Text, w.Box, w.Confidence, w.At);
    t.ID = trimmed(w.ID);
    if (t.ID.empty()) t.ID = fmt::format("p{}_o{}", r.PageNumber, i + 1);
    // The other way round from boxes: a word has its own id, and that fills in for a missing word
    // id.
    t.WordID = firstNonEmptyString({w.WordID, t.ID});
    t.LineID = trimmed(w.LineID);
    t.BlockID = trimmed(w.BlockID);
    out.push_back(std::move(t));
  }
  return out;
}

double rectIntersectionArea(const BBox& a, const BBox& b) {
  // {0, 0, 10, 10} and {5, 5, 20, 20} share 5 by 5, so 25. Both signs are tested because two
  // negative extents would multiply to a positive area.
  const double w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const double h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  return w > 0 && h > 0 ? w * h : 0;
}

std::vector<TextItem> filterDuplicateOCRLines(const std::vector<TextItem>& native, const std::vector<TextItem>& ocr) {
  // Computed once per native item, since each OCR line may be compared with all of them.
  std::vector<std::string> native_text;
  native_text.reserve(native.size());
  for (const auto& n : native) native_text.push_back(comparableText(n.Text));
  std::vector<TextItem> out;
  for (const auto& line : ocr) {
    const std::string c = comparableText(line.Text);
    bool repeated = false;
    // A line with no comparable text is kept, as two empty strings would otherwise count as equal.
    if (!c.empty()) {
      for (std::size_t i = 0; i < native.size() && !repeated; ++i) {
        // Equal text alone is not enough: the same words elsewhere on the page are a line of their
        // own. With a smaller box of area 100, an overlap of 70 makes a repeat and 60 does not.
        repeated = native_text[i] == c && textItemOverlapRatio(line.Box, native[i].Box) >= 0.65;
      }
    }
    if (!repeated) out.push_back(line);
  }
  return out;
}

}  // namespace tarnwick::pdfindex
