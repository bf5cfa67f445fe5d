#include "core/path.h"

#include "core/quote.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

Result<fs::path> CheckedJoin(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  for (std::string_view part : parts) {
    // One part names one entry of one folder: nothing that climbs, roots or splits.
    const bool unsafe = part.empty() || part == "." || part == ".." ||
                        part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) return Fail("unsafe path part " + Quote(part), std::string(kInvalid));
    out /= fs::path(std::string(part));
  }
  return out;
}

bool IsWithin(const fs::path& base, const fs::path& p) {
  std::error_code ec;
  fs::path b = fs::absolute(base, ec).lexically_normal();
  if (ec) return false;
  fs::path q = fs::absolute(p, ec).lexically_normal();
  if (ec) return false;
  // "/a/b/" normalises with an empty last element; compare without it.
  auto strip = [](fs::path& x) {
    if (!x.has_filename() && x.has_relative_path()) x = x.parent_path();
  };
  strip(b);
  strip(q);
  auto bi = b.begin(), qi = q.begin();
  for (; bi != b.end(); ++bi, ++qi) {
    if (qi == q.end() || *bi != *qi) return false;
  }
  return true;
}

}  // namespace tarnwick::core
