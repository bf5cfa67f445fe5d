/*
 * Converts bytes to base64 text and back, three bytes to four characters through one 24-bit value.
 * The decoder's lookup table is built at compile time from the encoder's alphabet, so the two
 * directions cannot drift apart. Decoding stops at the first fault and answers with its byte
 * offset, dropping the output built so far.
 */
#include "core/base64.h"

#include <array>

namespace tarnwick::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' among them, map to -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

std::unexpected<Error> Illegal(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at), std::string(kInvalid));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: the single byte "A" gives 0x410000, so 16 and 16,
    // written "QQ==".
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t n = text.size();
  for (std::size_t q = 0; q < n; q += 4) {
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = q + k;
      // A cut-off quantum is reported at the text's length: "QUI" fails at 3.
      if (at >= n) return Illegal(n);  // missing padding
      const char c = text[at];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and only as a tail.
        if (k < 2 || q + 4 != n) return Illegal(at);
        // The check above makes this the last full quantum, so q + 3 is in range.
        if (k == 2 && text[q + 3] != '=') return Illegal(q + 3);
        pad = static_cast<int>(4 - k);
        break;
      }
      v[k] = kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Illegal(at);
    }
    // Padded places of v were never set, so pad must keep them from being read.
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                          (pad < 2 ? uint32_t(v[2]) << 6 : 0) | (pad < 1 ? uint32_t(v[3]) : 0);
    out += static_cast<char>(bits >> 16);
    if (pad == 2) {
      // "QR==" gives 0x411000, whose low bits are not zero, so only "QQ==" decodes to "A".
      if (bits & 0xFFFF) return Illegal(q + 1);  // bits left over
    } else {
      out += static_cast<char>((bits >> 8) & 0xFF);
      if (pad == 1) {
        if (bits & 0xFF) return Illegal(q + 2);
      } else {
        out += static_cast<char>(bits & 0xFF);
      }
    }
  }
  return out;
}

}  // namespace tarnwick::core
