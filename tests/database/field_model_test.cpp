/*
 * Drives the field, view and type normalisers of the database model and a few of its helpers.
 * Fields, types and views are checked against line-based case files: a JSON input is parsed,
 * turned into a model value, normalised, encoded again and compared as text with the expected
 * line. Views also need the fields in force, so their case file mixes field lists with input and
 * expected pairs. Status groups, default field ids and manual ordering are checked against values
 * written out in the tests.
 */
#include "database/field_model.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "database/default_database.h"
#include "support/case_files.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::CaseLines;
using tarnwick::testing::MaskGenerated;

TEST(FieldModelTest, FieldsNormaliseAsTheCaseFileGivesAndStayThatWay) {
  const auto lines = CaseLines("fields.txt");
  // Input and expected output alternate, so an odd count means a lost line, and reading i + 1
  // below stays in range only when the count is even.
  ASSERT_EQ(lines.size() % 2, 0u);
  ASSERT_GE(lines.size(), 20u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    auto in = core::ParseJSON(lines[i]);
    ASSERT_TRUE(in) << lines[i];
    auto field = FieldFromJSON(*in);
    ASSERT_TRUE(field) << lines[i];
    normalizeDatabaseField(*field);
    // The unmasked text is kept because the second pass must reproduce generated parts exactly;
    // only the comparison with the case file masks them.
    const std::string once = core::EncodeJSON(ToJSON(*field));
    EXPECT_EQ(MaskGenerated(once), lines[i + 1]) << "input: " << lines[i];
    normalizeDatabaseField(*field);
    EXPECT_EQ(core::EncodeJSON(ToJSON(*field)), once) << "normalising again changed " << lines[i];
  }
}

TEST(FieldModelTest, TypesAndAliasesMapToTheCanonicalTypes) {
  for (const std::string& line : CaseLines("field_types.txt")) {
    // The last tab separates the two columns, so the input type may itself contain tabs or be
    // empty.
    const size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(normalizeDatabaseFieldType(line.substr(0, tab)), line.substr(tab + 1)) << "'" << line << "'";
  }
}

TEST(FieldModelTest, ViewsNormaliseAgainstTheirDatabasesFields) {
  std::vector<databaseFieldConfig> fields;
  size_t cases = 0;
  const auto lines = CaseLines("views.txt");
  for (size_t i = 0; i < lines.size(); ++i) {
    // A "fields: " line replaces the field list for the views after it, up to the next such line.
    if (lines[i].rfind("fields: ", 0) == 0) {
      const std::string spec = lines[i].substr(8);
      fields.clear();
      if (spec == "default") {
        fields = defaultDatabaseFields();
        continue;
      }
      auto list = core::ParseJSON(spec);
      ASSERT_TRUE(list) << spec;
      for (const core::Json& f : *list) {
        auto field = FieldFromJSON(f);
        ASSERT_TRUE(field);
        normalizeDatabaseField(*field);
        fields.push_back(*field);
      }
      continue;
    }
    ASSERT_LT(i + 1, lines.size());
    auto in = core::ParseJSON(lines[i]);
    ASSERT_TRUE(in) << lines[i];
    auto view = ViewFromJSON(*in);
    ASSERT_TRUE(view) << lines[i];
    normalizeDatabaseView(*view, fields);
    EXPECT_EQ(core::EncodeJSON(ToJSON(*view)), lines[i + 1]) << "input: " << lines[i];
    // Steps over the expected line just compared; the loop's own increment then reaches the next
    // input.
    ++i;
    ++cases;
  }
  EXPECT_GE(cases, 8u);
}

TEST(FieldModelTest, StatusGroupsFollowTheOptionName) {
  for (auto [name, group] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Doing now", "active"}, {"In Progress", "active"}, {"进行中", "active"}, {"已完成", "done"},
           {" FINISHED ", "done"}, {"Backlog", "todo"}, {"", "todo"}}) {
    EXPECT_EQ(defaultStatusGroupForName(name), group) << name;
  }
}

TEST(FieldModelTest, DefaultFieldIDsAreKnownTrimmedButNotFolded) {
  EXPECT_TRUE(isDefaultDatabaseFieldID(" owner "));
  EXPECT_TRUE(isDefaultDatabaseFieldID("excerpt"));
  EXPECT_FALSE(isDefaultDatabaseFieldID("Owner"));
  EXPECT_FALSE(isDefaultDatabaseFieldID(""));
  EXPECT_FALSE(isDefaultDatabaseFieldID("notelinkcount"));
}

TEST(FieldModelTest, ManualOrderChangesOnlyANamedView) {
  databaseConfig d;
  d.DefaultViewID = "main";
  d.UpdatedAt = "before";
  d.Views = {databaseViewConfig{.ID = "main", .UpdatedAt = "before"}, databaseViewConfig{.ID = "other"}};
  databaseConfig unknown = updateViewManualOrder("nope", {"a"}, d);
  EXPECT_EQ(unknown.UpdatedAt, "before");
  EXPECT_TRUE(unknown.Views[0].ManualOrder.empty());

  // An empty view id selects DefaultViewID, here "main", and one new time is stamped on both the
  // view and the database.
  databaseConfig by_default = updateViewManualOrder("", {"r2", "r1"}, d);
  EXPECT_EQ(by_default.Views[0].ManualOrder, (std::vector<std::string>{"r2", "r1"}));
  EXPECT_NE(by_default.Views[0].UpdatedAt, "before");
  EXPECT_EQ(by_default.UpdatedAt, by_default.Views[0].UpdatedAt);
  EXPECT_TRUE(by_default.Views[1].ManualOrder.empty());
}

}  // namespace
}  // namespace tarnwick::database
