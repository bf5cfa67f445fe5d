/*
 * Applies one mutation to a PDF's stored state and reports the outcome in TransactionResult,
 * returning at the first step that refuses or fails. Revision is filled in only after a successful
 * save, so callers can tell a completed write from a refused one.
 */
#include "pdfannot/transaction.h"

#include "core/unicode.h"
#include "filesys/pdf_state/pdf_state_lock.h"

namespace tarnwick::pdfannot {

bool IsRevisionRequired(const core::Error& e) { return e.Has(kRevisionRequiredCode); }
bool IsRevisionConflict(const core::Error& e) { return e.Has(kRevisionConflictCode); }

TransactionResult ApplyStateTransaction(const core::Context& ctx, StateStore* store, std::string_view resource_id,
                                        std::string_view base_revision, const StateMutation& mutation) {
  TransactionResult out;
  const std::string id(core::TrimSpace(resource_id));
  if (store == nullptr || !mutation || id.empty()) {
    out.Error = core::MakeError("invalid pdf state transaction", std::string(core::kInvalid));
    return out;
  }
  const std::string base(core::TrimSpace(base_revision));
  // Held to the end of the save: the check, the load and the save are one step for every
  // other writer of this PDF's state.
  auto lock = filesys::LockPDFState(id);
  // Read before the blank-base check, so that a caller refused for either base error still learns
  // the current revision.
  out.CurrentRevision = store->CurrentRevision(id);
  if (base.empty()) {
    out.Error = core::MakeError("pdf state transaction requires baseRevision", std::string(kRevisionRequiredCode));
    return out;
  }
  if (base != out.CurrentRevision) {
    out.Error = core::MakeError("pdf state transaction baseRevision conflict", std::string(kRevisionConflictCode));
    return out;
  }
  auto loaded = store->Load(ctx, id);
  if (!loaded) {
    out.Error = loaded.error();
    return out;
  }
  // A PDF without stored state starts from a default record; a failed load has already returned
  // and cannot pass for an empty one.
  filesys::PDFState state = std::move(*loaded).value_or(filesys::PDFState{});
  state.ResourceID = id;
  if (auto st = mutation(state); !st) {
    // The state goes back as the mutation left it, although none of it was saved.
    out.State = std::move(state);
    out.Error = st.error();
    return out;
  }
  if (auto st = store->Save(ctx, state); !st) {
    out.State = std::move(state);
    out.Error = st.error();
    return out;
  }
  out.State = std::move(state);
  out.Revision = out.CurrentRevision = store->CurrentRevision(id);
  return out;
}

}  // namespace tarnwick::pdfannot
