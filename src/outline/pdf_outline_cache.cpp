/*
 * Supplies an outline for a PDF that has none of its own by reading its contents page, and stores
 * the outline in the PDF's sidecar for next time. Page text is split into lines, wrapped entries
 * are joined, and lines of the form title then page number are parsed; the page that scores best
 * as a contents page provides the items. A signature over the resource, the outline and the user's
 * custom items tells whether the stored cache is current. The sidecar is read once without the
 * lock, before the possibly slow scan, and again under the lock before writing.
 */
#include "outline/pdf_outline_cache.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/json.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state_lock.h"

namespace tarnwick::outline {

namespace {

namespace fs = std::filesystem;

// Contents pages are searched for only within this many pages from the front, which bounds the
// cost of a scan on a long document.
constexpr int kMaxScanPages = 60;
constexpr int kScanWidth = 960;


// The patterns expect text already passed through normalizePDFOutlineCacheText, apart from blanks,
// which does that work. Those anchored at both ends describe a whole line; titleNumber and
// headingStart look only at its beginning.
struct patterns {
  RE2 blanks{R"(\s+)"};
  RE2 leaders{"[·•●▪▫。．…]+"};
  RE2 trailing{R"([\s.\-–—_]+$)"};
  // The title is matched as short as possible, so the separators before the page number stay out
  // of it: "1.2 Scope . 15" gives "1.2 Scope" and 15.
  RE2 plain{R"(^(.{2,160}?)[\s.\-–—_]{1,}\s*(\d{1,4})$)"};
  RE2 numbered{R"(^((?:第\s*)?(?:[一二三四五六七八九十百千万]+|\d+(?:\.\d+)*)[章节编篇部]?\s+.{1,140}?)\s+(\d{1,4})$)"};
  RE2 titleNumber{R"(^(?:第\s*)?(\d+(?:\.\d+)*|[一二三四五六七八九十百千万]+)[章节编篇部、.．\s])"};
  RE2 headingStart{R"(^(?:第\s*)?(?:[一二三四五六七八九十百千万]+|\d+(?:\.\d+)*|附录[A-ZＡ-Ｚ]?)[章节编篇部、.．\s])"};
  RE2 contents{R"((?i)^(目录|目\s*录|contents?|table of contents)$)"};
  RE2 figureList{R"((?i)^(图目录|表目录|图\s*目\s*录|表\s*目\s*录|figures?|tables?)$)"};
  RE2 pageLabel{R"(^第\s*\d+\s*页$)"};
  RE2 digits{R"(^\d+$)"};
};
const patterns& P() {
  // Built on first use and deliberately never deleted, so no destructor runs at exit while another
  // thread may still be matching.
  static const patterns* p = new patterns();
  return *p;
}

bool isContentsHeading(std::string_view line) { return RE2::FullMatch(line, P().contents); }

int clampLevel(int64_t level) { return static_cast<int>(std::clamp<int64_t>(level, 1, 6)); }

}  // namespace

// RE2's \s covers ASCII white space only, so a full-width space inside the text is not collapsed
// by the pattern.
std::string normalizePDFOutlineCacheText(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, P().blanks, " ");
  return std::string(core::TrimSpace(s));
}

std::string firstNonEmptyPDFOutline(const std::vector<std::string_view>& texts) {
  for (auto t : texts) {
    if (auto v = core::TrimSpace(t); !v.empty()) return std::string(v);
  }
  return "";
}

// Signatures are compared as whole strings, so changing a field, its format or the separators
// makes the stored ones differ and the caches be written again. Titles are normalised first, so a
// mere spacing change does not count as a new outline.
std::string buildPDFOutlineCacheSignature(const pdfium::DocumentInfo& info,
                                          const std::vector<filesys::PDFCustomOutlineItem>& custom,
                                          const pdfOutlineCacheResource& resource) {
  std::vector<std::string> outline, customs;
  for (size_t i = 0; i < info.Outline.size(); ++i) {
    const auto& it = info.Outline[i];
    // The position is part of each entry, and an unknown page is written as 0.
    outline.push_back(fmt::format("{}:{}:{}:{}:{}", i, core::TrimSpace(it.ID), normalizePDFOutlineCacheText(it.Title),
                                  it.PageNumber.value_or(0), it.Level));
  }
  for (const auto& c : custom) {
    customs.push_back(fmt::format("{}:{}:{}:{}:{}", core::TrimSpace(c.ID), normalizePDFOutlineCacheText(c.Title),
                                  c.PageNumber, c.Level, firstNonEmptyPDFOutline({c.UpdatedAt, c.CreatedAt})));
  }
  core::OrderedJson j;
  j["resourceId"] = resource.ID;
  j["fileName"] = firstNonEmptyPDFOutline({resource.FileName, resource.OriginalName, resource.Name});
  j["size"] = resource.Size;
  j["updatedAt"] = resource.UpdatedAt;
  j["pages"] = info.PageCount;
  j["outline"] = fmt::format("{}", fmt::join(outline, "|"));
  j["custom"] = fmt::format("{}", fmt::join(customs, "|"));
  auto text = core::TryEncodeJSON(j);
  return text ? *text : "";
}

std::vector<pdfium::OutlineItem> pdfOutlineCacheItemsToDocumentOutline(
    const std::vector<filesys::PDFOutlineCacheItem>& items, int page_count) {
  std::vector<pdfium::OutlineItem> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    pdfium::OutlineItem o;
    o.Title = normalizePDFOutlineCacheText(it.Title);
    if (o.Title.empty()) continue;
    // A page out of range leaves the item without a page but does not drop it. A page_count of 0
    // or less means the count is unknown, so there is no upper bound.
    if (it.PageNumber && *it.PageNumber >= 1 && (page_count <= 0 || *it.PageNumber <= page_count)) {
      o.PageNumber = static_cast<int>(*it.PageNumber);
    }
    o.ID = std::string(core::TrimSpace(it.ID));
    // The number is the position in the stored list, counting skipped items: a second item without
    // an ID becomes pdf-outline-cache-2 even if the first had no title.
    if (o.ID.empty()) o.ID = fmt::format("pdf-outline-cache-{}", i + 1);
    o.Level = clampLevel(it.Level);
    out.push_back(std::move(o));
  }
  return out;
}

// Reads one contents line into title, page and level, or returns nothing when it does not look
// like an entry. The callers use it both to extract entries and to test whether a line is
// complete.
std::optional<pdfTextOutlineEntry> parsePDFTextOutlineLine(std::string_view raw, int page_count) {
  std::string line(raw);
  // Runs of leader characters shrink to one dot before the length check, so a long dotted line
  // does not push an entry over 180 runes. "1.2 Scope......15" becomes "1.2 Scope.15".
  RE2::GlobalReplace(&line, P().leaders, ".");
  line = normalizePDFOutlineCacheText(line);
  const size_t runes = core::RuneCount(line);
  if (runes < 4 || runes > 180 || isContentsHeading(line) || RE2::FullMatch(line, P().pageLabel)) return std::nullopt;
  std::string title, page_text;
  if (!RE2::FullMatch(line, P().plain, &title, &page_text) &&
      !RE2::FullMatch(line, P().numbered, &title, &page_text)) {
    return std::nullopt;
  }
  const int page = std::stoi(page_text);  // at most four digits
  // The page count also weeds out ordinary text that ends in a number: "Budget 2021" is refused in
  // a 300-page document.
  if (page <= 0 || (page_count > 0 && page > page_count)) return std::nullopt;
  RE2::Replace(&title, P().trailing, "");
  title = normalizePDFOutlineCacheText(title);
  // Checked again after stripping, since the pattern may count a separator as part of a short
  // title: "A . 12" matches with the title "A ", which shrinks to one rune. A title of digits
  // alone, as in "12 34", is a row of numbers and not an entry.
  if (core::RuneCount(title) < 2 || RE2::FullMatch(title, P().digits)) return std::nullopt;
  pdfTextOutlineEntry e{title, page, 1};
  std::string number;
  // Depth comes from the dots in the leading number: "2.3.1 Scope" has two, so level 3. "3. Intro"
  // captures just "3" and stays at level 1, as do Chinese numerals.
  if (RE2::PartialMatch(title, P().titleNumber, &number) && number.find('.') != std::string::npos) {
    e.Level = std::min<int>(6, static_cast<int>(std::count(number.begin(), number.end(), '.')) + 1);
  }
  return e;
}

// Joins entries that wrap over several lines. A line that starts like a heading but has no page
// number waits in pending until a following line completes it. The result also holds lines that
// are not entries, so callers must parse it again.
std::vector<std::string> buildPDFTextOutlineLogicalLines(const std::vector<std::string>& lines, int page_count) {
  std::vector<std::string> out;
  std::string pending;
  for (const auto& raw : lines) {
    const std::string line = normalizePDFOutlineCacheText(raw);
    if (line.empty()) continue;
    const std::string joined = pending.empty() ? line : pending + " " + line;
    // The joined text is tried before the line alone. With "1.2 Methods and" pending, "materials
    // 15" would parse by itself and lose the first half of the title.
    if (parsePDFTextOutlineLine(joined, page_count)) {
      out.push_back(joined);
      pending.clear();
    } else if (parsePDFTextOutlineLine(line, page_count)) {
      out.push_back(line);
      pending.clear();
    } else if (RE2::PartialMatch(line, P().headingStart)) {
      // A new heading start takes the place of one still waiting for its page number.
      pending = line;
    } else if (!pending.empty() && core::RuneCount(line) <= 140 && !isContentsHeading(line)) {
      // Continuation text is added only while a heading is waiting; a contents heading or a line
      // over 140 runes ends the wait instead.
      pending += " " + line;
    } else {
      out.push_back(line);
      pending.clear();
    }
  }
  if (!pending.empty()) out.push_back(pending);
  return out;
}

namespace {

int countParseable(const std::vector<std::string>& lines, int page_count) {
  int n = 0;
  for (const auto& l : buildPDFTextOutlineLogicalLines(lines, page_count)) n += parsePDFTextOutlineLine(l, page_count).has_value();
  return n;
}

}  // namespace

std::vector<std::string> splitPDFTextOutlineLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the last line through when the text has no final newline; then start moves past
  // the end and the loop stops. Empty parts are dropped below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    if (auto l = normalizePDFOutlineCacheText(part); !l.empty()) out.push_back(std::move(l));
    start = end + 1;
  }
  return out;
}

// Rebuilds text lines from positioned rects: sorted from the highest top down, grouped by similar
// top, then ordered left to right within each group.
std::vector<std::string> buildPDFTextOutlineLinesFromRects(const std::vector<pdfium::PageTextRect>& rects) {
  struct ch {
    std::string text;
    double left, top, bottom;
  };
  std::vector<ch> chars;
  for (const auto& r : rects) {
    std::string t = normalizePDFOutlineCacheText(r.Text);
    if (t.empty()) continue;
    const pdfium::Bounds& b = r.PixelRect ? *r.PixelRect : r.PointRect;
    // A rect at exactly 0, 0 is treated as having no position and left out.
    if (b.Left == 0 && b.Top == 0) continue;
    chars.push_back({std::move(t), b.Left, b.Top, b.Bottom});
  }
  std::stable_sort(chars.begin(), chars.end(), [](const ch& a, const ch& b) {
    return a.top != b.top ? a.top > b.top : a.left < b.left;
  });
  struct group {
    double top;
    std::vector<const ch*> items;
  };
  std::vector<group> groups;
  for (const auto& c : chars) {
    // The tolerance grows with the rect's height but is at least 3: a height of 20 allows 11, a
    // height of 4 would give 2.2 and so gets 3.
    const double tolerance = std::max(3.0, 0.55 * std::max(2.0, std::abs(c.top - c.bottom)));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return std::abs(g.top - c.top) <= tolerance; });
    if (it == groups.end()) {
      groups.push_back({c.top, {&c}});
    } else {
      // The group's top moves halfway to each newcomer, 700 and 704 giving 702, so it follows a
      // slightly slanted line. Because the tops shift, the groups are sorted again afterwards.
      it->top = (it->top + c.top) / 2;
      // The groups point into chars, which must not grow or be reordered from here on.
      it->items.push_back(&c);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) { return a.top > b.top; });
  std::vector<std::string> out;
  for (auto& g : groups) {
    std::stable_sort(g.items.begin(), g.items.end(), [](const ch* a, const ch* b) { return a->left < b->left; });
    std::string line;
    for (const ch* c : g.items) {
      // A space goes between neighbouring rects; the contents pattern allows for this inside 目录.
      if (!line.empty()) line += ' ';
      line += c->text;
    }
    if (auto l = normalizePDFOutlineCacheText(line); !l.empty()) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> getPDFTextOutlineCandidateLines(const pdfium::PageText& text, int page_count) {
  auto plain = splitPDFTextOutlineLines(text.Text);
  auto boxes = buildPDFTextOutlineLinesFromRects(text.Rects);
  // The plain text is preferred. The lines rebuilt from rects replace it only if it yields fewer
  // than 3 entries and there are at least 3 rebuilt lines.
  const auto& chosen = countParseable(plain, page_count) < 3 && boxes.size() > 2 ? boxes : plain;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& l : chosen) {
    auto n = normalizePDFOutlineCacheText(l);
    // Exact repeats are dropped and the first position is kept.
    if (!n.empty() && seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

bool isPDFTextMainTocPage(const std::vector<std::string>& lines) {
  // The heading has to stand within the first 12 lines, so a mention of it further down does not
  // mark the page.
  for (size_t i = 0; i < lines.size() && i < 12; ++i) {
    const auto l = normalizePDFOutlineCacheText(lines[i]);
    if (isContentsHeading(l) && !RE2::FullMatch(l, P().figureList)) return true;
  }
  return false;
}

// Picks the best contents page among the given pages and collects its entries, together with those
// of directly following contents pages. Returns nothing when no page has at least 3 entries.
std::vector<pdfium::OutlineItem> extractPDFTextOutlineFromPages(const std::vector<pdfTextOutlinePage>& pages,
                                                                int page_count) {
  std::map<int, std::vector<pdfTextOutlineEntry>> entries;
  std::map<int, bool> main_toc;
  struct candidate {
    int page, score;
  };
  std::vector<candidate> candidates;
  for (const auto& p : pages) {
    if (p.Lines.empty()) continue;
    std::vector<pdfTextOutlineEntry> found;
    for (const auto& l : buildPDFTextOutlineLogicalLines(p.Lines, page_count)) {
      if (auto e = parsePDFTextOutlineLine(l, page_count)) found.push_back(std::move(*e));
    }
    const bool toc = isPDFTextMainTocPage(p.Lines);
    main_toc[p.PageNumber] = toc;
    int headings = 0;
    for (const auto& l : p.Lines) headings += isContentsHeading(normalizePDFOutlineCacheText(l));
    if (found.size() >= 3) {
      // A contents heading near the top is worth almost three entries: 5 entries with one such
      // heading score 15 + 1 + 8 = 24 and beat a page of 7 entries without a heading, at 21.
      const int score = 3 * static_cast<int>(found.size()) + headings + (toc ? 8 : 0);
      if (score > 8) candidates.push_back({p.PageNumber, score});
    }
    // Pages with only one or two entries are stored as well, because a continuation page needs
    // just 2.
    if (!found.empty()) entries[p.PageNumber] = std::move(found);
  }
  if (candidates.empty()) return {};
  // The comparison puts the higher score first, hence min_element; on a tie the earlier page wins.
  const candidate best = *std::min_element(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    return a.score != b.score ? a.score > b.score : a.page < b.page;
  });
  std::vector<pdfTextOutlineEntry> collected;
  for (int k = best.page; (page_count <= 0 || k <= page_count) && k <= best.page + 4; ++k) {
    // A page that was not given reads as false here and ends the run. So does a best page without
    // a contents heading, in which case its own entries are taken below.
    if (!main_toc[k]) break;
    const auto& es = entries[k];
    if (k > best.page && es.size() < 2) break;
    collected.insert(collected.end(), es.begin(), es.end());
  }
  if (collected.empty()) collected = entries[best.page];
  std::vector<pdfium::OutlineItem> out;
  std::set<std::pair<std::string, int>> seen;
  for (const auto& e : collected) {
    // The same title on two different pages is kept twice; only a repeat of both title and page is
    // dropped.
    if (!seen.insert({e.Title, e.PageNumber}).second) continue;
    out.push_back({fmt::format("pdf-outline-text-{}-{}", best.page, out.size() + 1), e.Title, e.PageNumber, e.Level});
  }
  return out;
}

core::Result<std::vector<pdfium::OutlineItem>> extractPDFTextOutline(const core::Context& ctx,
                                                                     pdfium::Service& engine, int page_count,
                                                                     const pdfOutlineCacheResource& resource) {
  if (page_count <= 0 || core::TrimSpace(resource.ID).empty()) return std::vector<pdfium::OutlineItem>{};
  std::vector<pdfTextOutlinePage> pages;
  for (int p = 1; p <= std::min(page_count, kMaxScanPages); ++p) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto text = engine.GetPageText(resource.ID, resource.File, p, kScanWidth);
    // A page whose text cannot be read is skipped and the scan goes on; only the context's end
    // fails it.
    if (!text) continue;
    pages.push_back({p, getPDFTextOutlineCandidateLines(*text, page_count)});
    // All pages read so far are judged again after each new one, and the scan stops as soon as
    // they give 3 items, which spares reading the rest.
    auto outline = extractPDFTextOutlineFromPages(pages, page_count);
    if (outline.size() >= 3) return outline;
  }
  return extractPDFTextOutlineFromPages(pages, page_count);
}

core::Status persistPDFOutlineCacheForDocument(const core::Context& ctx, pdfium::Service& engine,
                                               pdfium::DocumentInfo* info, const pdfOutlineCacheResource& resource) {
  if (!info || core::TrimSpace(resource.ID).empty()) return {};
  auto load = [&]() -> core::Result<filesys::PDFOutlineState> {
    auto s = filesys::LoadPDFOutlineState(resource.ID);
    if (s) return s;
    // Only a sidecar that is not there counts as empty; one that cannot be read is kept.
    std::error_code ec;
    // A failing existence check counts as unreadable too, so a sidecar that may exist is not
    // overwritten with an empty one.
    if (fs::exists(filesys::PDFOutlineStatePath(resource.ID), ec) || ec) return core::Fail(s.error());
    filesys::PDFOutlineState fresh;
    fresh.SchemaVersion = 1;
    fresh.ResourceID = resource.ID;
    fresh.CustomOutline.emplace();
    return fresh;
  };
  // A sidecar that cannot be read still lets the reply show an outline; only the write is
  // skipped.
  auto before = load();
  const std::optional<core::Error> unreadable = before ? std::nullopt : std::optional(before.error());
  if (!before) before = filesys::PDFOutlineState{};
  const auto custom = [](const filesys::PDFOutlineState& s) {
    return s.CustomOutline ? *s.CustomOutline : std::vector<filesys::PDFCustomOutlineItem>{};
  };

  bool from_text = false;
  // Only a cache made from a text scan is of use here; one that was filled from a built-in outline
  // does not answer what the text holds.
  if (info->Outline.empty() && before->OutlineCache && before->OutlineCache->IncludeTextScan) {
    const auto& cache = *before->OutlineCache;
    auto items = pdfOutlineCacheItemsToDocumentOutline(cache.Items.value_or(std::vector<filesys::PDFOutlineCacheItem>{}),
                                                       info->PageCount);
    if (!items.empty()) {
      info->Outline = std::move(items);
      from_text = true;
    } else if (cache.Signature == buildPDFOutlineCacheSignature(*info, custom(*before), resource)) {
      return {};  // scanned before and nothing found, with nothing changed since
    }
  }
  if (info->Outline.empty()) {
    auto scanned = extractPDFTextOutline(ctx, engine, info->PageCount, resource);
    if (scanned && !scanned->empty()) info->Outline = std::move(*scanned);
    // Found or not, the result of this scan is what the cache remembers.
    from_text = true;
  }

  std::vector<filesys::PDFOutlineCacheItem> items;
  for (const auto& o : info->Outline) {
    filesys::PDFOutlineCacheItem it;
    it.Title = normalizePDFOutlineCacheText(o.Title);
    if (it.Title.empty()) continue;
    it.ID = std::string(core::TrimSpace(o.ID));
    // Same rule as when reading the cache: an invalid page is left unset and the item stays.
    if (o.PageNumber && *o.PageNumber > 0 && (info->PageCount <= 0 || *o.PageNumber <= info->PageCount)) {
      it.PageNumber = *o.PageNumber;
    }
    it.Level = clampLevel(o.Level);
    if (from_text) it.Source = "text";
    items.push_back(std::move(it));
  }

  // Comes after the outline has been placed in info, so the caller can show it although the error
  // is returned.
  if (unreadable) return core::Fail(*unreadable);

  // Read, changed and written under the PDF's lock: a custom outline saved meanwhile
  // stays, and the signature covers the one that is stored.
  auto lock = filesys::LockPDFState(resource.ID);
  auto state = load();
  if (!state) return core::Fail(state.error());
  // Uses the custom items just loaded under the lock, not those of the earlier read, which may be
  // out of date by now.
  const std::string signature = buildPDFOutlineCacheSignature(*info, custom(*state), resource);
  // Nothing has changed, so the file is not rewritten.
  if (state->OutlineCache && state->OutlineCache->Signature == signature) return {};
  filesys::PDFOutlineCache cache;
  cache.SchemaVersion = 1;
  cache.Signature = signature;
  cache.IncludeTextScan = from_text;
  cache.Items = std::move(items);
  state->OutlineCache = std::move(cache);
  state->ResourceID = resource.ID;
  state->UpdatedAt.clear();  // the save stamps it
  return filesys::SavePDFOutlineState(std::move(*state));
}

core::Status preparePDFOutlineCacheForResource(const core::Context& ctx, pdfium::Service& engine,
                                               const pdfOutlineCacheResource& resource) {
  if (core::TrimSpace(resource.ID).empty() || resource.Kind != "pdf") return {};
  auto info = engine.GetDocumentInfo(resource.ID, resource.File);
  if (!info) return core::Fail(info.error());
  // The info is local, so the outline filled into it is discarded; the call is made for the cache
  // it writes.
  return persistPDFOutlineCacheForDocument(ctx, engine, &*info, resource);
}

}  // namespace tarnwick::outline
