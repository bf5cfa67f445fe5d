// The value kept by a file's identity: answered while the file stays the one it was made
// from, made again once the file is replaced or the value forgotten, never kept from a
// failed read, and no read at all for a missing file.
#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "filesys/file_util.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentityCacheTest, KeptWhileTheFileStaysTheSame) {
  testing::TempDir dir;
  const fs::path file = dir / "value.json";
  FileIdentityCache<std::string> cache;
  int reads = 0;
  bool fail_reads = false;
  auto get = [&]() -> core::Result<std::string> {
    return cache.Get(
        file, [] { return std::string("missing"); },
        [&](const fs::path& p) -> core::Result<std::string> {
          ++reads;
          if (fail_reads) return core::Fail("unreadable");
          return ReadFileBytes(p);
        });
  };

  EXPECT_EQ(get().value_or("?"), "missing");
  EXPECT_EQ(reads, 0) << "a missing file is not read";

  ASSERT_TRUE(core::AtomicWriteFile(file, "aaaa", 0644));
  EXPECT_EQ(get().value_or("?"), "aaaa");
  EXPECT_EQ(get().value_or("?"), "aaaa");
  EXPECT_EQ(reads, 1) << "an unchanged file answers the kept value";

  // Equal size, maybe within the same clock tick: the replace gives a new inode.
  ASSERT_TRUE(core::AtomicWriteFile(file, "bbbb", 0644));
  EXPECT_EQ(get().value_or("?"), "bbbb");
  EXPECT_EQ(reads, 2);

  cache.Clear();
  fail_reads = true;
  EXPECT_FALSE(get());
  fail_reads = false;
  EXPECT_EQ(get().value_or("?"), "bbbb") << "a failed read keeps nothing";
  EXPECT_EQ(get().value_or("?"), "bbbb");
  EXPECT_EQ(reads, 4);

  fs::remove(file);
  EXPECT_EQ(get().value_or("?"), "missing") << "a removed file is not answered from memory";
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace tarnwick::filesys
