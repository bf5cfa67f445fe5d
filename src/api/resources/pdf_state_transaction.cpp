/*
 * Answers a save refused over its base revision with a 409 that carries the server's present state
 * and revision.
 */
#include "api/resources/pdf_state_transaction.h"

#include "core/unicode.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_state.h"

namespace tarnwick::api {

// False means nothing was sent: there was no error, or one of another kind, which the caller must
// still answer.
bool respondPDFStateTransactionError(http::Context& c, const pdfannot::TransactionResult& result,
                                     const index::Resource& row) {
  if (!result.Error) return false;
  const bool required = pdfannot::IsRevisionRequired(*result.Error);
  if (!required && !pdfannot::IsRevisionConflict(*result.Error)) return false;
  std::string revision(core::TrimSpace(result.CurrentRevision));
  if (revision.empty()) revision = filesys::CurrentPDFStateRevision(row.ID);
  auto state = loadPDFStateForResponse(c.ctx, row);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["code"] = required ? "pdf_state_revision_required" : "pdf_state_conflict";
  body["error"] = required ? "PDF state baseRevision is required" : "PDF state changed on server";
  // Holds the key's place ahead of "revision" for the encoder to fill; when the state cannot be
  // loaded, the null itself is sent.
  body["state"] = nullptr;
  body["revision"] = revision;
  if (state) {
    c.String(409, "application/json; charset=utf-8", filesys::EncodeJSONWithPDFState(std::move(body), "state", *state));
  } else {
    c.JSON(409, body);
  }
  return true;
}

}  // namespace tarnwick::api
