/*
 * Cuts a client's file name down to its last element: "a\b/ c.txt " gives "c.txt", while "dir/"
 * leaves nothing after the separator and gives an empty text.
 */
#include "api/shell/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/path.h"
#include "core/unicode.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

std::string clientFileBaseName(std::string_view name) {
  if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  name = core::TrimSpace(name);
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(name);
}

}  // namespace tarnwick::api
