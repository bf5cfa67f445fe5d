#include "filesys/resource_files.h"

#include "filesys/pdf_state.h"

namespace tarnwick::filesys {

core::Result<StoredResourceFile> SaveResourceFile(std::string_view, std::string_view,
                                                  std::string_view, std::istream&) {
  return core::Fail("resource file store is not available", std::string(kUnimplemented));
}

core::Status DeleteResourceFile(std::string_view, std::string_view) {
  return core::Fail("resource file store is not available", std::string(kUnimplemented));
}

}  // namespace tarnwick::filesys
