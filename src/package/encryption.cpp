/*
 * Turns a plain package file into an encrypted zip and back. The writer stores a header with the
 * key parameters and a new salt, then a payload of frames, each made of a 4-byte big-endian
 * length, a 12-byte nonce, the ciphertext and a 16-byte tag. The reader checks the header's ranges
 * before it derives the key, and writes a frame's plaintext to a temporary file after its tag has
 * matched. Both sides get the key from DeriveWorkspacePackageKey, so the header must carry the
 * parameters that were used.
 */
#include "package/encryption.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/path.h"
#include "package/file_reader.h"

namespace tarnwick::package {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
// This is the default nonce length of GCM in OpenSSL, which is why seal and open do not set one;
// another value would need an explicit call.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Room a reader allows past a full chunk and its tag before it calls a frame invalid.
constexpr uint64_t kFrameSlack = 1024;

core::Error invalid(std::string text) { return core::MakeError(std::move(text), std::string(core::kInvalid)); }
// One message for both causes, because a tag that does not match cannot tell a wrong key from
// changed bytes.
core::Error wrongPassword() { return invalid("password is incorrect or package is corrupted"); }
core::Error truncated() { return invalid("encrypted payload is truncated"); }

// Frees the context on every way out of seal and open. OpenSSL accepts a null pointer in the free
// call, so a failed allocation needs no special case.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Seals `plain` into `out` (ciphertext then tag).
core::Status seal(const std::string& key, const unsigned char* nonce, const char* plain, std::size_t n,
                  std::vector<unsigned char>& out) {
  CipherCtx c;
  if (c.ctx == nullptr) return core::Fail("aes-gcm: out of memory");
  // GCM ciphertext is as long as its plaintext, so 100 bytes in give 116 bytes out with the tag.
  out.resize(n + kTagBytes);
  int len = 0, fin = 0;
  // The order is fixed: the tag can be fetched after the final step and not before.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain),
                        static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + n) != 1) {
    return core::Fail("aes-gcm: seal failed");
  }
  return {};
}

// Opens a sealed chunk into `out`; false when it does not authenticate.
bool open(const std::string& key, const unsigned char* nonce, std::vector<unsigned char>& sealed,
          std::vector<unsigned char>& out) {
  // Besides rejecting a frame without room for a tag, this keeps the subtraction below from
  // wrapping.
  if (sealed.size() < kTagBytes) return false;
  const std::size_t n = sealed.size() - kTagBytes;
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  out.resize(n);
  int len = 0, fin = 0;
  // The expected tag is set before the final step, which does the comparison. Until that step
  // succeeds `out` holds unauthenticated bytes, so a caller must not use it when the result is
  // false.
  return EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                            nonce) == 1 &&
         EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, sealed.data() + n) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, out.data() + len, &fin) == 1;
}

core::OrderedJson headerJSON(const workspacePackageEncryptionHeader& h) {
  core::OrderedJson j = core::OrderedJson::object();
  j["format"] = h.Format;
  j["version"] = h.Version;
  j["kdf"] = h.KDF;
  j["salt"] = h.Salt;
  j["time"] = h.Time;
  j["memoryKiB"] = h.MemoryKiB;
  j["threads"] = h.Threads;
  j["aead"] = h.AEAD;
  j["chunkSize"] = h.ChunkSize;
  return j;
}

core::Error badParameters() { return invalid("invalid encryption parameters"); }

// The header as stored; the numbers are range-checked by the caller.
struct StoredHeader {
  workspacePackageEncryptionHeader h;
  // Held in 64 bits so that the range check sees the number as stored: 258 threads put straight
  // into the 8-bit header field would become 2 and pass. The same fields inside `h` stay zero on
  // reading, so use these instead.
  int64_t time = 0, memory_kib = 0, threads = 0;
};

core::Result<StoredHeader> headerFromJSON(const core::Json& j) {
  StoredHeader s;
  if (!j.is_object()) return core::Fail(invalid("unsupported encrypted package"));
  // Each pair ties a JSON name to the field it fills; the first field that cannot be read ends the
  // parse.
  for (auto [key, field] : {std::pair{"format", &s.h.Format}, {"kdf", &s.h.KDF}, {"salt", &s.h.Salt},
                            {"aead", &s.h.AEAD}}) {
    if (auto st = core::ReadText(j, key, *field); !st) return core::Fail(st.error());
  }
  for (auto [key, field] : {std::pair{"version", &s.h.Version}, {"time", &s.time}, {"memoryKiB", &s.memory_kib},
                            {"threads", &s.threads}, {"chunkSize", &s.h.ChunkSize}}) {
    if (auto st = core::ReadInt(j, key, *field); !st) return core::Fail(st.error());
  }
  return s;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped, and it
// repeats a call interrupted by a signal.
core::Status writeAll(int fd, const void* data, std::size_t n, const fs::path& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::FileError("write", path, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// Memory is 32 MiB and a chunk is 4 MiB, both within the limits the reader enforces. The salt is
// left empty for the writer to fill. Raising a value past its kMax constant would make packages
// that decryptWorkspacePackage rejects.
workspacePackageEncryptionHeader DefaultEncryptionHeader() {
  workspacePackageEncryptionHeader h;
  h.Format = "vzq.workspace.package.encrypted";
  h.Version = 1;
  h.KDF = "argon2id";
  h.Time = 2;
  h.MemoryKiB = 32768;
  h.Threads = 2;
  h.AEAD = "aes-256-gcm";
  h.ChunkSize = 4 << 20;
  return h;
}

core::Result<std::string> DeriveWorkspacePackageKey(std::string_view password, std::string_view salt,
                                                    uint32_t time, uint32_t memory_kib, uint32_t threads) {
  std::string key(kKeyBytes, '\0');
  const int rc = argon2id_hash_raw(time, memory_kib, threads, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  // Argon2 has rules of its own beyond the caller's range check, such as a salt of at least 8
  // bytes and at least 8 KiB of memory per thread; breaking one is reported here as invalid input.
  if (rc != ARGON2_OK) return core::Fail(invalid(std::string("argon2id: ") + argon2_error_message(rc)));
  return key;
}

core::Status writeEncryptedWorkspacePackage(int fd, const fs::path& plain_package, std::string_view password) {
  auto zip = ZipWriter::Open(fd);
  if (!zip) return core::Fail(zip.error());
  workspacePackageEncryptionHeader h = DefaultEncryptionHeader();
  std::string salt(kSaltBytes, '\0');
  if (!core::RandomBytes(salt.data(), salt.size())) return core::Fail("random source failed");
  h.Salt = core::Base64Encode(salt);
  if (auto st = addZipJSON(**zip, kEncryptionEntry, headerJSON(h)); !st) return st;

  auto in = FileReader::Open(plain_package);
  if (!in) return core::Fail(in.error());
  const uint64_t plain_size = (*in)->size();
  const uint64_t chunk = static_cast<uint64_t>(h.ChunkSize);
  // Rounded up: 10 MiB in 4 MiB chunks makes 3 frames, and so a payload of 10485760 + 3 * 32 =
  // 10485856 bytes. An empty file makes no frames.
  const uint64_t frames = (plain_size + chunk - 1) / chunk;
  // The payload size is declared before the first frame is written, which is why the loop below
  // insists that the file keeps the size it had when opened.
  if (auto s = (*zip)->Begin(kPayloadEntry, plain_size + frames * (4 + kNonceBytes + kTagBytes)); !s) return s;

  auto key = DeriveWorkspacePackageKey(password, salt, h.Time, h.MemoryKiB, h.Threads);
  if (!key) return core::Fail(key.error());
  std::vector<char> buf(chunk);
  std::vector<unsigned char> sealed;
  uint64_t done = 0;
  for (;;) {
    // Every chunk but the last is full.
    auto got = (*in)->ReadFull(buf.data(), buf.size());
    if (!got) return core::Fail(got.error());
    const std::size_t n = *got;
    // Reached when the size is an exact multiple of the chunk, or zero: 8 MiB gives two full
    // chunks and then an empty read.
    if (n == 0) break;
    done += n;
    if (done > plain_size) return core::Fail("plain package grew while it was encrypted");
    unsigned char frame[4 + kNonceBytes];
    // A new nonce for each frame, since all frames share one key and GCM loses its protection when
    // a nonce repeats under the same key.
    if (!core::RandomBytes(frame + 4, kNonceBytes)) return core::Fail("random source failed");
    if (auto s = seal(*key, frame + 4, buf.data(), n, sealed); !s) return s;
    if (sealed.size() > 0xFFFFFFFFull) return core::Fail(invalid("encrypted chunk too large"));
    const uint32_t len = static_cast<uint32_t>(sealed.size());
    // The length covers ciphertext and tag but not the nonce. A full 4 MiB chunk gives 4194320,
    // stored as the bytes 00 40 00 10.
    frame[0] = static_cast<unsigned char>(len >> 24);
    frame[1] = static_cast<unsigned char>(len >> 16);
    frame[2] = static_cast<unsigned char>(len >> 8);
    frame[3] = static_cast<unsigned char>(len);
    if (auto s = (*zip)->Write(std::string_view(reinterpret_cast<const char*>(frame), sizeof frame)); !s) return s;
    if (auto s = (*zip)->Write(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())); !s) {
      return s;
    }
    // A short read means the end of the file, so no further read is needed.
    if (n < buf.size()) break;
  }
  // Growth is caught inside the loop; this catches a file that ended early, before Finish
  // completes the archive.
  if (done != plain_size) return core::Fail("plain package shrank while it was encrypted");
  return (*zip)->Finish();
}

core::Result<fs::path> decryptWorkspacePackage(const ZipReader& zip, std::string_view password) {
  auto json = readZipJSON(zip, kEncryptionEntry);
  if (!json) return core::Fail(json.error());
  auto stored = headerFromJSON(*json);
  if (!stored) return core::Fail(stored.error());
  const workspacePackageEncryptionHeader& h = stored->h;
  if (h.Format != "vzq.workspace.package.encrypted" || h.KDF != "argon2id" || h.AEAD != "aes-256-gcm") {
    return core::Fail(invalid("unsupported encrypted package"));
  }
  auto salt = core::Base64DecodeStrict(h.Salt);
  if (!salt) return core::Fail(invalid("invalid encryption salt"));
  // These checks must come before the key derivation, which reserves the memory and spends the
  // passes that the header asks for. They also make the narrowing casts below lossless.
  if (stored->time < 1 || stored->time > kMaxArgon2Time || stored->memory_kib < 1 ||
      stored->memory_kib > kMaxArgon2MemoryKiB || stored->threads < 1 || stored->threads > kMaxArgon2Threads ||
      h.ChunkSize < 1 || h.ChunkSize > kMaxEncryptionChunkSize) {
    return core::Fail(badParameters());
  }
  const ZipEntryInfo* payload_entry = zipEntry(zip.entries(), kPayloadEntry);
  if (payload_entry == nullptr) return core::Fail(invalid("encrypted payload missing"));
  auto payload = zip.OpenEntry(*payload_entry);
  if (!payload) return core::Fail(payload.error());
  auto key = DeriveWorkspacePackageKey(password, *salt, static_cast<uint32_t>(stored->time),
                                       static_cast<uint32_t>(stored->memory_kib), static_cast<uint32_t>(stored->threads));
  if (!key) return core::Fail(key.error());

  std::string pattern = (fs::temp_directory_path() / "vzq-workspace-decrypted-XXXXXX.zip").string();
  // The 4 is the length of ".zip", the suffix that stays in place while the X characters before it
  // are replaced in `pattern`. The path is therefore copied after this call.
  const int out = ::mkstemps(pattern.data(), 4);
  if (out < 0) return core::Fail(core::SystemError("create temporary file", errno));
  const fs::path out_path = pattern;
  bool kept = false;
  // Holds references, so it acts on the values at the time of return: a descriptor of -1 is not
  // closed again, and the file is removed unless `kept` has been set. Every early return below
  // relies on it.
  struct Cleanup {
    int& fd;
    const fs::path& path;
    bool& kept;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!kept) ::unlink(path.c_str());
    }
  };
  int out_fd = out;
  Cleanup cleanup{out_fd, out_path, kept};

  // A frame may not be longer than a full chunk, its tag and a little slack; computed in
  // 64 bits so that no chunk size can wrap the bound.
  const uint64_t max_frame = static_cast<uint64_t>(h.ChunkSize) + kTagBytes + kFrameSlack;
  std::vector<unsigned char> sealed, plain;
  for (;;) {
    unsigned char head[4 + kNonceBytes];
    auto got = (*payload)->ReadFull(reinterpret_cast<char*>(head), 4);
    if (!got) return core::Fail(got.error());
    // The payload may end between frames and nowhere else; one to three bytes of a length count as
    // truncation.
    if (*got == 0) break;
    if (*got < 4) return core::Fail(truncated());
    // The bytes are widened before the shift, because a first byte of 128 or more would not fit a
    // signed int once shifted by 24.
    const uint64_t len = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
    // Checked before `sealed` is resized, so the stored length cannot demand more memory than the
    // chunk size permits. For 4 MiB chunks the bound is 4194304 + 16 + 1024 = 4195344.
    if (len == 0 || len > max_frame) return core::Fail(invalid("encrypted chunk is invalid"));
    got = (*payload)->ReadFull(reinterpret_cast<char*>(head + 4), kNonceBytes);
    if (!got || *got < kNonceBytes) return core::Fail(truncated());
    sealed.resize(len);
    got = (*payload)->ReadFull(reinterpret_cast<char*>(sealed.data()), len);
    if (!got || *got < len) return core::Fail(truncated());
    if (!open(*key, head + 4, sealed, plain)) return core::Fail(wrongPassword());
    if (auto st = writeAll(out_fd, plain.data(), plain.size(), out_path); !st) return core::Fail(st.error());
  }
  const int fd = out_fd;
  // Cleared before the close, so that the cleanup does not close the same number twice even when
  // the close fails.
  out_fd = -1;
  if (::close(fd) != 0) return core::Fail(core::FileError("close", out_path, errno));
  // Set after a successful close, because a close can still report a failed write; in that case
  // the file is removed.
  kept = true;
  return out_path;
}

}  // namespace tarnwick::package
