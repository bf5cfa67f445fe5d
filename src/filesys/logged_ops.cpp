/*
 * Wraps document, PDF state and resource file operations so that each call is timed and leaves one
 * log line. A wrapper takes a start time, runs the bare operation, builds the log fields from its
 * arguments and result, logs, then returns the result untouched. Most outcomes go through one
 * shared helper that picks info or error; slow document saves and large resource files log their
 * own warning and return before reaching it. Nothing is kept between calls.
 */
#include "filesys/logged_ops.h"

#include <chrono>

#include "filesys/json_store.h"
#include "observability/logger.h"

namespace tarnwick::filesys {

namespace {

using Clock = std::chrono::steady_clock;
using observability::Fields;

// Compared with a strict greater-than, so a save of exactly 500 ms still logs as info.
constexpr auto kSlowWrite = std::chrono::milliseconds(500);
constexpr int64_t kLargeFileBytes = 20LL * 1024 * 1024;

// The steady clock does not follow changes to the system time, so a clock adjustment during an
// operation cannot distort the duration.
std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Counts the block itself plus its whole subtree: a root with two children, one of which has a
// child of its own, gives 1 + 1 + 2 = 4. A document without children gives 1.
int64_t countBlocks(const model::Block& b) {
  int64_t n = 1;
  for (const model::Block& c : b.Children) n += countBlocks(c);
  return n;
}

// One line: info on success, error with the error's text on failure.
template <class R>
void logOutcome(const core::Context& ctx, std::string_view action, Fields fields, const R& result,
                std::string_view ok_message, std::string_view fail_message) {
  // Works for both a plain status and a result carrying a value, since only the success test and
  // error() are used.
  if (!result) {
    observability::Error(ctx, "storage", action, "finish",
                         observability::FieldsWithError(fields, result.error()), fail_message);
    return;
  }
  observability::Info(ctx, "storage", action, "finish", std::move(fields), ok_message);
}

}  // namespace

core::Status WriteDocumentWithContext(const core::Context& ctx, model::Block& doc) {
  const auto start = Clock::now();
  core::Status result = WriteDocument(doc);
  // Taken before the fields are built, so walking the tree to count blocks does not add to the
  // reported save time.
  const auto elapsed = since(start);
  Fields fields{{"resourceType", core::Json("note")},
                {"resourceId", core::Json(doc.ID)},
                {"blockCount", core::Json(countBlocks(doc))},
                {"durationMs", elapsed}};
  // A failed save skips this branch however long it took, and is logged as an error below.
  // Durations compare without rounding, so 500.4 ms counts as slow.
  if (result && elapsed > kSlowWrite) {
    fields["reason"] = core::Json("slow_write");
    observability::Warn(ctx, "storage", "fs.document.write", "finish", std::move(fields),
                        "写入文档较慢");
    return result;
  }
  logOutcome(ctx, "fs.document.write", std::move(fields), result, "写入文档成功", "写入文档失败");
  return result;
}

core::Result<PDFState> LoadPDFStateWithContext(const core::Context& ctx,
                                               std::string_view resource_id) {
  const auto start = Clock::now();
  auto result = LoadPDFState(resource_id);
  logOutcome(ctx, "fs.pdf_state.load",
             {{"resourceType", core::Json("pdf_state")},
              {"resourceId", core::Json(std::string(resource_id))},
              {"durationMs", since(start)}},
             result, "读取 PDF 状态成功", "读取 PDF 状态失败");
  return result;
}

core::Status SavePDFCoreStateWithContext(const core::Context& ctx, const PDFState& state) {
  const auto start = Clock::now();
  auto result = SavePDFCoreState(state);
  logOutcome(ctx, "fs.pdf_state.save",
             {{"resourceType", core::Json("pdf_state")},
              {"resourceId", core::Json(state.ResourceID)},
              {"coreOnly", core::Json(true)},
              {"durationMs", since(start)}},
             result, "保存 PDF 核心状态成功", "保存 PDF 核心状态失败");
  return result;
}

core::Result<StoredResourceFile> SaveResourceFileWithContext(const core::Context& ctx,
                                                             std::string_view kind,
                                                             std::string_view resource_id,
                                                             std::string_view uploaded_name,
                                                             std::istream& data) {
  const auto start = Clock::now();
  auto result = SaveResourceFile(kind, resource_id, uploaded_name, data);
  // Built after the save because the stored name and size come from its result; on failure they
  // are logged as an empty name and 0.
  Fields fields{{"resourceType", core::Json("resource")},
                {"resourceId", core::Json(std::string(resource_id))},
                {"kind", core::Json(std::string(kind))},
                {"fileName", core::Json(result ? result->FileName : std::string())},
                {"size", core::Json(result ? result->Size : 0)},
                {"originalName", core::Json(std::string(uploaded_name))},
                {"durationMs", since(start)}};
  // Success is tested first, as the size can be read only from a result that holds a value.
  if (result && result->Size > kLargeFileBytes) {
    fields["reason"] = core::Json("large_file");
    observability::Warn(ctx, "storage", "fs.resource.save", "finish", std::move(fields),
                        "保存大资源文件成功");
    return result;
  }
  logOutcome(ctx, "fs.resource.save", std::move(fields), result, "保存资源文件成功",
             "保存资源文件失败");
  return result;
}

core::Status DeleteResourceFileWithContext(const core::Context& ctx, std::string_view kind,
                                           std::string_view stored_name) {
  const auto start = Clock::now();
  auto result = DeleteResourceFile(kind, stored_name);
  // The stored name identifies the resource here, so it fills both the id and the file name
  // fields.
  logOutcome(ctx, "fs.resource.delete",
             {{"resourceType", core::Json("resource")},
              {"resourceId", core::Json(std::string(stored_name))},
              {"kind", core::Json(std::string(kind))},
              {"fileName", core::Json(std::string(stored_name))},
              {"durationMs", since(start)}},
             result, "删除资源文件成功", "删除资源文件失败");
  return result;
}

}  // namespace tarnwick::filesys
