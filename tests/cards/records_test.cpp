/*
 * Pins how loose card data becomes records of one fixed form. Deck names, tags, cards and Anki
 * settings go through their normalizers, and each result is compared with exact text. One test
 * also writes a card as JSON and reads it back, and others check tag lookup and the clamping of
 * floats. The tests share no state and pass times in as fixed strings, so neither their order nor
 * the clock changes an expected value.
 */
#include <gtest/gtest.h>

#include "cards/card_relations.h"
#include "cards/records.h"

namespace tarnwick::cards {
namespace {

// Runs of blanks shrink to one space, U+3000 counts as a blank, and both 卡片组 and 卡组 become 卡包. The
// cut at 120 counts characters, not bytes: 字 takes three bytes in UTF-8, so a limit of 120 bytes
// would keep only 40 of the 130.
TEST(CardRecordsTest, DeckNames) {
  std::string chinese;
  for (int i = 0; i < 130; ++i) chinese += "字";
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "字";
  const struct {
    std::string in, want;
  } cases[] = {
      {"  历史\t\n 卡片组  复习 ", "历史 卡包 复习"},
      {"英语卡组", "英语卡包"},
      {"未分组", "未归入卡包"},
      {" 未分组 ", "未归入卡包"},
      {"", "未命名卡包"},
      {" \u3000 ", "未命名卡包"},
      {chinese, first120},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDeckName(c.in), c.want) << c.in;
}

// Leading # signs and outer blanks go before tags are compared, and letter case is ignored, so
// "#a" and "A" are one tag in its first spelling. 填空 and AI生成 are dropped as tags. The list stops
// after 24, so t23 is the last of the thirty kept.
TEST(CardRecordsTest, CardTags) {
  EXPECT_EQ(normalizeCardTags({"#a", "A", "填空", " b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalizeCardTags({"##Go ", "AI生成", "", "#", "go", "Rust"}), (std::vector<std::string>{"Go", "Rust"}));
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("t" + std::to_string(i));
  auto kept = normalizeCardTags(thirty);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.back(), "t23");
}

TEST(CardRecordsTest, NormalizeCard) {
  const std::string now = "2026-01-02T03:04:05Z";
  Card upper;
  // Types are trimmed but compared with their letter case: "Cloze" falls back to basic, while "
  // cloze " below is accepted.
  upper.Type = "Cloze";
  EXPECT_EQ(normalizeCard(now, upper).Type, "basic");

  Card cloze;
  cloze.Type = " cloze ";
  cloze.ClozeText = "  The {{c1::sun}} is a {{c2::star}}  ";
  Card got = normalizeCard(now, cloze);
  EXPECT_EQ(got.Type, "cloze");
  // A cloze card without a front gets one from its cloze text. The "{{c1::" opener and both "}}"
  // closers are taken out and "{{c2::" stays, which gives this exact text.
  EXPECT_EQ(got.Front, "The sun is a {{c2::star");
  EXPECT_EQ(got.ClozeText, "The {{c1::sun}} is a {{c2::star}}");
  EXPECT_EQ(got.CreatedAt, now);
  EXPECT_EQ(got.UpdatedAt, now);
  EXPECT_TRUE(got.SourceLocator.is_object());

  Card plain_cloze;
  plain_cloze.Type = "cloze";
  plain_cloze.Front = "Q";
  EXPECT_EQ(normalizeCard(now, plain_cloze).ClozeText, "Q");

  Card origin;
  // With no front and no cloze text, the trimmed origin text fills the front; a card with nothing
  // at all gets the placeholder name. A creation time already set is kept.
  origin.OriginText = " from the book ";
  origin.CreatedAt = "2020-01-01T00:00:00Z";
  got = normalizeCard(now, origin);
  EXPECT_EQ(got.Front, "from the book");
  EXPECT_EQ(got.CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(normalizeCard(now, Card{}).Front, "未命名卡片");
}

TEST(CardRecordsTest, AnkiFields) {
  const struct {
    std::string id, type, guid, note_type;
  } cases[] = {
      {"", "basic", "", "VZQ Basic"},
      {"card-1", "tag", "card-1", "VZQ Cloze"},
      {"card-2", "reverse", "card-2", "VZQ Reverse"},
      {"card-3", "image_occlusion", "card-3", "VZQ Image Occlusion"},
      {"card-4", "Cloze", "card-4", "VZQ Basic"},
  };
  // The note guid is the card's own id, so an empty id leaves it empty. A type that is not matched
  // exactly, such as "Cloze", gets the basic note type.
  for (const auto& c : cases) {
    Card card;
    card.ID = c.id;
    card.Type = c.type;
    ensureCardAnkiFields(card);
    EXPECT_EQ(card.AnkiNoteGuid, c.guid) << c.id;
    EXPECT_EQ(card.AnkiNoteType, c.note_type) << c.id;
  }
}

TEST(CardRecordsTest, AnkiSpecAndJSONForms) {
  AnkiPackageSpec spec;
  spec.IncludeMedia = false;
  spec.MediaPolicy = "  ";
  spec = normalizeAnkiPackageSpec(" 我的卡组 ", spec);
  EXPECT_EQ(spec.DeckName, "我的卡包");
  // The false set above does not survive: normalizing switches media on, and a blank policy is
  // replaced by the default one.
  EXPECT_TRUE(spec.IncludeMedia && spec.IncludeScheduling);
  EXPECT_EQ(spec.MediaPolicy, "bundle-referenced-media");
  ASSERT_EQ(spec.NoteTypes.size(), 4u);
  EXPECT_EQ(spec.NoteTypes[0].Templates[0].BackTemplate, "{{FrontSide}}\n\n<hr id=\"answer\">\n\n{{Back}}");
  EXPECT_EQ(spec.NoteTypes[2].Templates[0].BackTemplate, "{{cloze:Text}}\n\n{{BackExtra}}");

  // Keys in declared order, the empty ones left out, the memory always written.
  Card c;
  c.ID = "card-1";
  c.Type = "basic";
  c.Front = "Q";
  c.Memory = defaultCardMemory("card-1", false, "2026-01-02T03:04:05Z");
  EXPECT_EQ(EncodeRecord(ToJSON(c)),
            R"({"id":"card-1","type":"basic","front":"Q","back":"","memory":{"cardId":"card-1","status":"new",)"
            R"("ease":2.5,"intervalDays":0,"dueAt":"2026-01-02T03:04:05Z","reviews":0,"lapses":0,"streak":0}})");
  auto back = CardFromJSON(core::ParseJSON(EncodeRecord(ToJSON(c))).value());
  ASSERT_TRUE(back);
  c.SourceLocator = core::Json();  // an empty locator reads back as none
  EXPECT_EQ(*back, c);
  // A key of the wrong kind is a damaged record, not an empty one.
  EXPECT_FALSE(CardFromJSON(core::Json{{"id", 5}}));
  EXPECT_FALSE(DeckFromJSON(core::Json{{"ankiPackage", "x"}}));
}

// The card's own tags come first, then those of the locator, which may hold strings, objects with
// a name, or nested lists. The 7 is skipped, and "alpha" repeats "Alpha".
TEST(CardRecordsTest, TagValuesFromTheLocator) {
  Card c;
  c.Tags = {"#Alpha", "填空"};
  c.SourceLocator = core::Json::parse(R"({"tags": [" beta", {"name": "#Gamma"}, ["alpha", "delta"], 7]})");
  EXPECT_EQ(cardTagValues(c), (std::vector<std::string>{"Alpha", "beta", "Gamma", "delta"}));
  EXPECT_TRUE(cardHasTag("#GAMMA", c));
  EXPECT_FALSE(cardHasTag("填空", c));
  EXPECT_FALSE(cardHasTag(" # ", c));
  c.SourceLocator = core::Json::parse(R"({"tags": {"name": "solo"}})");
  EXPECT_TRUE(cardHasTag("Solo", c));
}

TEST(CardRecordsTest, ClampsFloatsToWholeNumbers) {
  EXPECT_EQ(ClampToInt64(1e300), INT64_MAX);
  EXPECT_EQ(ClampToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(ClampToInt64(std::nan("")), 0);
  // This is 2^63, one past INT64_MAX, and a double holds it exactly. A plain cast of it would be
  // undefined, so the bound itself must be caught, not just larger values.
  EXPECT_EQ(ClampToInt64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(ClampToInt64(42.9), 42);
  // A stored record with an interval past the range reads as the range's end.
  auto m = MemoryFromJSON(core::Json::parse(R"({"cardId":"c","intervalDays":1e30})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IntervalDays, INT64_MAX);
}

}  // namespace
}  // namespace tarnwick::cards
