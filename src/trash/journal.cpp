/*
 * Keeps each trash operation as one JSON file and changes it by loading the record, editing it and
 * writing the whole file again. The Begin calls create pending records, the Update calls fill in
 * entry ids or payload, and the commit, fail and finish calls set the outcome. A record has to be
 * begun first, because the later calls load it by its id. Functions with the Locked suffix expect
 * the caller to hold trashMutex(); the public calls take it themselves. Every write passes through
 * encodeTrashOperation, which completes the record and renews its update time.
 */
#include "trash/journal.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "trash/paths.h"
#include "trash/store.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

// Takes the id without ".json". Each failure is passed on and the caller decides: an update ends
// with it, while loadTrashOperationsLocked skips the record.
core::Result<TrashOperation> loadTrashOperationLocked(std::string_view op_id) {
  auto bytes = filesys::ReadFileBytes(TrashOperationPath(op_id));
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseOrderedJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  return TrashOperationFromJSON(*parsed);
}

namespace {

// Fills the record's id, times and status, and gives its file's text.
core::Result<std::string> encodeTrashOperation(TrashOperation& op) {
  // Works on the caller's record, so the caller sees the id and times that were stored. CreatedAt
  // is filled only when blank and so survives rewrites; UpdatedAt changes on every save.
  const std::string now = core::FormatRFC3339Nano(core::Now());
  if (core::TrimSpace(op.ID).empty()) op.ID = "op-" + core::GenerateID();
  if (core::TrimSpace(op.CreatedAt).empty()) op.CreatedAt = now;
  op.UpdatedAt = now;
  if (core::TrimSpace(op.Status).empty()) op.Status = std::string(kTrashOpPending);
  return core::TryEncodeJSONIndent(ToJSON(op));
}

// Every record written side by side, their flushes waited for together.
core::Status saveTrashOperationsLocked(std::vector<TrashOperation>& ops) {
  std::vector<std::string> texts;
  std::vector<fs::path> paths;
  texts.reserve(ops.size());
  paths.reserve(ops.size());
  // All records are encoded before the first write, so one that cannot be encoded ends the call
  // with no file touched.
  for (TrashOperation& op : ops) {
    auto encoded = encodeTrashOperation(op);
    if (!encoded) return core::Fail(encoded.error());
    texts.push_back(std::move(*encoded));
    // The path is taken after the encoding, which may have just given the record its id.
    paths.push_back(TrashOperationPath(op.ID));
  }
  std::vector<core::FileReplacement> files;
  files.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) files.push_back({paths[i], texts[i]});
  return core::AtomicWriteFiles(files, 0644);
}

// Loads each record, changes it and writes them all together; a record that does not load
// ends the call before anything is written.
core::Status updateTrashOperations(const std::vector<std::string>& op_ids,
                                   const std::function<void(std::size_t, TrashOperation&)>& change) {
  if (op_ids.empty()) return {};
  // One lock spans load, change and write, so a change made by another holder of the lock cannot
  // fall in between and be overwritten.
  std::lock_guard lock(trashMutex());
  std::vector<TrashOperation> ops;
  ops.reserve(op_ids.size());
  for (std::size_t i = 0; i < op_ids.size(); ++i) {
    auto op = loadTrashOperationLocked(op_ids[i]);
    if (!op) return core::Fail(op.error());
    // The index lets the callback pick the value that belongs to this record, as
    // UpdateTrashOperationsEntries does with its lists.
    change(i, *op);
    ops.push_back(std::move(*op));
  }
  return saveTrashOperationsLocked(ops);
}

}  // namespace

core::Status saveTrashOperationLocked(TrashOperation& op) {
  auto encoded = encodeTrashOperation(op);
  if (!encoded) return core::Fail(encoded.error());
  return core::AtomicWriteFile(TrashOperationPath(op.ID), *encoded, 0644);
}

core::Result<std::vector<TrashOperation>> loadTrashOperationsLocked() {
  std::vector<TrashOperation> out;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(TrashOpsDir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return core::Fail(core::SystemError("read " + TrashOpsDir().string(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::SystemError("read " + TrashOpsDir().string(), ec.value()));
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    // A name of exactly five characters would be ".json" with no id before it.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
  }
  // A directory is read in no fixed order. Sorting the names first lets the stable sort below keep
  // file-name order among records with equal CreatedAt.
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (const std::string& name : names) {
    // Cuts off ".json": "op-1.json" has 9 characters, so the first 4 give the id "op-1".
    auto op = loadTrashOperationLocked(std::string_view(name).substr(0, name.size() - 5));
    // A record that cannot be read or parsed is left out without an error, so one damaged file
    // does not hide the others.
    if (op) out.push_back(std::move(*op));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TrashOperation& a, const TrashOperation& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

core::Result<TrashOperation> BeginTrashOperation(std::string_view type, const std::vector<std::string>& entry_ids,
                                                 const std::optional<core::OrderedJson>& payload) {
  std::lock_guard lock(trashMutex());
  // CreatedAt keeps this time, while the save sets UpdatedAt anew, so the returned record may show
  // a slightly later update than creation.
  const std::string now = core::FormatRFC3339Nano(core::Now());
  TrashOperation op;
  op.ID = "op-" + core::GenerateID();
  op.Type = std::string(core::TrimSpace(type));
  op.Status = std::string(kTrashOpPending);
  op.EntryIDs = cleanStringList(entry_ids);
  op.CreatedAt = now;
  op.UpdatedAt = now;
  // Without a payload op.Payload keeps its default. One that cannot be encoded ends the call
  // before any file is written.
  if (payload) {
    auto encoded = core::TryEncodeJSON(*payload);
    if (!encoded) return core::Fail(encoded.error());
    op.Payload = std::move(*encoded);
  }
  if (auto st = saveTrashOperationLocked(op); !st) return core::Fail(st.error());
  return op;
}

core::Result<std::vector<TrashOperation>> BeginTrashOperations(std::string_view type,
                                                              const std::vector<core::OrderedJson>& payloads) {
  // The result keeps the order of the payloads, so ops[i] belongs to payloads[i]. Entry ids stay
  // unset here and can be given later through UpdateTrashOperationsEntries; the times are filled
  // in by the save.
  std::vector<TrashOperation> ops;
  ops.reserve(payloads.size());
  for (const core::OrderedJson& payload : payloads) {
    TrashOperation op;
    op.ID = "op-" + core::GenerateID();
    op.Type = std::string(core::TrimSpace(type));
    op.Status = std::string(kTrashOpPending);
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    op.Payload = std::move(*encoded);
    ops.push_back(std::move(op));
  }
  if (ops.empty()) return ops;
  // Taken only after all payloads are encoded, so the lock is held just for the write. An empty
  // list returns without taking it.
  std::lock_guard lock(trashMutex());
  if (auto st = saveTrashOperationsLocked(ops); !st) return core::Fail(st.error());
  return ops;
}

core::Status UpdateTrashOperationsEntries(const std::vector<std::string>& op_ids,
                                          const std::vector<std::vector<std::string>>& entry_ids) {
  // The callback reads entry_ids[i] without a bounds check, so the sizes must match before any
  // record is loaded.
  if (entry_ids.size() != op_ids.size()) return core::Fail("one list of entry ids per record", std::string(core::kInvalid));
  return updateTrashOperations(op_ids, [&](std::size_t i, TrashOperation& op) { op.EntryIDs = cleanStringList(entry_ids[i]); });
}

core::Status finishTrashOperations(const std::vector<std::string>& op_ids, std::string_view status,
                                   std::string_view error_text) {
  return updateTrashOperations(op_ids, [&](std::size_t, TrashOperation& op) {
    op.Status = std::string(status);
    // Always replaced, so a record that failed earlier loses its old text when it is committed.
    op.Error = std::string(error_text);
  });
}

core::Status UpdateTrashOperationEntries(std::string_view op_id, const std::vector<std::string>& entry_ids) {
  std::lock_guard lock(trashMutex());
  auto op = loadTrashOperationLocked(op_id);
  if (!op) return core::Fail(op.error());
  // Replaces the whole list; ids stored earlier are not merged in.
  op->EntryIDs = cleanStringList(entry_ids);
  return saveTrashOperationLocked(*op);
}

core::Status UpdateTrashOperationPayload(std::string_view op_id, const core::OrderedJson& payload) {
  // Encoded before the lock is taken, so a payload that cannot be encoded leaves the record as it
  // was.
  auto encoded = core::TryEncodeJSON(payload);
  if (!encoded) return core::Fail(encoded.error());
  std::lock_guard lock(trashMutex());
  auto op = loadTrashOperationLocked(op_id);
  if (!op) return core::Fail(op.error());
  op->Payload = std::move(*encoded);
  return saveTrashOperationLocked(*op);
}

// Commit and fail both end here. The status is stored as given, without a check against the three
// known values.
core::Status finishTrashOperation(std::string_view op_id, std::string_view status, std::string_view error_text) {
  std::lock_guard lock(trashMutex());
  auto op = loadTrashOperationLocked(op_id);
  if (!op) return core::Fail(op.error());
  op->Status = std::string(status);
  op->Error = std::string(error_text);
  return saveTrashOperationLocked(*op);
}

core::Status CommitTrashOperation(std::string_view op_id) { return finishTrashOperation(op_id, kTrashOpCommitted, ""); }

core::Status FailTrashOperation(std::string_view op_id, const core::Error* err) {
  // Only the message of the error is kept in the record.
  return finishTrashOperation(op_id, kTrashOpFailed, err != nullptr ? std::string_view(err->message) : "");
}

core::Result<std::vector<TrashOperation>> ListTrashOperations(std::string_view status) {
  std::vector<TrashOperation> all;
  {
    // Held only while the files are read; the filter below works on this call's own list.
    std::lock_guard lock(trashMutex());
    auto loaded = loadTrashOperationsLocked();
    if (!loaded) return core::Fail(loaded.error());
    all = std::move(*loaded);
  }
  const std::string_view want = core::TrimSpace(status);
  if (want.empty()) return all;
  std::erase_if(all, [&](const TrashOperation& op) { return op.Status != status; });
  return all;
}

}  // namespace tarnwick::trash
