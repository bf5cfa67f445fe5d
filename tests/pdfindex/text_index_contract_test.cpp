// The quick PDF hash that names each PDF's cache folder, and the document identity the
// page image service asks for on every request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/hash.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex {
namespace {

namespace fs = std::filesystem;

// Works the hash out apart from GetPdfHash: "size:mtime in nanoseconds:", then the first MiB, then
// the tail. The file must already be written, since its time is read from disk.
std::string expectedHash(const fs::path& p, const std::string& bytes) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::size_t mib = 1 << 20;
  std::string data = fmt::format("{}:{}:", bytes.size(), mtime) + bytes.substr(0, mib);
  // The tail starts no earlier than the end of the head, so no byte counts twice. For 1 MiB + 100
  // bytes it is the last 100 bytes; for 3 MiB + 7 it starts at 2 MiB + 7 and the middle is left
  // out.
  if (bytes.size() > mib) data += bytes.substr(std::max(mib, bytes.size() - mib));
  return core::SHA256Hex(data);
}

TEST(GetPdfHash, SizeTimeHeadAndTail) {
  tarnwick::testing::TempDir tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7,
                           (std::size_t{1} << 20) + 100}) {
    std::string bytes(size, '\0');
    // The i / 4096 term makes neighbouring 4 KiB blocks differ, where i * 31 alone would repeat
    // every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
    const fs::path p = tmp.path() / fmt::format("f{}.pdf", size);
    tarnwick::testing::WriteFile(p, bytes);
    auto h = GetPdfHash(p);
    ASSERT_TRUE(h) << size;
    EXPECT_EQ(*h, expectedHash(p, bytes)) << size;
  }
  EXPECT_FALSE(GetPdfHash(tmp.path() / "missing.pdf"));
}

TEST(EnsureDocument, OneHashPerVersionOfTheFile) {
  tarnwick::testing::TempDir tmp;
  filesys::SetDataDirForTest(tmp.path() / "data");
  tarnwick::testing::UseBuiltEngine();
  auto svc = NewService(pdfium::NewService(), {});
  const auto bg = core::Context::Background();
  const fs::path pdf = tarnwick::testing::WritePDF(tmp.path() / "a.pdf", tarnwick::testing::MakePDF({{}, {}}));
  auto m = svc->EnsureDocument(bg, "a", pdf);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->PDFHash, *GetPdfHash(pdf));
  EXPECT_EQ(m->PageCount, 2);
  EXPECT_EQ(m->IndexVersion, 20);
  EXPECT_EQ(m->DPI, 180);
  EXPECT_EQ(m->CoordSystem, "pdf-point-bottom-left");
  EXPECT_EQ(m->FileSize, static_cast<int64_t>(fs::file_size(pdf)));
  // A changed file is a new document.
  tarnwick::testing::WritePDF(pdf, tarnwick::testing::MakePDF({{}, {}, {}}));
  auto changed = svc->EnsureDocument(bg, "a", pdf);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->PDFHash, m->PDFHash);
  EXPECT_EQ(changed->PageCount, 3);
  // Page 2 has not been indexed, which is reported as a pending status and not as an error.
  auto page = svc->ReadPageTextIndex(bg, "a", pdf, 2);
  EXPECT_FALSE(page.err);
  EXPECT_EQ(page.status.Page, 2);
  EXPECT_EQ(page.status.Status, "pending");
  fs::remove(pdf);
  EXPECT_FALSE(svc->EnsureDocument(bg, "a", pdf));
  // The directory set above lies under tmp, so it must not stay set for later tests.
  filesys::SetDataDirForTest({});
}

}  // namespace
}  // namespace tarnwick::pdfindex
