// The operation appliers: each changes one document tree in place and reports only
// success or failure. They write, log and number nothing; the worker decides what a
// failure means and raises revisions and normalises afterwards.
#pragma once

#include "model/block.h"
#include "model/operation.h"

namespace tarnwick::transaction {

// Hands the operation (already completed by validation) to the applier of its action;
// an action outside the ten fails.
bool applyOperation(model::Block& doc, const model::Operation& op);

// An operation that changes one block where it stands (update, set_attrs, delete_attrs,
// fold, unfold) applied to `target`, that block of `doc` as the caller found it (null
// when `doc` does not hold it); any other action fails.
bool applyInPlaceAt(model::Block& doc, model::Block* target, const model::Operation& op);

bool applyInsert(model::Block& doc, const model::Operation& op);
bool applyAppend(model::Block& doc, const model::Operation& op);
bool applyPrepend(model::Block& doc, const model::Operation& op);
bool applyDelete(model::Block& doc, const model::Operation& op);
bool applyMove(model::Block& doc, const model::Operation& op);

}  // namespace tarnwick::transaction
