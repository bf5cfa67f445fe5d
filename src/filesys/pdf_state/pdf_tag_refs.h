// Tag renames inside PDF data: the annotation rows of the workspace index and the PDF
// state files. The PDF reading-state store is not part of this module yet, so there are
// no annotations to rename: both report that nothing changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnwick::filesys {

// The ids of the PDFs whose annotation rows changed.
core::Result<std::vector<std::string>> RenamePDFAnnotationTagReferences(std::string_view old_name,
                                                                        std::string_view new_name);
// The ids of the PDFs whose state files changed.
core::Result<std::vector<std::string>> RenamePDFStateTagReferences(std::string_view old_name,
                                                                   std::string_view new_name);

}  // namespace tarnwick::filesys
