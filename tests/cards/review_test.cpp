/*
 * Follows a review from the pure calculation to the stored deck. The first tests feed a rating, a
 * time and a memory to calculateNextMemory and check interval, streak, status, ease and due time
 * without a store. The later ones use the card fixture: ReviewCard must save the new memory and a
 * log together, and ReviewQueue must pick the cards that are due. Tests that plant memories by
 * hand load and save the deck under the store lock. The last test runs reviews, edits and moves in
 * parallel and then counts what was kept.
 */
#include "cards/cards_fixture.h"
#include "cards/review.h"

#include <atomic>
#include <thread>

namespace tarnwick::cards::testing {
namespace {

core::TimePoint At(std::string_view text) { return core::ParseRFC3339(text).value(); }

// Each case starts from a new copy with ease 2.5 and interval 0, so no case inherits the result of
// another.
CardMemory Fresh() { return defaultCardMemory("card-1", false, "2026-01-01T00:00:00Z"); }

// Ease moves by a fixed step for each rating: skilled adds 0.15, fuzzy takes 0.05, forgotten takes
// 0.2 and remember leaves it. The last case gives 2.5 + 0.15 - 0.2 = 2.45. Both fuzzy and
// forgotten reset the streak, but fuzzy keeps an interval of at least one day while forgotten sets
// it to 0.
TEST(CalculateNextMemoryTest, RatingSequences) {
  const struct {
    std::vector<std::string> ratings;
    std::vector<int64_t> intervals, streaks;
    std::vector<std::string> statuses;
    double ease;
  } cases[] = {
      // The worked example: five times "remember".
      {{"remember", "remember", "remember", "remember", "remember"},
       {1, 2, 4, 8, 15},
       {1, 2, 3, 4, 5},
       {"learning", "learning", "learning", "mastered", "mastered"},
       2.5},
      {{"skilled"}, {4}, {1}, {"mastered"}, 2.65},
      {{"skilled", "skilled"}, {4, 12}, {1, 2}, {"mastered", "mastered"}, 2.8},
      {{"forgotten"}, {0}, {0}, {"forgotten"}, 2.3},
      {{"remember", "remember", "fuzzy", "fuzzy"}, {1, 2, 1, 1}, {1, 2, 0, 0}, {"learning", "learning", "learning", "learning"}, 2.4},
      // Another letter case or spaces count as "remember".
      {{"Skilled", " fuzzy"}, {1, 2}, {1, 2}, {"learning", "learning"}, 2.5},
      {{"skilled", "forgotten", "remember"}, {4, 0, 1}, {1, 0, 1}, {"mastered", "forgotten", "learning"}, 2.45},
  };
  const core::TimePoint now = At("2026-03-10T08:30:00Z");
  for (const auto& c : cases) {
    CardMemory m = Fresh();
    for (std::size_t i = 0; i < c.ratings.size(); ++i) {
      // The result goes back in as the next input, so one wrong step shows in the later reviews
      // too.
      m = calculateNextMemory(c.ratings[i], now, m);
      EXPECT_EQ(m.IntervalDays, c.intervals[i]) << c.ratings[0] << " review " << i + 1;
      EXPECT_EQ(m.Streak, c.streaks[i]) << c.ratings[0] << " review " << i + 1;
      EXPECT_EQ(m.Status, c.statuses[i]) << c.ratings[0] << " review " << i + 1;
    }
    EXPECT_NEAR(m.Ease, c.ease, 1e-9) << c.ratings[0];
    EXPECT_EQ(m.Reviews, static_cast<int64_t>(c.ratings.size()));
    EXPECT_EQ(m.CardID, "card-1");
  }
}

TEST(CalculateNextMemoryTest, BoundsAndDueTimes) {
  const core::TimePoint now = At("2026-03-10T08:30:00Z");
  CardMemory m = Fresh();
  m = calculateNextMemory("forgotten", now, m);
  EXPECT_EQ(m.Lapses, 1);
  // A forgotten card has an interval of 0 days, yet it is due in ten minutes rather than at once.
  EXPECT_EQ(m.DueAt, FormatCardTime(now + std::chrono::minutes(10)));
  EXPECT_EQ(m.LastReviewedAt, FormatCardTime(now));

  // Ease stays between 1.3 and 3.2: 1.35 - 0.2 is raised to 1.3, and 3.1 + 0.15 is cut to 3.2. An
  // ease of zero, below zero or NaN is first replaced by 2.5, so -4 with fuzzy ends at 2.45 and
  // NaN with skilled at 2.65.
  const struct {
    double ease;
    int64_t interval;
    std::string rating;
    double want_ease;
    int64_t want_interval;
  } cases[] = {
      {1.35, 5, "forgotten", 1.3, 0}, {3.1, 1, "skilled", 3.2, 4},  {0, 0, "remember", 2.5, 1},
      {-4, 3, "fuzzy", 2.45, 2},      {2.5, 1, "fuzzy", 2.45, 1},   {std::nan(""), 10, "skilled", 2.65, 27},
  };
  for (const auto& c : cases) {
    CardMemory in = Fresh();
    in.Ease = c.ease;
    in.IntervalDays = c.interval;
    CardMemory out = calculateNextMemory(c.rating, now, in);
    EXPECT_NEAR(out.Ease, c.want_ease, 1e-9) << c.ease << " " << c.rating;
    EXPECT_EQ(out.IntervalDays, c.want_interval) << c.ease << " " << c.rating;
  }

  // An interval grown past every range stays a whole number and a due date with four digits.
  CardMemory huge = Fresh();
  // Any growth from here leaves the range of int64_t, so the product must be clamped before it is
  // turned back into whole days.
  huge.IntervalDays = INT64_MAX;
  huge.Ease = 3.2;
  for (const char* r : {"skilled", "remember"}) {
    CardMemory out = calculateNextMemory(r, now, huge);
    EXPECT_EQ(out.IntervalDays, INT64_MAX) << r;
    // Twenty characters is the length of YYYY-MM-DDTHH:MM:SSZ; a year with five digits would make
    // it longer.
    ASSERT_EQ(out.DueAt.size(), 20u) << out.DueAt;
    EXPECT_TRUE(core::ParseRFC3339(out.DueAt)) << out.DueAt;
    // The latest day a time point holds, not a date wrapped round past it.
    EXPECT_EQ(out.DueAt.substr(0, 4), "2262") << out.DueAt;
  }
}

TEST(CalculateNextMemoryTest, CalendarDaysKeepTheLocalClock) {
  tarnwick::testing::ScopedEnv tz("TZ", "Europe/Berlin");
  // Makes the C library read the changed TZ now; localtime_r is not required to do so by itself.
  tzset();
  // Across the spring change of the clocks: the same local time, 23 hours later.
  const core::TimePoint before = At("2026-03-28T09:15:00+01:00");
  // Adding a flat 24 hours would give 10:15 at +02:00. Counting in calendar days keeps 09:15 and
  // lets the offset change.
  EXPECT_EQ(FormatCardTime(addCalendarDays(before, 1)), "2026-03-29T09:15:00+02:00");
  CardMemory m = calculateNextMemory("remember", before, Fresh());
  EXPECT_EQ(m.DueAt, "2026-03-29T09:15:00+02:00");
}

class ReviewTest : public CardsTest {};

TEST_F(ReviewTest, ReviewingStoresTheMemoryAndTheLog) {
  auto deck = MakeDeck("Rev");
  Card c = MakeCard({deck.ID}, Basic("Q", "card-1"));
  // The capital letter matters: "Skilled" is not a known rating, so the log below must say
  // "remember", the rating that was applied, and not the text that was sent.
  auto r = ReviewCard("card-1", deck.ID, "Skilled");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->log.Rating, "remember");
  EXPECT_EQ(r->log.PreviousStatus, "new");
  EXPECT_EQ(r->log.PreviousDueAt, c.Memory.DueAt);
  EXPECT_EQ(r->log.NextStatus, "learning");
  EXPECT_EQ(r->log.NextDueAt, r->memory.DueAt);
  EXPECT_TRUE(r->log.ID.starts_with("review-"));
  const CardDeckStore s = Load(deck.ID);
  // Read back from the store, so this shows that the returned memory is the saved one and not just
  // a computed copy.
  EXPECT_EQ(*findCardMemory(s, "card-1"), r->memory);
  ASSERT_EQ(s.ReviewLogs.size(), 1u);
  EXPECT_EQ(s.ReviewLogs[0], r->log);

  // A card the deck does not hold still gets a memory and a log there.
  auto stray = ReviewCard("card-x", deck.ID, "forgotten");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->log.PreviousStatus, "new");
  // With no stored memory, a new one is made that is due at the moment of the review, hence the
  // equal times.
  EXPECT_EQ(stray->log.PreviousDueAt, stray->log.ReviewedAt);
  EXPECT_NE(findCardMemory(Load(deck.ID), "card-x"), nullptr);

  auto absent = ReviewCard("card-1", "deck-none", "remember");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(isDeckNotFound(absent.error()));
  // The refusal must come before the log is written, or a row would be left for a deck that does
  // not exist.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_review_logs WHERE deck_id = 'deck-none'"), "0");
}

TEST_F(ReviewTest, QueueTakesDueCardsInListingOrder) {
  auto deck = MakeDeck("Queue");
  MakeCard({deck.ID}, Basic("n1", "n1"));
  MakeCard({deck.ID}, Basic("n2", "n2"));
  Card s = Basic("suspended", "s1");
  s.Suspended = true;
  MakeCard({deck.ID}, s);
  MakeCard({deck.ID}, Basic("later", "l1"));
  MakeCard({deck.ID}, Basic("due", "l2"));
  MakeCard({deck.ID}, Basic("new but paused", "p1"));
  {
    // Held from the load to the save, so that no other writer's change is overwritten by this
    // older copy. The block ends before the queue is read.
    CardStoreLock lock(cardStoreMutex());
    auto st = loadCardDeckStore(deck.ID);
    for (CardMemory& m : st->Memories) {
      if (m.CardID == "s1") m.Status = "new";  // suspended, though its memory says new
      if (m.CardID == "l1") m = {m.CardID, "learning", 2.5, 3, "2999-01-01T00:00:00Z", "", 1, 0, 1};
      if (m.CardID == "l2") m = {m.CardID, "learning", 2.5, 3, "2000-01-01T00:00:00Z", "", 1, 0, 1};
      if (m.CardID == "p1") m.Status = "paused";
    }
    ASSERT_TRUE(saveCardDeckStore(*st));
  }
  // A limit of 0 means a default size, not an empty queue: all three cards on offer come back.
  auto q = ReviewQueue(deck.ID, 0);
  ASSERT_TRUE(q);
  std::vector<std::string> ids;
  for (const Card& c : *q) ids.push_back(c.ID);
  // Left out are s1 as suspended, l1 as due only in 2999 and p1 as paused. New cards need no due
  // check here, while l2 is in because its date has passed.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "l2"}));
  EXPECT_EQ(ReviewQueue(deck.ID, 2)->size(), 2u);
  EXPECT_TRUE(ReviewQueue("deck-none", 5)->empty());
}

// More than 500 new cards listed first, none of them offered, still leave room for the due
// learning cards listed after them.
TEST_F(ReviewTest, QueueOffersDueCardsBeyondTheFirstFiveHundred) {
  auto deck = MakeDeck("Big");
  {
    CardStoreLock lock(cardStoreMutex());
    auto st = loadCardDeckStore(deck.ID);
    for (int i = 0; i < 520; ++i) {
      Card c = normalizeCard("2026-01-01T00:00:00Z", Basic("c", "card-" + std::to_string(i)));
      CardMemory m = defaultCardMemory(c.ID, false, "2026-01-01T00:00:00Z");
      // Of the 520 cards, 0 to 504 are suspended, 505 to 509 are new and 510 to 519 are learning
      // and overdue. That leaves 5 + 10 = 15 to offer, and a limit applied before the filter would
      // miss them.
      if (i < 505) c.Suspended = true;  // listed first (their memories say new), never offered
      if (i >= 510) m = {c.ID, "learning", 2.5, 1, "2000-01-01T00:00:00Z", "", 1, 0, 1};
      st->Cards.push_back(c);
      st->Memories.push_back(m);
    }
    ASSERT_TRUE(saveCardDeckStore(*st));
  }
  auto q = ReviewQueue(deck.ID, 500);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 15u);
  EXPECT_EQ(ReviewQueue(deck.ID, 9999)->size(), 15u);
}

}  // namespace
}  // namespace tarnwick::cards::testing

namespace tarnwick::cards::testing {
namespace {

// Reviews racing on one deck while its cards are edited and moved: every review keeps its
// log, and no write is lost or half done.
TEST_F(ReviewTest, RacingReviewsKeepEveryLog) {
  auto deck = MakeDeck("Race");
  auto other = MakeDeck("Other");
  for (int i = 0; i < 8; ++i) MakeCard({deck.ID}, Basic("c", "card-" + std::to_string(i)));
  std::vector<std::thread> threads;
  // Counted by several threads at once, so it must be atomic. It is checked only after they have
  // all been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // A review succeeds even while card-6 is away in the other deck, since a card the deck
        // does not hold still gets a memory and a log there. A failure here is therefore a real
        // one.
        if (!ReviewCard("card-" + std::to_string((t + i) % 8), deck.ID, "remember")) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      if (!UpdateCard("card-7", {deck.ID}, true, Basic("edit " + std::to_string(i)))) ++failures;
      // Even rounds move card-6 out and odd rounds bring it back, so after ten rounds it is in the
      // first deck again.
      if (!MoveCards({"card-6"}, i % 2 ? other.ID : deck.ID, i % 2 ? deck.ID : other.ID)) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Logs stay with the deck they were written for, so moving card-6 takes none away: 4 threads x
  // 10 reviews = 40.
  EXPECT_EQ(Load(deck.ID).ReviewLogs.size(), 40u);
  // A move done by half would leave the card in both decks or in none, giving 2 or 0.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE card_id = 'card-6'"), "1");
  int64_t reviews = 0;
  for (const CardMemory& m : Load(deck.ID).Memories) {
    // Each thread reviews ten cards in a row modulo 8, so it meets card-6 exactly once; that makes
    // the four reviews left out of this sum.
    if (m.CardID != "card-6") reviews += m.Reviews;
  }
  // Four of the 40 reviews go to card-6, whose memory travels with it and is replaced on
  // its way back.
  EXPECT_EQ(reviews, 36);
}

}  // namespace
}  // namespace tarnwick::cards::testing
