#include "filesys/resource_files.h"

#include <algorithm>
#include <cerrno>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/safe_id.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSafeName = 120;
constexpr std::size_t kCutStem = 100;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view lastElement(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The last element of a name read as a path of either platform: a leading drive letter
// with its colon is dropped and trailing separators do not count; "." for an empty name.
std::string_view baseName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  if (name.empty()) return ".";
  while (name.size() > 1 && isSeparator(name.back())) name.remove_suffix(1);
  if (name.size() == 1 && isSeparator(name[0])) return name;
  return lastElement(name);
}

bool allowedChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool trimmedChar(char c) { return c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string sanitizeResourceName(std::string_view name) {
  const std::string_view base = baseName(core::TrimSpace(name));
  if (base == ".") return "untitled";
  // Blanks become "_" first, so a blank between two words never merges with a run.
  std::string out;
  out.reserve(base.size());
  bool in_run = false;
  for (char ch : base) {
    const char c = ch == ' ' ? '_' : ch;
    if (allowedChar(static_cast<unsigned char>(c))) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::size_t b = 0, e = out.size();
  while (b < e && trimmedChar(out[b])) ++b;
  while (e > b && trimmedChar(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (out.empty()) return "untitled";
  if (out.size() <= kMaxSafeName) return out;
  const auto dot = out.rfind('.');
  if (dot == std::string::npos) return out.substr(0, kCutStem);
  return out.substr(0, std::min(dot, kCutStem)) + out.substr(dot);
}

core::Result<fs::path> checkedResourcePath(std::string_view kind, std::string_view stored_name) {
  return core::CheckedJoin(DataDir() / "resources", {kind, lastElement(stored_name)});
}

fs::path GetResourcePath(std::string_view kind, std::string_view stored_name) {
  if (auto p = checkedResourcePath(kind, stored_name)) return *p;
  // Inside "resources", never created: a lookup finds nothing, a write is refused above.
  return DataDir() / "resources" / ".invalid";
}

core::Result<StoredResourceFile> SaveResourceFile(std::string_view kind,
                                                  std::string_view resource_id,
                                                  std::string_view uploaded_name,
                                                  std::istream& data) {
  if (kind != "pdf" && kind != "ppt") {
    return core::Fail("unsupported resource kind: " + std::string(kind), std::string(core::kInvalid));
  }
  if (resource_id.empty()) return core::Fail("resource id required", std::string(core::kInvalid));
  // The id begins the stored name: "../x" would otherwise write outside the kind folder.
  if (!IsSafeResourceID(resource_id)) {
    return core::Fail("invalid resource id " + core::Quote(resource_id), std::string(core::kInvalid));
  }
  StoredResourceFile out;
  out.FileName = std::string(resource_id) + "-" + sanitizeResourceName(uploaded_name);
  auto target = checkedResourcePath(kind, out.FileName);
  if (!target) return core::Fail(target.error());
  auto written = core::WriteFileFromStream(*target, data, ".tmp", 0644);
  if (!written) return core::Fail(written.error());
  out.Size = static_cast<int64_t>(*written);
  return out;
}

core::Status DeleteResourceFile(std::string_view kind, std::string_view stored_name) {
  if (stored_name.empty()) return {};
  auto p = checkedResourcePath(kind, stored_name);
  if (!p) return {};  // names no stored file: nothing of ours to remove
  std::error_code ec;
  fs::remove(*p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(core::FileError("remove", p->string(), ec.value()));
  }
  return {};
}

}  // namespace tarnwick::filesys
