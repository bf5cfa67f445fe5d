// The revision-checked write of a PDF's whole reading state: the caller's base revision
// is compared as text with the stored one, then the state is loaded, changed and saved.
// The PDF's state lock (filesys/pdf_state/pdf_state_lock.h) is held from the revision
// read to the end of the save, so two writers with the same base cannot both pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::pdfannot {

// Where a transaction reads and writes one PDF's state.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual std::string CurrentRevision(std::string_view resource_id) = 0;
  virtual core::Result<std::optional<filesys::PDFState>> Load(const core::Context& ctx,
                                                              std::string_view resource_id) = 0;
  virtual core::Status Save(const core::Context& ctx, const filesys::PDFState& state) = 0;
};

using StateMutation = std::function<core::Status(filesys::PDFState&)>;

struct TransactionResult {
  std::optional<filesys::PDFState> State;
  std::string Revision;         // after the save
  std::string CurrentRevision;  // what the check saw (or after the save)
  std::optional<core::Error> Error;
};

// The two base errors, told apart by their codes (also through wrapping).
inline constexpr std::string_view kRevisionRequiredCode = "pdf_state_revision_required";
inline constexpr std::string_view kRevisionConflictCode = "pdf_state_conflict";
bool IsRevisionRequired(const core::Error& e);
bool IsRevisionConflict(const core::Error& e);

TransactionResult ApplyStateTransaction(const core::Context& ctx, StateStore* store, std::string_view resource_id,
                                        std::string_view base_revision, const StateMutation& mutation);

}  // namespace tarnwick::pdfannot
