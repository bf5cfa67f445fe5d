// Fault injection: when a later document's write fails, the documents this transaction
// already wrote are written back from their copies as read, and nothing is cached.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_write.h"
#include "core/context.h"
#include "model/block_tree.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using testutil::MakeDoc;
using testutil::Tx;

class WriteBackTest : public testutil::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    Save(MakeDoc("A", {{"a1"}, {"a2"}}, 3));
    Save(MakeDoc("B", {{"b1"}}, 7));
  }
  void TearDown() override {
    core::SetAtomicWriteRenameForTest(nullptr);
    DataDirTest::TearDown();
  }
  // Refuses every rename into the block store of `doc`.
  void FailWritesOf(const std::string& doc) {
    const std::string marker = "/notes/" + doc + "/";
    core::SetAtomicWriteRenameForTest([marker](const char* from, const char* to) {
      if (std::strstr(to, marker.c_str())) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
  }
  static constexpr const char* kTx = R"({"baseVersions":{"A":"3","B":"7"},"doOperations":[
      {"opId":"w1","docId":"A","action":"fold","id":"a1"},
      {"opId":"w2","docId":"A","action":"delete","id":"a2"},
      {"opId":"w3","docId":"B","action":"fold","id":"b1"}]})";
};

TEST_F(WriteBackTest, ALaterFailedWriteRestoresTheEarlierDocument) {
  FailWritesOf("B");
  model::Transaction tx = Tx(kTx);
  model::TransactionResult r = performTransaction(core::Context::Background(), tx);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Conflict);
  EXPECT_EQ(r.Error.rfind("write failed for doc B: ", 0), 0u) << r.Error;
  EXPECT_NE(r.Error.find("input/output error"), std::string::npos) << r.Error;
  core::SetAtomicWriteRenameForTest(nullptr);

  // Read from disk, not from the cache.
  filesys::DocumentCache().Clear();
  model::Block a = Read("A");
  EXPECT_EQ(a.Revision, 3);
  EXPECT_EQ(testutil::Outline(a), "a1 a2");
  EXPECT_FALSE(model::FindBlockByID(a, "a1")->Properties.contains("is_collapsed"));
  model::Block b = Read("B");
  EXPECT_EQ(b.Revision, 7);
  EXPECT_FALSE(model::FindBlockByID(b, "b1")->Properties.contains("is_collapsed"));

  // Nothing was cached: the same transaction runs again and now succeeds.
  model::Transaction again = Tx(kTx);
  r = performTransaction(core::Context::Background(), again);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Revisions, (std::map<std::string, int64_t>{{"A", 4}, {"B", 8}}));
  EXPECT_EQ(testutil::Outline(Read("A")), "a1");
}

TEST_F(WriteBackTest, AFailedFirstWriteLeavesEverythingAsItWas) {
  FailWritesOf("A");
  model::Transaction tx = Tx(kTx);
  model::TransactionResult r = performTransaction(core::Context::Background(), tx);
  EXPECT_EQ(r.Error.rfind("write failed for doc A: ", 0), 0u) << r.Error;
  core::SetAtomicWriteRenameForTest(nullptr);
  filesys::DocumentCache().Clear();
  EXPECT_EQ(Read("A").Revision, 3);
  EXPECT_EQ(testutil::Outline(Read("A")), "a1 a2");
  EXPECT_EQ(Read("B").Revision, 7);  // never reached
}

}  // namespace
}  // namespace tarnwick::transaction
