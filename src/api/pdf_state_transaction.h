// How the routes read and write a whole PDF reading state: the first state of a new PDF,
// built from its catalogue row.
#pragma once

#include <vector>

#include "filesys/pdf_state/pdf_state_records.h"
#include "index/resources.h"

namespace tarnwick::api {

// A new state: schema 1, the row's id, document id and names, and the given annotations.
filesys::PDFState pdfStateFromResource(const index::Resource& row,
                                       std::vector<filesys::PDFAnnotation> annotations = {});

}  // namespace tarnwick::api
