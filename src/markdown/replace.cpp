/*
 * Swaps a stored document's content for freshly parsed Markdown by queuing one transaction instead
 * of writing the store itself. The document is read first for its revision, root blocks and
 * properties; the parsed blocks and a rebuilt property set then become delete, append and
 * set_attrs operations, in that order. Every failure before the enqueue leaves the document
 * untouched by this call.
 */
#include "markdown/replace.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "markdown/reader.h"
#include "model/operation.h"
#include "model/transaction.h"
#include "transaction/worker.h"

namespace tarnwick::markdown {

namespace {

constexpr std::string_view kActor = "api-markdown";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

core::Result<model::Block> ReplaceDocumentWithMarkdown(const core::Context& ctx,
                                                       std::string_view doc_id,
                                                       std::string_view markdown,
                                                       std::string_view title,
                                                       int64_t base_revision,
                                                       std::string_view operation_id) {
  const std::string id(doc_id);
  auto old = filesys::ReadDocument(id);
  if (!old) return core::Fail(core::Wrap(old.error(), "document not found"));
  // Checked here as well as in the worker so that a stale edit queues nothing.
  if (base_revision != old->Revision) {
    return core::Fail(fmt::format("revision conflict: doc={} base={} current={}", id,
                                  base_revision, old->Revision),
                      "conflict");
  }

  // Only the parsed root blocks are used. A title the reader takes from a heading is dropped with
  // the parsed document, so it never reaches the properties built below.
  auto parsed = ParseMarkdownToDoc(markdown, core::TrimSpace(title), false);
  if (!parsed) return core::Fail(parsed.error());
  std::vector<model::Block> blocks = std::move(parsed->Children);

  core::Json props = core::Json::object();
  // The two arms differ in value category, so the result is a temporary copy, which the reference
  // keeps alive until the function returns.
  const core::Json& old_props = old->Properties.is_object() ? old->Properties : core::Json::object();
  for (const char* key : {"created", "notebook", "icon", "tags"}) {
    if (auto it = old_props.find(key); it != old_props.end()) props[key] = *it;
  }
  if (core::TrimSpace(title).empty()) {
    if (auto it = old_props.find("title"); it != old_props.end()) props["title"] = *it;
  } else {
    props["title"] = std::string(title);
  }
  props["updated"] = core::FormatRFC3339Nano(core::Now());

  // With operation id " op7 ", deleting block b1 gets the id "op7-delete-b1" and the property
  // update "op7-attrs".
  std::string prefix(core::TrimSpace(operation_id));
  if (prefix.empty()) prefix = "replace-markdown-" + id + "-" + core::GenerateID();

  const int64_t now = nowMillis();
  auto makeOp = [&](std::string action, std::string op_id, std::string block_id) {
    model::Operation op;
    op.OpID = std::move(op_id);
    op.ActorID = std::string(kActor);
    op.DocID = id;
    op.BaseRevision = base_revision;
    op.Timestamp = now;
    // Copied here because the next line moves from the same string; the block id below follows the
    // same order.
    op.Type = action;
    op.Action = std::move(action);
    op.ID = block_id;
    op.TargetID = std::move(block_id);
    return op;
  };

  model::Transaction tx;
  tx.ID = core::GenerateID();
  tx.Session = std::string(kActor);
  tx.App = "api";
  tx.Timestamp = now;
  tx.DocID = id;
  // Only root blocks get a delete; nested blocks get no operation of their own.
  for (const model::Block& child : old->Children) {
    tx.DoOperations.push_back(makeOp("delete", prefix + "-delete-" + child.ID, child.ID));
  }
  for (model::Block& b : blocks) {
    // The id is read before the block is moved into the operation.
    model::Operation op = makeOp("append", prefix + "-append-" + b.ID, b.ID);
    op.ParentID = id;
    op.Block = std::move(b);
    tx.DoOperations.push_back(std::move(op));
  }
  model::Operation attrs = makeOp("set_attrs", prefix + "-attrs", id);
  attrs.Attrs = std::move(props);
  tx.DoOperations.push_back(std::move(attrs));

  const model::TransactionResult result =
      transaction::EnqueueTransactionWithContext(ctx, std::move(tx));
  if (!result.OK) {
    // The document can change between the check above and the worker's run, so callers get the
    // same "conflict" code from both places.
    return core::Fail(fmt::format("write failed: {}", result.Error), result.Conflict ? "conflict" : "");
  }

  auto updated = filesys::ReadDocument(id);
  // An error here comes after the transaction reported success, so it does not mean that nothing
  // was written.
  if (!updated) return core::Fail(core::Wrap(updated.error(), "read updated document failed"));
  return std::move(*updated);
}

}  // namespace tarnwick::markdown
