/*
 * Answers every annotation tag rename with success and an empty list, using neither name and
 * touching no storage.
 */
#include "filesys/pdf_state/pdf_tag_refs.h"

namespace tarnwick::filesys {

core::Result<std::vector<std::string>> RenamePDFAnnotationTagReferences(std::string_view /*old_name*/,
                                                                        std::string_view /*new_name*/) {
  return std::vector<std::string>{};
}

}  // namespace tarnwick::filesys
