#include "core/ids.h"

#include <atomic>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/time_format.h"

namespace tarnwick::core {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = 36;
// The largest multiple of 36 that fits in a byte: bytes at or above it are redrawn so
// that every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;

std::atomic<uint64_t> fallback_counter{0};

// Threads of event streams end detached and may still be finishing a request when the
// process exits; OpenSSL's exit-time clean-up would free the locks of its random
// generator under them, so the process leaves that memory to the system instead.
[[maybe_unused]] const int g_crypto_init = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace

bool RandomBytes(void* buf, std::size_t n) {
  if (n == 0) return true;
  if (n > static_cast<std::size_t>(INT32_MAX)) return false;
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1;
}

std::string RandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char pool[64];
  std::size_t avail = 0, next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool drawn = false;
    while (!drawn) {
      if (next == avail) {
        if (!RandomBytes(pool, sizeof pool)) break;
        avail = sizeof pool;
        next = 0;
      }
      const unsigned b = pool[next++];
      if (b < kAcceptBelow) {
        out += kAlphabet[b % kAlphabetSize];
        drawn = true;
      }
    }
    if (!drawn) {
      const uint64_t c = fallback_counter.fetch_add(1, std::memory_order_relaxed) + 1;
      const uint64_t v = static_cast<uint64_t>(UnixNanos(Now())) + c + i;
      out += kAlphabet[v % kAlphabetSize];
    }
  }
  return out;
}

std::string GenerateID() {
  const CivilTime c = ToCivil(Now());
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}-", c.year, c.month, c.day, c.hour,
                     c.minute, c.second) +
         RandomString(7);
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!RandomBytes(raw.data(), raw.size())) {
    const int64_t nanos = UnixNanos(Now());
    return nanos < 0 ? "-" + Base36(static_cast<uint64_t>(-nanos)) : Base36(static_cast<uint64_t>(nanos));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace tarnwick::core
