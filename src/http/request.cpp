#include "http/request.h"

#include <fstream>
#include <sstream>

namespace tarnwick::http {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool DecodeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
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
