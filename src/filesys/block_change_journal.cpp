#include "filesys/block_change_journal.h"

#include <unistd.h>

#include <cerrno>

#include "core/atomic_write.h"
#include "core/json.h"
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
  return PathExists(blockChangeJournalPath(doc_id));
}

core::Status writeBlockChangeJournal(std::string_view doc_id, const BlockChangeJournal& journal) {
  core::OrderedJson j = core::OrderedJson::object();
  j["metaBefore"] = journal.meta_before;
  j["metaAfter"] = journal.meta_after;
  core::OrderedJson files = core::OrderedJson::array();
  for (const BlockChangeJournal::File& f : journal.files) {
    core::OrderedJson e = core::OrderedJson::object();
    e["id"] = f.block_id;
    if (f.before) {
      e["before"] = *f.before;
    } else {
      e["before"] = nullptr;
    }
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  j["removed"] = journal.removed;
  return core::AtomicWriteFile(blockChangeJournalPath(doc_id), core::EncodeJSON(j), 0644);
}

core::Result<BlockChangeJournal> readBlockChangeJournal(std::string_view doc_id) {
  auto bytes = ReadFileBytes(blockChangeJournalPath(doc_id));
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& j = *parsed;
  auto bad = [] { return core::Fail("invalid block change journal", std::string(core::kInvalid)); };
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

void removeBlockChangeJournal(std::string_view doc_id) {
  ::unlink(blockChangeJournalPath(doc_id).c_str());
}

core::Status restoreBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal,
                               std::size_t count) {
  for (std::size_t i = 0; i < count && i < journal.files.size(); ++i) {
    const BlockChangeJournal::File& f = journal.files[i];
    const fs::path path = noteBlockPath(doc_id, f.block_id);
    if (f.before) {
      if (auto st = core::AtomicWriteFile(path, *f.before, 0644); !st) return st;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::SystemError("remove " + path.string(), errno));
    }
  }
  return {};
}

core::Status removeBlockFiles(std::string_view doc_id, const BlockChangeJournal& journal) {
  for (const std::string& id : journal.removed) {
    if (!IsSafeBlockID(id)) continue;
    const fs::path path = noteBlockPath(doc_id, id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::SystemError("remove " + path.string(), errno));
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
    // The journal is written atomically, so this is damage from outside; nothing in it
    // can be trusted to undo with.
    observability::Warn(core::Context::Background(), "storage", "fs.document.block_patch.recover",
                        "finish",
                        observability::FieldsWithError(
                            {{"resourceType", core::Json("note")},
                             {"resourceId", core::Json(std::string(doc_id))}},
                            journal.error()),
                        "块级补丁日志无法读取，已丢弃");
    removeBlockChangeJournal(doc_id);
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
  removeBlockChangeJournal(doc_id);
  // A read may have run this under a lock that does not tell the listings.
  markListedDocumentChanged(doc_id);
  return {};
}

}  // namespace tarnwick::filesys
