// Review scheduling: which cards of a deck are due, and what the four ratings do to a
// card's ease, interval, status and streak. Each review is kept in the deck's review log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"
#include "core/time_format.h"

namespace tarnwick::cards {

// "forgotten", "fuzzy", "remember" or "skilled"; anything else counts as "remember".
std::string normalizeReviewRating(std::string_view rating);

// The memory after a review at `now` (pure). Products are rounded up to whole days, and
// every float is clamped before it becomes a whole number.
CardMemory calculateNextMemory(std::string_view rating, core::TimePoint now, CardMemory memory);

// `now` plus `days` calendar days, the local clock time kept; the days are capped so that
// the date stays within four-digit years.
core::TimePoint addCalendarDays(core::TimePoint now, int64_t days);

// The due cards of the deck in listing order, suspended and paused ones left out: at most
// `limit` (50 when 0 or less) and never more than 500.
core::Result<std::vector<Card>> ReviewQueue(std::string_view deck_id, int64_t limit);

struct ReviewResult {
  CardMemory memory;
  ReviewLog log;
};
// Rates the card in the deck, under the card-store lock from load to save.
core::Result<ReviewResult> ReviewCard(std::string_view card_id, std::string_view deck_id, std::string_view rating);

}  // namespace tarnwick::cards
