/*
 * Computes SHA digests as hexadecimal text and compares files byte by byte. Memory input is hashed
 * in one call; files are read in 1 MiB chunks, and fileSHA256 feeds these to the same stream class
 * that callers can use for data arriving in pieces. That stream reports no error while it is fed:
 * a failure is remembered and shows only as an empty final digest.
 */
#include "core/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::core {

namespace {

std::string hexOf(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// `size` is the digest length in bytes for `md`, used only on failure so that the text still has
// the usual number of digits.
std::string digestHex(std::string_view data, const EVP_MD* md, unsigned int size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; the digest is then all zeros.
  if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) {
    len = size;
    std::fill(digest, digest + len, 0);
  }
  return hexOf(digest, len);
}

}  // namespace

// A null context is left for Update and HexDigest to test, since the constructor has no way to
// report it.
SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) failed_ = true;
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(ctx_); }

void SHA256Stream::Update(std::string_view data) {
  if (ctx_ == nullptr || failed_) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) failed_ = true;
}

std::string SHA256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ctx_ == nullptr || failed_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return {};
  // The same flag makes a second HexDigest call return empty text instead of finalising the
  // context twice.
  failed_ = true;  // finished: later updates are ignored
  return hexOf(digest, len);
}

std::string SHA256Hex(std::string_view data) { return digestHex(data, EVP_sha256(), 32); }

std::string SHA1Hex(std::string_view data) { return digestHex(data, EVP_sha1(), 20); }

namespace {

constexpr std::size_t kFileChunk = 1 << 20;

// An open file descriptor, closed on every way out.
class ReadFile {
 public:
  explicit ReadFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the system had given its
  // number to another file.
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Fills `buf` as far as the file goes: fewer bytes only at its end; -1 on a failed read.
  ssize_t Fill(char* buf, std::size_t size) {
    std::size_t got = 0;
    // read may return less than asked before the end of the file, so it is repeated until the
    // buffer is full. Callers rely on this: they take a short count as the end.
    while (got < size) {
      const ssize_t n = ::read(fd_, buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  ReadFile f(path);
  if (!f.ok()) return Fail(SystemError("open " + path.string(), errno));
  SHA256Stream hash;
  std::vector<char> buf(kFileChunk);
  for (;;) {
    const ssize_t n = f.Fill(buf.data(), buf.size());
    if (n < 0) return Fail(SystemError("read " + path.string(), errno));
    if (n > 0) hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // A file of exactly 1 MiB fills the buffer once, then gives 0 bytes and stops here. An empty
    // file stops on the first round and yields the digest of no data.
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  std::string hex = hash.HexDigest();
  if (hex.empty()) return Fail("sha256 failed for " + path.string());
  return hex;
}

Result<bool> SameFileBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  ReadFile fa(a), fb(b);
  if (!fa.ok()) return Fail(SystemError("open " + a.string(), errno));
  if (!fb.ok()) return Fail(SystemError("open " + b.string(), errno));
  std::vector<char> ba(kFileChunk), bb(kFileChunk);
  for (;;) {
    const ssize_t na = fa.Fill(ba.data(), ba.size());
    if (na < 0) return Fail(SystemError("read " + a.string(), errno));
    const ssize_t nb = fb.Fill(bb.data(), bb.size());
    if (nb < 0) return Fail(SystemError("read " + b.string(), errno));
    // The lengths are compared first, so memcmp only looks at bytes both reads filled.
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    if (static_cast<std::size_t>(na) < ba.size()) return true;
  }
}

}  // namespace tarnwick::core
