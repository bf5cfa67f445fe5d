/*
 * Keeps a block's flat property map and its four bucket maps in step. Normalising files each flat
 * value into the bucket its key selects, then rebuilds the flat map from the buckets. Setting or
 * deleting a property normalises first, edits the buckets and merges again, so the buckets are
 * what each rebuild reads. A change made to the flat map alone reaches the buckets at the next
 * normalisation.
 */
#include "model/property_buckets.h"

#include <array>
#include <cstring>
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

// The reference is into the block itself, so writing through it changes the block. kUser breaks
// out to the last return, which also serves as the fallback.
Properties& bucketOf(Block& b, PropertyBucket bucket) {
  switch (bucket) {
    case PropertyBucket::kSystem: return b.SystemProps;
    case PropertyBucket::kComputed: return b.ComputedProps;
    case PropertyBucket::kRelation: return b.RelationProps;
    case PropertyBucket::kUser: break;
  }
  return b.UserProps;
}

// A bucket that is null or any other non-object is replaced, since subscripting by key throws on
// values such as arrays or numbers.
void ensureBuckets(Block& b) {
  for (Properties* p : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    if (!p->is_object()) *p = EmptyProperties();
  }
}

// Later calls overwrite earlier ones on the same key, so the order of calls sets the precedence. A
// non-object source adds nothing.
void copyInto(Properties& out, const Properties& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) out[it.key()] = it.value();
}

// Only null and "" count as empty; false, 0, [] and {} are values to store.
bool isEmptyValue(const core::Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// The cast only lets both overloads share one switch; nothing is written, and the result is const
// again.
const Properties& bucketOf(const Block& b, PropertyBucket bucket) {
  return bucketOf(const_cast<Block&>(b), bucket);
}

// Equal and written alike: the same JSON types all the way down (1 and 1.0 compare equal
// but are different values to keep), doubles bit for bit (0.0 and -0.0).
bool identicalValue(const core::Json& a, const core::Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case core::Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both maps are walked in lockstep. Should their order differ, the answer is false, which
      // merely costs a rebuild.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identicalValue(i.value(), j.value())) return false;
      }
      return true;
    }
    case core::Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identicalValue(a[i], b[i])) return false;
      }
      return true;
    }
    case core::Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Comparing bits also makes a NaN identical to itself, which == would deny, forcing a
      // rebuild on every pass.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// True when normalizeOne would change nothing: the four buckets are maps, and each key of
// "properties" sits, with the identical value, in its own bucket and nowhere else (every
// key maps to one bucket entry, so equal totals leave no bucket entry unaccounted for).
bool alreadyNormal(const Block& b) {
  if (!b.Properties.is_object()) return false;
  std::size_t total = 0;
  for (const Properties* p : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    if (!p->is_object()) return false;
    total += p->size();
  }
  // With "title" in system and "color" in user, two entries match two properties. A stray "title"
  // in user as well makes three against two, so the block is rebuilt.
  if (total != b.Properties.size()) return false;
  for (auto it = b.Properties.begin(); it != b.Properties.end(); ++it) {
    const Properties& bucket = bucketOf(b, BucketForKey(it.key()));
    auto found = bucket.find(it.key());
    if (found == bucket.end() || !identicalValue(*found, it.value())) return false;
  }
  return true;
}

void normalizeOne(Block& b) {
  // Most blocks are normal already; checking is much cheaper than rebuilding the maps.
  if (alreadyNormal(b)) return;
  // The buckets must be maps before the loop writes to them. If system holds "title": "A" and the
  // properties hold "title": "B", system ends with "B".
  ensureBuckets(b);
  if (b.Properties.is_object()) {
    for (auto it = b.Properties.begin(); it != b.Properties.end(); ++it) {
      bucketOf(b, BucketForKey(it.key()))[it.key()] = it.value();
    }
  }
  // The merge also brings back keys that only a bucket held, so erasing a key from the flat map
  // alone doesn't delete it.
  b.Properties = MergePropertyBuckets(b);
}

// Leaves the flat map stale; the caller must merge afterwards.
void removeEverywhere(Block& b, const std::string& key) {
  for (Properties* p : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    if (p->is_object()) p->erase(key);
  }
}

}  // namespace

// The three lists share no key, so the order of the tests doesn't matter. "createdAt" is system,
// while "CreatedAt" falls through to user.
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

void NormalizeOwnPropertyBuckets(Block* b) {
  if (b) normalizeOne(*b);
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
  // Files values that only the flat map holds, which the merge below would otherwise drop. It
  // walks the whole subtree, not just this block.
  NormalizePropertyBuckets(b);
  const std::string k(key);
  // Clearing all buckets first keeps a copy in a later bucket from overriding the new value. For
  // an empty value this removal is the whole effect.
  removeEverywhere(*b, k);
  if (!isEmptyValue(value)) bucketOf(*b, BucketForKey(key))[k] = value;
  b->Properties = MergePropertyBuckets(*b);
}

void DeleteBlockPropertyBucketValue(Block* b, std::string_view key) {
  if (!b || key.empty()) return;
  // Must come before the removal: afterwards, it would file the key again from the stale flat map.
  NormalizePropertyBuckets(b);
  removeEverywhere(*b, std::string(key));
  b->Properties = MergePropertyBuckets(*b);
}

}  // namespace tarnwick::model
