/*
 * Answers the storage report and the cleanup run, both wrapped by okStorage. The report takes its
 * one option from the query; the run takes its options from an optional JSON body, and a body that
 * cannot be used ends in a 400 before anything is removed. The text index collects its own cache
 * through the shared PDF services, ahead of the general cleanup.
 */
#include "api/shell/storage_cleanup.h"

#include <charconv>

#include "api/shell/routes.h"
#include "core/unicode.h"
#include "filesys/storage_cleanup.h"

namespace tarnwick::api {

namespace {

// A decimal integer with an optional sign, or 0.
int64_t parseKeepLatest(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so one plus is stripped here; the second check keeps
  // "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and overflow both give 0: "12x" is 0, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

core::OrderedJson okStorage(const filesys::StorageCleanupReport& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["storage"] = filesys::StorageCleanupReportToJSON(r);
  return j;
}

bool wantsTextIndexCollection(const filesys::StorageCleanupOptions& o) {
  // Without a target list the index is collected too; a list must name it.
  if (o.ClearTextIndexCache || !o.Targets) return true;
  for (const std::string& t : *o.Targets) {
    if (core::TrimSpace(t) == "pdf-text-cache") return true;
  }
  return false;
}

}  // namespace

void handleStorageCleanupInspect(http::Context& c) {
  filesys::StorageCleanupOptions o;
  o.JSONBackupKeepLatest = parseKeepLatest(c.req.Query("jsonBackupKeepLatest"));
  c.JSON(200, okStorage(filesys::InspectStorageCleanup(o)));
}

void handleStorageCleanupRun(http::Context& c) {
  filesys::StorageCleanupOptions o;
  if (c.req.body_size > 0 || !c.req.body.empty()) {
    auto body = c.BindJSON();
    if (body) {
      auto opts = filesys::StorageCleanupOptionsFromJSON(*body);
      if (!opts) {
        c.JSON(400, http::ErrorBody(opts.error().text()));
        return;
      }
      o = std::move(*opts);
    } else {
      c.JSON(400, http::ErrorBody(body.error().text()));
      return;
    }
  }
  if (wantsTextIndexCollection(o)) Services().text_index->RunCacheGC(128);
  c.JSON(200, okStorage(filesys::RunStorageCleanup(o)));
}

}  // namespace tarnwick::api
