// The four property buckets. Every property key of a block lives in exactly one bucket,
// chosen by the key alone; a block's "properties" is their merge.
#pragma once

#include <string_view>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::model {

enum class PropertyBucket { kSystem, kUser, kComputed, kRelation };

// Exact, case-sensitive key lists; every key not listed is a user property.
PropertyBucket BucketForKey(std::string_view key);

// Files the properties of the block and of all its descendants into their buckets
// (creating absent buckets), then makes "properties" the merge again. A key that
// "properties" holds wins over the bucket's value.
void NormalizePropertyBuckets(Block* b);
// The same for the block alone, not its descendants.
void NormalizeOwnPropertyBuckets(Block* b);
// A new map: system, then user, then computed, then relation; later buckets win.
Properties MergePropertyBuckets(const Block& b);
// Sets one property in its bucket, or removes it everywhere when the value is null or
// the empty text; refreshes "properties".
void SetBlockPropertyBucketValue(Block* b, std::string_view key, const core::Json& value);
void DeleteBlockPropertyBucketValue(Block* b, std::string_view key);

}  // namespace tarnwick::model
