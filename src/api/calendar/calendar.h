// The calendar's routes under "/api/calendar/": the whole state and the items of a date
// range, single-entry writes, whole-state saves, patch, move, resize, delete and restore,
// and pomodoro sessions. Each write marks the entry dirty for the databases' row cache and
// publishes "relation-updated" for "calendar".
#pragma once

#include <string>

#include "calendar/repeat.h"
#include "http/context.h"
#include "http/router.h"

namespace tarnwick::api {

void handleCalendarTasksGet(http::Context& c);
void handleCalendarItemsGet(http::Context& c);
void handleCalendarTasksPost(http::Context& c);
void handleCalendarTasksPut(http::Context& c);
void handleCalendarTaskPatch(http::Context& c);
void handleCalendarTaskDelete(http::Context& c);
void handleCalendarTaskRestore(http::Context& c);
void handleCalendarTaskMove(http::Context& c);
void handleCalendarTaskResize(http::Context& c);
void handlePomodoroSessionsPost(http::Context& c);

// The range route's reply text.
std::string CalendarItemsReply(const calendar::CalendarItems& items);

// Registers the ten routes on the "/api" group.
void registerCalendarRoutes(http::RouteGroup& api);

}  // namespace tarnwick::api
