#include "cards/review.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/ids.h"

namespace tarnwick::cards {

namespace {

constexpr double kStartEase = 2.5;
constexpr double kMinEase = 1.3;
constexpr double kMaxEase = 3.2;
constexpr int64_t kQueueLookLimit = 500;
constexpr int64_t kDefaultQueueLength = 50;
// About 7,900 years: any date a review can reach stays a four-digit year.
constexpr int64_t kMaxDueDays = 2'900'000;

int64_t ceilDays(double x) { return ClampToInt64(std::ceil(x)); }

bool isDue(const CardMemory& m, std::string_view now) {
  return m.Status == "new" || m.Status == "forgotten" || m.DueAt.empty() || m.DueAt <= now;
}

}  // namespace

std::string normalizeReviewRating(std::string_view rating) {
  if (rating == "forgotten" || rating == "fuzzy" || rating == "skilled") return std::string(rating);
  return "remember";
}

core::TimePoint addCalendarDays(core::TimePoint now, int64_t days) {
  // A time point counts nanoseconds, so it holds only the years 1677 to 2262: the days are
  // capped to what stays inside that, two days to spare for the local clock's changes.
  constexpr __int128 kTicksPerDay =
      std::chrono::duration_cast<core::TimePoint::duration>(std::chrono::days{1}).count();
  const __int128 ticks = now.time_since_epoch().count();
  const __int128 room_ahead = (core::TimePoint::duration::max().count() - ticks) / kTicksPerDay - 2;
  const __int128 room_behind = (ticks - core::TimePoint::duration::min().count()) / kTicksPerDay - 2;
  const int64_t most_ahead = static_cast<int64_t>(std::clamp<__int128>(room_ahead, 0, kMaxDueDays));
  const int64_t most_behind = static_cast<int64_t>(std::clamp<__int128>(room_behind, 0, kMaxDueDays));
  days = std::clamp<int64_t>(days, -most_behind, most_ahead);
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto frac = now - secs;
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  const std::time_t moved = std::mktime(&tm);
  if (moved == static_cast<std::time_t>(-1)) return now + std::chrono::hours(24) * days;
  return core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
             std::chrono::system_clock::from_time_t(moved).time_since_epoch())) +
         frac;
}

CardMemory calculateNextMemory(std::string_view raw_rating, core::TimePoint now, CardMemory m) {
  const std::string rating = normalizeReviewRating(raw_rating);
  if (!(m.Ease > 0)) m.Ease = kStartEase;  // NaN too
  m.Reviews = m.Reviews < INT64_MAX ? m.Reviews + 1 : m.Reviews;
  m.LastReviewedAt = FormatCardTime(now);
  const double old_interval = static_cast<double>(m.IntervalDays);
  auto due_in_days = [&](int64_t days) { m.DueAt = FormatCardTime(addCalendarDays(now, days)); };
  if (rating == "skilled") {
    m.Status = "mastered";
    m.Ease = std::min(kMaxEase, m.Ease + 0.15);
    m.IntervalDays = std::max<int64_t>(4, ceilDays(m.Ease * std::max(1.0, old_interval)));
    due_in_days(m.IntervalDays);
    m.Streak = m.Streak < INT64_MAX ? m.Streak + 1 : m.Streak;
  } else if (rating == "forgotten") {
    m.Status = "forgotten";
    m.Ease = std::max(kMinEase, m.Ease - 0.2);
    m.IntervalDays = 0;
    m.DueAt = FormatCardTime(now + std::chrono::seconds(600));
    m.Lapses = m.Lapses < INT64_MAX ? m.Lapses + 1 : m.Lapses;
    m.Streak = 0;
  } else if (rating == "fuzzy") {
    m.Status = "learning";
    m.Ease = std::max(kMinEase, m.Ease - 0.05);
    m.IntervalDays = std::max<int64_t>(1, ceilDays(old_interval * 0.5));
    due_in_days(m.IntervalDays);
    m.Streak = 0;
  } else {
    m.Status = "learning";
    m.IntervalDays = std::max<int64_t>(1, ceilDays(old_interval * 1.8));
    due_in_days(m.IntervalDays);
    if (m.IntervalDays > 6 && m.Streak > 1) m.Status = "mastered";
    m.Streak = m.Streak < INT64_MAX ? m.Streak + 1 : m.Streak;
  }
  return m;
}

core::Result<std::vector<Card>> ReviewQueue(std::string_view deck_id, int64_t limit) {
  const std::string now = CardTimeNow();
  if (limit <= 0) limit = kDefaultQueueLength;
  limit = std::min(limit, kQueueLookLimit);
  // The deck's due cards in listing order: the whole deck is ordered, so the due cards of
  // a deck with many new ones further down still reach the queue.
  CardQuery q;
  q.deck_id = std::string(deck_id);
  q.limit = limit;
  q.select = [&now](const Card& c, const CardMemory& m) {
    return m.Status != "paused" && !c.Suspended && isDue(m, now);
  };
  return ListCards(q);
}

core::Result<ReviewResult> ReviewCard(std::string_view card_id, std::string_view deck_id, std::string_view raw_rating) {
  CardStoreLock lock(cardStoreMutex());
  const std::string rating = normalizeReviewRating(raw_rating);
  const core::TimePoint now_time = core::Now();
  const std::string now = FormatCardTime(now_time);
  // The review touches one memory and adds one log: only those rows are read and written.
  CardMemory memory;
  std::vector<DeckRowChanges> rows(1);
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    auto deck = loadDeckRecordTx(*lease, deck_id);
    if (!deck) return core::Fail(deck.error());
    auto stored = loadDeckMemoryTx(*lease, deck->ID, std::string(card_id));
    if (!stored) return core::Fail(stored.error());
    if (*stored) {
      memory = **stored;
    } else {
      memory.CardID = std::string(card_id);
      memory.Status = "new";
      memory.Ease = 2.5;
      memory.DueAt = now;
    }
    rows[0].deck = std::move(*deck);
  }
  const std::string previous_due = memory.DueAt, previous_status = memory.Status;
  ReviewResult out;
  out.memory = calculateNextMemory(rating, now_time, memory);
  out.log.ID = "review-" + core::GenerateID();
  out.log.CardID = std::string(card_id);
  out.log.DeckID = std::string(deck_id);
  out.log.Rating = rating;
  out.log.ReviewedAt = now;
  out.log.PreviousDueAt = previous_due;
  out.log.PreviousStatus = previous_status;
  out.log.NextDueAt = out.memory.DueAt;
  out.log.NextStatus = out.memory.Status;
  rows[0].put_memories = {out.memory};
  rows[0].put_logs = {out.log};
  CardChanges changes;
  if (auto st = commitDeckRows(rows, &changes); !st) return core::Fail(st.error());
  // The save moves the deck to the front of the listings, which decides whose copy of a
  // card shared with other decks gives its relations.
  if (auto st = reindexCardRelationsForLocked(changes); !st) return core::Fail(st.error());
  return out;
}

}  // namespace tarnwick::cards
