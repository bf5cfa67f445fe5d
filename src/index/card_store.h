#pragma once

#include "core/error.h"

namespace tarnwick::index {

// Readies the flash-card store: fails when the index database is not open.
core::Status InitCardStore();

}  // namespace tarnwick::index
