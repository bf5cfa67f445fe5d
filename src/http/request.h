#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/headers.h"

namespace tarnwick::http {

struct Request {
  std::string method;
  std::string target;     // the request target as sent
  std::string path;       // percent-decoded path
  std::string raw_query;  // the query text after "?", undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  std::string remote_addr;  // peer IP address without port
  // The listener's own end of the connection: the address and port the client reached.
  std::string local_addr;
  uint16_t local_port = 0;
  std::string host;         // the Host header

  // The body: in memory, or spooled to `body_file` when it was large.
  std::string body;
  std::filesystem::path body_file;
  uint64_t body_size = 0;

  // Filled by the router.
  std::map<std::string, std::string> params;
  std::string route;  // matched pattern with group prefix; empty when none matched
  // Set by the listener: the route runs inline, on the I/O thread (RouteOptions).
  bool runs_inline = false;
  // What the route's inline_if found, for its handler (RouteOptions).
  std::any inline_note;

  std::string Param(std::string_view name) const;
  // The first value of a query parameter (decoded), or empty.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
  // The whole body as text (reads the spooled file when there is one).
  core::Result<std::string> BodyText() const;
};

// A query value as a whole number: trimmed, an optional sign and decimal digits within
// int64; nullopt otherwise (absent values included).
std::optional<int64_t> QueryInteger(std::string_view value);
// A query flag: trimmed and lower-cased, "1", "true" and "yes" are true, anything else false.
bool parseBoolQuery(std::string_view value);

// Percent-decodes a query component ("+" as blank); false on a malformed escape.
bool DecodeQueryComponent(std::string_view in, std::string& out);

}  // namespace tarnwick::http
