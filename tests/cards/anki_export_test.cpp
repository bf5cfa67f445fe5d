// The Anki package: the fixed values, the small text forms, the scheduling, the image and
// occlusion fields, and whole packages read back from the zip and the collection database.
#include <archive.h>
#include <archive_entry.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "cards/anki_export.h"
#include "cards/cards_fixture.h"
#include "core/base64.h"
#include "core/process.h"
#include "filesys/assets/asset_store.h"
#include "filesys/pdf/pdf_images.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::cards::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::ScopedEnv;

// 2024-03-01T12:00:00.250Z
const core::TimePoint kExportTime = core::TimePoint(std::chrono::milliseconds(1709294400250));
constexpr int64_t kExportMillis = 1709294400250;
// Whole days since the Unix epoch. Integer division drops the half day of the noon export, giving
// 19783.
constexpr int64_t kExportDay = 1709294400 / 86400;

// The names keep the order of the zip entries, which a map would lose; the contents are looked up
// by name.
struct Package {
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
};

// Reads the zip from memory. A failed open is recorded but does not stop the function, and the
// loop ends at the first result other than ARCHIVE_OK, so a broken archive also shows up as
// missing entries.
Package ReadZip(const std::string& bytes) {
  Package p;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    std::string data;
    char buf[65536];
    // Signed, because archive_read_data returns 0 at the end of an entry and a negative value on
    // error; both must end the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    p.names.push_back(name);
    p.files[name] = std::move(data);
  }
  // Frees the entry as well, since the reader owns the one it handed out; e must not be used after
  // this.
  archive_read_free(a);
  return p;
}

// Offers two routes to a package. Store, CardOf and Memory make a deck in memory for Build, which
// suits exact checks of rows; the later tests create decks through the card store and call the
// export functions by deck id.
class AnkiExportTest : public CardsTest {
 protected:
  // The package of the store, its zip read back and its collection opened.
  struct Built {
    Package zip;
    std::unique_ptr<SQLite::Database> db;
    core::Json media;
  };
  // Exports at the fixed time so that ids and stamps are predictable. It uses EXPECT and not
  // ASSERT, because gtest's fatal checks can only return from functions without a result.
  Built Build(const CardDeckStore& store) {
    std::ostringstream out;
    auto st = buildAnkiPackage(store, kExportTime, out);
    EXPECT_TRUE(st) << st.error().message;
    Built b;
    b.zip = ReadZip(out.str());
    // SQLite needs a real file, so the collection is written out first. The counter gives each
    // build its own name and keeps it from overwriting a database that is still open.
    const fs::path col = tmp_dir_ / ("collection-" + std::to_string(++built_) + ".anki2");
    tarnwick::testing::WriteFile(col, b.zip.files["collection.anki2"]);
    b.db = std::make_unique<SQLite::Database>(col.string(), SQLite::OPEN_READONLY);
    auto media = core::ParseJSON(b.zip.files["media"]);
    EXPECT_TRUE(media);
    if (media) b.media = *media;
    return b;
  }
  // Returns each column as text, whatever its SQL type, which is why expected numbers are written
  // as strings or passed through std::to_string.
  static std::vector<std::vector<std::string>> Query(SQLite::Database& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.getColumnCount(); ++i) row.push_back(q.getColumn(i).getString());
      rows.push_back(std::move(row));
    }
    return rows;
  }
  static CardDeckStore Store(std::vector<Card> cards, std::vector<CardMemory> memories = {}) {
    CardDeckStore s;
    s.Deck.ID = "deck-1";
    // Padded on purpose: the collection must hold the trimmed "My Deck".
    s.Deck.Name = "  My Deck  ";
    s.Cards = std::move(cards);
    s.Memories = std::move(memories);
    return s;
  }
  static Card CardOf(std::string id, std::string type, std::string front, std::string back = "") {
    Card c;
    c.ID = std::move(id);
    c.Type = std::move(type);
    c.Front = std::move(front);
    c.Back = std::move(back);
    // Equals 1706745600 in Unix seconds, the value the notes' mod column is checked against.
    c.UpdatedAt = "2024-02-01T00:00:00Z";
    return c;
  }
  // The default due time lies four days after the export, on day 19787 since the epoch.
  static CardMemory Memory(std::string card, std::string status, double ease, int64_t interval, int64_t reviews,
                           std::string due = "2024-03-05T08:00:00Z") {
    CardMemory m;
    m.CardID = std::move(card);
    m.Status = std::move(status);
    m.Ease = ease;
    m.IntervalDays = interval;
    m.Reviews = reviews;
    m.DueAt = std::move(due);
    return m;
  }

  tarnwick::testing::TempDir tmp_dir_;
  // Numbers the extracted collection files; Build and the repeated-export test both advance it.
  int built_ = 0;
};

TEST_F(AnkiExportTest, FixedValuesAreThoseAnkiKnowsThePackageBy) {
  // Literal results pin the hashes themselves. Deck and note type ids are made with stableAnkiID,
  // so a changed hash would give them new ids in the next export.
  EXPECT_EQ(stableAnkiID("abc"), 7430836138530658123);
  EXPECT_EQ(ankiChecksum("abc"), 2845392438);
  EXPECT_EQ(ankiCSS().size(), 443u);
  // The search starts at the last byte, so it only asserts that the style sheet does not end in a
  // newline.
  EXPECT_EQ(ankiCSS().find('\n', ankiCSS().size() - 1), std::string_view::npos);
  // Checksums read the plain text: markup and spacing do not change them.
  EXPECT_EQ(ankiChecksum("<b>abc</b>"), 2845392438);
  EXPECT_EQ(ankiChecksum("  abc<br>"), 2845392438);
  // Small hashes are lifted past 1000: the empty text's hash is not, 1000 is the floor.
  EXPECT_GE(stableAnkiID(""), 1000);
}

TEST_F(AnkiExportTest, TextForms) {
  struct Case {
    std::string in, html, plain;
  } cases[] = {
      {"  a & b  ", "a &amp; b", "a & b"},
      {"line1\r\nline2\rline3\nline4", "line1<br>line2<br>line3<br>line4", "line1 line2 line3 line4"},
      {"<i>x</i> 'q' \"d\"", "&lt;i&gt;x&lt;/i&gt; &#39;q&#39; &#34;d&#34;", "<i>x</i> 'q' \"d\""},
      {"a <> b", "a &lt;&gt; b", "a <> b"},
  };
  for (const Case& c : cases) {
    // The text is trimmed, markup characters are escaped, and CRLF, CR or LF each become one <br>.
    // Escaping has to come before the breaks are inserted, or the breaks would be escaped too.
    EXPECT_EQ(textToAnkiHTML(c.in), c.html) << c.in;
    // Going back, tags must be removed before entities are decoded; in the other order an escaped
    // <i> would turn into a tag and vanish.
    EXPECT_EQ(plainAnkiText(textToAnkiHTML(c.in)), c.plain) << c.in;
  }
  struct Plain {
    std::string in, out;
  } plains[] = {
      {"<div class=\"x\">one</div><br>two", "one two"},
      {"&lt;tag&gt; &amp;amp; &copy; &#x4e2d;", "<tag> &amp; \u00a9 \u4e2d"},
      {"a\u3000\t b  ", "a b"},
      {"unclosed < tag", "unclosed < tag"},
      {"x<y", "x<y"},
  };
  // A tag becomes a space and runs of whitespace, including U+3000, shrink to one. Entities are
  // decoded once, so "&amp;amp;" gives "&amp;", and a "<" that no ">" closes is kept as text.
  for (const Plain& p : plains) EXPECT_EQ(plainAnkiText(p.in), p.out) << p.in;

  // Numbers are written as plain decimals, without an exponent or needless zeros.
  EXPECT_EQ(formatAnkiFloat(12.5), "12.5");
  EXPECT_EQ(formatAnkiFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(formatAnkiFloat(0.000001), "0.000001");
  EXPECT_EQ(formatAnkiFloat(-3), "-3");

  EXPECT_EQ(sanitizeAnkiFilename("  "), "anki-deck");
  // The length of 21 is given because the text holds a NUL, where a plain literal would be cut
  // off. Each forbidden character becomes one underscore.
  EXPECT_EQ(sanitizeAnkiFilename(std::string("a/b\\c:d*e?f\"g<h>i|j\0k", 21)), "a_b_c_d_e_f_g_h_i_j_k");
  // After trimming, each ".." and each slash turns into one underscore, which makes two on either
  // side of the x.
  EXPECT_EQ(sanitizeAnkiPathSegment(" ../x/.. "), "__x__");
  // The extension is lowercased if it is an accepted image type and replaced by .png otherwise; a
  // blank card id gets a fixed name.
  EXPECT_EQ(ankiMediaFilename("card-1", ".JPEG"), "card-1.jpeg");
  EXPECT_EQ(ankiMediaFilename("card-1", ".exe"), "card-1.png");
  EXPECT_EQ(ankiMediaFilename("card-1", ""), "card-1.png");
  EXPECT_EQ(ankiMediaFilename(" ", ".gif"), "card-image.gif");
  // Anki separates tags by spaces, so inner spaces become underscores. The leading # is dropped,
  // after which "One" repeats "one" regardless of case and is left out. The outer spaces belong to
  // the stored form.
  EXPECT_EQ(ankiTags({"two words", "#one", "One"}), " two_words one ");
  EXPECT_EQ(ankiTags({}), "");
}

TEST_F(AnkiExportTest, ScheduleFollowsTheMemory) {
  const int64_t today = kExportDay;
  struct Case {
    const char* what;
    bool suspended;
    CardMemory memory;
    // In order: card type, queue, due, interval, factor, reviews, lapses. New cards are due at
    // their position, here 7, and reviewed ones on a day number.
    AnkiSchedule want;
  } cases[] = {
      {"new card", false, Memory("c", "new", 2.5, 0, 0), {0, 0, 7, 0, 2500, 0, 0}},
      {"suspended", true, Memory("c", "learning", 2.5, 3, 2), {0, -1, 7, 3, 2500, 2, 0}},
      {"paused", false, Memory("c", "paused", 2.5, 3, 2), {0, -1, 7, 3, 2500, 2, 0}},
      {"forgotten, never reviewed", false, Memory("c", "forgotten", 2.5, 0, 0), {0, 0, 7, 0, 2500, 0, 0}},
      {"reviewed", false, Memory("c", "review", 2.3, 6, 4, "2024-03-05T08:00:00+08:00"),
       {2, 2, 19787, 6, 2300, 4, 0}},
      {"learning with interval 0", false, Memory("c", "learning", 2.5, 0, 0), {2, 2, 19787, 1, 2500, 0, 0}},
      {"ease 1.1", false, Memory("c", "new", 1.1, 0, 0), {0, 0, 7, 0, 1300, 0, 0}},
      {"ease 0", false, Memory("c", "new", 0, 0, 0), {0, 0, 7, 0, 2500, 0, 0}},
      {"ease 2.5625 rounds half away", false, Memory("c", "new", 2.5625, 0, 0), {0, 0, 7, 0, 2563, 0, 0}},
      {"unreadable due", false, Memory("c", "review", 2.5, 2, 1, "soon"), {2, 2, today, 2, 2500, 1, 0}},
      {"negative counts", false, Memory("c", "new", 2.5, -4, -1), {0, 0, 7, 0, 2500, 0, 0}},
  };
  for (const Case& c : cases) {
    // The factor is the ease times 1000, at least 1300, with 2500 for ease 0; 2.5625 gives 2562.5
    // and rounds to 2563. Suspended and paused cards use queue -1 but keep interval and reviews.
    // The due time 08:00+08:00 is exactly midnight UTC, so ignoring days' UTC bounds would miss
    // 19787. An unreadable due time falls back to the export day.
    EXPECT_EQ(ankiSchedule(c.suspended, 7, c.memory, kExportTime), c.want) << c.what;
  }
  CardMemory lapsed = Memory("c", "review", 2.5, 1, 3);
  lapsed.Lapses = 2;
  EXPECT_EQ(ankiSchedule(false, 1, lapsed, kExportTime).Lapses, 2);
}

TEST_F(AnkiExportTest, OcclusionRectanglesKeepOnlyWholeOnes) {
  Card c = CardOf("io", "image_occlusion", "f");
  // Three of the seven entries survive. A zero width, a word for x, a missing height and a
  // non-object each drop their own entry without affecting the others.
  c.SourceLocator = core::Json::parse(R"({"occlusions": [
      {"x": 10, "y": 20.5, "width": "12.5", "height": 5},
      {"x": 1, "y": 1, "width": 0, "height": 5},
      {"x": "left", "y": 1, "width": 3, "height": 5},
      {"x": 1, "y": 1, "width": 3},
      "not an object",
      {"x": " 2 ", "y": 0, "width": 1, "height": 1, "color": " <red> "},
      {"x": 0, "y": 0, "width": 1, "height": 1, "color": 7}
  ]})");
  // Numbers may arrive as text, so "12.5" and " 2 " count. A colour is trimmed and escaped because
  // it lands inside an HTML attribute, and one that is not text gives way to the default.
  EXPECT_EQ(ankiOcclusionField(c),
            "<span class=\"vzq-occ\" style=\"left:10%;top:20.5%;width:12.5%;height:5%;background:#1f7a8c;\"></span>"
            "<span class=\"vzq-occ\" style=\"left:2%;top:0%;width:1%;height:1%;background:&lt;red&gt;;\"></span>"
            "<span class=\"vzq-occ\" style=\"left:0%;top:0%;width:1%;height:1%;background:#1f7a8c;\"></span>");
  // Something other than an array under "occlusions" gives an empty field, not an error.
  c.SourceLocator = core::Json{{"occlusions", "none"}};
  EXPECT_EQ(ankiOcclusionField(c), "");
  double v = 0;
  // The C library's strtod accepts "nan", "inf" and "0x10", so relying on it alone would not be
  // enough. 1e999 is too large for a double, and "12px" has text left over.
  for (const char* bad : {"", "nan", "inf", "1e999", "12px", "0x10"}) EXPECT_FALSE(ankiRectPercent(bad, v)) << bad;
  // Negative values and exponents are readable numbers; this function does not judge whether they
  // make sense as a position.
  EXPECT_TRUE(ankiRectPercent("-1.5e1", v));
  EXPECT_EQ(v, -15);
}

TEST_F(AnkiExportTest, LocalAssetAddressesNameFilesDirectlyInTheirFolders) {
  const fs::path data = filesys::DataDir();
  // Queries and fragments are cut off and percent escapes decoded before the path is judged. PDF
  // assets need a resource, a known folder and a file name; a resource of ".." is replaced by "_",
  // so the path stays below the PDF folder. The manifest, control characters and foreign hosts are
  // refused.
  struct Case {
    std::string source;
    std::string path;  // relative to the data directory; empty: no local asset
    std::string ext;
  } cases[] = {
      {"/api/assets/a.PNG", "assets/a.PNG", ".PNG"},
      {"api/assets/a.png?v=2#top", "assets/a.png", ".png"},
      {"http://127.0.0.1:6806/api/card-assets/c%20d.jpg?x=1", "card-assets/c d.jpg", ".jpg"},
      {"api/card-assets/noext", "card-assets/noext", ""},
      {"/api/pdf-assets/res-1/ocr/p1.webp", "pdf-assets/res-1/ocr/p1.webp", ".webp"},
      {"/api/pdf-assets/res-1/annotations/a.png", "pdf-assets/res-1/annotations/a.png", ".png"},
      {"/api/pdf-assets/..%2F..%2Fetc/cards/x.png", ""},  // four parts once decoded
      {"/api/pdf-assets/../cards/x.png", "pdf-assets/_/cards/x.png", ".png"},
      {"/api/pdf-assets/res/secret/x.png", ""},
      {"/api/pdf-assets/res/cards", ""},
      {"/api/assets/manifest.json", ""},
      {"/api/assets/sub/..", ""},
      {"/api/assets/x%00.png", ""},
      {"/api/card-assets/a%0Ab.png", ""},
      {"/api/assets/", ""},
      {"https://example.com/image.png", ""},
      {"data:image/png;base64,AAAA", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    fs::path path;
    std::string ext;
    const bool found = localAssetPathFromURL(c.source, path, ext);
    // An empty expected path means the address must be refused. Path and extension are compared
    // only after a match, and the extension keeps its case and may be empty.
    EXPECT_EQ(found, !c.path.empty()) << c.source << " -> " << path;
    if (found && !c.path.empty()) {
      EXPECT_EQ(path, data / c.path) << c.source;
      EXPECT_EQ(ext, c.ext) << c.source;
    }
  }
}

TEST_F(AnkiExportTest, EmptyDeckIsACollectionWithoutNotes) {
  Built b = Build(Store({}));
  // The order matters here too: the collection comes first, then the media map, which is present
  // even without any images.
  EXPECT_EQ(b.zip.names, (std::vector<std::string>{"collection.anki2", "media"}));
  EXPECT_EQ(b.zip.files["media"], "{}");
  EXPECT_EQ(Query(*b.db, "SELECT count(*) FROM notes")[0][0], "0");
  EXPECT_EQ(Query(*b.db, "SELECT count(*) FROM cards")[0][0], "0");
  auto col = Query(*b.db, "SELECT id, crt, mod, scm, ver, dty, usn, ls, tags FROM col");
  ASSERT_EQ(col.size(), 1u);
  EXPECT_EQ(col[0], (std::vector<std::string>{"1", std::to_string(kExportDay), std::to_string(kExportMillis),
                                              std::to_string(kExportMillis), "11", "0", "-1", "0", "{}"}));
  // The prefix keeps deck ids apart from note type ids, which hash "model:" names with the same
  // function.
  const int64_t deck_id = stableAnkiID("deck:deck-1");
  auto conf = core::Json::parse(Query(*b.db, "SELECT conf FROM col")[0][0]);
  EXPECT_EQ(conf["curDeck"], deck_id);
  EXPECT_EQ(conf["activeDecks"], core::Json::array({deck_id}));
  auto decks = core::Json::parse(Query(*b.db, "SELECT decks FROM col")[0][0]);
  ASSERT_TRUE(decks.contains(std::to_string(deck_id)));
  EXPECT_EQ(decks[std::to_string(deck_id)]["name"], "My Deck");
  // Counting the keys notices a field that was dropped or added, without listing them all.
  EXPECT_EQ(decks[std::to_string(deck_id)].size(), 15u);
  auto models = core::Json::parse(Query(*b.db, "SELECT models FROM col")[0][0]);
  // The note types are written even when no note uses them.
  ASSERT_EQ(models.size(), 4u);
  const auto& reverse = models[std::to_string(stableAnkiID("model:vzq-reverse"))];
  EXPECT_EQ(reverse["name"], "VZQ Reverse");
  EXPECT_EQ(reverse.size(), 13u);
  EXPECT_EQ(reverse["req"], core::Json::parse(R"([[0, "any", [0]], [1, "any", [0]]])"));
  EXPECT_EQ(reverse["tmpls"][1]["afmt"],
            "{{FrontSide}}\n\n<hr id=\"answer\">\n\n{{Front}}\n\n<div class=\"vzq-source\">{{Source}}</div>");
  // Type 1 is how Anki marks a cloze note type.
  EXPECT_EQ(models[std::to_string(stableAnkiID("model:vzq-cloze"))]["type"], 1);
  auto dconf = core::Json::parse(Query(*b.db, "SELECT dconf FROM col")[0][0]);
  EXPECT_EQ(dconf["1"]["new"]["ints"], core::Json::array({1, 4, 7}));
  // Exactly the six indexes of the layout.
  EXPECT_EQ(Query(*b.db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                         "AND name NOT LIKE 'sqlite_%' ORDER BY name)")[0][0],
            "ix_cards_nid ix_cards_sched ix_cards_usn ix_notes_usn ix_revlog_cid ix_revlog_usn");
}

TEST_F(AnkiExportTest, NotesAndCardsOfEachType) {
  Card basic = CardOf("c-basic", "basic", "Front <1>", "Back\nline");
  basic.Tags = {"two words"};
  basic.SourceTitle = "Book";
  Card gone = CardOf("c-gone", "basic", "gone");
  // The deleted card sits second in the deck, which makes the gap in the note ids visible below.
  gone.Deleted = true;
  Card reverse = CardOf("c-rev", "reverse", "word", "meaning");
  Card cloze = CardOf("c-cloze", "cloze", "front text");
  cloze.ClozeText = "  {{c1::Paris}} is the capital  ";
  Card chosen = CardOf("c-chosen", "basic", "as cloze");
  // A known note type name, trimmed, overrides the card's own type; the next card shows that an
  // unknown name leaves the type in charge.
  chosen.AnkiNoteType = " VZQ Cloze ";
  Card unknown = CardOf("c-unknown", "reverse", "stays reverse");
  unknown.AnkiNoteType = "Something Else";
  // An unreadable update time makes the note's mod fall back to the export time in seconds.
  unknown.UpdatedAt = "not a time";
  Card blank = CardOf("c-blank", "basic", "   ");
  // The reversed card has two memories, so the schedule checks below can tell which one was used.
  Built b = Build(Store({basic, gone, reverse, cloze, chosen, unknown, blank},
                        {Memory("c-rev", "review", 2.5, 10, 3), Memory("c-rev", "new", 1.3, 0, 0)}));

  // Ids start from the export time in milliseconds times 1000. The queries subtract this base, so
  // the expected offsets stay small.
  const std::string base = std::to_string(kExportMillis * 1000);
  auto notes = Query(*b.db, "SELECT id - " + base + ", guid, mid, mod, tags, flds, sfld, csum FROM notes ORDER BY id");
  ASSERT_EQ(notes.size(), 6u);
  // Positions count deleted cards too: the second card's note id is skipped.
  std::vector<std::string> offsets;
  for (const auto& n : notes) offsets.push_back(n[0]);
  EXPECT_EQ(offsets, (std::vector<std::string>{"1", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(notes[0][1], "c-basic");
  EXPECT_EQ(notes[0][2], std::to_string(stableAnkiID("model:vzq-basic")));
  EXPECT_EQ(notes[0][3], "1706745600");
  EXPECT_EQ(notes[0][4], " two_words ");
  // Fields are joined by the byte 0x1f, and the trailing one means an empty fourth field. The
  // literal is split after each \x1f because the B that follows would otherwise be read as another
  // hex digit.
  EXPECT_EQ(notes[0][5], "Front &lt;1&gt;\x1f" "Back<br>line\x1f" "Book\x1f");
  EXPECT_EQ(notes[0][6], "Front <1>");
  // The checksum of the escaped field is used, but as it reads plain text the markup makes no
  // difference.
  EXPECT_EQ(notes[0][7], std::to_string(ankiChecksum("Front &lt;1&gt;")));
  EXPECT_EQ(notes[2][2], std::to_string(stableAnkiID("model:vzq-cloze")));
  // The trimmed cloze text takes the place of the front, and the other three fields stay empty.
  EXPECT_EQ(notes[2][5], "{{c1::Paris}} is the capital\x1f\x1f\x1f");
  EXPECT_EQ(notes[3][2], std::to_string(stableAnkiID("model:vzq-cloze")));
  EXPECT_EQ(notes[4][2], std::to_string(stableAnkiID("model:vzq-reverse")));
  EXPECT_EQ(notes[4][3], std::to_string(kExportMillis / 1000));
  // Every field blank: the sort field is the raw front.
  EXPECT_EQ(notes[5][6], "");

  auto cards = Query(*b.db, "SELECT id - " + base + ", nid - " + base +
                                ", did, ord, type, queue, due, ivl, factor, reps FROM cards ORDER BY id");
  // Six notes give eight cards, since the two reversed notes have two each.
  ASSERT_EQ(cards.size(), 8u);
  // The reverse note: two cards, ordinals 0 and 1, consecutive positions, the first memory.
  EXPECT_EQ(cards[1], (std::vector<std::string>{"500002", "3", std::to_string(stableAnkiID("deck:deck-1")), "0", "2",
                                                "2", "19787", "10", "2500", "3"}));
  // Card ids start 500000 above the base, apart from the note ids. They count the cards written,
  // so the deleted card leaves no gap here, unlike in the note ids.
  EXPECT_EQ(cards[2][0], "500003");
  EXPECT_EQ(cards[2][1], "3");
  EXPECT_EQ(cards[2][3], "1");
  EXPECT_EQ(cards[2][4], "2");
  // A card without a memory is new, due at its position.
  EXPECT_EQ(cards[3][4], "0");
  EXPECT_EQ(cards[3][6], "4");
  // The seventh card is the second one of the unknown-type note, so due positions advance per card
  // and not per note.
  EXPECT_EQ(cards[6][6], "7");
  EXPECT_EQ(b.zip.names.size(), 2u);
}

TEST_F(AnkiExportTest, ImagesOfOcclusionCardsBecomeMedia) {
  const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
  ASSERT_TRUE(core::CreateDirectories(filesys::CardAssetsDir()));
  ASSERT_TRUE(core::CreateDirectories(filesys::AssetsDir()));
  tarnwick::testing::WriteFile(filesys::CardAssetsDir() / "up.webp", "webp bytes");
  // An existing file without content must not be packed either.
  tarnwick::testing::WriteFile(filesys::AssetsDir() / "empty.png", "");
  // The manifest is put on disk so that its refusal below cannot be explained by a missing file.
  tarnwick::testing::WriteFile(filesys::AssetManifestPath(), "{\"assets\": []}");

  auto io = [](std::string id, std::string image) {
    Card c = CardOf(std::move(id), "image_occlusion", "f", "answer");
    c.ImageData = std::move(image);
    return c;
  };
  // Its image exists and could be packed, so leaving it out must be due to the card type.
  Card basic_with_image = CardOf("c-basic", "basic", "front");
  basic_with_image.ImageData = "/api/card-assets/up.webp";
  Built b = Build(Store({
      io("io-data", "DATA:image/JPEG;base64," + core::Base64Encode(jpeg)),
      basic_with_image,
      io("io-remote", "https://example.com/a.png?x=1&y=2"),
      io("io-local", " /api/card-assets/up.webp?v=3 "),
      io("io-missing", "/api/card-assets/missing.png"),
      io("io-empty", "/api/assets/empty.png"),
      io("io-manifest", "/api/assets/manifest.json"),
      io("io-bad-data", "data:image/png;base64,@@@@"),
      io("io-none", ""),
  }));
  // Media entries are named by consecutive numbers. The remote image and the refused ones take no
  // number, so the local image, fourth in the deck, becomes "1".
  EXPECT_EQ(b.zip.names, (std::vector<std::string>{"collection.anki2", "media", "0", "1"}));
  // The map leads from entry number to file name. The name comes from the card id, and the
  // mixed-case JPEG type yields .jpg.
  EXPECT_EQ(b.media, core::Json::parse(R"({"0": "io-data.jpg", "1": "io-local.webp"})"));
  EXPECT_EQ(b.zip.files["0"], jpeg);
  EXPECT_EQ(b.zip.files["1"], "webp bytes");

  auto fields = Query(*b.db, "SELECT guid, flds FROM notes ORDER BY id");
  std::map<std::string, std::string> image;
  // Keeps the part before the first 0x1f, the field that holds the image on occlusion notes.
  for (const auto& row : fields) image[row[0]] = row[1].substr(0, row[1].find('\x1f'));
  EXPECT_EQ(image["io-data"], "<img src=\"io-data.jpg\">");
  EXPECT_EQ(image["io-remote"], "<img src=\"https://example.com/a.png?x=1&amp;y=2\">");
  EXPECT_EQ(image["io-local"], "<img src=\"io-local.webp\">");
  // A local image that cannot be packed keeps its original address, as a remote one does, and the
  // export still succeeds.
  EXPECT_EQ(image["io-missing"], "<img src=\"/api/card-assets/missing.png\">");
  EXPECT_EQ(image["io-empty"], "<img src=\"/api/assets/empty.png\">");
  EXPECT_EQ(image["io-manifest"], "<img src=\"/api/assets/manifest.json\">");
  EXPECT_EQ(image["io-none"], "");
  // Only image-occlusion notes carry an image.
  EXPECT_EQ(image["c-basic"], "front");
}

TEST_F(AnkiExportTest, ExportFindsLiveDecksAndLeavesNoFilesBehind) {
  tarnwick::testing::TempDir tmp;
  // Must be set before the first export, so that staging files land in a folder of their own that
  // can be checked for leftovers at the end.
  ScopedEnv env("TMPDIR", tmp.path().string());
  // The colon and angle brackets cannot stay in a file name; each one becomes an underscore in the
  // suggested name.
  const CardDeck deck = MakeDeck("Geo: <Capitals>");
  MakeCard({deck.ID}, Basic("Paris?"));

  std::ostringstream out;
  auto name = ExportCardDeckAnkiPackage(deck.ID, out);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "Geo_ _Capitals_.apkg");
  Package p = ReadZip(out.str());
  EXPECT_EQ(p.names, (std::vector<std::string>{"collection.anki2", "media"}));

  const fs::path target = tmp_dir_ / "out.apkg";
  auto to_file = ExportCardDeckAnkiPackageToFile(deck.ID, target);
  ASSERT_TRUE(to_file) << to_file.error().message;
  EXPECT_EQ(ReadZip(tarnwick::testing::ReadFile(target)).names.size(), 2u);
  // The exported file must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ostringstream ignored;
  auto missing = ExportCardDeckAnkiPackage("no-such-deck", ignored);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isAnkiDeckNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "card deck not found");
  ASSERT_TRUE(DeleteCardDeck(deck.ID, true));
  const fs::path never = tmp_dir_ / "never.apkg";
  // A deleted deck gives the same error as an unknown one, and the target must not be created
  // before the deck has been found.
  auto deleted = ExportCardDeckAnkiPackageToFile(deck.ID, never);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(isAnkiDeckNotFound(deleted.error()));
  EXPECT_FALSE(fs::exists(never));

  // A stream that refuses bytes fails the export; the staging files go either way.
  std::ofstream closed;
  const CardDeck other = MakeDeck("Other");
  EXPECT_FALSE(ExportCardDeckAnkiPackage(other.ID, closed));
  // Covers the successful and the failed exports above. The path after << is evaluated only if the
  // check fails, so the iterator of an empty folder is not dereferenced.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << fs::directory_iterator(tmp.path())->path();
  std::size_t left = 0;
  // Looks for temporary files beside the target, which lie outside the staging folder checked
  // above.
  for (const auto& e : fs::directory_iterator(tmp_dir_.path())) left += e.path().filename().string().find(".tmp.") != std::string::npos;
  EXPECT_EQ(left, 0u);
}

TEST_F(AnkiExportTest, SameDeckKeepsItsIdsAcrossExports) {
  Card c = CardOf("c1", "basic", "q");
  std::ostringstream a, b;
  ASSERT_TRUE(buildAnkiPackage(Store({c}), kExportTime, a));
  // Only the export time differs, by five seconds, so any id that changes must depend on it.
  ASSERT_TRUE(buildAnkiPackage(Store({c}), kExportTime + std::chrono::seconds(5), b));
  auto decks = [&](const std::string& zip) {
    const fs::path p = tmp_dir_ / ("c" + std::to_string(++built_) + ".anki2");
    tarnwick::testing::WriteFile(p, ReadZip(zip).files["collection.anki2"]);
    SQLite::Database db(p.string(), SQLite::OPEN_READONLY);
    // The note id is put last so that the stable columns, guid, note type and deck, can be
    // compared as one range.
    return Query(db, "SELECT n.guid, n.mid, c.did, n.id FROM notes n JOIN cards c ON c.nid = n.id")[0];
  };
  auto first = decks(a.str()), second = decks(b.str());
  // Anki recognises notes it already has by their guid, so a second import can update them. The
  // numeric note id comes from the export time and may change.
  EXPECT_EQ(std::vector(first.begin(), first.begin() + 3), std::vector(second.begin(), second.begin() + 3));
  EXPECT_NE(first[3], second[3]);
}

// The package as an independent reader sees it: Python's zipfile and sqlite3, on a deck made
// through the card store with every kind of card and some reviews.
TEST_F(AnkiExportTest, IndependentReaderOpensThePackage) {
  if (!core::LookPath("python3")) GTEST_SKIP() << "python3 is not installed";
  // The length is given for the signature, and the padding makes the file 3008 bytes long, so the
  // comparison covers more than a few bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  ASSERT_TRUE(core::CreateDirectories(filesys::CardAssetsDir()));
  tarnwick::testing::WriteFile(filesys::CardAssetsDir() / "shot.png", png);

  const CardDeck deck = MakeDeck("Reader Deck");
  Card basic = Basic("Capital of France?");
  basic.Back = "Paris";
  basic.Tags = {"geo"};
  // The stored card is kept because its id serves below as the note's guid and, for images, as the
  // media name.
  const Card b = MakeCard({deck.ID}, basic);
  Card rev = Basic("hund");
  rev.Type = "reverse";
  rev.Back = "dog";
  const Card r = MakeCard({deck.ID}, rev);
  Card cloze = Basic("");
  cloze.Type = "cloze";
  cloze.ClozeText = "{{c1::Berlin}} is in Germany";
  const Card cz = MakeCard({deck.ID}, cloze);
  Card io = Basic("Label the parts");
  io.Type = "image_occlusion";
  io.Back = "the answer";
  io.ImageData = "/api/card-assets/shot.png";
  io.SourceLocator = core::Json{{"occlusions", core::Json::array({{{"x", 5}, {"y", 10}, {"width", 20}, {"height", 8}}})}};
  const Card im = MakeCard({deck.ID}, io);
  Card inline_io = Basic("Inline");
  inline_io.Type = "image_occlusion";
  inline_io.ImageData = "data:image/gif;base64," + core::Base64Encode("GIF89a tiny");
  const Card in = MakeCard({deck.ID}, inline_io);

  // Reviews: the basic card and the reverse card have a history.
  {
    // Held across load, change and save, so nothing else that takes the lock can alter the store
    // in between. The block ends before the export begins.
    CardStoreLock lock(cardStoreMutex());
    auto s = loadCardDeckStore(deck.ID);
    ASSERT_TRUE(s);
    // Memories are replaced in place, not added. The other cards keep theirs and are expected to
    // come out as new.
    for (CardMemory& m : s->Memories) {
      if (m.CardID == b.ID) m = Memory(b.ID, "review", 2.65, 12, 5, "2030-01-02T09:00:00Z");
      // Ease 1.05 and interval 0 lie below the limits, so the reader must see the factor 1300 and
      // an interval of 1. The offset puts the due time at 07:00 UTC.
      if (m.CardID == r.ID) m = Memory(r.ID, "learning", 1.05, 0, 1, "2030-01-03T09:00:00+02:00");
    }
    ASSERT_TRUE(saveCardDeckStore(*s));
  }

  const fs::path pkg = tmp_dir_ / "deck.apkg";
  auto name = ExportCardDeckAnkiPackageToFile(deck.ID, pkg);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "Reader Deck.apkg");

  // What the deck holds, written out independently of the exporter: per note (in the
  // store's order) its fields, and its cards as [ord, type, queue, due, ivl, factor, reps].
  const int64_t day1 = 1893574800 / 86400, day2 = 1893654000 / 86400;
  // Keyed by card id, so the expected content does not assume the order in which the store returns
  // the cards.
  std::map<std::string, std::pair<std::string, core::Json>> notes = {
      {b.ID, {"VZQ Basic", {"Capital of France?", "Paris", "", ""}}},
      {r.ID, {"VZQ Reverse", {"hund", "dog", "", ""}}},
      {cz.ID, {"VZQ Cloze", {"{{c1::Berlin}} is in Germany", "", "", ""}}},
      {im.ID,
       {"VZQ Image Occlusion",
        {"<img src=\"" + im.ID + ".png\">",
         "<span class=\"vzq-occ\" style=\"left:5%;top:10%;width:20%;height:8%;background:#1f7a8c;\"></span>",
         "the answer", ""}}},
      {in.ID, {"VZQ Image Occlusion", {"<img src=\"" + in.ID + ".gif\">", "", "", ""}}},
  };
  core::Json expected_notes = core::Json::array();
  int64_t position = 0;
  for (const Card& c : Load(deck.ID).Cards) {
    const auto& [model, fields] = notes.at(c.ID);
    core::Json cards = core::Json::array();
    for (int ord = 0; ord < (model == "VZQ Reverse" ? 2 : 1); ++ord) {
      // Advanced for reviewed cards as well, though only new ones use it as their due value; the
      // first card has position 1.
      ++position;
      if (c.ID == b.ID) {
        cards.push_back({ord, 2, 2, day1, 12, 2650, 5});
      } else if (c.ID == r.ID) {
        cards.push_back({ord, 2, 2, day2, 1, 1300, 1});
      } else {
        cards.push_back({ord, 0, 0, position, 0, 2500, 0});
      }
    }
    expected_notes.push_back({{"guid", c.ID},
                              {"model", model},
                              {"fields", fields},
                              {"tags", c.ID == b.ID ? "geo" : ""},
                              {"cards", cards}});
  }
  // Media bytes are base64 here because JSON text cannot carry raw binary data.
  const core::Json expected = {
      {"deckName", "Reader Deck"},
      {"notes", expected_notes},
      {"media", {{im.ID + ".png", core::Base64Encode(png)}, {in.ID + ".gif", core::Base64Encode("GIF89a tiny")}}},
  };
  const fs::path want = tmp_dir_ / "expected.json";
  tarnwick::testing::WriteFile(want, expected.dump());

  core::ProcessOptions run;
  run.argv = {"python3", std::string(TARNWICK_TESTDATA) + "/anki_reader.py", pkg.string(), want.string()};
  // A reader that hangs fails the test after a minute and does not block the whole run.
  run.timeout = std::chrono::seconds(60);
  auto result = core::RunProcess(run);
  ASSERT_TRUE(result) << result.error().message;
  // The script receives the package and the expected JSON and reports through its exit code; its
  // output is shown when that is not 0.
  EXPECT_EQ(result->exit_code, 0) << result->output;
}

}  // namespace
}  // namespace tarnwick::cards::testing
