#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>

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
  failed_ = true;  // finished: later updates are ignored
  return hexOf(digest, len);
}

std::string SHA256Hex(std::string_view data) { return digestHex(data, EVP_sha256(), 32); }

std::string SHA1Hex(std::string_view data) { return digestHex(data, EVP_sha1(), 20); }

}  // namespace tarnwick::core
