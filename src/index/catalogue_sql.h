// What the catalogue's files (resources, folders, mind maps) share on the connection: a
// leased call that turns SQLite's exceptions into errors, the NULL rule for optional
// texts, the catalogue's clock, its no-row error and the reading of stored records.
#pragma once

#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/connection.h"

namespace tarnwick::index {

// Runs fn(lease) on the lease given, SQLite's exceptions turned into errors.
template <class F>
auto onLease(core::Result<IndexLease> lease, F&& fn) -> decltype(fn(std::declval<const IndexLease&>())) {
  if (!lease) return core::Fail(lease.error());
  try {
    return fn(*lease);
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
}

// Runs fn(lease) on the one connection; "index not initialized" while it is closed.
template <class F>
auto withCatalogue(F&& fn) -> decltype(fn(std::declval<const IndexLease&>())) {
  return onLease(UseIndex(), std::forward<F>(fn));
}

// Runs fn(lease) on a reader connection.
template <class F>
auto withReader(F&& fn) -> decltype(fn(std::declval<const IndexLease&>())) {
  return onLease(UseIndexReader(), std::forward<F>(fn));
}

// Optional text columns: NULL when the trimmed text is empty, else the text as given.
inline void bindEmptyToNil(SQLite::Statement& q, int index, const std::string& text) {
  if (core::TrimSpace(text).empty()) {
    q.bind(index);
  } else {
    q.bind(index, text);
  }
}

// The catalogue's times: local time, whole seconds, with the offset.
inline std::string catalogueNow() { return core::FormatRFC3339(core::Now()); }

// A single-row read that found nothing (code kNotExist).
inline core::Error noCatalogueRow(std::string_view what, std::string_view id) {
  return core::MakeError(std::string(what) + " not found: " + std::string(id), std::string(core::kNotExist));
}

// A text key of a record read back from JSON (a trash entry, a package); "" when it is
// missing or not a text.
inline std::string catalogueText(const core::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tarnwick::index
