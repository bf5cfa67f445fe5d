/*
 * Compresses and expands whole buffers in memory through zlib's streaming calls. Both functions
 * set up a stream, run it and release it on each way out after a successful init. Compression
 * needs one call into a buffer sized beforehand; expansion can't know its size and loops over a
 * fixed buffer.
 */
#include "core/gzip.h"

#include <zlib.h>

namespace tarnwick::core {

Result<std::string> GzipBytes(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: init failed");
  }
  std::string out;
  // With room for the worst case, a single deflate call can finish; the buffer is cut to the
  // written size afterwards.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

Result<std::string> GunzipBytes(std::string_view data, std::size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gzip: init failed");
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Fail("gzip: " + msg, std::string(kInvalid));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each chunk, so `out` passes the limit by at most one 64 KiB buffer.
    if (out.size() > max_out) {
      inflateEnd(&zs);
      return Fail("gzip: data too large", std::string(kInvalid));
    }
    // Input used up with output space to spare means the stream was cut short. A full buffer
    // proves nothing, as more output may be pending, so the loop goes round again.
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("gzip: unexpected end of data", std::string(kInvalid));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace tarnwick::core
