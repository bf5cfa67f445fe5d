// A failed edit of a database or its records, with how the routes answer it: the same
// store failure can be a refused request in one step and a server failure in another.
#pragma once

#include <expected>

#include "core/error.h"

namespace tarnwick::database {

enum class databaseFailureKind { kBadRequest, kNotFound, kConflict, kInternal };
struct databaseEditFailure {
  databaseFailureKind kind = databaseFailureKind::kInternal;
  core::Error error;  // a conflict carries the current revision (entityRevisionConflictRevision)
};
template <class T>
using databaseEditResult = std::expected<T, databaseEditFailure>;

inline std::unexpected<databaseEditFailure> failEditAs(databaseFailureKind kind, core::Error e) {
  return std::unexpected<databaseEditFailure>(databaseEditFailure{kind, std::move(e)});
}
inline std::unexpected<databaseEditFailure> failEditAs(databaseFailureKind kind, std::string text) {
  return failEditAs(kind, core::MakeError(std::move(text)));
}

}  // namespace tarnwick::database
