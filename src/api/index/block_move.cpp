/*
 * Moves blocks between two documents as one transaction of deletes on the source followed by
 * appends to the target, and answers over HTTP. The handler validates the body, answers a repeat
 * of a committed move from its stored result, then reads both documents, picks the blocks,
 * compares revisions and looks for id collisions before it enqueues anything. An early return
 * therefore leaves both documents as they were. The operation ids tie the stored result to the
 * request, so the lookup and the operations must build them alike.
 */
#include "api/index/block_move.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "api/shell/body_reader.h"
#include "api/shell/workspace_events.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "model/block_tree.h"
#include "model/operation.h"
#include "model/transaction.h"
#include "transaction/committed_ops.h"
#include "transaction/worker.h"

namespace tarnwick::api {

namespace {

constexpr std::string_view kMoveActor = "api-blocks";

// Absent or null: none. Anything but an integer that fits 64 bits is a binding error.
std::optional<int64_t> optionalRevision(const core::Json& body, const char* key, std::string& error) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A JSON number above INT64_MAX is held as unsigned and would turn negative in the conversion:
  // 9223372036854775808 would read as the lowest int64. 3.0 is a float and is refused too.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
    return it->get<int64_t>();
  // The first error stays, so a message already left by an earlier field is the one the client
  // sees.
  if (error.empty()) error = std::string(key) + " must be an integer";
  return std::nullopt;
}

// The ids of the block and of everything below it.
void collectIDs(const model::Block& b, std::set<std::string>& out) {
  // An explicit stack keeps deep nesting off the call stack. The visiting order is of no matter,
  // as the ids end up in a set.
  std::vector<const model::Block*> stack{&b};
  while (!stack.empty()) {
    const model::Block* x = stack.back();
    stack.pop_back();
    out.insert(x->ID);
    for (const auto& ch : x->Children) stack.push_back(&ch);
  }
}

// A prefix that the same request always yields, so a retry after a lost reply finds the
// committed operations instead of moving again.
std::string requestPrefix(const std::string& source, const std::string& target, int64_t source_base,
                          int64_t target_base, const std::vector<std::string>& ids) {
  // The newlines keep neighbouring fields apart: revisions 1 and 23 must not hash like 12 and 3.
  // The ids enter in request order, so the same blocks listed in another order give another
  // prefix.
  std::string key = fmt::format("{}\n{}\n{}\n{}", source, target, source_base, target_base);
  for (const auto& id : ids) key += "\n" + id;
  return fmt::format("move-blocks-{:016x}", std::hash<std::string>{}(key));
}

core::OrderedJson conflictBody(std::string_view error) {
  core::OrderedJson b = core::OrderedJson::object();
  b["ok"] = false;
  b["conflict"] = true;
  b["error"] = error;
  return b;
}

// Serves both a fresh move and a replayed one. The count is the length of the requested id list,
// which both paths know, so repeated and nested ids are included.
void replySuccess(http::Context& c, const std::string& source, const std::string& target, size_t count,
                  const model::TransactionResult& r) {
  auto rev = [&](const std::string& id) {
    auto it = r.Revisions.find(id);
    // A document the result doesn't mention is reported as revision 0.
    return it == r.Revisions.end() ? int64_t{0} : it->second;
  };
  core::OrderedJson revisions = core::OrderedJson::object();
  for (const auto& [id, v] : r.Revisions) revisions[id] = v;
  core::OrderedJson b = core::OrderedJson::object();
  b["ok"] = true;
  b["sourceDocId"] = source;
  b["targetDocId"] = target;
  b["movedCount"] = count;
  b["revision"] = r.Revision;
  b["revisions"] = std::move(revisions);
  b["sourceRevision"] = rev(source);
  b["targetRevision"] = rev(target);
  c.JSON(200, b);
}

}  // namespace

void handleMoveBlocksToDoc(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  // The reads below leave their failure in in.error instead of returning, and one check after the
  // last of them answers for all.
  BodyReader in{*body, {}};
  const std::vector<std::string> ids = in.TextList("blockIds");
  const std::string source = in.Text("sourceDocId");
  const std::string target = in.Text("targetDocId");
  const std::string operation_id(core::TrimSpace(in.Text("operationId")));
  const auto source_base = optionalRevision(*body, "sourceBaseRevision", in.error);
  const auto target_base = optionalRevision(*body, "targetBaseRevision", in.error);
  if (!in.error.empty()) {
    c.JSON(400, http::ErrorBody(in.error));
    return;
  }
  // The first condition that holds gives the message. Equality comes last, so two empty ids are
  // reported as a missing target rather than as the same document.
  const char* missing = ids.empty()       ? "blockIds is required"
                        : target.empty()  ? "targetDocId is required"
                        : source.empty()  ? "sourceDocId is required"
                        : source == target ? "target document must be different from source"
                                           : nullptr;
  if (missing) {
    c.JSON(400, http::ErrorBody(missing));
    return;
  }
  // Answered as a conflict, not as a bad request. The dereferences of both revisions below rely on
  // this return.
  if (!source_base || !target_base) {
    c.JSON(409, conflictBody("sourceBaseRevision and targetBaseRevision are required"));
    return;
  }

  const std::string prefix =
      operation_id.empty() ? requestPrefix(source, target, *source_base, *target_base, ids) : operation_id;
  const int64_t now = core::UnixMillis(core::Now());
  auto operation = [&](std::string action, const std::string& id, const std::string& doc, int64_t base) {
    model::Operation op;
    // With prefix m1, deleting block b7 gets the id m1-delete-b7. The retry lookup below spells
    // out the same form, so the two must change together.
    op.OpID = prefix + "-" + action + "-" + id;
    op.ActorID = std::string(kMoveActor);
    op.DocID = doc;
    op.TargetID = id;
    op.BaseRevision = base;
    op.Timestamp = now;
    // Copied before the next line moves the string away.
    op.Type = action;
    op.Action = std::move(action);
    op.ID = id;
    return op;
  };

  // A retry of a move that went through answers its stored result, whatever the documents
  // hold now (the blocks have left the source).
  for (const std::string& id : ids) {
    // Repeated and nested ids never had a delete of their own, so every id is tried until one has
    // a stored result. Requiring both documents in it keeps a reused operationId from answering
    // for a move between other documents.
    auto done = transaction::CommittedOperations().Lookup({prefix + "-delete-" + id});
    if (done && done->Revisions.contains(source) && done->Revisions.contains(target)) {
      replySuccess(c, source, target, ids.size(), *done);
      return;
    }
  }

  auto src = filesys::ReadDocument(source);
  if (!src) {
    c.JSON(500, http::ErrorBody("failed to read source document"));
    return;
  }
  auto dst = filesys::ReadDocument(target);
  if (!dst) {
    c.JSON(500, http::ErrorBody("failed to read target document"));
    return;
  }

  // Blocks in request order, each once; a block inside another listed block travels
  // inside that one's copy and is not sent on its own.
  std::vector<const model::Block*> blocks;
  std::set<std::string> listed;
  for (const std::string& id : ids) {
    // The document is itself the root block of its tree, so its id is turned down before the
    // search.
    if (id == src->ID) {
      c.JSON(400, http::ErrorBody("cannot move the source document itself"));
      return;
    }
    const model::Block* b = model::FindBlockByID(*src, id);
    if (!b) {
      c.JSON(404, http::ErrorBody("block not found in source document: " + id));
      return;
    }
    // Only the first mention is kept: a, b, a gives a, b. The pointers lead into *src, which must
    // stay unchanged until the operations are built.
    if (listed.insert(id).second) blocks.push_back(b);
  }
  // Gathered in full before anything is erased, so the order of the request doesn't matter: if a
  // contains b, both a, b and b, a leave only a. Otherwise b would be appended twice, once inside
  // the copy of a.
  std::set<std::string> nested;  // ids strictly below a listed block
  for (const model::Block* b : blocks) {
    for (const auto& ch : b->Children) collectIDs(ch, nested);
  }
  std::erase_if(blocks, [&](const model::Block* b) { return nested.contains(b->ID); });

  model::Transaction tx;
  tx.ID = core::GenerateID();
  tx.Session = std::string(kMoveActor);
  tx.App = "api";
  tx.Timestamp = now;
  // Every operation carries the base revision the client sent for its document; it is not counted
  // up from one operation to the next.
  for (const model::Block* b : blocks) tx.DoOperations.push_back(operation("delete", b->ID, source, *source_base));
  for (const model::Block* b : blocks) {
    model::Operation op = operation("append", b->ID, target, *target_base);
    op.ParentID = target;
    // The subtree is copied into the operation, since b only points into the source document read
    // above.
    op.Block = model::CloneBlock(*b);
    tx.DoOperations.push_back(std::move(op));
  }

  // If the client sent source revision 4 and the document is at 5, nothing is enqueued and the
  // reply carries 5, so the client can reload. Each revision goes out under two keys.
  if (*source_base != src->Revision || *target_base != dst->Revision) {
    core::OrderedJson b = conflictBody("document revision conflict");
    b["sourceRevision"] = src->Revision;
    b["targetRevision"] = dst->Revision;
    b["currentSourceRevision"] = src->Revision;
    b["currentTargetRevision"] = dst->Revision;
    c.JSON(409, b);
    return;
  }
  // The append of an id the target already holds would be skipped while its delete still
  // ran: the block would be lost.
  std::set<std::string> moving;
  // Descendants are included, because a collision deep inside a subtree counts as much as one at
  // its top.
  for (const model::Block* b : blocks) collectIDs(*b, moving);
  for (const std::string& id : moving) {
    if (model::FindBlockByID(*dst, id)) {
      c.JSON(400, http::ErrorBody("block already exists in target document: " + id));
      return;
    }
  }

  const model::TransactionResult result = transaction::EnqueueTransactionWithContext(c.ctx, std::move(tx));
  if (!result.OK) {
    // A document may have changed since the check above, so a conflict can still come back from
    // the transaction; it gets the same 409.
    c.JSON(result.Conflict ? 409 : 500, model::TransactionResultToJSON(result));
    return;
  }
  // Sent only once the transaction has succeeded, and for both documents. A replayed move returns
  // earlier and publishes nothing.
  publish("relation-updated", source);
  publish("relation-updated", target);
  replySuccess(c, source, target, ids.size(), result);
}

}  // namespace tarnwick::api
