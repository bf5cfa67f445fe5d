// The block-edit request and its reply: a Transaction carries Operations that the single
// transaction worker checks and applies; it answers with a TransactionResult. This file
// holds the three records' JSON forms and the validation of one operation. The engine
// itself lives in src/transaction/.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "model/block.h"
#include "model/operation.h"

namespace tarnwick::model {

struct Transaction {
  std::string ID;       // carried, not interpreted
  std::string Session;  // carried, not interpreted
  std::string App;      // carried, not interpreted
  int64_t Timestamp = 0;
  std::string DocID;  // empty: the engine finds the documents from the block ids
  // Per document id, the version text the sender started from.
  std::map<std::string, std::string> BaseVersions;
  std::vector<Operation> DoOperations;
  // The sender's inverse operations: carried, never validated, applied or replayed.
  std::vector<Operation> UndoOperations;
};

struct TransactionResult {
  bool OK = false;
  std::string Error;
  bool Conflict = false;
  // The edit itself is refused (it would nest blocks deeper than core::kMaxBlockDepth):
  // the route answers 400. Not part of the JSON form.
  bool Invalid = false;
  // A document the transaction names does not exist (deleted before the edit came up):
  // the route answers 404. Not part of the JSON form.
  bool NotFound = false;
  // Every readable document of the transaction with its version text afterwards.
  std::map<std::string, std::string> AffectedDocs;
  int64_t Version = 0;   // Unix milliseconds of the commit; 0 on failure
  int64_t Revision = 0;  // the highest of Revisions
  std::map<std::string, int64_t> Revisions;
};

// The ten action names, exact and case-sensitive.
inline constexpr std::array<std::string_view, 10> kOperationActions = {
    "insert", "update", "delete", "move", "append", "prepend",
    "set_attrs", "delete_attrs", "fold", "unfold"};
bool IsOperationAction(std::string_view action);

// JSON forms, fields in declared order with their omit-when-empty rules. Note the keys
// "parentID", "previousID" and "nextID".
core::OrderedJson OperationToJSON(const Operation& op);
core::OrderedJson TransactionToJSON(const Transaction& tx);
core::OrderedJson TransactionResultToJSON(const TransactionResult& r);

// Decoders: a field of the wrong JSON type is an error (code kInvalid) naming the field;
// unknown keys are ignored and null reads as absent.
core::Result<Operation> OperationFromJSON(const core::Json& j);
core::Result<Transaction> TransactionFromJSON(const core::Json& j);

// Completes the operation in place ("type" into an empty "action", "targetId" into an
// empty "id"), then checks it; the error's text is the rule's message.
core::Status ValidateOperation(Operation& op);

}  // namespace tarnwick::model
