#include "filesys/block_change_journal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "core/path.h"
#include "filesys/block_store.h"
#include "filesys/document_listing.h"
#include "filesys/file_util.h"
#include "filesys/safe_id.h"
#include "observability/logger.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

fs::path blockChangeJournalPath(std::string_view doc_id) {
  return noteDocumentDir(doc_id) / "block-change.journal";
}

bool hasBlockChangeJournal(std::string_view doc_id) {
  struct stat st{};
  return ::stat(blockChangeJournalPath(doc_id).c_str(), &st) == 0 && st.st_size > 0;
}

namespace {

constexpr std::string_view kFrameMagic = "block-change-journal ";

uint32_t checkSum(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The JSON inside a framed journal, or nullopt when the frame does not hold together.
// Unframed bytes come back as they are.
std::optional<std::string_view> unframe(std::string_view bytes) {
  if (!bytes.starts_with(kFrameMagic)) return bytes;
  std::string_view rest = bytes.substr(kFrameMagic.size());
  const std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, eol);
  const std::string_view body = rest.substr(eol + 1);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  uint64_t length = 0;
  uint32_t sum = 0;
  const std::string_view len_text = header.substr(0, space);
  const std::string_view sum_text = header.substr(space + 1);
  auto a = std::from_chars(len_text.data(), len_text.data() + len_text.size(), length);
  auto b = std::from_chars(sum_text.data(), sum_text.data() + sum_text.size(), sum, 16);
  if (a.ec != std::errc() || a.ptr != len_text.data() + len_text.size() || b.ec != std::errc() ||
      b.ptr != sum_text.data() + sum_text.size() || length != body.size() ||
      sum != checkSum(body)) {
    return std::nullopt;
  }
  return body;
}

// Journals known to be empty on disk, by document and the file's identity: a write that
// keeps no journal need not flush them again.
struct SettledJournals {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> files;  // guarded by mu
};

SettledJournals& settledJournals() {
  static auto* s = new SettledJournals;
  return *s;
}

void forgetSettled(std::string_view doc_id) {
  SettledJournals& s = settledJournals();
  std::lock_guard lock(s.mu);
  s.files.erase(std::string(doc_id));
}

}  // namespace

std::string encodeBlockChangeJournal(const BlockChangeJournal& journal) {
  // The compact encoding of {"metaBefore", "metaAfter", "files": [{"id", "before"}],
  // "removed"}, written straight from the strings: the two document.json texts are most
  // of it, and each save writes it.
  std::string body;
  std::size_t size = journal.meta_before.size() + journal.meta_after.size() + 64;
  for (const BlockChangeJournal::File& f : journal.files) {
    size += f.block_id.size() + (f.before ? f.before->size() : 4) + 24;
  }
  body.reserve(size + size / 8);
  body += "{\"metaBefore\":";
  core::AppendJSONString(body, journal.meta_before);
  body += ",\"metaAfter\":";
  core::AppendJSONString(body, journal.meta_after);
  body += ",\"files\":[";
  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    const BlockChangeJournal::File& f = journal.files[i];
    body += i == 0 ? "{\"id\":" : ",{\"id\":";
    core::AppendJSONString(body, f.block_id);
    body += ",\"before\":";
    if (f.before) {
      core::AppendJSONString(body, *f.before);
    } else {
      body += "null";
    }
    body += '}';
  }
  body += "],\"removed\":[";
  for (std::size_t i = 0; i < journal.removed.size(); ++i) {
    if (i > 0) body += ',';
    core::AppendJSONString(body, journal.removed[i]);
  }
  body += "]}";
  std::string out = fmt::format("{}{} {:08x}\n", kFrameMagic, body.size(), checkSum(body));
  out += body;
  return out;
}

core::Status writeBlockChangeJournal(std::string_view doc_id, const BlockChangeJournal& journal) {
  forgetSettled(doc_id);
  return core::RewriteFileInPlace(blockChangeJournalPath(doc_id), encodeBlockChangeJournal(journal),
                                  0644);
}

core::Result<BlockChangeJournal> readBlockChangeJournal(std::string_view doc_id) {
  auto bad = [] { return core::Fail("invalid block change journal", std::string(core::kInvalid)); };
  auto bytes = ReadFileBytes(blockChangeJournalPath(doc_id));
  if (!bytes) return core::Fail(bytes.error());
  if (bytes->empty()) {
    return core::Fail(core::MakeError("no block change journal", std::string(core::kNotExist)));
  }
  auto body = unframe(*bytes);
  if (!body) return bad();
  auto parsed = core::ParseJSON(*body);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& j = *parsed;
  if (!j.is_object() || !j.value("metaBefore", core::Json()).is_string() ||
      !j.value("metaAfter", core::Json()).is_string() ||
      !j.value("files", core::Json()).is_array()) {
    return bad();
  }
  BlockChangeJournal journal;
  journal.meta_before = j["metaBefore"].get<std::string>();
  journal.meta_after = j["metaAfter"].get<std::string>();
  for (const core::Json& e : j["files"]) {
    if (!e.is_object() || !e.value("id", core::Json()).is_string()) return bad();
    BlockChangeJournal::File f;
    f.block_id = e["id"].get<std::string>();
    const core::Json before = e.value("before", core::Json());
    if (before.is_string()) {
      f.before = before.get<std::string>();
    } else if (!before.is_null()) {
      return bad();
    }
    journal.files.push_back(std::move(f));
  }
  // Absent in journals of earlier versions, which removed nothing.
  if (auto it = j.find("removed"); it != j.end()) {
    if (!it->is_array()) return bad();
    for (const core::Json& id : *it) {
      if (!id.is_string()) return bad();
      journal.removed.push_back(id.get<std::string>());
    }
  }
  return journal;
}

void clearBlockChangeJournal(std::string_view doc_id) {
  forgetSettled(doc_id);
  ::truncate(blockChangeJournalPath(doc_id).c_str(), 0);  // a missing one is empty too
}

core::Status settleBlockChangeJournal(std::string_view doc_id) {
  const fs::path path = blockChangeJournalPath(doc_id);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Never made, or gone with its folder: nothing can come back.
    if (errno == ENOENT) return {};
    return core::Fail(core::FileError("stat", path, errno));
  }
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  SettledJournals& s = settledJournals();
  {
    std::lock_guard lock(s.mu);
    auto it = s.files.find(std::string(doc_id));
    if (it != s.files.end() && it->second == identity && st.st_size == 0) return {};
  }
  if (auto sync = core::SyncFile(path); !sync) return sync;
  if (st.st_size == 0) {
    std::lock_guard lock(s.mu);
    s.files[std::string(doc_id)] = identity;
  }
  return {};
}

core::Status restoreBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal,
                               std::size_t count) {
  for (std::size_t i = 0; i < count && i < journal.files.size(); ++i) {
    const BlockChangeJournal::File& f = journal.files[i];
    const fs::path path = noteBlockPath(doc_id, f.block_id);
    if (f.before) {
      if (auto st = core::AtomicWriteFile(path, *f.before, 0644); !st) return st;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::FileError("remove", path, errno));
    }
  }
  return {};
}

core::Status removeBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal) {
  for (const std::string& id : journal.removed) {
    if (!IsSafeBlockID(id)) continue;
    const fs::path path = noteBlockPath(doc_id, id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::FileError("remove", path, errno));
    }
  }
  return {};
}

core::Status RecoverBlockChangeJournalLocked(std::string_view doc_id) {
  auto journal = readBlockChangeJournal(doc_id);
  if (!journal) {
    if (journal.error().Has(core::kNotExist)) return {};
    // A journal that could not be read (as opposed to one that reads as damaged) may be
    // whole; it stays for a later attempt.
    if (journal.error().sys_errno != 0) return core::Fail(journal.error());
    // A torn write (the journal is flushed before any block file is touched, so nothing
    // of its write happened) or damage from outside: nothing in it can be trusted.
    observability::Warn(core::Context::Background(), "storage", "fs.document.block_patch.recover",
                        "finish",
                        observability::FieldsWithError(
                            {{"resourceType", core::Json("note")},
                             {"resourceId", core::Json(std::string(doc_id))}},
                            journal.error()),
                        "块级补丁日志无法读取，已丢弃");
    clearBlockChangeJournal(doc_id);
    return {};
  }
  const fs::path meta_path = noteDocumentMetaPath(doc_id);
  auto current = ReadFileBytes(meta_path);
  // Only a missing document.json means "not committed"; one that cannot be read now (too
  // many open files, an I/O error) may hold the commit, and undoing it would lose it.
  if (!current && !current.error().Has(core::kNotExist)) {
    return core::Fail(core::Wrap(current.error(), "recover block change journal"));
  }
  const std::string meta_now = current ? *current : std::string();
  const bool committed = journal->meta_after != journal->meta_before && current &&
                         meta_now == journal->meta_after;
  if (committed) {
    if (auto st = removeBlockFiles(doc_id, *journal); !st) return st;
  } else {
    if (auto st = restoreBlockFiles(doc_id, *journal, journal->files.size()); !st) return st;
    if (meta_now != journal->meta_before && !journal->meta_before.empty()) {
      if (auto st = core::AtomicWriteFile(meta_path, journal->meta_before, 0644); !st) return st;
    }
  }
  observability::Warn(core::Context::Background(), "storage", "fs.document.block_patch.recover",
                      "finish",
                      {{"resourceType", core::Json("note")},
                       {"resourceId", core::Json(std::string(doc_id))},
                       {"committed", core::Json(committed)},
                       {"blockCount", core::Json(journal->files.size())}},
                      committed ? "块级补丁已提交，清理日志" : "块级补丁未完成，已回滚");
  clearBlockChangeJournal(doc_id);
  // A read may have run this under a lock that does not tell the listings.
  markListedDocumentChanged(doc_id);
  return {};
}

}  // namespace tarnwick::filesys
