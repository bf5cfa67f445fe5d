#include "model/property_buckets.h"

#include <array>
#include <string>

namespace tarnwick::model {

namespace {

constexpr std::array<std::string_view, 16> kSystemKeys = {
    "title",   "icon",     "cover",         "cover_color",
    "cover_image", "created", "createdAt",  "updated",
    "updatedAt",   "path",    "notebook",   "tags",
    "_documentPropertiesVisible", "_documentPropertySchema", "_properties_visible",
    "_property_schema"};
constexpr std::array<std::string_view, 3> kComputedKeys = {"wordCount", "imageCount",
                                                          "taskCount"};
constexpr std::array<std::string_view, 2> kRelationKeys = {"backlinks", "blockRefs"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

Properties& bucketOf(Block& b, PropertyBucket bucket) {
  switch (bucket) {
    case PropertyBucket::kSystem: return b.SystemProps;
    case PropertyBucket::kComputed: return b.ComputedProps;
    case PropertyBucket::kRelation: return b.RelationProps;
    case PropertyBucket::kUser: break;
  }
  return b.UserProps;
}

void ensureBuckets(Block& b) {
  for (Properties* p : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    if (!p->is_object()) *p = EmptyProperties();
  }
}

void copyInto(Properties& out, const Properties& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) out[it.key()] = it.value();
}

bool isEmptyValue(const core::Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

void normalizeOne(Block& b) {
  ensureBuckets(b);
  if (b.Properties.is_object()) {
    for (auto it = b.Properties.begin(); it != b.Properties.end(); ++it) {
      bucketOf(b, BucketForKey(it.key()))[it.key()] = it.value();
    }
  }
  b.Properties = MergePropertyBuckets(b);
}

void removeEverywhere(Block& b, const std::string& key) {
  for (Properties* p : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    if (p->is_object()) p->erase(key);
  }
}

}  // namespace

PropertyBucket BucketForKey(std::string_view key) {
  if (contains(kSystemKeys, key)) return PropertyBucket::kSystem;
  if (contains(kComputedKeys, key)) return PropertyBucket::kComputed;
  if (contains(kRelationKeys, key)) return PropertyBucket::kRelation;
  return PropertyBucket::kUser;
}

void NormalizePropertyBuckets(Block* b) {
  if (!b) return;
  normalizeOne(*b);
  for (Block& c : b->Children) NormalizePropertyBuckets(&c);
}

Properties MergePropertyBuckets(const Block& b) {
  Properties out = EmptyProperties();
  copyInto(out, b.SystemProps);
  copyInto(out, b.UserProps);
  copyInto(out, b.ComputedProps);
  copyInto(out, b.RelationProps);
  return out;
}

void SetBlockPropertyBucketValue(Block* b, std::string_view key, const core::Json& value) {
  if (!b || key.empty()) return;
  NormalizePropertyBuckets(b);
  const std::string k(key);
  removeEverywhere(*b, k);
  if (!isEmptyValue(value)) bucketOf(*b, BucketForKey(key))[k] = value;
  b->Properties = MergePropertyBuckets(*b);
}

void DeleteBlockPropertyBucketValue(Block* b, std::string_view key) {
  if (!b || key.empty()) return;
  NormalizePropertyBuckets(b);
  removeEverywhere(*b, std::string(key));
  b->Properties = MergePropertyBuckets(*b);
}

}  // namespace tarnwick::model
