/*
 * Keeps dated copies of documents as files, with the date key in the folder name as the only
 * index. Reading, deleting and listing find a copy through findHistoryPath, which checks the id
 * and key and then looks in each listed notebook's folder. Listing expires old key folders first
 * and then scans what is left. Restoring reads the chosen copy, takes the document's write lock,
 * writes the current document to a path from reserveHistoryPath, raises the revision and saves, in
 * that order.
 */
#include "filesys/document_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <re2/re2.h>
#include <system_error>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_lock.h"
#include "filesys/file_util.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Checks the shape only, so month 13 still matches; parseHistoryKey tests the ranges. The optional
// three-digit suffix is the one reserveHistoryPath adds when a key is taken.
const RE2& dateKeyPattern() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}T\d{6}\.\d{9}(?:-\d{3})?$)");
  return re;
}

core::Error notExist() {
  return core::MakeError("file does not exist", std::string(core::kNotExist));
}

fs::path historyRoot() { return DataDir() / "history"; }

// Does no checks of its own: the caller must already know that n digits stand at pos, as
// parseHistoryKey does once the pattern has matched.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

}  // namespace

core::Json DocumentHistoryItemToJSON(const DocumentHistoryItem& item) {
  core::Json j = core::Json::object();
  j["date"] = item.Date;
  j["timestamp"] = item.Timestamp;
  j["size"] = item.Size;
  return j;
}

// Every field is zero-padded to a fixed width, so comparing keys as text compares their local
// times field by field; 5 nanoseconds become "000000005".
std::string historyDateKey(core::TimePoint t) {
  core::CivilTime c = core::ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}.{:09d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos);
}

// Reads fields at fixed offsets. "2024-03-05T140709.000000005-002" gives year 124 and month 2 in
// tm terms, 14:07:09 and 5 nanoseconds; the suffix is not read, so suffixed keys stand for the
// same moment as the plain one.
std::optional<core::TimePoint> parseHistoryKey(std::string_view name) {
  if (!RE2::FullMatch(name, dateKeyPattern())) return std::nullopt;
  std::tm tm{};
  tm.tm_year = digits(name, 0, 4) - 1900;
  tm.tm_mon = digits(name, 5, 2) - 1;
  tm.tm_mday = digits(name, 8, 2);
  tm.tm_hour = digits(name, 11, 2);
  tm.tm_min = digits(name, 13, 2);
  tm.tm_sec = digits(name, 15, 2);
  // A negative value lets mktime work out whether daylight saving time applies to that local time.
  tm.tm_isdst = -1;
  const int nanos = digits(name, 18, 9);
  // mktime would accept out-of-range fields and roll them over, turning month 13 into January of
  // the next year, so they are refused first. Second 60 is let through for leap seconds.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return core::TimePoint(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

std::optional<fs::path> findHistoryPath(std::string_view date_key, std::string_view doc_id) {
  // Both strings become parts of a path, so they are checked before one is built; a key that
  // matches the pattern cannot contain a separator.
  if (!IsSafeDocumentID(doc_id) || !parseHistoryKey(date_key)) return std::nullopt;
  const fs::path dir = historyRoot() / std::string(date_key);
  // Copies lie under the notebook the document had when they were taken, so the search covers all
  // listed notebooks rather than just the current one.
  for (const auto& nb : ListNotebookRecords()) {
    fs::path p = dir / nb.ID / (std::string(doc_id) + ".json");
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> reserveHistoryPath(std::string_view doc_id) {
  if (!IsSafeDocumentID(doc_id)) return std::nullopt;
  std::string notebook = GetDocumentNotebookID(doc_id);
  if (notebook.empty()) notebook = std::string(kDefaultNotebookID);
  const std::string base = historyDateKey(core::Now());
  // The first try uses the plain key, later ones "-001" to "-999", which keeps the suffix at the
  // three digits the pattern accepts. Copies of different documents can share a key folder, so
  // only an existing file for this document leads to another try.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string key = attempt == 0 ? base : fmt::format("{}-{:03d}", base, attempt);
    fs::path dir = historyRoot() / key / notebook;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    ::chmod(dir.c_str(), 0755);
    fs::path file = dir / (std::string(doc_id) + ".json");
    // O_EXCL makes the existence check and the creation one step, so two callers working at the
    // same moment cannot both get this path.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return file;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void cleanupExpiredHistory(int64_t retention_days, core::TimePoint now) {
  // Days count as 24 hours each: 30 days put the cutoff 720 hours before now. A key exactly at the
  // cutoff is kept, since the comparison below is strict.
  const core::TimePoint cutoff = now - std::chrono::hours(24) * retention_days;
  std::error_code ec;
  fs::directory_iterator it(historyRoot(), ec);
  if (ec) return;
  // Folders are collected first and removed after the scan, so the directory does not change while
  // it is being iterated.
  std::vector<fs::path> expired;
  for (const auto& entry : it) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    auto t = parseHistoryKey(entry.path().filename().string());
    if (t && *t < cutoff) expired.push_back(entry.path());
  }
  for (const auto& p : expired) {
    std::error_code rec;
    fs::remove_all(p, rec);  // a failure leaves the folder for the next listing
  }
}

std::vector<DocumentHistoryItem> ListHistory(std::string_view doc_id) {
  const HistorySettings settings = normalizeHistorySettings(LoadWorkspaceSettings().History);
  // The clamp keeps at least one day; a retention of 0 would put the cutoff at now and expire
  // every earlier copy.
  cleanupExpiredHistory(std::clamp<int64_t>(settings.RetentionDays, 1, 365), core::Now());

  std::vector<DocumentHistoryItem> items;
  std::error_code ec;
  fs::directory_iterator it(historyRoot(), ec);
  if (ec) return items;
  for (const auto& entry : it) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    const std::string key = entry.path().filename().string();
    // Also filters the scan: names that are not date keys and folders without a copy of this
    // document both come back empty.
    auto path = findHistoryPath(key, doc_id);
    if (!path) continue;
    struct stat st{};
    // A copy can vanish between the lookup and this call, so a failed stat just leaves it out of
    // the list.
    if (::stat(path->c_str(), &st) != 0) continue;
    const core::TimePoint mtime = core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    items.push_back({key, core::FormatRFC3339(mtime), static_cast<int64_t>(st.st_size)});
  }
  // Text order is enough here. A suffixed key sorts above its plain form because it is longer, so
  // the later of two copies with the same moment is listed first.
  std::sort(items.begin(), items.end(),
            [](const DocumentHistoryItem& a, const DocumentHistoryItem& b) { return a.Date > b.Date; });
  return items;
}

core::Result<model::Block> ReadHistory(std::string_view doc_id, std::string_view date_key) {
  auto path = findHistoryPath(date_key, doc_id);
  // An unsafe id, a malformed key and an absent copy all give this same error.
  if (!path) return core::Fail(notExist());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return core::Fail(notExist());
  auto bytes = ReadFileBytes(*path);
  if (!bytes) return core::Fail(bytes.error());
  return model::ParseBlock(*bytes);
}

core::Status DeleteHistory(std::string_view doc_id, std::string_view date_key) {
  auto path = findHistoryPath(date_key, doc_id);
  if (!path) return core::Fail(notExist());
  if (::unlink(path->c_str()) != 0) return core::Fail(core::SystemError("remove history", errno));
  return {};
}

core::Result<model::Block> RestoreHistory(std::string_view doc_id, std::string_view date_key) {
  // The copy is read and parsed before anything is written, so a missing or unreadable one leaves
  // the current document and its history as they were.
  auto copy = ReadHistory(doc_id, date_key);
  if (!copy) return core::Fail(copy.error());

  // Held from the set-aside through the save, so that no other writer slips in between
  // and the set-aside is exactly what the save replaces.
  auto lock = LockDocumentForWrite(doc_id);

  // The set-aside is the document as the store reads it: the whole-document file alone
  // would miss block edits that live only in the block store.
  if (auto current = ReadDocument(doc_id)) {
    // Encoding comes before reserving, so a document that cannot be encoded leaves no empty file
    // behind.
    auto text = model::TryEncodeBlockIndent(*current);
    if (auto reserved = text ? reserveHistoryPath(doc_id) : std::nullopt) {
      if (!core::AtomicWriteFile(*reserved, *text, 0644)) {
        std::error_code ec;
        fs::remove(*reserved, ec);  // an empty reserved file would list as a broken copy
      }
    }
  }

  model::Block doc = std::move(*copy);
  doc.ID = std::string(doc_id);  // the copy was found under this id; the lock covers it
  // The copy's own revision is an old one: saved as it is, stale clients would match again.
  if (auto st = RaiseRevisionForWholeSaveLocked(doc); !st) return core::Fail(st.error());
  // The lock is still held here and is released on return, whether the save succeeds or fails.
  if (auto st = WriteDocument(doc); !st) return core::Fail(st.error());
  return doc;
}

}  // namespace tarnwick::filesys
