// Tag renames inside the annotation rows of the workspace index. The annotation index is
// not part of the workspace index yet, so there are no rows to rename: it reports that
// nothing changed. (The state files' rename is RenamePDFStateTagReferences, pdf_state.h.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnwick::filesys {

// The ids of the PDFs whose annotation rows changed.
core::Result<std::vector<std::string>> RenamePDFAnnotationTagReferences(std::string_view old_name,
                                                                        std::string_view new_name);

}  // namespace tarnwick::filesys
