// The transaction records: their JSON forms and the validation of one operation.
#include <gtest/gtest.h>

#include "core/json.h"
#include "model/transaction.h"

namespace tarnwick::model {
namespace {

// Goes through the real decoder, so the tables below can state operations as JSON. If decoding
// fails, the failure is recorded with its message and an empty operation is returned, which lets
// the calling test run on.
Operation ParseOp(const std::string& text) {
  auto j = core::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  auto op = OperationFromJSON(*j);
  EXPECT_TRUE(op) << (op ? "" : op.error().message);
  return op ? *op : Operation{};
}

// One row of the validation table. Its name becomes part of the test's name, so it must be unique
// and limited to characters that gtest accepts there.
struct ValidationCase {
  const char* name;
  const char* op;     // the operation's JSON
  const char* error;  // "" when it passes
};

class ValidateOperationTest : public ::testing::TestWithParam<ValidationCase> {};

// An operation may break several rules at once, and the message must come from the rule checked
// first. A missing opId together with the action "bogus" reports the opId.
TEST_P(ValidateOperationTest, FirstFailingRuleDecidesTheMessage) {
  const ValidationCase& c = GetParam();
  // A named variable and not a temporary, because validation also writes into the operation, as
  // the completion test below shows.
  Operation op = ParseOp(c.op);
  auto st = ValidateOperation(op);
  // Wrapped in a string to compare the text; comparing the bare pointers would compare addresses.
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(st) << st.error().message;
  } else {
    // Fatal, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

// The rows named WithoutAnything fix the order of checks for an action: insert asks for the parent
// before the block id, move asks for the block id first. Other rows fix what passes: an opId of
// blanks, an update with no block, and type or targetId standing in for action or id. Actions are
// case-sensitive, so "Insert" is refused. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateOperationTest,
    ::testing::Values(
        ValidationCase{"MissingOpIdWinsOverBadAction", R"({"action":"bogus"})",
                       "operation requires opId"},
        ValidationCase{"BlankOpIdPasses", R"({"opId":"  ","action":"delete","id":"b"})", ""},
        ValidationCase{"EmptyAction", R"({"opId":"o"})", "invalid action: "},
        ValidationCase{"CapitalisedAction", R"({"opId":"o","action":"Insert"})",
                       "invalid action: Insert"},
        ValidationCase{"InsertWithoutAnything", R"({"opId":"o","action":"insert"})",
                       "insert requires parentID"},
        ValidationCase{"InsertWithoutId", R"({"opId":"o","action":"insert","parentID":"p"})",
                       "insert requires block id"},
        ValidationCase{"AppendWithoutId", R"({"opId":"o","action":"append","parentID":"p"})",
                       "append requires block id"},
        ValidationCase{"PrependWithoutParent", R"({"opId":"o","action":"prepend","id":"b"})",
                       "prepend requires parentID"},
        ValidationCase{"MoveWithoutAnything", R"({"opId":"o","action":"move"})",
                       "move requires block id"},
        ValidationCase{"MoveWithoutParent", R"({"opId":"o","action":"move","id":"b"})",
                       "move requires parentID"},
        ValidationCase{"UpdateWithoutId", R"({"opId":"o","action":"update"})",
                       "update requires block id"},
        ValidationCase{"UpdateWithoutBlockPasses", R"({"opId":"o","action":"update","id":"b"})",
                       ""},
        ValidationCase{"DeleteWithoutId", R"({"opId":"o","action":"delete"})",
                       "delete requires block id"},
        ValidationCase{"SetAttrsWithoutId", R"({"opId":"o","action":"set_attrs"})",
                       "set_attrs requires block id"},
        ValidationCase{"DeleteAttrsWithoutId", R"({"opId":"o","action":"delete_attrs"})",
                       "delete_attrs requires block id"},
        ValidationCase{"UnfoldWithoutId", R"({"opId":"o","action":"unfold"})",
                       "unfold requires block id"},
        ValidationCase{"FoldWithTargetIdOnly", R"({"opId":"o","action":"fold","targetId":"b"})",
                       ""},
        ValidationCase{"TypeStandsInForAction", R"({"opId":"o","type":"delete","targetId":"b"})",
                       ""},
        ValidationCase{"TypeInvalid", R"({"opId":"o","type":"drop"})", "invalid action: drop"}),
    [](const auto& info) { return std::string(info.param.name); });

// Validation completes the operation in place: type is copied to action and targetId to id, so
// later code can read just Action and ID.
TEST(ValidateOperationCompletion, FillsActionAndIdOnlyWhenEmpty) {
  Operation op = ParseOp(R"({"opId":"o","type":"delete","targetId":"B"})");
  ASSERT_TRUE(ValidateOperation(op));
  EXPECT_EQ(op.Action, "delete");
  EXPECT_EQ(op.ID, "B");

  Operation both = ParseOp(R"({"opId":"o","type":"delete","action":"fold","id":"A","targetId":"B"})");
  ASSERT_TRUE(ValidateOperation(both));
  EXPECT_EQ(both.Action, "fold");
  EXPECT_EQ(both.ID, "A");
}

// Compared as text, since key order and spelling are part of the format: parentID, previousID and
// nextID end in a capital D, while opId and docId do not.
TEST(OperationJSON, KeysInDeclaredOrderWithCapitalIDs) {
  Operation op = ParseOp(R"({"opId":"o1","actorId":"a","docId":"D","targetId":"T",
      "baseRevision":4,"timestamp":9,"type":"t","payload":{"x":1},"action":"insert","id":"B",
      "parentID":"P","previousID":"Q","nextID":"N","data":"d","block":{"id":"B","type":"paragraph"},
      "attrs":{"k":"v"},"properties":{"p":true},"path":"/x"})");
  EXPECT_EQ(op.ParentID, "P");
  EXPECT_EQ(op.PreviousID, "Q");
  EXPECT_EQ(op.NextID, "N");
  ASSERT_TRUE(op.Block.has_value());
  // The block comes out longer than it went in. Given just an id and a type, it is written with
  // properties {}, children null and revision 0 as well.
  EXPECT_EQ(core::EncodeJSON(OperationToJSON(op)),
            R"({"opId":"o1","actorId":"a","docId":"D","targetId":"T","baseRevision":4,)"
            R"("timestamp":9,"type":"t","payload":{"x":1},"action":"insert","id":"B",)"
            R"("parentID":"P","previousID":"Q","nextID":"N","data":"d",)"
            R"("block":{"id":"B","type":"paragraph","properties":{},"children":null,"revision":0},)"
            R"("attrs":{"k":"v"},"properties":{"p":true},"path":"/x"})");
  // Only "action" is written for an empty operation.
  EXPECT_EQ(core::EncodeJSON(OperationToJSON(Operation{})), R"({"action":""})");
}

// Decoding checks types and not meaning: the undo operation has no opId and a made-up action, yet
// it is accepted here. Those rules belong to ValidateOperation.
TEST(TransactionJSON, DecodesEveryFieldAndRefusesWrongTypes) {
  auto j = core::ParseJSON(R"({"id":"t","session":"s","app":"a","timestamp":12,"docId":"D",
      "baseVersions":{"D":"4"},"doOperations":[{"opId":"o","action":"fold","id":"b"}],
      "undoOperations":[{"action":"anything at all"}]})");
  ASSERT_TRUE(j);
  auto tx = TransactionFromJSON(*j);
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(tx->ID, "t");
  EXPECT_EQ(tx->Timestamp, 12);
  EXPECT_EQ(tx->DocID, "D");
  // Base versions are strings, even when they hold a number; the numeric form is among the refused
  // inputs below.
  EXPECT_EQ(tx->BaseVersions.at("D"), "4");
  // Fatal on a wrong count, so the test stops here when the list was not decoded.
  ASSERT_EQ(tx->DoOperations.size(), 1u);
  EXPECT_EQ(tx->UndoOperations.size(), 1u);

  // Lists left out of the JSON decode as empty ones and are no error.
  auto empty = TransactionFromJSON(*core::ParseJSON(R"({"docId":"D"})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->DoOperations.empty());

  // One wrong type per input, at different depths: top level, inside a map, inside an operation
  // and inside its block. The last one is valid JSON but an array where an object is needed, and
  // 1.5 is refused for an integer field.
  for (const char* bad : {R"({"docId":5})", R"({"baseVersions":{"D":4}})", R"({"doOperations":{}})",
                          R"({"doOperations":[{"opId":1}]})", R"({"doOperations":[{"baseRevision":"3"}]})",
                          R"({"doOperations":[{"block":{"id":7}}]})", R"({"timestamp":1.5})", R"([1])"}) {
    auto r = TransactionFromJSON(*core::ParseJSON(bad));
    EXPECT_FALSE(r) << bad;
    // The error may be read only when there is one; a wrongly accepted input has already been
    // recorded above.
    if (!r) {
      EXPECT_EQ(r.error().code, core::kInvalid) << bad;
    }
  }
  // The message has to lead to the bad value. The index counts from 0, so the fault in the second
  // operation is reported at doOperations[1].opId.
  auto named = TransactionFromJSON(*core::ParseJSON(R"({"doOperations":[{"opId":"o"},{"opId":2}]})"));
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message.find("doOperations[1].opId"), std::string::npos)
      << named.error().message;
}

// The fields ok and version are written even when false and 0. The others appear once they hold
// something, so a plain failure has no conflict, affectedDocs, revision or revisions key.
TEST(TransactionResultJSON, OmitsEmptyFields) {
  TransactionResult failed;
  failed.Error = "boom";
  EXPECT_EQ(core::EncodeJSON(TransactionResultToJSON(failed)),
            R"({"ok":false,"error":"boom","version":0})");

  // Starts from the failed result, so the conflict key is the one difference in the expected text.
  TransactionResult conflict = failed;
  conflict.Conflict = true;
  EXPECT_EQ(core::EncodeJSON(TransactionResultToJSON(conflict)),
            R"({"ok":false,"error":"boom","conflict":true,"version":0})");

  TransactionResult ok;
  ok.OK = true;
  // Too large for 32 bits, so this also checks that the version is kept and written as a full
  // 64-bit integer.
  ok.Version = 1700000000000;
  EXPECT_EQ(core::EncodeJSON(TransactionResultToJSON(ok)), R"({"ok":true,"version":1700000000000})");

  // Filled with b before a, but expected as a before b, so the output does not depend on the order
  // of filling. The same revision shows up as the string "7" in affectedDocs and as the number 7
  // in revisions.
  ok.AffectedDocs = {{"b", "7"}, {"a", "5"}};
  ok.Revisions = {{"b", 7}, {"a", 5}};
  ok.Revision = 7;
  EXPECT_EQ(core::EncodeJSON(TransactionResultToJSON(ok)),
            R"({"ok":true,"affectedDocs":{"a":"5","b":"7"},"version":1700000000000,)"
            R"("revision":7,"revisions":{"a":5,"b":7}})");
}

}  // namespace
}  // namespace tarnwick::model
