#include "filesys/resource_files.h"

#include "filesys/data_dir.h"
#include "filesys/pdf_state.h"

namespace tarnwick::filesys {

core::Result<StoredResourceFile> SaveResourceFile(std::string_view, std::string_view,
                                                  std::string_view, std::istream&) {
  return core::Fail("resource file store is not available", std::string(kUnimplemented));
}

core::Status DeleteResourceFile(std::string_view, std::string_view) {
  return core::Fail("resource file store is not available", std::string(kUnimplemented));
}

std::filesystem::path GetResourcePath(std::string_view kind, std::string_view stored_name) {
  // Both separators count: a stored name may come from another platform.
  const auto cut = stored_name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? stored_name : stored_name.substr(cut + 1);
  if (last == "." || last == "..") last = {};
  return DataDir() / "resources" / std::string(kind) / std::string(last);
}

}  // namespace tarnwick::filesys
