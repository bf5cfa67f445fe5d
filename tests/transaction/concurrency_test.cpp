// Many senders at once, on one shared document and on documents of their own, with whole
// saves outside the worker running alongside: no committed edit is lost. Every 200 is on
// disk, and every conflict wrote nothing (each document's revision rose exactly once per
// success).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "core/context.h"
#include "filesys/json_store.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/store.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using testutil::MakeDoc;

class ConcurrencyTest : public testutil::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    StartWorker();
  }
};

TEST_F(ConcurrencyTest, NoCommittedEditIsLost) {
  constexpr int kShared = 6;   // clients editing their own block of document S
  constexpr int kPrivate = 4;  // clients with a document each
  constexpr int kRounds = 12;
  Save(MakeDoc("S", {{"s0"}, {"s1"}, {"s2"}, {"s3"}, {"s4"}, {"s5"}}));
  for (int i = 0; i < kPrivate; ++i) Save(MakeDoc(fmt::format("P{}", i), {{"p"}}));

  struct Client {
    std::string doc, block;
    std::string last_ok_text;
    int ok = 0, conflicts = 0;
    std::vector<std::string> faults;
  };
  std::vector<Client> clients;
  auto add = [&](std::string doc, std::string block) {
    Client c;
    c.doc = std::move(doc);
    c.block = std::move(block);
    clients.push_back(std::move(c));
  };
  for (int i = 0; i < kShared; ++i) add("S", fmt::format("s{}", i));
  for (int i = 0; i < kPrivate; ++i) add(fmt::format("P{}", i), "p");

  std::atomic<bool> stop{false};
  std::atomic<int> renames{0};
  std::string last_title = "S";  // written by the renamer only, read after it is joined
  // Whole saves of S outside the worker. Neither may undo the other: a transaction
  // written from a copy read before a rename would bring the old title back.
  std::thread renamer([&] {
    while (!stop) {
      const std::string title = fmt::format("title {}", renames.load());
      if (filesys::RenameDocument("S", title)) {
        last_title = title;
        ++renames;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    threads.emplace_back([&, c] {
      Client& me = clients[c];
      for (int round = 0; round < kRounds; ++round) {
        auto doc = filesys::ReadDocument(me.doc);
        if (!doc) {
          me.faults.push_back("read: " + doc.error().message);
          return;
        }
        const std::string text = fmt::format("client {} round {}", c, round);
        const std::string json =
            "{\"docId\":\"" + me.doc + "\",\"doOperations\":[" +
            testutil::UpdateOpJSON(fmt::format("op-{}-{}", c, round), me.block, text,
                                   doc->Revision) +
            "]}";
        model::TransactionResult r =
            EnqueueTransactionWithContext(core::Context::Background(), testutil::Tx(json));
        if (r.OK) {
          ++me.ok;
          me.last_ok_text = text;
          auto now = filesys::ReadDocument(me.doc);
          if (!now || testutil::TextOf(*now, me.block) != text) {
            me.faults.push_back("a 200 is not on disk: " + text);
          }
        } else if (r.Conflict && r.Error.starts_with("revision conflict: doc=" + me.doc)) {
          ++me.conflicts;
        } else {
          me.faults.push_back("unexpected result: " + r.Error);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  renamer.join();

  std::map<std::string, int> successes;
  for (const Client& me : clients) {
    for (const std::string& f : me.faults) ADD_FAILURE() << me.doc << "/" << me.block << ": " << f;
    successes[me.doc] += me.ok;
  }
  filesys::DocumentCache().Clear();  // what the files say
  for (const Client& me : clients) {
    model::Block doc = Read(me.doc);
    const std::string want = me.ok > 0 ? me.last_ok_text : me.block;  // blocks start as their id
    EXPECT_EQ(testutil::TextOf(doc, me.block), want) << me.doc << "/" << me.block;
  }
  for (const auto& [id, ok] : successes) {
    EXPECT_GT(ok, 0) << id;
    EXPECT_EQ(Read(id).Revision, 1 + ok) << id;
  }
  EXPECT_GT(renames.load(), 0);
  EXPECT_EQ(Read("S").Properties.value("title", ""), last_title);
  int conflicts = 0;
  for (const Client& me : clients) conflicts += me.conflicts;
  RecordProperty("conflicts", conflicts);
}


// A delete that races edits: every edit answered with the document's revision is in the
// trash copy. The trash's own write is slowed down so that edits have time to slip in
// between its read of the document and the removal.
TEST_F(ConcurrencyTest, TheTrashCopyHoldsEveryAcknowledgedEdit) {
  Save(MakeDoc("D", {{"p"}}));
  std::atomic<std::thread::id> trasher{};
  std::atomic<bool> slowed{false};
  core::SetAtomicWriteSyncForTest([&](int) {
    if (std::this_thread::get_id() == trasher.load() && !slowed.exchange(true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return 0;
  });

  std::atomic<bool> stop{false};
  std::atomic<int> acked{0};
  int last_acked = 0;  // read after the editor is joined
  std::thread editor([&] {
    int64_t revision = Read("D").Revision;
    for (int i = 1; !stop.load(); ++i) {
      const std::string json = fmt::format(R"({{"docId":"D","doOperations":[{}]}})",
                                           testutil::UpdateOpJSON(fmt::format("e{}", i), "p",
                                                                  fmt::format("e{}", i), revision));
      model::TransactionResult r =
          EnqueueTransactionWithContext(core::Context::Background(), testutil::Tx(json));
      auto it = r.Revisions.find("D");
      if (!r.OK || it == r.Revisions.end()) break;  // gone into the trash
      revision = it->second;
      last_acked = i;
      acked.store(i);
    }
  });
  while (acked.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core::Result<trash::TrashEntry> entry = core::Fail("not run");
  std::thread deleter([&] {
    trasher.store(std::this_thread::get_id());
    entry = trash::trashDocumentWithEntry("D");
  });
  deleter.join();
  stop.store(true);
  editor.join();

  ASSERT_TRUE(entry) << entry.error().message;
  auto doc = model::BlockFromJSON(tarnwick::testing::TrashPayload(*entry)["document"]);
  ASSERT_TRUE(doc);
  EXPECT_EQ(testutil::TextOf(*doc, "p"), fmt::format("e{}", last_acked));
  EXPECT_FALSE(filesys::ReadDocument("D"));
}

}  // namespace
}  // namespace tarnwick::transaction
