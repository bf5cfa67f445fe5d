#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/context.h"

namespace tarnwick::http {

// The MIME type for a file name by its lower-cased extension; empty when unknown.
std::string MimeTypeByExtension(std::string_view file_name);
// The same, "application/octet-stream" when unknown.
std::string ContentTypeByExtension(std::string_view file_name);

// The content type of a file's first bytes (up to 512 are looked at), for files whose
// extension names no type: common image, audio, video, PDF and archive signatures, else
// "text/plain; charset=utf-8" for text without control bytes, else
// "application/octet-stream".
std::string SniffContentType(std::string_view head);

// Serves one file: Last-Modified; If-Unmodified-Since (412), If-Modified-Since (304) and
// If-Range on the modification time; byte ranges (206 for one range, a
// "multipart/byteranges" body for several, 416 when none overlaps the file; ranges adding
// up to more than the file get the whole file). A Content-Type the caller set is kept,
// else it comes from the extension.
void ServeContent(Context& c, const std::filesystem::path& file);
// The same for a regular file whose size and modification time the caller has just
// read (a stat less per request).
// `open`, when given, is the file held open by the caller: its bytes are sent from it.
void ServeContent(Context& c, const std::filesystem::path& file, uint64_t size, std::time_t mtime,
                  std::shared_ptr<const OpenFile> open = nullptr);

// ServeContent as a static file server: a request path holding a ".." segment is refused
// with 400 "invalid URL path", and one ending in "/index.html" is redirected to "./".
void ServeFile(Context& c, const std::filesystem::path& file);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(std::time_t t);

}  // namespace tarnwick::http
