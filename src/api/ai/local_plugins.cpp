/*
 * Describes, installs and removes three optional local engine packages and serves the routes for
 * them. Records are built anew on each call from a fixed table, the environment and the files on
 * disk, so nothing has to be kept in step in memory, and the record returned after an install or a
 * delete shows what is really there. Only the speech plug-in can be installed here: its two
 * archives are downloaded into a staging folder, checked against configured digests, unpacked and
 * rearranged, and the finished folder then replaces the plug-in root. The other two are only
 * looked up, checked and removed.
 */
#include "api/ai/local_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ocr/ocr_plugins.h"
#include "api/ai/plugin_archive.h"
#include "api/shell/scratch_dir.h"
#include "api/ai/text_engine.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/process.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "httpclient/client.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

fs::path sherpaPluginRoot() { return ocr::localPluginBaseDir() / "sherpa-onnx" / ocr::ocrPlatformName(); }
fs::path paddleOCRPluginRoot() { return ocr::localPluginBaseDir() / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName(); }
// Has no platform part, unlike the two roots above: the platform folders lie inside it, so the
// size and the removal of this plug-in cover all of them.
fs::path paddleLayoutPluginDir() { return ocr::localPluginBaseDir() / "paddle-layout"; }

// Installed means that three regular files exist; stat follows links, and the contents are not
// read. The paths must match the layout that installSherpaONNXPlugin builds, or a fresh install
// would be reported as missing.
bool sherpaPluginInstalled(const fs::path& root) {
  auto regular = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const fs::path model = root / "models" / kSherpaModelFolder;
  return regular(root / ocr::executableName("asr-core")) && regular(model / "model.int8.onnx") &&
         regular(model / "tokens.txt");
}

// Only the speech engine can be resolved here. A missing plug-in and an unknown engine carry the
// same code, kNotExist, and differ in their text alone.
core::Result<fs::path> resolveLocalPluginCommand(std::string_view engine) {
  if (engine == kSpeechEngineID) {
    const fs::path root = sherpaPluginRoot();
    if (sherpaPluginInstalled(root)) return root / ocr::executableName("asr-core");
    return core::Fail(std::string(kSherpaPluginID) + " plugin is not installed", std::string(core::kNotExist));
  }
  return core::Fail(std::string(engine) + " command is not configured", std::string(core::kNotExist));
}

// The handlers test the code of these two errors, not their text: this one becomes 400 on install,
// the next one 404 on delete.
core::Error errLocalPluginUnsupported() {
  return core::MakeError("plugin is not supported on this platform", std::string(kErrLocalPluginUnsupported));
}
core::Error errLocalPluginNotFound() {
  return core::MakeError("plugin not found", std::string(kErrLocalPluginNotFound));
}

namespace {

constexpr std::string_view kSherpaRuntimeRelease = "https://github.com/k2-fsa/sherpa-onnx/releases/download/v1.13.2/";
constexpr std::string_view kSherpaModelRelease = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
constexpr int64_t kPaddleOCRSizeEstimate = 33554432;      // 32 MiB
constexpr int64_t kPaddleLayoutSizeEstimate = 823132160;  // 785 MiB
// Far above either archive; a server that sends more is not serving them.
constexpr uint64_t kMaxPluginDownloadBytes = 2ull << 30;

struct RuntimeRow {
  std::string_view platform;
  std::string_view file;
  // In bytes, for the records only; a download is not checked against it. Zero means unknown and
  // keeps the size out of the download's JSON.
  int64_t size;
};
// Digests are not built in: an archive is installed only once the configuration names
// the digest it must have.
constexpr RuntimeRow kRuntimeRows[] = {
    {"macos-x64", "sherpa-onnx-v1.13.2-osx-x64-shared-no-tts.tar.bz2", 26856738},
    {"macos-arm64", "sherpa-onnx-v1.13.2-osx-arm64-shared-no-tts.tar.bz2", 24006637},
    {"windows-x64", "sherpa-onnx-v1.13.2-win-x64-static-MT-Release-no-tts.tar.bz2", 260000000},
    {"linux-x64", "sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.bz2", 0},
};

// Unset and blank variables both give an empty string, so a variable holding only blanks overrides
// nothing.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(core::TrimSpace(v)) : std::string();
}

// The configured address and digest, over the built-in ones.
void applyOverrides(localPluginDownload& d, const char* url_env, const char* digest_env) {
  if (std::string url = envValue(url_env); !url.empty()) d.URL = std::move(url);
  // Lower-cased because validDigest accepts no capitals and the digest of the download is compared
  // as exact text. Address and digest are replaced independently of each other.
  if (std::string digest = envValue(digest_env); !digest.empty()) d.SHA256 = core::ToLower(digest);
}

// A SHA-256 has 32 bytes, hence 64 hex digits. An unset digest is empty and fails here too.
bool validDigest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gives the last path segment for messages: "host/dir/a.tar.bz2?x=1/2" becomes "a.tar.bz2". The
// query is cut first because it may hold a slash of its own.
std::string archiveName(const localPluginDownload& d) {
  std::string_view url = d.URL;
  if (const auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return std::string(url);
}

// The fixed values of the three records.
struct FixedRecord {
  std::string_view id, name, description, category, engine;
  // A view, not a copy: the strings' array lives on because the table that is initialised with it
  // is static.
  std::initializer_list<const char*> required_for;
  std::string_view missing_impact;
  bool downloadable;
  std::string_view missing_text;
  int64_t size_estimate;  // the speech plug-in's comes from its downloads
};
const FixedRecord kFixedRecords[] = {
    {kSherpaPluginID, "Sherpa ONNX 离线语音识别", "用于录音块转写的本地 ASR 引擎，按需下载，不随应用默认打包。", "asr",
     "sherpa-onnx", {"录音块转文字", "音频转写"}, "不影响笔记、PDF 或 OCR；只会导致离线语音识别不可用。", true,
     "未安装", 0},
    {kPaddleOCRPluginID, "PaddleOCR-ncnn 离线 OCR",
     "非 Apple Vision 的本地 OCR 引擎，可导入平台包后用于图片和 PDF 文字识别。", "ocr", "paddleocr-ncnn",
     {"PaddleOCR-ncnn 引擎", "Windows/Linux 本地 OCR", "macOS 非 Apple Vision OCR"},
     "不会影响 PDF 阅读和已有文字层；选择 PaddleOCR-ncnn 或在非 macOS 环境执行本地 OCR 时需要导入。", false, "未导入",
     kPaddleOCRSizeEstimate},
    {kPaddleLayoutPluginID, "Paddle Layout PDF 版面分析",
     "用于 PDF 自动目录和复杂版面切分的本地版面分析包，体积较大，建议按需导入。", "pdf-layout", "paddleocr-layout",
     {"PDF 版面分析", "自动目录质量增强", "复杂图文混排页切分"},
     "不会阻止 OCR 识别文字；缺少后会回退到轻量版面分析，复杂版面、自动目录和区域语义标注质量会下降。", false,
     "未导入", kPaddleLayoutSizeEstimate},
};

// Starts each record as "missing"; the callers change that once they know more. An id outside the
// table is no error, it just leaves the fixed fields at their defaults.
localPluginInfo baseRecord(std::string_view id) {
  localPluginInfo p;
  for (const auto& f : kFixedRecords) {
    if (f.id != id) continue;
    p.ID = f.id;
    p.Name = f.name;
    p.Description = f.description;
    p.Category = f.category;
    p.Engine = f.engine;
    p.RequiredFor.assign(f.required_for.begin(), f.required_for.end());
    p.MissingImpact = f.missing_impact;
    p.Downloadable = f.downloadable;
    p.StatusText = f.missing_text;
    p.Size = f.size_estimate;
  }
  p.Platform = ocr::ocrPlatformName();
  p.Status = "missing";
  return p;
}

// Call this only after the plug-in's own check has passed. `sized` is the folder to sum, which may
// lie above the path shown in the record.
void markInstalled(localPluginInfo& p, const fs::path& sized) {
  p.Installed = true;
  p.Status = "installed";
  p.StatusText = "已安装";
  // The estimate stays when the folder cannot be summed or sums to nothing.
  const auto [size, err] = dirSize(sized);
  if (!err && size > 0) p.Size = static_cast<int64_t>(size);
}

// The importable plug-ins: the platform folder must be known, then the root's check decides.
localPluginInfo importedRecord(std::string_view id, const fs::path& path, const fs::path& sized,
                               const std::function<core::Status()>& check) {
  localPluginInfo p = baseRecord(id);
  p.Supported = !p.Platform.empty();
  p.Path = path.string();
  // With no platform name the path lacks its platform folder, so the check is not run at all. When
  // the check fails, its reason is dropped and the "missing" state from baseRecord stays.
  if (!p.Supported) {
    p.Status = "unsupported";
    p.StatusText = "当前平台暂未配置";
  } else if (check()) {
    markInstalled(p, sized);
  }
  return p;
}

// Gives "404 Not Found", or just "404" where no reason came along, as with HTTP/2, which has none.
std::string statusLine(const httpclient::ResponseHead& head) {
  std::string out = std::to_string(head.status);
  if (!head.reason.empty()) out += " " + head.reason;
  return out;
}

// The parent is created first because rename does not do it. Rename also cannot cross file
// systems, so both paths have to lie on the same one.
core::Status renameInto(const fs::path& from, const fs::path& to) {
  if (auto st = filesys::MakeDirs(to.parent_path(), 0755); !st) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(core::FileError("rename", from, to, errno));
  }
  return {};
}

}  // namespace

// The expected digest is not part of the output.
core::OrderedJson localPluginDownloadToJSON(const localPluginDownload& d) {
  core::OrderedJson j{{"url", d.URL}};
  if (d.Size != 0) j["size"] = d.Size;
  j["archive"] = d.Archive;
  return j;
}

// Lists the built-in rows for all platforms, but the variables carry no platform name, so they
// apply to the running platform's row alone.
std::vector<std::pair<std::string, localPluginDownload>> sherpaDownloads() {
  const std::string platform = ocr::ocrPlatformName();
  std::vector<std::pair<std::string, localPluginDownload>> out;
  bool have_platform = false;
  for (const auto& row : kRuntimeRows) {
    localPluginDownload d{std::string(kSherpaRuntimeRelease) + std::string(row.file), row.size, "tar.bz2", {}};
    if (row.platform == platform) {
      applyOverrides(d, "TARNWICK_SHERPA_RUNTIME_URL", "TARNWICK_SHERPA_RUNTIME_SHA256");
      have_platform = true;
    }
    out.emplace_back(row.platform, std::move(d));
  }
  if (!have_platform && !platform.empty()) {
    // A platform without a built-in row gets one from the configuration alone.
    localPluginDownload d{{}, 0, "tar.bz2", {}};
    applyOverrides(d, "TARNWICK_SHERPA_RUNTIME_URL", "TARNWICK_SHERPA_RUNTIME_SHA256");
    // Without a configured address no row is added, and the plug-in is then reported as
    // unsupported.
    if (!d.URL.empty()) out.emplace_back(platform, std::move(d));
  }
  return out;
}

// Platform names are unique in the list, so the first match is the only one. An unknown platform
// has an empty name, which matches no row.
std::optional<localPluginDownload> sherpaDownloadForPlatform(std::string_view platform) {
  for (auto& [key, d] : sherpaDownloads()) {
    if (key == platform) return d;
  }
  return std::nullopt;
}

// One model archive serves all platforms. A configured address replaces the built-in one, while
// the size stays as it is here.
localPluginDownload sherpaModelDownload() {
  localPluginDownload d{std::string(kSherpaModelRelease) + std::string(kSherpaModelFolder) + ".tar.bz2", 240000000,
                        "tar.bz2", {}};
  applyOverrides(d, "TARNWICK_SHERPA_MODEL_URL", "TARNWICK_SHERPA_MODEL_SHA256");
  return d;
}

// Keys come out in the order they are set. Empty lists, texts and paths and a zero size are left
// out, so a reader must treat those members as optional.
core::OrderedJson localPluginInfoToJSON(const localPluginInfo& p) {
  core::OrderedJson j{{"id", p.ID},         {"name", p.Name},     {"description", p.Description},
                      {"category", p.Category}, {"engine", p.Engine}};
  if (!p.RequiredFor.empty()) j["requiredFor"] = p.RequiredFor;
  if (!p.MissingImpact.empty()) j["missingImpact"] = p.MissingImpact;
  j["optional"] = p.Optional;
  j["installed"] = p.Installed;
  j["supported"] = p.Supported;
  j["importable"] = p.Importable;
  j["downloadable"] = p.Downloadable;
  j["status"] = p.Status;
  j["statusText"] = p.StatusText;
  j["platform"] = p.Platform;
  if (!p.Path.empty()) j["path"] = p.Path;
  if (!p.Downloads.empty()) {
    // A map: keys in byte order.
    auto sorted = p.Downloads;
    // The four built-in rows come out as linux-x64, macos-arm64, macos-x64, windows-x64.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    core::OrderedJson downloads = core::OrderedJson::object();
    for (const auto& [key, d] : sorted) downloads[key] = localPluginDownloadToJSON(d);
    j["downloads"] = std::move(downloads);
  }
  if (p.Size != 0) j["size"] = p.Size;
  return j;
}

// A further plug-in has to be added here, in kFixedRecords, in listLocalPlugins and in both
// lookups by id below.
bool localPluginIDKnown(std::string_view id) {
  return id == kSherpaPluginID || id == kPaddleOCRPluginID || id == kPaddleLayoutPluginID;
}

localPluginInfo sherpaONNXPluginInfo() {
  localPluginInfo p = baseRecord(kSherpaPluginID);
  const auto row = sherpaDownloadForPlatform(p.Platform);
  p.Downloads = sherpaDownloads();
  // Depends on an address alone. The digests are asked for at install time, so a supported plug-in
  // can still be refused there.
  p.Supported = row && !row->URL.empty();
  // Runtime plus model: on macos-x64 26856738 + 240000000 = 266856738 bytes. On linux-x64 the
  // runtime counts as 0, which leaves the model's 240000000. Once installed, the size of the
  // folder replaces this sum.
  p.Size = (row ? row->Size : 0) + sherpaModelDownload().Size;
  // Returns before a path is set, so an unsupported record has none, though it still lists the
  // downloads for other platforms.
  if (!p.Supported) {
    p.Status = "unsupported";
    p.StatusText = "当前平台暂未配置下载包";
    return p;
  }
  const fs::path root = sherpaPluginRoot();
  p.Path = (root / ocr::executableName("asr-core")).string();
  if (sherpaPluginInstalled(root)) markInstalled(p, root);
  return p;
}

// The path names the program, while the size is taken over the whole root.
localPluginInfo paddleOCRNCNNPluginInfo() {
  const fs::path root = paddleOCRPluginRoot();
  return importedRecord(kPaddleOCRPluginID, root / ocr::executableName("ocr-core"), root,
                        [&] { return validatePaddleOCRRoot(root); });
}

localPluginInfo paddleLayoutPluginInfo() {
  const fs::path dir = paddleLayoutPluginDir();
  const std::string platform = ocr::ocrPlatformName();
  return importedRecord(kPaddleLayoutPluginID, dir / platform / ocr::executableName("paddle-layout"), dir,
                        [&] { return validatePaddleLayoutRoot(dir, platform); });
}

std::vector<localPluginInfo> listLocalPlugins() {
  return {sherpaONNXPluginInfo(), paddleOCRNCNNPluginInfo(), paddleLayoutPluginInfo()};
}

core::Result<localPluginInfo> localPluginInfoByID(std::string_view id) {
  if (id == kSherpaPluginID) return sherpaONNXPluginInfo();
  if (id == kPaddleOCRPluginID) return paddleOCRNCNNPluginInfo();
  if (id == kPaddleLayoutPluginID) return paddleLayoutPluginInfo();
  return core::Fail(errLocalPluginNotFound());
}

// Must return the folders that the info functions look at: deleteLocalPlugin removes this one and
// then reads the record again.
core::Result<fs::path> localPluginRootByID(std::string_view id) {
  if (id == kSherpaPluginID) return sherpaPluginRoot();
  if (id == kPaddleOCRPluginID) return paddleOCRPluginRoot();
  if (id == kPaddleLayoutPluginID) return paddleLayoutPluginDir();
  return core::Fail(errLocalPluginNotFound());
}

// The plug-in's asr-core is a copy of the running program, not a file from the archives. It does
// not follow later updates of the application; installing the plug-in again renews it.
core::Status writeSherpaASRWrapper(const fs::path& target) {
  auto exe = core::ExecutablePath();
  if (!exe) return core::Fail(exe.error());
  if (auto st = filesys::MakeDirs(target.parent_path(), 0755); !st) return st;
  std::error_code ec;
  fs::copy_file(*exe, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Fail(core::FileError("copy", exe->string(), target, ec.value()));
  // Set explicitly, so that the copy can be executed whatever mode it was created with.
  if (::chmod(target.c_str(), 0755) != 0) return core::Fail(core::FileError("chmod", target, errno));
  return {};
}

core::Status downloadAndExtractTarBz2(const core::Context& ctx, const localPluginDownload& download,
                                      const fs::path& target, const fs::path& download_file) {
  if (auto st = filesys::MakeDirs(target, 0755); !st) return st;
  // Removes the download on each way out, after a successful unpacking as well. It holds only a
  // reference, which is fine as the path belongs to the caller.
  struct RemoveFile {
    const fs::path& p;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_download{download_file};
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(download_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::FileError("open", download_file, errno));

  core::SHA256Stream hash;
  uint64_t received = 0;
  std::optional<core::Error> failure;
  httpclient::Request req;
  req.url = download.URL;
  auto head = httpclient::Stream(ctx, req, [&](const httpclient::ResponseHead& h, std::string_view piece) {
    // The body of an error reply is neither stored nor hashed; the status is reported after the
    // stream has ended.
    if (h.status < 200 || h.status > 299) return false;
    // Counted before writing, so no more than the limit reaches the disk: exactly 2147483648 bytes
    // still pass, one more stops the download.
    received += piece.size();
    if (received > kMaxPluginDownloadBytes) {
      failure = core::MakeError("download is larger than " + std::to_string(kMaxPluginDownloadBytes) + " bytes");
      return false;
    }
    hash.Update(piece);
    // write may take only part of the piece, so the loop goes on from what was written and repeats
    // a call broken by a signal. The hash already covers the whole piece, and a failed write
    // discards the download, so digest and file agree.
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = core::FileError("write", download_file, errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  // Closed before any of the returns below, so the descriptor does not leak. The result is kept
  // because a delayed write error may show up only here.
  const int close_rc = ::close(fd);
  if (!head) return core::Fail(head.error());
  // Tested before `failure`, because the callback turns away an error status without setting it.
  if (head->status < 200 || head->status > 299) return core::Fail("download failed: " + statusLine(*head));
  if (failure) return core::Fail(*failure);
  if (close_rc != 0) return core::Fail(core::FileError("close", download_file, errno));
  // Nothing of the archive is read before it is known to be the one configured.
  const std::string digest = hash.HexDigest();
  if (digest != download.SHA256) {
    return core::Fail("sha-256 mismatch for " + archiveName(download) + ": expected " + download.SHA256 + ", got " +
                          digest,
                      std::string(core::kInvalid));
  }
  return extractArchiveFile(download_file, ArchiveKind::kTarBz2, target);
}

// Works entirely in a staging folder until the last step, so a failure before that leaves an
// installed plug-in as it was. The steps build on each other: unpack, find the real folders, move
// them into place, add the program, swap.
core::Result<localPluginInfo> installSherpaONNXPlugin(const core::Context& ctx) {
  const auto runtime = sherpaDownloadForPlatform(ocr::ocrPlatformName());
  if (!runtime || runtime->URL.empty()) return core::Fail(errLocalPluginUnsupported());
  const localPluginDownload model = sherpaModelDownload();
  // Both digests are checked before anything is created or fetched; otherwise a missing model
  // digest would surface only after the runtime had been downloaded.
  for (const auto* d : {&*runtime, &model}) {
    if (!validDigest(d->SHA256)) {
      return core::Fail("no sha-256 digest configured for " + archiveName(*d), std::string(core::kInvalid));
    }
  }

  const fs::path root = sherpaPluginRoot();
  const fs::path parent = root.parent_path();
  if (auto st = filesys::MakeDirs(parent, 0755); !st) return core::Fail(st.error());
  // Made beside the final root rather than in the system's temporary folder, which may be on
  // another file system, where a rename would fail.
  auto staging = ScratchDir::Make(".sherpa-install-", parent);
  if (!staging) return core::Fail(staging.error());
  const fs::path dir = staging->path();

  // Each archive unpacks into a folder of its own, so that the folder found in it is
  // never renamed into itself, whatever the archive's top level holds.
  if (auto st = downloadAndExtractTarBz2(ctx, *runtime, dir / ".runtime", dir / ".runtime.download"); !st) {
    return core::Fail(core::Wrap(st.error(), "download sherpa runtime"));
  }
  if (auto st = downloadAndExtractTarBz2(ctx, model, dir / ".models", dir / ".models.download"); !st) {
    return core::Fail(core::Wrap(st.error(), "download sherpa model"));
  }
  // Searching for a known file makes the name of the archive's top folder irrelevant. The folder
  // that holds "bin" becomes "runtime".
  auto runtime_dir = findDirWithFile(dir / ".runtime", "bin/" + ocr::executableName("sherpa-onnx-offline"));
  if (!runtime_dir) return core::Fail(runtime_dir.error());
  auto model_dir = findDirWithFile(dir / ".models", "model.int8.onnx");
  if (!model_dir) return core::Fail(model_dir.error());
  if (auto st = renameInto(*runtime_dir, dir / "runtime"); !st) return core::Fail(st.error());
  if (auto st = renameInto(*model_dir, dir / "models" / kSherpaModelFolder); !st) return core::Fail(st.error());
  std::error_code ec;
  // What is left of the unpacked archives must not end up in the final root. An error is ignored:
  // leftovers do not stop the plug-in, they only add to its size.
  fs::remove_all(dir / ".runtime", ec);
  fs::remove_all(dir / ".models", ec);
  if (auto st = writeSherpaASRWrapper(dir / ocr::executableName("asr-core")); !st) return core::Fail(st.error());
  // The staging folder was made private; the root it becomes is an ordinary folder.
  if (::chmod(dir.c_str(), 0755) != 0) return core::Fail(core::FileError("chmod", dir, errno));
  // The first step that touches the installed plug-in, taken once the new folder is complete.
  if (auto st = replaceLocalPluginRoot(dir, root); !st) return core::Fail(st.error());
  return sherpaONNXPluginInfo();
}

// The root is looked up first, so an unknown id fails with its own code before anything is
// removed.
core::Result<localPluginInfo> deleteLocalPlugin(std::string_view id) {
  auto root = localPluginRootByID(id);
  if (!root) return core::Fail(root.error());
  if (auto st = removeLocalPluginRoot(*root); !st) return core::Fail(st.error());
  return localPluginInfoByID(id);
}

void handleLocalPluginsGet(http::Context& c) {
  core::OrderedJson plugins = core::OrderedJson::array();
  for (const auto& p : listLocalPlugins()) plugins.push_back(localPluginInfoToJSON(p));
  c.JSON(200, core::OrderedJson{{"ok", true}, {"plugins", std::move(plugins)}});
}

void handleLocalPluginInstallPost(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  // The two importable plug-ins get this 404 as well, since they cannot be installed by download.
  if (id != kSherpaPluginID) return c.JSON(404, http::ErrorBody("plugin not found"));
  // The reply waits for both downloads and the unpacking; the request's context goes along with
  // the downloads.
  auto record = installSherpaONNXPlugin(c.ctx);
  if (!record) {
    core::OrderedJson out = http::ErrorBody(record.error().text());
    out["plugin"] = kSherpaPluginID;
    // Only an unsupported platform counts as 400. Everything else gives 500, a missing or
    // mismatching digest included.
    return c.JSON(record.error().Has(kErrLocalPluginUnsupported) ? 400 : 500, out);
  }
  c.JSON(200, core::OrderedJson{{"ok", true}, {"plugin", localPluginInfoToJSON(*record)}});
}

void handleLocalPluginDelete(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  auto record = deleteLocalPlugin(id);
  if (!record) {
    core::OrderedJson out = http::ErrorBody(record.error().text());
    out["plugin"] = id;
    // 404 means that the id is unknown; a removal that fails gives 500.
    return c.JSON(record.error().Has(kErrLocalPluginNotFound) ? 404 : 500, out);
  }
  c.JSON(200, core::OrderedJson{{"ok", true}, {"plugin", localPluginInfoToJSON(*record)}});
}

}  // namespace tarnwick::api
