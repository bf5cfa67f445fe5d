#include "model/property_buckets.h"

#include <gtest/gtest.h>

namespace tarnwick::model {
namespace {

using core::Json;

TEST(PropertyBuckets, KeyDecidesTheBucket) {
  struct Case {
    const char* key;
    PropertyBucket bucket;
  };
  for (const Case& c : {Case{"title", PropertyBucket::kSystem}, Case{"tags", PropertyBucket::kSystem},
                        Case{"_property_schema", PropertyBucket::kSystem},
                        Case{"Title", PropertyBucket::kUser}, Case{"is_collapsed", PropertyBucket::kUser},
                        Case{"wordCount", PropertyBucket::kComputed},
                        Case{"backlinks", PropertyBucket::kRelation},
                        Case{"blockRefs", PropertyBucket::kRelation}}) {
    EXPECT_EQ(BucketForKey(c.key), c.bucket) << c.key;
  }
}

TEST(PropertyBuckets, NormaliseFilesKeysAndMerges) {
  Block b;
  b.Properties = Json{{"title", "new"}, {"is_collapsed", true}, {"backlinks", 1}, {"wordCount", 3}};
  b.SystemProps = Json{{"title", "old"}};
  b.UserProps = Json{{"only_in_bucket", "u"}, {"dup", "user"}};
  b.RelationProps = Json{{"dup", "relation"}};
  Block child;
  child.Properties = Json{{"icon", "x"}};
  b.Children.push_back(child);

  NormalizePropertyBuckets(&b);
  EXPECT_EQ(b.SystemProps, (Json{{"title", "new"}}));
  EXPECT_EQ(b.UserProps, (Json{{"is_collapsed", true}, {"only_in_bucket", "u"}, {"dup", "user"}}));
  EXPECT_EQ(b.ComputedProps, (Json{{"wordCount", 3}}));
  EXPECT_EQ(b.RelationProps, (Json{{"backlinks", 1}, {"dup", "relation"}}));
  EXPECT_EQ(b.Properties["title"], "new");
  EXPECT_EQ(b.Properties["only_in_bucket"], "u");  // a bucket key reappears
  EXPECT_EQ(b.Properties["dup"], "relation");      // later buckets win
  EXPECT_EQ(b.Children[0].SystemProps, (Json{{"icon", "x"}}));
  EXPECT_TRUE(b.Children[0].UserProps.is_object());
}

// Blocks that look normal at a glance but are not: each must still be rebuilt, so that
// skipping already-normal blocks never keeps a value the rebuild would replace.
TEST(PropertyBuckets, NearlyNormalBlocksAreStillRebuilt) {
  struct Case {
    const char* name;
    Json properties, system, user;
    Json want_properties, want_user;
  };
  const Case cases[] = {
      // The same key in two buckets: the later bucket wins in the merge.
      {"key in two buckets", Json{{"title", "a"}}, Json{{"title", "a"}}, Json{{"title", "b"}},
       Json{{"title", "b"}}, Json{{"title", "b"}}},
      // Equal as numbers, different as values: the merged map's value is filed.
      {"double against integer", Json{{"x", 1.0}}, Json::object(), Json{{"x", 1}}, Json{{"x", 1.0}},
       Json{{"x", 1.0}}},
      {"zero against negative zero", Json{{"x", 0.0}}, Json::object(), Json{{"x", -0.0}},
       Json{{"x", 0.0}}, Json{{"x", 0.0}}},
      {"nested number types", Json{{"x", Json::array({1.0})}}, Json::object(),
       Json{{"x", Json::array({1})}}, Json{{"x", Json::array({1.0})}}, Json{{"x", Json::array({1.0})}}},
      // A bucket key the merged map lacks comes back into it.
      {"bucket key missing from the merge", Json::object(), Json::object(), Json{{"x", 1}},
       Json{{"x", 1}}, Json{{"x", 1}}},
      {"absent merged map", nullptr, Json::object(), Json{{"x", 1}}, Json{{"x", 1}}, Json{{"x", 1}}},
  };
  // nlohmann's own text tells 1 from 1.0 and 0.0 from -0.0.
  auto written = [](const Json& v) { return v.dump(); };
  for (const Case& c : cases) {
    Block b;
    b.Properties = c.properties;
    b.SystemProps = c.system;
    b.UserProps = c.user;
    b.ComputedProps = Json::object();
    b.RelationProps = Json::object();
    NormalizePropertyBuckets(&b);
    EXPECT_EQ(written(b.Properties), written(c.want_properties)) << c.name;
    EXPECT_EQ(written(b.UserProps), written(c.want_user)) << c.name;
    EXPECT_EQ(written(b.Properties), written(MergePropertyBuckets(b))) << c.name;
  }
}

TEST(PropertyBuckets, SetAndDelete) {
  Block b;
  b.Properties = Json{{"title", "T"}};
  for (const Json& empty : {Json(""), Json(nullptr)}) {
    Block c = b;
    SetBlockPropertyBucketValue(&c, "title", empty);
    EXPECT_FALSE(c.Properties.contains("title"));
    EXPECT_FALSE(c.SystemProps.contains("title"));
  }
  for (const Json& kept : {Json(false), Json(0), Json("  "), Json::array()}) {
    Block c = b;
    SetBlockPropertyBucketValue(&c, "title", kept);
    EXPECT_EQ(c.Properties["title"], kept);
    EXPECT_EQ(c.SystemProps["title"], kept);
  }
  Block c = b;
  c.UserProps = Json{{"title", "stray"}};
  DeleteBlockPropertyBucketValue(&c, "title");
  EXPECT_EQ(c.Properties, Json::object());
  EXPECT_FALSE(c.UserProps.contains("title"));
  SetBlockPropertyBucketValue(&c, "", Json(1));  // an empty key does nothing
  EXPECT_EQ(c.Properties, Json::object());
}

}  // namespace
}  // namespace tarnwick::model
