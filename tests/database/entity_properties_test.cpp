// The entity property model's rules that need no store: revision matching, the user-key
// test, scoped ids and the value converters, and the buckets of the models built from
// records in memory.
#include <gtest/gtest.h>

#include "database/default_database.h"
#include "database/entity_properties.h"

namespace tarnwick::database {
namespace {

using core::Json;

// Whole numbers match by value, so 12, "012" and " +12 " all agree with "12". Other texts must be
// identical, which is why "+-1" matches itself and "abc" does not match "ABC". A blank or null
// base matches nothing, not even an equally blank current revision.
TEST(EntityPropertiesTest, RevisionMatching) {
  struct Case {
    // Held as JSON because the kind of the base matters: the float 12.0 must match "12" and the
    // boolean true must match "true".
    Json base;
    std::string current;
    bool match;
  } cases[] = {
      {"12", "12", true},
      {12, "12", true},
      {12, "012", true},
      {" +12 ", "12", true},
      {"12", " 12 ", true},
      {"12", "13", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", true},
      {"", "", false},
      {"  ", "  ", false},
      {nullptr, "", false},
      {nullptr, "0", false},
      {"9223372036854775807", "9223372036854775807", true},
      // Beyond 64 bits the texts are compared as they stand.
      {"9223372036854775808", "09223372036854775808", false},
      {"9223372036854775808", "9223372036854775808", true},
      {"-1", "-01", true},
      {"+-1", "+-1", true},
      {12.0, "12", true},
      {true, "true", true},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and dump() keeps the quotes, so 12 and
    // "12" can be told apart in the message.
    EXPECT_EQ(databaseRevisionMatches(c.base, c.current), c.match) << c.base.dump() << " vs " << c.current;
  }
  // Here the result must be a number, so there is no fallback to comparing text: a blank, trailing
  // letters and a value beyond 64 bits each give an empty optional.
  EXPECT_EQ(calendarBaseRevision(" 7 "), 7);
  EXPECT_EQ(calendarBaseRevision(7), 7);
  EXPECT_FALSE(calendarBaseRevision("").has_value());
  EXPECT_FALSE(calendarBaseRevision("7a").has_value());
  EXPECT_FALSE(calendarBaseRevision("99999999999999999999").has_value());
}

TEST(EntityPropertiesTest, EightDefaultKeysAreEditableAndTheOthersReadOnly) {
  std::vector<std::string> editable;
  for (const databaseFieldConfig& f : defaultDatabaseFields()) {
    // Asking about each default field means one that newly becomes editable turns up as an extra
    // element in the comparison below.
    if (isEntityUserPropertyKey(f.ID)) editable.push_back(f.ID);
  }
  // Sorted so that the order in which the defaults are declared does not matter.
  std::sort(editable.begin(), editable.end());
  EXPECT_EQ(editable, (std::vector<std::string>{"cover", "description", "effort", "owner", "priority", "tags",
                                                 "tasktype", "title"}));
  // With eight editable keys, 25 are read-only. Adding a default field means changing this number.
  EXPECT_EQ(defaultDatabaseFields().size(), 33u);
  for (const char* key : {"filetype", "path", "updated", "excerpt", "hascards", "backlinks", "imagecount"}) {
    EXPECT_FALSE(isEntityUserPropertyKey(key)) << key;
  }
  // Keys outside the defaults count as the user's own and are accepted with surrounding blanks; a
  // leading underscore or a blank key is refused.
  EXPECT_TRUE(isEntityUserPropertyKey("icon"));
  EXPECT_TRUE(isEntityUserPropertyKey("stage"));
  EXPECT_TRUE(isEntityUserPropertyKey(" stage "));
  EXPECT_TRUE(isEntityUserPropertyKey("Path"));  // case-sensitive: not the default field
  EXPECT_FALSE(isEntityUserPropertyKey("_properties_visible"));
  EXPECT_FALSE(isEntityUserPropertyKey("  "));
}

TEST(EntityPropertiesTest, ScopedIDs) {
  using P = std::pair<std::string, std::string>;
  // The split is at the first colon, so "a:b:c" gives "a" and "b:c". Without a colon the whole
  // text is the id, and ":blk" gives the same pair as "blk".
  EXPECT_EQ(splitScopedEntityID(" doc : blk "), (P{"doc", "blk"}));
  EXPECT_EQ(splitScopedEntityID("blk"), (P{"", "blk"}));
  EXPECT_EQ(splitScopedEntityID("doc:"), (P{"doc", ""}));
  EXPECT_EQ(splitScopedEntityID(":blk"), (P{"", "blk"}));
  EXPECT_EQ(splitScopedEntityID("a:b:c"), (P{"a", "b:c"}));
}

TEST(EntityPropertiesTest, Converters) {
  EXPECT_EQ(stringSliceFromInterface(Json::array({"a", " b "})), (std::vector<std::string>{"a", " b "}));
  // The all-string array above keeps its blanks, but this mixed one is trimmed, turned into text
  // and rid of empty elements: four go in, "a" and "2" come out.
  EXPECT_EQ(stringSliceFromInterface(Json::array({" a ", 2, "", nullptr})), (std::vector<std::string>{"a", "2"}));
  EXPECT_EQ(stringSliceFromInterface(" a, b;c ,, "), (std::vector<std::string>{"a", "b;c"}));
  EXPECT_TRUE(stringSliceFromInterface(5).empty());

  // Four elements give three tags: the lone "#" has no name left once its hash is dropped. Hashes
  // are stripped from names only, so the color keeps its own.
  auto tags = pdfAnnotationTagsFromInterface(
      Json::array({Json{{"name", " #red "}, {"color", " #f00 "}}, Json{{"name", "#"}}, "##blue", 3}));
  // Fatal, because the indexing below would run past a shorter vector.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].Name, "red");
  EXPECT_EQ(tags[0].Color, "#f00");
  EXPECT_EQ(tags[1].Name, "blue");
  EXPECT_EQ(tags[2].Name, "3");
  EXPECT_EQ(pdfAnnotationTagsFromInterface("#a, b").size(), 2u);

  // A float is cut toward zero, so -3.9 gives -3, while the text "4.5" is refused. Booleans, null
  // and values out of range such as 1e300 fail with the same message.
  struct IntCase {
    Json in;
    std::optional<int64_t> out;
  } ints[] = {{" 42 ", 42}, {42, 42}, {-3.9, -3}, {"4.5", std::nullopt}, {true, std::nullopt},
              {nullptr, std::nullopt}, {1e300, std::nullopt}, {"9223372036854775807", INT64_MAX}};
  for (const IntCase& c : ints) {
    auto r = intFromInterface(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in.dump();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in.dump();
      EXPECT_EQ(r.error().message, "invalid integer");
    }
  }

  for (const Json& t : {Json(true), Json(2), Json(0.5), Json(" YES "), Json("on"), Json("1"), Json("y")}) {
    EXPECT_TRUE(truthyInterface(t)) << t.dump();
  }
  // A filled array is still false, and so is a word for "yes" that is not among the accepted ones.
  for (const Json& f : {Json(false), Json(0), Json("no"), Json("是"), Json(nullptr), Json::array({1})}) {
    EXPECT_FALSE(truthyInterface(f)) << f.dump();
  }
}

TEST(EntityPropertiesTest, CardMindmapAndCalendarModels) {
  cards::Card card;
  card.ID = "card-1";
  card.Front = "Q";
  card.Back = "  ";
  card.UpdatedAt = "2024-05-01T10:00:00+08:00";
  card.Memory.Status = "new";
  auto m = entityPropertyModelFromCard(card);
  EXPECT_EQ(m.Revision, card.UpdatedAt);
  EXPECT_FALSE(m.UserProps.contains("back"));
  EXPECT_FALSE(m.UserProps.contains("tags"));
  // False is a value and stays, whereas the blank back and the empty tags above are left out.
  EXPECT_EQ(m.UserProps["suspended"], false);
  EXPECT_EQ(m.UserProps["front"], "Q");
  EXPECT_EQ(m.ComputedProps["reviewStatus"], "new");
  EXPECT_TRUE(m.RelationProps.contains("sourceLocator"));

  index::Mindmap mm{"mm-1", "Map", "pdf1", "", 3, "2024-01-01", ""};
  auto mmm = entityPropertyModelFromMindmap(mm);
  // The one date given serves as the revision until UpdatedAt is set, which then takes its place.
  EXPECT_EQ(mmm.Revision, "2024-01-01");
  EXPECT_EQ(mmm.ComputedProps["nodeCount"], 3);
  mm.UpdatedAt = "2024-02-02";
  EXPECT_EQ(entityPropertyModelFromMindmap(mm).Revision, "2024-02-02");

  calendar::CalendarTask t;
  t.ID = "t1";
  t.Title = "Plan";
  t.Revision = 4;
  t.SourceID = "doc-1";
  auto tm = entityPropertyModelFromCalendarTask(t);
  EXPECT_EQ(tm.Revision, "4");
  EXPECT_EQ(tm.UserProps["title"], "Plan");
  EXPECT_FALSE(tm.UserProps.contains("date"));  // blank texts are left out
  EXPECT_EQ(tm.UserProps["completed"], false);
  EXPECT_EQ(tm.SystemProps["sourceId"], "doc-1");

  auto j = ToJSON(tm);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The list is not alphabetical, so this also pins the order in which the keys are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"entityId", "entityType", "schemaVersion", "revision", "systemProps",
                                            "userProps", "computedProps", "relationProps", "updatedAt"}));
}

TEST(EntityPropertiesTest, UnknownTypeAndBlankIDFail) {
  // The type is unsupported too, yet the error is about the id: the id is checked first.
  auto blank = loadEntityPropertyModel("whatever", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "entity id is required");
  auto unknown = loadEntityPropertyModel(" Widget ", "x");
  ASSERT_FALSE(unknown);
  // The message repeats the type as it was passed, blanks included.
  EXPECT_EQ(unknown.error().message, "unsupported entity type:  Widget ");
  auto conflict = entityRevisionConflictError("7");
  EXPECT_EQ(conflict.message, "entity revision conflict");
  // The conflict error carries the revision, so a caller can read it back without parsing the
  // message.
  EXPECT_EQ(entityRevisionConflictRevision(conflict), "7");
}

}  // namespace
}  // namespace tarnwick::database
