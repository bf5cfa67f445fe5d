// The viewer-state routes and their revision check, the tag search over all PDFs'
// annotations, the image routes, and the migration of inline annotation images tied to
// the outcome of the state save (commit keeps shared global assets, rollback keeps the
// stored images).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/workspace_fixture.h"
#include "core/base64.h"
#include "core/hash.h"
#include "filesys/assets/asset_store.h"
#include "filesys/pdf/pdf_images.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "filesys/tags.h"
#include "trash/moves.h"
#include "trash/tags.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
namespace fs = std::filesystem;

// A 2x3 PNG.
const std::string kPNG64 = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAADklEQVR4nGNoAAMGFAoAXpUJAdY1eq0AAAAASUVORK5CYII=";

// Fixture for a workspace holding one stored PDF, pdf1. Tests write through the HTTP routes with a
// base revision, then check the reply against what lies on disk, in the index or in the asset
// manifest. Base() must be read again after a successful save, because the save moves the revision
// on.
class PDFViewerAssetsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // Each test makes the id pdf1 anew, so a state still cached from an earlier test in the same
    // process could be taken for this one's.
    filesys::invalidatePDFStateReadCache("");
    id_ = MakePDF("pdf1");
  }
  // Adds the catalogue row and a stub file for it. The three names differ on purpose: for pdf1
  // they are "pdf1-name.pdf", "pdf1.pdf" and "pdf1-a.pdf", so a reply shows which one a route
  // used. Another kind, such as "ppt", gives a resource that exists but that the PDF routes must
  // refuse. The function returns a value, so it can use EXPECT but not ASSERT, which needs a void
  // function.
  std::string MakePDF(const std::string& id, const std::string& kind = "pdf") {
    index::Resource r;
    r.ID = id;
    r.Kind = kind;
    r.Name = id + "-name.pdf";
    r.OriginalName = id + ".pdf";
    r.FileName = id + "-a.pdf";
    EXPECT_TRUE(index::CreateResource(r));
    tarnwick::testing::WriteFile(filesys::GetResourcePath(kind, r.FileName), "%PDF-1.4\n%%EOF\n");
    return id;
  }
  // Reads the revision from the state store, not over HTTP. A PDF that was never saved gives "0".
  std::string Base() { return filesys::CurrentPDFStateRevision(id_); }
  std::string ViewerPath() { return "/api/pdf/" + id_ + "/viewer-state"; }
  // Takes the base at the moment of the call, so a lone caller never conflicts. Tests that want a
  // 409, or another PDF than id_, use Call with a base of their own.
  Reply PostAnnotation(const core::Json& a) {
    return Call("POST", "/api/pdf/" + id_ + "/annotations", {{"annotation", a}, {"baseRevision", Base()}});
  }
  // An annotation image's URL: the file's and the version of its bytes.
  static std::string Versioned(const std::string& url, std::string_view bytes) {
    // The version is the first 16 of the 64 hex digits, that is the first 8 bytes of the SHA-256.
    return url + "?v=" + core::SHA256Hex(bytes).substr(0, 16);
  }
  // For the image routes, whose replies are bytes: it gives the body unparsed and the headers,
  // which the cache checks need.
  tarnwick::testing::HttpResponse Raw(const std::string& target) {
    tarnwick::testing::HttpRequest r;
    r.target = target;
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  }
  std::string id_;
};

// PUT and PATCH behave alike here: a field left out of the request falls back to its default and
// doesn't keep its stored value.
TEST_F(PDFViewerAssetsTest, ViewerStateIsReplacedWholeUnderTheRevision) {
  auto got = Call("GET", ViewerPath());
  ASSERT_EQ(got.status, 200);
  // The defaults for a PDF with no saved state. The whole object is compared, so an extra key such
  // as updatedAt would fail here.
  EXPECT_EQ(got.body["viewerState"],
            (core::Json{{"schemaVersion", 1}, {"currentPage", 1}, {"scaleMode", "fit-width"}, {"sideTab", "notes"}}));
  EXPECT_EQ(got.body["revision"], "0");

  // The request carries no updatedAt, so the one in the reply is set by the server.
  auto put = Call("PUT", ViewerPath(),
                  {{"baseRevision", "0"},
                   {"viewerState",
                    {{"currentPage", 4}, {"sideTab", "mindmap"}, {"invertColors", true}, {"autoOcrEnabled", true}}}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["revision"], "1");
  EXPECT_EQ(put.body["viewerState"]["sideTab"], "mindmap");
  EXPECT_FALSE(put.body["viewerState"]["updatedAt"].get<std::string>().empty());

  // Only currentPage is sent. The sideTab "mindmap" and the two flags from the PUT must be gone
  // afterwards, which shows that PATCH doesn't merge.
  auto patch = Call("PATCH", ViewerPath(), {{"baseRevision", "1"}, {"viewerState", {{"currentPage", 12}}}});
  ASSERT_EQ(patch.status, 200) << patch.body.dump();
  EXPECT_EQ(patch.body["revision"], "2");
  auto stored = filesys::LoadPDFViewerState(id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CurrentPage, 12);
  EXPECT_EQ(stored->SideTab, "notes");
  EXPECT_FALSE(stored->InvertColors);
  // This flag has three states: left out means unset, which is not the same as false.
  EXPECT_FALSE(stored->AutoOCREnabled.has_value());
  EXPECT_EQ(Call("GET", ViewerPath()).body["viewerState"]["currentPage"], 12);

  // Values are put right and saved, not refused. The sideTab match is case-sensitive, so "Mindmap"
  // becomes "notes"; page -3 becomes 1; a blank scaleMode becomes "fit-width", while " custom "
  // keeps its spaces; a null state gives the defaults.
  struct Case {
    core::Json viewer;
    const char* key;
    core::Json want;
  } cases[] = {
      {{{"sideTab", "Mindmap"}}, "sideTab", "notes"},
      {{{"currentPage", -3}}, "currentPage", 1},
      {{{"scale", -1}, {"scaleMode", "  "}}, "scaleMode", "fit-width"},
      {{{"scaleMode", " custom "}}, "scaleMode", " custom "},
      {nullptr, "currentPage", 1},
  };
  for (const Case& c : cases) {
    // The base is read on every pass because the save of the case before has raised it.
    auto r = Call("PUT", ViewerPath(), {{"baseRevision", Base()}, {"viewerState", c.viewer}});
    ASSERT_EQ(r.status, 200) << c.viewer.dump();
    EXPECT_EQ(r.body["viewerState"][c.key], c.want) << c.viewer.dump();
    // Holds for the case that sends scale -1 too: a negative scale is dropped, not stored or
    // replaced by a number.
    EXPECT_FALSE(r.body["viewerState"].contains("scale"));
  }
}

TEST_F(PDFViewerAssetsTest, ViewerStateWritesNeedTheCurrentBase) {
  // Brings the revision to 1 and gives the conflict replies below an annotation to carry.
  ASSERT_EQ(PostAnnotation({{"id", "a1"}, {"kind", "note"}, {"pageNumber", 1}}).status, 200);
  const std::string before = tarnwick::testing::ReadFile(filesys::PDFStatePath(id_));
  // A base that is missing, blank, out of date or too large for 64 bits (twenty nines) is a
  // conflict, not a malformed request, so each gets 409.
  for (const core::Json& body : {core::Json{{"viewerState", {{"currentPage", 3}}}},
                                 core::Json{{"baseRevision", " "}}, core::Json{{"baseRevision", "0"}},
                                 core::Json{{"baseRevision", "99999999999999999999"}}}) {
    auto r = Call("PUT", ViewerPath(), body);
    EXPECT_EQ(r.status, 409) << body.dump();
    EXPECT_EQ(r.body["code"], "pdf_state_conflict");
    EXPECT_EQ(r.body["error"], "PDF state changed on server");
    EXPECT_EQ(r.body["revision"], "1");
    // The conflict reply carries the server's state along with its revision, so the client can
    // catch up without a second request.
    EXPECT_EQ(r.body["state"]["annotations"][0]["id"], "a1");
  }
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFStatePath(id_)), before);
  // With the right base, a wrongly typed field is a 400. The base itself must be a string: the
  // number 1 is a 400 as well, even though revision "1" is current.
  EXPECT_EQ(Call("PUT", ViewerPath(), {{"baseRevision", "1"}, {"viewerState", {{"currentPage", "x"}}}}).status, 400);
  EXPECT_EQ(Call("PUT", ViewerPath(), {{"baseRevision", 1}}).status, 400);
  EXPECT_EQ(Call("GET", "/api/pdf/nope/viewer-state").status, 404);
  MakePDF("deck", "ppt");
  EXPECT_EQ(Call("GET", "/api/pdf/deck/viewer-state").body["error"], "resource is not a PDF");
  // The save leaves the annotations as they were, their times included, and keeps the
  // core file's header.
  const core::Json listed = Call("GET", "/api/pdf/" + id_ + "/annotations").body["annotations"];
  const core::Json header = Call("GET", "/api/pdf/" + id_ + "/state").body["state"];
  // Waiting more than a second makes a time rewritten by the save differ from the old one, even
  // where times are kept to the whole second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Base "1" still fits: none of the refused writes above used up a revision.
  ASSERT_EQ(Call("PUT", ViewerPath(), {{"baseRevision", "1"}, {"viewerState", {{"currentPage", 5}}}}).status, 200);
  EXPECT_EQ(Call("GET", "/api/pdf/" + id_ + "/annotations").body["annotations"], listed);
  const core::Json after = Call("GET", "/api/pdf/" + id_ + "/state").body["state"];
  EXPECT_EQ(after["revision"], "2");
  EXPECT_EQ(after["viewerState"]["currentPage"], 5);
  EXPECT_EQ(after["createdAt"], header["createdAt"]);
  EXPECT_EQ(after["name"], header["name"]);
  EXPECT_EQ(after["annotations"], header["annotations"]);
}

TEST_F(PDFViewerAssetsTest, AnnotationSearchByTag) {
  MakePDF("pdf2");
  ASSERT_EQ(PostAnnotation({{"id", "a1"}, {"kind", "note"}, {"pageNumber", 1}, {"note", "n"},
                            {"tags", {{{"name", "Alpha"}, {"color", "red"}}, {{"name", "beta"}}}}})
                .status,
            200);
  // PostAnnotation writes to id_ only, so pdf2 is called directly, with "0" as its first base.
  ASSERT_EQ(Call("POST", "/api/pdf/pdf2/annotations",
                 {{"baseRevision", "0"},
                  {"annotation", {{"id", "b1"}, {"kind", "note"}, {"pageNumber", 2}, {"tags", {{{"name", "ALPHA"}}}}}}})
                .status,
            200);
  // The query decodes to " alpha ". Spaces around it are trimmed and case is ignored, so it finds
  // both "Alpha" and "ALPHA".
  auto r = Call("GET", "/api/annotations?tag=%20alpha%20");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["annotations"].size(), 2u);
  for (const auto& a : r.body["annotations"]) {
    // Hits are told apart by id, so the test doesn't depend on their order.
    const bool first = a["id"] == "a1";
    EXPECT_EQ(a["sourceName"], first ? "pdf1.pdf" : "pdf2.pdf");
    // b1 was saved without a title, note or color, so these keys must be present even when there
    // is nothing to put in them.
    for (const char* key : {"title", "excerpt", "note", "color", "createdAt", "updatedAt", "resourceId"}) {
      EXPECT_TRUE(a.contains(key)) << key;
    }
    if (first) {
      // A hit brings its whole tag list, not just the tag that matched, and a tag without a color
      // gets no color key.
      EXPECT_EQ(a["tags"], (core::Json{{{"name", "Alpha"}, {"color", "red"}}, {{"name", "beta"}}}));
    }
  }
  // Removing the catalogue row leaves the annotation rows in the index. The search still finds b1
  // but has no source name for it.
  ASSERT_TRUE(index::DeleteResource("pdf2"));
  r = Call("GET", "/api/annotations?tag=alpha");
  ASSERT_EQ(r.body["annotations"].size(), 2u);
  for (const auto& a : r.body["annotations"]) {
    if (a["id"] == "b1") EXPECT_EQ(a["sourceName"], "");
  }
  // No tag, or a blank one, matches nothing; it doesn't list every annotation.
  EXPECT_EQ(Call("GET", "/api/annotations").body["annotations"], core::Json::array());
  EXPECT_EQ(Call("GET", "/api/annotations?tag=%20%20").body["annotations"], core::Json::array());

  // a1 still carries "beta", but once the tag of that name is in the trash the search must no
  // longer find it.
  auto tag = filesys::CreateTag("Beta", "", "", "");
  ASSERT_TRUE(tag);
  ASSERT_TRUE(trash::trashTag(tag->ID));
  // The name is compared without outer spaces, a leading # or case. "alpha" was never created as a
  // tag, so it isn't trashed, and a bare # names no tag.
  EXPECT_TRUE(trash::IsTagTrashed(" #BETA "));
  EXPECT_FALSE(trash::IsTagTrashed("alpha"));
  EXPECT_FALSE(trash::IsTagTrashed("#"));
  // %23 is an encoded #, so the route gets "#bEtA" and must bring it to the same form as the trash
  // does.
  r = Call("GET", "/api/annotations?tag=%23bEtA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["annotations"], core::Json::array());
}

TEST_F(PDFViewerAssetsTest, InlineImagesMoveIntoThePDFsAssets) {
  const std::string data_url = "data:image/png;base64," + kPNG64;
  auto posted = PostAnnotation({{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1}, {"imageData", data_url}});
  ASSERT_EQ(posted.status, 200) << posted.body.dump();
  // The file is named after the annotation's id, and the version comes from the decoded bytes, not
  // from the base64 text.
  const std::string a1 = Versioned("/api/pdf-assets/pdf1/annotations/a1.png", *core::Base64DecodeStrict(kPNG64));
  EXPECT_EQ(posted.body["annotation"]["imageRef"], a1);
  // Width and height weren't sent; 2 and 3 are read from the PNG.
  EXPECT_EQ(posted.body["annotation"]["imageWidth"], 2);
  EXPECT_EQ(posted.body["annotation"]["imageHeight"], 3);
  EXPECT_FALSE(posted.body["annotation"].contains("imageData"));
  // The annotation holds its fields a second time under content, and that copy must point at the
  // stored file too.
  EXPECT_EQ(posted.body["annotation"]["content"]["imageRef"], a1);

  auto served = Raw(a1);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.body, *core::Base64DecodeStrict(kPNG64));
  EXPECT_EQ(Raw("/api/pdf-assets/pdf1/annotations/none.png").status, 404);
  // A folder that isn't served, a name with two dots in a row and a blank PDF id are malformed
  // paths and give 400, unlike the well-formed path to an absent file above, which gives 404.
  for (const char* bad : {"/api/pdf-assets/pdf1/images/a1.png", "/api/pdf-assets/pdf1/annotations/a..png",
                          "/api/pdf-assets/%20/annotations/a1.png"}) {
    auto r = Raw(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("invalid pdf asset path"), std::string::npos) << bad;
  }

  // A whole state: the third annotation without an id takes "annotation-3"; a global
  // asset that another document still uses survives the commit, one used by this PDF
  // alone goes with its reference.
  tarnwick::testing::WriteFile(filesys::AssetsDir() / "pdf-annotation-shared.png", "gif-ish");
  tarnwick::testing::WriteFile(filesys::AssetsDir() / "pdf-annotation-own.png", "png-ish");
  // 7 is the length in bytes of both files. The shared asset is recorded twice, once for each
  // document that refers to it.
  ASSERT_TRUE(filesys::RecordAsset("pdf-annotation-shared.png", 7, "pdf1"));
  ASSERT_TRUE(filesys::RecordAsset("pdf-annotation-shared.png", 7, "doc-other"));
  ASSERT_TRUE(filesys::RecordAsset("pdf-annotation-own.png", 7, "pdf1"));
  // s1's address has a query and a fragment, which must be cut off before the file can be found.
  // The number in "annotation-3" is the place in this list counted from 1, not a count of
  // annotations without an id.
  core::Json annotations = core::Json::array(
      {{{"id", "s1"}, {"kind", "area"}, {"pageNumber", 1}, {"imageData", "/api/assets/pdf-annotation-shared.png?x=1#f"}},
       {{"id", "s2"}, {"kind", "area"}, {"pageNumber", 1}, {"imageData", "/api/assets/pdf-annotation-own.png"}},
       {{"id", ""}, {"kind", "area"}, {"pageNumber", 2}, {"imageData", data_url}},
       {{"id", "s4"}, {"kind", "area"}, {"pageNumber", 2}, {"imageData", "/api/assets/missing.png"}}});
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state",
                  {{"baseRevision", Base()}, {"state", {{"annotations", annotations}}}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  // Looking up an id that is absent gives a null value, so a lost annotation shows up as a failed
  // comparison below.
  std::map<std::string, core::Json> by_id;
  for (const auto& a : put.body["state"]["annotations"]) by_id[a["id"]] = a;
  // The bytes are moved as they are: "gif-ish" is no image, yet it is stored under s1.png and
  // versioned by its hash.
  EXPECT_EQ(by_id["s1"]["imageRef"], Versioned("/api/pdf-assets/pdf1/annotations/s1.png", "gif-ish"));
  EXPECT_EQ(by_id["annotation-3"]["imageRef"],
            Versioned("/api/pdf-assets/pdf1/annotations/annotation-3.png", *core::Base64DecodeStrict(kPNG64)));
  // A reference to an asset that isn't there stays as it was sent and doesn't fail the save.
  EXPECT_EQ(by_id["s4"]["imageData"], "/api/assets/missing.png");
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFAssetsDir() / "pdf1" / "annotations" / "s1.png"), "gif-ish");
  EXPECT_TRUE(fs::exists(filesys::AssetsDir() / "pdf-annotation-shared.png"));
  EXPECT_FALSE(fs::exists(filesys::AssetsDir() / "pdf-annotation-own.png"));
  const auto manifest = filesys::LoadManifest();
  // pdf1's reference must be gone from both entries. The entry of the deleted file may remain, but
  // then with no references.
  for (const auto& e : filesys::ManifestEntries(manifest)) {
    if (e.Filename == "pdf-annotation-shared.png") EXPECT_EQ(filesys::EntryRefs(e), std::vector<std::string>{"doc-other"});
    if (e.Filename == "pdf-annotation-own.png") EXPECT_TRUE(filesys::EntryRefs(e).empty());
  }
}

TEST_F(PDFViewerAssetsTest, AFailedSaveKeepsTheStoredImages) {
  // A state stored with an inline image (as older clients left it), then a GET whose
  // migration save fails at the core file.
  filesys::PDFAnnotation a;
  a.ID = "a1";
  a.Kind = "area";
  a.PageNumber = 1;
  a.ImageData = "data:image/png;base64," + kPNG64;
  a.ResourceID = id_;
  // Written straight to the index, because the annotation route would move the image out at once.
  ASSERT_TRUE(index::SavePDFAnnotations(id_, {a}));
  tarnwick::testing::WriteFile(filesys::AssetsDir() / "pdf-annotation-x.png", "x");
  ASSERT_TRUE(filesys::RecordAsset("pdf-annotation-x.png", 1, "pdf1"));
  filesys::PDFAnnotation b = a;
  b.ID = "a2";
  b.ImageData = "/api/assets/pdf-annotation-x.png";
  ASSERT_TRUE(index::SavePDFAnnotations(id_, {a, b}));

  const std::string core_path = filesys::PDFStatePath(id_).string();
  // Stands in for the rename that ends an atomic write. It fails for the core file alone and lets
  // others through, so image files can already be in place when the save breaks and have to be
  // taken back. It stays set for both the GET and the PUT below.
  core::SetAtomicWriteRenameForTest([core_path](const char* from, const char* to) {
    if (core_path == to) return -1;
    return std::rename(from, to);
  });
  auto got = Call("GET", "/api/pdf/" + id_ + "/state");
  // The client only asked to read, so a failed migration still answers 200, with the images inline
  // as they were stored.
  ASSERT_EQ(got.status, 200);
  for (const auto& x : got.body["state"]["annotations"]) {
    EXPECT_FALSE(x.contains("imageRef")) << x.dump();
    EXPECT_FALSE(x["imageData"].get<std::string>().empty());
  }
  EXPECT_FALSE(fs::exists(filesys::PDFAssetsDir() / "pdf1" / "annotations" / "a1.png"));
  EXPECT_TRUE(fs::exists(filesys::AssetsDir() / "pdf-annotation-x.png"));
  auto rows = index::ListPDFAnnotations(id_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The index rows must hold their inline data as well; otherwise the image would be lost along
  // with the removed file.
  for (const auto& row : *rows) EXPECT_FALSE(row.ImageData.empty()) << row.ID;

  // The same for a PUT of the whole state: 500, the new file removed, the global kept.
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state",
                  {{"baseRevision", Base()},
                   {"state", {{"annotations", {{{"id", "a2"}, {"kind", "area"}, {"pageNumber", 1},
                                                 {"imageData", "/api/assets/pdf-annotation-x.png"}}}}}}});
  // Here the save is what the client asked for, so its failure is reported.
  EXPECT_EQ(put.status, 500);
  EXPECT_FALSE(fs::exists(filesys::PDFAssetsDir() / "pdf1" / "annotations" / "a2.png"));
  EXPECT_TRUE(fs::exists(filesys::AssetsDir() / "pdf-annotation-x.png"));

  // With renames working again, the next GET carries out the migration. It ends at revision "1",
  // so the failed attempts used up none.
  core::SetAtomicWriteRenameForTest(nullptr);
  got = Call("GET", "/api/pdf/" + id_ + "/state");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["revision"], "1");
  for (const auto& x : got.body["state"]["annotations"]) {
    const std::string id = x["id"];
    EXPECT_EQ(x["imageRef"], Versioned("/api/pdf-assets/pdf1/annotations/" + id + ".png",
                                       id == "a1" ? *core::Base64DecodeStrict(kPNG64) : std::string("x")));
  }
  // pdf1 held the only reference, so the global copy goes once the save has succeeded.
  EXPECT_FALSE(fs::exists(filesys::AssetsDir() / "pdf-annotation-x.png"));
}

// Both writers aim at the same file, a1.png, so a refused save must neither overwrite the stored
// image nor remove it while cleaning up.
TEST_F(PDFViewerAssetsTest, ALosingWriterLeavesTheWinnersImage) {
  // The length 13 is needed because the header contains zero bytes; without it the string would
  // end after 7 bytes, at the first zero. The data is labelled as PNG below, but its bytes differ
  // from the winner's.
  const std::string gif = std::string("GIF89a\x05\x00\x04\x00\x00\x00\x00", 13) + "\x3b";
  auto won = PostAnnotation({{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1},
                             {"imageData", "data:image/png;base64," + kPNG64}});
  ASSERT_EQ(won.status, 200);
  // Base "0" is out of date since the first save. PostAnnotation would fetch the current revision
  // and so wouldn't lose.
  auto lost = Call("POST", "/api/pdf/" + id_ + "/annotations",
                   {{"baseRevision", "0"},
                    {"annotation", {{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1},
                                    {"imageData", "data:image/png;base64," + core::Base64Encode(gif)}}}});
  ASSERT_EQ(lost.status, 409);
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFAssetsDir() / "pdf1" / "annotations" / "a1.png"),
            *core::Base64DecodeStrict(kPNG64));
}

TEST_F(PDFViewerAssetsTest, ARewrittenAnnotationImageGetsANewURL) {
  // Just the PNG signature followed by text, which is enough to be stored, versioned and served.
  const std::string second_png = "\x89PNG\r\n\x1a\n another image";
  auto first = PostAnnotation({{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1},
                               {"imageData", "data:image/png;base64," + kPNG64}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string old_url = first.body["annotation"]["imageRef"];
  // The same id means the same file name, so the new bytes replace the old ones and only the
  // version in the URL can tell them apart.
  auto second = Call("PATCH", "/api/pdf/" + id_ + "/annotations/a1",
                     {{"baseRevision", Base()},
                      {"annotation", {{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1},
                                      {"imageData", "data:image/png;base64," + core::Base64Encode(second_png)}}}});
  ASSERT_EQ(second.status, 200) << second.body.dump();
  const std::string new_url = second.body["annotation"]["imageRef"];
  EXPECT_NE(new_url, old_url) << "a new image kept the URL a client may hold the old one under";

  // Every URL loads the second image, since there is just one file; only the cache header differs.
  // The last version has the right length, 16, but z is no hex digit, so it can't match any hash.
  struct Case {
    std::string url;
    std::string cache;
  } cases[] = {
      {new_url, "public, max-age=31536000, immutable"},
      // The old version's URL and a URL stored before versions still load what the file
      // holds, but nobody may keep that for good.
      {old_url, "no-cache"},
      {"/api/pdf-assets/pdf1/annotations/a1.png", "no-cache"},
      {"/api/pdf-assets/pdf1/annotations/a1.png?v=zzzzzzzzzzzzzzzz", "no-cache"},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache) << c.url;
    EXPECT_EQ(r.body, second_png) << c.url;
  }
}

TEST_F(PDFViewerAssetsTest, ImageUploads) {
  // prefix is the start of the returned URL when status is 200, and otherwise the whole error
  // text. Empty data is accepted, but a data: URL is not, unlike in an annotation's imageData. The
  // kind "OCR" is taken in lower case, and "images" falls back to the cards folder.
  struct Case {
    const char* route;
    core::Json body;
    int status;
    const char* prefix;
  } cases[] = {
      {"/api/card-assets/upload", {{"data", kPNG64}, {"name", "photo.JPG"}}, 200, "/api/card-assets/"},
      {"/api/card-assets/upload", {{"data", ""}, {"name", ""}}, 200, "/api/card-assets/"},
      {"/api/card-assets/upload", {{"data", "data:image/png;base64," + kPNG64}}, 400, "invalid base64"},
      {"/api/card-assets/upload", {{"data", 5}}, 400, "data must be a string"},
      {"/api/pdf/pdf1/assets/upload", {{"data", kPNG64}, {"name", "p.png"}, {"kind", "OCR"}}, 200,
       "/api/pdf-assets/pdf1/ocr/"},
      {"/api/pdf/pdf1/assets/upload", {{"data", kPNG64}, {"kind", "images"}}, 200, "/api/pdf-assets/pdf1/cards/"},
      {"/api/pdf/pdf1/assets/upload", {{"data", "%%"}}, 400, "invalid base64"},
      {"/api/pdf/nope/assets/upload", {{"data", kPNG64}}, 404, "resource not found"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", c.route, c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.prefix);
      continue;
    }
    const std::string url = r.body["url"];
    EXPECT_TRUE(url.starts_with(c.prefix)) << url;
    // 64 characters is the length of a full SHA-256 in hex.
    EXPECT_EQ(r.body["hash"].get<std::string>().size(), 64u);
    // The returned URL must work as it stands, whichever folder the upload went to.
    auto served = Raw(url);
    EXPECT_EQ(served.status, 200) << url;
    // The non-empty uploads are the 2x3 PNG, so the width is 2. The empty one is stored and served
    // too, with width 0.
    EXPECT_EQ(r.body["width"], served.body.empty() ? 0 : 2);
  }
  MakePDF("deck", "ppt");
  EXPECT_EQ(Call("POST", "/api/pdf/deck/assets/upload", {{"data", kPNG64}}).body["error"], "resource is not a PDF");
  // ".." is refused as a name with 400, while a proper name without a file is a 404.
  EXPECT_EQ(Raw("/api/card-assets/..").status, 400);
  EXPECT_EQ(Raw("/api/card-assets/missing.png").status, 404);
}

}  // namespace
}  // namespace tarnwick::api
