// The listener against clients that misbehave: one that stops reading gives its handler
// back after the write time-out, while a stream whose client reads outlives that time-out;
// inline routes (always, or as the route decides per request) answer while pool handlers
// wait; and the worker pool keeps to its bound,
// with event streams outside it.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "http/sse.h"
#include "http/static_files.h"
#include "http/worker_pool.h"
#include "support/http_client.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::TestServer;

// Waits until `pred` holds or the time is up; whether it holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The head of the next reply in `got`, which must start at `at` with `status`; `at` then
// stands after it.
std::string NextHead(const std::string& got, std::size_t& at, const std::string& status) {
  EXPECT_EQ(got.find(status, at), at) << status;
  const auto end = got.find("\r\n\r\n", at);
  EXPECT_NE(end, std::string::npos) << status;
  if (end == std::string::npos) return {};
  std::string h = got.substr(at, end + 4 - at);
  at = end + 4;
  return h;
}

// A gate that jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/flood", [this](Context& c) {
      c.w.Header().Set("Content-Type", "application/octet-stream");
      c.w.WriteHeader(200);
      const std::string chunk(1 << 20, 'x');
      // Far more than any socket buffer holds: a client that does not read blocks it.
      for (int i = 0; i < 1024 && c.w.Write(chunk) && c.w.Flush(); ++i) {
      }
      flood_done_ = true;
    });
    router_.GET("/stream", [this](Context& c) {
      SSEWriter sse(c);
      sse.Begin();
      int sent = 0;
      for (int i = 0; i < 12; ++i) {
        if (!sse.Send("tick", core::OrderedJson{{"n", i}})) break;
        ++sent;
        std::this_thread::sleep_for(100ms);
      }
      stream_sent_ = sent;
    });
    server_ = std::make_unique<TestServer>(router_);
    server_->server().SetWriteTimeout(300ms);
  }

  Router router_;
  std::unique_ptr<TestServer> server_;
  std::atomic<bool> flood_done_{false};
  std::atomic<int> stream_sent_{-1};
};

TEST_F(ServerTest, AClientThatStopsReadingGivesTheHandlerBack) {
  RawConnection conn("127.0.0.1", server_->port());
  conn.SendText("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Never read: the handler's write stalls until the time-out closes the connection.
  EXPECT_TRUE(WaitFor([&] { return flood_done_.load(); }, 20s));
}

TEST_F(ServerTest, AStreamWhoseClientReadsOutlivesTheWriteTimeout) {
  RawConnection conn("127.0.0.1", server_->port());
  conn.SendText("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string got = conn.ReadUntil("\"n\":11", 10s);
  EXPECT_NE(got.find("\"n\":11"), std::string::npos) << got;
  EXPECT_TRUE(WaitFor([&] { return stream_sent_.load() == 12; }, 5s)) << stream_sent_.load();
}

// Routes that run inline, on the I/O thread the request arrived on, beside one that waits
// on the pool.
class InlineRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use([this](Context& c) {
      if (c.req.path == "/maybe") ++chain_runs_;
      c.Next();
    });
    router_.GET("/wait", [this](Context& c) {
      gate_.Wait();
      c.String(200, "text/plain", "waited");
    });
    // Answered inline when the route says so for this request, else on the pool (where
    // it waits at the gate).
    router_.GET("/maybe", [this](Context& c) {
      const auto* note = std::any_cast<std::string>(&c.req.inline_note);
      if (!c.req.runs_inline) gate_.Wait();
      c.String(200, "text/plain", (c.req.runs_inline ? "inline " : "pool ") + (note ? *note : std::string("-")));
    }, {.inline_if = [](Request& r) {
      if (r.raw_query != "fast") return false;
      r.inline_note = std::string("noted");
      return true;
    }});
    router_.GET("/quick", [](Context& c) { c.String(200, "text/plain", "quick " + c.req.raw_query); },
                {.runs_inline = true});
    // Flushing inline cannot wait for the write: the bytes go out with the reply.
    router_.GET("/flushes", [](Context& c) {
      c.w.WriteHeader(200);
      c.w.Write("part one, ");
      EXPECT_TRUE(c.w.Flush());
      c.w.Write("part two");
    }, {.runs_inline = true});
    server_ = std::make_unique<TestServer>(router_);
  }
  void TearDown() override { gate_.Open(); }

  // Two requests of `target` that wait at the gate: one on each I/O thread of the
  // listener.
  std::vector<std::unique_ptr<RawConnection>> TwoWaiting(const std::string& target) {
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 2; ++i) {
      waiting.push_back(std::make_unique<RawConnection>("127.0.0.1", server_->port()));
      waiting.back()->SendText("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_TRUE(WaitFor([&] { return gate_.Waiting() == 2; }, 10s));
    return waiting;
  }

  Gate gate_;
  Router router_;
  std::unique_ptr<TestServer> server_;
  std::atomic<int> chain_runs_{0};
};

TEST_F(InlineRouteTest, ARouteDecidesPerRequestWhereItRunsAndTheChainRunsOnce) {
  auto waiting = TwoWaiting("/maybe?slow");
  for (int i = 0; i < 3; ++i) {
    const auto r = testing::Get(server_->port(), "/maybe?fast");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "inline noted");
  }
  gate_.Open();
  for (auto& c : waiting) EXPECT_NE(c->ReadUntil("pool -", 10s).find("pool -"), std::string::npos);
  EXPECT_EQ(chain_runs_.load(), 5);
}

TEST_F(InlineRouteTest, AWaitingHandlerStallsNoInlineRoute) {
  auto waiting = TwoWaiting("/wait");
  for (int i = 0; i < 4; ++i) {
    const auto r = testing::Get(server_->port(), "/quick?n=" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "quick n=" + std::to_string(i));
  }
  gate_.Open();
  for (auto& c : waiting) EXPECT_NE(c->ReadUntil("waited", 10s).find("waited"), std::string::npos);
}

TEST_F(InlineRouteTest, PipelinedAndFlushingRequestsAnswerWholeAndInOrder) {
  RawConnection conn("127.0.0.1", server_->port());
  conn.SendText(
      "GET /quick?a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /flushes HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /quick?b HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = conn.ReadUntil("quick b", 10s);
  const auto a = got.find("quick a"), flushed = got.find("part one, part two"), b = got.find("quick b");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(flushed, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  EXPECT_LT(a, flushed);
  EXPECT_LT(flushed, b);
  EXPECT_NE(got.find("Content-Length: 18\r\n"), std::string::npos) << got;
}

// A body handed over whole (String with an rvalue) goes out after the head without a copy:
// whole and in order on a kept-alive connection, past what the socket takes at once, after
// bytes written before it, and as the length alone for HEAD; on a pool thread and inline.
TEST(OwnedBodyTest, HandedOverBodiesArriveWholeInOrder) {
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 13 + i / 1000) % 26);
  Router router;
  for (bool runs_inline : {false, true}) {
    const std::string at = runs_inline ? "/inline" : "/pool";
    for (const char* method : {"GET", "HEAD"}) {
      router.Handle(method, at + "/big", [&big](Context& c) { c.String(200, "text/plain", std::string(big)); },
                    {.runs_inline = runs_inline});
    }
    router.Handle("GET", at + "/after", [](Context& c) {
      c.w.Write("written first, ");
      c.String(200, "text/plain", std::string("then handed over"));
    }, {.runs_inline = runs_inline});
    router.Handle("GET", at + "/small", [](Context& c) { c.String(201, "text/plain", std::string("small")); },
                  {.runs_inline = runs_inline});
  }
  TestServer server(router);
  for (const std::string at : {"/pool", "/inline"}) {
    SCOPED_TRACE(at);
    RawConnection conn("127.0.0.1", server.port());
    conn.SendText("GET " + at + "/big HTTP/1.1\r\nHost: x\r\n\r\n" + "GET " + at +
                  "/after HTTP/1.1\r\nHost: x\r\n\r\n" + "HEAD " + at + "/big HTTP/1.1\r\nHost: x\r\n\r\n" +
                  "GET " + at + "/small HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = conn.ReadUntil("\r\n\r\nsmall", 20s);
    std::size_t pos = 0;
    auto next_head = [&](const std::string& status) { return NextHead(got, pos, status); };
    std::string h = next_head("HTTP/1.1 200 OK");
    EXPECT_NE(h.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << h;
    ASSERT_GE(got.size(), pos + big.size());
    EXPECT_TRUE(got.compare(pos, big.size(), big) == 0);
    pos += big.size();
    h = next_head("HTTP/1.1 200 OK");
    EXPECT_NE(h.find("Content-Length: 31\r\n"), std::string::npos) << h;
    EXPECT_EQ(got.substr(pos, 31), "written first, then handed over");
    pos += 31;
    h = next_head("HTTP/1.1 200 OK");  // HEAD: the length without the body
    EXPECT_NE(h.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << h;
    h = next_head("HTTP/1.1 201 Created");
    EXPECT_NE(h.find("Content-Length: 5\r\n"), std::string::npos) << h;
    EXPECT_EQ(got.substr(pos), "small");
  }
}

// File bodies go out from the I/O thread after the handler returns: whole and in order
// on a kept-alive connection, also past what one turn of the loop sends, and given up
// after the write time-out when the client stops reading.
class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-file-body-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    big_.resize(12u << 20);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    std::ofstream(dir_ / "big.bin", std::ios::binary).write(big_.data(), static_cast<std::streamsize>(big_.size()));
    router_.GET("/file", [this](Context& c) { ServeContent(c, dir_ / "big.bin"); });
    for (const char* method : {"GET", "HEAD"})
      router_.Handle(method, "/file-inline", [this](Context& c) { ServeContent(c, dir_ / "big.bin"); },
                     {.runs_inline = true});
    router_.GET("/gone", [this](Context& c) {
      sent_missing_ = c.w.SendFile(dir_ / "missing.bin", 0, 10);
      c.String(404, "text/plain", "no file");
    });
    server_ = std::make_unique<TestServer>(router_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string big_;
  Router router_;
  std::unique_ptr<TestServer> server_;
  std::atomic<bool> sent_missing_{true};
};

TEST_F(FileBodyTest, BodiesArriveWholeInOrderOnOneConnection) {
  RawConnection conn("127.0.0.1", server_->port());
  conn.SendText(
      "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=5000000-5000009\r\n\r\n"
      "HEAD /file-inline HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /file-inline HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = conn.ReadUntil("no file", 20s);
  std::size_t at = 0;
  auto next_head = [&](const std::string& status) { return NextHead(got, at, status); };
  std::string h = next_head("HTTP/1.1 200 OK");
  EXPECT_NE(h.find("Content-Length: 12582912\r\n"), std::string::npos) << h;
  ASSERT_GE(got.size(), at + big_.size());
  EXPECT_TRUE(got.compare(at, big_.size(), big_) == 0);
  at += big_.size();
  h = next_head("HTTP/1.1 206 Partial Content");
  EXPECT_NE(h.find("Content-Range: bytes 5000000-5000009/12582912\r\n"), std::string::npos) << h;
  EXPECT_EQ(got.substr(at, 10), big_.substr(5000000, 10));
  at += 10;
  h = next_head("HTTP/1.1 200 OK");  // HEAD: the length without the body
  EXPECT_NE(h.find("Content-Length: 12582912\r\n"), std::string::npos) << h;
  next_head("HTTP/1.1 200 OK");
  ASSERT_GE(got.size(), at + big_.size());
  EXPECT_TRUE(got.compare(at, big_.size(), big_) == 0);
  at += big_.size();
  next_head("HTTP/1.1 404 Not Found");
  EXPECT_FALSE(sent_missing_.load());
}

TEST_F(FileBodyTest, AClientThatStopsReadingIsClosedAfterTheWriteTimeout) {
  server_->server().SetWriteTimeout(300ms);
  RawConnection stalled("127.0.0.1", server_->port());
  stalled.SendText("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1s);  // well past the write time-out, reading nothing
  // The socket was closed on the server's side: what it holds ends short of the body.
  const std::string got = stalled.ReadFor(3s);
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_LT(got.size(), big_.size());
  // The loop serves on meanwhile.
  RawConnection other("127.0.0.1", server_->port());
  other.SendText("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.ReadUntil("no file", 5s).find("no file"), std::string::npos);
}

// The listener's waits on its clients: the head, each piece of the body (the "100
// Continue" exchange included) and the idle wait between requests all end, so a client
// that stalls part-way holds nothing for long.
class ReadTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.POST("/echo", [](Context& c) { c.String(200, "text/plain", "got " + std::to_string(c.req.body_size)); });
    router_.GET("/hello", [](Context& c) { c.String(200, "text/plain", "hello"); });
    server_ = std::make_unique<TestServer>(router_);
    server_->server().SetReadTimeout(300ms);
    server_->server().SetIdleTimeout(300ms);
  }

  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ReadTimeoutTest, AClientThatStallsIsCutOff) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string sent;     // sent at once, then nothing more
    std::string expect;   // what the server sends before it closes, if anything
  } cases[] = {
      {"connection without a request", "", ""},
      {"head cut short", "GET /hello HTTP/1.1\r\nHost: x\r\nAcc", ""},
      {"head without its body", post + "Content-Length: 10\r\n\r\n", ""},
      {"part of the body", post + "Content-Length: 10\r\n\r\nabc", ""},
      {"chunked body that stops", post + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", ""},
      {"no body after 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"idle after a request", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello"},
  };
  for (const auto& c : cases) {
    RawConnection conn("127.0.0.1", server_->port());
    if (!c.sent.empty()) conn.SendText(c.sent);
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.name << ": still open";
    EXPECT_NE(conn.Received().find(c.expect), std::string::npos) << c.name << ": " << conn.Received();
  }
}

TEST_F(ReadTimeoutTest, TheHeadHasOneLimitWhileABodyMayTakeAsLongAsItKeepsComing) {
  // A head trickled a byte at a time never completes within the limit, however steady.
  RawConnection slow_head("127.0.0.1", server_->port());
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    slow_head.SendText(head.substr(i, 1));
    closed = slow_head.WaitClosed(20ms);
  }
  EXPECT_TRUE(closed || slow_head.WaitClosed(2s)) << "a head of " << head.size() << " bytes took ~4 s";
  EXPECT_EQ(slow_head.Received().find("hello"), std::string::npos);

  // A body whose pieces come closer together than the limit is read whole, although it
  // takes longer than the limit in all.
  RawConnection slow_body("127.0.0.1", server_->port());
  slow_body.SendText("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  for (char ch : std::string("abcdef")) {
    std::this_thread::sleep_for(120ms);
    slow_body.SendText(std::string(1, ch));
  }
  EXPECT_NE(slow_body.ReadUntil("got 6", 5s).find("got 6"), std::string::npos) << slow_body.Received();
}

TEST(WorkerPoolTest, KeepsToItsBoundAndStreamsStandOutside) {
  WorkerPool pool(std::chrono::seconds(30), 2);
  Gate streams, jobs;
  std::atomic<int> finished{0};
  // Two long-lived streams leave the count, so two plain jobs still run beside them.
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      WorkerPool::LeaveCurrentPool();
      streams.Wait();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return streams.Waiting() == 2; }, 5s));
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      jobs.Wait();
      ++finished;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return jobs.Waiting() == 2; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs.Waiting(), 2);  // the bound: three jobs wait for a thread
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Waiting(), 3u);
  jobs.Open();
  EXPECT_TRUE(WaitFor([&] { return finished.load() == 5; }, 5s));
  streams.Open();
  EXPECT_TRUE(pool.Drain(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// A header value holding a line break (a title, a file name) stays one header: the break
// is sent as a blank, so no header or body of the client's choosing can follow it. The
// handler also sees which listener end the client reached.
TEST(HeaderValueTest, LineBreaksAreSentAsBlanksAndTheListenerEndIsKnown) {
  Router router;
  std::string local;
  router.GET("/h", [&](Context& c) {
    local = c.req.local_addr + ":" + std::to_string(c.req.local_port);
    c.w.Header().Set("X-Title", "a\r\nSet-Cookie: x=1\nb");
    c.String(200, "text/plain", "ok");
  });
  TestServer server(router);
  testing::RawConnection conn("127.0.0.1", server.port());
  conn.SendText("GET /h HTTP/1.1\r\nHost: elsewhere.example:1\r\nConnection: close\r\n\r\n");
  const std::string reply = conn.ReadFor(2s);
  EXPECT_NE(reply.find("\r\nX-Title: a  Set-Cookie: x=1 b\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\r\nSet-Cookie:"), std::string::npos) << reply;
  EXPECT_EQ(local, "127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace tarnwick::http
