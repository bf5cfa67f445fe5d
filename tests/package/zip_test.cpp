// Entry names, the write cap and forged sizes of package archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "package/package_fixture.h"
#include "package/zip.h"

namespace tarnwick::package::testing {
namespace {

TEST(ZipNames, SafeNames) {
  for (const char* name : {"manifest.json", "assets/a/b.png", "assets\\a.png", " data/x.json ", "resources/pdf/a..b.pdf",
                           "xy:z/w"}) {
    EXPECT_TRUE(safeZipName(name)) << name;
  }
  for (const char* name : {"", "  ", "/a", "\\a", "../a", "a/../b", "a/..", "a/.", ".", "a//b", "a/", "C:", "C:/a",
                           "z:a/b", "x:y/z", "a/./b"}) {
    EXPECT_FALSE(safeZipName(name)) << name;
  }
}

TEST(ZipNames, TargetsLieStrictlyBelowTheirRootAndReplaceNoFolder) {
  tarnwick::testing::TempDir dir;
  fs::create_directories(dir / "root/assets/a");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  const fs::path root = dir / "root";
  auto ok = resolveZipTarget(root, "assets/a/new.png");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, fs::weakly_canonical(root / "assets/a/new.png"));
  for (const char* name : {"assets", "assets/a", "assets/a/..", "../root/x", "link/x", "/etc/passwd"}) {
    auto got = resolveZipTarget(root, name);
    EXPECT_FALSE(got) << name;
    if (!got) {
      EXPECT_EQ(got.error().message, std::string("unsafe zip path: ") + name);
    }
  }
}

class ZipTest : public ::testing::Test {
 protected:
  tarnwick::testing::TempDir dir_;
};

TEST_F(ZipTest, WriterRefusesWhatTheReaderWouldRefuse) {
  // A sparse file just past the cap: nothing of it is read before the refusal.
  const fs::path big = dir_ / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxZipEntryBytes + 1)), 0);
    ::close(fd);
  }
  const fs::path out = dir_ / "out.zip";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto zip = ZipWriter::Open(fd);
  ASSERT_TRUE(zip);
  auto st = addZipFile(**zip, "assets/big.bin", big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "zip entry too large: assets/big.bin");
  EXPECT_FALSE(addZipFile(**zip, "../x", big));
  // A missing source is passed over; a resource file of any size is not capped.
  EXPECT_TRUE(addZipFile(**zip, "assets/none.bin", dir_ / "none.bin"));
  ::close(fd);
}

// Sets the uncompressed size that the local header and the central directory declare for
// `name` to `size`.
void ForgeSize(const fs::path& path, std::string_view name, uint32_t size) {
  std::string bytes = ReadFile(path);
  int forged = 0;
  for (auto [signature, size_at, name_len_at, name_at] :
       {std::tuple{std::string("PK\x03\x04", 4), 22, 26, 30}, std::tuple{std::string("PK\x01\x02", 4), 24, 28, 46}}) {
    for (std::size_t at = 0; (at = bytes.find(signature, at)) != std::string::npos; at += 4) {
      const std::size_t name_len =
          static_cast<uint8_t>(bytes[at + name_len_at]) | static_cast<uint8_t>(bytes[at + name_len_at + 1]) << 8;
      if (name_len != name.size() || bytes.compare(at + name_at, name_len, name) != 0) continue;
      for (int i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
      ++forged;
    }
  }
  ASSERT_EQ(forged, 2);
  WriteFile(path, bytes);
}

TEST_F(ZipTest, ForgedSizesDoNotGetPastTheCap) {
  // Declared above the cap: refused before anything is read.
  const fs::path declared = dir_ / "declared.zip";
  WriteZip(declared, {{"manifest.json", "{}"}, {"assets/x.png", "tiny"}});
  ForgeSize(declared, "assets/x.png", 300u << 20);
  EXPECT_EQ(ReadError(declared), "zip entry too large: assets/x.png");

  // Declared small, but the bytes run past the cap: the cap on the bytes read holds.
  const fs::path bomb = dir_ / "bomb.zip";
  {
    const int fd = ::open(bomb.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto zip = ZipWriter::Open(fd);
    ASSERT_TRUE(zip);
    const std::string piece(1 << 20, ' ');
    const uint64_t total = kMaxZipEntryBytes + (1 << 20);
    ASSERT_TRUE((*zip)->Begin("manifest.json", total));
    for (uint64_t n = 0; n < total; n += piece.size()) ASSERT_TRUE((*zip)->Write(piece));
    ASSERT_TRUE((*zip)->Finish());
    ::close(fd);
  }
  ForgeSize(bomb, "manifest.json", 2);
  auto zip = ZipReader::Open(bomb);
  ASSERT_TRUE(zip);
  auto got = readZipJSON(**zip, "manifest.json");
  // Refused by the cap, or by the archive reader when the stream ends past the size.
  ASSERT_FALSE(got);
  const std::string& m = got.error().message;
  EXPECT_TRUE(m == "zip entry too large: manifest.json" || m.find("wrong size") != std::string::npos) << m;
}

// Takes a minute and writes a 4 GiB sparse file: run by hand with
// --gtest_also_run_disabled_tests.
TEST_F(ZipTest, DISABLED_EntriesOf4GiBAndMoreTravelAsZip64) {
  const uint64_t size = (4ull << 30) + 10;
  const fs::path big = dir_ / "big.pdf";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  const fs::path out = dir_ / "out.zip";
  {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto zip = ZipWriter::Open(fd);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(addZipJSONText(**zip, "manifest.json", "{}"));
    ASSERT_TRUE(addZipFile(**zip, "resources/pdf/big.pdf", big));
    ASSERT_TRUE(addZipJSONText(**zip, "after.json", "[]"));
    ASSERT_TRUE((*zip)->Finish());
    ::close(fd);
  }
  auto zip = ZipReader::Open(out);
  ASSERT_TRUE(zip) << zip.error().message;
  ASSERT_EQ((*zip)->entries().size(), 3u);
  EXPECT_EQ((*zip)->entries()[1].size, size);
  auto s = (*zip)->OpenEntry((*zip)->entries()[1]);
  ASSERT_TRUE(s);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = (*s)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, size);
  auto after = readZipJSON(**zip, "after.json");
  ASSERT_TRUE(after) << after.error().message;
}

}  // namespace
}  // namespace tarnwick::package::testing
