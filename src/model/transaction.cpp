/*
 * Converts operations, transactions and their results to JSON, and reads operations and
 * transactions back. Reading goes through small field helpers that check types only, treat null
 * like an absent member, and stop at the first bad field with an error naming its path. Writing
 * leaves out most empty fields, which then read back as their defaults. Whether an operation names
 * a known action and the ids it needs is a separate step, ValidateOperation, which also fills in
 * fields and so changes its argument.
 */
#include "model/transaction.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

namespace tarnwick::model {

namespace {

using core::Json;
using core::OrderedJson;

// The field carries its full path, as in: field "doOperations[2].opId" is not a string.
core::Error typeError(std::string_view field, std::string_view want) {
  return core::MakeError(fmt::format("invalid transaction: field \"{}\" is not {}", field, want),
                         std::string(core::kInvalid));
}

// A present, non-null member.
const Json* member(const Json& j, const char* key) {
  // The pointer returned leads into `j`, so it is valid only while `j` lives unchanged.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null member succeeds and leaves `out` as it was, so the struct's default stands.
// `path` is empty or ends in a dot, ready for the key to follow.
core::Status readString(const Json& j, const char* key, const std::string& path,
                        std::string& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return core::Fail(typeError(path + key, "a string"));
  out = v->get<std::string>();
  return {};
}

core::Status readInt64(const Json& j, const char* key, const std::string& path, int64_t& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    // is_number_integer is true for unsigned values too. One such as 9223372036854775808 would
    // turn negative in the conversion below, so it is refused here.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return core::Fail(typeError(path + key, "a 64-bit integer"));
    }
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Whole numbers written as floats are accepted: 1e3 gives 1000, while 1.5 fails. The bound
    // lies just under 2^63 (about 9.223e18), because casting a double outside the int64_t range is
    // undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return core::Fail(typeError(path + key, "a 64-bit integer"));
}

core::Status readObject(const Json& j, const char* key, const std::string& path, Json& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_object()) return core::Fail(typeError(path + key, "an object"));
  out = *v;
  return {};
}

core::Result<Operation> operationFromJSON(const Json& j, const std::string& path) {
  Operation op;
  // A null entry becomes an empty operation rather than an error; ValidateOperation later rejects
  // it for its missing opId.
  if (j.is_null()) return op;
  // Drops the trailing dot, so "doOperations[0]." is reported as "doOperations[0]". With an empty
  // path the length wraps to the largest size_t and substr still yields the empty text.
  if (!j.is_object()) return core::Fail(typeError(path.substr(0, path.size() - 1), "an object"));
  core::Status st;
  // Each condition assigns the status and tests it. The first failure returns, so with several bad
  // fields the order of these lines decides which one is reported.
  if (!(st = readString(j, "opId", path, op.OpID))) return core::Fail(st.error());
  if (!(st = readString(j, "actorId", path, op.ActorID))) return core::Fail(st.error());
  if (!(st = readString(j, "docId", path, op.DocID))) return core::Fail(st.error());
  if (!(st = readString(j, "targetId", path, op.TargetID))) return core::Fail(st.error());
  if (!(st = readInt64(j, "baseRevision", path, op.BaseRevision))) return core::Fail(st.error());
  if (!(st = readInt64(j, "timestamp", path, op.Timestamp))) return core::Fail(st.error());
  if (!(st = readString(j, "type", path, op.Type))) return core::Fail(st.error());
  if (!(st = readObject(j, "payload", path, op.Payload))) return core::Fail(st.error());
  if (!(st = readString(j, "action", path, op.Action))) return core::Fail(st.error());
  if (!(st = readString(j, "id", path, op.ID))) return core::Fail(st.error());
  if (!(st = readString(j, "parentID", path, op.ParentID))) return core::Fail(st.error());
  if (!(st = readString(j, "previousID", path, op.PreviousID))) return core::Fail(st.error());
  if (!(st = readString(j, "nextID", path, op.NextID))) return core::Fail(st.error());
  if (!(st = readString(j, "data", path, op.Data))) return core::Fail(st.error());
  if (const Json* block = member(j, "block")) {
    // The block reader knows nothing of the surrounding path, so its message is wrapped with it,
    // and the error is reported as kInvalid whatever code it had.
    auto b = BlockFromJSON(*block);
    if (!b) {
      return core::Fail(fmt::format("invalid transaction: field \"{}block\": {}", path,
                                    b.error().message),
                        std::string(core::kInvalid));
    }
    op.Block = std::move(*b);
  }
  if (!(st = readObject(j, "attrs", path, op.Attrs))) return core::Fail(st.error());
  if (!(st = readObject(j, "properties", path, op.Properties))) return core::Fail(st.error());
  if (!(st = readString(j, "path", path, op.Path))) return core::Fail(st.error());
  return op;
}

// One bad entry fails the whole list. `out` may then hold the entries before it, which is harmless
// to the caller because it returns the error and discards the transaction.
core::Status readOperations(const Json& j, const char* key, std::vector<Operation>& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_array()) return core::Fail(typeError(key, "a list of operations"));
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The index goes into the prefix, so a bad "data" in the second undo entry is named
    // "undoOperations[1].data".
    auto op = operationFromJSON((*v)[i], fmt::format("{}[{}].", key, i));
    if (!op) return core::Fail(op.error());
    out.push_back(std::move(*op));
  }
  return {};
}

OrderedJson orderedMap(const Json& m) { return OrderedJson(m); }

OrderedJson operationList(const std::vector<Operation>& ops) {
  OrderedJson list = OrderedJson::array();
  for (const Operation& op : ops) list.push_back(OperationToJSON(op));
  return list;
}

// Null and {} are both left out when writing, so an empty object comes back as null after a round
// trip.
bool objectNotEmpty(const Json& j) { return j.is_object() && !j.empty(); }

}  // namespace

bool IsOperationAction(std::string_view action) {
  return std::find(kOperationActions.begin(), kOperationActions.end(), action) !=
         kOperationActions.end();
}

OrderedJson OperationToJSON(const Operation& op) {
  OrderedJson j = OrderedJson::object();
  if (!op.OpID.empty()) j["opId"] = op.OpID;
  if (!op.ActorID.empty()) j["actorId"] = op.ActorID;
  if (!op.DocID.empty()) j["docId"] = op.DocID;
  if (!op.TargetID.empty()) j["targetId"] = op.TargetID;
  if (op.BaseRevision != 0) j["baseRevision"] = op.BaseRevision;
  if (op.Timestamp != 0) j["timestamp"] = op.Timestamp;
  if (!op.Type.empty()) j["type"] = op.Type;
  if (objectNotEmpty(op.Payload)) j["payload"] = orderedMap(op.Payload);
  // The action is written even when empty, unlike the other text fields. A revision or timestamp
  // of 0 is omitted and can't be told from one that was never set.
  j["action"] = op.Action;
  if (!op.ID.empty()) j["id"] = op.ID;
  if (!op.ParentID.empty()) j["parentID"] = op.ParentID;
  if (!op.PreviousID.empty()) j["previousID"] = op.PreviousID;
  if (!op.NextID.empty()) j["nextID"] = op.NextID;
  if (!op.Data.empty()) j["data"] = op.Data;
  if (op.Block) j["block"] = BlockToJSON(*op.Block);
  if (objectNotEmpty(op.Attrs)) j["attrs"] = orderedMap(op.Attrs);
  if (objectNotEmpty(op.Properties)) j["properties"] = orderedMap(op.Properties);
  if (!op.Path.empty()) j["path"] = op.Path;
  return j;
}

// The id, session, app, timestamp and both operation lists are present even when empty; only
// "docId" and "baseVersions" are dropped.
OrderedJson TransactionToJSON(const Transaction& tx) {
  OrderedJson j = OrderedJson::object();
  j["id"] = tx.ID;
  j["session"] = tx.Session;
  j["app"] = tx.App;
  j["timestamp"] = tx.Timestamp;
  if (!tx.DocID.empty()) j["docId"] = tx.DocID;
  if (!tx.BaseVersions.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : tx.BaseVersions) m[k] = v;  // std::map: byte order
    j["baseVersions"] = std::move(m);
  }
  j["doOperations"] = operationList(tx.DoOperations);
  j["undoOperations"] = operationList(tx.UndoOperations);
  return j;
}

// Only "ok" and "version" are certain to be present. A reader must take a missing "conflict" as
// false and a missing "revision" as 0.
OrderedJson TransactionResultToJSON(const TransactionResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Conflict) j["conflict"] = true;
  if (!r.AffectedDocs.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : r.AffectedDocs) m[k] = v;
    j["affectedDocs"] = std::move(m);
  }
  j["version"] = r.Version;
  if (r.Revision != 0) j["revision"] = r.Revision;
  if (!r.Revisions.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : r.Revisions) m[k] = v;
    j["revisions"] = std::move(m);
  }
  return j;
}

// The empty path makes errors name the bare field, such as "opId".
core::Result<Operation> OperationFromJSON(const Json& j) { return operationFromJSON(j, ""); }

core::Result<Transaction> TransactionFromJSON(const Json& j) {
  Transaction tx;
  // A null body gives an empty transaction, not an error.
  if (j.is_null()) return tx;
  if (!j.is_object()) {
    return core::Fail("invalid transaction: the body is not an object", std::string(core::kInvalid));
  }
  core::Status st;
  if (!(st = readString(j, "id", "", tx.ID))) return core::Fail(st.error());
  if (!(st = readString(j, "session", "", tx.Session))) return core::Fail(st.error());
  if (!(st = readString(j, "app", "", tx.App))) return core::Fail(st.error());
  if (!(st = readInt64(j, "timestamp", "", tx.Timestamp))) return core::Fail(st.error());
  if (!(st = readString(j, "docId", "", tx.DocID))) return core::Fail(st.error());
  if (const Json* bv = member(j, "baseVersions")) {
    if (!bv->is_object()) return core::Fail(typeError("baseVersions", "a map of strings"));
    for (const auto& [k, v] : bv->items()) {
      // Unlike a null member elsewhere, a null version keeps its key: {"d1": null} becomes "d1"
      // with an empty text, and is written back as "".
      if (v.is_null()) {
        tx.BaseVersions[k] = std::string();
      } else if (v.is_string()) {
        tx.BaseVersions[k] = v.get<std::string>();
      } else {
        // The key is part of the name reported, as in "baseVersions.d1".
        return core::Fail(typeError("baseVersions." + k, "a string"));
      }
    }
  }
  if (!(st = readOperations(j, "doOperations", tx.DoOperations))) return core::Fail(st.error());
  if (!(st = readOperations(j, "undoOperations", tx.UndoOperations))) {
    return core::Fail(st.error());
  }
  return tx;
}

core::Status ValidateOperation(Operation& op) {
  // "type" and "targetId" stand in for a missing action and id, and must be copied before the
  // checks, which read only Action and ID. Type "update" with targetId "b1" thus passes as an
  // update of "b1", given an opId. Where both are set, Action and ID win.
  if (op.Action.empty() && !op.Type.empty()) op.Action = op.Type;
  if (op.ID.empty() && !op.TargetID.empty()) op.ID = op.TargetID;
  // Only a missing id fails; an id of blanks is the sender's business.
  if (op.OpID.empty()) return core::Fail("operation requires opId");
  // Unknown actions stop here, so the branches below need no final else for them.
  if (!IsOperationAction(op.Action)) return core::Fail("invalid action: " + op.Action);
  const std::string& a = op.Action;
  if (a == "insert" || a == "append" || a == "prepend") {
    // When both ids are missing, the parent is the one reported, as in "append requires parentID";
    // for a move it is the block id.
    if (op.ParentID.empty()) return core::Fail(a + " requires parentID");
    if (op.ID.empty()) return core::Fail(a + " requires block id");
    return {};
  }
  if (a == "move") {
    if (op.ID.empty()) return core::Fail("move requires block id");
    if (op.ParentID.empty()) return core::Fail("move requires parentID");
    return {};
  }
  // update, delete, set_attrs, delete_attrs, fold, unfold
  if (op.ID.empty()) return core::Fail(a + " requires block id");
  return {};
}

}  // namespace tarnwick::model
