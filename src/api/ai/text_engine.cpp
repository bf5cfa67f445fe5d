/*
 * Finds the program of a local engine, runs it once and turns what it printed into a
 * textCommandJSON. resolveTextEngineCommand supplies the program and its leading words, and
 * runTextEngineCommand appends the caller's arguments, waits for the end and sorts the failures.
 * Output of a successful run goes to parseTextCommandJSON; when no line there is a usable answer,
 * the whole output becomes the text. Nothing is kept between runs, so each call searches for the
 * program again.
 */
#include "api/ai/text_engine.h"

#include <re2/re2.h>

#include <cstdlib>
#include <cstring>

#include "api/ai/local_plugins.h"
#include "ocr/ocr_plugins.h"
#include "core/process.h"
#include "core/unicode.h"
#include "http/context.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

// The id is both the lookup key and the folder name under the plug-in directory. A non-blank value
// of the env variable replaces the search for the program.
struct EngineSpec {
  std::string_view id;
  const char* env;
  std::string_view program;
};

constexpr EngineSpec kEngines[] = {
    {kSpeechEngineID, "TARNWICK_SHERPA_ASR_CMD", "asr-core"},
    {kFormulaEngineID, "TARNWICK_RAPID_LATEX_OCR_CMD", "latex-ocr"},
};

const EngineSpec* findEngine(std::string_view id) {
  for (const auto& e : kEngines) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Words separated by runs of Unicode white space.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(s, i, &len);
    if (core::IsSpace(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(s.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Typed members of one answer object: a member of another type fails the whole line, as a
// typed decoding would; null reads as empty.
bool readText(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Returning true without touching out leaves the member's default in place; false is kept for a
  // wrong type.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readNumber(const core::Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool decodeSegment(const core::Json& v, transcriptSegment& s) {
  // A null entry still becomes a segment, with empty texts and zero times, so the number of
  // segments matches the array.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readText(v, "id", s.ID) && readNumber(v, "start", s.Start) && readNumber(v, "end", s.End) &&
         readText(v, "speaker", s.Speaker) && readText(v, "text", s.Text) &&
         readNumber(v, "confidence", s.Confidence);
}

// On failure out may be half filled, so the caller has to drop it. parseTextCommandJSON does this
// by using a fresh object for each line.
bool decodeAnswer(const core::Json& obj, textCommandJSON& out) {
  if (!obj.is_object()) return false;
  if (!readText(obj, "text", out.Text) || !readText(obj, "transcript", out.Transcript) ||
      !readText(obj, "latex", out.Latex) || !readNumber(obj, "confidence", out.Confidence)) {
    return false;
  }
  auto it = obj.find("segments");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    transcriptSegment s;
    // One malformed segment rejects the whole answer line, even when its text was readable.
    if (!decodeSegment(v, s)) return false;
    out.Segments.push_back(std::move(s));
  }
  return true;
}

}  // namespace

core::OrderedJson transcriptSegmentToJSON(const transcriptSegment& s) {
  core::OrderedJson j = core::OrderedJson::object();
  if (!s.ID.empty()) j["id"] = s.ID;
  // Start, end and text are written even when 0 or empty, so a reader can rely on these three
  // keys.
  j["start"] = s.Start;
  j["end"] = s.End;
  if (!s.Speaker.empty()) j["speaker"] = s.Speaker;
  j["text"] = s.Text;
  if (s.Confidence != 0) j["confidence"] = s.Confidence;
  return j;
}

std::string engineFilePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // Blank means nothing but white space, yet the chosen text comes back untrimmed: "  " and " a
    // " give " a ".
    if (!core::TrimSpace(t).empty()) return std::string(t);
  }
  return {};
}

core::Result<std::vector<std::string>> resolveTextEngineCommand(std::string_view engine_id) {
  const EngineSpec* spec = findEngine(engine_id);
  if (spec != nullptr) {
    if (const char* env = std::getenv(spec->env)) {
      auto words = splitFields(env);
      // A variable holding only white space counts as unset, and the search goes on.
      if (!words.empty()) return words;
    }
    const std::string platform = ocr::ocrPlatformName();
    const std::string program = ocr::executableName(spec->program);
    const fs::path plugins = ocr::localPluginBaseDir();
    for (const fs::path& candidate : ocr::ocrPluginCandidates(plugins, platform)) {
      // The candidates are paths of OCR programs. Dropping their last two components leaves the
      // base folder, to which this engine's id, platform and program are added.
      const fs::path file = candidate.parent_path().parent_path() / spec->id / platform / program;
      // A file that fails either check is passed over and the next candidate is tried.
      if (ocr::fileExists(file) && core::CheckTrustedProgram(plugins, file)) return std::vector<std::string>{file.string()};
    }
    if (auto path = resolveLocalPluginCommand(engine_id); path && core::CheckTrustedProgram(plugins, *path)) {
      return std::vector<std::string>{path->string()};
    }
  }
  // An unknown id and a known engine without a program end in the same error.
  return core::Fail(std::string(engine_id) + " command is not configured", std::string(core::kNotExist));
}

core::Result<textCommandJSON> parseTextCommandJSON(std::string_view output) {
  for (const std::string& line : ocr::engineJSONLines(output)) {
    auto parsed = core::ParseJSON(line);
    if (!parsed) continue;
    textCommandJSON answer;
    if (!decodeAnswer(*parsed, answer)) continue;
    // A line such as {"progress": 50} decodes, since unknown keys are ignored, but holds no
    // result, so the search moves on to a later line such as {"text": "hi"}.
    if (!answer.Text.empty() || !answer.Transcript.empty() || !answer.Latex.empty()) return answer;
  }
  return core::Fail("failed to parse engine JSON output", std::string(core::kInvalid));
}

core::Result<textCommandJSON> runTextEngineCommand(const core::Context& ctx,
                                                   const std::vector<std::string>& command,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  // Without this check the first argument, for example "--audio", would take the program's place
  // in argv.
  if (command.empty()) return core::Fail("empty engine command", std::string(core::kInvalid));
  core::ProcessOptions opts;
  opts.argv = command;
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = limit;
  opts.context = &ctx;
  // The answer may come on either stream, and a failure message should show what was printed on
  // both.
  opts.output = core::ProcessOptions::Output::kMerged;

  auto run = core::RunProcess(opts);
  if (!run) {
    return core::Fail(core::WrapWithText(run.error(), "engine failed: " + run.error().text() + ": "));
  }
  if (run->output_too_large) {
    return core::Fail("engine failed: output over " + std::to_string(opts.max_output_bytes >> 20) + " MiB: " +
                      ocr::trimCommandOutput(run->output));
  }
  const auto ended = ctx.Err();
  // Two clocks can end the run: the limit passed in and the deadline of ctx. This must precede the
  // next check, which would report an expired ctx as a general engine failure.
  if (run->timed_out || (ended && ended->Has(core::kDeadline))) {
    return core::Fail("engine timed out", std::string(core::kDeadline));
  }
  if (run->cancelled || run->exit_code != 0) {
    // A cancelled run is described by the context's error, because the exit status of a killed
    // process says little about the reason.
    const std::string failure = run->cancelled && ended ? ended->text() : ocr::engineExitFailure(*run);
    return core::Fail("engine failed: " + failure + ": " + ocr::trimCommandOutput(run->output));
  }
  if (auto answer = parseTextCommandJSON(run->output)) return answer;
  // Reached only after exit status 0. Output "hello" with a newline becomes the text "hello", and
  // empty output is a success with empty text.
  textCommandJSON plain;
  plain.Text = std::string(core::TrimSpace(ocr::stripANSI(run->output)));
  return plain;
}

core::OrderedJson engineErrorBody(std::string_view text, std::string_view engine) {
  core::OrderedJson j = http::ErrorBody(text);
  if (!engine.empty()) j["engine"] = std::string(engine);
  return j;
}

}  // namespace tarnwick::api
