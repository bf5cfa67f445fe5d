// The quick PDF hash, the cache paths and their refusals, the dirty marker and the
// coordinate conversion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/hash.h"
#include "fixture.h"
#include "pdfindex/cache.h"

namespace tarnwick::pdfindex::testing {
namespace {

using tarnwick::testing::ReadFile;

// Pins down how a PDF's cache identity and cache paths are derived. The hash tests rebuild the
// expected input by hand from size, modification time and byte ranges, so each file's time must be
// set before it is hashed. The path tests feed the same malformed hashes to several entry points
// and then check the disk, since a refusal must leave nothing behind. The remaining tests follow
// the dirty marker from writing to clearing, and check segment cleaning and the coordinate flip on
// fixed values.
void setMtime(const fs::path& p, int64_t ns) {
  struct timespec ts[2];
  // Splits nanoseconds into the two fields utimensat takes: 1700000000123456789 becomes 1700000000
  // s and 123456789 ns. The value must not be negative, as the remainder would then fall outside
  // the range tv_nsec allows.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  // A failed ASSERT returns from this helper alone, so the calling test is marked failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class PdfHashTest : public PdfIndexTest {};

TEST_F(PdfHashTest, QuickHashVectors) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kTime = 1700000000123456789;
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // offset, length fed after the prefix
  } cases[] = {
      {"small", 10, {{0, 10}}},
      {"exactly 1 MiB: one range", kMiB, {{0, kMiB}}},
      {"1 MiB + 1: two overlapping ranges", kMiB + 1, {{0, kMiB}, {1, kMiB}}},
      {"1 MiB + 100: all but 100 bytes fed twice", kMiB + 100, {{0, kMiB}, {100, kMiB}}},
      {"3 MiB: head and tail", 3 * kMiB, {{0, kMiB}, {2 * kMiB, kMiB}}},
      {"3 MiB + 7: the tail ends at the last byte", 3 * kMiB + 7, {{0, kMiB}, {2 * kMiB + 7, kMiB}}},
  };
  for (const auto& c : cases) {
    std::string bytes(static_cast<std::size_t>(c.size), '\0');
    // The i / 7 term keeps distant ranges apart. With i * 131 alone the bytes would repeat every
    // 256, so head and tail of a 3 MiB file would be equal; with it, byte 0 is 0 and byte 2097152
    // is 73.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    fs::path p = writePDF("v.pdf", bytes);
    setMtime(p, kTime);
    // The prefix is decimal size and nanosecond time, each closed by a colon; the small case
    // starts with "10:1700000000123456789:".
    std::string fed = std::to_string(c.size) + ":" + std::to_string(kTime) + ":";
    // Ranges are appended as they stand, overlaps included: a file of 1 MiB + 100 feeds 2 MiB of
    // content. For 3 MiB the middle third is not fed, so a change there shows in the hash through
    // size or time alone.
    for (auto [off, len] : c.ranges) fed += bytes.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    auto h = GetPdfHash(p, false);
    ASSERT_TRUE(h) << c.name << ": " << h.error().text();
    EXPECT_EQ(*h, core::SHA256Hex(fed)) << c.name;
    EXPECT_TRUE(validPdfHash(*h));
  }
}

TEST_F(PdfHashTest, MissingAndZeroByteFilesFailAndTouchingChangesTheHash) {
  EXPECT_FALSE(GetPdfHash(tmp_.path() / "missing.pdf", false));
  fs::path empty = writePDF("empty.pdf", "");
  auto h = GetPdfHash(empty, false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "EOF");
  // EnsureDocument passes on the hash's own error and stops there; the call count of 0 shows that
  // the engine was not asked about an empty file.
  auto ens = svc_->EnsureDocument(ctx_, "r", empty);
  ASSERT_FALSE(ens);
  EXPECT_EQ(ens.error().text(), "EOF");
  EXPECT_EQ(renderer_->calls.load(), 0);

  fs::path p = writePDF("t.pdf");
  // The two times lie 1000 ns apart, so a hash built from whole seconds or milliseconds would come
  // out the same for both.
  setMtime(p, 1000);
  auto a = GetPdfHash(p, false);
  setMtime(p, 2000);
  auto b = GetPdfHash(p, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The same bytes written again under the old time: the remembered hash must not be
  // taken for the new content.
  tarnwick::testing::WriteFile(p, "%PDF-1.7\n%other\n");
  setMtime(p, 1000);
  auto c = GetPdfHash(p, false);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  // "%PDF-1.7\n" is 9 bytes and "%other\n" is 7, which gives the 16 in the prefix; the fixture's
  // default content was 15 bytes long.
  EXPECT_EQ(*c, core::SHA256Hex("16:1000:%PDF-1.7\n%other\n"));
}

TEST_F(PdfHashTest, CacheDirAcceptsOnlyLowerHexHashes) {
  const std::string good(64, 'a');
  auto dir = CacheDir(good);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp_.path() / "data" / "cache" / "pdf" / good);
  // Several of these are exactly 64 characters long, such as "../" with 61 letters or 63 letters
  // with a slash or a NUL, so a length check alone would let them through.
  for (std::string bad : {std::string(""), std::string(".."), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(64, 'A'), "../" + std::string(61, 'a'), std::string(63, 'a') + "/",
                          std::string(63, 'a') + std::string(1, '\0')}) {
    EXPECT_FALSE(CacheDir(bad)) << bad;
    EXPECT_FALSE(ensureCacheDirs(bad)) << bad;
    EXPECT_FALSE(MarkIndexDirty(bad, "x")) << bad;
  }
  // Covers the refused calls and also CacheDir(good) above, which works out a path without
  // creating it.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "cache"));
  // Page files pad the number to four digits, while the text and ocr files use it unpadded.
  EXPECT_EQ(*pageJSONPath(good, 7, "merged"), *dir / "pages" / "0007.merged.json");
  EXPECT_EQ(*textCachePath(good, 12), *dir / "text" / "12.json");
  EXPECT_EQ(*ocrCachePath(good, 3), *dir / "ocr" / "page-3.json");
}

TEST(SafeCacheSegmentTest, Table) {
  struct Case {
    // The inputs are std::string because one holds a NUL, which a C string would end at. A ".."
    // pair becomes a single underscore, so "..." gives "_." and "..\x" gives "__x".
    std::string in, want;
  } cases[] = {
      {"", "_"},          {"  \t", "_"},        {"a/b:c", "a_b_c"}, {"..\\x", "__x"},
      {"...", "_."},      {".", "_"},           {" . ", "_"},       {"..", "_"},
      {"a.b", "a.b"},     {std::string("a\0b", 3), "a_b"},          {"a\nb\x7f", "a_b_"},
      {"res-1", "res-1"}, {"文档\u0085x", "文档_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeCacheSegment(c.in), c.want) << c.in;
}

TEST_F(PdfIndexTest, DirtyMarker) {
  const std::string hash(64, 'b');
  EXPECT_EQ(MarkIndexDirty(" ", "x").error().text(), "pdfHash is required");
  EXPECT_EQ(resetCache("").error().text(), "pdfHash is required");
  ASSERT_TRUE(ClearIndexDirty(hash));  // nothing to remove
  ASSERT_TRUE(MarkIndexDirty(hash, "  ocr-store-failed "));
  auto marker = readOrdered(*indexDirtyPath(hash));
  EXPECT_EQ(keys(marker), (std::vector<std::string>{"dirtyAt", "pdfHash", "reason"}));
  EXPECT_EQ(marker["reason"], "ocr-store-failed");
  EXPECT_EQ(marker["pdfHash"], hash);
  EXPECT_NEAR(marker["dirtyAt"].get<double>(), static_cast<double>(unixNow()), 5);
  // No document was ensured here, so marking an index dirty has to work on a hash whose cache
  // directories do not exist yet.
  for (const char* d : {"pages", "text", "ocr"}) EXPECT_TRUE(fs::is_directory(*CacheDir(hash) / d)) << d;
  ASSERT_TRUE(ClearIndexDirty(hash));
  EXPECT_FALSE(fs::exists(*indexDirtyPath(hash)));
}

TEST(CoordinatesTest, TopLeftRectBecomesOrderedBottomLeftBox) {
  // With a page height of 800, top 20 becomes 800 - 20 = 780 and bottom 40 becomes 800 - 40 = 760.
  // The second call swaps the corners and must give the same ordered box.
  EXPECT_EQ(PDFiumTopLeftRectToPDFBBox(10, 20, 50, 40, 800), (BBox{10, 760, 50, 780}));
  EXPECT_EQ(PDFiumTopLeftRectToPDFBBox(50, 40, 10, 20, 800), (BBox{10, 760, 50, 780}));
}

TEST_F(PdfIndexTest, ResourceOCRCopiesLieUnderTheSafeSegment) {
  EXPECT_EQ(resourceOCRCachePath("../x", 2), tmp_.path() / "data" / "pdf-ocr" / "__x" / "page-2.json");
  EXPECT_EQ(resourceOCRCachePath(".", 1), tmp_.path() / "data" / "pdf-ocr" / "_" / "page-1.json");
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
