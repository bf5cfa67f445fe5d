// The system's id makers live in core; the block model uses them under its own names.
#pragma once

#include "core/ids.h"

namespace tarnwick::model {

using core::GenerateID;
using core::RandomString;

}  // namespace tarnwick::model
