#include <gtest/gtest.h>

#include "api/workspace_fixture.h"
#include "database/definitions_store.h"

namespace tarnwick::api {
namespace {

using DatabaseRoutesTest = testing::WorkspaceTest;

TEST_F(DatabaseRoutesTest, TheListAnswersTheDefinitionsAndADamagedFileIs500) {
  auto r = Call("GET", "/api/databases");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  ASSERT_EQ(r.body["databases"].size(), 1u);
  EXPECT_EQ(r.body["databases"][0]["id"], "notes-database");
  EXPECT_EQ(r.body["databases"][0]["fields"].size(), 33u);
  EXPECT_TRUE(std::filesystem::exists(database::databaseStorePath()));

  tarnwick::testing::WriteFile(database::databaseStorePath(), R"({"schemaVersion":10,"databases":[{"id":7}]})");
  r = Call("GET", "/api/databases");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_NE(r.body.value("error", "").find("cannot unmarshal number into field id"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tarnwick::api
