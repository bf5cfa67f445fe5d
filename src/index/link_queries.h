// The relations the link routes need for one block or document: those whose source or
// target is one of a few ids, looked up through the relation indexes instead of a walk
// over every relation.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "index/relation_store.h"

namespace tarnwick::index {

// Live relations whose source block, block source id or source document is one of the
// ids, or whose target block, target document or target id is; with `every_wiki_ref` also
// every live "wiki_ref" (those name their target by title). Each once, ordered as
// ListIndexedRelations orders them.
core::Result<std::vector<RelationRecord>> ListRelationsTouching(std::span<const std::string> ids,
                                                                bool every_wiki_ref);

}  // namespace tarnwick::index
