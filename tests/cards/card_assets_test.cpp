// The image files cards own: which file an address owns, and the clean-up that removes
// exactly the owned files nothing uses any more (live cards, trashed decks, documents).
#include <atomic>
#include <thread>

#include "cards/card_assets.h"
#include "cards/cards_fixture.h"
#include "filesys/assets/asset_store.h"
#include "filesys/pdf/pdf_images.h"
#include "support/temp_dir.h"
#include "trash/store.h"

namespace tarnwick::cards::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test the started card store plus the asset folders on disk. The helpers put files,
// manifest entries, cards and trash entries in place; a test then hands cards to the clean-up and
// judges it by which files and manifest entries are left.
class CardAssetsTest : public CardsTest {
 protected:
  void SetUp() override {
    CardsTest::SetUp();
    for (const fs::path& d : {filesys::CardAssetsDir(), filesys::AssetsDir(), filesys::PDFAssetsDir() / "r1" / "ocr",
                              filesys::PDFAssetsDir() / "r1" / "cards", filesys::PDFAssetsDir() / "r1" / "annotations"}) {
      ASSERT_TRUE(core::CreateDirectories(d));
    }
  }
  // A file under the data directory.
  static fs::path Put(const std::string& rel) {
    // The content is derived from the path, so two files put by one test differ in their bytes as
    // well as in name.
    const fs::path p = filesys::DataDir() / rel;
    tarnwick::testing::WriteFile(p, "image " + rel);
    return p;
  }
  static bool Exists(const std::string& rel) { return fs::exists(filesys::DataDir() / rel); }
  // Builds the card in memory and stores nothing. Until a test passes it to MakeCard, the live
  // card scan cannot find it.
  static Card WithImage(std::string front, std::string image) {
    Card c = Basic(std::move(front));
    c.ImageData = std::move(image);
    return c;
  }
  // Saves a manifest made of just these entries, replacing what was there before. The asset list
  // is optional, so it has to be created before the first push_back, even when no entries are
  // given.
  static void Manifest(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    filesys::AssetManifest m;
    m.Assets.emplace();
    for (const auto& [name, refs] : entries) m.Assets->push_back(filesys::AssetEntry{name, 5, refs});
    ASSERT_TRUE(filesys::SaveManifest(m));
  }
  // Keeps the manifest's own order, so a test can compare the result with a plain list.
  static std::vector<std::string> ManifestNames() {
    std::vector<std::string> out;
    const filesys::AssetManifest m = filesys::LoadManifest();
    for (const auto& e : filesys::ManifestEntries(m)) out.push_back(e.Filename);
    return out;
  }
  // A card deck lying in the trash, its store holding the cards.
  static std::string TrashDeck(const std::string& id, std::vector<Card> cards) {
    // Returns the id as the trash stored it, which is the id a test later passes to the clean-up
    // to leave this entry out. A failure is reported with EXPECT and an empty string, because
    // ASSERT cannot be used in a function that returns a value.
    CardDeckStore store;
    store.Deck.ID = "deck-" + id;
    store.Deck.Name = id;
    store.Cards = std::move(cards);
    trash::TrashEntry e;
    e.ID = id;
    e.Kind = "cardDeck";
    e.Title = id;
    e.SourceID = store.Deck.ID;
    // The deck store sits under "store" inside the snapshot, not at its top level. The clean-up
    // has to read the cards from there to learn which images a trashed deck still names.
    e.Snapshot = core::EncodeJSON(core::OrderedJson{{"store", ToJSON(store)}, {"deleteCards", true}});
    auto stored = trash::AppendTrashEntry(std::move(e));
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? stored->ID : "";
  }
};

// Runs a table of addresses through the parser. Spaces around the address, a missing leading
// slash, a host, a query and a fragment do not change the owner, and percent escapes are decoded
// before the name is judged: %2E%2E is refused just as ".." is.
TEST_F(CardAssetsTest, AddressesOwnFilesDirectlyInTheirFolders) {
  const fs::path data = filesys::DataDir();
  struct Case {
    std::string address;
    // Rows with an empty key leave the path out as well, as there is nothing to compare it with.
    std::string key;   // empty: owns nothing
    std::string path;  // relative to the data directory
  } cases[] = {
      {"/api/card-assets/a.png", "card:a.png", "card-assets/a.png"},
      {"  api/card-assets/a%20b.png  ", "card:a b.png", "card-assets/a b.png"},
      {"http://127.0.0.1:6806/api/card-assets/a.png?v=1#x", "card:a.png", "card-assets/a.png"},
      {"/api/assets/doc.png", "global:doc.png", "assets/doc.png"},
      {"/api/assets/manifest.json", ""},
      {"/api/pdf-assets/r1/ocr/o.png", "pdf:r1:ocr:o.png", "pdf-assets/r1/ocr/o.png"},
      {"/api/pdf-assets/r1/CARDS/c.png", "pdf:r1:cards:c.png", "pdf-assets/r1/cards/c.png"},
      {"/api/pdf-assets/r1/annotations/a.png", ""},
      {"/api/pdf-assets/r1/ocr", ""},
      {"/api/pdf-assets/r1/ocr/x/y.png", ""},
      {"/api/card-assets/..", ""},
      {"/api/card-assets/%2E%2E", ""},
      {"/api/card-assets/sub%2F..", ""},
      {"/api/card-assets/a%00.png", ""},
      {"/api/card-assets/a%0D.png", ""},
      {"/api/assets/%1Fx.png", ""},
      {"data:image/png;base64,AAAA", ""},
      {"https://example.com/api/elsewhere.png", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto a = cardOwnedAssetFromSource(c.address);
    // Has to be fatal: the checks below dereference the result. A row such as the manifest's own
    // address has an empty key, so it expects no value at all.
    ASSERT_EQ(a.has_value(), !c.key.empty()) << c.address << " -> " << (a ? a->Key : "");
    if (!a) continue;
    EXPECT_EQ(a->Key, c.key) << c.address;
    // The path is checked apart from the key because the folder is normalised too: "CARDS" in the
    // address must give the lower-case "cards" folder on disk.
    EXPECT_EQ(a->Path, data / c.path) << c.address;
  }
  // One asset per key, in card order.
  auto owned = cardOwnedAssets({WithImage("1", "/api/card-assets/a.png"), WithImage("2", "data:x"),
                                WithImage("3", "api/card-assets/a.png?v=2"), WithImage("4", "/api/assets/d.png")});
  // Four cards give two assets. Cards 1 and 3 both come to card:a.png once the query is dropped,
  // card 2 holds inline data and owns nothing, and card 4 adds global:d.png.
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].Key, "card:a.png");
  EXPECT_EQ(owned[1].Kind, "global");
}

// Sets up one deleted card for each way a file can be kept or lost, then runs a single clean-up
// over all of them, so the cases also have to work side by side.
TEST_F(CardAssetsTest, CleanupRemovesExactlyTheOwnedUnusedFiles) {
  const CardDeck deck = MakeDeck("Images");
  Put("card-assets/shared.png");
  Put("card-assets/solo.png");
  Put("assets/doc.png");
  Put("assets/cardonly.png");
  Put("assets/unlisted.png");
  Put("pdf-assets/r1/ocr/o.png");
  Put("pdf-assets/r1/annotations/a.png");
  Put("card-assets/other.png");
  // The references decide the fate of a file under assets. doc.png has a document beside its card,
  // cardonly.png has a card reference and a blank one, and unlisted.png is left out to cover a
  // file with no entry.
  Manifest({{"doc.png", {"card:x:y", "doc-1"}}, {"cardonly.png", {"card:d:c1", " "}}, {"other.png", {"doc-2"}}});

  // Stays live through the whole test. It shares its image with the first deleted card, whose
  // address differs by a query, so the match has to be made on the parsed asset and not on the raw
  // text.
  const Card keep = MakeCard({deck.ID}, WithImage("keeper", "/api/card-assets/shared.png"));
  std::vector<Card> gone = {
      MakeCard({deck.ID}, WithImage("shares", "/api/card-assets/shared.png?v=1")),
      MakeCard({deck.ID}, WithImage("solo", "/api/card-assets/solo.png")),
      MakeCard({deck.ID}, WithImage("doc", "/api/assets/doc.png")),
      MakeCard({deck.ID}, WithImage("cardonly", "/api/assets/cardonly.png")),
      MakeCard({deck.ID}, WithImage("unlisted", "api/assets/unlisted.png")),
      MakeCard({deck.ID}, WithImage("ocr", "/api/pdf-assets/r1/ocr/o.png")),
      MakeCard({deck.ID}, WithImage("annotation", "/api/pdf-assets/r1/annotations/a.png")),
      MakeCard({deck.ID}, WithImage("by hand", "/api/card-assets/already-gone.png")),
      MakeCard({deck.ID}, WithImage("inline", "data:image/png;base64,AAAA")),
  };
  std::vector<std::string> ids;
  for (const Card& c : gone) ids.push_back(c.ID);
  // The cards must leave the store before the clean-up runs. It keeps files that live cards name,
  // so cards still stored would hold on to their own images.
  ASSERT_TRUE(BatchDeleteCards(ids, true));

  // Works from the copies in gone, which still carry the image addresses after the rows are
  // deleted. One of them names a file that does not exist, and that must not turn the result into
  // an error.
  auto st = cleanupCardAssetsAfterPermanentDelete(gone);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(Exists("card-assets/shared.png"));  // the live card still names it
  EXPECT_FALSE(Exists("card-assets/solo.png"));
  EXPECT_TRUE(Exists("assets/doc.png"));          // a document uses it
  // A card reference and a blank one do not count as use by a document, so nothing holds this
  // file.
  EXPECT_FALSE(Exists("assets/cardonly.png"));
  // With no manifest entry there is no document reference to hold it, and no live card names it
  // either.
  EXPECT_FALSE(Exists("assets/unlisted.png"));
  EXPECT_FALSE(Exists("pdf-assets/r1/ocr/o.png"));
  // The annotations folder is not one that cards own, so deleting a card that points there leaves
  // the file alone.
  EXPECT_TRUE(Exists("pdf-assets/r1/annotations/a.png"));
  // None of the deleted cards names this file, so it is not a candidate even though nothing uses
  // it. The clean-up does not sweep whole folders.
  EXPECT_TRUE(Exists("card-assets/other.png"));
  // The entry of cardonly.png goes together with its file. The entry of other.png stays although
  // no such file was put under assets, because the clean-up touches the entries of removed assets
  // and no others.
  EXPECT_EQ(ManifestNames(), (std::vector<std::string>{"doc.png", "other.png"}));

  // An update that keeps the image: the updated card still names it.
  auto updated = UpdateCard(keep.ID, {deck.ID}, false, WithImage("keeper v2", keep.ImageData));
  ASSERT_TRUE(updated) << updated.error().message;
  // Passes the card as it was before the update, while the stored card now holds the new front
  // with the same image. The stored version is what keeps the file.
  ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete({keep}));
  EXPECT_TRUE(Exists("card-assets/shared.png"));
}

// The cards here exist just inside trash snapshots and are not in any live deck, so the trash scan
// alone decides which files stay.
TEST_F(CardAssetsTest, TrashedDecksKeepTheirImagesUntilPurged) {
  Put("card-assets/t1.png");
  Put("card-assets/both.png");
  Put("card-assets/deleted-card.png");
  Card deleted = WithImage("deleted in the trashed deck", "/api/card-assets/deleted-card.png");
  // Set by hand, since these cards do not pass through CreateCard.
  deleted.ID = "c-del";
  deleted.Deleted = true;
  Card t1 = WithImage("t1", "/api/card-assets/t1.png");
  t1.ID = "c-t1";
  Card both = WithImage("both", "/api/card-assets/both.png");
  both.ID = "c-both";
  // The first entry holds t1 and both, the second holds both and deleted. Purging the first may
  // therefore free t1.png but not both.png.
  const std::string first = TrashDeck("trash-1", {t1, both});
  TrashDeck("trash-2", {both, deleted});
  // A damaged entry of the kind is passed over.
  trash::TrashEntry bad;
  bad.ID = "trash-bad";
  bad.Kind = "cardDeck";
  bad.Title = "bad";
  bad.Snapshot = "{\"store\": 7}";
  ASSERT_TRUE(trash::AppendTrashEntry(bad));

  // Without leaving the purged entry out, its own snapshot keeps everything.
  ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete({t1, both}));
  // Both entries still count at this point, and the first one names t1.png.
  EXPECT_TRUE(Exists("card-assets/t1.png"));
  ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete({t1, both}, {" " + first + " "}));
  // The id was passed with a space on each side and still matched its entry; otherwise the
  // snapshot would have kept the file.
  EXPECT_FALSE(Exists("card-assets/t1.png"));
  EXPECT_TRUE(Exists("card-assets/both.png"));  // the other trashed deck names it
  // A card marked deleted inside a trashed deck still counts: a restore brings it back.
  ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete({deleted}));
  EXPECT_TRUE(Exists("card-assets/deleted-card.png"));
}

// When the manifest cannot be read, document use cannot be ruled out, so files under assets stay.
// Files under card-assets do not depend on the manifest and are still removed.
TEST_F(CardAssetsTest, UnreadableManifestKeepsDocumentAssets) {
  Put("assets/doc.png");
  Put("card-assets/own.png");
  // Well-formed JSON with a number where the file name belongs, so the failure comes from reading
  // the entry and not from parsing the text.
  tarnwick::testing::WriteFile(filesys::AssetManifestPath(), "{\"assets\": [{\"filename\": 7}]}");
  const std::vector<Card> gone = {WithImage("doc", "/api/assets/doc.png"), WithImage("own", "/api/card-assets/own.png")};
  auto st = cleanupCardAssetsAfterPermanentDelete(gone);
  // An unreadable manifest is not reported as a failure; the clean-up does what it can and
  // succeeds.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(Exists("assets/doc.png"));
  EXPECT_FALSE(Exists("card-assets/own.png"));
  // The text must be unchanged. Saving an empty manifest over it would lose every reference the
  // damaged file may still hold.
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::AssetManifestPath()), "{\"assets\": [{\"filename\": 7}]}");

  // A missing manifest is an empty one: nothing else names the file.
  fs::remove(filesys::AssetManifestPath());
  // The same cards go in again. own.png is already gone by now, which is no error, and doc.png is
  // freed because no reference is left to read.
  ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete(gone));
  EXPECT_FALSE(Exists("assets/doc.png"));
}

TEST_F(CardAssetsTest, FailedRemovalStopsAndFailedScanRemovesNothing) {
  // A folder where the file should be cannot be unlinked: the clean-up reports it.
  ASSERT_TRUE(core::CreateDirectories(filesys::CardAssetsDir() / "dir.png"));
  Put("card-assets/after.png");
  auto st = cleanupCardAssetsAfterPermanentDelete(
      {WithImage("dir", "/api/card-assets/dir.png"), WithImage("after", "/api/card-assets/after.png")});
  ASSERT_FALSE(st);
  // This card comes second in the list, so its file is still there because the clean-up stopped at
  // the first failed removal.
  EXPECT_TRUE(Exists("card-assets/after.png"));

  // With the index closed the live cards cannot be read. The clean-up then cannot tell whether
  // x.png is in use, so it has to fail before it removes anything.
  index::CloseIndex();
  Put("card-assets/x.png");
  EXPECT_FALSE(cleanupCardAssetsAfterPermanentDelete({WithImage("x", "/api/card-assets/x.png")}));
  EXPECT_TRUE(Exists("card-assets/x.png"));
}

// The manifest lock is held from the clean-up's load to its save: references recorded by
// other writers meanwhile are all kept.
TEST_F(CardAssetsTest, CleanupLosesNoManifestChangesOfOtherWriters) {
  // The recorder adds three entries per round, 120 in all, while the main thread adds and removes
  // its own entries in the same manifest.
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::thread recorder([&] {
    for (int i = 0; i < kRounds * 3; ++i) {
      EXPECT_TRUE(filesys::RecordAsset("kept-" + std::to_string(i) + ".png", 1, "doc-" + std::to_string(i)));
    }
    done = true;
  });
  // Runs at least 40 rounds and goes on until the recorder has finished, so clean-ups overlap with
  // the recorder whichever thread is faster.
  for (int i = 0; i < kRounds || !done; ++i) {
    const std::string name = "gone-" + std::to_string(i) + ".png";
    Put("assets/" + name);
    // The sole reference is a card's, so no document holds the file and this round's clean-up must
    // remove it.
    ASSERT_TRUE(filesys::RecordAsset(name, 1, "card:d:c"));
    ASSERT_TRUE(cleanupCardAssetsAfterPermanentDelete({WithImage("g", "/api/assets/" + name)}));
    EXPECT_FALSE(Exists("assets/" + name));
  }
  // The names are read after the join; before it, the last recorded entries could still be
  // missing.
  recorder.join();
  std::set<std::string> names;
  for (const std::string& n : ManifestNames()) names.insert(n);
  // A clean-up that saved a manifest loaded before a recorder's write would drop that write, and
  // its kept- name would be missing here.
  for (int i = 0; i < kRounds * 3; ++i) EXPECT_TRUE(names.contains("kept-" + std::to_string(i) + ".png")) << i;
  // The opposite loss: a recorder that saved an older manifest would bring back an entry the
  // clean-up had removed.
  for (const std::string& n : names) EXPECT_FALSE(n.starts_with("gone-")) << n;
}

// Covers the references gathered from stored cards, keyed by the name that follows /api/assets/.
TEST_F(CardAssetsTest, CollectedRefsNameEveryCardOfADocumentAsset) {
  const CardDeck a = MakeDeck("A");
  const CardDeck b = MakeDeck("B");
  // Lies in two decks, so it must give two references, one for each deck, in the form
  // card:deck:card.
  const Card one = MakeCard({a.ID, b.ID}, WithImage("one", "/api/assets/pic.png"));
  const Card two = MakeCard({a.ID}, WithImage("two", "api/assets/pic.png?v=1"));
  MakeCard({a.ID}, WithImage("three", "/api/card-assets/pic.png"));
  auto refs = CollectCardAssetRefs();
  ASSERT_TRUE(refs) << refs.error().message;
  std::vector<std::string> pic = (*refs)["pic.png"];
  // Both lists are sorted because the order in which decks are visited is not part of what is
  // checked.
  std::sort(pic.begin(), pic.end());
  std::vector<std::string> want = {"card:" + a.ID + ":" + one.ID, "card:" + b.ID + ":" + one.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pic, want);
  // The address is not parsed: the query stays part of the name.
  EXPECT_EQ((*refs)["pic.png?v=1"], std::vector<std::string>{"card:" + a.ID + ":" + two.ID});
  // The third card's image lies under card-assets and adds no key, even though its file is also
  // called pic.png.
  EXPECT_EQ(refs->size(), 2u);
}

}  // namespace
}  // namespace tarnwick::cards::testing
