// kill -9 of the running backend in the middle of concurrent edits: every edit it
// acknowledged is on disk afterwards, read by the stores and by the restarted backend.
// An edit still in flight at the kill may or may not have landed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "filesys/block_change_journal.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "transaction/tx_test_util.h"

namespace tarnwick::main {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::FreePort;

model::Block Doc(const std::string& id, const std::vector<std::string>& blocks) {
  model::Block doc;
  doc.ID = id;
  doc.Type = "doc";
  doc.Revision = 1;
  doc.Properties = {{"title", id}};
  for (const std::string& b : blocks) {
    model::Block p;
    p.ID = b;
    p.Type = "paragraph";
    p.Content = model::TextContent(b);
    p.Properties = model::EmptyProperties();
    doc.Children.push_back(std::move(p));
  }
  return doc;
}

std::string UpdateBody(const std::string& doc, const std::string& block, const std::string& text,
                       int64_t base, const std::string& op_id) {
  return R"({"docId":")" + doc + R"(","doOperations":[)" +
         transaction::testutil::UpdateOpJSON(op_id, block, text, base) + "]}";
}

std::string TextOf(const model::Block& doc, const std::string& id) {
  const model::Block* b = model::FindBlockByID(doc, id);
  return b ? model::GetContentText(b->Content) : "<missing>";
}

struct Client {
  std::string doc, block;
  std::string acked;     // the last text answered with 200 (the block's own id at first)
  std::string inflight;  // the text sent when the connection broke, if any
  int acks = 0;
};

TEST(CrashTest, KillDuringConcurrentEditsLosesNoAcknowledgedEdit) {
  testing::TempDir data;
  filesys::SetDataDirForTest(data.path());
  filesys::InitDataDir();
  // Two clients share S (and meet revision conflicts); three have a document each. One
  // document is large, so that kills land inside long writes too.
  std::vector<Client> clients(5);
  const char* where[][2] = {{"S", "s0"}, {"S", "s1"}, {"P0", "p"}, {"P1", "p"}, {"BIG", "b500"}};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].doc = where[i][0];
    clients[i].block = where[i][1];
  }
  std::vector<std::string> big;
  for (int i = 0; i < 1000; ++i) big.push_back(fmt::format("b{}", i));
  for (model::Block doc : {Doc("S", {"s0", "s1"}), Doc("P0", {"p"}), Doc("P1", {"p"}), Doc("BIG", big)}) {
    ASSERT_TRUE(filesys::WriteDocument(doc)) << doc.ID;
  }
  for (Client& c : clients) c.acked = c.block;

  const uint16_t port = FreePort();
  std::vector<std::string> env = {"TARNWICK_DATA_DIR=" + data.path().string(),
                                  "BACKEND_PORT=" + std::to_string(port),
                                  "CLIPPER_PORT=" + std::to_string(FreePort()), "DISABLE_PDF=1"};
  {
    BackendProcess b(env);
    ASSERT_EQ(b.WaitUntilServing(port), 200) << b.Stderr();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        Client& me = clients[i];
        int64_t rev = 1;
        for (int n = 0; !stop; ++n) {
          const std::string text = fmt::format("client {} edit {}", i, n);
          testing::HttpRequest req;
          req.method = "POST";
          req.target = "/api/transactions";
          req.headers = {{"Content-Type", "application/json"}};
          req.body = UpdateBody(me.doc, me.block, text, rev, fmt::format("c{}-{}", i, n));
          me.inflight = text;
          testing::HttpResponse r = testing::Send("127.0.0.1", port, req, 5s);
          if (r.status == 0) return;  // the backend is gone: `inflight` may have landed
          me.inflight.clear();
          auto j = core::ParseJSON(r.body);
          if (r.status == 200 && j && (*j)["revisions"].contains(me.doc)) {
            me.acked = text;
            ++me.acks;
            ++answered;
            rev = (*j)["revisions"][me.doc].get<int64_t>();
            continue;
          }
          // A conflict (the other client of S was first): take the current revision.
          testing::HttpResponse g = testing::Get(port, "/api/documents/" + me.doc);
          if (g.status == 0) return;
          auto d = core::ParseJSON(g.body);
          if (!d) return;
          const core::Json& doc = d->contains("data") ? (*d)["data"] : *d;
          if (doc.contains("revision")) rev = doc["revision"].get<int64_t>();
        }
      });
    }
    // Killed once the edits are well under way: a slow machine (or a sanitizer build)
    // answers fewer of them in the same time.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 300 && answered < 30; ++i) std::this_thread::sleep_for(100ms);
    b.Signal(SIGKILL);
    EXPECT_EQ(b.Wait(), 128 + SIGKILL);
    stop = true;
    for (auto& t : threads) t.join();
  }

  int acks = 0;
  for (const Client& c : clients) acks += c.acks;
  ASSERT_GT(acks, 10) << "too few edits answered before the kill to say anything";

  // What the files say, as the stores read them (finishing or undoing a half-done write).
  filesys::DocumentCache().Clear();
  for (const Client& c : clients) {
    auto doc = filesys::ReadDocument(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    const std::string text = TextOf(*doc, c.block);
    EXPECT_TRUE(text == c.acked || (!c.inflight.empty() && text == c.inflight))
        << c.doc << "/" << c.block << ": " << text << ", acknowledged " << c.acked;
  }
  for (const std::string id : {"S", "P0", "P1", "BIG"}) {
    EXPECT_FALSE(filesys::hasBlockChangeJournal(id)) << id;
    auto doc = filesys::ReadDocument(id);
    ASSERT_TRUE(doc);
    if (id == std::string("BIG")) {
      EXPECT_EQ(doc->Children.size(), 1000u);
    }
  }

  // The restarted backend serves the same.
  BackendProcess again(env);
  ASSERT_EQ(again.WaitUntilServing(port), 200) << again.Stderr();
  for (const Client& c : clients) {
    testing::HttpResponse g = testing::Get(port, "/api/documents/" + c.doc);
    ASSERT_EQ(g.status, 200) << c.doc;
    auto has = [&](const std::string& text) {
      return g.body.find("\"" + text + "\"") != std::string::npos;
    };
    EXPECT_TRUE(has(c.acked) || (!c.inflight.empty() && has(c.inflight)))
        << c.doc << "/" << c.block;
  }
}

}  // namespace
}  // namespace tarnwick::main
