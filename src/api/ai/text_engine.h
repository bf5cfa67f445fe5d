// Local text engines: the speech recogniser ("sherpa-onnx", program "asr-core") and the
// formula recogniser ("rapid-latex-ocr", program "latex-ocr"). Each request runs its
// engine as one child process on one input file, under a time limit, and reads the
// engine's one-line JSON answer from its output.
//
// Protocol: the program, any leading arguments from the engine's environment variable,
// then the caller's arguments ("--audio" or "--image", the file with "/" separators,
// "--json"). The engine prints one `textCommandJSON` object on one line of standard
// output or standard error and exits with status 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"

namespace tarnwick::api {

inline constexpr std::string_view kSpeechEngineID = "sherpa-onnx";
inline constexpr std::string_view kFormulaEngineID = "rapid-latex-ocr";
inline constexpr std::chrono::seconds kTextEngineTimeLimit{300};

// One timed piece of a transcript.
struct transcriptSegment {
  std::string ID;          // "id", omitted when empty
  double Start = 0;        // "start"
  double End = 0;          // "end"
  std::string Speaker;     // "speaker", omitted when empty
  std::string Text;        // "text"
  double Confidence = 0;   // "confidence", omitted when 0
};
core::OrderedJson transcriptSegmentToJSON(const transcriptSegment& s);

// The answer of an engine, and the result of one run. Keys not listed are ignored; a
// missing key leaves its member empty or 0.
struct textCommandJSON {
  std::string Text;                         // "text"
  std::string Transcript;                   // "transcript"
  std::string Latex;                        // "latex"
  std::vector<transcriptSegment> Segments;  // "segments"
  double Confidence = 0;                    // "confidence"
};

// The command of an engine, as a program and leading arguments, found in this order:
// the engine's environment variable (split at white space); the engine folders of the
// plug-in directory (<plugins>/ocr/<id>/<platform>/<program>,
// <plugins>/ocr/providers/<id>/<platform>/<program>, <plugins>/<id>/<platform>/<program>);
// the installed plug-in (speech only). A program found in the plug-in directory counts
// only when it is a regular file owned by this process's user and not writable by group
// or others. Fails with "<id> command is not configured".
core::Result<std::vector<std::string>> resolveTextEngineCommand(std::string_view engine_id);

// Runs the command with `args` appended, in this process's working directory and
// environment, until it ends, `ctx` ends or `limit` passes (the whole process group is
// killed then). Standard output and error are read together in the order written.
// Errors: "empty engine command", "engine timed out", "engine failed: <failure>: <output>".
// An output without an answer line is the result's text (trimmed, without ANSI escapes).
core::Result<textCommandJSON> runTextEngineCommand(const core::Context& ctx,
                                                   const std::vector<std::string>& command,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit = kTextEngineTimeLimit);

// The first line of the output (ANSI escapes removed, each line trimmed) that begins with
// "{", decodes as a `textCommandJSON` and has a non-empty text, transcript or latex.
// Fails with "failed to parse engine JSON output".
core::Result<textCommandJSON> parseTextCommandJSON(std::string_view output);



// The error reply of a route that runs an engine: {"ok": false, "error": text} with the
// engine's id as "engine" when there is one.
core::OrderedJson engineErrorBody(std::string_view text, std::string_view engine);

// The file path as engines take it: every "\" turned into "/".
std::string engineFilePath(std::string_view path);

// The first text that is not blank, as it stands; empty when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);


}  // namespace tarnwick::api
