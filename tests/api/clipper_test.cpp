// The web-clipper protocol over HTTP, replayed as a browser extension talks it: the key
// gate, the listings in the protocol's keys, a clipped page saved as a document with its
// uploaded images, tags and event; and the clip clean-up on its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "api/exchange/clipper.h"
#include "api/exchange/remote_assets.h"
#include "core/base64.h"
#include "support/fake_endpoint.h"
#include "api/workspace_fixture.h"
#include "core/atomic_write.h"
#include "filesys/assets/asset_store.h"
#include "filesys/clipper_key.h"
#include "filesys/data_dir.h"
#include "filesys/tags.h"
#include "markdown/clip_html.h"
#include "markdown/html_fragment.h"
#include "core/unicode.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using tarnwick::testing::HttpRequest;
using tarnwick::testing::HttpResponse;
using namespace std::chrono_literals;

// The tests act as the extension does: get a key, upload pictures with Resource, post a page with
// Note. They then check the result twice, in the reply and in the workspace read directly through
// filesys. The server, Call, Notebook and the event stream come from WorkspaceTest.
class ClipperTest : public WorkspaceTest {
 protected:
  // Returns the body as it came, for checks on exact text or picture bytes, and takes free
  // headers. Call hands back parsed JSON instead.
  HttpResponse Raw(const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  }
  // Asking for the key creates one when none exists. A test of the unconfigured state must
  // therefore make its requests before calling this.
  std::string Key() {
    auto r = Call("GET", "/api/clipper/key");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("key", "");
  }
  Reply Note(const std::string& key, const core::Json& note) {
    auto r = Raw("POST", "/notes?token=" + key, {{"Content-Type", "application/json"}}, core::EncodeJSON(note));
    // The body stays null when the reply is not JSON, so a caller should check the status first.
    Reply out{r.status, nullptr};
    if (auto j = core::ParseJSON(r.body)) out.body = *j;
    return out;
  }
  // Builds a form with two parts, the JSON props and then the file. The field name is a parameter
  // so that a test can send the file under a wrong one. The part is labelled image/png whatever
  // the bytes are.
  HttpResponse Resource(const std::string& key, const char* field, const std::string& name, const std::string& bytes) {
    const std::string b = "----clipperBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"props\"\r\n\r\n{\"title\":\"x\"}\r\n";
    // The line break before the closing boundary belongs to the boundary, not to the file, so the
    // stored asset equals the bytes passed in.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
            "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Raw("POST", "/resources?token=" + key, {{"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  }
};

TEST_F(ClipperTest, PingNeedsNoKeyAndEveryOtherRouteDoes) {
  auto ping = Raw("GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "JoplinClipperServer");

  // Before any key exists, nothing but the ping is served.
  auto none = Call("GET", "/folders?token=anything");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, (core::Json{{"error", "clipper key is not configured"}}));

  const std::string key = Key();
  ASSERT_EQ(key.size(), 66u);
  std::string upper = key;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The key is trimmed but otherwise compared exactly: upper case fails, and so do 65 of its 66
  // characters. An empty token counts as absent and lets the header decide, while a wrong token is
  // refused even beside a correct header.
  const std::vector<Case> cases = {
      {"/folders?token=" + key, {}, 200},
      {"/folders?token=%20" + key + "%20", {}, 200},
      {"/folders", {{"X-Clipper-Key", "  " + key + " "}}, 200},
      {"/folders?token=", {{"X-Clipper-Key", key}}, 200},
      {"/folders?token=wrong", {{"X-Clipper-Key", key}}, 401},  // the query wins when present
      {"/folders?token=" + upper, {}, 401},
      {"/folders?token=" + key.substr(0, 65), {}, 401},
      {"/folders", {}, 401},
      {"/tags", {}, 401},
      {"/tags/x/notes", {}, 401},
  };
  for (const Case& c : cases) {
    auto r = Raw("GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"invalid clipper key"})") << c.target;
    }
  }
  // The body suits neither route, least of all /resources, which takes a form. A 401 shows that
  // the key is checked before the body is looked at.
  for (const char* target : {"/notes", "/resources"}) {
    auto r = Raw("POST", target, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 401) << target;
  }
}

TEST_F(ClipperTest, KeyFileIsPrivateAndRotationKeepsCreatedAt) {
  auto first = Call("GET", "/api/clipper/key");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["ok"], true);
  // Asking again gives the same key.
  EXPECT_EQ(Call("GET", "/api/clipper/key").body["key"], first.body["key"]);

  const auto path = filesys::DataDir() / "storage" / "clipper-key.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key made long ago: the rotation keeps when the first key was made.
  const std::string old = R"({"key":")" + first.body.value("key", "") +
                          R"(","createdAt":"2020-01-01T00:00:00Z","updatedAt":"2021-01-01T00:00:00Z"})";
  ASSERT_TRUE(core::AtomicWriteFile(path, old, 0600));
  auto rotated = Call("POST", "/api/clipper/key/rotate");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_NE(rotated.body["key"], first.body["key"]);
  EXPECT_EQ(rotated.body["createdAt"], "2020-01-01T00:00:00Z");
  EXPECT_NE(rotated.body["updatedAt"], "2021-01-01T00:00:00Z");
  // The old key is refused at once.
  EXPECT_EQ(Call("GET", "/folders?token=" + first.body.value("key", "")).status, 401);
  EXPECT_EQ(Call("GET", "/folders?token=" + rotated.body.value("key", "")).status, 200);

  // An unusable file counts as no key; a rotation over it starts createdAt anew.
  ASSERT_TRUE(core::AtomicWriteFile(path, "{not json", 0644));
  EXPECT_EQ(Call("GET", "/tags?token=" + rotated.body.value("key", "")).body["error"], "clipper key is not configured");
  auto fresh = Call("POST", "/api/clipper/key/rotate");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body["createdAt"], "2020-01-01T00:00:00Z");
  // Both stamps are equal because nothing of the unreadable file is carried over.
  EXPECT_EQ(fresh.body["createdAt"], fresh.body["updatedAt"]);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key file left readable by others is closed up when it is read.
  ASSERT_TRUE(core::AtomicWriteFile(path, R"({"key":"k1","createdAt":"","updatedAt":""})", 0644));
  EXPECT_EQ(Call("GET", "/folders?token=k1").status, 200);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Eight clients ask at once while no key exists. If two of them each made a key, the later write
// would leave the other client with one that does not work.
TEST_F(ClipperTest, FirstRequestsRacingAllGetTheStoredKey) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed. The index is captured by value because the loop changes it.
    threads.emplace_back([&, i] { got[i] = Call("GET", "/api/clipper/key").body.value("key", ""); });
  }
  for (auto& t : threads) t.join();
  const filesys::LoadedClipperKey stored = filesys::LoadClipperKey();
  ASSERT_TRUE(stored.has_key);
  for (const std::string& k : got) EXPECT_EQ(k, stored.state.Key);
}

TEST_F(ClipperTest, FoldersAndTagsInTheProtocolsKeys) {
  const std::string key = Key();
  const std::string nb = Notebook("Reading");
  ASSERT_TRUE(filesys::CreateTag("Web", "#fff", "", ""));

  auto folders = Call("GET", "/folders?token=" + key);
  ASSERT_EQ(folders.status, 200) << folders.body;
  EXPECT_EQ(folders.body["has_more"], false);
  const core::Json& items = folders.body["items"];
  // The notebook made above, after notebook-1, which the workspace already has.
  ASSERT_EQ(items.size(), 2u) << items;
  EXPECT_EQ(items[0]["id"], "notebook-1");
  EXPECT_EQ(items[1]["id"], nb);
  EXPECT_EQ(items[1]["title"], "Reading");
  EXPECT_EQ(items[1]["parent_id"], "");
  EXPECT_EQ(items[1]["children"], core::Json::array());
  ASSERT_TRUE(items[1]["created_time"].is_number_integer());
  // The bound tells milliseconds from seconds: a current time in seconds is about 1.7 billion and
  // would fail.
  EXPECT_GT(items[1]["created_time"].get<int64_t>(), 1'600'000'000'000);
  for (const char* k : {"updated_time", "user_created_time", "user_updated_time"}) {
    EXPECT_EQ(items[1][k], items[1]["created_time"]) << k;
  }

  auto tags = Call("GET", "/tags?token=" + key);
  ASSERT_EQ(tags.status, 200);
  ASSERT_EQ(tags.body["items"].size(), 1u);
  EXPECT_EQ(tags.body["items"][0]["title"], "Web");
  // Exactly two keys, so nothing else of the stored tag, such as its colour, is passed on.
  EXPECT_EQ(tags.body["items"][0].size(), 2u);
  auto notes = Call("GET", "/tags/" + tags.body["items"][0].value("id", "") + "/notes?token=" + key);
  EXPECT_EQ(notes.body, (core::Json{{"items", core::Json::array()}, {"has_more", false}}));

  // A tags file that cannot be read is reported, not listed as empty.
  ASSERT_TRUE(core::AtomicWriteFile(filesys::TagsPath(), "[{broken"));
  auto broken = Call("GET", "/tags?token=" + key);
  EXPECT_EQ(broken.status, 500);
  // Errors on these routes carry "error" without the "ok" field that the /api replies use.
  EXPECT_TRUE(broken.body.contains("error"));
  EXPECT_FALSE(broken.body.contains("ok"));
}

// An extension's clip of a page: the images first, then the note naming them.
TEST_F(ClipperTest, ClippedPageWithImagesBecomesADocument) {
  const std::string key = Key();
  ASSERT_TRUE(filesys::CreateTag("Existing", "#000", "", ""));
  // Opened before the note is posted, so its event cannot be missed.
  auto stream = OpenStream();

  // The explicit length keeps exactly the 8 signature bytes; with the filler the file is 48 bytes
  // long.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
  auto up = Resource(key, "data", "shot.png", png);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string asset = core::ParseJSON(up.body)->value("id", "");
  ASSERT_FALSE(asset.empty());
  // The id has no slash, so it can be placed straight after /api/assets/.
  EXPECT_EQ(asset.find('/'), std::string::npos);
  auto served = Raw("GET", "/api/assets/" + asset);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);

  // The same file under another field name is refused: the bytes must come in "data".
  EXPECT_EQ(Resource(key, "file", "shot.png", png).status, 400);

  const std::string url = "https://example.org/post";
  // The empty "body" is what lets body_html be used. The title needs trimming, and the tags mix
  // separators, "#" signs and letter case.
  auto r = Note(key, {{"title", "  A post "},
                      {"parent_id", ""},
                      {"source_url", url},
                      {"tags", "existing, #New# ;new"},
                      {"body", ""},
                      {"body_html", "<h2>Intro</h2><p>Read &amp; <a href=\"https://example.org/x\">more <b>here</b></a></p>"
                                    "<script>alert(1)</script><p><img src=\"/api/assets/" + asset +
                                    "\" alt=\"Shot\"></p><ol><li>first</li><li>second</li></ol>"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body.value("id", "");
  EXPECT_EQ(r.body["parent_id"], "notebook-1");
  EXPECT_EQ(r.body["title"], "A post");

  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  const core::Json& p = doc->Properties;
  EXPECT_EQ(p["notebook"], "notebook-1");
  EXPECT_EQ(p["source_url"], url);
  std::vector<std::string> types;
  for (const auto& b : doc->Children) types.push_back(b.Type);
  // The script leaves no block. The paragraph holding just a picture becomes an image, each list
  // item is a block of its own, and the last paragraph is the added link to the source page.
  EXPECT_EQ(types, (std::vector<std::string>{"heading2", "paragraph", "image", "ordered_list", "ordered_list",
                                             "paragraph"}));
  const model::InlineContent& runs = doc->Children[1].Content;
  // The bold part inside the link is flattened, so the link has one text child, "more here".
  ASSERT_EQ(runs.size(), 2u) << core::Json(runs);
  EXPECT_EQ(runs[0]["text"], "Read & ");
  EXPECT_EQ(runs[1]["type"], "link");
  EXPECT_EQ(runs[1]["href"], "https://example.org/x");
  EXPECT_EQ(runs[1]["children"], (core::Json{{{"type", "text"}, {"text", "more here"}}}));
  EXPECT_EQ(doc->Children[2].Properties["image_src"], "/api/assets/" + asset);
  EXPECT_EQ(doc->Children[2].Properties["image_alt"], "Shot");
  EXPECT_EQ(doc->Children.back().Content.back()["href"], url);
  const std::string excerpt = p.value("excerpt", "");
  // The excerpt runs the heading and the paragraph together as plain text.
  EXPECT_TRUE(excerpt.starts_with("Intro Read & more here")) << excerpt;
  EXPECT_EQ(excerpt.find("alert"), std::string::npos);

  // Tags: the existing one matched ignoring case, one new tag for both spellings.
  std::vector<filesys::Tag> tags = filesys::ListTags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].Name, "New");
  EXPECT_EQ(tags[1].Color, "#337ea9");
  // The document stores tag ids, not names.
  EXPECT_EQ(p["tags"], (core::Json{tags[0].ID, tags[1].ID}));

  // Waits up to five seconds. The text read may hold other events as well, so the loop picks by
  // type.
  const std::string got = stream->ReadUntil("clipper-note-created", 5s);
  bool seen = false;
  for (const core::Json& e : Events(got)) {
    if (e.value("type", "") == "clipper-note-created") {
      seen = true;
      EXPECT_EQ(e["resourceId"], id);
      EXPECT_EQ(e["title"], "A post");
    }
  }
  // Without this the test would pass when no matching event was found.
  EXPECT_TRUE(seen) << got;
}

TEST_F(ClipperTest, AuthCheckTellsWhetherThePastedKeyIsValid) {
  // Must come before Key(), which creates the key.
  EXPECT_EQ(Raw("GET", "/auth/check?token=anything").body, R"({"valid":false})");  // no key yet
  const std::string key = Key();
  std::string upper = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<std::string, bool> cases[] = {
      {"?token=" + key, true},          {"?token=%20" + key + "%20", true}, {"?token=" + upper, false},
      {"?token=" + key.substr(1), false}, {"?token=", false},               {"", false},
  };
  // The status is 200 either way; only the body tells whether the key is valid. A missing token
  // gives false, not an error.
  for (const auto& [query, valid] : cases) {
    auto r = Raw("GET", "/auth/check" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, valid ? R"({"valid":true})" : R"({"valid":false})") << query;
  }
  // No approval prompt exists for the programmatic handshake: the key is to be pasted.
  auto auth = Raw("POST", "/auth", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(auth.status, 403);
  auto reply = core::ParseJSON(auth.body);
  ASSERT_TRUE(reply) << auth.body;
  EXPECT_NE(reply->value("error", "").find("clipper key"), std::string::npos) << auth.body;
}

// A page as the public extension sends it: HTML with inline, relative and uploaded
// pictures, a table and code holding backticks.
TEST_F(ClipperTest, AClipAsTheExtensionSendsItKeepsItsPicturesAndBlocks) {
  const std::string key = Key();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, 'i');
  const std::string gif = "GIF89a" + std::string(20, 'g');
  // The literal contains NUL bytes, so its length of 16 is given. Without it the string would end
  // after the first five bytes.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(8, 'w');
  auto up = Resource(key, "data", "up.png", png);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string uploaded = core::ParseJSON(up.body)->value("id", "");

  // The page's server is local: loopback is let through for this test only.
  SetRemoteAssetAllowedAddressesForTest({"127.0.0.1"});
  // The allowance lives outside the fixture. The destructor takes it back on every way out,
  // including the early return of a failed ASSERT.
  struct Reset {
    ~Reset() { SetRemoteAssetAllowedAddressesForTest({}); }
  } reset;
  tarnwick::testing::FakeEndpoint page([&](const tarnwick::testing::FakeRequest& r, tarnwick::testing::FakeConnection& c) {
    // Serves one picture and answers 404 to the rest, so the relative image is stored only if its
    // address was resolved correctly.
    if (r.target == "/img/pic.gif") c.Reply(200, "image/gif", gif);
    else c.Reply(404, "text/plain", "no");
  });

  // The first four pictures each arrive by a different road. The "gone:" paragraph holds three
  // that must be dropped: an unknown upload, data declared as text/html, and data declared as
  // image/png that holds "<svg/>".
  const std::string html =
      "<h1>Post</h1>"
      "<p><img src=\"data:image/png;base64," + core::Base64Encode(png) + "\" alt=\"inline\"></p>"
      "<p><img src=\"/img/pic.gif\" alt=\"relative\"></p>"
      "<p><img src=\":/" + uploaded + "\" alt=\"uploaded\"></p>"
      "<p><img src=\"data:image/webp;base64," + core::Base64Encode(webp) + "\" alt=\"webp\"></p>"
      "<p>gone:<img src=\":/nosuch.png\"><img src=\"data:text/html;base64,PHNjcmlwdD4=\">"
      "<img src=\"data:image/png;base64," + core::Base64Encode("<svg/>") + "\"></p>"
      "<table><tr><th>k</th><th>v</th></tr><tr><td>a|b</td><td><code>x`y</code></td></tr></table>"
      "<pre><code>echo `date`\nlet s = \"```\";</code></pre>"
      "<p>Run <code>a`b</code> now</p>";
  // "/img/pic.gif" starts at the root, so against base_url it resolves to the path the local
  // server answers, not to one below /post/.
  auto r = Note(key, {{"title", "Post"}, {"source_url", page.URL("/post/1")}, {"base_url", page.URL("/post/")},
                      {"body", ""}, {"body_html", html}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = filesys::ReadDocument(r.body.value("id", ""));
  ASSERT_TRUE(doc);
  std::vector<std::string> types;
  for (const auto& b : doc->Children) types.push_back(b.Type);
  // The HTML gives nine of these blocks; the tenth paragraph follows them. Pictures sit at 1 to 4,
  // then the "gone:" text at 5, the table at 6, the code at 7 and the inline code at 8.
  EXPECT_EQ(types, (std::vector<std::string>{"heading1", "image", "image", "image", "image", "paragraph", "table",
                                             "code", "paragraph", "paragraph"}));
  ASSERT_EQ(types.size(), 10u);

  // Every picture is an asset of this workspace, holding the bytes it was sent as.
  const std::pair<const char*, std::string> pictures[] = {{"inline", png}, {"relative", gif}, {"uploaded", png},
                                                          {"webp", webp}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Offset by one for the heading.
    const model::Block& img = doc->Children[i + 1];
    EXPECT_EQ(img.Properties.value("image_alt", ""), pictures[i].first);
    const std::string src = img.Properties.value("image_src", "");
    ASSERT_TRUE(src.starts_with("/api/assets/")) << src;
    EXPECT_EQ(Raw("GET", src).body, pictures[i].second) << src;
  }
  // The stored pictures belong to the clip in the manifest.
  const filesys::AssetManifest manifest = filesys::LoadManifest();
  // The inline and the uploaded picture have the same bytes yet count separately, so equal content
  // is not merged here.
  ASSERT_EQ(filesys::ManifestEntries(manifest).size(), 4u);
  for (const filesys::AssetEntry& e : filesys::ManifestEntries(manifest)) {
    // This includes the picture uploaded before the note existed, which gains its reference when
    // the note is saved.
    EXPECT_EQ(filesys::EntryRefs(e), std::vector<std::string>{doc->ID}) << e.Filename;
  }
  EXPECT_EQ(doc->Children[5].Content, (model::InlineContent{core::Json{{"type", "text"}, {"text", "gone:"}}}));

  // Row 0 is the header. The "|" in the cell must not split it into two, and the cell is decoded
  // before comparing because it may be stored as a character reference.
  const core::Json& cells = doc->Children[6].Properties["table_data"];
  ASSERT_EQ(cells.size(), 2u) << cells;
  ASSERT_EQ(cells[1].size(), 2u) << cells;
  EXPECT_EQ(markdown::DecodeHTMLCharacterReferences(cells[1][0].get<std::string>()), "a|b") << cells;
  EXPECT_EQ(cells[1][1], "<code>x`y</code>") << cells;
  // The code itself contains three backticks, which must not end the block early.
  EXPECT_EQ(core::Json(doc->Children[7].Content)[0].value("text", ""), "echo `date`\nlet s = \"```\";");
  const core::Json code_para(doc->Children[8].Content);
  // "Run ", the code and " now". The backtick inside the code must not close it.
  ASSERT_EQ(code_para.size(), 3u) << code_para;
  EXPECT_EQ(code_para[1]["text"], "a`b") << code_para;
  EXPECT_EQ(code_para[1], (core::Json{{"type", "code"}, {"text", "a`b"}}));
}

TEST_F(ClipperTest, NoteTargetsBodiesAndRefusals) {
  const std::string key = Key();
  const std::string nb = Notebook("Kept");
  struct Case {
    std::string parent;
    std::string want;
  };
  // An unknown name, an empty one and a path all fall back to notebook-1; a real id is accepted
  // with blanks around it.
  for (const Case& c : std::vector<Case>{{"inbox", "notebook-1"}, {"", "notebook-1"},
                                         {"../etc", "notebook-1"}, {" " + nb + " ", nb}}) {
    auto r = Note(key, {{"parent_id", c.parent}, {"body", "text"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["parent_id"], c.want) << c.parent;
    // The stored document is checked as well as the reply.
    EXPECT_EQ(filesys::ReadDocument(r.body.value("id", ""))->Properties["notebook"], c.want);
  }

  // A "body" that is present is read as Markdown even when HTML comes along.
  auto md = Note(key, {{"body", "# Kept"}, {"body_html", "<p>ignored</p>"}});
  ASSERT_EQ(md.status, 200);
  // A note without a title gets this default.
  EXPECT_EQ(md.body["title"], "网页剪藏");
  auto doc = filesys::ReadDocument(md.body.value("id", ""));
  ASSERT_EQ(doc->Children.size(), 1u);
  EXPECT_EQ(doc->Children[0].Type, "heading1");
  // With no tags given the property is left out, whereas a missing source_url is stored as an
  // empty string.
  EXPECT_FALSE(doc->Properties.contains("tags"));
  EXPECT_EQ(doc->Properties["source_url"], "");

  // Nothing at all gives one empty paragraph.
  auto empty = Note(key, core::Json::object());
  ASSERT_EQ(empty.status, 200);
  doc = filesys::ReadDocument(empty.body.value("id", ""));
  ASSERT_EQ(doc->Children.size(), 1u);
  EXPECT_EQ(doc->Children[0].Type, "paragraph");

  const std::size_t before = filesys::ListDocuments().size();
  std::string deep;
  // Valid JSON whose HTML is nested 2000 levels deep, so it is the depth that gets refused.
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  // The others are cut-off JSON, an array where an object is needed, and a title of the wrong
  // type.
  for (const std::string& body : {std::string("{"), std::string("[]"), std::string(R"({"title": 5})"),
                                  core::EncodeJSON(core::Json{{"body_html", deep}})}) {
    auto r = Raw("POST", "/notes?token=" + key, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    auto j = core::ParseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    EXPECT_EQ(j->size(), 1u);
    EXPECT_TRUE(j->contains("error"));
  }
  // A refused note must leave no document behind.
  EXPECT_EQ(filesys::ListDocuments().size(), before);
}

// Every address a document may store, wherever it comes from, after character
// references in it are decoded: the stored link and image addresses of a document.
void collectAddresses(const core::Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if ((it.key() == "href" || it.key() == "src" || it.key() == "image_src") && it->is_string()) {
        out.push_back(it->get<std::string>());
      }
      // Goes on into every value, including the addresses just collected, so links inside children
      // and properties are found at any depth.
      collectAddresses(*it, out);
    }
  } else if (v.is_array()) {
    for (const core::Json& x : v) collectAddresses(x, out);
  } else if (v.is_string()) {
    // Markup kept as a string: a table cell.
    for (std::string& a : markdown::HTMLAddressAttributes(v.get_ref<const std::string&>())) out.push_back(std::move(a));
  }
}

// True when the text names a script address, however it is spelled: references decoded
// (twice over), blanks and control characters dropped, letter case ignored.
bool namesScript(std::string s) {
  // Two rounds undo double escaping: "&amp;#106;" becomes "&#106;" and then "j".
  for (int i = 0; i < 2; ++i) s = markdown::DecodeHTMLCharacterReferences(s);
  std::string squeezed;
  for (char c : s) {
    // Turns "java\tscript:" into "javascript:". The cast matters: where char is signed, bytes
    // above 0x7F would be negative and wrongly dropped.
    if (static_cast<unsigned char>(c) > 0x20) squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return squeezed.find("javascript:") != std::string::npos;
}

// A script address is refused on every road into a document: Markdown import, a clipped
// body, clipped HTML, and anchors left in text runs. Asset addresses are paths that must
// stay inside the assets.
TEST_F(ClipperTest, ScriptAddressesAreRefusedOnEveryRoad) {
  const std::string key = Key();
  const std::vector<std::string> script = {
      "javascript:alert(1)",      "&#106;avascript:alert(1)", "&#x6A;avascript:alert(1)", "JaVaScRiPt:alert(1)",
      "java\tscript:alert(1)",    " \x01javascript:alert(1)", "java\x01script:alert(1)",  "jav&#x09;ascript:alert(1)",
      "javascript&colon;alert(1)"};
  // kept says whether the address must turn up, unchanged, on every road.
  struct Row {
    std::string address;
    bool kept;
  };
  std::vector<Row> rows;
  for (const std::string& a : script) rows.push_back({a, false});
  rows.push_back({"/api/assets/../x", false});
  // The percent-encoded form of "..".
  rows.push_back({"/api/assets/%2e%2E/documents", false});
  rows.push_back({"/api/assets/a/&#46;&#46;/&#46;&#46;/x", false});
  // The one good address guards the test itself: if collectAddresses found nothing, the refused
  // rows would pass, but this one would fail.
  rows.push_back({"/api/assets/a.png", true});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const std::string& a = row.address;
    // The position is the road number in the messages: 0 is the Markdown import, 1 to 3 are the
    // clipped notes and 4 is the text run.
    std::vector<model::Block> docs;
    // Markdown import.
    auto r = Call("POST", "/api/import/markdown",
                  {{"markdown", "[x](" + a + ") ![i](" + a + ")\n\n![alone](" + a + ")\n\n| c |\n| --- |\n| [y](" + a + ") |\n"}});
    ASSERT_EQ(r.status, 200) << r.body;
    docs.push_back(*filesys::ReadDocument(r.body["doc"].value("id", "")));
    // A clipped body, its anchors plain and written with references so that they survive
    // the clean-up as text, and clipped HTML.
    const std::string quoted = "&amp;lt;a href=&amp;quot;" + a + "&amp;quot;&amp;gt;z&amp;lt;/a&amp;gt;";
    for (const core::Json& note : {core::Json{{"body", "<a href=\"" + a + "\">x</a> <img src=\"" + a + "\"> **b**"}},
                                   core::Json{{"body", quoted + " **b** " + quoted}},
                                   core::Json{{"body_html", "<p><a href=\"" + a + "\">x</a> <b>b</b> &lt;a href=\"" + a +
                                                                "\"&gt;y&lt;/a&gt; <img src=\"" + a + "\"></p>"}}}) {
      auto n = Note(key, note);
      ASSERT_EQ(n.status, 200) << n.body << note;
      docs.push_back(*filesys::ReadDocument(n.body.value("id", "")));
    }
    // Anchors left in a text run.
    model::Block b;
    // This block is built in memory and not saved; first is the list of runs, second tells whether
    // they changed.
    b.Content = hydrateInlineLinks({core::Json{{"type", "text"}, {"text", "see <a href=\"" + a + "\">x</a>"}}}).first;
    docs.push_back(b);

    for (std::size_t i = 0; i < docs.size(); ++i) {
      // The addresses are taken from the JSON form of the block, which covers links, images and
      // table cells alike.
      std::vector<std::string> addresses;
      collectAddresses(core::Json(model::BlockToJSON(docs[i])), addresses);
      for (const std::string& stored : addresses) {
        EXPECT_FALSE(namesScript(stored)) << "road " << i << ": " << stored;
        EXPECT_EQ(stored.find(".."), std::string::npos) << "road " << i << ": " << stored;
        EXPECT_EQ(core::ToLower(stored).find("%2e"), std::string::npos) << "road " << i << ": " << stored;
        EXPECT_EQ(stored.find("&#46;"), std::string::npos) << "road " << i << ": " << stored;
      }
      // An exact match, so a good address must not be rewritten on the way.
      const bool kept = std::find(addresses.begin(), addresses.end(), a) != addresses.end();
      if (row.kept) EXPECT_TRUE(kept) << "road " << i << ": " << core::Json(model::BlockToJSON(docs[i]));
    }
  }
}

TEST(ClipCleanUp, NormalizeClipMarkdown) {
  const std::string u = "https://site.test/a";
  struct Case {
    std::string body, url, want;
  };
  // An anchor without a label shows its address, and one around a picture gives way to the
  // picture, with brackets in its alt text escaped. When url is given, a line naming the source is
  // rewritten to a standard link. Otherwise one is appended, unless the address already occurs in
  // the text: "see " + u + "?q" stays as it is, while "出处: none" gets the extra line because it
  // holds no address.
  const std::vector<Case> cases = {
      {R"(<a href=" x ">Read <b>more</b></a>)", "", "[Read more](x)"},
      {R"(<a name="n">plain <i>text</i></a>)", "", "plain text"},
      {R"(<a href="x"></a>)", "", "[x](x)"},
      {R"(<a href="l"><img src="i.png" alt="A [1]"></a>)", "", R"(![A \[1\]](i.png))"},
      // Addresses a document may not store leave the label and drop the image.
      {R"(<a href="/x">Read</a> <a href="&amp;#106;avascript:x">it</a>)", "", "Read it"},
      {R"(<a href="/l"><img src="/i.png" alt="A"></a>x<img src="javascript:x">)", "", "x"},
      {R"(x<img alt="no src">y)", "", "xy"},
      {"<p>one</p><p>two</p>", "", "one\n\ntwo"},
      {"a<br>b<BR />c", "", "a\nb\nc"},
      {"a\r\n\r\n\r\n\r\n\r\nb", "", "a\n\nb"},
      {"a&nbsp;b &lt;i&gt;", "", "a b"},
      {"> Source: " + u + ".", u, "来源：[打开网页](" + u + ")"},
      {"原文：[here](" + u + ")", u, "原文链接：[打开网页](" + u + ")"},
      {"text", u, "text\n\n原文链接：[打开网页](" + u + ")"},
      {"see " + u + "?q", u, "see " + u + "?q"},
      {"", u, "原文链接：[打开网页](" + u + ")"},
      {"出处: none", u, "出处: none\n\n原文链接：[打开网页](" + u + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeClipMarkdown(c.body, c.url), c.want) << c.body;
}

TEST(ClipCleanUp, AnchorsLeftInTextRunsBecomeLinks) {
  const model::InlineContent runs = {
      core::Json{{"type", "text"}, {"text", "see <A href='https://e.org'>the <b>site</b></a> &amp; <a>bare</a><a href=''></a>"},
                 {"marks", "bold"}},
      core::Json{{"type", "text"}, {"text", "no anchor <abbr>"}},
  };
  auto [out, changed] = hydrateInlineLinks(runs);
  EXPECT_TRUE(changed);
  // The first run splits into four: text, a link with its bold part flattened, the decoded " & ",
  // and the label of the anchor that has no href. The anchor with neither address nor label
  // vanishes, and the marks of the split run are not carried over. The second run stays whole,
  // since <abbr> only begins like an anchor.
  const core::Json want = core::Json::array({
      {{"type", "text"}, {"text", "see "}},
      {{"type", "link"}, {"href", "https://e.org"}, {"children", {{{"type", "text"}, {"text", "the site"}}}}},
      {{"type", "text"}, {"text", " & "}},
      {{"type", "text"}, {"text", "bare"}},
      runs[1],
  });
  EXPECT_EQ(core::Json(out), want);
  // With nothing to convert, the flag is false.
  EXPECT_FALSE(hydrateInlineLinks({runs[1]}).second);

  // Children are walked too.
  std::vector<model::Block> blocks(1);
  blocks[0].Children.resize(1);
  blocks[0].Children[0].Content = {runs[0]};
  EXPECT_TRUE(hydrateClipInlineLinks(blocks));
  // The same four pieces the first run gave above, this time changed in place.
  EXPECT_EQ(blocks[0].Children[0].Content.size(), 4u);
}

TEST(ClipCleanUp, TagsAndExcerpt) {
  // The wide comma and the line end separate too. "b" is dropped as a repeat of "B", whose
  // spelling came first, and "##" is empty once its signs are removed.
  EXPECT_EQ(splitClipTags("a, #B ;b，c\t\n##"), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(makeExcerpt("# T\n\n![pic](/i.png) *x* `y`"), "T x y");
  // Exactly at the limit of 180, so it is neither cut nor marked.
  const std::string c180(180, 'x');
  EXPECT_EQ(makeExcerpt(c180), c180);
  // 181 characters of three bytes each in UTF-8, or 543 bytes. The limit counts characters, so
  // just the last one is cut and "..." is added.
  std::string han;
  for (int i = 0; i < 181; ++i) han += "字";
  std::string cut;
  for (int i = 0; i < 180; ++i) cut += "字";
  EXPECT_EQ(makeExcerpt(han), cut + "...");
}

}  // namespace
}  // namespace tarnwick::api
