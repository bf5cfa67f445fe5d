// The rule for ids that become file or folder names (documents, blocks, notebooks):
// ^[a-zA-Z0-9][a-zA-Z0-9_-]*$ -- an ASCII letter or digit, then letters, digits, "_"
// and "-". Generated ids pass it. Operation validation and the stores share this one test.
#pragma once

#include <string_view>

namespace tarnwick::model {

bool IsSafeID(std::string_view id);

}  // namespace tarnwick::model
