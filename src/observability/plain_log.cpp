/*
 * Builds a time-stamped line outside the lock and writes it to standard error under a process-wide
 * mutex; separately, turns a nanosecond count into short decimal text with units.
 */
#include "observability/plain_log.h"

#include <fmt/core.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tarnwick::observability {

void PlainLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  // The stamp ends in a space, so out is not empty here and back() is valid even for an empty
  // line.
  if (out.back() != '\n') out += '\n';
  // One write per line, so that lines of concurrent requests do not interleave.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns == 0) return "0s";
  const long long mag = ns < 0 ? -ns : ns;
  // Keeps the sign, since it divides ns and not mag: 12500 ns over 1e3 gives "12.500000", trimmed
  // to "12.5".
  auto scaled = [&](double unit, std::string_view suffix) {
    std::string s = fmt::format("{:.6f}", static_cast<double>(ns) / unit);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + std::string(suffix);
  };
  if (mag < 1000) return std::to_string(ns) + "ns";
  if (mag < 1000000) return scaled(1e3, "µs");
  if (mag < 1000000000) return scaled(1e6, "ms");
  if (mag < 60000000000LL) return scaled(1e9, "s");
  // Hours and minutes as whole numbers, the rest in seconds: "1m30s", "2h0m5.5s".
  const std::string sign = ns < 0 ? "-" : "";
  // For 7205.5 s this is 120 minutes with 5.5 s left, printed as "2h0m5.5s"; exactly one minute
  // gives "1m0s".
  const long long minutes = mag / 60000000000LL;
  std::string secs = fmt::format("{:.9f}", static_cast<double>(mag % 60000000000LL) / 1e9);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  if (minutes < 60) return sign + std::to_string(minutes) + "m" + secs + "s";
  return sign + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + secs + "s";
}

}  // namespace tarnwick::observability
