// One transaction on the real document store: revision checks and their conflict texts,
// revision bumps, what counts as a change, operation failures and the replay of
// committed operation ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/context.h"
#include "filesys/file_util.h"
#include "model/block_tree.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using testutil::MakeDoc;
using testutil::Tx;

// Because D is stored at revision 4 before a test body runs, an edit that goes through leaves D at
// 5 and a refused one leaves it at 4. The tests pair that number with the atomic-write sync
// counter to tell a refusal from a write.
class PerformTransactionTest : public testutil::DataDirTest {
 protected:
  // Overriding SetUp replaces the base class's version, so it has to be called by hand, and before
  // Save.
  void SetUp() override {
    DataDirTest::SetUp();
    // D at revision 4: A, B (with B1), C.
    Save(MakeDoc("D", {{"A"}, {"B", {{"B1"}}}, {"C"}}, 4));
  }
  // The text is parsed anew on every call, so passing the same JSON twice gives two separate
  // transactions with equal operation ids. The replay test relies on this.
  model::TransactionResult Perform(const std::string& json) {
    model::Transaction tx = Tx(json);
    return performTransaction(core::Context::Background(), tx);
  }
  // The pointer leads into `doc`, so keep that document alive and unmodified while using it. The
  // tests dereference the result directly, so pass only ids the document holds.
  const model::Block* BlockIn(const model::Block& doc, const std::string& id) {
    return model::FindBlockByID(doc, id);
  }
};

// The name becomes the test's suffix, so gtest needs it to be unique in the table and made of
// letters and digits.
struct CheckCase {
  const char* name;
  const char* tx;
  const char* error;  // "" when the transaction goes through
};

// The fixture already brings in gtest's Test base, so only the parameter interface is added here.
// TestWithParam would bring in a second Test base.
class RevisionCheckTest : public PerformTransactionTest,
                          public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RevisionCheckTest, ConflictsWriteNothing) {
  const CheckCase& c = GetParam();
  // Taken after SetUp has saved D, so that only writes made by the transaction itself can move the
  // counter.
  const uint64_t syncs = core::AtomicWriteSyncCount();
  model::TransactionResult r = Perform(c.tx);
  // A fold that passes takes D from 4 to 5. The early return is needed because the checks below
  // hold for conflicts only.
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(Read("D").Revision, 5);
    return;
  }
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Conflict);
  EXPECT_EQ(r.Error, c.error);
  EXPECT_EQ(r.Version, 0);
  EXPECT_TRUE(r.AffectedDocs.empty());
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs) << "a conflict wrote a file";
  EXPECT_EQ(Read("D").Revision, 4);
}

// D is at 4 in each row. A baseVersions entry is compared as text, so " 4" conflicts with "4"
// although its leading integer is 4, and "0" counts as a stated base, not a missing one. A
// baseRevision on an operation for D takes precedence: base 3 conflicts even beside a matching
// "4", and the text then starts with "revision conflict" instead of "document conflict". An
// operation for E gives D no base, while one without docId does.
INSTANTIATE_TEST_SUITE_P(
    Table, RevisionCheckTest,
    ::testing::Values(
        CheckCase{"StaleBaseVersion",
                  R"({"docId":"D","baseVersions":{"D":"3"},"doOperations":[{"opId":"o1","action":"fold","id":"A"}]})",
                  "document conflict: doc=D base=3 current=4"},
        CheckCase{"BaseVersionTextsCompareExactly",
                  R"({"docId":"D","baseVersions":{"D":" 4"},"doOperations":[{"opId":"o1","action":"fold","id":"A"}]})",
                  "document conflict: doc=D base= 4 current=4"},
        CheckCase{"NoBaseRevisionAtAll",
                  R"({"docId":"D","doOperations":[{"opId":"o1","action":"fold","id":"A"}]})",
                  "missing baseRevision: doc=D current=4"},
        CheckCase{"ZeroBaseVersionIsCompared",
                  R"({"docId":"D","baseVersions":{"D":"0"},"doOperations":[{"opId":"o1","action":"fold","id":"A"}]})",
                  "document conflict: doc=D base=0 current=4"},
        CheckCase{"OperationBaseWinsOverBaseVersions",
                  R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"o1","action":"fold","id":"A","baseRevision":3}]})",
                  "revision conflict: doc=D base=3 current=4"},
        CheckCase{"OperationBaseForAnotherDocumentDoesNotCount",
                  R"({"docId":"D","doOperations":[{"opId":"o1","action":"fold","id":"A","docId":"E","baseRevision":4}]})",
                  "missing baseRevision: doc=D current=4"},
        CheckCase{"BaseVersionsAlonePasses",
                  R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"o1","action":"fold","id":"A"}]})",
                  ""},
        CheckCase{"OperationBaseWithoutDocIdCountsForEveryDocument",
                  R"({"docId":"D","doOperations":[{"opId":"o1","action":"fold","id":"A","baseRevision":4}]})",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PerformTransactionTest, AnEditRaisesTheDocumentOnceAndEachTargetPerOperation) {
  const model::Block before = Read("D");
  // Kept to show further down that an edit leaves the document's "updated" property as it was.
  const std::string updated = before.Properties.value("updated", "");

  model::TransactionResult r = Perform(
      "{\"docId\":\"D\",\"doOperations\":[" + testutil::UpdateOpJSON("o1", "B", "new text", 4) + "]}");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_FALSE(r.Conflict);
  // The same new revision is reported three ways: as a number per document, as a single number,
  // and as text in AffectedDocs.
  EXPECT_EQ(r.Revisions, (std::map<std::string, int64_t>{{"D", 5}}));
  EXPECT_EQ(r.Revision, 5);
  EXPECT_EQ(r.AffectedDocs, (std::map<std::string, std::string>{{"D", "5"}}));
  EXPECT_GT(r.Version, 0);

  model::Block after = Read("D");
  EXPECT_EQ(after.Revision, 5);
  EXPECT_EQ(testutil::TextOf(after, "B"), "new text");
  // Block revisions are counted apart from the document's. The edited block goes up by one for its
  // one operation, and its sibling A stays where it was.
  EXPECT_EQ(BlockIn(after, "B")->Revision, BlockIn(before, "B")->Revision + 1);
  EXPECT_EQ(BlockIn(after, "A")->Revision, BlockIn(before, "A")->Revision);
  EXPECT_EQ(testutil::Outline(after), "A B[B1] C");  // the update kept B's children
  EXPECT_EQ(after.Properties.value("updated", ""), updated);

  // Only the first operation states a base, and that is enough for the whole transaction. D rises
  // once, from 5 to 6, while B rises twice because two operations target it.
  r = Perform(R"({"docId":"D","doOperations":[
      {"opId":"o2","action":"fold","id":"B","baseRevision":5},
      {"opId":"o3","action":"unfold","id":"B"}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  model::Block twice = Read("D");
  EXPECT_EQ(twice.Revision, 6);
  EXPECT_EQ(BlockIn(twice, "B")->Revision, BlockIn(after, "B")->Revision + 2);
  // Unfold stores an explicit false and does not drop the key that fold set.
  EXPECT_EQ(BlockIn(twice, "B")->Properties["is_collapsed"], false);
}

// Each operation here has its own opId, so that no case can be answered by replaying an earlier
// one.
TEST_F(PerformTransactionTest, UnchangedDocumentsAreReportedButNotWritten) {
  const uint64_t syncs = core::AtomicWriteSyncCount();
  for (const char* json : {
           // a delete of a block the document does not hold fails nothing
           R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"u1","action":"delete","id":"elsewhere"}]})",
           // a delete of the document itself is skipped
           R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"u2","action":"delete","id":"D"}]})",
           // an insert of an id that exists already
           R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"u3","action":"insert","id":"A","parentID":"D"}]})",
           // an operation aimed at another document
           R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"u4","action":"fold","id":"A","docId":"E"}]})",
           // no operations and no base revision
           R"({"docId":"D"})"}) {
    // The last input has no operations and passes without a base revision, whereas a single fold
    // without one is refused as "missing baseRevision".
    model::TransactionResult r = Perform(json);
    ASSERT_TRUE(r.OK) << json << ": " << r.Error;
    // An untouched document is still listed, at the revision it already has, so the caller learns
    // the current version.
    EXPECT_EQ(r.AffectedDocs, (std::map<std::string, std::string>{{"D", "4"}})) << json;
    EXPECT_EQ(r.Revisions, (std::map<std::string, int64_t>{{"D", 4}})) << json;
    EXPECT_EQ(r.Revision, 4);
  }
  // The counter was read before the loop, so this one check covers all the cases above.
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  EXPECT_EQ(Read("D").Revision, 4);
}

// These are plain failures, not conflicts: the base revision is right or is never reached. The
// cases without any base get the validation text, which shows that operations are validated before
// revisions are checked.
TEST_F(PerformTransactionTest, FailuresAnswerTheirTextAndWriteNothing) {
  const uint64_t syncs = core::AtomicWriteSyncCount();
  struct Case {
    const char* tx;
    const char* error;
  };
  // In the first case the fold of A is valid and comes before the update of the absent Z, so it
  // tests that earlier work is dropped when a later operation fails. In f6 the action arrives
  // under the key "type", and "Fold" is refused because action names are case-sensitive. The f8
  // transaction names no document, so D has to be found from the operation's id.
  for (const Case& c : {
           Case{R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f1","action":"fold","id":"A"},
                    {"opId":"f2","action":"update","id":"Z","block":{"type":"p"}}]})",
                "operation failed: action=update id=Z doc=D"},
           Case{R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f3","action":"update","id":"A"}]})",
                "operation failed: action=update id=A doc=D"},
           Case{R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f4","action":"fold","id":"A"},
                    {"opId":"f5","action":"insert","id":"X"}]})",
                "validation failed for op insert: insert requires parentID"},
           Case{R"({"docId":"D","doOperations":[{"opId":"f6","type":"Fold","id":"A"}]})",
                "validation failed for op Fold: invalid action: Fold"},
           Case{R"({"docId":"D","doOperations":[{"action":"fold","id":"A"}]})",
                "validation failed for op fold: operation requires opId"},
           // The document block takes property edits only, whether the transaction names
           // the document or the engine would find it from the id.
           Case{R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f7","action":"update","id":"D","block":{"children":[]}}]})",
                "validation failed for op update: update is not allowed on the document block"},
           Case{R"({"baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f8","action":"update","id":"D","block":{"type":""}}]})",
                "validation failed for op update: update is not allowed on the document block"},
           Case{R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
                    {"opId":"f9","action":"move","id":"D","parentID":"A"}]})",
                "validation failed for op move: move is not allowed on the document block"}}) {
    model::TransactionResult r = Perform(c.tx);
    EXPECT_FALSE(r.OK);
    EXPECT_FALSE(r.Conflict);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Version, 0);
  }
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  model::Block d = Read("D");
  EXPECT_EQ(d.Revision, 4);
  // The fold operations that preceded a failing one must not show up in the stored block.
  EXPECT_FALSE(BlockIn(d, "A")->Properties.contains("is_collapsed"));
  // Failed results are not cached: the same ids are performed again.
  EXPECT_EQ(CommittedOperations().Size(), 0u);
}

// A revision of INT64_MAX cannot be raised by one, so the edit has to be refused. The error names
// the block that is at the limit, which may be the document itself, the edited block or a block
// being deleted.
TEST_F(PerformTransactionTest, ARevisionAtTheLimitRefusesTheEditAndWritesNothing) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    const char* raised;  // the document or block stored at the limit
    const char* op;
    const char* error;
  } cases[] = {
      {"document", "D", R"({"opId":"m1","action":"fold","id":"A"})", "revision overflow: doc=D block=D"},
      {"edited block", "A", R"({"opId":"m2","action":"fold","id":"A"})", "revision overflow: doc=D block=A"},
      {"deleted block", "C", R"({"opId":"m3","action":"delete","id":"C"})", "revision overflow: doc=D block=C"},
  };
  for (const Case& c : cases) {
    // Only one revision is at the limit in each case. With "A" raised, for example, D stays at 4,
    // so the error can only come from the block.
    model::Block doc = MakeDoc("D", {{"A"}, {"B", {{"B1"}}}, {"C"}}, std::string(c.raised) == "D" ? kMax : 4);
    if (std::string(c.raised) != "D") model::FindBlockByID(doc, c.raised)->Revision = kMax;
    Save(doc);
    const model::Block before = Read("D");
    // Read after Save, which writes files itself and would otherwise be counted.
    const uint64_t syncs = core::AtomicWriteSyncCount();
    // The base is the revision just read, so the conflict check passes and the overflow check is
    // reached. The doubled braces are fmt's escape for literal ones.
    model::TransactionResult r = Perform(fmt::format(R"({{"docId":"D","baseVersions":{{"D":"{}"}},"doOperations":[{}]}})",
                                                     before.Revision, c.op));
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_FALSE(r.Conflict) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(core::AtomicWriteSyncCount(), syncs) << c.name << ": nothing is written";
    // Comparing whole encodings also catches a partial change that the revision number alone would
    // not show.
    EXPECT_TRUE(model::SameEncoding(Read("D"), before)) << c.name;
  }
}

// A document that is there but cannot be read is left out; one that is not there at all
// (deleted before the edit came up) fails the edit, since nothing would hold it.
TEST_F(PerformTransactionTest, ATransactionOnNoReadableDocumentSucceedsEmpty) {
  ASSERT_TRUE(filesys::MakeDirs(filesys::DataDir() / "notebook-1", 0755));
  // A lone "{" is incomplete JSON, so the file exists but cannot be parsed. The id "gone" below
  // has no file at all.
  ASSERT_TRUE(core::AtomicWriteFile(filesys::DataDir() / "notebook-1" / "nope.json", "{", 0644));
  model::TransactionResult r =
      Perform(R"({"docId":"nope","doOperations":[{"opId":"n1","action":"fold","id":"A"}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(r.AffectedDocs.empty());
  EXPECT_TRUE(r.Revisions.empty());
  EXPECT_EQ(r.Revision, 0);
  // A success that touched no document still commits its operation id. The lookup finds it under "
  // n1 ", so ids are matched with surrounding blanks removed.
  ASSERT_TRUE(committedTransactionResult(Tx(R"({"doOperations":[{"opId":" n1 "}]})")));

  r = Perform(R"({"docId":"gone","doOperations":[{"opId":"g1","action":"fold","id":"A"}]})");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.NotFound);
  EXPECT_FALSE(r.Conflict);
  EXPECT_EQ(r.Error, "document not found: doc=gone");
  // The failed edit leaves no committed id, so sending it again performs it again.
  EXPECT_FALSE(committedTransactionResult(Tx(R"({"doOperations":[{"opId":"g1"}]})")));
}

TEST_F(PerformTransactionTest, ACommittedTransactionIsReplayedUnchanged) {
  const std::string first_json =
      "{\"docId\":\"D\",\"doOperations\":[" + testutil::UpdateOpJSON("r1", "A", "one", 4) + "]}";
  // This takes D from 4 to 5, and the next transaction takes it from 5 to 6, which leaves two
  // committed results to tell apart.
  model::TransactionResult first = Perform(first_json);
  ASSERT_TRUE(first.OK) << first.Error;
  model::TransactionResult second = Perform(
      "{\"docId\":\"D\",\"doOperations\":[" + testutil::UpdateOpJSON("r2", "A", "two", 5) + "]}");
  ASSERT_TRUE(second.OK) << second.Error;

  // Read after both real writes, so the replays that follow must leave it unchanged.
  const uint64_t syncs = core::AtomicWriteSyncCount();
  // Stale base revision and all: a replay is neither checked nor written.
  model::TransactionResult replay = Perform(first_json);
  EXPECT_TRUE(replay.OK);
  EXPECT_EQ(replay.Version, first.Version);
  EXPECT_EQ(replay.Revisions, first.Revisions);
  // Ids committed by two transactions answer with the result under the last id.
  model::TransactionResult mixed = Perform(R"({"doOperations":[
      {"opId":"r2","action":"bogus"},{"opId":"r1"},{"opId":""}]})");
  // The empty id is skipped, so r1 is the last one that counts and the first result comes back.
  // The unknown action "bogus" does no harm, because a replay is answered before operations are
  // validated.
  EXPECT_EQ(mixed.Version, first.Version);
  model::TransactionResult mixed2 = Perform(R"({"doOperations":[{"opId":"r1"},{"opId":"r2 "}]})");
  // With the order turned round, "r2 " is trimmed to r2 and the second result is returned.
  EXPECT_EQ(mixed2.Version, second.Version);
  EXPECT_EQ(mixed2.Revisions, second.Revisions);
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  // Performing the first transaction again would have put "one" back.
  EXPECT_EQ(testutil::TextOf(Read("D"), "A"), "two");

  // One id not seen before: the whole transaction is performed (and here conflicts).
  model::TransactionResult partly = Perform(
      "{\"docId\":\"D\",\"doOperations\":[" + testutil::UpdateOpJSON("r1", "A", "x", 4) + "," +
      testutil::UpdateOpJSON("r3", "A", "y", 4) + "]}");
  // r1 is known but r3 is not, so nothing is replayed and the stated base 4 is checked against D's
  // current 6.
  EXPECT_TRUE(partly.Conflict);
  EXPECT_EQ(partly.Error, "revision conflict: doc=D base=4 current=6");
}

// The operations run in order, each on the result of the one before. Starting from A B[B1] C, the
// insert gives A B[B1 X] C, the move gives B[B1 X] C A, and the delete gives B[X] C A. X can name
// B1 as its predecessor because B1 is deleted only later.
TEST_F(PerformTransactionTest, InsertMoveAndDeleteKeepTheStoreConsistent) {
  model::TransactionResult r = Perform(R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[
      {"opId":"s1","action":"insert","id":"X","parentID":"B","previousID":"B1"},
      {"opId":"s2","action":"move","id":"A","parentID":"D","previousID":"C"},
      {"opId":"s3","action":"delete","id":"B1"}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  filesys::DocumentCache().Clear();  // assemble from the block files
  model::Block d = Read("D");
  EXPECT_EQ(testutil::Outline(d), "B[X] C A");
  // Three operations in one transaction still raise the document only once.
  EXPECT_EQ(d.Revision, 5);
  EXPECT_EQ(BlockIn(d, "X")->Revision, 1);  // new (0), raised once
  EXPECT_EQ(BlockIn(d, "X")->ParentID, "B");
  EXPECT_EQ(BlockIn(d, "A")->ParentID, "D");
}

// In the first case the base 0 counts as none and the operation for E is passed over, so 3 is
// taken and "7" is never consulted. Without a usable operation the leading integer of the text
// counts: " 12abc " gives 12. Zero, negative numbers, text without digits and values too large for
// int64_t give no base at all.
TEST(ExpectedBaseRevision, FirstOperationThenLeadingIntegerOfBaseVersions) {
  struct Case {
    const char* tx;
    std::optional<int64_t> want;
  };
  for (const Case& c : {
           Case{R"({"baseVersions":{"D":"7"},"doOperations":[{"baseRevision":0},{"docId":"E","baseRevision":2},{"baseRevision":3}]})", 3},
           Case{R"({"doOperations":[{"docId":"D","baseRevision":5}]})", 5},
           Case{R"({"baseVersions":{"D":" 12abc "}})", 12},
           Case{R"({"baseVersions":{"D":"+9"}})", 9},
           Case{R"({"baseVersions":{"D":"-3"}})", std::nullopt},
           Case{R"({"baseVersions":{"D":"0"}})", std::nullopt},
           Case{R"({"baseVersions":{"D":"abc"}})", std::nullopt},
           Case{R"({"baseVersions":{"D":"99999999999999999999"}})", std::nullopt},
           Case{R"({"baseVersions":{"E":"4"}})", std::nullopt}}) {
    EXPECT_EQ(expectedBaseRevision("D", Tx(c.tx)), c.want) << c.tx;
  }
}

// A positive revision wins and is written as decimal text. At revision 0 the "updated" property
// stands in, but only if it is a string: the number 5 gives an empty version, as does a missing
// property.
TEST(DocumentVersion, RevisionElseUpdatedText) {
  model::Block doc;
  doc.Revision = 3;
  EXPECT_EQ(documentVersion(doc), "3");
  doc.Revision = 0;
  EXPECT_EQ(documentVersion(doc), "");
  doc.Properties = {{"updated", "2024-01-01T00:00:00Z"}};
  EXPECT_EQ(documentVersion(doc), "2024-01-01T00:00:00Z");
  doc.Properties = {{"updated", 5}};
  EXPECT_EQ(documentVersion(doc), "");
}

}  // namespace
}  // namespace tarnwick::transaction
