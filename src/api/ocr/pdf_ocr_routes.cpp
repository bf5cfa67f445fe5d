/*
 * Stores OCR text for one page of a PDF, or queues a job to produce it. Both handlers first
 * resolve the PDF, page and Meta, then bind the body and compare its base revision with that Meta,
 * so nothing is written for a bad page or a stale client. Each helper that fails has already sent
 * the reply, and the handler just returns. Text from the client goes to the index with metadata on
 * its origin; a failed store marks the index dirty before the error is answered.
 */
#include "api/ocr/pdf_ocr_routes.h"

#include <limits>

#include "api/ocr/request_body.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/routes.h"
#include "core/unicode.h"
#include "filesys/resource_files.h"
#include "pdfindex/cache.h"
#include "pdfindex/json_fields.h"
#include "pdfocr/ocr_items.h"
#include "pdfocr/page_job.h"

namespace tarnwick::api {

namespace {

namespace fs = std::filesystem;
using pdfindex::Meta;

// The Meta is optional because a PDF that could not be indexed has none to report.
core::OrderedJson failure(const Meta* meta, std::string_view error) {
  core::OrderedJson o;
  o["ok"] = false;
  if (meta) o["meta"] = pdfindex::ToJSON(*meta);
  o["error"] = std::string(error);
  return o;
}

// The PDF, the page and the PDF's Meta; nothing when the reply has been given.
struct PageTarget {
  index::Resource res;
  fs::path file;
  int page = 0;
  Meta meta;
};
std::optional<PageTarget> resolvePage(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return std::nullopt;
  const auto page = parsePositiveInt(c.req.Param("pageNumber"));
  // Checked while the number is still wide, because the later cast to int would change a larger
  // value.
  if (!page || *page > std::numeric_limits<int>::max()) {
    c.JSON(400, http::ErrorBody("invalid pageNumber"));
    return std::nullopt;
  }
  PageTarget t{*res, filesys::GetResourcePath(res->Kind, res->FileName), static_cast<int>(*page), {}};
  auto meta = Services().text_index->EnsureDocument(c.ctx, t.res.ID, t.file);
  if (!meta) {
    c.JSON(500, failure(nullptr, meta.error().text()));
    return std::nullopt;
  }
  t.meta = *meta;
  // A page the PDF does not have would leave rows and files for nothing.
  if (t.page > t.meta.PageCount) {
    c.JSON(400, http::ErrorBody("invalid pageNumber"));
    return std::nullopt;
  }
  return t;
}

bool revisionCurrent(http::Context& c, std::string_view base, const Meta& meta) {
  const std::string_view r = core::TrimSpace(base);
  // Either of the two hashes is accepted as the revision, while a blank one is refused. The 409
  // names the PDFHash, which the client can send as its next base.
  if (!r.empty() && (r == meta.PDFHash || r == meta.FullHash)) return true;
  core::OrderedJson o;
  o["ok"] = false;
  o["code"] = "pdf_index_revision_conflict";
  o["error"] = "pdf index baseRevision is stale";
  o["currentRevision"] = meta.PDFHash;
  c.JSON(409, o);
  return false;
}

// The body fields both routes read; a field of the wrong type fails.
struct OCRBody {
  std::string BaseRevision;
  double Width = 0, Height = 0;
  std::vector<pdfindex::TextItem> TextItems;
  std::vector<pdfocr::ocrResultItem> Items;
  std::string SourceImageHash;
  std::string OCREngine;
  bool UserCorrected = false;
  std::string Text;
  pdfindex::BBox Rect{};
};

core::Result<OCRBody> decodeBody(const core::Json& j) {
  OCRBody b;
  pdfindex::JSONFields f(j);
  // The single reads return nothing to check; a failure is kept in f and tested once after the
  // last of them.
  f.get("baseRevision", b.BaseRevision);
  f.get("width", b.Width);
  f.get("height", b.Height);
  f.get("sourceImageHash", b.SourceImageHash);
  f.get("ocrEngine", b.OCREngine);
  f.get("userCorrected", b.UserCorrected);
  f.get("text", b.Text);
  pdfindex::readBox(f, "rect", b.Rect);
  if (!f.ok()) return core::Fail(f.error());
  // Reads an optional list: a missing key leaves the target empty, and the first element that does
  // not decode fails the whole body, so no half-read list is stored.
  const auto list = [&](const char* key, auto& out, auto read) -> core::Status {
    const core::Json* v = f.find(key);
    if (!v) return {};
    if (!v->is_array()) return core::Fail("json: cannot read field \"" + std::string(key) + "\" as list",
                                          std::string(core::kInvalid));
    for (const auto& e : *v) {
      auto item = read(e);
      if (!item) return core::Fail(item.error());
      out.push_back(std::move(*item));
    }
    return {};
  };
  if (auto ok = list("textItems", b.TextItems, pdfindex::TextItemFromJSON); !ok) return core::Fail(ok.error());
  if (auto ok = list("items", b.Items, pdfocr::OCRResultItemFromJSON); !ok) return core::Fail(ok.error());
  return b;
}

// Binds the body; on failure the 400 has been answered.
std::optional<OCRBody> bindBody(http::Context& c, bool required) {
  return bindRecordOr400<OCRBody>(c, decodeBody, required);
}

void storedReply(http::Context& c, const pdfindex::Service::StoredOCRPage& stored) {
  core::OrderedJson o;
  o["ok"] = true;
  o["meta"] = pdfindex::ToJSON(stored.meta);
  o["page"] = pdfindex::ToJSON(stored.page);
  c.JSON(200, o);
}

}  // namespace

std::string queuePDFPageOCRIfNeeded(const std::string& resource_id, const fs::path& file, int page, const Meta& meta,
                                    const pdfindex::PageStatus& status) {
  if (core::TrimSpace(resource_id).empty() || core::TrimSpace(file.string()).empty() ||
      core::TrimSpace(meta.PDFHash).empty() || page < 1) {
    return "failed";
  }
  // A page whose own text layer is preferred is left as it is: a forced OCR of it could
  // only fail it or overwrite the better text.
  if (status.OCRStatus == "not_required") return "skipped";
  pdfocr::Job job;
  job.ResourceID = resource_id;
  job.PDFPath = file.string();
  job.PDFHash = meta.PDFHash;
  job.Page = page;
  job.Priority = status.OCRStatus == "queued" ? 0 : 20;
  job.Reason = "page-request";
  return pdfocr::Enqueue(Services().ocr_scheduler, std::move(job));
}

void handlePDFOCRPagePost(http::Context& c) {
  auto t = resolvePage(c);
  if (!t) return;
  // The body is optional here: an empty one leaves both lists empty and leads to the queueing
  // branch below. The base revision must then come from the query.
  auto body = bindBody(c, false);
  if (!body) return;
  if (core::TrimSpace(body->BaseRevision).empty()) body->BaseRevision = c.req.Query("baseRevision");
  if (!revisionCurrent(c, body->BaseRevision, t->meta)) return;
  auto& index = *Services().text_index;

  std::vector<pdfindex::TextItem> items;
  // Finished text items win over raw engine items when a client sends both.
  if (!body->TextItems.empty()) {
    items = std::move(body->TextItems);
  } else if (!body->Items.empty()) {
    // The raw items are in the pixels of this image, so its width and height are needed to convert
    // them to the page size the client gave.
    auto image = Services().renderer->GetOCRPageImage(c.ctx, t->res.ID, t->file, t->page,
                                                      pdfrender::kOCRPageImageWidth);
    if (image.Err) return c.JSON(500, failure(&t->meta, image.Err->text()));
    pdfindex::PageStatus size;
    size.Page = t->page;
    size.Width = body->Width;
    size.Height = body->Height;
    items = pdfocr::pdfOCRTextItemsFromResult(t->page, image.Image.Width, image.Image.Height, size,
                                              pdfocr::normalizeOCRItems(std::move(body->Items)));
    // Only a hash the client left out is filled in, from the image the items were just measured
    // against.
    if (body->SourceImageHash.empty()) body->SourceImageHash = pdfocr::hashFileForOCR(image.Image.Path);
  } else {
    // Indexed first: whether its own text layer is preferred is known only then.
    if (auto ok = index.ProcessPage(c.ctx, t->res.ID, t->file, t->meta.PDFHash, t->page); !ok) {
      return c.JSON(500, failure(&t->meta, ok.error().text()));
    }
    auto mark = index.MarkOCRQueued(c.ctx, t->res.ID, t->file, t->page);
    // From here on the Meta and status come from the mark, not from the start of the request, so
    // the reply and the job agree with what the index has just recorded.
    if (mark.err) return c.JSON(500, failure(&mark.meta, mark.err->text()));
    core::OrderedJson o;
    o["ok"] = true;
    o["meta"] = pdfindex::ToJSON(mark.meta);
    o["status"] = pdfindex::ToJSON(mark.status);
    o["queueState"] = queuePDFPageOCRIfNeeded(t->res.ID, t->file, t->page, mark.meta, mark.status);
    return c.JSON(202, o);
  }

  pdfindex::OCRPageMetadata meta;
  meta.ResourceID = t->res.ID;
  meta.SourceImageHash = std::string(core::TrimSpace(body->SourceImageHash));
  meta.OCREngine = std::string(core::TrimSpace(body->OCREngine));
  // Set so that a stored page always names an engine, even when the client sends none.
  if (meta.OCREngine.empty()) meta.OCREngine = "manual";
  meta.DPI = t->meta.DPI;
  meta.UserCorrected = body->UserCorrected;
  // A working copy handed to the store by pointer. The failure path uses it, so the index marked
  // dirty and the Meta in the reply are those the store last left there.
  Meta at = t->meta;
  auto stored = index.StoreOCRPageWithMetadata(c.ctx, t->res.ID, t->file, t->page, body->Width, body->Height, items,
                                               std::move(meta), &at);
  if (!stored) {
    (void)pdfindex::MarkIndexDirty(at.PDFHash, "manual-ocr-store-failed");
    return c.JSON(500, failure(&at, stored.error().text()));
  }
  // Runs only after the text is stored; when the store fails, the image is left in place.
  pdfocr::cleanupPDFOCRSourceImage(Services().renderer.get(), stored->meta.PDFHash, t->page);
  storedReply(c, *stored);
}

void handlePDFOCRPageCorrectionPost(http::Context& c) {
  auto t = resolvePage(c);
  if (!t) return;
  // A correction needs a body, and unlike the page route it takes the base revision from there
  // alone, without looking at the query.
  auto body = bindBody(c, true);
  if (!body) return;
  if (!revisionCurrent(c, body->BaseRevision, t->meta)) return;

  pdfindex::Service::OCRSelectionCorrection correction;
  correction.Rect = body->Rect;
  correction.Text = body->Text;
  // A reference into the correction, so the lines below fill the record that is moved into the
  // store.
  auto& meta = correction.Metadata;
  meta.ResourceID = t->res.ID;
  meta.SourceImageHash = std::string(core::TrimSpace(body->SourceImageHash));
  meta.OCREngine = std::string(core::TrimSpace(body->OCREngine));
  if (meta.OCREngine.empty()) meta.OCREngine = "manual-correction";
  meta.OCREngineVersion = "manual-correction-v1";
  meta.DPI = t->meta.DPI;
  // Set regardless of the body's own flag, since whatever arrives on this route is a user's
  // correction.
  meta.UserCorrected = true;
  // Same role as in the page route: the failure path reads the Meta back from this copy.
  Meta at = t->meta;
  auto stored = Services().text_index->StoreOCRSelectionCorrection(c.ctx, t->res.ID, t->file, t->page,
                                                                   std::move(correction), &at);
  if (!stored) {
    (void)pdfindex::MarkIndexDirty(at.PDFHash, "manual-ocr-correction-failed");
    return c.JSON(500, failure(&at, stored.error().text()));
  }
  storedReply(c, *stored);
}

}  // namespace tarnwick::api
