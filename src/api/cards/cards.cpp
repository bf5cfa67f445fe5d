/*
 * Serves card decks, cards, reviews and the Anki export over HTTP. A handler with a body binds it,
 * reads its members through a helper that remembers the first misfit, and calls the cards
 * functions only once the body has passed; the smart batch has a decoder of its own instead.
 * Results go out as one JSON object built as text, except the export, which sends a file.
 * Creating, moving, updating and deleting cards marks their ids dirty after the store has
 * succeeded. Updates and deletes also fetch the old copies beforehand, because the clean-up of
 * card assets works from what the cards held before.
 */
#include "api/cards/cards.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "cards/anki_export.h"
#include "cards/card_assets.h"
#include "cards/deck_trash.h"
#include "cards/records.h"
#include "cards/review.h"
#include "cards/smart_batch.h"
#include "core/json_fields.h"
#include "core/percent.h"
#include "core/scratch_dir.h"
#include "core/unicode.h"
#include "database/values.h"
#include "http/response.h"
#include "index/database_rows.h"

namespace tarnwick::api {

namespace {

using cards::Card;
using core::Json;
using core::OrderedJson;

// Stands in for a review limit that is absent, unreadable or not positive: limit=0 and limit=-5
// both give 50.
constexpr int64_t kDefaultReviewLimit = 50;

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

// {"ok":true, key: value...}, written as text: card lists can hold thousands.
class Reply {
 public:
  // The object stays open until send closes it. Since "ok" is already there, each further member
  // can start with a comma without asking whether it is the first: one value("created", 2) ends as
  // {"ok":true,"created":2}.
  Reply() : text_("{\"ok\":true") {}
  Reply& value(const char* key, const OrderedJson& v) {
    this->key(key) += cards::EncodeRecord(v);
    return *this;
  }
  // Encodes card after card straight into the reply text, so no JSON tree of the whole list is
  // held in memory. An empty list gives [].
  Reply& cards(const char* key, const std::vector<Card>& list) {
    std::string& out = this->key(key);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      out += cards::EncodeRecord(cards::ToJSON(list[i]));
    }
    out += ']';
    return *this;
  }
  // Call it once and last: it adds the closing brace to the stored text, so a second call would
  // send one brace too many.
  void send(http::Context& c) {
    text_ += '}';
    c.String(200, "application/json; charset=utf-8", text_);
  }

 private:
  // The key goes in without escaping, so pass only plain literals. The returned reference is the
  // reply text itself, to which the caller must append exactly one JSON value.
  std::string& key(const char* k) {
    text_ += ",\"";
    text_ += k;
    text_ += "\":";
    return text_;
  }
  std::string text_;
};

void sendOK(http::Context& c) { Reply().send(c); }

// The members of a request body, each of the type it must have; the first misfit is the
// error, worded as the JSON reader words it.
struct Body {
  // A reference, not a copy: the bound JSON must outlive this object. The handlers keep it in a
  // local declared before the Body.
  const Json& json;
  std::optional<std::string> error;

  // After a misfit the handler still gets a string back, so the value must not be used before
  // badBody has been asked. The same holds for the other readers.
  std::string text(const char* key) {
    std::string out;
    keep(core::ReadText(json, key, out));
    return out;
  }
  bool flag(const char* key) {
    bool out = false;
    keep(core::ReadBool(json, key, out));
    return out;
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    keep(core::ReadTexts(json, key, out));
    return out;
  }
  // A missing or null member is decoded as an empty object, so leaving the card out is treated
  // just like sending {}.
  Card card(const char* key) {
    const Json* v = core::FindKeyFold(json, key);
    auto decoded = cards::CardFromJSON(v == nullptr || v->is_null() ? Json::object() : *v);
    if (!decoded) {
      keep(core::Fail(decoded.error()));
      return {};
    }
    return std::move(*decoded);
  }
  // Later errors are dropped, so the order of the reads decides which one the client sees: if
  // "name" and "color" are both wrong and "name" is read first, the reply speaks of "name".
  void keep(const core::Status& st) {
    if (!st && !error) error = st.error().message;
  }
};

// The body bound, or a 400 with the reader's message already sent.
std::optional<Json> bindBody(http::Context& c) { return c.BindJSONObjectOr400(); }

// True means that the 400 has been sent and the handler must return without replying again.
bool badBody(http::Context& c, const Body& b) {
  if (!b.error) return false;
  fail(c, 400, *b.error);
  return true;
}

// A card change for the databases' row cache. The result is not looked at: the next full
// refresh picks up what a failed mark missed.
void markCardsDirty(const std::vector<std::string>& ids, std::string_view reason) {
  std::vector<index::DatabaseEntityMark> marks;
  marks.reserve(ids.size());
  for (const std::string& id : ids) marks.push_back({"", id, "card", std::string(reason)});
  (void)index::MarkDatabaseEntitiesDirty(marks);
}

// The stored copies of the cards before a change; a failed listing gives none.
std::vector<Card> previousCopies(std::vector<std::string> ids) {
  // A query without ids is what the list routes use to list by other filters. Without this return,
  // an empty request would fetch cards nobody named and pass them to the asset clean-up as old
  // copies.
  if (ids.empty()) return {};
  cards::CardQuery q;
  q.ids = std::move(ids);
  auto listed = cards::ListCards(q);
  // A failed listing does not stop the change that follows; the clean-up then just has no old
  // copies to work from.
  return listed ? std::move(*listed) : std::vector<Card>();
}

}  // namespace

// Shared by the card list and the deck view. Texts are trimmed, a limit or offset that is absent
// or unreadable becomes 0, and the ids stay empty.
cards::CardQuery cardFilterFromQuery(const http::Request& req) {
  cards::CardQuery q;
  q.deck_id = std::string(core::TrimSpace(req.Query("deckId")));
  q.status = std::string(core::TrimSpace(req.Query("status")));
  q.query = std::string(core::TrimSpace(req.Query("q")));
  q.tag = std::string(core::TrimSpace(req.Query("tag")));
  q.limit = http::QueryInteger(req.Query("limit")).value_or(0);
  q.offset = http::QueryInteger(req.Query("offset")).value_or(0);
  return q;
}

// Gives the name twice: a sanitized one in quotes for clients that do not know filename*, and the
// original, percent-escaped as UTF-8, for those that do. Only the first needs the control bytes
// replaced by hand.
std::string ankiDownloadDisposition(std::string_view file_name) {
  std::string plain = database::sanitizeDatabaseFilename(file_name);
  // A header value must never carry CR, LF or another control byte.
  for (char& ch : plain) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would count
    // as below 0x20; the cast keeps them from being turned into underscores.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '_';
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + core::PathEscape(file_name);
}

// --- decks ---------------------------------------------------------------------------------

void handleListCardDecks(http::Context& c) {
  auto decks = cards::ListCardDecks();
  if (!decks) return fail(c, 500, decks.error().message);
  OrderedJson list = OrderedJson::array();
  for (const cards::CardDeckSummary& d : *decks) list.push_back(cards::ToJSON(d));
  Reply().value("decks", list).send(c);
}

void handleCreateCardDeck(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  cards::CardDeck deck;
  deck.Name = b.text("name");
  deck.SourceType = b.text("sourceType");
  deck.SourceID = b.text("sourceId");
  deck.SourceName = b.text("sourceName");
  deck.Color = b.text("color");
  if (badBody(c, b)) return;
  auto made = cards::CreateCardDeck(std::move(deck));
  if (!made) return fail(c, 500, made.error().message);
  Reply().value("deck", cards::ToJSON(*made)).send(c);
}

void handleEnsureDefaultCardDeck(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  // The variables of one declaration are initialized from left to right, so the first misfit is
  // also the first in this order.
  const std::string source_type = b.text("sourceType"), source_id = b.text("sourceId"), name = b.text("name"),
                    source_name = b.text("sourceName"), color = b.text("color");
  if (badBody(c, b)) return;
  // The trim serves this comparison only; the value is passed on as it came.
  if (core::TrimSpace(source_type) != "mindmap") return fail(c, 400, "only mindmap can create default card deck");
  auto deck = cards::EnsureDefaultCardDeck(source_type, source_id, name, source_name, color);
  if (!deck) return fail(c, 500, deck.error().message);
  Reply().value("deck", cards::ToJSON(*deck)).send(c);
}

void handleGetCardDeck(http::Context& c) {
  auto deck = cards::GetCardDeck(c.req.Param("id"));
  if (!deck) return fail(c, 404, "card deck not found");
  cards::CardQuery q = cardFilterFromQuery(c.req);
  // Set after the filters are read, so that the deck in the path overrides a deckId in the query.
  // The other filters still narrow the list.
  q.deck_id = deck->Deck.ID;
  auto listed = cards::ListCards(q);
  if (!listed) return fail(c, 500, listed.error().message);
  Reply().value("deck", cards::ToJSON(*deck)).cards("cards", *listed).send(c);
}

void handleUpdateCardDeck(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  const std::string name = b.text("name");
  if (badBody(c, b)) return;
  auto deck = cards::UpdateCardDeck(c.req.Param("id"), name);
  if (!deck) return fail(c, 404, "card deck not found");
  Reply().value("deck", cards::ToJSON(*deck)).send(c);
}

void handleDeleteCardDeck(http::Context& c) {
  const bool delete_cards = http::parseBoolQuery(c.req.Query("deleteCards"));
  if (auto st = cards::trashCardDeck(c.req.Param("id"), delete_cards); !st) return fail(c, 400, st.error().message);
  sendOK(c);
}

void handleCardDeckReviewQueue(http::Context& c) {
  int64_t limit = http::QueryInteger(c.req.Query("limit")).value_or(0);
  if (limit <= 0) limit = kDefaultReviewLimit;
  auto queue = cards::ReviewQueue(c.req.Param("id"), limit);
  if (!queue) return fail(c, 500, queue.error().message);
  Reply().cards("cards", *queue).send(c);
}

void handleExportCardDeckAnki(http::Context& c) {
  auto dir = core::ScratchDir::Make("tarnwick-anki-");
  if (!dir) return fail(c, 500, dir.error().message);
  const std::filesystem::path file = dir->path() / "deck.apkg";
  auto name = cards::ExportCardDeckAnkiPackageToFile(c.req.Param("id"), file);
  if (!name) {
    // The status hangs on the wording of the error: any message containing "not found", in upper
    // or lower case, gives 404 and the rest 500. Rewording such a message changes what the client
    // gets.
    const std::string& text = name.error().message;
    return fail(c, core::ToLower(text).find("not found") != std::string::npos ? 404 : 500, text);
  }
  // Held open, the package outlives its folder until the reply has sent it.
  auto open = http::OpenFile::Open(file);
  // The error_code form reports a failure without throwing, so it can share the 500 below with a
  // failed open. Both are checked before the header goes out, while an error reply is still
  // possible.
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (!open || ec) return fail(c, 500, ec ? ec.message() : "open anki package");
  auto& h = c.w.Header();
  h.Set("Content-Type", "application/x-anki-package");
  h.Set("Content-Disposition", ankiDownloadDisposition(*name));
  c.w.WriteHeader(200);
  // Status and headers are already set for a download here, so a broken transfer can only be noted
  // on the context, not answered with an error.
  if (!c.w.SendFile(std::move(open), 0, size)) c.AddError("send file: connection closed");
}

// --- cards ---------------------------------------------------------------------------------

void handleListCards(http::Context& c) {
  auto listed = cards::ListCards(cardFilterFromQuery(c.req));
  if (!listed) return fail(c, 500, listed.error().message);
  Reply().cards("cards", *listed).send(c);
}

void handleUpsertSmartCardBatch(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  auto req = cards::SmartCardBatchRequestFromJSON(*json);
  if (!req) return fail(c, 400, req.error().message);
  auto done = cards::upsertSmartCardBatch(std::move(*req));
  // Errors in decoding and errors in storing are both answered with 400 on this route.
  if (!done) return fail(c, 400, done.error().message);
  Reply()
      .value("deck", cards::ToJSON(done->Deck))
      .cards("cards", done->Cards)
      .value("created", done->Created)
      .value("updated", done->Updated)
      .send(c);
}

void handleCreateCard(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  Card card = b.card("card");
  std::vector<std::string> deck_ids = b.texts("deckIds");
  if (badBody(c, b)) return;
  auto made = cards::CreateCard(std::move(deck_ids), std::move(card));
  if (!made) return fail(c, 500, made.error().message);
  // The id comes from the stored card, not from the request.
  markCardsDirty({made->ID}, "card-create");
  Reply().value("card", cards::ToJSON(*made)).send(c);
}

void handleBatchMoveCards(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  const std::vector<std::string> ids = b.texts("cardIds");
  const std::string from = b.text("fromDeckId"), to = b.text("toDeckId");
  if (badBody(c, b)) return;
  if (auto st = cards::MoveCards(ids, from, to); !st) return fail(c, 500, st.error().message);
  // Marked only after the move has succeeded; a failed move returns above and leaves the row cache
  // alone.
  markCardsDirty(ids, "card-move");
  sendOK(c);
}

void handleBatchDeleteCards(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  const std::vector<std::string> ids = b.texts("cardIds");
  const bool delete_logs = b.flag("deleteReviewLogs");
  if (badBody(c, b)) return;
  // Has to come before the delete, since afterwards the listing could no longer supply the cards
  // whose assets may need removing.
  std::vector<Card> before = previousCopies(ids);
  if (auto st = cards::BatchDeleteCards(ids, delete_logs); !st) return fail(c, 500, st.error().message);
  // Marked before the clean-up, because the cards are gone by now: if the clean-up fails, the
  // client gets a 500, yet the row cache has still been told of the deletion.
  markCardsDirty(ids, "card-batch-delete");
  if (auto st = cards::cleanupCardAssetsAfterPermanentDelete(before); !st) return fail(c, 500, st.error().message);
  sendOK(c);
}

void handleUpdateCard(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  Card card = b.card("card");
  std::vector<std::string> deck_ids = b.texts("deckIds");
  const bool update_decks = b.flag("updateDecks");
  if (badBody(c, b)) return;
  const std::string id = c.req.Param("id");
  // Taken before the update overwrites the card, so that an image the new version drops can still
  // be found and cleaned up.
  std::vector<Card> before = previousCopies({id});
  auto updated = cards::UpdateCard(id, std::move(deck_ids), update_decks, std::move(card));
  // Each failure of the update is answered as 404, without the store's own message.
  if (!updated) return fail(c, 404, "card not found");
  markCardsDirty({updated->ID}, "card-update");
  // An image the update still names stays: the clean-up keeps what a live card names.
  if (auto st = cards::cleanupCardAssetsAfterPermanentDelete(before); !st) return fail(c, 500, st.error().message);
  Reply().value("card", cards::ToJSON(*updated)).send(c);
}

// Follows the batch delete step for step: old copies, delete, mark, clean-up. With no body to
// bind, the flag for the review logs comes from the query.
void handleDeleteCard(http::Context& c) {
  const bool delete_logs = http::parseBoolQuery(c.req.Query("deleteReviewLogs"));
  const std::string id = c.req.Param("id");
  std::vector<Card> before = previousCopies({id});
  if (auto st = cards::DeleteCard(id, delete_logs); !st) return fail(c, 500, st.error().message);
  markCardsDirty({id}, "card-delete");
  if (auto st = cards::cleanupCardAssetsAfterPermanentDelete(before); !st) return fail(c, 500, st.error().message);
  sendOK(c);
}

// The card comes from the path, the deck and the rating from the body. The rating is passed on as
// text and unchecked here; what ReviewCard rejects is answered with 500.
void handleReviewCard(http::Context& c) {
  auto json = bindBody(c);
  if (!json) return;
  Body b{*json, {}};
  const std::string deck_id = b.text("deckId"), rating = b.text("rating");
  if (badBody(c, b)) return;
  auto reviewed = cards::ReviewCard(c.req.Param("id"), deck_id, rating);
  if (!reviewed) return fail(c, 500, reviewed.error().message);
  Reply().value("memory", cards::ToJSON(reviewed->memory)).value("log", cards::ToJSON(reviewed->log)).send(c);
}

// Two handlers serve two paths each: "review" and "due-cards" give the same queue, "review" and
// "grade" record the same rating. Fixed names such as "smart-batch" do not compete with an ":id"
// route of the same method and length; adding a POST on "/cards/:id" would change that.
void registerCardRoutes(http::RouteGroup& api) {
  api.GET("/card-decks", handleListCardDecks);
  api.POST("/card-decks", handleCreateCardDeck);
  api.POST("/card-decks/default", handleEnsureDefaultCardDeck);
  api.GET("/card-decks/:id/export/anki", handleExportCardDeckAnki);
  api.GET("/card-decks/:id", handleGetCardDeck);
  api.PUT("/card-decks/:id", handleUpdateCardDeck);
  api.DELETE("/card-decks/:id", handleDeleteCardDeck);
  api.GET("/card-decks/:id/review", handleCardDeckReviewQueue);
  api.GET("/card-decks/:id/due-cards", handleCardDeckReviewQueue);
  api.GET("/cards", handleListCards);
  api.POST("/cards/smart-batch", handleUpsertSmartCardBatch);
  api.POST("/cards", handleCreateCard);
  api.POST("/cards/batch-move", handleBatchMoveCards);
  api.POST("/cards/batch-delete", handleBatchDeleteCards);
  api.PUT("/cards/:id", handleUpdateCard);
  api.DELETE("/cards/:id", handleDeleteCard);
  api.POST("/cards/:id/review", handleReviewCard);
  api.POST("/cards/:id/grade", handleReviewCard);
}

}  // namespace tarnwick::api
