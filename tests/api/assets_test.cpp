// The asset routes over HTTP: uploads and their names, serving files safely from the
// application's origin, rebuild and clean keeping what documents use, and the guarded
// remote fetch and relay against fake servers on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/exchange/remote_assets.h"
#include "cards/decks.h"
#include "cards/deck_store.h"
#include "core/base64.h"
#include "filesys/assets/asset_store.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "model/block_tree.h"
#include "support/fake_endpoint.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;

// Requests go through the HTTP routes with Call and Get, while DocWithImage and Refs work on the
// document store and the manifest directly. A test can therefore compare what a route answers with
// what was really stored.
class AssetsTest : public WorkspaceTest {
 protected:
  // The allowed addresses are set through a free function, so they belong to no fixture object and
  // would outlive the test. Clearing them here keeps the loopback permission of one test from
  // reaching the next, whichever derived fixture set it.
  void TearDown() override {
    SetRemoteAssetAllowedAddressesForTest({});
    WorkspaceTest::TearDown();
  }
  // The bytes travel as base64 inside a JSON body, so they may hold anything, including control
  // characters. A failed upload is reported but does not stop the test; the result is then
  // whatever "url" the reply holds, or an empty string.
  std::string Upload(const std::string& bytes, const std::string& name, const std::string& doc = "") {
    auto r = Call("POST", "/api/assets/upload", {{"data", core::Base64Encode(bytes)}, {"name", name}, {"docId", doc}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("url", "");
  }
  // Cuts off the 12 characters of the route prefix, so "/api/assets/abc.png" gives "abc.png". The
  // prefix itself is not compared, and a string shorter than it, such as the empty one from a
  // failed upload, makes substr throw.
  static std::string FileOf(const std::string& url) { return url.substr(std::string("/api/assets/").size()); }
  // Sends a plain request instead of a JSON call, because the tests need to set request headers
  // such as Range and to read response headers. The target is passed on as written, so a caller
  // has to do its own percent escaping.
  tarnwick::testing::HttpResponse Get(const std::string& target,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    tarnwick::testing::HttpRequest r;
    r.target = target;
    r.headers = std::move(headers);
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  }
  // A stored document whose one paragraph embeds the asset through "image_src".
  void DocWithImage(const std::string& id, const std::string& file) {
    model::Block p;
    p.ID = id + "-p";
    p.Type = "paragraph";
    p.Properties = core::Json{{"image_src", "/api/assets/" + file}};
    model::Block d;
    d.ID = id;
    d.Type = "doc";
    d.Properties = core::Json{{"title", id}};
    d.Children = {p};
    // A fatal assertion in a helper leaves only the helper; the calling test goes on and would
    // then fail at its own checks on the document.
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  // Loads the manifest again on each call, so the answer reflects what the last request stored and
  // not an earlier copy.
  std::vector<std::string> Refs(const std::string& file) {
    const filesys::AssetManifest m = filesys::LoadManifest();
    for (const auto& e : filesys::ManifestEntries(m)) {
      if (e.Filename == file) return filesys::EntryRefs(e);
    }
    // The marker keeps a file without an entry apart from an entry without references. A check
    // that Refs is empty thus also proves that the file is listed.
    return {"<no entry>"};
  }
};

TEST_F(AssetsTest, UploadNamesTheFileAndRecordsTheDocument) {
  const std::string url = Upload("12345", "holiday photo.jpg", "d1");
  const std::string file = FileOf(url);
  EXPECT_TRUE(file.ends_with("-holiday_photo.jpg")) << file;
  // The sample stands for the shape of a stored name: 14 digits, a dash, 7 characters, a dash and
  // the cleaned name, 14 + 1 + 7 + 1 + 17 = 40 characters. Only the length is compared, since the
  // first two parts differ from run to run.
  EXPECT_EQ(file.size(), std::string("20240101000000-abcdefg-holiday_photo.jpg").size());
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::AssetsDir() / file), "12345");
  auto m = filesys::LoadManifest();
  ASSERT_EQ(filesys::ManifestEntries(m).size(), 1u);
  // The size counts the decoded bytes: "12345" is 5 bytes, although its base64 form has 8
  // characters.
  EXPECT_EQ(filesys::ManifestEntries(m)[0].Size, 5);
  EXPECT_EQ(Refs(file), std::vector<std::string>{"d1"});

  // Without a document the file is written and the manifest left alone.
  EXPECT_TRUE(FileOf(Upload("x", "clip")).ends_with("-clip.png"));
  // The count is still 1 from the first upload, so the second one, sent with an empty docId, added
  // no entry. Rebuild is what lists such files later.
  EXPECT_EQ(filesys::ManifestEntries(filesys::LoadManifest()).size(), 1u);

  // The first body fails because a data URL prefix holds characters such as ":" and ";" that
  // base64 does not have, the second because three characters without padding are no full group.
  // The number is refused for its type, with a message of its own.
  struct Case {
    core::Json body;
    const char* error;
  } bad[] = {
      {{{"data", "data:image/png;base64,AAAA"}}, "invalid base64"},
      {{{"data", "AAA"}}, "invalid base64"},
      {{{"data", 12}}, "data must be a string"},
  };
  for (const auto& c : bad) {
    auto r = Call("POST", "/api/assets/upload", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body.value("error", ""), c.error);
  }
}

TEST_F(AssetsTest, ServesFilesWithRangesAndConditionsAndNeverAsActiveContent) {
  // The bytes start with the PNG signature, whose first byte is 0x89 and whose next three are the
  // letters PNG. The range request below relies on these positions.
  const std::string png = FileOf(Upload("\x89PNG\r\n\x1a\nrest-of-image", "a.png"));
  const std::string html = FileOf(Upload("<script>fetch('/api/documents')</script>", "page.html"));
  const std::string sniffed = FileOf(Upload("\x89PNG\r\n\x1a\nmore", "pic.bin"));

  auto r = Get("/api/assets/" + png);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.Header("Content-Security-Policy").find("sandbox"), std::string::npos);
  // An image carries no disposition and can be shown in place, while the HTML page below must be
  // marked as an attachment. Both get the sandbox policy, so neither depends on the disposition
  // alone.
  EXPECT_EQ(r.Header("Content-Disposition"), "");

  auto page = Get("/api/assets/" + html);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.Header("Content-Disposition").starts_with("attachment;")) << page.Header("Content-Disposition");
  EXPECT_NE(page.Header("Content-Security-Policy").find("sandbox"), std::string::npos);

  // An extension without a type is sniffed from the first bytes.
  EXPECT_EQ(Get("/api/assets/" + sniffed).Header("Content-Type"), "image/png");

  // Range positions count from 0 and include both ends, so 1-3 skips the 0x89 byte and returns
  // exactly three bytes.
  auto part = Get("/api/assets/" + png, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  // Sends back the date that the first reply gave for the same file. An equal date has to count as
  // not modified, or a browser's cached copy would be fetched again each time.
  auto same = Get("/api/assets/" + png, {{"If-Modified-Since", r.Header("Last-Modified")}});
  EXPECT_EQ(same.status, 304);

  // The escapes are %5C for a backslash and %20 for a space. "..%5Cmanifest.json" therefore ends
  // in manifest.json once decoded and is refused like the plain name. A null error marks the case
  // that succeeds, where the body is not searched.
  struct Case {
    std::string target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/assets/manifest.json", 400, "invalid asset filename"},
      {"/api/assets/..%5Cmanifest.json", 400, "invalid asset filename"},
      {"/api/assets/%20", 400, "invalid asset filename"},
      {"/api/assets/nothing.png", 404, "not found"},
      {"/api/assets/x%5C" + png, 200, nullptr},  // only the last element counts
  };
  std::filesystem::create_directory(filesys::AssetsDir() / "folder");
  for (const auto& c : cases) {
    auto got = Get(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    if (c.error) EXPECT_NE(got.body.find(c.error), std::string::npos) << c.target << " " << got.body;
  }
  // A folder inside the assets directory exists on disk but is no file to serve, so the answer has
  // to be the same 404 as for a missing name.
  EXPECT_EQ(Get("/api/assets/folder").status, 404);
  // The fixed path answers the manifest, not a file.
  auto m = Call("GET", "/api/assets/manifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(m.body["manifest"].contains("assets"));
}

TEST_F(AssetsTest, ManifestListsTheCardsThatUseAnAsset) {
  // The card store is opened by this test itself, before the first deck is made. The deck comes
  // before the card because the card is created under the deck's ID.
  ASSERT_TRUE(cards::InitCardStore());
  const std::string file = FileOf(Upload("png", "card.png", "doc-1"));
  cards::CardDeck d;
  d.Name = "Deck";
  auto deck = cards::CreateCardDeck(d);
  ASSERT_TRUE(deck) << deck.error().message;
  cards::Card c;
  c.Front = "front";
  c.ImageData = "/api/assets/" + file;
  auto card = cards::CreateCard({deck->ID}, c);
  ASSERT_TRUE(card) << card.error().message;

  auto m = Call("GET", "/api/assets/manifest");
  ASSERT_EQ(m.status, 200) << m.body;
  // Stays empty when no entry matches the file, so a missing entry fails the comparison below
  // instead of passing unnoticed.
  std::vector<std::string> refs;
  for (const auto& e : m.body["manifest"]["assets"]) {
    if (e["filename"] == file) refs = e["refDocs"].get<std::vector<std::string>>();
  }
  // The whole list is compared, order included: the card reference, built as "card:", deck ID, ":"
  // and card ID, stands before the document's ID.
  EXPECT_EQ(refs, (std::vector<std::string>{"card:" + deck->ID + ":" + card->ID, "doc-1"}));
  // The card references are merged into the answer, not stored.
  EXPECT_EQ(Refs(file), std::vector<std::string>{"doc-1"});
}

TEST_F(AssetsTest, RebuildAndCleanKeepEveryAssetADocumentUses) {
  // None of the four uploads names a document, so nothing about their use is recorded yet.
  // Whatever the manifest says about them later has to come from the rebuild's own search.
  const std::string used = FileOf(Upload("used", "used.png"));
  const std::string edited = FileOf(Upload("edited", "edited.png"));
  const std::string trashed = FileOf(Upload("trashed", "trashed.png"));
  const std::string orphan = FileOf(Upload("orphan", "orphan.png"));
  DocWithImage("doc-a", used);

  // A block edit lands in the per-block store; the whole-document file keeps its old
  // content and time, so only a reader of the document as stored sees the new image.
  DocWithImage("doc-b", edited);
  // Takes the path of the whole-document file, which the next lines change by hand so that it
  // disagrees with the per-block store.
  const auto whole = filesys::GetDocumentPathForWrite(*filesys::ReadDocument("doc-b"));
  std::string text = tarnwick::testing::ReadFile(whole);
  // After this the whole-document file no longer names the edited image, so a reference found for
  // it must come from the blocks. If the name were not there, find would return npos and replace
  // would throw instead of leaving the file as it was.
  text.replace(text.find(edited), edited.size(), "gone.png");
  tarnwick::testing::WriteFile(whole, text);
  // The two entries are the access and the modification time, both one billion seconds after the
  // epoch, in September 2001. The altered file thus looks far older than the block store, although
  // it was written last.
  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, whole.c_str(), old, 0);
  // The cache may still hold the document from DocWithImage; without clearing it the rebuild could
  // be answered from memory and the two differing stores would not be put to the test.
  filesys::DocumentCache().Clear();
  // Its history would name the image too; this test is about the document itself.
  std::filesystem::remove_all(filesys::DataDir() / "notes" / "doc-b" / "history");

  std::filesystem::create_directories(filesys::DataDir() / "trash" / "t1");
  tarnwick::testing::WriteFile(filesys::DataDir() / "trash" / "t1" / "x.json",
                               core::EncodeJSON(core::Json{{"blocks", {{{"src", "./assets/" + trashed + "?v=1"}}}}}));

  ASSERT_EQ(Call("POST", "/api/assets/rebuild").status, 200);
  EXPECT_EQ(Refs(used).front(), "doc-a");  // and its history snapshot
  // The list can be compared whole because the history of doc-b was removed above; doc-a kept its
  // history, so only its first reference is checked.
  EXPECT_EQ(Refs(edited), std::vector<std::string>{"doc-b"});
  EXPECT_EQ(Refs(trashed), std::vector<std::string>{"trash/t1/x.json"});
  EXPECT_TRUE(Refs(orphan).empty());

  auto clean = Call("POST", "/api/assets/clean");
  ASSERT_EQ(clean.status, 200) << clean.body;
  // Exactly the orphan is reported. Its entry had an empty list after the rebuild, while the other
  // three had a document or a trash file to hold them.
  EXPECT_EQ(clean.body["removed"], core::Json::array({orphan}));
  for (const auto& f : {used, edited, trashed}) EXPECT_TRUE(std::filesystem::exists(filesys::AssetsDir() / f)) << f;
  EXPECT_FALSE(std::filesystem::exists(filesys::AssetsDir() / orphan));

  // Nothing left to clean answers null; a body of the wrong shape is refused.
  EXPECT_TRUE(Call("POST", "/api/assets/clean", {{"filenames", core::Json::array()}}).body["removed"].is_null());
  EXPECT_EQ(Call("POST", "/api/assets/clean", {{"filenames", "x"}}).status, 400);
}

// Table cells keep HTML: the images and links inside them are references like any
// other, however the markup spells them.
TEST_F(AssetsTest, AssetsUsedInsideTableCellsSurviveRebuildAndClean) {
  const std::string image = FileOf(Upload("image", "cell.png"));
  const std::string linked = FileOf(Upload("linked", "cell.pdf"));
  const std::string spelled = FileOf(Upload("spelled", "spelled.png"));
  const std::string orphan = FileOf(Upload("orphan", "orphan.png"));
  // The import turns these Markdown cells into HTML, which gives one image source and one link
  // target to find inside the same table.
  const std::string md = "| picture | file |\n| --- | --- |\n| ![x](/api/assets/" + image + ") | [doc](/api/assets/" +
                         linked + ") |\n";
  auto r = Call("POST", "/api/import/markdown", {{"markdown", md}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body["doc"].value("id", "");
  // The dump is JSON text, where the quote after src= is escaped, so the searched text holds a
  // backslash before the quote. The check is fatal because the rest means little unless the cell
  // really holds HTML.
  ASSERT_NE(r.body["doc"].dump().find("<img src=\\\"/api/assets/" + image), std::string::npos) << r.body;
  // Markup that a client stored as it was: character references and single quotes.
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  // Copies the first block, the imported table, and then gives the copy an ID and cells of its
  // own, so that the document does not hold the same block ID twice.
  doc->Children.push_back(doc->Children[0]);
  doc->Children.back().ID = "second-table";
  doc->Children.back().Properties["table_data"] = {{"a"}, {"<p>x <IMG alt='y' src='&#47;api&#47;assets/" + spelled + "'></p>"}};
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  // Only the document itself should name the files.
  std::filesystem::remove_all(filesys::DataDir() / "notes" / id / "history");

  ASSERT_EQ(Call("POST", "/api/assets/rebuild").status, 200);
  for (const auto& f : {image, linked, spelled}) EXPECT_EQ(Refs(f), std::vector<std::string>{id}) << f;
  auto clean = Call("POST", "/api/assets/clean");
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.body["removed"], core::Json::array({orphan}));
  for (const auto& f : {image, linked, spelled}) EXPECT_TRUE(std::filesystem::exists(filesys::AssetsDir() / f)) << f;
}

// Remote fetches against local servers: loopback is let through for these tests only.
class RemoteAssetsTest : public AssetsTest {
 protected:
  void Allow() { SetRemoteAssetAllowedAddressesForTest({"127.0.0.1"}); }
  Reply Fetch(const std::string& url, const std::string& doc = "") {
    return Call("POST", "/api/assets/upload-url", {{"url", url}, {"docId", doc}});
  }
  tarnwick::testing::HttpResponse Proxy(const std::string& url) {
    std::string q;
    for (unsigned char ch : url) {
      if (std::isalnum(ch)) q += static_cast<char>(ch);
      else q += fmt::format("%{:02X}", ch);
    }
    return Get("/api/assets/proxy?url=" + q);
  }
};

TEST_F(RemoteAssetsTest, RefusesWhatIsNotAPublicHTTPAddress) {
  // The real filter: nothing allowed besides public addresses.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://example.com/a.png", "unsupported url scheme"},
      {"example.com/a.png", "unsupported url scheme"},
      {"http://user@example.com/a.png", "url user info is not allowed"},
      {"http://@example.com/a.png", "url user info is not allowed"},
      {"http://LOCALHOST/a.png", "url host is not allowed"},
      {"http://foo.localhost/a.png", "url host is not allowed"},
      {"http://10.0.0.5/a.png", "url host is not allowed"},
      {"http://127.0.0.1/a.png", "url host is not allowed"},
      {"http://[::1]/a.png", "url host is not allowed"},
      {"http://[fe80::1]/a.png", "url host is not allowed"},
      {"http://[::ffff:192.168.1.1]/a.png", "url host is not allowed"},
      {"http://100.64.0.1/a.png", "url host is not allowed"},
      {"http://169.254.169.254/latest", "url host is not allowed"},
      {"http:///a.png", "url host required"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.url);
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.url;
    // The relay has to refuse the same list as the stored fetch. Its body is searched as text,
    // since Get does not parse the reply.
    auto p = Proxy(c.url);
    EXPECT_EQ(p.status, 400) << c.url;
    EXPECT_NE(p.body.find(c.error), std::string::npos) << c.url << " " << p.body;
  }
  EXPECT_EQ(Call("POST", "/api/assets/upload-url", {{"url", ""}}).body.value("error", ""), "url required");
  EXPECT_EQ(Get("/api/assets/proxy").status, 400);
}

TEST_F(RemoteAssetsTest, FollowsFourRedirectsAndEachHopIsChecked) {
  Allow();
  FakeEndpoint server([](const FakeRequest& r, FakeConnection& c) {
    // /hop/N/M redirects N more times, then serves M bytes of image.
    int left = 0;
    // "/hop/4" passes through 3, 2 and 1 to "/hop/0", which makes four redirects and five
    // requests. A count of 0 fails the second condition and falls through to the image at the end.
    if (std::sscanf(r.target.c_str(), "/hop/%d", &left) == 1 && left > 0) {
      // The Location has no host, so following it also needs the new target to be resolved against
      // the current URL.
      c.Reply(302, "", "", {{"Location", "/hop/" + std::to_string(left - 1)}});
    } else if (r.target == "/private") {
      c.Reply(302, "", "", {{"Location", "http://10.1.2.3/x.png"}});
    } else if (r.target == "/loop") {
      // This address is loopback too, but it is not the one that Allow names. The hop must be
      // refused although the first request went to an allowed host.
      c.Reply(302, "", "", {{"Location", "http://127.0.0.2:" + std::to_string(8) + "/x.png"}});
    } else {
      c.Reply(200, "image/gif", "GIF89a");
    }
  });
  auto four = Fetch(server.URL("/hop/4"), "d1");
  ASSERT_EQ(four.status, 200) << four.body;
  const std::string file = FileOf(four.body.value("url", ""));
  EXPECT_TRUE(file.ends_with("-remote.gif")) << file;  // from the Content-Type of the final reply
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::AssetsDir() / file), "GIF89a");
  EXPECT_EQ(Refs(file), std::vector<std::string>{"d1"});

  // One redirect more than the chain above, and the fetch gives up before the image. No document
  // is passed, since nothing is stored.
  auto five = Fetch(server.URL("/hop/5"));
  EXPECT_EQ(five.status, 400);
  EXPECT_NE(five.body.value("error", "").find("too many redirects"), std::string::npos) << five.body;
  EXPECT_TRUE(five.body.value("error", "").starts_with("fetch url failed: ")) << five.body;

  for (const char* path : {"/private", "/loop"}) {
    auto r = Fetch(server.URL(path));
    EXPECT_NE(r.body.value("error", "").find("url host is not allowed"), std::string::npos) << path << r.body;
  }
  EXPECT_EQ(Proxy(server.URL("/hop/5")).body.find("failed to fetch") != std::string::npos, true);
}

TEST_F(RemoteAssetsTest, ExactlyTwentyMebibytesPass) {
  Allow();
  // Built from the constant that the limit uses, so the test keeps sitting on the boundary when
  // that number changes.
  const std::string limit(kRemoteAssetMaxBytes, 'a');
  // The handler refers to limit instead of copying it. Locals are destroyed in reverse order, so
  // limit has to stay declared before the server.
  FakeEndpoint server([&](const FakeRequest& r, FakeConnection& c) {
    const std::string body = r.target == "/over.png" ? limit + "b" : limit;
    c.Reply(200, "image/png", body);
  });
  auto ok = Fetch(server.URL("/exact.png"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(std::filesystem::file_size(filesys::AssetsDir() / FileOf(ok.body.value("url", ""))), kRemoteAssetMaxBytes);
  auto relayed = Proxy(server.URL("/exact.png"));
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body.size(), kRemoteAssetMaxBytes);
  EXPECT_EQ(relayed.Header("Content-Type"), "image/png");
  EXPECT_EQ(relayed.Header("X-Content-Type-Options"), "nosniff");

  // Counts the directory entries; the empty braces make the end iterator. An equal count after the
  // refused fetch shows that no partial file stayed behind in the folder.
  const auto before = std::distance(std::filesystem::directory_iterator(filesys::AssetsDir()), {});
  auto over = Fetch(server.URL("/over.png"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body.value("error", ""), "remote asset too large");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(filesys::AssetsDir()), {}), before);
  auto over_proxy = Proxy(server.URL("/over.png"));
  EXPECT_EQ(over_proxy.status, 400);
  EXPECT_NE(over_proxy.body.find("remote asset too large"), std::string::npos);
}

TEST_F(RemoteAssetsTest, ProxyRelaysOnlyMediaAndIgnoresEnvironmentProxies) {
  Allow();
  FakeEndpoint decoy([](const FakeRequest&, FakeConnection& c) { c.Reply(200, "image/png", "from the proxy"); });
  tarnwick::testing::ScopedEnv http_proxy("http_proxy", decoy.URL());
  tarnwick::testing::ScopedEnv all_proxy("ALL_PROXY", decoy.URL());
  // A no_proxy value covering loopback would keep requests away from the decoy by itself, and the
  // test would pass without showing anything. Both spellings are therefore taken out of play.
  tarnwick::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  tarnwick::testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  FakeEndpoint server([](const FakeRequest& r, FakeConnection& c) {
    if (r.target.starts_with("/page")) c.Reply(200, "text/html", "<script>alert(1)</script>");
    else if (r.target == "/svg") c.Reply(200, "image/svg+xml", "<svg/>");
    else if (r.target == "/missing") c.Reply(404, "image/png", "");
    else c.Reply(200, "audio/ogg; codecs=opus", "OggS");
  });
  // The type keeps its codecs parameter, so the relay has to judge the media type without being
  // confused by what follows the semicolon, and pass the header on whole.
  auto audio = Proxy(server.URL("/a"));
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body, "OggS");
  EXPECT_EQ(audio.Header("Content-Type"), "audio/ogg; codecs=opus");
  // An SVG counts as an image but can carry script, so it is relayed under the sandbox policy
  // instead of being refused.
  EXPECT_NE(Proxy(server.URL("/svg")).Header("Content-Security-Policy").find("sandbox"), std::string::npos);
  auto page = Proxy(server.URL("/page"));
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("unsupported content type"), std::string::npos);
  // The 404 is labelled as an image, so the refusal can come only from the status and not from the
  // type check.
  auto missing = Proxy(server.URL("/missing"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("failed to fetch"), std::string::npos);
  // Had a relay gone through the environment's proxy, its request would be recorded here.
  EXPECT_TRUE(decoy.Requests().empty());

  // The fetch into the assets takes any type: it is served safely later.
  auto stored = Fetch(server.URL("/page.html"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(Get(stored.body.value("url", "")).Header("Content-Disposition").starts_with("attachment"));
  auto status = Fetch(server.URL("/missing"));
  EXPECT_EQ(status.body.value("error", ""), "fetch url failed with status 404");
}

}  // namespace
}  // namespace tarnwick::api::testing
