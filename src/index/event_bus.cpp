/*
 * Keeps handlers in a process-wide table keyed by event type and calls them synchronously on the
 * publishing thread. Subscribing and unsubscribing lock the table exclusively; publishing locks it
 * shared just to copy the handler list, then runs the handlers unlocked. A refresh request travels
 * the same path as an event, and its handler rebuilds a PDF's relations.
 * installIndexRefreshHandler has to run first: an event type without handlers publishes with no
 * errors and no effect.
 */
#include "index/event_bus.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/catalogue_sql.h"
#include "index/pdf_relations.h"

namespace tarnwick::index {

namespace {

struct handlerEntry {
  uint64_t id;
  WorkspaceEventHandler handler;
};

struct registry {
  std::shared_mutex mutex;
  std::map<std::string, std::vector<handlerEntry>, std::less<>> by_type;  // guarded by mutex
  uint64_t counter = 0;                                                   // guarded by mutex
};
registry& bus() {
  static auto* r = new registry;  // handlers may run during static destruction of others
  return *r;
}

}  // namespace

std::function<void()> SubscribeWorkspaceEvent(std::string_view type, WorkspaceEventHandler handler) {
  std::string t(core::TrimSpace(type));
  if (t.empty() || !handler) return [] {};
  registry& r = bus();
  uint64_t id = 0;
  {
    std::unique_lock g(r.mutex);
    // One counter serves all types, so an id names a single subscription and removal cannot hit
    // another one.
    id = ++r.counter;
    r.by_type[t].push_back({id, std::move(handler)});
  }
  // Captures the type and id rather than an iterator, which later changes to the vector would
  // invalidate.
  return [t, id] {
    registry& reg = bus();
    std::unique_lock g(reg.mutex);
    auto it = reg.by_type.find(t);
    if (it == reg.by_type.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        list.erase(e);
        return;
      }
    }
  };
}

std::vector<core::Error> PublishWorkspaceEvent(WorkspaceEvent event) {
  event.Type = std::string(core::TrimSpace(event.Type));
  if (event.Type.empty()) return {core::MakeError("workspace event type is required")};
  if (core::TrimSpace(event.ID).empty()) event.ID = core::GenerateID();
  if (core::TrimSpace(event.CreatedAt).empty()) event.CreatedAt = core::FormatRFC3339Nano(core::Now());
  // Working on a copy lets a handler subscribe, unsubscribe or publish without deadlocking on the
  // mutex. A handler removed after the copy can still be called for this event.
  std::vector<handlerEntry> handlers;
  {
    registry& r = bus();
    std::shared_lock g(r.mutex);
    if (auto it = r.by_type.find(event.Type); it != r.by_type.end()) handlers = it->second;
  }
  std::vector<core::Error> errors;
  for (const handlerEntry& h : handlers) {
    if (auto st = h.handler(event); !st) errors.push_back(st.error());
  }
  return errors;
}

void RequestWorkspaceIndexRefresh(std::string_view entity_type, std::string_view entity_id,
                                  std::string_view reason) {
  WorkspaceEvent e;
  e.Type = "IndexRefreshRequested";
  e.EntityType = std::string(core::TrimSpace(entity_type));
  e.EntityID = std::string(core::TrimSpace(entity_id));
  e.Reason = std::string(core::TrimSpace(reason));
  if (e.EntityType.empty() || e.EntityID.empty()) return;
  // Covers a failure of any subscriber, not just the PDF rebuild.
  if (!PublishWorkspaceEvent(e).empty()) (void)MarkDatabaseEntityDirty("", e.EntityID, e.EntityType, e.Reason);
}

core::Status handleIndexRefreshRequested(const WorkspaceEvent& event) {
  // Other entity types count as success, so they cause no error and no dirty mark.
  if (core::TrimSpace(event.EntityType) != "pdf") return {};
  auto st = ReindexPDFAnnotationRelations(core::TrimSpace(event.EntityID));
  if (!st) {
    std::string reason(core::TrimSpace(event.Reason));
    if (reason.empty()) reason = st.error().message;
    (void)MarkDatabaseEntityDirty("", event.EntityID, event.EntityType, reason);
  }
  return st;
}

void installIndexRefreshHandler() {
  static std::once_flag once;
  std::call_once(once, [] { (void)SubscribeWorkspaceEvent("IndexRefreshRequested", handleIndexRefreshRequested); });
}

}  // namespace tarnwick::index
