/*
 * Checks how workspace events get from a publisher to the clients, over HTTP and on a broker of
 * its own. Publishing raises the broker's version and queues the event for the subscribers; the
 * stream route writes it out as a "workspace" frame, between pings. The HTTP tests share the
 * process-wide broker, so they compare versions with a reading taken earlier and poll for
 * subscriptions, which begin and end on the server's side.
 */
#include <gtest/gtest.h>

#include "api/shell/routes.h"
#include "api/shell/workspace_events.h"
#include "core/json.h"
#include "support/http_client.h"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

// The data lines of the "workspace" frames in a stream.
std::vector<core::Json> WorkspaceFrames(const std::string& stream) {
  std::vector<core::Json> out;
  std::size_t pos = 0;
  while ((pos = stream.find("event: workspace\ndata: ", pos)) != std::string::npos) {
    // Steps over the marker, 16 characters for the event line, one line break and 6 for "data: ",
    // so that pos stands on the first character of the JSON.
    pos += 23;
    auto end = stream.find('\n', pos);
    // With no line break yet, end is npos and substr takes the rest of the text. A frame cut off
    // in mid-JSON does not parse and is left out.
    if (auto j = core::ParseJSON(stream.substr(pos, end - pos))) out.push_back(*j);
  }
  return out;
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  // The response stays open, so the test reads it from a raw connection up to a marker instead of
  // waiting for its end.
  testing::RawConnection OpenStream() {
    testing::RawConnection conn("127.0.0.1", server_->port());
    conn.SendText("GET /api/workspace/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return conn;
  }
  // Declared before the server, which works on a reference to it, so that the server is destroyed
  // first.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(EventsTest, VersionCountsEveryPublish) {
  uint64_t before = Broker().currentVersion();
  publish("document-created", "d1", "One");
  publish("document-updated", "d1");
  // The 999 given here must not count: if the version was 5 before, the three publishes make it 8.
  publish(workspaceEvent{"tag-created", "t1", "", "", 999});
  auto r = testing::Get(server_->port(), "/api/workspace/events/version");
  ASSERT_EQ(r.status, 200);
  auto j = core::ParseJSON(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["ok"], true);
  EXPECT_EQ((*j)["version"], before + 3);
}

TEST_F(EventsTest, StreamStartsWithConnectedAndDeliversEvents) {
  auto conn = OpenStream();
  std::string head = conn.ReadUntil("connected", 5s);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
  // Wait until the subscription exists before publishing.
  for (int i = 0; i < 100 && Broker().Subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);
  publish(workspaceEvent{"document-renamed", "doc-1", "New", "", 12345});
  std::string got = conn.ReadUntil("document-renamed", 5s);
  auto frames = WorkspaceFrames(got);
  // The text read includes the stream from its start, so the "connected" frame comes first and the
  // rename second.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "connected");
  EXPECT_TRUE(frames[0].contains("at"));
  EXPECT_FALSE(frames[0].contains("version"));
  EXPECT_EQ(frames[1]["type"], "document-renamed");
  EXPECT_EQ(frames[1]["resourceId"], "doc-1");
  EXPECT_EQ(frames[1]["title"], "New");
  // The broker's number replaces the publisher's.
  EXPECT_EQ(frames[1]["version"], Broker().currentVersion());
}

TEST_F(EventsTest, StreamSendsPings) {
  // Set before the stream opens, so that a ping falls well within the five seconds of waiting.
  SetEventPingIntervalForTest(100ms);
  auto conn = OpenStream();
  std::string got = conn.ReadUntil("event: ping", 5s);
  // The interval outlives this test, so it is made long again before the check that may fail.
  SetEventPingIntervalForTest(25000ms);
  auto pos = got.find("event: ping\ndata: {\"at\":\"");
  EXPECT_NE(pos, std::string::npos) << got;
}

TEST(EventBroker, FullSubscriberMissesLaterEventsAndPublisherNeverWaits) {
  workspaceEventBroker broker;
  auto q = broker.subscribe();
  // Nobody reads during the loop. The queue takes events "0" to "7"; the ninth, "8", is dropped
  // for this subscriber, yet the version still counts it and reaches 9.
  for (int i = 0; i < 9; ++i) broker.publish(workspaceEvent{"document-updated", std::to_string(i), "", "", 0});
  std::vector<std::string> ids;
  while (auto e = q->PopFor(0ms)) ids.push_back(e->ResourceID);
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.front(), "0");
  EXPECT_EQ(ids.back(), "7");
  EXPECT_EQ(broker.currentVersion(), 9u);
  broker.unsubscribe(q);
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(broker.Subscribers(), 0u);
}

TEST_F(EventsTest, ClosedClientEndsItsSubscription) {
  {
    auto conn = OpenStream();
    conn.ReadUntil("connected", 5s);
    for (int i = 0; i < 100 && Broker().Subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Broker().Subscribers(), 1u);
  }
  // The connection closed at the end of the block above, but the server notices in its own time,
  // so this polls for up to two seconds.
  for (int i = 0; i < 200 && Broker().Subscribers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Broker().Subscribers(), 0u);
}

}  // namespace
}  // namespace tarnwick::api
