#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/context.h"

namespace tarnwick::http {

// The content type for a file name by its extension ("application/octet-stream" when
// unknown).
std::string ContentTypeByExtension(std::string_view file_name);

// The content type of a file's first bytes (up to 512 are looked at), for files whose
// extension names no type: common image, audio, video, PDF and archive signatures, else
// "text/plain; charset=utf-8" for text without control bytes, else
// "application/octet-stream".
std::string SniffContentType(std::string_view head);

// Serves one file as a browser expects of a static file server: the content type by
// extension, Last-Modified, If-Modified-Since (304), single byte ranges (206/416). A
// request path holding a ".." segment is refused with 400 "invalid URL path", and a
// request path ending in "/index.html" is redirected to "./".
void ServeFile(Context& c, const std::filesystem::path& file);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(std::time_t t);

}  // namespace tarnwick::http
