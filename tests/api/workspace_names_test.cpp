// Free sibling names, and the one-time repair of duplicates.
#include <gtest/gtest.h>

#include "api/documents/workspace_names.h"
#include "api/workspace_fixture.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

// The set of used names holds lower-case keys while the wanted name keeps its own case, so "Notes"
// collides with "notes" and still comes back as "Notes(1)".
TEST(WorkspaceNames, FreeNameCountsBeforeTheExtension) {
  struct Case {
    std::set<std::string> used;
    std::string wanted, want;
  };
  // A name that ends in a number counts on from it: "report(3).pdf" gives "report(4).pdf". A dot
  // at the start, or one before a slash, begins no extension, so ".pdf" and "a.d/x" get the number
  // at the very end. A number too long to count drops out, and counting starts again at 1.
  const std::vector<Case> cases{
      {{"notes"}, "Notes", "Notes(1)"},
      {{"notes", "notes(1)"}, "Notes", "Notes(2)"},
      {{"report.pdf"}, "report.pdf", "report(1).pdf"},
      {{"report(3).pdf"}, "report(3).pdf", "report(4).pdf"},
      {{"a.b.c"}, "a.b.c", "a.b(1).c"},
      {{".pdf"}, ".pdf", ".pdf(1)"},
      {{"name (2)"}, "Name (2)", "Name (3)"},
      {{}, "   ", "未命名"},
      {{"未命名"}, "", "未命名(1)"},
      {{"dir/x"}, "dir/x", "dir/x(1)"},
      {{"a.d/x"}, "a.d/x", "a.d/x(1)"},
      {{}, "  Free  ", "Free"},
      {{"n(99999999999999999999999)"}, "n(99999999999999999999999)", "n(1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uniqueWorkspaceSiblingNameFromUsed(c.used, c.wanted), c.want) << c.wanted;
  }
}

using RepairTest = testing::WorkspaceTest;

TEST_F(RepairTest, RepairRenamesLaterDuplicatesOncePerDataDirectory) {
  ResetWorkspaceNameRepairForTest();
  auto write = [](std::string id, std::string title, std::string created, bool hidden = false) {
    model::Block d;
    d.ID = id;
    d.Type = "doc";
    d.Properties = core::Json{{"title", title}, {"created", created}};
    if (hidden) d.Properties["hidden"] = true;
    EXPECT_TRUE(filesys::WriteDocument(d));
  };
  // Written before the smaller id, so the order of writing can't be what decides who keeps the
  // name.
  write("20240101000000-bbbbbbb", "Plan", "2024-01-02");
  write("20240101000000-aaaaaaa", "plan", "2024-01-02");  // same time: smaller id keeps it
  write("20240101000000-ccccccc", "Plan", "2024-01-01", true);
  // Resources share the name space with documents. As the latest of the three visible entries,
  // this one finds "plan" and "plan(1)" taken and becomes "Plan(2)".
  AddResource("r1", "Plan", "", "2024-01-03");
  repairDuplicateWorkspaceSiblingNames();
  EXPECT_EQ(Title("20240101000000-aaaaaaa"), "plan");
  EXPECT_EQ(Title("20240101000000-bbbbbbb"), "Plan(1)");
  EXPECT_EQ(Title("20240101000000-ccccccc"), "Plan");  // hidden: no name space
  auto resources = index::ListResources();
  ASSERT_TRUE(resources.has_value());
  ASSERT_EQ(resources->size(), 1u);
  EXPECT_EQ((*resources)[0].ID, "r1");
  EXPECT_EQ((*resources)[0].Name, "Plan(2)");

  // A second run over the same directory renames nothing.
  ASSERT_TRUE(filesys::RenameDocument("20240101000000-bbbbbbb", "plan"));
  // Two documents are called "plan" again, so a repair that did run would have to rename one.
  repairDuplicateWorkspaceSiblingNames();
  EXPECT_EQ(Title("20240101000000-bbbbbbb"), "plan");
}

}  // namespace
}  // namespace tarnwick::api
