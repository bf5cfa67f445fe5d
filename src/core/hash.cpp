#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tarnwick::core {

namespace {

std::string digestHex(std::string_view data, const EVP_MD* md, unsigned int size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; the digest is then all zeros.
  if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) {
    len = size;
    std::fill(digest, digest + len, 0);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) { return digestHex(data, EVP_sha256(), 32); }

std::string SHA1Hex(std::string_view data) { return digestHex(data, EVP_sha1(), 20); }

}  // namespace tarnwick::core
