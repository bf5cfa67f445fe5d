/*
 * Runs automatic outline jobs for PDFs and saves the outline the user confirms. Generate creates a
 * job in a shared registry, cancels the PDF's earlier ones and starts the pipeline; the client
 * then polls or cancels by job id, getting the same reply shape each time. Confirm takes the items
 * from the body or else from the job's draft, normalizes them and writes them into the PDF's
 * stored state in a revision-checked transaction. The registry and its services are built on first
 * use, under a mutex, and shared by the handlers.
 */
#include "api/outline/outline_routes.h"

#include <mutex>

#include "api/ocr/request_body.h"
#include "api/pdf/pdfium_routes.h"
#include "api/resources/pdf_state_transaction.h"
#include "api/shell/routes.h"
#include "api/shell/workspace_events.h"
#include "core/unicode.h"
#include "filesys/logged_ops.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "outline/locating.h"
#include "outline/pipeline.h"
#include "outline/work_files.h"

namespace tarnwick::api {

namespace {

using outline::pdfAutoOutlineJobRegistry;

// The registry and the services its pipelines read; replaced only by tests.
struct outlineJobs {
  // Members are destroyed in reverse order, so the registry goes before the services it was built
  // from.
  outline::pdfAutoOutlineServices services;
  std::unique_ptr<pdfAutoOutlineJobRegistry> registry;
};

std::mutex g_jobs_mu;
std::shared_ptr<outlineJobs> g_jobs;  // guarded by g_jobs_mu

// Takes no lock itself; both callers hold g_jobs_mu.
std::shared_ptr<outlineJobs> makeJobs(std::shared_ptr<outline::pdfAutoOutlineClock> clock) {
  auto jobs = std::make_shared<outlineJobs>();
  jobs->services =
      outline::pdfAutoOutlineServicesFor(Services().engine, Services().text_index, Services().ocr_scheduler);
  jobs->registry = std::make_unique<pdfAutoOutlineJobRegistry>(Services().ocr_scheduler,
                                                               jobs->services.releaseDocument, std::move(clock));
  return jobs;
}

// The returned copy keeps the registry and services alive for its holder, even if g_jobs is
// replaced in the meantime.
std::shared_ptr<outlineJobs> currentJobs() {
  std::lock_guard lock(g_jobs_mu);
  if (!g_jobs) g_jobs = makeJobs(outline::systemPDFAutoOutlineClock());
  return g_jobs;
}

core::OrderedJson jobReply(const outline::pdfAutoOutlineJobSnapshot& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  core::OrderedJson snapshot;
  to_json(snapshot, s);
  j["job"] = std::move(snapshot);
  j["jobId"] = s.JobID;
  j["status"] = s.Status;
  j["step"] = s.Step;
  j["progress"] = s.Progress;
  j["message"] = s.Message;
  j["error"] = s.Error;
  j["needOCR"] = s.NeedOCR;
  j["ocrTotal"] = s.OCRTotal;
  j["ocrReady"] = s.OCRReady;
  j["ocrErrors"] = s.OCRErrors;
  // The queue, the draft and the warnings are written as null when there are none, so a client
  // finds the same keys in each reply.
  if (s.OCRQueue) {
    core::OrderedJson q;
    to_json(q, *s.OCRQueue);
    j["ocrQueue"] = std::move(q);
  } else {
    j["ocrQueue"] = nullptr;
  }
  if (s.Draft) {
    core::OrderedJson d;
    to_json(d, *s.Draft);
    j["draft"] = std::move(d);
  } else {
    j["draft"] = nullptr;
  }
  j["warnings"] = s.Warnings.empty() ? core::OrderedJson(nullptr) : core::OrderedJson(s.Warnings);
  j["startedAt"] = s.StartedAt;
  j["updatedAt"] = s.UpdatedAt;
  return j;
}

// The job of the route's ids; nothing after answering 404.
std::shared_ptr<outline::pdfAutoOutlineJob> jobOr404(http::Context& c) {
  auto job = pdfAutoOutlineJobs().getPDFAutoOutlineJob(core::TrimSpace(c.req.Param("jobId")),
                                                       core::TrimSpace(c.req.Param("id")));
  if (!job) c.JSON(404, http::ErrorBody("outline job not found"));
  return job;
}

struct confirmBody {
  std::string JobID;
  std::vector<outline::pdfAutoOutlineDraftItem> Items;
  std::string BaseRevision;
};

core::Result<confirmBody> confirmBodyFromJSON(const core::Json& j) {
  confirmBody b;
  // A missing or null text stays empty and is no error; a value of another type is.
  auto text = [&](const char* key, std::string& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return core::Fail(std::string("json: \"") + key + "\" must be a string", std::string(core::kInvalid));
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text("jobId", b.JobID); !st) return core::Fail(st.error());
  if (auto st = text("baseRevision", b.BaseRevision); !st) return core::Fail(st.error());
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail("json: \"items\" must be a list", std::string(core::kInvalid));
    // One unreadable item refuses the whole list, so an outline is never confirmed with entries
    // silently dropped here.
    for (const core::Json& item : *it) {
      auto d = outline::readPDFAutoOutlineDraftItem(item);
      if (!d) return core::Fail(d.error());
      b.Items.push_back(std::move(*d));
    }
  }
  return b;
}

// The first of the texts that is not blank, trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (const std::string_view s = core::TrimSpace(t); !s.empty()) return std::string(s);
  }
  return {};
}

// A stored core state that exists but cannot be read: confirming must not replace it.
std::optional<core::Error> unreadableStoredState(const core::Context& ctx, std::string_view id) {
  auto stored = filesys::LoadPDFStateWithContext(ctx, id);
  // A PDF without stored state is fine, as confirming will create the first one. Any other load
  // error is returned, for instance a damaged file.
  if (stored || stored.error().Has(core::kNotExist)) return std::nullopt;
  return stored.error();
}

}  // namespace

outline::pdfAutoOutlineJobRegistry& pdfAutoOutlineJobs() { return *currentJobs()->registry; }

void resetPDFAutoOutlineJobsForTest(std::shared_ptr<outline::pdfAutoOutlineClock> clock) {
  std::shared_ptr<outlineJobs> old;
  {
    std::lock_guard lock(g_jobs_mu);
    old = std::move(g_jobs);
    g_jobs = makeJobs(clock ? std::move(clock) : outline::systemPDFAutoOutlineClock());
  }
  // Called after the lock is released, so callers of currentJobs() are not held up by the shutdown
  // and already get the new set.
  if (old) old->registry->Shutdown();
}

std::optional<outline::pdfAutoOutlineDraft> findPDFAutoOutlineDraft(std::string_view job_id,
                                                                    std::string_view resource_id,
                                                                    std::string_view pdf_hash) {
  // A job still in the registry wins; the draft file, found by the PDF's hash, serves when the job
  // is unknown or has no draft yet.
  if (auto job = pdfAutoOutlineJobs().getPDFAutoOutlineJob(job_id, resource_id)) {
    if (auto s = job->snapshotForResponse(); s.Draft) return *s.Draft;
  }
  return outline::readPDFAutoOutlineDraftFile(pdf_hash, resource_id);
}

void handlePDFAutoOutlineGeneratePost(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  auto body = bindRecordOr400<outline::pdfAutoOutlineGenerateRequest>(c, outline::readPDFAutoOutlineGenerateRequest,
                                                                      false);
  if (!body) return;
  const auto request = outline::normalizePDFAutoOutlineRequest(std::move(*body));
  // Fetched once, so that the services copied into the pipeline and the registry that runs it
  // belong to the same set.
  auto jobs = currentJobs();
  auto& registry = *jobs->registry;
  std::shared_ptr<outline::pdfAutoOutlineJob> job;
  {
    // Two generates racing for one PDF would each cancel the other's new job; one at a
    // time, the last one started is the one that runs.
    static std::mutex starting;
    std::lock_guard lock(starting);
    job = registry.newPDFAutoOutlineJob(t->res.ID, "准备目录标题...");
    // The new job's id is passed as the one to spare. Creating it first and cancelling afterwards
    // is what makes the latest request win.
    registry.cancelRunningPDFAutoOutlineJobsForResource(t->res.ID, job->id());
  }
  registry.monitorPDFAutoOutlineClient(job);
  // The pipeline keeps its own copy of the services (shared handles), not the registry.
  registry.runPDFAutoOutlineJob(
      job, t->file, [svc = jobs->services, rid = t->res.ID, file = t->file, request](outline::pdfAutoOutlineJob& j) {
        outline::runPDFAutoOutlineJob(svc, j, rid, file, request,
                                      outline::pdfAutoOutlineAIStagesFor(outline::pdfAutoOutlineAILimiters()));
      });
  c.JSON(202, jobReply(job->snapshotForResponse()));
}

void handlePDFAutoOutlineJobGet(http::Context& c) {
  auto job = jobOr404(c);
  if (!job) return;
  job->markClientSeen();
  c.JSON(200, jobReply(job->snapshotForResponse()));
}

void handlePDFAutoOutlineJobCancelPost(http::Context& c) {
  auto job = jobOr404(c);
  if (!job) return;
  pdfAutoOutlineJobs().cancelPDFAutoOutlineJob(*job);
  // The snapshot follows the cancel, so the reply shows the state the cancel left.
  c.JSON(200, jobReply(job->snapshotForResponse()));
}

void handlePDFAutoOutlineConfirmPost(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  auto body = bindRecordOr400<confirmBody>(c, confirmBodyFromJSON, false);
  if (!body) return;
  const auto& row = t->res;
  auto meta = Services().text_index->EnsureDocument(c.ctx, row.ID, t->file);
  if (!meta) return c.JSON(500, http::ErrorBody(meta.error().text()));
  std::vector<outline::pdfAutoOutlineDraftItem> items = std::move(body->Items);
  // Items in the body win, since they may hold the user's edits; the stored draft is looked up
  // only when the body has none.
  if (items.empty()) {
    if (auto draft = findPDFAutoOutlineDraft(core::TrimSpace(body->JobID), row.ID, meta->PDFHash)) {
      items = std::move(draft->Items);
    }
  }
  auto entries = outline::normalizeConfirmedAutoOutlineItems(items, meta->PageCount);
  // Tested after normalizing, so a list whose items were all dropped is refused as well, and an
  // existing outline is not replaced by an empty one.
  if (entries.empty()) return c.JSON(400, http::ErrorBody("auto outline draft is empty"));
  // An early check that answers before a transaction is started; the one inside the mutation is
  // the one that counts.
  if (auto err = unreadableStoredState(c.ctx, row.ID)) return c.JSON(500, http::ErrorBody(err->text()));

  auto mutation = [&](PDFState& s) -> core::Status {
    // Checked again under the state lock the transaction holds.
    if (auto err = unreadableStoredState(c.ctx, row.ID)) return core::Fail(*err);
    // The mutation can run once per attempt, so it copies entries instead of moving them; the
    // reply may need them too. Names already in the state are kept, and the row only fills blank
    // ones: a blank state name with the row name "Report" gives "Report".
    s.ResourceID = row.ID;
    s.Name = firstNonBlank({s.Name, row.Name, row.OriginalName, "PDF"});
    s.FileName = firstNonBlank({s.FileName, row.FileName});
    s.OriginalName = firstNonBlank({s.OriginalName, row.OriginalName});
    s.CustomOutline = entries;
    return {};
  };
  const std::string given(core::TrimSpace(body->BaseRevision));
  pdfannot::TransactionResult result;
  // Without a base the confirmation applies to whatever state is current: a writer that
  // slips in between the revision read and the save only makes it read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read anew on each attempt, because after a conflict the earlier revision is out of date.
    const std::string base = given.empty() ? filesys::CurrentPDFStateRevision(row.ID) : given;
    result = applyPDFStateTransaction(c.ctx, base, mutation, row);
    // A base given by the client gets a single attempt: retrying could not help, and the conflict
    // must reach the client. Without one, only a revision conflict is retried, and a third
    // conflict falls through to the error reply.
    if (!given.empty() || !result.Error || !pdfannot::IsRevisionConflict(*result.Error)) break;
  }
  if (result.Error) {
    // The helper returns false when it has not answered, and only then is the plain 500 sent.
    if (!respondPDFStateTransactionError(c, result, row)) c.JSON(500, http::ErrorBody(result.Error->text()));
    return;
  }
  auto fresh = loadPDFStateForResponse(c.ctx, row);
  // Published only once the save has succeeded, so a listener that reloads finds the new outline.
  publish("relation-updated", row.ID);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  core::OrderedJson stored = core::OrderedJson::array();
  // The reply prefers the outline as read back from the stored state, and falls back to the
  // confirmed entries when the reload failed or holds no outline.
  const auto& kept = fresh && fresh->CustomOutline ? *fresh->CustomOutline : entries;
  for (const auto& item : kept) stored.push_back(filesys::ToJSON(item));
  reply["items"] = std::move(stored);
  reply["state"] = nullptr;
  reply["revision"] = filesys::CurrentPDFStateRevision(row.ID);
  // The save has already succeeded, so a failed reload is still answered with 200, leaving the
  // state null.
  if (!fresh) return c.JSON(200, reply);
  c.String(200, "application/json; charset=utf-8", filesys::EncodeJSONWithPDFState(std::move(reply), "state", *fresh));
}

}  // namespace tarnwick::api
