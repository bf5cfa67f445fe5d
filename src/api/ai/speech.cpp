/*
 * Takes audio as base64 or as an asset reference and either stores it as an asset or turns it into
 * text. The upload and transcription routes share decodeBase64Payload, so one size limit and one
 * set of error texts serve both. A transcription first resolves its input to a file on disk, then
 * the engine to a command, runs that command on the file and maps the answer to JSON. Text already
 * present in the request skips all of these steps.
 */
#include "api/ai/speech.h"

#include <memory>

#include "api/shell/body_reader.h"
#include "api/ai/local_plugins.h"
#include "api/shell/scratch_dir.h"
#include "api/ai/text_engine.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAudioLabel = "audio";
// Both slashes count: resolveASRAudioInput also accepts the prefix without the leading one, and
// the upload reply cuts it off to get the audioId.
constexpr std::string_view kAssetURLPath = "/api/assets/";
constexpr std::string_view kSpeechMissingText =
    "离线语音识别插件未安装，请到设置里下载 Sherpa ONNX 离线语音识别插件";

// A number member: absent or null reads as 0.
double readDuration(const core::Json& body, std::string& error) {
  auto it = body.find("duration");
  if (it == body.end() || it->is_null()) return 0;
  if (!it->is_number()) {
    // An error already set is kept, so a bad "data" member is reported ahead of a bad duration.
    if (error.empty()) error = "duration must be a number";
    return 0;
  }
  return it->get<double>();
}

}  // namespace

core::Result<std::string> decodeBase64Payload(std::string_view text, std::size_t limit, std::string_view label) {
  std::string_view payload = core::TrimSpace(text);
  // Only a comma with "base64" before it ends a header: "data:audio/webm;base64,AAAA" becomes
  // "AAAA". Any other comma stays in the payload for the strict decoder to judge.
  if (const auto comma = payload.find(','); comma != std::string_view::npos &&
                                            payload.substr(0, comma).find("base64") != std::string_view::npos) {
    payload.remove_prefix(comma + 1);
  }
  // Tested after the header is cut, so "data:audio/webm;base64," with nothing behind it counts as
  // missing rather than as empty audio.
  if (payload.empty()) return core::Fail(std::string(label) + " is required", std::string(core::kInvalid));
  auto bytes = core::Base64DecodeStrict(payload);
  if (!bytes) return core::Fail("invalid base64 " + std::string(label), std::string(core::kInvalid));
  if (bytes->size() > limit) {
    return core::Fail(std::string(label) + " is too large: " + std::to_string(bytes->size()) + " bytes",
                      std::string(core::kInvalid));
  }
  return bytes;
}

// Inline data wins over URL, and URL over AudioID. Only the inline case creates a file, so only
// that case returns a Cleanup, which the caller has to run once the engine is done with the file.
core::Result<asrAudioInput> resolveASRAudioInput(const asrRequest& req) {
  if (!req.Data.empty()) {
    auto bytes = decodeBase64Payload(req.Data, kMaxAudioBytes, kAudioLabel);
    if (!bytes) return core::Fail(bytes.error());
    auto dir = ScratchDir::Make("tarnwick-asr-");
    if (!dir) return core::Fail(dir.error());
    std::string name = clientFileBaseName(req.Name);
    if (name.empty()) name = kDefaultRecordingName;
    const fs::path file = dir->path() / name;
    if (auto st = writePrivateFile(file, *bytes); !st) return core::Fail(st.error());
    // std::function needs a copyable target, so the lambda holds the directory through a shared
    // pointer. The file path was built before the move and is a value of its own.
    auto owned = std::make_shared<ScratchDir>(std::move(*dir));
    return asrAudioInput{file, [owned] { owned->Remove(); }};
  }
  // ref is a view into this string, so chosen must stay alive until the path is built.
  const std::string chosen = firstNonEmpty({req.URL, req.AudioID});
  std::string_view ref = core::TrimSpace(chosen);
  // "/api/assets/a.webm", "api/assets/a.webm" and plain "a.webm" all end as "a.webm".
  if (ref.starts_with(kAssetURLPath)) {
    ref.remove_prefix(kAssetURLPath.size());
  } else if (ref.starts_with(kAssetURLPath.substr(1))) {
    ref.remove_prefix(kAssetURLPath.size() - 1);
  }
  if (ref.empty()) return core::Fail("audioId, url, data, or text is required", std::string(core::kInvalid));
  // What is left must be one name directly inside the assets folder. The test has to follow the
  // prefix removal, or the slashes of a normal asset URL would fail it.
  if (ref.find_first_of("/\\") != std::string_view::npos || ref.find("..") != std::string_view::npos) {
    return core::Fail("invalid audio reference", std::string(core::kInvalid));
  }
  const fs::path file = filesys::AssetsDir() / std::string(ref);
  std::error_code ec;
  // System calls end a path at a NUL byte, so such a name would be looked up in shortened form; it
  // is refused before the disk is asked. The error_code overloads turn a failed lookup into "not
  // found" instead of an exception.
  if (ref.find('\0') != std::string_view::npos || !fs::exists(file, ec) || fs::is_directory(file, ec)) {
    return core::Fail("audio file not found", std::string(core::kNotExist));
  }
  return asrAudioInput{file, nullptr};
}

core::Result<audioUploadRequest> bindAudioUploadRequest(const core::Json& body) {
  audioUploadRequest req;
  BodyReader in{body, {}};
  req.Data = in.Text("data");
  req.Name = in.Text("name");
  req.DocID = in.Text("docId");
  req.Duration = readDuration(body, in.error);
  if (!in.error.empty()) return core::Fail(in.error, std::string(core::kInvalid));
  return req;
}

void handleAudioUpload(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  auto req = bindAudioUploadRequest(*body);
  if (!req) return c.JSON(400, http::ErrorBody(req.error().text()));
  auto bytes = decodeBase64Payload(req->Data, kMaxAudioBytes, kAudioLabel);
  if (!bytes) return c.JSON(400, http::ErrorBody(bytes.error().text()));
  std::string asset_name(core::TrimSpace(req->Name));
  if (asset_name.empty()) asset_name = kDefaultRecordingName;
  auto url = filesys::UploadAsset(*bytes, asset_name, req->DocID);
  if (!url) return c.JSON(500, http::ErrorBody(url.error().text()));

  core::OrderedJson out{{"ok", true}};
  // For "/api/assets/x.webm" the id is "x.webm", which resolveASRAudioInput takes back as it is. A
  // URL of another shape is returned whole.
  out["audioId"] = url->starts_with(kAssetURLPath) ? url->substr(kAssetURLPath.size()) : *url;
  out["url"] = *url;
  out["duration"] = req->Duration;
  c.JSON(200, out);
}

void handleASRTranscribe(http::Context& c) { handleASR(c, kSpeechEngineID, true); }

void handleASR(http::Context& c, std::string_view engine, bool offline) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  asrRequest req;
  req.AudioID = in.Text("audioId");
  req.URL = in.Text("url");
  req.Data = in.Text("data");
  req.Name = in.Text("name");
  req.Text = in.Text("text");
  if (!in.error.empty()) return c.JSON(400, http::ErrorBody(in.error));

  // Text typed by the user is returned at once with confidence 1, and no audio is looked at; blank
  // text falls through to the engine.
  if (std::string_view manual = core::TrimSpace(req.Text); !manual.empty()) {
    core::OrderedJson out{{"ok", true}, {"engine", "manual"}, {"text", manual}, {"confidence", 1}};
    out["offline"] = offline;
    return c.JSON(200, out);
  }

  // Comes before the engine lookup, so a bad reference gets 400 even where no engine is installed.
  auto input = resolveASRAudioInput(req);
  if (!input) return c.JSON(400, http::ErrorBody(input.error().text()));
  // The temporary audio goes once the reply is written, whatever the reply.
  struct CleanupAtEnd {
    std::function<void()> fn;
    ~CleanupAtEnd() {
      // An asset has no clean-up. Calling an empty std::function throws, and a throw out of a
      // destructor ends the process.
      if (fn) fn();
    }
  } cleanup{input->Cleanup};

  auto command = resolveTextEngineCommand(engine);
  if (!command) {
    // The speech engine's reply carries the plug-in's id and a message pointing to the settings;
    // other engines get the resolver's own error text.
    if (engine == kSpeechEngineID) {
      core::OrderedJson out = engineErrorBody(kSpeechMissingText, engine);
      out["pluginId"] = kSherpaPluginID;
      return c.JSON(501, out);
    }
    return c.JSON(501, engineErrorBody(command.error().text(), engine));
  }
  auto answer = runTextEngineCommand(c.ctx, *command, {"--audio", engineFilePath(input->Path.string()), "--json"});
  if (!answer) return c.JSON(500, engineErrorBody(answer.error().text(), engine));

  core::OrderedJson out{{"ok", true}, {"engine", engine}};
  out["text"] = core::TrimSpace(firstNonEmpty({answer->Text, answer->Transcript}));
  // 0 stands for "not given", so a confidence of 0 sent by the engine is left out as well.
  if (answer->Confidence != 0) out["confidence"] = answer->Confidence;
  out["offline"] = offline;
  // The engine's timed pieces, when it gave any.
  if (!answer->Segments.empty()) {
    core::OrderedJson segments = core::OrderedJson::array();
    for (const auto& s : answer->Segments) segments.push_back(transcriptSegmentToJSON(s));
    out["segments"] = std::move(segments);
  }
  c.JSON(200, out);
}

}  // namespace tarnwick::api
