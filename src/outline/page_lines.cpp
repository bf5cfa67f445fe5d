/*
 * Turns the pages of a PDF into text lines with position, font and layout data, read from top to
 * bottom with y growing upwards. Characters from the engine are grouped into lines here, while
 * items of the text index are taken as lines and given a layout kind from the page's regions. The
 * ordinary loader prefers engine text and turns to the index when that text is unreliable; the
 * table-of-contents loader asks the index first. Both can be wrapped as a loader function, which
 * the concurrent loader runs over a list of pages. The page cache in the services, when present,
 * is shared by these calls.
 */
#include "outline/page_lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/parallel.h"
#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/layout_kinds.h"
#include "outline/text_layer.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// A decimal integer above 0, capped at 16; 8 otherwise.
int workerCountFromEnv(const char* name) {
  const char* raw = std::getenv(name);
  const std::string_view text = core::TrimSpace(raw ? std::string_view(raw) : std::string_view());
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole trimmed text must be the number: "12" gives 12 and "40" gives 16, while "4x", "0",
  // an unset variable and a value too large for int all give 8.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return 8;
  return std::min(v, 16);
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text pointer leads into the PageText being read, so an item must not outlive that page.
struct charItem {
  const std::string* text;
  double x1, y1, x2, y2;
  double fontSize;
  std::string fontName;
  int fontWeight;
  std::string color;
  double rotation;
  bool isBold;
  // The engine gave a blank just before this character.
  bool spaceBefore;
  double cy() const { return (y1 + y2) / 2; }
};

// A line being built. The items point into the sorted character vector, which must not grow or be
// reordered once buckets exist; centerY is the running mean of their centres.
struct lineBucket {
  double centerY = 0;
  std::vector<const charItem*> items;
};

}  // namespace

int configuredPDFAutoOutlineScanWorkerCount() { return workerCountFromEnv("TARNWICK_PDF_OUTLINE_SCAN_WORKERS"); }
int configuredPDFAutoOutlineAIWorkerCount() { return workerCountFromEnv("TARNWICK_PDF_OUTLINE_AI_WORKERS"); }

pdfAutoOutlineServices pdfAutoOutlineServicesFor(std::shared_ptr<pdfium::Service> engine,
                                                 std::shared_ptr<pdfindex::Service> text_index,
                                                 std::shared_ptr<pdfocr::Scheduler> ocr_scheduler) {
  pdfAutoOutlineServices s;
  // Without an engine both members stay unset, and the uncached loader then reports an error. The
  // release callback holds its own shared pointer, which keeps the engine alive as long as the
  // callback.
  if (engine) {
    s.engine = std::make_shared<pdfindex::EngineRenderer>(engine);
    s.releaseDocument = [engine](const std::string& resource_id, const std::filesystem::path& file) {
      engine->ReleaseDocument(resource_id, file);
    };
  }
  s.textIndex = std::move(text_index);
  s.ocrScheduler = std::move(ocr_scheduler);
  return s;
}

// --- lines of the engine's characters ---

autoOutlineBBox rectToAutoOutlineBBox(const pdfium::PageTextRect& rect) {
  // The optional box wins over the point rectangle. Either way the corners are put in order, so
  // {80, 700, 20, 710} becomes {20, 700, 80, 710} and widths and heights computed later are not
  // negative.
  if (rect.BBox) {
    const auto& b = *rect.BBox;
    return {std::min(b[0], b[2]), std::min(b[1], b[3]), std::max(b[0], b[2]), std::max(b[1], b[3])};
  }
  const auto& p = rect.PointRect;
  return {std::min(p.Left, p.Right), std::min(p.Top, p.Bottom), std::max(p.Left, p.Right),
          std::max(p.Top, p.Bottom)};
}

std::string mostCommonAutoOutlineString(const std::vector<std::string>& values) {
  std::unordered_map<std::string, int> counts;
  std::string best;
  int bestCount = 0;
  for (const std::string& v : values) {
    std::string t = trimmed(v);
    if (t.empty()) continue;
    const int n = ++counts[t];
    // The strict comparison gives a tie to the value that reached the top count first: A, B, B, A
    // yields B. Blank values are not counted, and a list without any other gives an empty string.
    if (n > bestCount) {
      bestCount = n;
      best = std::move(t);
    }
  }
  return best;
}

// Works in three passes: collect visible characters, gather them into buckets by height, then
// build the text and averages of each bucket. A null page or one without visible characters gives
// an empty list.
std::vector<pdfAutoOutlineExtractedLine> extractAutoOutlineLinesFromPageText(const pdfium::PageText* text) {
  std::vector<pdfAutoOutlineExtractedLine> lines;
  if (!text || text->Rects.empty()) return lines;
  std::vector<charItem> chars;
  chars.reserve(text->Rects.size());
  bool blank = false;
  for (const pdfium::PageTextRect& r : text->Rects) {
    if (core::TrimSpace(r.Text).empty()) {
      // Blanks are not stored as characters; the flag carries them to the next one kept. A
      // character skipped below for its flat box does not clear the flag, so the blank is not
      // lost.
      blank = true;
      continue;
    }
    const autoOutlineBBox b = rectToAutoOutlineBBox(r);
    if (b.x2 - b.x1 == 0 || b.y2 - b.y1 == 0) continue;
    // Where the engine gives no font size, the box height stands in, as the tolerances below
    // depend on the size.
    chars.push_back(charItem{&r.Text, b.x1, b.y1, b.x2, b.y2, r.FontSize > 0 ? r.FontSize : b.y2 - b.y1,
                             trimmed(r.FontName), r.FontWeight, trimmed(r.TextColor), r.RotationAngle, r.IsBold,
                             blank});
    blank = false;
  }
  if (chars.empty()) return lines;

  core::StableSort(chars, [](const charItem& a, const charItem& b) {
    const double tol = std::max(2.0, 0.45 * std::max(a.fontSize, b.fontSize));
    if (std::abs(a.cy() - b.cy()) > tol) return a.cy() > b.cy();
    return a.x1 < b.x1;
  });

  std::vector<lineBucket> buckets;
  for (const charItem& c : chars) {
    // At 12 points a character may lie 6.6 from the centre of a line; the floor of 2.2 applies to
    // sizes of 4 and below.
    const double bound = std::max(2.2, 0.55 * c.fontSize);
    lineBucket* home = nullptr;
    for (lineBucket& b : buckets) {
      // The first bucket within reach is taken, not the nearest, so the order in which buckets
      // were created matters.
      if (std::abs(b.centerY - c.cy()) <= bound) {
        home = &b;
        break;
      }
    }
    if (!home) {
      buckets.push_back(lineBucket{c.cy(), {}});
      home = &buckets.back();
      home->items.push_back(&c);
      continue;
    }
    home->items.push_back(&c);
    const double n = static_cast<double>(home->items.size());
    // The mean moves with each character: a line at 700 that gains one at 703 moves to 701.5.
    // Raised or lowered characters thus shift the line a little instead of fixing its height.
    home->centerY = ((n - 1) * home->centerY + c.cy()) / n;
  }
  // The centres have moved since the buckets were created, so their order from top to bottom is
  // set afresh.
  core::StableSort(buckets, [](const lineBucket& a, const lineBucket& b) { return a.centerY > b.centerY; });

  for (lineBucket& b : buckets) {
    // Characters arrived ordered by height as well as by x, so each line needs its own sort from
    // left to right before gaps can be measured.
    core::StableSort(b.items, [](const charItem* x, const charItem* y) { return x->x1 < y->x1; });
    std::string built;
    const charItem* prev = nullptr;
    for (const charItem* c : b.items) {
      // A word space of most fonts is narrower than the gap rule's bound: a blank the
      // engine gave right before the character separates it from the one to its left.
      const double gap = prev ? c->x1 - prev->x2 : 0;
      // At 12 points a gap above 4.56 makes a space by itself, and a gap of 3 does so only after a
      // blank from the engine. Overlapping characters get none, and a space already at the end is
      // not doubled.
      if (prev && (gap > std::max(1.8, 0.38 * prev->fontSize) || (c->spaceBefore && gap > 0)) && !built.empty() &&
          built.back() != ' ') {
        built.push_back(' ');
      }
      built += *c->text;
      prev = c;
    }
    std::string lineText = normalizeAutoOutlineWhitespace(built);
    if (lineText.empty()) continue;

    pdfAutoOutlineExtractedLine line;
    line.Text = std::move(lineText);
    double minX = std::numeric_limits<double>::max(), minY = std::numeric_limits<double>::max();
    double maxX = 0, maxY = 0, size = 0, weight = 0, rotation = 0;
    int bold = 0;
    std::vector<std::string> fonts, colors;
    for (const charItem* c : b.items) {
      minX = std::min(minX, c->x1);
      minY = std::min(minY, c->y1);
      maxX = std::max(maxX, c->x2);
      maxY = std::max(maxY, c->y2);
      size += c->fontSize;
      weight += c->fontWeight;
      rotation += c->rotation;
      bold += c->isBold ? 1 : 0;
      if (!c->fontName.empty()) fonts.push_back(c->fontName);
      if (!c->color.empty()) colors.push_back(c->color);
    }
    // A bucket is created together with its first character, so this is at least 1 and the
    // divisions below are sound.
    const double n = static_cast<double>(b.items.size());
    line.X1 = minX;
    line.Y1 = minY;
    line.X2 = maxX;
    line.Y2 = maxY;
    line.FontSize = size / n;
    line.FontName = mostCommonAutoOutlineString(fonts);
    line.FontWeight = static_cast<int>(std::round(weight / n));
    line.Color = mostCommonAutoOutlineString(colors);
    line.Rotation = rotation / n;
    // Half is enough: a line with 3 bold characters out of 6 counts as bold.
    line.IsBold = bold * 2 >= static_cast<int>(b.items.size());
    line.PageWidth = text->Width;
    line.PageHeight = text->Height;
    line.Confidence = 1;
    line.Source = "native";
    lines.push_back(std::move(line));
  }
  annotatePDFAutoOutlineLineLayout(lines);
  return lines;
}

// --- layout annotation ---

std::string classifyPDFAutoOutlinePagePosition(const pdfAutoOutlineExtractedLine& line) {
  // As y grows upwards, a large centre means the top. On a page of 600 by 800, centres from 528 up
  // are top and up to 272 bottom; up to 228 is left and from 372 right. An unknown height or width
  // leaves "middle" or "center".
  const double h = line.PageHeight, w = line.PageWidth;
  const double cy = (line.Y1 + line.Y2) / 2, cx = (line.X1 + line.X2) / 2;
  std::string_view vertical = "middle";
  if (h > 0) {
    if (cy >= 0.66 * h) vertical = "top";
    else if (cy <= 0.34 * h) vertical = "bottom";
  }
  std::string_view horizontal = "center";
  if (w > 0) {
    if (cx <= 0.38 * w) horizontal = "left";
    else if (cx >= 0.62 * w) horizontal = "right";
  }
  std::string out(vertical);
  out += '-';
  out += horizontal;
  return out;
}

// Expects the lines from top to bottom, since each gap is measured to the neighbour in the list.
// Overlapping neighbours, or a missing one at either end, count as a gap of 0.
void annotatePDFAutoOutlineLineLayout(std::vector<pdfAutoOutlineExtractedLine>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    const double above = i > 0 ? std::max(0.0, lines[i - 1].Y1 - line.Y2) : 0.0;
    const double below = i + 1 < lines.size() ? std::max(0.0, line.Y1 - lines[i + 1].Y2) : 0.0;
    // The gap below is preferred, the one above is used when there is none below, and
    // ParagraphSpacing takes the larger. With 18 above and 6 below, LineSpacing is 6 and
    // ParagraphSpacing 18.
    line.LineSpacing = roundFloat(below > 0 ? below : (above > 0 ? above : 0), 2);
    line.ParagraphSpacing = roundFloat(std::max(above, below), 2);
    line.PagePosition = classifyPDFAutoOutlinePagePosition(line);
  }
}

// --- lines of the text index ---

std::string baseAutoOutlineLayoutScopeID(std::string_view id) {
  id = core::TrimSpace(id);
  // "__split" is looked for only when "__local" is absent: "c2__split1" gives "c2", but
  // "c2__split1__local3" gives "c2__split1".
  std::size_t cut = id.find("__local");
  if (cut == std::string_view::npos) cut = id.find("__split");
  return std::string(cut == std::string_view::npos ? id : id.substr(0, cut));
}

// Keys run from the most specific to the loosest: region "r1" with column "c2__split1" gives
// "r1|c2__split1", "r1", "c2__split1", "c2". Index and lookup both use this function, so their
// keys must keep the same form.
std::vector<std::string> pdfAutoOutlineLayoutRegionKeys(std::string_view region_id, std::string_view column_id) {
  const std::string r = trimmed(region_id), c = trimmed(column_id);
  std::vector<std::string> keys;
  if (!r.empty() && !c.empty()) keys.push_back(r + "|" + c);
  if (!r.empty()) keys.push_back(r);
  if (!c.empty()) {
    keys.push_back(c);
    keys.push_back(baseAutoOutlineLayoutScopeID(c));
  }
  return keys;
}

// The share of the item that the region covers, so swapping the arguments changes the result. An
// item of 100 by 10 with its right half inside a large region gives 0.5. The area is taken as at
// least 1, which avoids a division by zero.
double autoOutlineBBoxOverlapRatio(const pdfindex::BBox& item, const pdfindex::BBox& region) {
  const double x0 = std::max(item[0], region[0]), y0 = std::max(item[1], region[1]);
  const double x1 = std::min(item[2], region[2]), y1 = std::min(item[3], region[3]);
  if (!(x0 < x1) || !(y0 < y1)) return 0;
  const double area = (item[2] - item[0]) * (item[3] - item[1]);
  return (x1 - x0) * (y1 - y0) / std::max(1.0, area);
}

void pdfAutoOutlineLayoutRegionIndex::put(std::string_view key, const pdfindex::LayoutRegion& region) {
  key = core::TrimSpace(key);
  if (key.empty()) return;
  auto it = byKey_.find(key);
  if (it != byKey_.end()) {
    // When several regions share a key, the kind of higher priority stays, and on equal priority
    // the one stored first.
    if (autoOutlineLayoutKindPriority(it->second.Kind) >= autoOutlineLayoutKindPriority(region.Kind)) return;
    it->second = region;
    return;
  }
  byKey_.emplace(std::string(key), region);
}

// Identifiers are tried first, and the first key that matches decides. Only if none does are the
// boxes compared, and the region covering most of the item must cover at least 42 % of it;
// otherwise the kind is empty.
std::string pdfAutoOutlineLayoutRegionIndex::kindForItem(const pdfindex::TextItem& item) const {
  for (const std::string& key : pdfAutoOutlineLayoutRegionKeys(item.RegionID, item.ColumnID)) {
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return normalizeAutoOutlineLayoutKind(it->second.Kind);
  }
  const pdfindex::LayoutRegion* best = nullptr;
  double bestRatio = 0;
  for (const auto& r : list_) {
    const double ratio = autoOutlineBBoxOverlapRatio(item.Box, r.Box);
    if (!best || ratio > bestRatio) {
      best = &r;
      bestRatio = ratio;
    }
  }
  if (best && bestRatio >= 0.42) return normalizeAutoOutlineLayoutKind(best->Kind);
  return "";
}

pdfAutoOutlineLayoutRegionIndex buildPDFAutoOutlineLayoutRegionIndex(const pdfindex::LayoutAnalysis* layout) {
  pdfAutoOutlineLayoutRegionIndex index;
  if (!layout) return index;
  for (const auto* list : {&layout->Regions, &layout->TextBlocks, &layout->Columns, &layout->Tables}) {
    // Each region is copied because its kind is rewritten; the index keeps copies of its own.
    // Without a layout the index stays empty and each lookup gives an empty kind.
    for (pdfindex::LayoutRegion region : *list) {
      region.Kind = normalizeAutoOutlineLayoutKind(region.Kind);
      if (region.Kind.empty() || region.Box[2] - region.Box[0] == 0 || region.Box[3] - region.Box[1] == 0) continue;
      // The keys are stored before the region is moved into the list on the next line.
      for (const std::string& key : pdfAutoOutlineLayoutRegionKeys(region.ID, region.ColumnID)) index.put(key, region);
      index.append(std::move(region));
    }
  }
  return index;
}

pdfAutoOutlinePageLines pdfAutoOutlinePageLinesFromIndex(const pdfindex::PageItems& page,
                                                         std::string_view text_source) {
  const auto regions = buildPDFAutoOutlineLayoutRegionIndex(page.Layout ? &*page.Layout : nullptr);
  pdfAutoOutlinePageLines out;
  out.PageNumber = page.Page;
  out.PageIndex = page.Page - 1;
  out.Width = page.Width;
  out.Height = page.Height;
  for (const pdfindex::TextItem& item : page.Items) {
    std::string text = normalizeAutoOutlineWhitespace(item.Text);
    // Here a box with its corners reversed is dropped, not put in order as for the engine's
    // characters.
    if (text.empty() || item.Box[2] <= item.Box[0] || item.Box[3] <= item.Box[1]) continue;
    pdfAutoOutlineExtractedLine line;
    line.Text = std::move(text);
    line.X1 = item.Box[0];
    line.Y1 = item.Box[1];
    line.X2 = item.Box[2];
    line.Y2 = item.Box[3];
    // Items get no font size of their own here, so the box height takes its place.
    line.FontSize = item.Box[3] - item.Box[1];
    line.LayoutKind = regions.kindForItem(item);
    line.LayoutRegionID = trimmed(item.RegionID);
    line.LayoutColumnID = trimmed(item.ColumnID);
    line.Confidence = item.Confidence > 0 ? item.Confidence : 0.72;
    line.Source = pdfindex::firstNonEmptyString({item.Source, text_source});
    line.PageWidth = page.Width;
    line.PageHeight = page.Height;
    out.Lines.push_back(std::move(line));
  }
  core::StableSort(out.Lines, [](const pdfAutoOutlineExtractedLine& a, const pdfAutoOutlineExtractedLine& b) {
    if (std::abs(a.Y2 - b.Y2) > 2) return a.Y2 > b.Y2;
    return a.X1 < b.X1;
  });
  annotatePDFAutoOutlineLineLayout(out.Lines);
  const std::string source = trimmed(text_source);
  // The source becomes part of the status: "native" gives "native-ok", and a blank source is
  // reported as "ocr-ok".
  out.TextStatus = (source.empty() ? std::string("ocr") : source) + "-ok";
  return out;
}

pdfAutoOutlineIndexPageLines loadPDFAutoOutlineIndexPageLinesWithOptions(const pdfAutoOutlineServices& svc,
                                                                         const core::Context& ctx,
                                                                         std::string_view resource_id,
                                                                         std::string_view path, int page_number,
                                                                         bool allow_native) {
  pdfAutoOutlineIndexPageLines out;
  if (!svc.textIndex) return out;
  auto read = svc.textIndex->ReadMergedPage(ctx, std::string(resource_id), std::filesystem::path(path), page_number);
  // A failed read is not passed on as an error; like an empty page it just means not found, and
  // the caller goes on with its other source.
  if (read.err || read.page.Items.empty()) return out;
  std::string source = core::ToLower(core::TrimSpace(read.status.FinalTextSource));
  // A page without a stated source counts as native, so it is refused as well when allow_native is
  // false.
  if (source.empty()) source = "native";
  if (source == "native" && !allow_native) return out;
  out.lines = pdfAutoOutlinePageLinesFromIndex(read.page, source);
  out.found = !out.lines.Lines.empty();
  return out;
}

// --- loaders ---

core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlinePageLines(const pdfAutoOutlineServices& svc,
                                                                  const core::Context& ctx,
                                                                  std::string_view resource_id,
                                                                  std::string_view path, int page_number) {
  // Cancellation is tested before the cache, so a cancelled call fails even for a page already
  // loaded.
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  if (svc.pageLines) {
    if (auto cached = svc.pageLines->get(page_number)) return std::move(*cached);
  }
  auto page = loadPDFAutoOutlinePageLinesUncached(svc, ctx, resource_id, path, page_number);
  // Only successful loads are stored, so a page that failed is read again on the next call.
  if (page && svc.pageLines) svc.pageLines->put(*page);
  return page;
}

core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlinePageLinesUncached(const pdfAutoOutlineServices& svc,
                                                                          const core::Context& ctx,
                                                                          std::string_view resource_id,
                                                                          std::string_view path, int page_number) {
  if (!svc.engine) return core::Fail("pdf engine is not available");
  auto text = svc.engine->GetPageText(std::string(resource_id), std::filesystem::path(path), page_number, 0);
  if (!text) return std::unexpected(text.error());
  pdfAutoOutlinePageLines page;
  page.PageNumber = page_number;
  page.PageIndex = page_number - 1;
  page.Width = text->Width;
  page.Height = text->Height;
  page.TextStatus = text->TextStatus;
  page.Lines = extractAutoOutlineLinesFromPageText(&*text);
  if (hasReliablePDFAutoOutlineTextLayer(page)) return page;
  // The engine's own text was just found unreliable, so native lines from the index are refused
  // here. If the index has nothing reliable either, the engine's lines are returned as they are,
  // without an error, and the caller has to judge them.
  auto index = loadPDFAutoOutlineIndexPageLinesWithOptions(svc, ctx, resource_id, path, page_number, false);
  if (index.found && hasReliablePDFAutoOutlineTextLayer(index.lines)) return std::move(index.lines);
  return page;
}

core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlineTOCPageLines(const pdfAutoOutlineServices& svc,
                                                                     const core::Context& ctx,
                                                                     std::string_view resource_id,
                                                                     std::string_view path, int page_number) {
  // Index lines are returned without passing through the page cache; only the fallback below uses
  // it.
  auto index = loadPDFAutoOutlineIndexPageLinesWithOptions(svc, ctx, resource_id, path, page_number, true);
  if (index.found && hasReliablePDFAutoOutlineTextLayer(index.lines)) return std::move(index.lines);
  return loadPDFAutoOutlinePageLines(svc, ctx, resource_id, path, page_number);
}

pdfAutoOutlinePageLinesLoader pdfAutoOutlinePageLinesLoaderFor(const pdfAutoOutlineServices& svc) {
  // The services are captured by reference, so they must outlive the returned function. The same
  // goes for the table-of-contents loader below.
  return [&svc](const core::Context& ctx, std::string_view rid, std::string_view path, int page) {
    return loadPDFAutoOutlinePageLines(svc, ctx, rid, path, page);
  };
}
pdfAutoOutlinePageLinesLoader pdfAutoOutlineTOCPageLinesLoaderFor(const pdfAutoOutlineServices& svc) {
  return [&svc](const core::Context& ctx, std::string_view rid, std::string_view path, int page) {
    return loadPDFAutoOutlineTOCPageLines(svc, ctx, rid, path, page);
  };
}

core::Result<std::map<int, pdfAutoOutlinePageLines>> loadPDFAutoOutlinePagesConcurrently(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, const std::vector<int>& pages,
    int workers, const pdfAutoOutlinePageLinesLoader& loader) {
  std::map<int, pdfAutoOutlinePageLines> out;
  if (pages.empty()) return out;
  if (!loader) return core::Fail("no page loader");
  // One slot per requested page: each task writes only its own, so no lock is needed, but the
  // loader itself must bear calls from several threads.
  std::vector<std::optional<core::Result<pdfAutoOutlinePageLines>>> results(pages.size());
  // At least one thread and no more than there are pages: 0 workers become 1, and 8 workers for 3
  // pages become 3.
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1), pages.size());
  core::RunInParallel(pages.size(), 1, threads, [&](std::size_t k) {
    if (ctx.Done()) {
      // A cancelled task still fills its slot, because the loop below reads each slot without
      // testing whether it is set.
      results[k] = std::unexpected(*ctx.Err());
      return;
    }
    results[k] = loader(ctx, resource_id, path, pages[k]);
  });
  std::optional<core::Error> first;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    auto& r = *results[k];
    if (!r) {
      // The error kept is the first in the order of the requested pages, whichever task failed
      // first in time.
      if (!first) first = r.error();
      continue;
    }
    out[pages[k]] = std::move(*r);
  }
  // One failed page fails the whole call, and the pages that did load are discarded.
  if (first) return std::unexpected(*first);
  return out;
}

}  // namespace tarnwick::outline
