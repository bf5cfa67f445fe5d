// Cards of mind maps into the trash and back: one entry per card with the client's snapshot,
// the card's note document read by the server, then that document deleted; a restore puts
// the card back into its PDF's mind-map layer (or a chosen one).
#pragma once

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

// POST /api/trash/mindmap-cards {"cards": [...]}: 200 {"ok", "items"}; 400 for a body
// that does not bind, no cards, a card without mind-map or node id, or a card that could
// not be recorded; 500 when a note document cannot be deleted. Only documents the server
// read itself and that are card notes are deleted.
void handleTrashMindmapCards(http::Context& c);

// The id of the card's note document: the node's "cardDocumentId", then "sourceRef"'s
// "cardDocumentId" and "noteDocId", then "nodeRaw"'s "noteDocId"; empty when none.
std::string mindmapCardNoteDocumentID(const core::Json& card);
// The first non-blank of the node's texts, cut to 80 code points; "未命名卡片" when none.
std::string mindmapCardTrashTitle(const core::Json& node);

}  // namespace tarnwick::api
