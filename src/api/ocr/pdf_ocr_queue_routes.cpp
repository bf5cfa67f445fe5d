/*
 * Answers the viewer's OCR queue requests as JSON by combining the text index, which knows a PDF's
 * hash and page count, with the shared OCR scheduler, which holds the jobs. Scheduling decodes the
 * body, fills gaps from the query, reduces the request to a page list and a priority, then
 * enqueues one job per page. Status reads the index first and restarts pending work only when the
 * scheduler has nothing queued or running for the PDF. The scheduler's snapshots and cancelling go
 * by the PDF's hash, so those handlers get it from the index first.
 */
#include "api/ocr/pdf_ocr_queue_routes.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "api/ocr/pdf_ocr_progress.h"
#include "api/ocr/request_body.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/routes.h"
#include "core/json_fields.h"
#include "core/unicode.h"
#include "filesys/resource_files.h"
#include "pdfindex/page_text_index.h"
#include "pdfindex/text_index_db.h"
#include "pdfocr/ocr_need.h"

namespace tarnwick::api {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::OrderedJson snapshotJSON(const std::string& hash) {
  core::OrderedJson j;
  to_json(j, pdfocr::Snapshot(Services().ocr_scheduler, hash));
  return j;
}

bool acceptedState(const std::string& state) {
  return state == "queued" || state == "reprioritized" || state == "running";
}

}  // namespace

core::Result<pdfOCRScheduleRequest> pdfOCRScheduleRequestFromJSON(const core::Json& j) {
  pdfOCRScheduleRequest r;
  if (auto st = core::ReadInt(j, "centerPage", r.CenterPage); !st) return core::Fail(st.error());
  if (auto st = core::ReadInt(j, "radius", r.Radius); !st) return core::Fail(st.error());
  if (auto st = core::ReadBool(j, "all", r.All); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(j, "reason", r.Reason); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(j, "priority", r.Priority); !st) return core::Fail(st.error());
  if (auto st = core::ReadBool(j, "background", r.Background); !st) return core::Fail(st.error());
  // A missing or null list is no error and leaves Pages empty, since the pages may also come from
  // the centre page or from "all".
  if (const core::Json* pages = core::FindKeyFold(j, "pages"); pages && !pages->is_null()) {
    if (!pages->is_array()) return core::WrongJSONType(*pages, "pages", "[]int");
    for (const core::Json& p : *pages) {
      int64_t v = 0;
      // Wrapped in a one-field object so that ReadInt, which looks a value up by key, can check a
      // bare list element. A null element is refused here whatever ReadInt makes of it.
      const core::Json one = {{"pages", p}};
      if (auto st = core::ReadInt(one, "pages", v); !st || p.is_null()) {
        return core::WrongJSONType(p, "pages", "int");
      }
      r.Pages.push_back(v);
    }
  }
  return r;
}

std::vector<int> normalizePDFOCRSchedulePages(int page_count, const pdfOCRScheduleRequest& req) {
  // The set merges the three sources, listed pages, all pages and the span around the centre, and
  // gives the ascending order without repeats.
  std::set<int> pages;
  if (page_count <= 0) return {};
  auto add = [&](int64_t p) {
    if (p >= 1 && p <= page_count) pages.insert(static_cast<int>(p));
  };
  for (int64_t p : req.Pages) add(p);
  if (req.All) {
    for (int p = 1; p <= page_count; ++p) pages.insert(p);
  }
  // A centre of 3 with radius 2 in a 4-page document adds 3, then 2 and 4, then 1; page 5 is
  // dropped by add.
  if (req.CenterPage > 0) {
    add(req.CenterPage);
    // Beyond the page count every step lands outside the document.
    const int64_t radius = std::min<int64_t>(req.Radius, page_count);
    for (int64_t d = 1; d <= radius; ++d) {
      add(req.CenterPage - d);
      // A centre beyond the last page has no page after it (and may be near the integer
      // limit, where the sum would overflow).
      if (req.CenterPage <= page_count) add(req.CenterPage + d);
    }
  }
  return {pages.begin(), pages.end()};
}

int pdfOCRPriorityFromRequest(const pdfOCRScheduleRequest& req) {
  std::string word = core::TrimLower(req.Priority);
  // The reason counts only when the priority is blank. An unknown priority word does not fall back
  // to it: "urgent" with the reason "search" gives 20, or 90 for a background request, not 40.
  if (word.empty()) word = core::TrimLower(req.Reason);
  if (word == "current" || word == "visible" || word == "viewport") return 0;
  if (word == "near" || word == "around" || word == "neighbor") return 10;
  if (word == "user" || word == "click" || word == "manual" || word == "selection") return 20;
  if (word == "search") return 40;
  if (word == "background") return 90;
  return req.Background ? 90 : 20;
}

void handlePDFOCRSchedulePost(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  auto& index = *Services().text_index;
  auto meta = index.EnsureDocument(c.ctx, t->res.ID, t->file);
  if (!meta) return c.JSON(500, http::ErrorBody(meta.error().text()));
  auto req = bindRecordOr400<pdfOCRScheduleRequest>(c, pdfOCRScheduleRequestFromJSON, false);
  if (!req) return;
  // The query fills only what the body left out, so a value in the body wins; a centre or radius
  // below 1 counts as left out.
  if (req->CenterPage < 1) req->CenterPage = positiveQueryInt(c, "centerPage");
  if (req->Radius < 1) req->Radius = positiveQueryInt(c, "radius");
  if (req->Reason.empty()) req->Reason = std::string(core::TrimSpace(c.req.Query("reason")));
  if (req->Priority.empty()) req->Priority = std::string(core::TrimSpace(c.req.Query("priority")));

  core::OrderedJson body;
  body["ok"] = true;
  body["meta"] = pdfindex::ToJSON(*meta);
  core::OrderedJson scheduled = core::OrderedJson::array();
  // The gate job carries just the reason and the resource, enough to ask whether such work may run
  // now. A refusal is no error for the client: it still gets 202, with an empty list and the
  // current queue.
  pdfocr::Job gate = pdfocr::reasonOnlyJob(req->Reason);
  gate.ResourceID = t->res.ID;
  if (!pdfocr::pdfOCRJobAllowedNow(gate)) {
    body["scheduled"] = std::move(scheduled);
    body["ocrQueue"] = snapshotJSON(meta->PDFHash);
    return c.JSON(202, body);
  }

  const std::vector<int> pages = normalizePDFOCRSchedulePages(meta->PageCount, *req);
  const int base = pdfOCRPriorityFromRequest(*req);
  std::string reason(core::TrimSpace(req->Reason));
  if (reason.empty()) reason = "visible";
  const bool mixed = pdfocr::pdfOCRJobRequestsMixedPageRecognition(pdfocr::reasonOnlyJob(reason));
  // Each page's answer in page order; the mixed-page check reads (and may index) the page,
  // so it runs before the marks take the index's write lock.
  std::vector<std::string> states(pages.size());
  std::vector<int> wanted;
  wanted.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const int page = pages[i];
    if (mixed) {
      // Leaving early keeps the pages already checked in wanted; the rest have an empty state and
      // do not appear in the reply.
      if (c.ctx.Done()) break;
      auto read = index.ReadPageTextIndex(c.ctx, t->res.ID, t->file, page);
      if (read.err || !pdfocr::pdfPageNeedsMixedPageOCR(Services().engine.get(), t->res.ID, t->file, page,
                                                         read.status, read.index)) {
        states[i] = "skipped";
        continue;
      }
    }
    wanted.push_back(page);
  }
  // The enqueues run inside the one transaction of the queued marks: a job that a worker
  // finishes at once cannot store its result before its page's mark goes in.
  size_t at = 0;
  (void)index.MarkOCRQueuedPages(c.ctx, t->res.ID, t->file, wanted, [&](int page) {
    while (pages[at] != page) ++at;
    if (c.ctx.Done()) return false;  // the client is gone: the rest would be queued for nobody
    int priority = base;
    // With base 0 only the centre page keeps 0; the others get 10 plus their index in the page
    // list. For pages 4, 5 and 6 around centre 5 that is 10, 0 and 12.
    if (req->CenterPage >= 1 && page != req->CenterPage && base == 0) priority = 10 + static_cast<int>(at);
    pdfocr::Job job;
    job.ResourceID = t->res.ID;
    job.PDFPath = t->file.string();
    job.PDFHash = meta->PDFHash;
    job.Page = page;
    job.Priority = priority;
    job.Reason = reason;
    states[at] = pdfocr::Enqueue(Services().ocr_scheduler, std::move(job));
    // True only for an accepted job of priority 20 or better. Search and background jobs are
    // enqueued all the same but answer false, and so does a page whose index of 11 or more takes
    // it past 20.
    return priority <= 20 && acceptedState(states[at]);
  });
  for (size_t i = 0; i < pages.size(); ++i) {
    // An empty state means the page was never reached because the client had gone.
    if (!states[i].empty()) scheduled.push_back({{"page", pages[i]}, {"state", states[i]}});
  }
  body["scheduled"] = std::move(scheduled);
  body["ocrQueue"] = snapshotJSON(meta->PDFHash);
  c.JSON(202, body);
}

void handlePDFOCRCancelPost(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  auto meta = Services().text_index->EnsureDocument(c.ctx, t->res.ID, t->file);
  if (!meta) return c.JSON(500, http::ErrorBody(meta.error().text()));
  // Cancelling goes by content hash, not by resource id; the snapshot is taken afterwards so that
  // the reply shows the queue as it stands after the cancel.
  const int cancelled = pdfocr::Cancel(Services().ocr_scheduler, meta->PDFHash);
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = t->res.ID;
  body["cancelled"] = cancelled;
  body["ocrQueue"] = snapshotJSON(meta->PDFHash);
  c.JSON(200, body);
}

void handlePDFOCRActivityPost(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  struct activity {
    std::string Reason;
    int64_t DurationMs = 0;
  };
  auto req = bindRecordOr400<activity>(
      c,
      [](const core::Json& j) -> core::Result<activity> {
        activity a;
        if (auto st = core::ReadText(j, "reason", a.Reason); !st) return core::Fail(st.error());
        if (auto st = core::ReadInt(j, "durationMs", a.DurationMs); !st) return core::Fail(st.error());
        return a;
      },
      false);
  if (!req) return;
  // The body's duration wins, then the query's, then 1200 ms; zero and negative values count as
  // not given.
  int64_t ms = req->DurationMs > 0 ? req->DurationMs : positiveQueryInt(c, "durationMs");
  if (ms <= 0) ms = 1200;
  // The scheduler caps a pause at 10 s; capping first keeps the milliseconds in range.
  ms = std::min<int64_t>(ms, 10'000);
  std::string reason(core::TrimSpace(req->Reason));
  if (reason.empty()) reason = std::string(core::TrimSpace(c.req.Query("reason")));
  if (reason.empty()) reason = "interactive";
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = res->ID;
  core::OrderedJson q;
  to_json(q, pdfocr::MarkInteractive(Services().ocr_scheduler, reason, std::chrono::milliseconds(ms)));
  body["ocrQueue"] = std::move(q);
  c.JSON(202, body);
}

void handlePDFOCRStatusGet(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  pdfindex::Service::IndexStatusResult partial;
  // The partial result is passed along so that an error reply can still carry the Meta.
  auto r = Services().text_index->IndexStatus(c.ctx, t->res.ID, t->file, &partial);
  if (!r) {
    core::OrderedJson body;
    body["ok"] = false;
    body["meta"] = pdfindex::ToJSON(partial.meta);
    body["error"] = r.error().text();
    return c.JSON(500, body);
  }
  auto snapshot = pdfocr::Snapshot(Services().ocr_scheduler, r->meta.PDFHash);
  std::optional<std::vector<int>> resumed;
  // Work that is still queued or running is left to finish: frequent status polls would otherwise
  // keep enqueuing jobs.
  if (r->status.PendingPages > 0 && snapshot.Queued == 0 && snapshot.Running == 0) {
    const int64_t page = positiveQueryInt(c, "page");
    // Capped before the cast, as a larger value would not fit an int; without a page the search
    // for pending pages starts at page 1.
    const int current = page > 0 ? static_cast<int>(std::min<int64_t>(page, INT32_MAX)) : 1;
    resumed = resumePDFOCRProgress(c.ctx, t->res.ID, t->file, current, r->meta);
    // Taken again because the first snapshot predates the jobs just enqueued.
    if (resumed && !resumed->empty()) snapshot = pdfocr::Snapshot(Services().ocr_scheduler, r->meta.PDFHash);
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["meta"] = pdfindex::ToJSON(r->meta);
  body["indexStatus"] = pdfindex::ToJSON(r->status);
  core::OrderedJson q;
  to_json(q, snapshot);
  body["ocrQueue"] = std::move(q);
  // Null means that no resume was tried or that it found nothing to do; an empty list means that
  // pages were tried and none was accepted.
  if (resumed) {
    body["resumedOcrPages"] = *resumed;
  } else {
    body["resumedOcrPages"] = nullptr;
  }
  c.JSON(200, body);
}

}  // namespace tarnwick::api
