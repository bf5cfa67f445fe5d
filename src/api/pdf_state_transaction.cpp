/*
 * Builds a PDF's first reading state from its catalogue row alone, saving nothing; fields not set
 * here keep the record's defaults.
 */
#include "api/pdf_state_transaction.h"

namespace tarnwick::api {

filesys::PDFState pdfStateFromResource(const index::Resource& row,
                                       std::vector<filesys::PDFAnnotation> annotations) {
  filesys::PDFState s;
  s.SchemaVersion = 1;
  s.ResourceID = row.ID;
  s.DocID = row.DocID;
  s.Name = row.Name;
  s.FileName = row.FileName;
  s.OriginalName = row.OriginalName;
  s.Annotations = std::move(annotations);
  return s;
}

}  // namespace tarnwick::api
