// The process-wide workspace event broker and its two routes. Handlers that change
// shared data publish; every open event stream gets a copy without the publisher ever
// waiting for a slow stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

struct workspaceEvent {
  std::string Type;
  std::string ResourceID;  // "resourceId", left out when empty
  std::string Title;       // "title", left out when empty
  std::string At;          // RFC 3339 with nanoseconds, local zone
  uint64_t Version = 0;    // "version", left out when 0
};
core::OrderedJson ToJSON(const workspaceEvent& e);

// A subscriber's queue of at most 8 events.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  // False when the queue is full (the subscriber misses this event) or closed.
  bool TryPush(const workspaceEvent& e);
  // Waits up to `timeout` for an event; nullopt on time-out or when closed.
  std::optional<workspaceEvent> PopFor(std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const;
  // Wakes a waiting PopFor without an event (used when the request ends).
  void Interrupt();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<workspaceEvent> items_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool interrupted_ = false;          // guarded by mu_
};

class workspaceEventBroker {
 public:
  std::shared_ptr<EventQueue> subscribe();
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  void publish(workspaceEvent e);
  uint64_t currentVersion() const;
  std::size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> subscribers_;  // guarded by mu_
  uint64_t version_ = 0;                               // guarded by mu_
};

// The one broker of the process (created on first use, never destroyed).
workspaceEventBroker& Broker();
// Publishes through the process broker.
void publish(workspaceEvent e);
inline void publish(std::string type, std::string resource_id, std::string title = {}) {
  publish(workspaceEvent{std::move(type), std::move(resource_id), std::move(title), {}, 0});
}

void handleWorkspaceEvents(http::Context& c);
void handleWorkspaceEventsVersion(http::Context& c);

// The ping interval of event streams (25 s; tests shorten it).
void SetEventPingIntervalForTest(std::chrono::milliseconds interval);

}  // namespace tarnwick::api
