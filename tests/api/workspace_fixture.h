// An end-to-end fixture: a fresh data directory with its workspace index, the real router
// on a loopback port, and helpers to call it and to read the event stream.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "api/shell/routes.h"
#include "api/shell/workspace_events.h"
#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api::testing {

using namespace std::chrono_literals;

// Test and server share one process and its global state: data directory, index, document cache
// and broker. Tests can therefore act through the routes and check the stores directly.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The order matters: the data directory is set before the index opens in it, and the server
  // starts last, when everything its handlers use is ready. The cache and index of an earlier test
  // are dropped first.
  void SetUp() override {
    // Replaces the flush to disk with one that reports success at once; the tests do not need
    // their files to outlast a crash.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    index::CloseIndex();
    ASSERT_TRUE(index::InitIndex());
    router_ = SetupRouter();
    server_ = std::make_unique<tarnwick::testing::TestServer>(*router_);
  }
  void TearDown() override {
    // The server goes first, so that no request is still running while the index closes and the
    // data directory is unset.
    server_.reset();
    // SetUp does not replace the rename, but a test may have done so to force a failing write;
    // this keeps that from reaching the next test.
    core::SetAtomicWriteRenameForTest(nullptr);
    core::SetAtomicWriteSyncForTest(nullptr);
    index::CloseIndex();
    filesys::DocumentCache().Clear();
    filesys::SetDataDirForTest({});
  }

  struct Reply {
    int status = 0;
    core::Json body;
  };
  // A null body sends no content and no Content-Type header, while an empty object is still sent
  // as JSON. A reply that is not JSON leaves the body null, so the status can be checked either
  // way.
  Reply Call(std::string method, std::string target, const core::Json& body = nullptr) {
    tarnwick::testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!body.is_null()) {
      r.body = core::EncodeJSON(body);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), r);
    Reply out{resp.status, nullptr};
    if (auto j = core::ParseJSON(resp.body)) out.body = *j;
    return out;
  }
  // Creates a visible document through the route; its id.
  std::string Create(const std::string& title, const std::string& notebook = "") {
    core::Json body{{"title", title}};
    if (!notebook.empty()) body["notebook"] = notebook;
    auto r = Call("POST", "/api/documents", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["doc"].value("id", "");
  }
  std::string Notebook(const std::string& title, const std::string& parent = "") {
    // Unlike Create, which drops an empty notebook from its request, this sends "parentId" even
    // when it is empty.
    auto r = Call("POST", "/api/notebooks", {{"title", title}, {"parentId", parent}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["notebook"].value("id", "");
  }
  std::string Title(const std::string& id) {
    auto doc = filesys::ReadDocument(id);
    if (!doc) return "<unreadable>";
    return doc->Properties.value("title", "");
  }
  // A catalogue row whose stored file name is "<id>-<name>".
  void AddResource(const std::string& id, const std::string& name, const std::string& folder,
                   const std::string& created = "2024-01-01T00:00:00Z", const std::string& kind = "pdf") {
    // Writes the row alone and no file: id "r1" with name "a.pdf" is listed as "r1-a.pdf", but
    // nothing is put on disk here.
    std::lock_guard lock(index::DBMutex());
    SQLite::Statement q(*index::DB(),
                        "INSERT INTO resources (id, kind, name, file_name, folder_id, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, kind);
    q.bind(3, name);
    q.bind(4, id + "-" + name);
    // Binding without a value stores NULL, so a resource outside any folder has no folder_id
    // instead of an empty one.
    if (folder.empty()) q.bind(5); else q.bind(5, folder);
    q.bind(6, created);
    q.bind(7, created);
    q.exec();
  }
  // The folder of a resource row; "<none>" when the row is gone.
  std::string ResourceFolder(const std::string& id) {
    std::lock_guard lock(index::DBMutex());
    // COALESCE turns a NULL folder into "", which keeps a resource without a folder apart from a
    // row that is gone.
    SQLite::Statement q(*index::DB(), "SELECT COALESCE(folder_id, '') FROM resources WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
  }

  // Opens the event stream and waits until it is subscribed.
  std::unique_ptr<tarnwick::testing::RawConnection> OpenStream() {
    auto conn = std::make_unique<tarnwick::testing::RawConnection>("127.0.0.1", server_->port());
    // Counted before the request goes out, so the wait below sees this stream's own subscription
    // even when others are open. It gives up after about a second and returns the connection
    // anyway.
    const std::size_t before = Broker().Subscribers();
    conn->SendText("GET /api/workspace/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    conn->ReadUntil("connected", 5s);
    for (int i = 0; i < 200 && Broker().Subscribers() <= before; ++i) std::this_thread::sleep_for(5ms);
    return conn;
  }
  // The workspace events read from the stream so far, as (type, resourceId, title).
  static std::vector<core::Json> Events(const std::string& stream) {
    std::vector<core::Json> out;
    std::size_t pos = 0;
    while ((pos = stream.find("event: workspace\ndata: ", pos)) != std::string::npos) {
      // The marker is 23 characters long, so pos now stands at the start of the JSON.
      pos += 23;
      auto end = stream.find('\n', pos);
      if (auto j = core::ParseJSON(stream.substr(pos, end - pos))) out.push_back(*j);
    }
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the router and the server that
  // work in it.
  tarnwick::testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<tarnwick::testing::TestServer> server_;
};

}  // namespace tarnwick::api::testing
