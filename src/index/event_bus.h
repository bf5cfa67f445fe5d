// The index's in-process event bus: publish and subscribe by event type, handlers run on
// the publisher's thread in subscription order. Its events never leave the process (the
// clients' event stream is the api's broker). Its one subscription, made when the index
// opens, rebuilds a PDF's relations on "IndexRefreshRequested"; a failed rebuild leaves a
// dirty mark for the databases' row cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
// The dirty marks live with the row index; the bus's users mark through it.
#include "index/database_rows.h"

namespace tarnwick::index {

struct WorkspaceEvent {
  std::string ID;  // generated when blank
  std::string Type;
  std::string EntityType, EntityID, Reason;
  std::string CreatedAt;  // now when blank
};

using WorkspaceEventHandler = std::function<core::Status(const WorkspaceEvent&)>;

// The returned operation removes this subscription (only this one; again, nothing).
std::function<void()> SubscribeWorkspaceEvent(std::string_view type, WorkspaceEventHandler handler);
// Every handler's error, in handler order; "workspace event type is required" for a blank type.
std::vector<core::Error> PublishWorkspaceEvent(WorkspaceEvent event);
// Publishes "IndexRefreshRequested" for the entity; marks it dirty for every database when
// a handler fails. Blank entity types or ids do nothing.
void RequestWorkspaceIndexRefresh(std::string_view entity_type, std::string_view entity_id,
                                  std::string_view reason);
// The subscriber of "IndexRefreshRequested": rebuilds the relations of a "pdf" entity.
core::Status handleIndexRefreshRequested(const WorkspaceEvent& event);
// Subscribes handleIndexRefreshRequested once per process.
void installIndexRefreshHandler();

}  // namespace tarnwick::index
