// PDF and flashcard image files: safe path segments, data URLs and global asset URLs, the
// writers' names and sizes, and letting go of a global asset only when nothing uses it.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "core/base64.h"
#include "core/hash.h"
#include "filesys/assets/asset_store.h"
#include "filesys/fs_fixture.h"
#include "filesys/pdf/pdf_images.h"
#include "filesys/pdf/pdf_ocr_switches.h"
#include "filesys/pdf_state/pdf_sidecars.h"

namespace tarnwick::filesys::testing {
namespace {

// A 2x3 PNG.
const std::string kPNG = *core::Base64DecodeStrict(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAADklEQVR4nGNoAAMGFAoAXpUJAdY1eq0AAAAASUVORK5CYII=");
// A GIF header of a 5x4 logical screen and an empty image.
const std::string kGIF = std::string("GIF89a\x05\x00\x04\x00\x00\x00\x00", 13) + "\x3b";

// Encodes a plain grey image, so that the size check gets a real JPEG header. With out null,
// TurboJPEG allocates the buffer itself; the bytes are copied into the string before tjFree
// releases it. A pitch of 0 means rows packed at w * 3 bytes.
std::string jpeg(int w, int h) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3), 128);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 80, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

TEST(PDFAssetNames, SegmentsBucketsAndDeviceNames) {
  // A device name gets an underscore when it is the whole segment: con changes, while con.png,
  // LPT0 and COM10 do not. Each forbidden character becomes one underscore, but a pair of dots
  // becomes a single one, so "..\x" gives "__x". Outer spaces and dots are trimmed, which can
  // leave nothing, as for " . ".
  struct Case {
    const char* in;
    const char* out;
  } segments[] = {
      {"con", "_con"},       {"Lpt9", "_Lpt9"},      {"LPT0", "LPT0"},   {"COM10", "COM10"},
      {"con.png", "con.png"}, {"a/b", "a_b"},         {"..\\x", "__x"},   {" .hidden. ", "hidden"},
      {"a..b", "a_b"},       {"...", "_"},           {"a:b*c?\"<>|", "a_b_c_____"},
      {"tab\there", "tab_here"}, {"笔记", "笔记"},     {" . ", ""},
  };
  for (const Case& c : segments) EXPECT_EQ(sanitizePDFAssetPathSegment(c.in), c.out) << c.in;
  EXPECT_EQ(sanitizePDFAssetBucket("OCR"), "ocr");
  EXPECT_EQ(sanitizePDFAssetBucket(" Cards "), "cards");
  EXPECT_EQ(sanitizePDFAssetBucket("annotations"), "annotations");
  // An unknown bucket gives an empty string instead of an error, and the caller decides what to
  // do; writePDFDerivedAsset falls back to cards.
  EXPECT_EQ(sanitizePDFAssetBucket("images"), "");
  EXPECT_EQ(sanitizePDFAssetBucket("../cards"), "");
}

TEST(PDFAssetNames, DataURLsAndGlobalAssetURLs) {
  const std::string png64 = core::Base64Encode(kPNG);
  // The extension follows the declared type, not the bytes: the same PNG data comes out as .jpg or
  // .svg when the URL says so, and as .png for an unknown image type. Case and outer spaces are
  // ignored, but a non-image type, a missing base64 marker, an empty payload and bad base64 are
  // all refused.
  struct Case {
    std::string url;
    bool ok;
    const char* ext;
  } cases[] = {
      {"data:image/png;base64," + png64, true, ".png"},
      {"  DATA:IMAGE/PNG;BASE64," + png64 + " ", true, ".png"},
      {"data:image/jpeg;base64," + png64, true, ".jpg"},
      {"data:image/svg+xml;base64," + png64, true, ".svg"},
      {"data:image/x-unknown;base64," + png64, true, ".png"},
      {"data:text/plain;base64," + png64, false, ""},
      {"data:image/png," + png64, false, ""},
      {"data:image/png;base64,", false, ""},
      {"data:image/png;base64,@@@", false, ""},
      {"no comma", false, ""},
  };
  for (const Case& c : cases) {
    auto d = decodeImageDataURL(c.url);
    ASSERT_EQ(d.has_value(), c.ok) << c.url;
    if (d) {
      EXPECT_EQ(d->Extension, c.ext) << c.url;
      EXPECT_EQ(d->Bytes, kPNG);
    }
  }
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL(" /api/assets/pdf-annotation-1.png?v=2#top "), "pdf-annotation-1.png");
  // The leading slash is optional, and a plus sign stays a plus, as in a path and unlike in a
  // query.
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL("api/assets/a%20b+c.png"), "a b+c.png");
  // Escapes are decoded before the last path element is taken, so the hidden "../" is cut off and
  // cannot lead out of the folder.
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL("/api/assets/%2e%2e%2fsecret"), "secret");
  // A malformed escape leaves the name as it was written instead of failing.
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL("/api/assets/%zz.png"), "%zz.png");
  // An empty name comes back as ".", not as the empty string that marks a URL of another form.
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL("/api/assets/"), ".");
  EXPECT_EQ(pdfGlobalAssetFilenameFromURL("https://x/api/assets/a.png"), "");
}

TEST(PDFAssetNames, ImageSizesComeFromTheHeader) {
  EXPECT_EQ(imageDataDimensions(kPNG), (std::pair<int64_t, int64_t>{2, 3}));
  EXPECT_EQ(imageDataDimensions(kGIF), (std::pair<int64_t, int64_t>{5, 4}));
  EXPECT_EQ(imageDataDimensions(jpeg(7, 9)), (std::pair<int64_t, int64_t>{7, 9}));
  // A PNG keeps its width in bytes 16 to 19 and its height in bytes 20 to 23. Twenty bytes hold
  // the width alone, and the answer is then 0 by 0, not half a size.
  EXPECT_EQ(imageDataDimensions(kPNG.substr(0, 20)), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(imageDataDimensions("RIFF....WEBPVP8 "), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(imageDataDimensions(""), (std::pair<int64_t, int64_t>{0, 0}));
}

class PDFImagesTest : public DataDirTest {};

TEST_F(PDFImagesTest, WritersNameTheirFiles) {
  // The slash in the annotation id becomes an underscore, so it cannot add a folder. The extension
  // is taken from the caller and lowercased, even though the bytes are a PNG; the width still
  // comes from the bytes.
  auto a = writePDFAnnotationAsset(" pdf1 ", "ann/1", kPNG, ".JPEG");
  ASSERT_TRUE(a) << a.error().message;
  // The URL carries the version of the content: the file is replaced in place.
  EXPECT_EQ(a->URL, "/api/pdf-assets/pdf1/annotations/ann_1.jpeg?v=" + core::SHA256Hex(kPNG).substr(0, 16));
  EXPECT_EQ(a->Path, PDFAssetsDir() / "pdf1" / "annotations" / "ann_1.jpeg");
  EXPECT_EQ(tarnwick::testing::ReadFile(a->Path), kPNG);
  // The result carries the full 64-digit hash, while the URL uses its first 16 digits as the
  // version.
  EXPECT_EQ(a->Hash.size(), 64u);
  EXPECT_EQ(a->Width, 2);
  // An annotation extension of .svg is not accepted and is replaced by .png.
  EXPECT_EQ(writePDFAnnotationAsset("pdf1", "x", kPNG, ".svg")->URL,
            "/api/pdf-assets/pdf1/annotations/x.png?v=" + core::SHA256Hex(kPNG).substr(0, 16));
  // " . " is not blank as given but is empty once cleaned, so the check has to come after the
  // cleaning.
  EXPECT_EQ(writePDFAnnotationAsset(" . ", "x", kPNG, "").error().message,
            "resource id and annotation id are required");

  // The names start with a part that the test cannot predict, so just the tail is compared. An
  // unsupported extension turns into .png and folders in the name are dropped. An empty name gives
  // upload, while a name with an extension and no stem gets a default that differs between the two
  // writers.
  struct Case {
    const char* name;
    const char* card_tail;
    const char* pdf_tail;
  } names[] = {
      {"photo.JPG", "-photo.jpg", "-photo.jpg"},
      {"scan.bmp", "-scan.png", "-scan.png"},
      {"", "-upload.png", "-upload.png"},
      {".png", "-card-asset.png", "-pdf-asset.png"},
      {"../../etc/x.gif", "-x.gif", "-x.gif"},
  };
  for (const Case& c : names) {
    auto card = writeCardAsset(c.name, "");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->URL.starts_with("/api/card-assets/") && card->URL.ends_with(c.card_tail)) << card->URL;
    EXPECT_EQ(card->Path.parent_path(), CardAssetsDir());
    // Empty content is accepted by the card writer and simply has no size.
    EXPECT_EQ(card->Width, 0);
    auto pdf = writePDFDerivedAsset("pdf1", "images", c.name, kGIF);
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(pdf->URL.starts_with("/api/pdf-assets/pdf1/cards/") && pdf->URL.ends_with(c.pdf_tail)) << pdf->URL;
    EXPECT_EQ(pdf->Width, 5);
  }
  EXPECT_TRUE(writePDFDerivedAsset("pdf1", "OCR", "p.png", kPNG)->URL.starts_with("/api/pdf-assets/pdf1/ocr/"));
  EXPECT_EQ(writePDFDerivedAsset(" ", "ocr", "p.png", kPNG).error().message, "resource id is required");
}

TEST_F(PDFImagesTest, AGlobalAssetGoesOnlyWhenNothingElseUsesIt) {
  // Records one reference per entry in refs, with 3 as the length of "img". With no refs,
  // RecordAsset is not called, so the file exists on disk without a manifest entry.
  auto put = [](const std::string& name, std::vector<std::string> refs) {
    tarnwick::testing::WriteFile(AssetsDir() / name, "img");
    for (const auto& r : refs) ASSERT_TRUE(RecordAsset(name, 3, r));
  };
  put("pdf-annotation-shared.png", {"pdf1", "doc9"});
  put("pdf-annotation-own.png", {"pdf1", "pdf1"});
  put("pdf-annotation-unknown.png", {});
  // Releasing drops pdf1 from the references and deletes the file when none remain. doc9 keeps the
  // shared file, while pdf1 recorded twice does not keep its own. The unknown file has no entry to
  // prove it unused, so it stays.
  ASSERT_TRUE(releaseGlobalAnnotationAsset("pdf-annotation-shared.png", "pdf1", false));
  ASSERT_TRUE(releaseGlobalAnnotationAsset("pdf-annotation-own.png", "pdf1", false));
  ASSERT_TRUE(releaseGlobalAnnotationAsset("pdf-annotation-unknown.png", "pdf1", false));
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() / "pdf-annotation-shared.png"));
  EXPECT_FALSE(std::filesystem::exists(AssetsDir() / "pdf-annotation-own.png"));
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() / "pdf-annotation-unknown.png"));
  const auto manifest = LoadManifest();
  for (const AssetEntry& e : ManifestEntries(manifest)) {
    if (e.Filename == "pdf-annotation-shared.png") EXPECT_EQ(EntryRefs(e), std::vector<std::string>{"doc9"});
    // This holds whether the entry is removed from the manifest or kept with no references.
    if (e.Filename == "pdf-annotation-own.png") EXPECT_TRUE(EntryRefs(e).empty());
  }
  put("pdf-annotation-card.png", {"pdf1"});
  // The file has the released reference alone, yet it stays because the last argument is true.
  ASSERT_TRUE(releaseGlobalAnnotationAsset("pdf-annotation-card.png", "pdf1", true));
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() / "pdf-annotation-card.png"));
}

TEST_F(PDFImagesTest, OCRSwitchesReadTheViewerSidecar) {
  struct Case {
    // An unset switch counts as off, and mixed pages take effect just when automatic OCR is on
    // too: mixed set to true with automatic unset or false still gives false.
    std::optional<bool> automatic, mixed;
    bool want_auto, want_mixed;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false}, {true, std::nullopt, true, false},
      {std::nullopt, true, false, false},         {true, true, true, true},
      {false, true, false, false},
  };
  // Without a saved sidecar the switch is off.
  EXPECT_FALSE(LoadPDFAutoOCRSwitches("pdf1").AutoOCR);
  for (const Case& c : cases) {
    PDFViewerState v;
    v.AutoOCREnabled = c.automatic;
    v.OCRMixedPagesEnabled = c.mixed;
    ASSERT_TRUE(SavePDFViewerState("pdf1", v));
    const auto got = LoadPDFAutoOCRSwitches("pdf1");
    EXPECT_EQ(got.AutoOCR, c.want_auto);
    EXPECT_EQ(got.MixedPages, c.want_mixed);
  }
  // A sidecar that cannot be parsed gives a usable result with mixed pages off, not an error the
  // caller must handle.
  tarnwick::testing::WriteFile(PDFViewerStatePath("pdf1"), "{broken");
  EXPECT_FALSE(LoadPDFAutoOCRSwitches("pdf1").MixedPages);
}

}  // namespace
}  // namespace tarnwick::filesys::testing
