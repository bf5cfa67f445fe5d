// The calendar's tests run in a fixed zone, each of Asia/Shanghai and UTC in turn, on a
// fresh workspace index.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "calendar/store.h"
#include "calendar/task.h"
#include "index/index_fixture.h"
#include "support/scoped_env.h"

namespace tarnwick::calendar::testing {

inline constexpr const char* kZones[] = {"Asia/Shanghai", "UTC"};

// Sets TZ for the scope and makes the C library read it.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_("TZ", std::string(zone)) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  tarnwick::testing::ScopedEnv env_;
};

class ZonedTest : public ::testing::TestWithParam<const char*> {
 protected:
  ScopedZone zone_{GetParam()};
};

class CalendarStoreTest : public index::testing::IndexTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(index::InitIndex());
  }
  ScopedZone zone_{GetParam()};
};

inline CalendarTask Entry(std::string id, std::string title, std::string date = {}) {
  CalendarTask t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Date = std::move(date);
  return t;
}

}  // namespace tarnwick::calendar::testing
