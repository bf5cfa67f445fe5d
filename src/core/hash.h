// Content hashes as the stores record them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace tarnwick::core {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// SHA-1 of the bytes as 40 lower-case hexadecimal digits (content-derived ids, not security).
std::string SHA1Hex(std::string_view data);

// SHA-256 of a file's whole content, read as a stream, as 64 lower-case hexadecimal
// digits; the failure to open or read it otherwise.
Result<std::string> fileSHA256(const std::filesystem::path& path);
// Whether two files hold the same bytes, read side by side to the end (or to the first
// difference); the failure to open or read either otherwise.
Result<bool> SameFileBytes(const std::filesystem::path& a, const std::filesystem::path& b);

// SHA-256 over bytes that arrive in pieces (a download).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits, once; empty when hashing failed.
  std::string HexDigest();

 private:
  ::evp_md_ctx_st* ctx_;
  bool failed_ = false;
};

}  // namespace tarnwick::core
