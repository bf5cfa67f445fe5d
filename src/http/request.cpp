/*
 * Gives handlers typed access to a request's path parameters, query and body. The single-value
 * query lookups go through QueryPairs, which parses raw_query anew on each call, so a handler that
 * needs many values does better to keep the pairs.
 */
#include "http/request.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/percent.h"
#include "core/unicode.h"

namespace tarnwick::http {

std::optional<int64_t> QueryInteger(std::string_view value) {
  std::string_view s = core::TrimSpace(value);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // from_chars reads a minus but no plus, hence the strip above; without this test "+-5" would
    // come out as -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // `ptr` must reach the end, so "12x" is refused rather than read as 12; a number beyond int64
  // sets `ec`.
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

bool parseBoolQuery(std::string_view value) {
  const std::string v = core::ToLower(core::TrimSpace(value));
  return v == "1" || v == "true" || v == "yes";
}

bool DecodeQueryComponent(std::string_view in, std::string& out) {
  return core::PercentDecode(in, out, true);
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    // The first "=" splits, so "a=b=c" gives "a" and "b=c"; a bare "a" gives an empty value.
    std::size_t eq = piece.find('=');
    std::string key, value;
    // Malformed escapes drop the pair, as URL query parsers do.
    if (!DecodeQueryComponent(piece.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !DecodeQueryComponent(piece.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> Request::QueryOpt(std::string_view name) const {
  for (auto& [k, v] : QueryPairs()) {
    // Pairs keep their order in the query, so "a=1&a=2" gives "1".
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const { return QueryOpt(name).value_or(""); }

core::Result<std::string> Request::BodyText() const {
  if (body_file.empty()) return body;
  std::ifstream in(body_file, std::ios::binary);
  if (!in) return core::Fail("read request body: cannot open spooled body");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::http
