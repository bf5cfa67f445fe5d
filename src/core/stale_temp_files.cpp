#include "core/stale_temp_files.h"

#include <cstdint>
#include <string>
#include <system_error>

namespace tarnwick::core {

namespace fs = std::filesystem;

bool IsAtomicWriteTempName(std::string_view name) {
  constexpr std::string_view kTag = ".tmp.";
  const auto at = name.rfind(kTag);
  if (at == std::string_view::npos) return false;
  const std::string_view target = name.substr(0, at);
  const std::string_view number = name.substr(at + kTag.size());
  // The suffix is std::to_string of a uint32_t: 1 to 10 digits, at most 4294967295.
  if (number.empty() || number.size() > 10) return false;
  uint64_t value = 0;
  for (char ch : number) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (value > UINT32_MAX || (number.size() > 1 && number.front() == '0')) return false;
  // The stores' own file kinds; any other target is not something this program writes
  // atomically, so a name like that is a user's.
  for (std::string_view ext : {".json", ".json.gz", ".journal"}) {
    if (target.size() > ext.size() && target.ends_with(ext)) return true;
  }
  return false;
}

std::size_t RemoveStaleAtomicWriteTemps(const fs::path& root, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  const auto newest = fs::file_time_type::clock::now() - min_age;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    // symlink_status: a link is never taken for its target.
    if (!fs::is_regular_file(it->symlink_status(ec2)) || ec2) continue;
    if (!IsAtomicWriteTempName(it->path().filename().string())) continue;
    const auto modified = fs::last_write_time(it->path(), ec2);
    if (ec2 || modified > newest) continue;
    if (fs::remove(it->path(), ec2) && !ec2) ++removed;
  }
  return removed;
}

}  // namespace tarnwick::core
