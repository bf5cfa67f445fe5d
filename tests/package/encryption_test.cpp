// Sealing a package with a password and opening it again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/hash.h"
#include "core/process.h"
#include "core/unicode.h"
#include "package/encryption.h"
#include "package/package_fixture.h"
#include "support/scoped_env.h"

namespace tarnwick::package::testing {
namespace {

// Seals plain files with a password, opens them again and checks the key, the stored layout and
// the error messages. Seal writes the encrypted package, and Open reads it through ZipReader and
// returns the path of a decrypted file that the caller must remove. OpenError does that removal
// and reduces the outcome to a message, empty on success. The damage test takes a good package
// apart, changes its header or payload, zips it again and compares that message.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned, since a negative char would give a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The tool's "-m 15" means 2 to the power 15, the 32768 KiB passed here, and "-l 32" gives 32
// bytes, or 64 hex digits. The fixed values are checked even where the tool is not installed.
TEST(PackageKey, EqualsTheArgon2Tool) {
  // echo -n "correct horse" | argon2 tarnwick-salt-16 -id -t 2 -m 15 -p 2 -l 32 -r
  auto key = DeriveWorkspacePackageKey("correct horse", "tarnwick-salt-16", 2, 32768, 2);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(Hex(*key), "7d1a0d98d4f7f05f8b20bb541d238fd63998c9cf0341b8bcf68a881bdce26400");
  // Spaces are part of the password.
  auto spaced = DeriveWorkspacePackageKey(" correct horse ", "tarnwick-salt-16", 2, 32768, 2);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(Hex(*spaced), "561bcf00b0d15deb31f5b15b6377eddc3f04640160b608ee9d1e227f77e9de1e");
  if (core::LookPath("argon2")) {
    core::ProcessOptions o;
    o.argv = {"argon2", "tarnwick-salt-16", "-id", "-t", "2", "-m", "15", "-p", "2", "-l", "32", "-r"};
    o.stdin_data = "correct horse";
    o.output = core::ProcessOptions::Output::kSeparate;
    auto run = core::RunProcess(o);
    ASSERT_TRUE(run);
    // The tool ends its output with a newline, which has to go before the comparison.
    EXPECT_EQ(std::string(core::TrimSpace(run->output)), Hex(*key));
  }
}

class EncryptionTest : public ::testing::Test {
 protected:
  // A plain file of `size` bytes sealed with `password`; the encrypted package's path.
  fs::path Seal(uint64_t size, std::string_view password) {
    // Each call overwrites the plain file but numbers its output, so earlier sealed packages stay
    // usable while plain_ matches the latest call only.
    plain_ = dir_ / "plain.zip";
    std::string bytes(size, '\0');
    // The low byte runs 7, 138, 13 and so on, so the content is the same on each run and misplaced
    // bytes show up.
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    WriteFile(plain_, bytes);
    const fs::path out = dir_ / ("sealed-" + std::to_string(++n_) + ".zip");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto st = writeEncryptedWorkspacePackage(fd, plain_, password);
    EXPECT_TRUE(st) << st.error().message;
    ::close(fd);
    return out;
  }
  static core::Result<fs::path> Open(const fs::path& p, std::string_view password) {
    auto zip = ZipReader::Open(p);
    if (!zip) return core::Fail(zip.error());
    return decryptWorkspacePackage(**zip, password);
  }
  static std::string OpenError(const fs::path& p, std::string_view password) {
    auto got = Open(p, password);
    if (got) fs::remove(*got);
    return got ? "" : got.error().message;
  }
  // The frame lengths of a payload.
  static std::vector<uint32_t> Frames(const std::string& payload) {
    std::vector<uint32_t> out;
    for (std::size_t at = 0; at + 4 <= payload.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + at);
      const uint32_t len = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      out.push_back(len);
      at += 4 + 12 + len;
    }
    return out;
  }

  tarnwick::testing::TempDir dir_;
  fs::path plain_;
  int n_ = 0;
};

TEST_F(EncryptionTest, OpensWithTheRightPasswordOnly) {
  const fs::path sealed = Seal(4194305, "pw ");
  Entries entries = ReadZip(sealed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "encryption.json");
  EXPECT_EQ(entries[1].first, "payload.bin");
  auto header = core::ParseJSON(entries[0].second);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)["format"], "vzq.workspace.package.encrypted");
  EXPECT_EQ((*header)["memoryKiB"], 32768);
  EXPECT_EQ((*header)["salt"].get<std::string>().size(), 24u);
  // 4 MiB and one byte: a full frame, then one of one byte and its tag.
  EXPECT_EQ(Frames(entries[1].second), (std::vector<uint32_t>{4194304 + 16, 17}));

  auto opened = Open(sealed, "pw ");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(ReadFile(*opened), ReadFile(plain_));
  EXPECT_EQ(opened->filename().string().rfind("vzq-workspace-decrypted-", 0), 0u);
  fs::remove(*opened);
  // The trailing blank belongs to the password, so leaving it out must fail.
  EXPECT_EQ(OpenError(sealed, "pw"), "password is incorrect or package is corrupted");

  // The same plain package sealed again: new salt and nonces.
  Entries again = ReadZip(Seal(4194305, "pw "));
  EXPECT_NE(again[0].second, entries[0].second);
  EXPECT_NE(again[1].second, entries[1].second);
}

TEST_F(EncryptionTest, DamagedPackagesFailWithTheirMessages) {
  const fs::path sealed = Seal(1000, "pw");
  // Its frame is 1,100 + 16 = 1,116 bytes, over the 1,041 that a chunk size of 1 allows. It was
  // sealed separately from the header it is paired with, yet the expected message is the one about
  // the chunk, so the length has to be checked before decryption.
  const Entries big = ReadZip(Seal(1100, "pw"));
  const Entries good = ReadZip(sealed);
  const std::string payload = good[1].second;
  auto header = [&](auto f) {
    // The good header is parsed afresh on each call, so one case's change can't carry over into
    // the next.
    auto j = core::ParseOrderedJSON(good[0].second);
    f(*j);
    return core::EncodeJSONIndent(*j);
  };
  struct Case {
    const char* name;
    Entries entries;
    std::string want;
  };
  std::string flipped = payload;
  // Offset 30 lies past the length and the 12 bytes after it, inside the encrypted data. The frame
  // still has its proper size, so it is the tag check that must fail.
  flipped[30] ^= 1;
  std::string zero_len = payload;
  zero_len[0] = zero_len[1] = zero_len[2] = zero_len[3] = 0;
  // An empty want means the package opens. The good payload is 4 + 12 + 1,016 = 1,032 bytes: two
  // bytes more start a length that never completes, and one byte less leaves 1,015 where 1,016 are
  // announced. A payload with no frames is accepted.
  const std::vector<Case> cases = {
      {"kdf", {{"encryption.json", header([](auto& j) { j["kdf"] = "scrypt"; })}, good[1]}, "unsupported encrypted package"},
      {"format", {{"encryption.json", header([](auto& j) { j["format"] = "x"; })}, good[1]}, "unsupported encrypted package"},
      {"version 2 still opens", {{"encryption.json", header([](auto& j) { j["version"] = 2; })}, good[1]}, ""},
      {"salt", {{"encryption.json", header([](auto& j) { j["salt"] = "***"; })}, good[1]}, "invalid encryption salt"},
      {"memory", {{"encryption.json", header([](auto& j) { j["memoryKiB"] = 4294967295u; })}, good[1]},
       "invalid encryption parameters"},
      {"time", {{"encryption.json", header([](auto& j) { j["time"] = 0; })}, good[1]}, "invalid encryption parameters"},
      {"threads", {{"encryption.json", header([](auto& j) { j["threads"] = 17; })}, good[1]},
       "invalid encryption parameters"},
      {"chunk", {{"encryption.json", header([](auto& j) { j["chunkSize"] = int64_t{1} << 40; })}, good[1]},
       "invalid encryption parameters"},
      // A frame of 1,016 bytes where a chunk of 1 allows 1 + 16 + 1,024, and one just within.
      {"frame within bound", {{"encryption.json", header([](auto& j) { j["chunkSize"] = 1; })}, good[1]}, ""},
      {"frame over bound", {{"encryption.json", header([](auto& j) { j["chunkSize"] = 1; })}, big[1]},
       "encrypted chunk is invalid"},
      {"no payload", {good[0]}, "encrypted payload missing"},
      {"no header", {good[1]}, "missing package entry: encryption.json"},
      {"zero length", {good[0], {"payload.bin", zero_len}}, "encrypted chunk is invalid"},
      {"cut in length", {good[0], {"payload.bin", payload + "\x01\x02"}}, "encrypted payload is truncated"},
      {"cut in chunk", {good[0], {"payload.bin", payload.substr(0, payload.size() - 1)}}, "encrypted payload is truncated"},
      {"altered byte", {good[0], {"payload.bin", flipped}}, "password is incorrect or package is corrupted"},
      {"empty payload", {good[0], {"payload.bin", ""}}, ""},
  };
  // Temporary files go to a folder of this test's own.
  const fs::path tmp = dir_ / "tmp";
  // The folder has to exist before TMPDIR points to it, and env must live until the final count.
  fs::create_directories(tmp);
  tarnwick::testing::ScopedEnv env("TMPDIR", tmp.string());
  const auto decrypted = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) {
      n += e.path().filename().string().starts_with("vzq-workspace-decrypted-");
    }
    return n;
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / "case.zip";
    WriteZip(p, c.entries);
    // Files from cases that open are removed by OpenError, so whatever the final count finds was
    // left by a failed one.
    EXPECT_EQ(OpenError(p, "pw"), c.want) << c.name;
  }
  // Nothing of a failed decryption stays in the temporary folder.
  EXPECT_EQ(decrypted(), 0);
}

}  // namespace
}  // namespace tarnwick::package::testing
