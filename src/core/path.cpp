/*
 * Builds, compares and shortens file paths, mostly on their text alone. CheckedJoin and IsWithin
 * decide whether a path stays under a base folder. ShownPath turns a path into the form used in
 * messages, relative to a root that SetShownPathRoot stores under a mutex, and both FileError
 * forms build their text with it.
 */
#include "core/path.h"

#include <mutex>

#include "core/quote.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

Result<fs::path> CheckedJoin(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  // The explicit length of 3 keeps the NUL among the refused characters, since the literal alone
  // would end there. One bad part, such as "a/b" or "", fails the whole join.
  for (std::string_view part : parts) {
    // One part names one entry of one folder: nothing that climbs, roots or splits.
    const bool unsafe = part.empty() || part == "." || part == ".." ||
                        part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) return Fail("unsafe path part " + Quote(part), std::string(kInvalid));
    out /= fs::path(std::string(part));
  }
  return out;
}

// Compares element by element, so "/a/bc" is not within "/a/b" though the text starts alike; a
// path is within itself. Normalising first turns "/a/b/../c" into "/a/c", which falls outside
// "/a/b".
bool IsWithin(const fs::path& base, const fs::path& p) {
  std::error_code ec;
  fs::path b = fs::absolute(base, ec).lexically_normal();
  if (ec) return false;
  fs::path q = fs::absolute(p, ec).lexically_normal();
  if (ec) return false;
  // "/a/b/" normalises with an empty last element; compare without it.
  auto strip = [](fs::path& x) {
    // The root "/" has no file name either, but it has no relative part, so it is left alone.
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

namespace {

// Guards shownRoot; the data directory changes only at start-up and between tests.
std::mutex& shownRootMutex() {
  // Never freed, so it stays usable while static objects are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
// Callers hold shownRootMutex for as long as they use the reference.
fs::path& shownRootLocked() {
  static auto* root = new fs::path;
  return *root;
}

}  // namespace

void SetShownPathRoot(const fs::path& root) {
  std::error_code ec;
  fs::path abs = root.empty() ? fs::path() : fs::absolute(root, ec).lexically_normal();
  if (ec) abs = root.lexically_normal();
  std::lock_guard lock(shownRootMutex());
  shownRootLocked() = std::move(abs);
}

std::string ShownPath(const fs::path& p) {
  if (p.is_relative()) return p.string();
  fs::path root;
  {
    std::lock_guard lock(shownRootMutex());
    root = shownRootLocked();
  }
  const fs::path q = p.lexically_normal();
  if (!root.empty()) {
    const fs::path rel = q.lexically_relative(root);
    // With root "/data", "/data/notes/a.md" shows as "notes/a.md"; "/etc/x.conf" gives a leading
    // ".." and falls through to its bare name, "x.conf".
    if (!rel.empty() && *rel.begin() != "..") return rel == "." ? std::string("data directory") : rel.string();
  }
  fs::path name = q.filename();
  // A trailing slash leaves the file name empty, so "/x/y/" takes "y" from its parent path.
  if (name.empty()) name = q.parent_path().filename();
  return name.string();
}

Error FileError(std::string_view op, const fs::path& p, int err) {
  Error e = SystemError(std::string(op) + " " + ShownPath(p), err);
  // The message gets the shortened path, the detail the path as passed in.
  e.detail = ErrorPath{p.string()};
  return e;
}

Error FileError(std::string_view op, const fs::path& from, const fs::path& to, int err) {
  Error e = SystemError(std::string(op) + " " + ShownPath(from) + " " + ShownPath(to), err);
  // The message names both paths, but the detail holds only the destination.
  e.detail = ErrorPath{to.string()};
  return e;
}

bool LooksLikeDrivePath(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace tarnwick::core
