// The flashcard routes under "/api": decks (list, create, the default deck of a source,
// get, rename, delete into the trash, review queue), cards (list, create, update, delete,
// batch move and delete, review), smart batches and the Anki download. Each change of
// cards marks them dirty for the databases ("card", all databases) before the asset
// clean-up runs, so that a failed clean-up never loses the marks; a failed mark changes
// no reply. The routes publish no workspace events.
#pragma once

#include <string>
#include <string_view>

#include "cards/decks.h"
#include "http/context.h"
#include "http/router.h"

namespace tarnwick::api {

void handleListCardDecks(http::Context& c);
void handleCreateCardDeck(http::Context& c);
void handleEnsureDefaultCardDeck(http::Context& c);
void handleExportCardDeckAnki(http::Context& c);
void handleGetCardDeck(http::Context& c);
void handleUpdateCardDeck(http::Context& c);
void handleDeleteCardDeck(http::Context& c);
void handleCardDeckReviewQueue(http::Context& c);
void handleListCards(http::Context& c);
void handleUpsertSmartCardBatch(http::Context& c);
void handleCreateCard(http::Context& c);
void handleBatchMoveCards(http::Context& c);
void handleBatchDeleteCards(http::Context& c);
void handleUpdateCard(http::Context& c);
void handleDeleteCard(http::Context& c);
void handleReviewCard(http::Context& c);

// The card filter of the two listing routes: "deckId", "status", "q", "tag" trimmed;
// "limit" and "offset" whole numbers, 0 when absent or not one.
cards::CardQuery cardFilterFromQuery(const http::Request& req);

// The download's Content-Disposition: the file name made safe for the quoted form (the
// database file-name rule, control characters as "_") and, percent-escaped as a path
// segment, for the UTF-8 form.
std::string ankiDownloadDisposition(std::string_view file_name);

// Registers the flashcard routes on the "/api" group.
void registerCardRoutes(http::RouteGroup& api);

}  // namespace tarnwick::api
