/*
 * Checks whole-file SHA-256 digests against the in-memory hash of the same bytes, and byte-wise
 * comparison of two files, including paths that cannot be read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

std::filesystem::path write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // path is handed to a reader.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Files are hashed and compared in chunks: the cases cross a chunk's end.
TEST(FileHashTest, WholeFileDigestsAndByteComparison) {
  tarnwick::testing::TempDir tmp;
  const std::string big((1 << 20) + 7, 'x');
  std::string big_last = big;
  big_last.back() = 'y';
  std::string big_edge = big;
  // Index 1048575 is the last byte of the first 1 MiB; the file runs seven bytes further.
  big_edge[(1 << 20) - 1] = 'y';
  const auto base = write(tmp.path() / "base", big);
  EXPECT_EQ(*fileSHA256(base), SHA256Hex(big));
  EXPECT_EQ(*fileSHA256(write(tmp.path() / "empty", "")), SHA256Hex(""));

  const struct {
    const char* name;
    std::string bytes;
    bool same;
  } cases[] = {
      {"equal", big, true},
      {"last byte", big_last, false},
      {"chunk edge", big_edge, false},
      {"shorter by one", big.substr(1), false},
      {"one chunk exactly", big.substr(0, 1 << 20), false},
  };
  for (const auto& c : cases) {
    auto same = SameFileBytes(base, write(tmp.path() / c.name, c.bytes));
    // This asserts that the comparison could be made; the answer itself is the value inside.
    ASSERT_TRUE(same) << c.name;
    EXPECT_EQ(*same, c.same) << c.name;
  }
  EXPECT_FALSE(fileSHA256(tmp.path() / "missing"));
  EXPECT_FALSE(SameFileBytes(base, tmp.path() / "missing"));
  EXPECT_FALSE(fileSHA256(tmp.path()));  // a directory cannot be read
}

}  // namespace
}  // namespace tarnwick::core
