/*
 * Fans workspace events out to open event streams. Publishing stamps an event with a time and the
 * next version and copies it into each subscriber's bounded queue; the thread serving a stream
 * pops from its own queue and writes to the client, sending pings in between. The broker's lock
 * guards the version and the subscriber set, and each queue has its own lock, taken inside the
 * broker's.
 */
#include "api/shell/workspace_events.h"

#include <atomic>

#include "core/time_format.h"
#include "http/sse.h"

namespace tarnwick::api {

namespace {
// Read once when a stream opens, so a change reaches only later streams.
std::atomic<int64_t> g_ping_ms{25000};
}

void SetEventPingIntervalForTest(std::chrono::milliseconds interval) { g_ping_ms = interval.count(); }

core::OrderedJson ToJSON(const workspaceEvent& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["type"] = e.Type;
  if (!e.ResourceID.empty()) j["resourceId"] = e.ResourceID;
  if (!e.Title.empty()) j["title"] = e.Title;
  j["at"] = e.At;
  if (e.Version != 0) j["version"] = e.Version;
  return j;
}

bool EventQueue::TryPush(const workspaceEvent& e) {
  std::lock_guard lock(mu_);
  // A full queue refuses the new event and keeps the older ones, so the publisher never waits.
  if (closed_ || items_.size() >= kCapacity) return false;
  items_.push_back(e);
  cv_.notify_one();
  return true;
}

std::optional<workspaceEvent> EventQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_ || interrupted_; });
  // Queued events are still handed out after Close or Interrupt; nullopt comes only once the queue
  // is empty.
  if (items_.empty()) return std::nullopt;
  workspaceEvent e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventQueue::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

std::shared_ptr<EventQueue> workspaceEventBroker::subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(mu_);
  subscribers_.insert(q);
  return q;
}

void workspaceEventBroker::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard lock(mu_);
  subscribers_.erase(q);
  q->Close();
}

void workspaceEventBroker::publish(workspaceEvent e) {
  // The time is taken before the lock, so near-simultaneous events may carry times in
  // the opposite order to their versions.
  if (e.At.empty()) e.At = core::FormatRFC3339Nano(core::Now());
  std::lock_guard lock(mu_);
  // Numbering and delivery share one lock, so every queue receives rising versions; an event
  // dropped by a full queue shows as a gap.
  e.Version = ++version_;
  for (const auto& q : subscribers_) q->TryPush(e);
}

uint64_t workspaceEventBroker::currentVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::size_t workspaceEventBroker::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

workspaceEventBroker& Broker() {
  static auto* broker = new workspaceEventBroker();
  return *broker;
}

void publish(workspaceEvent e) { Broker().publish(std::move(e)); }

void handleWorkspaceEvents(http::Context& c) {
  http::SSEWriter sse(c);
  sse.Begin();
  auto& broker = Broker();
  auto queue = broker.subscribe();
  struct Unsubscribe {
    workspaceEventBroker& b;
    std::shared_ptr<EventQueue> q;
    ~Unsubscribe() { b.unsubscribe(q); }
  } unsubscribe{broker, queue};
  // The end of the request wakes the wait at once.
  uint64_t cb = c.ctx.OnCancel([queue] { queue->Interrupt(); });
  struct RemoveCallback {
    const core::Context& ctx;
    uint64_t id;
    ~RemoveCallback() { ctx.RemoveCallback(id); }
  } remove_callback{c.ctx, cb};

  workspaceEvent connected{"connected", {}, {}, core::FormatRFC3339Nano(core::Now()), 0};
  if (!sse.Send("workspace", ToJSON(connected))) return;

  const auto interval = std::chrono::milliseconds(g_ping_ms.load());
  auto next_ping = std::chrono::steady_clock::now() + interval;
  while (!c.ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      core::OrderedJson ping = core::OrderedJson::object();
      ping["at"] = core::FormatRFC3339Nano(core::Now());
      if (!sse.Send("ping", ping)) return;
      // Advancing from the planned time, not from now, keeps the pings from drifting.
      next_ping += interval;
      continue;
    }
    // The cast truncates: with 0.4 ms left the wait would be 0 and the loop would spin, so 1 ms is
    // added.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - now) +
                std::chrono::milliseconds(1);
    if (auto e = queue->PopFor(wait)) {
      if (!sse.Send("workspace", ToJSON(*e))) return;
    }
  }
}

void handleWorkspaceEventsVersion(http::Context& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["version"] = Broker().currentVersion();
  c.JSON(200, j);
}

}  // namespace tarnwick::api
