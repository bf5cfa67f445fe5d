/*
 * Finds the engine program of an OCR provider, runs it on one image and turns a JSON line of its
 * output into result items. A run resolves the program, reads the time limit from the environment,
 * starts the process in the program's folder and hands the output to the parser. Output of a run
 * that ended cleanly is parsed before the deadline is looked at; after that timeouts, failed
 * starts, oversized output and bad exits are sorted out in that order.
 */
#include "ocr/ocr_core.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ocr/ocr_plugins.h"
#include "core/process.h"
#include "core/unicode.h"
#include "observability/plain_log.h"

namespace tarnwick::ocr {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultOCRTimeout = 90s;
constexpr auto kMinOCRTimeout = 2s;
constexpr auto kMaxOCRTimeout = 120s;

// A value out of range is pulled in rather than refused: "0" or "-5s" gives 2 seconds, "10m" gives
// 120.
std::chrono::milliseconds clampTimeout(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::clamp<std::chrono::milliseconds>(ms, kMinOCRTimeout, kMaxOCRTimeout);
}

// from_chars accepts no leading plus, so it is dropped first. The end check refuses trailing text,
// so "90s" gives nothing here, as does a number too large for long long.
std::optional<long long> parseInteger(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Absent and 0 look the same to the caller, which is why the JSON writer below leaves zeros out.
double number(const core::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// Reads one item; anything but an object or a non-string text is refused.
bool decodeItem(const core::Json& j, ocrResultItem& out) {
  if (!j.is_object()) return false;
  if (auto t = j.find("text"); t != j.end() && !t->is_null()) {
    if (!t->is_string()) return false;
    out.Text = t->get<std::string>();
  }
  // The types are checked before reading because number() would quietly turn a string such as
  // "0.9" into 0. A null counts as absent.
  for (const char* key : {"confidence", "score", "x", "y"}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null() && !it->is_number()) return false;
  }
  out.Confidence = number(j, "confidence");
  out.Score = number(j, "score");
  out.X = number(j, "x");
  out.Y = number(j, "y");
  // The box is taken in whatever shape it has, so code that reads its points must check them
  // itself.
  if (auto b = j.find("box"); b != j.end()) out.Box = *b;
  return true;
}

}  // namespace

core::OrderedJson ocrResultItemToJSON(const ocrResultItem& item) {
  core::OrderedJson j = core::OrderedJson::object();
  j["text"] = item.Text;
  if (item.Confidence != 0) j["confidence"] = item.Confidence;
  if (item.Score != 0) j["score"] = item.Score;
  if (!item.Box.is_null()) j["box"] = core::OrderedJson::parse(item.Box.dump());
  if (item.X != 0) j["x"] = item.X;
  if (item.Y != 0) j["y"] = item.Y;
  return j;
}

core::Result<resolvedOCRCore> resolveOCRCoreForProvider(std::string_view provider) {
  const std::string id = selectedOCRProviderID(provider);
  const std::string platform = ocrPlatformName();
  const std::string program = executableName("ocr-core");
  // Each candidate folder of one base directory is tried before the next base directory. A program
  // that exists but fails the trust check is passed over, so the "not found" error can also mean
  // that a file was there and was refused.
  for (const fs::path& plugins : pluginBaseDirs()) {
    for (const fs::path& dir : ocrPluginCandidatesForProvider(plugins, platform, id)) {
      const fs::path exe = dir / program;
      if (fileExists(exe) && core::CheckTrustedProgram(plugins, exe)) return resolvedOCRCore{exe, dir};
    }
  }
  return core::Fail(id + " OCR runtime not found; expected plugins/ocr/" + id + "/" + platform + "/" + program,
                    std::string(core::kNotExist));
}

core::Result<std::chrono::nanoseconds> parseOCRTimeout(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  // Whole numbers are settled here, before the unit loop, which refuses a number without a unit:
  // "1500" is 1.5 seconds, while "1.5" and "1h30" fail.
  if (auto ms = parseInteger(s)) return std::chrono::milliseconds(*ms);
  // A duration: an optional sign, then one or more decimal numbers each with a unit.
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return core::Fail("invalid duration", std::string(core::kInvalid));
  // The two micro entries are different characters that look alike, the micro sign and the Greek
  // mu. Both are needed, since the match compares bytes.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"μs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  // Each pass takes one number and its unit off the front and adds nanoseconds: "1m30s" gives 1 *
  // 60e9, then 30 * 1e9, together 90e9, or 90 seconds.
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return core::Fail("invalid duration", std::string(core::kInvalid));
    const std::string num(s.substr(0, i));
    // strtod would read a lone point as 0, and ".s" would pass as a duration of zero.
    if (num == ".") return core::Fail("invalid duration", std::string(core::kInvalid));
    const double value = std::strtod(num.c_str(), nullptr);
    s.remove_prefix(i);
    double unit = 0;
    std::size_t unit_len = 0;
    for (const auto& [name, scale] : kUnits) {
      // The longest unit that matches: "ms" before "m", "ns" before nothing else.
      if (s.starts_with(name) && name.size() > unit_len) {
        unit = scale;
        unit_len = name.size();
      }
    }
    if (unit_len == 0) return core::Fail("invalid duration", std::string(core::kInvalid));
    s.remove_prefix(unit_len);
    total += value * unit;
  }
  // The bound lies just under the largest signed 64-bit value, about 9.22e18, so the cast below
  // cannot overflow. The total carries no sign yet, so one test serves both directions.
  if (!std::isfinite(total) || total > 9.2e18) return core::Fail("invalid duration", std::string(core::kInvalid));
  return std::chrono::nanoseconds(static_cast<long long>(negative ? -total : total));
}

// A value that is blank or does not read falls through to the next source instead of failing:
// "soon" in the first variable and "5000" in the second give 5 seconds. The second takes whole
// numbers only, so "5s" there leaves the default.
std::chrono::milliseconds configuredOCRCommandTimeout() {
  if (const char* raw = std::getenv("TARNWICK_OCR_TIMEOUT"); raw && !core::TrimSpace(raw).empty()) {
    if (auto d = parseOCRTimeout(raw)) return clampTimeout(*d);
  }
  if (const char* raw = std::getenv("TARNWICK_OCR_TIMEOUT_MS"); raw && !core::TrimSpace(raw).empty()) {
    if (auto ms = parseInteger(core::TrimSpace(raw))) return clampTimeout(std::chrono::milliseconds(*ms));
  }
  return kDefaultOCRTimeout;
}

std::string normalizeOCRCommandImagePath(const fs::path& path) {
  std::string p(core::TrimSpace(path.string()));
  // The engine runs in its own folder, not in ours, so a relative path would point somewhere else
  // by the time it is opened.
  if (!p.empty() && !fs::path(p).is_absolute()) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (!ec) p = abs.string();
  }
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  return p;
}

core::Result<std::vector<ocrResultItem>> parseOCRJSONOutput(std::string_view output) {
  for (const std::string& line : engineJSONLines(output)) {
    auto doc = core::ParseJSON(line);
    if (!doc || !doc->is_object()) continue;
    auto blocks = doc->find("blocks");
    // The name tells an empty answer from a log line: {"blocks": []} is a page without text and
    // returns an empty list, while {"level": "info"} is skipped and the search goes on.
    const bool named = line.find("\"blocks\"") != std::string::npos;
    std::vector<ocrResultItem> items;
    bool ok = true;
    if (blocks != doc->end() && !blocks->is_null()) {
      if (!blocks->is_array()) continue;
      for (const auto& b : *blocks) {
        ocrResultItem item;
        if (!decodeItem(b, item)) {
          // One bad block rejects the whole line, so a caller does not get part of a page as if it
          // were all of it.
          ok = false;
          break;
        }
        items.push_back(std::move(item));
      }
    }
    if (!ok) continue;
    if (!items.empty() || named) return items;
  }
  return core::Fail("failed to parse OCR JSON output", std::string(core::kInvalid));
}

core::Result<std::vector<ocrResultItem>> runOCRCoreWithProvider(const core::Context& ctx, std::string_view provider,
                                                                const fs::path& image, std::string_view language) {
  auto core_path = resolveOCRCoreForProvider(provider);
  if (!core_path) return core::Fail(core_path.error());
  std::string lang(core::TrimSpace(language));
  if (lang.empty()) lang = "ch";
  const auto limit = configuredOCRCommandTimeout();
  const core::Context run_ctx = ctx.WithTimeout(limit);

  core::ProcessOptions opts;
  opts.argv = {core_path->Executable.string(), "--image", normalizeOCRCommandImagePath(image), "--lang", lang, "--json"};
  opts.cwd = core_path->Dir;
  opts.timeout = limit;
  opts.context = &run_ctx;
  opts.output = core::ProcessOptions::Output::kMerged;
  auto run = core::RunProcess(opts);
  // Taken right after the run, so that a deadline passing during the parsing below is not mistaken
  // for a timeout of the engine.
  const auto ended = run_ctx.Err();
  // A core that ended by itself with status 0 has answered, even when the deadline passed
  // while its output was still being drained (a helper it left behind holding the pipe).
  const bool finished = run && run->term_signal == 0 && run->exit_code == 0 && !run->output_too_large;
  // A clean run whose output does not parse falls through. It is reported as a timeout if the
  // deadline had passed, otherwise it is parsed again at the end to build the error text.
  if (finished) {
    auto items = parseOCRJSONOutput(run->output);
    if (items) return items;
  }
  if (run && (run->timed_out || (ended && ended->Has(core::kDeadline)))) {
    return core::Fail("OCR timed out after " + observability::FormatDuration(limit), std::string(core::kDeadline));
  }
  // The checks below read the run's fields, so a run that gave no result must leave here.
  if (!run) return core::Fail(core::WrapWithText(run.error(), "OCR failed: " + run.error().text() + ": "));
  if (run->output_too_large) {
    // The shift turns bytes into whole MiB: 8388608 >> 20 is 8.
    return core::Fail("OCR failed: output over " + std::to_string(opts.max_output_bytes >> 20) + " MiB: " +
                      trimCommandOutput(run->output));
  }
  if (run->cancelled || run->exit_code != 0) {
    // For a cancelled run the context's own reason is preferred, because the exit status of a
    // stopped process tells only how it ended, not why.
    const std::string failure = run->cancelled && ended ? ended->text() : engineExitFailure(*run);
    return core::Fail("OCR failed: " + failure + ": " + trimCommandOutput(run->output));
  }
  auto items = parseOCRJSONOutput(run->output);
  if (!items) {
    return core::Fail(core::WrapWithText(items.error(), items.error().text() + ": " + trimCommandOutput(run->output)));
  }
  return items;
}

core::Result<std::vector<ocrResultItem>> runOCRCoreWithContext(const core::Context& ctx, const fs::path& image,
                                                               std::string_view language) {
  // The empty name leaves the choice of provider to selectedOCRProviderID.
  return runOCRCoreWithProvider(ctx, "", image, language);
}

}  // namespace tarnwick::ocr
