// The flashcard records: a deck, its cards, the review memory of each card in the deck and
// the deck's review log, with their JSON forms and the normalisers every write applies.
// Times are RFC 3339 texts of the local time with whole seconds; where the store compares
// times it compares these texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"

namespace tarnwick::cards {

inline constexpr std::string_view kUngroupedDeckID = "deck-ungrouped";
inline constexpr std::string_view kUngroupedDeckName = "未归入卡包";
inline constexpr std::string_view kUngroupedDeckColor = "#64748b";

struct AnkiCardTemplateSpec {
  std::string Name;
  std::string FrontTemplate;
  std::string BackTemplate;
  bool operator==(const AnkiCardTemplateSpec&) const = default;
};

struct AnkiNoteTypeSpec {
  std::string Name;
  std::vector<std::string> Fields;
  std::vector<AnkiCardTemplateSpec> Templates;
  bool Cloze = false;
  bool operator==(const AnkiNoteTypeSpec&) const = default;
};

struct AnkiPackageSpec {
  int64_t SchemaVersion = 0;
  std::string Format;
  std::string PackageType;
  std::string DeckName;
  bool IncludeScheduling = false;
  bool IncludeMedia = false;
  std::string MediaPolicy;
  std::vector<AnkiNoteTypeSpec> NoteTypes;
  bool operator==(const AnkiPackageSpec&) const = default;
};

struct CardDeck {
  std::string ID;
  std::string Name;
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  bool IsDefault = false;
  std::string Color;
  AnkiPackageSpec AnkiPackage;
  bool Deleted = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const CardDeck&) const = default;
};

struct CardMemory {
  std::string CardID;
  std::string Status;
  double Ease = 0;
  int64_t IntervalDays = 0;
  std::string DueAt;
  std::string LastReviewedAt;
  int64_t Reviews = 0;
  int64_t Lapses = 0;
  int64_t Streak = 0;
  bool operator==(const CardMemory&) const = default;
};

struct ReviewLog {
  std::string ID;
  std::string CardID;
  std::string DeckID;
  std::string Rating;
  std::string ReviewedAt;
  std::string PreviousDueAt;
  std::string NextDueAt;
  std::string PreviousStatus;
  std::string NextStatus;
  bool operator==(const ReviewLog&) const = default;
};

struct Card {
  std::string ID;
  std::string Type;
  std::string Front;
  std::string Back;
  std::string ClozeText;
  std::string ImageData;
  std::string Color;
  std::string SourceType;
  std::string SourceID;
  std::string SourceTitle;
  core::Json SourceLocator;  // an object, or null when the card has none
  std::string OriginText;
  std::vector<std::string> Tags;
  bool Suspended = false;
  bool Deleted = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<std::string> DeckIDs;
  std::string AnkiNoteGuid;
  std::string AnkiNoteType;
  CardMemory Memory;
  bool operator==(const Card&) const = default;
};

struct CardDeckStore {
  int64_t SchemaVersion = 1;
  CardDeck Deck;
  std::vector<Card> Cards;
  std::vector<CardMemory> Memories;
  std::vector<ReviewLog> ReviewLogs;
  std::string UpdatedAt;
  bool operator==(const CardDeckStore&) const = default;
};

struct CardDeckSummary {
  CardDeck Deck;
  int64_t TotalCards = 0;
  int64_t DueToday = 0;
  double MasteryRate = 0;
  std::string LastReviewedAt;
};

// --- JSON ---------------------------------------------------------------------------------
// Records come out in declared key order, keys marked so left out when empty. Reading takes
// what the keys hold; a key of the wrong kind is an error, so a damaged record is never read
// as an empty one.
core::OrderedJson ToJSON(const AnkiPackageSpec& v);
core::OrderedJson ToJSON(const CardDeck& v);
core::OrderedJson ToJSON(const CardMemory& v);
core::OrderedJson ToJSON(const ReviewLog& v);
core::OrderedJson ToJSON(const Card& v);
core::OrderedJson ToJSON(const CardDeckStore& v);
core::OrderedJson ToJSON(const CardDeckSummary& v);

core::Result<CardDeck> DeckFromJSON(const core::Json& j);
core::Result<CardMemory> MemoryFromJSON(const core::Json& j);
core::Result<ReviewLog> ReviewLogFromJSON(const core::Json& j);
core::Result<Card> CardFromJSON(const core::Json& j);
core::Result<CardDeckStore> DeckStoreFromJSON(const core::Json& j);

// Compact encodings, as the tables hold them.
std::string EncodeRecord(const core::OrderedJson& j);

// --- time ---------------------------------------------------------------------------------
// The subsystem's one time form: local time, whole seconds, the zone offset.
std::string FormatCardTime(core::TimePoint t);
std::string CardTimeNow();

// A float as a whole number: NaN gives 0, values past the range its nearest end (a plain
// conversion of those is undefined).
int64_t ClampToInt64(double x);

// --- normalisers --------------------------------------------------------------------------
std::string normalizeDeckName(std::string_view name);
std::string normalizeDeckSourceType(std::string_view value);
std::string normalizeCardType(std::string_view value);
AnkiPackageSpec normalizeAnkiPackageSpec(std::string_view deck_name, AnkiPackageSpec spec);
std::vector<AnkiNoteTypeSpec> defaultAnkiNoteTypes();
bool isSystemCardTag(std::string_view tag);
std::vector<std::string> normalizeCardTags(const std::vector<std::string>& tags);
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values);
std::string defaultAnkiNoteTypeForCard(std::string_view type);
void ensureCardAnkiFields(Card& card);
Card normalizeCard(std::string_view now, Card card);
CardMemory defaultCardMemory(std::string_view card_id, bool suspended, std::string_view now);
// Every occurrence of `from` in `s` replaced by `to`.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Leading "#" removed, then white space trimmed.
std::string stripTagText(std::string_view tag);

const CardMemory* findCardMemory(const CardDeckStore& store, std::string_view card_id);
// The store's memories by card id, each the one findCardMemory finds: for walks over all
// of a deck's cards, which would otherwise search the memories once per card. The views
// point into the store and live as long as it does unchanged.
std::unordered_map<std::string_view, const CardMemory*> cardMemoriesByID(const CardDeckStore& store);
void upsertCardMemory(CardDeckStore& store, const CardMemory& memory);

// The built-in deck that takes cards without a deck, made at start-up.
CardDeck ungroupedDeck(std::string_view now);

}  // namespace tarnwick::cards
