// Card content from selections over real HTTP: note selections as text and as pictures
// taken by the real headless browser, and the occlusion scan of a PDF made here.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include <leptonica/allheaders.h>

#include "api/exchange/export_pdf.h"
#include "core/base64.h"
#include "filesys/json_store.h"
#include "ocr/ocr_image.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;

class CardCaptureTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    tarnwick::testing::UseBuiltEngine();
  }
  // A note imported from Markdown; its id and its top-level block ids.
  std::pair<std::string, std::vector<std::string>> Note(const std::string& markdown) {
    auto r = Call("POST", "/api/import/markdown", {{"markdown", markdown}, {"title", "note"}});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.body["doc"].value("id", "");
    std::vector<std::string> blocks;
    // The ids come from the stored document, in document order, and not from the import reply. If
    // the document cannot be read the list stays empty, which the callers catch by asserting its
    // size first.
    if (auto doc = filesys::ReadDocument(id)) {
      for (const auto& b : doc->Children) blocks.push_back(b.ID);
    }
    return {id, blocks};
  }
  Reply Resolve(const core::Json& body) { return Call("POST", "/api/cards/note-selection/resolve", body); }
};

TEST_F(CardCaptureTest, TextSelectionsAnswerTheirTextAndBadRequestsTheirErrors) {
  auto [id, blocks] = Note("First   para\n\n- item\n\n  ```\n  x = 1\n  ```\n\nSecond\n");
  // The indented fence belongs to the list item, so the source makes three top-level blocks:
  // paragraph, list, paragraph.
  ASSERT_EQ(blocks.size(), 3u);
  // The id is sent with spaces around it and must still be found. In the answer the run of three
  // spaces in the text has become one.
  auto one = Resolve({{"docId", " " + id + " "}, {"blockIds", {blocks[0]}}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, (core::Json{{"ok", true}, {"mode", "text"}, {"content", "First para"}, {"excerpt", "First para"},
                                  {"blockType", "paragraph"}}));
  // A list item whose child is code still answers text; the code is in the excerpt.
  auto multi = Resolve({{"docId", id}, {"blockIds", {blocks[1], "", blocks[1], "missing", blocks[2]}}});
  ASSERT_EQ(multi.status, 200) << multi.body;
  EXPECT_EQ(multi.body["mode"], "text");
  EXPECT_EQ(multi.body["blockType"], "multi");
  // The empty id, the repeated one and the unknown one are dropped without an error. The list
  // therefore appears once, followed by the second paragraph, and two remaining blocks make the
  // type "multi".
  EXPECT_EQ(multi.body["content"], "item\nx = 1\nSecond");
  // The client's own text is preferred, normalised.
  auto chosen = Resolve({{"docId", id}, {"blockIds", {blocks[0]}}, {"selectedText", " one\r\n\r\n  two  "}});
  // CRLF becomes LF and the spaces around each line go, but the blank line between the two stays.
  // The text differs from the block's "First para", which shows that the client's version was
  // used.
  EXPECT_EQ(chosen.body["excerpt"], "one\n\ntwo");

  // The rows separate the kinds of refusal: a missing or blank document id is 400 and an id with
  // no document is 404, including one shaped like a path. Ids that match no block count as none
  // given, while a value that is not a list gets its own message.
  struct Case {
    core::Json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"blockIds", {blocks[0]}}}, 400, "docId is required"},
      {{{"docId", "   "}, {"blockIds", {blocks[0]}}}, 400, "docId is required"},
      {{{"docId", "20200101000000-nothere"}, {"blockIds", {blocks[0]}}}, 404, "document not found"},
      {{{"docId", "../../etc/passwd"}, {"blockIds", {blocks[0]}}}, 404, "document not found"},
      {{{"docId", id}, {"blockIds", {"", "nope"}}}, 400, "blockIds is required"},
      {{{"docId", id}}, 400, "blockIds is required"},
      {{{"docId", id}, {"blockIds", 5}}, 400, "blockIds must be a list of strings"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The whole reply is compared, so an extra field in an error answer would fail as well.
    EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", c.error}})) << c.body;
  }
}

// An empty path means that no browser was found. The picture test then skips instead of failing.
bool HaveBrowser() { return !resolveBrowserExecutablePath().empty(); }

TEST_F(CardCaptureTest, ASelectionWithCodeIsPhotographedAndLeavesNoProfileBehind) {
  if (!HaveBrowser()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  TempDir tmp;
  // Temporary files are steered into a directory that starts out empty, so whatever the browser
  // leaves behind can be counted at the end. The variable is released before the directory goes,
  // as it is declared after it.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto [id, blocks] = Note("Capital cities of Europe\n\n```\nParis = France\n```\n");
  ASSERT_EQ(blocks.size(), 2u);
  tarnwick::testing::HttpRequest req;
  req.method = "POST";
  req.target = "/api/cards/note-selection/resolve";
  req.headers = {{"Content-Type", "application/json"}};
  // The base URL ends in three slashes, and the request must succeed all the same. The code block
  // among the chosen blocks is what turns the answer into a picture.
  req.body = core::EncodeJSON(core::Json{{"docId", id}, {"blockIds", blocks}, {"baseUrl", "http://127.0.0.1:9///"}});
  // The request is sent directly instead of through Call so that it can have a timeout of 60
  // seconds, as starting a browser and rendering may be slow.
  auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req, std::chrono::seconds(60));
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto body = core::Json::parse(resp.body);
  EXPECT_EQ(body["mode"], "image");
  EXPECT_EQ(body["blockType"], "multi");
  EXPECT_EQ(body["excerpt"], "Capital cities of Europe\nParis = France");
  EXPECT_FALSE(body.contains("content"));
  const std::string data = body.value("imageData", "");
  ASSERT_TRUE(data.starts_with("data:image/png;base64,"));
  // The prefix asserted above is 22 characters long, so this decodes exactly what follows the
  // comma. The strict decoder yields nothing on malformed input, which the next check would
  // report.
  auto png = core::Base64DecodeStrict(data.substr(22));
  ASSERT_TRUE(png);
  auto pix = ocr::decodeOCRImageBytes(*png);
  ASSERT_TRUE(pix);
  const int w = pixGetWidth(pix->get()), h = pixGetHeight(pix->get());
  // The width is fixed at 760 pixels, while the height depends on the content. The reported sizes
  // are checked against the decoded picture, not just against each other.
  EXPECT_EQ(body["imageWidth"], 760);
  EXPECT_EQ(w, body.value("imageWidth", 0));
  EXPECT_EQ(h, body.value("imageHeight", 0));
  EXPECT_GT(h, 100);
  // The text is drawn: plenty of dark pixels, and not only at the edges.
  ocr::decodedImage grey(pixConvertTo8(pix->get(), 0));
  ASSERT_TRUE(grey);
  int dark = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      l_uint32 v = 255;
      pixGetPixel(grey.get(), x, y, &v);
      // After the conversion to 8 bits 0 is black and 255 white, so values below 100 are the
      // strokes of dark text.
      if (v < 100) ++dark;
    }
  }
  EXPECT_GT(dark, 300) << "the picture is blank";
  // The distance from the directory's iterator to the end iterator is the number of entries, and
  // it must be zero.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0)
      << "the browser's profile was left behind";
}

TEST_F(CardCaptureTest, WithoutABrowserTheImageRequestSaysSo) {
  TempDir empty;
  // The variables that could point to an installed browser are cleared and PATH names an empty
  // directory. The lookup then has to fail even on a machine that has one.
  ScopedEnv chrome("CHROME_PATH", std::nullopt), edge("EDGE_PATH", std::nullopt), local("LOCALAPPDATA", std::nullopt),
      programs("ProgramFiles", std::nullopt), programs86("ProgramFiles(x86)", std::nullopt),
      path("PATH", empty.path().string());
  // A table needs a picture just as code does, so this single block is enough to reach the browser
  // lookup.
  auto [id, blocks] = Note("| a |\n|---|\n| 1 |\n");
  ASSERT_EQ(blocks.size(), 1u);
  auto r = Resolve({{"docId", id}, {"blockIds", blocks}});
  EXPECT_EQ(r.status, 500);
  const std::string text = r.body.value("error", "");
  // Only the start and the end of the message are fixed; what stands between them is left open.
  EXPECT_TRUE(text.starts_with("render note selection image failed: ")) << text;
  EXPECT_TRUE(text.ends_with("; browser not found in PATH or common install locations")) << text;
}

// A page with a light yellow band under a red phrase, and a green word lower down.
tarnwick::testing::RawPage ColouredPage(const std::string& green) {
  tarnwick::testing::RawPage p;
  p.fonts = {{"F0", "Helvetica"}};
  // PDF coordinates start at the lower left, so the band covers x 100 to 320 and y 640 to 660, and
  // the red phrase sits inside it. The fills come to about #ffed66 for the band, #cc1a1a for the
  // phrase and #1a991a for the word. The black line in the middle is there to be ignored.
  p.content = "1 0.93 0.4 rg 100 640 220 20 re f "
              "BT /F0 14 Tf 0.8 0.1 0.1 rg 110 645 Td (Capital city) Tj ET "
              "BT /F0 14 Tf 0 0 0 rg 110 600 Td (plain words) Tj ET "
              "BT /F0 14 Tf 0.1 0.6 0.1 rg 110 500 Td (" + green + ") Tj ET";
  return p;
}

TEST_F(CardCaptureTest, TheOcclusionScanProposesTheBandWithItsPhraseAndTheColouredWords) {
  AddResource("book", "stored.pdf", "");
  // The file must lie under the name made of the resource id and the stored name, "book" and
  // "stored.pdf", for the route to find it.
  tarnwick::testing::WritePDF(filesys::DataDir() / "resources" / "pdf" / "book-stored.pdf",
                              tarnwick::testing::MakeRawPDF({ColouredPage("Rome"), ColouredPage("Oslo")}));
  // Repeated pages and numbers below 1 are dropped, which leaves 2 and then 1. The colours are
  // written in upper case, without a hash, and in the plain form, and are all understood. The band
  // is drawn one step off the colour asked for, so the match cannot be exact.
  auto r = Call("POST", "/api/pdf/book/smart-occlusions/scan",
                {{"pages", {2, 2, 0, -1, 1}}, {"colors", {"#FFEE66", "cc1a1a", "#1a991a"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["ok"], true);
  const auto& cands = r.body["candidates"];
  // Two pages give two candidates each: the band joined with its phrase, and the green word.
  ASSERT_EQ(cands.size(), 4u) << cands;
  // Page 2 first, as asked; within a page from the top down.
  EXPECT_EQ(cands[0]["pageNumber"], 2);
  EXPECT_EQ(cands[0]["id"], "pdf-smart-block-2-1");
  // The phrase matches by its colour and the band by its fill. As one lies on the other, they form
  // a single candidate that names both detectors.
  EXPECT_EQ(cands[0]["detector"], "highlight_block+text_color");
  // This is the requested colour in lower case, not the #ffed66 that was drawn.
  EXPECT_EQ(cands[0]["color"], "#ffee66");
  EXPECT_EQ(cands[0]["text"], "Capital city");
  EXPECT_EQ(cands[0]["rects"].size(), 1u);
  EXPECT_EQ(cands[0]["rects"][0], cands[0]["anchorRect"]);
  EXPECT_EQ(cands[0]["pageWidth"], 612);
  // The upper edge is 640 + 20 in page units, with a tolerance of 2 because the scan need not hit
  // the drawn edge exactly.
  EXPECT_NEAR(cands[0]["anchorRect"]["y2"].get<double>(), 660, 2);
  EXPECT_NEAR(cands[0]["anchorRect"]["x1"].get<double>(), 100, 2);
  EXPECT_EQ(cands[1]["pageNumber"], 2);
  EXPECT_EQ(cands[1]["detector"], "text_color");
  EXPECT_EQ(cands[1]["text"], "Oslo");
  EXPECT_EQ(cands[2]["pageNumber"], 1);
  EXPECT_EQ(cands[3]["text"], "Rome");

  // Without colours only saturated text is taken, and no band.
  auto any = Call("POST", "/api/pdf/book/smart-occlusions/scan", {{"pages", {1}}});
  ASSERT_EQ(any.status, 200) << any.body;
  // The red phrase and the green word remain; the black words have no saturation and are left out.
  ASSERT_EQ(any.body["candidates"].size(), 2u) << any.body;
  EXPECT_EQ(any.body["candidates"][0]["text"], "Capital city");
  EXPECT_EQ(any.body["candidates"][0]["detector"], "text_color");

  std::vector<int> thirty_one;
  // One page more than the limit of 30. The document has only two pages, so the refusal must come
  // from the number asked for.
  for (int i = 1; i <= 31; ++i) thirty_one.push_back(i);
  // Distinct colours count, as the scan keeps them: repeats and junk do not.
  std::vector<std::string> colors = {"#000000", "000000", " #000000", "junk"};
  for (int i = 1; i < 63; ++i) colors.push_back(fmt::format("#{:06x}", i));
  std::vector<std::string> too_many = colors;
  too_many.push_back("#ffffff");
  struct Case {
    core::Json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"pages", thirty_one}}, 400, "scan supports at most 30 pages"},
      {{{"pages", {1}}, {"colors", too_many}}, 400, "scan supports at most 64 colors"},
      {{{"pages", {1}}, {"colors", colors}, {"includeHighlightBlocks", false}}, 200, ""},
      {{{"pages", {0, -3}}}, 400, "pages required"},
      {core::Json::object(), 400, "pages required"},
      {{{"pages", {"1"}}}, 400, "pages must be a list of whole numbers"},
      {{{"pages", {1}}, {"tolerance", "x"}}, 400, "tolerance must be a whole number"},
  };
  for (const auto& c : cases) {
    auto bad = Call("POST", "/api/pdf/book/smart-occlusions/scan", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    // A successful reply has no error and reads as an empty string here, so the accepted row can
    // share the loop with the refused ones.
    EXPECT_EQ(bad.body.value("error", ""), c.error) << c.body;
  }
  // A page past the end of an existing document is a failure of the scan, 500, while an unknown
  // document is a 404.
  EXPECT_EQ(Call("POST", "/api/pdf/book/smart-occlusions/scan", {{"pages", {9}}}).status, 500);
  EXPECT_EQ(Call("POST", "/api/pdf/nope/smart-occlusions/scan", {{"pages", {1}}}).status, 404);
}

}  // namespace
}  // namespace tarnwick::api::testing
