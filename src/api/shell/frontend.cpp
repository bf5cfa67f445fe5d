/*
 * Picks the folder that holds the web page and serves it to requests that no route took. The
 * choice is made once, at registration, by the first candidate with an index file; a later request
 * only has its path mapped into that folder. A relative choice such as "web" stays relative, so
 * the process's working folder must not change afterwards.
 */
#include "api/shell/frontend.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/process.h"
#include "core/unicode.h"
#include "http/static_files.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a file counts; a folder of that name does not.
bool HasIndexFile(const fs::path& dir) {
  struct stat st{};
  return ::stat((dir / "index.html").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string resolveFrontendDistDir() {
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("FRONTEND_DIST_DIR")) {
    std::string_view v = core::TrimSpace(env);
    if (!v.empty()) candidates.emplace_back(std::string(v));
  }
  if (auto exe = core::ExecutablePath()) {
    fs::path dir = exe->parent_path();
    candidates.push_back(dir / "web");
    candidates.push_back(dir / "frontend" / "dist");
  }
  // Relative candidates only while the working folder can be found; its path itself is
  // not needed.
  std::error_code ec;
  (void)fs::current_path(ec);
  if (!ec) {
    candidates.emplace_back("web");
    candidates.push_back(fs::path("frontend") / "dist");
    candidates.push_back(fs::path("..") / "frontend" / "dist");
  }
  // First match wins: a FRONTEND_DIST_DIR without an index file is passed over, not reported.
  for (const auto& c : candidates) {
    if (HasIndexFile(c)) return c.string();
  }
  return {};
}

void registerFrontendRoutes(http::Router& router) {
  const std::string dist = resolveFrontendDistDir();
  if (dist.empty()) return;
  const fs::path root(dist);
  const fs::path index = root / "index.html";
  // Captured by value, since the handler outlives these locals.
  router.NoRoute([root, index](http::Context& c) {
    const std::string& path = c.req.path;
    if (path.starts_with("/api/")) {
      c.JSON(404, http::ErrorBody("not found"));
      return;
    }
    std::string rel = path.starts_with("/") ? path.substr(1) : path;
    if (rel.empty()) {
      http::ServeFile(c, index);
      return;
    }
    // Normalise segment by segment; anything climbing out of the folder falls back to
    // the index file.
    std::vector<std::string> segs;
    bool escapes = false;
    std::size_t start = 0;
    while (start <= rel.size()) {
      std::size_t slash = rel.find('/', start);
      std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // With "a/../b" the list ends as "b"; "a/../../b" climbs out, and the flag stays set
      // whatever follows.
      if (seg == "..") {
        if (segs.empty()) escapes = true;
        else segs.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segs.push_back(seg);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    fs::path target = root;
    for (const auto& s : segs) target /= s;
    struct stat st{};
    // A path that names a folder or nothing at all gets the index page, not a 404.
    if (!escapes && !segs.empty() && ::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      http::ServeFile(c, target);
      return;
    }
    http::ServeFile(c, index);
  });
}

}  // namespace tarnwick::api
