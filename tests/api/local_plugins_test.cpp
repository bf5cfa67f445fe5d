/*
 * Drives the routes that list, import, install and remove local plug-ins, and checks each reply
 * against the files on disk. The plug-in folders lie under a temporary working directory, one
 * subfolder per platform. The first fixture builds archives and posts them as forms; the second
 * adds a fake download server and names its archives and their digests through environment
 * variables. Failure tests often put files in place first and check that a refused archive leaves
 * them as they were.
 */
#include "api/ai/local_plugins.h"

#include <gtest/gtest.h>

#include "api/shell/cors.h"
#include "ocr/ocr_plugins.h"
#include "core/hash.h"
#include "plugin_test_util.h"
#include "support/fake_endpoint.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::ReadFile;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::WriteFile;
using testing::ArchiveEntry;
using testing::File;
using testing::ScopedWorkingDir;
using testing::WriteArchive;

// Ends in a slash and is relative to the speech plug-in's root, so it serves for paths on disk as
// well as for entry names in archives.
const std::string kModelDir = "models/" + std::string(kSherpaModelFolder) + "/";
// With these four files in place the OCR plug-in counts as installed, even when they are empty.
const std::vector<std::string> kOCRFiles = {"ocr-core", "config-ncnn.json", "models/PP_OCRv5_mobile_det.bin",
                                            "models/PP_OCRv5_mobile_rec.bin"};

// Speech and OCR each have a root that ends in the platform's folder. The layout plug-in differs:
// its root is the whole paddle-layout folder, with the platform's folder inside it.
class LocalPluginsTest : public testing::WorkspaceTest {
 protected:
  fs::path Plugins() const { return cwd_.path() / "plugins"; }
  fs::path SpeechRoot() const { return Plugins() / "sherpa-onnx" / platform_; }
  fs::path OCRRoot() const { return Plugins() / "ocr" / "paddleocr-ncnn" / platform_; }

  // Asks the server anew on each call, so the record reflects the disk at that moment. An id that
  // is not listed gives null.
  core::Json Record(const std::string& id) {
    auto r = Call("GET", "/api/plugins/local");
    EXPECT_EQ(r.status, 200);
    for (const auto& p : r.body["plugins"]) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
  // Installs and imports come from the application, which names what it does in a header.
  Reply Install(const std::string& target) {
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = target;
    req.headers.push_back({std::string(kPluginInstallHeader), "1"});
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    // The body stays null when the reply is not JSON, so the status can still be checked.
    Reply out{resp.status, nullptr};
    if (auto j = core::ParseJSON(resp.body)) out.body = *j;
    return out;
  }
  // Builds a form with the archive as its single file part. The id goes into the path as it is, so
  // callers write spaces as %20. The archive's bytes stand unescaped between the headers and the
  // closing boundary.
  Reply Import(const std::string& id, const std::string& file_name, const std::string& bytes) {
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/plugins/local/" + id + "/import";
    req.headers.push_back({std::string(kPluginInstallHeader), "1"});
    req.headers.push_back({"Content-Type", "multipart/form-data; boundary=plugin-boundary"});
    req.body = "--plugin-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--plugin-boundary--\r\n";
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    Reply out{resp.status, nullptr};
    if (auto j = core::ParseJSON(resp.body)) out.body = *j;
    return out;
  }
  // The archive is written beside the working directory and not in it, so it cannot turn up among
  // the plug-in files that a test checks.
  std::string Archive(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const fs::path p = cwd_.parent() / "archives" / name;
    WriteArchive(p, entries);
    return ReadFile(p);
  }
  // Names left in a folder besides `keep`.
  static std::vector<std::string> Leftovers(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    // With an error code a missing folder yields an empty listing and no exception, so an absent
    // folder also counts as having no leftovers.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // As a member it switches the directory before SetUp runs and lasts until after TearDown, so the
  // server works in it for the whole test.
  ScopedWorkingDir cwd_;
  const std::string platform_ = ocr::ocrPlatformName();
};

TEST_F(LocalPluginsTest, TheCatalogueWithNothingInstalled) {
  auto r = Call("GET", "/api/plugins/local");
  ASSERT_EQ(r.status, 200);
  // The order of the catalogue is fixed, and the checks below read the records by position.
  ASSERT_EQ(r.body["plugins"].size(), 3u);
  const auto& speech = r.body["plugins"][0];
  EXPECT_EQ(speech["id"], "sherpa-onnx-native");
  EXPECT_EQ(speech["status"], "missing");
  EXPECT_EQ(speech["statusText"], "未安装");
  EXPECT_EQ(speech["supported"], true);
  EXPECT_EQ(speech["downloadable"], true);
  EXPECT_EQ(speech["platform"], platform_);
  EXPECT_EQ(speech["path"], (SpeechRoot() / "asr-core").string());
  EXPECT_EQ(speech["size"], 240000000);  // the model; the Linux runtime has no size of its own
  // The download table covers other platforms than the one the test runs on.
  EXPECT_EQ(speech["downloads"]["windows-x64"]["size"], 260000000);
  EXPECT_EQ(speech["downloads"]["linux-x64"]["archive"], "tar.bz2");
  // The key is left out altogether; this fixture configures no digest.
  EXPECT_FALSE(speech["downloads"]["linux-x64"].contains("sha256"));
  const auto& ocr = r.body["plugins"][1];
  EXPECT_EQ(ocr["id"], "paddleocr-ncnn");
  // The wording differs from the speech plug-in's: this one cannot be downloaded, so its text says
  // "not imported" where the other says "not installed".
  EXPECT_EQ(ocr["statusText"], "未导入");
  // An estimate of 32 MiB, which is 32 times 1,048,576 bytes.
  EXPECT_EQ(ocr["size"], 33554432);
  EXPECT_EQ(ocr["downloadable"], false);
  EXPECT_FALSE(ocr.contains("downloads"));
  const auto& layout = r.body["plugins"][2];
  EXPECT_EQ(layout["id"], "paddle-layout");
  // This estimate is 785 MiB, 785 times 1,048,576 bytes.
  EXPECT_EQ(layout["size"], 823132160);
  // The path names the program itself, not the folder that holds it.
  EXPECT_EQ(layout["path"], (Plugins() / "paddle-layout" / platform_ / "paddle-layout").string());

  // Keys in their record order.
  std::vector<std::string> keys;
  // Uses the converter directly, since the order of the keys is the point here. "downloads" is not
  // among them because this plug-in is not downloadable.
  const core::OrderedJson record = localPluginInfoToJSON(paddleOCRNCNNPluginInfo());
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "engine", "requiredFor",
                                            "missingImpact", "optional", "installed", "supported", "importable",
                                            "downloadable", "status", "statusText", "platform", "path", "size"}));
}

TEST_F(LocalPluginsTest, RecordsFollowWhatLiesOnDisk) {
  // The launcher, model and tokens make the speech plug-in installed, runtime or not.
  fs::create_directories(SpeechRoot() / "asr-core");  // a folder of that name does not count
  // With model and tokens present, only the launcher is lacking, so the status below depends on it
  // alone.
  WriteFile(SpeechRoot() / kModelDir / "model.int8.onnx", "model");
  WriteFile(SpeechRoot() / kModelDir / "tokens.txt", "tok");
  EXPECT_EQ(Record("sherpa-onnx-native")["status"], "missing");
  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  fs::remove(SpeechRoot() / "asr-core");
  WriteFile(SpeechRoot() / "asr-core", "launcher");
  auto speech = Record("sherpa-onnx-native");
  EXPECT_EQ(speech["status"], "installed");
  EXPECT_EQ(speech["statusText"], "已安装");
  // Once installed, the size is the sum of the real files: "launcher" has 8 bytes, "model" 5 and
  // "tok" 3, which makes 16 in place of the estimate.
  EXPECT_EQ(speech["size"], 8 + 5 + 3);

  // An installed plug-in whose files are all empty keeps the estimate.
  for (const auto& f : kOCRFiles) WriteFile(OCRRoot() / f, "");
  // The files add up to 0 bytes, and a sum of zero falls back to the estimate of 33,554,432.
  auto ocr = Record("paddleocr-ncnn");
  EXPECT_EQ(ocr["installed"], true);
  EXPECT_EQ(ocr["size"], 33554432);
}

TEST_F(LocalPluginsTest, ImportsEachArchiveKind) {
  std::vector<ArchiveEntry> pack;
  // The files lie under a "pack" folder, so the import has to find the plug-in below the archive's
  // top level. Each file holds its own relative path as content, which later shows that the right
  // file reached the right place.
  for (const auto& f : kOCRFiles) pack.push_back(File("pack/" + f, f, f == "ocr-core" ? 0755 : 0644));
  // The upper-case ending shows that the archive kind is recognised without regard to case.
  for (const char* name : {"ocr.zip", "ocr.TGZ", "ocr.tar.bz2", "ocr.tar"}) {
    // Planted before each import to show that the new files replace the old folder as a whole and
    // are not merged into it.
    WriteFile(OCRRoot() / "stale-from-before", "old");
    // The id is padded with encoded spaces on both sides, which the route has to strip.
    auto r = Import("%20paddleocr-ncnn%20", name, Archive(name, pack));
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    EXPECT_EQ(r.body["plugin"]["status"], "installed") << name;
    EXPECT_EQ(ReadFile(OCRRoot() / "config-ncnn.json"), "config-ncnn.json") << name;
    EXPECT_FALSE(fs::exists(OCRRoot() / "stale-from-before")) << name;
    // Nothing but the platform's folder may remain beside the installed plug-in.
    EXPECT_EQ(Leftovers(OCRRoot().parent_path(), platform_), std::vector<std::string>{}) << name;
  }

  // The layout plug-in: its whole folder, with the program in this platform's folder.
  auto layout = Import("paddle-layout", "layout.zip",
                       Archive("layout.zip", {File("paddle-layout/.layout-ready", ""),
                                              File("paddle-layout/paddle-layout.py", "py"),
                                              File("paddle-layout/" + platform_ + "/paddle-layout", "bin", 0755)}));
  ASSERT_EQ(layout.status, 200) << layout.body;
  EXPECT_EQ(layout.body["plugin"]["installed"], true);
  EXPECT_TRUE(fs::exists(Plugins() / "paddle-layout" / platform_ / "paddle-layout"));

  // The speech plug-in without a launcher gets one.
  auto speech = Import("sherpa-onnx-native", "speech.tar.gz",
                       Archive("speech.tar.gz", {File("runtime/bin/sherpa-onnx-offline", "r", 0755),
                                                 File(kModelDir + "model.int8.onnx", "m"),
                                                 File(kModelDir + "tokens.txt", "t")}));
  ASSERT_EQ(speech.status, 200) << speech.body;
  EXPECT_EQ(speech.body["plugin"]["status"], "installed");
  // The archive brought no launcher. The one that appears has the size of the running program, and
  // since the server runs inside the test, that program is the test binary.
  EXPECT_EQ(fs::file_size(SpeechRoot() / "asr-core"), fs::file_size(fs::read_symlink("/proc/self/exe")));
}

TEST_F(LocalPluginsTest, ImportFailures) {
  // An installed plug-in is put in place first, with a known text that each refused import must
  // leave alone.
  for (const auto& f : kOCRFiles) WriteFile(OCRRoot() / f, "installed");
  struct Case {
    std::string id, file_name;
    std::vector<ArchiveEntry> entries;
    int status;
    std::string error;
  };
  // The first three paths climb out by a leading "..", by being absolute, and by a ".." in the
  // middle: in a/../../x the first ".." cancels a and the second leaves the folder. The others are
  // an unknown archive kind, a pack without the needed files, a file name that is no name, and an
  // id in the wrong case.
  const std::vector<Case> cases = {
      {"paddleocr-ncnn", "evil.tar", {File("ok", "1"), File("../x", "evil")}, 400, "unsafe archive path: ../x"},
      {"paddleocr-ncnn", "evil.zip", {File("/tmp/x", "evil")}, 400, "unsafe archive path: /tmp/x"},
      {"paddleocr-ncnn", "evil.tgz", {File("a/../../x", "evil")}, 400, "unsafe archive path: a/../../x"},
      {"paddleocr-ncnn", "plugin.7z", {File("a")}, 400, "unsupported plugin archive: plugin.7z"},
      {"paddleocr-ncnn", "empty.zip", {File("readme", "1")}, 400,
       "PaddleOCR-ncnn 插件包缺少 ocr-core、config-ncnn.json 或模型文件"},
      {"paddleocr-ncnn", "..", {File("a")}, 400, "invalid plugin archive name"},
      {"PaddleOCR-ncnn", "ocr.zip", {File("a")}, 404, "plugin not found"},
  };
  for (const auto& c : cases) {
    // No file can be written under the name "..", so the bytes come from another archive while the
    // form still sends "..".
    const std::string bytes = Archive(c.file_name == ".." ? "dots.zip" : c.file_name, c.entries);
    auto r = Import(c.id, c.file_name, bytes);
    EXPECT_EQ(r.status, c.status) << c.file_name << " " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.file_name;
    // A refused archive still comes with the plug-in in the reply. An unknown id has none to send,
    // so the key is absent.
    EXPECT_EQ(r.body.contains("plugin"), c.status != 404) << c.file_name;
    EXPECT_EQ(ReadFile(OCRRoot() / "config-ncnn.json"), "installed") << c.file_name;
  }
  // One of the archives holds ../x, and no such file may have reached the working directory.
  EXPECT_FALSE(fs::exists(cwd_.path() / "x"));

  // A form without a file part, or a part without a file name.
  tarnwick::testing::HttpRequest req;
  req.method = "POST";
  req.target = "/api/plugins/local/paddleocr-ncnn/import";
  req.headers.push_back({std::string(kPluginInstallHeader), "1"});
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=b"});
  // The part is named "file" but has no file name, so it counts as a plain field and not as an
  // archive.
  req.body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nbytes\r\n--b--\r\n";
  auto no_file = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(core::ParseJSON(no_file.body)->value("error", ""), "missing plugin archive");
}

TEST_F(LocalPluginsTest, RemovesPlugins) {
  for (const auto& f : kOCRFiles) WriteFile(OCRRoot() / f, "1");
  auto r = Call("DELETE", "/api/plugins/local/paddleocr-ncnn");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["plugin"]["status"], "missing");
  EXPECT_FALSE(fs::exists(OCRRoot()));
  // Removing this plug-in takes the platform's folder only.
  EXPECT_TRUE(fs::exists(OCRRoot().parent_path())) << "the parent folder stays";

  // The file lies outside the platform's folder, so it disappears only if the whole paddle-layout
  // folder is removed.
  WriteFile(Plugins() / "paddle-layout" / "anything", "1");
  ASSERT_EQ(Call("DELETE", "/api/plugins/local/paddle-layout").status, 200);
  EXPECT_FALSE(fs::exists(Plugins() / "paddle-layout"));

  // Removing a plug-in that was never installed succeeds, so the call can be repeated without an
  // error. Spaces around the id are stripped here too.
  auto never = Call("DELETE", "/api/plugins/local/%20sherpa-onnx-native%20");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body["plugin"]["status"], "missing");

  // Ids are matched with their case. The reply then carries the id as it was sent, where a success
  // carries a record.
  auto unknown = Call("DELETE", "/api/plugins/local/Sherpa-onnx-native");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "plugin not found");
  EXPECT_EQ(unknown.body["plugin"], "Sherpa-onnx-native");
}

// Adds a download server that counts its requests, and settings that point the installer to it.
// Tests can change the served files and the digests separately, to make an archive and its digest
// disagree.
class SpeechInstallTest : public LocalPluginsTest {
 protected:
  void SetUp() override {
    LocalPluginsTest::SetUp();
    // The runtime's files lie under a versioned top folder, which must not appear in the installed
    // path.
    runtime_ = Archive("runtime.tar.bz2", {File("sherpa-onnx-v1.13.2-linux-x64/bin/sherpa-onnx-offline", "rt", 0755),
                                           File("sherpa-onnx-v1.13.2-linux-x64/lib/libsherpa.so", "lib")});
    // The model's files at the archive's top level.
    model_ = Archive("model.tar.bz2", {File("model.int8.onnx", "model"), File("tokens.txt", "tokens")});
    server_files_ = {{"/runtime.tar.bz2", runtime_}, {"/model.tar.bz2", model_}};
    // The table is searched at each request, so a test can replace or erase a file without
    // restarting the endpoint. A path not in it gets a 404.
    endpoint_ = std::make_unique<FakeEndpoint>([this](const FakeRequest& r, FakeConnection& c) {
      auto it = server_files_.find(r.target);
      if (it == server_files_.end()) return (void)c.Reply(404, "text/plain", "no");
      c.Reply(200, "application/octet-stream", it->second);
    });
    // Comes last because it needs the endpoint's address and the finished archives. The digests
    // match, so by default an install can succeed.
    Configure(core::SHA256Hex(runtime_), core::SHA256Hex(model_));
  }
  void Configure(const std::string& runtime_digest, const std::string& model_digest) {
    // The old settings are destroyed before new ones are made, so whatever their destructors undo
    // cannot touch the new values.
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("TARNWICK_SHERPA_RUNTIME_URL", endpoint_->URL("/runtime.tar.bz2")));
    env_.push_back(std::make_unique<ScopedEnv>("TARNWICK_SHERPA_RUNTIME_SHA256", runtime_digest));
    env_.push_back(std::make_unique<ScopedEnv>("TARNWICK_SHERPA_MODEL_URL", endpoint_->URL("/model.tar.bz2")));
    env_.push_back(std::make_unique<ScopedEnv>("TARNWICK_SHERPA_MODEL_SHA256", model_digest));
  }
  // Checks the folder above the root, where nothing but the platform's folder may be left. It also
  // passes when that folder does not exist.
  void ExpectOnlyTheRoot() {
    EXPECT_EQ(Leftovers(SpeechRoot().parent_path(), platform_), std::vector<std::string>{});
  }

  // The endpoint serves copies of these strings. Changing one here has no effect on downloads
  // until the table below is updated as well.
  std::string runtime_, model_;
  std::map<std::string, std::string> server_files_;
  // Declared after the table its handler reads, so it is destroyed before the table.
  std::unique_ptr<FakeEndpoint> endpoint_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SpeechInstallTest, InstallsFromTheConfiguredArchives) {
  WriteFile(SpeechRoot() / "from-an-older-install", "old");
  auto r = Install("/api/plugins/local/%20sherpa-onnx-native/install");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["plugin"]["status"], "installed");
  // The record shows the address set in the environment, not a built-in one.
  EXPECT_EQ(r.body["plugin"]["downloads"]["linux-x64"]["url"], endpoint_->URL("/runtime.tar.bz2"));
  // The versioned top folder has been replaced by "runtime", with bin and lib directly below it.
  EXPECT_EQ(ReadFile(SpeechRoot() / "runtime" / "bin" / "sherpa-onnx-offline"), "rt");
  EXPECT_EQ(ReadFile(SpeechRoot() / "runtime" / "lib" / "libsherpa.so"), "lib");
  // These files had no folder in their archive and are put into the model folder that the plug-in
  // expects.
  EXPECT_EQ(ReadFile(SpeechRoot() / kModelDir / "model.int8.onnx"), "model");
  EXPECT_EQ(ReadFile(SpeechRoot() / kModelDir / "tokens.txt"), "tokens");
  EXPECT_EQ(fs::file_size(SpeechRoot() / "asr-core"), fs::file_size(fs::read_symlink("/proc/self/exe")));
  EXPECT_FALSE(fs::exists(SpeechRoot() / "from-an-older-install"));
  EXPECT_EQ(testing::ModeOf(SpeechRoot()), 0755u);
  // An empty name to keep matches no entry, so everything in the root is counted.
  EXPECT_EQ(Leftovers(SpeechRoot(), "").size(), 3u) << "runtime, models and the launcher only";
  ExpectOnlyTheRoot();

  // The id is known to the import route, but the plug-in has no download, so the install route
  // answers as for an unknown one.
  auto other = Install("/api/plugins/local/paddleocr-ncnn/install");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["error"], "plugin not found");
  EXPECT_FALSE(other.body.contains("plugin"));
}

TEST_F(SpeechInstallTest, NothingIsInstalledWithoutTheRightDigest) {
  // A launcher from before, which each failed install must leave unchanged.
  WriteFile(SpeechRoot() / "asr-core", "old launcher");
  struct Case {
    std::string runtime_digest, model_digest, error;
    std::size_t requests;
  };
  // A well-formed digest of other bytes. It passes as a configured digest and fails only when
  // compared with the download.
  const std::string other = core::SHA256Hex("something else");
  // The last field is the number of downloads. An empty or malformed digest is refused before any
  // request, even when it is the model's and the runtime's is right. A wrong runtime digest stops
  // after one download, and a wrong model digest after two.
  const Case cases[] = {
      {"", core::SHA256Hex(model_), "no sha-256 digest configured for runtime.tar.bz2", 0},
      {core::SHA256Hex(runtime_), "abc", "no sha-256 digest configured for model.tar.bz2", 0},
      {other, core::SHA256Hex(model_),
       "download sherpa runtime: sha-256 mismatch for runtime.tar.bz2: expected " + other + ", got " +
           core::SHA256Hex(runtime_),
       1},
      {core::SHA256Hex(runtime_), other,
       "download sherpa model: sha-256 mismatch for model.tar.bz2: expected " + other + ", got " +
           core::SHA256Hex(model_),
       2},
  };
  for (const auto& c : cases) {
    Configure(c.runtime_digest, c.model_digest);
    // The endpoint keeps its requests over all cases, so only the difference belongs to this one.
    const std::size_t before = endpoint_->Requests().size();
    auto r = Install("/api/plugins/local/sherpa-onnx-native/install");
    EXPECT_EQ(r.status, 500) << c.error;
    EXPECT_EQ(r.body["error"], c.error);
    // On failure "plugin" is just the id, not a record.
    EXPECT_EQ(r.body["plugin"], "sherpa-onnx-native");
    EXPECT_EQ(endpoint_->Requests().size() - before, c.requests) << c.error;
    EXPECT_EQ(ReadFile(SpeechRoot() / "asr-core"), "old launcher");
    // In the last case the runtime was downloaded with the right digest, and still nothing of it
    // may appear in the root.
    EXPECT_FALSE(fs::exists(SpeechRoot() / "runtime"));
    ExpectOnlyTheRoot();
  }
}

TEST_F(SpeechInstallTest, ServerAndArchiveFailures) {
  // The address and digest stay configured, so the install gets as far as the download and meets a
  // 404.
  server_files_.erase("/runtime.tar.bz2");
  auto missing = Install("/api/plugins/local/sherpa-onnx-native/install");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body["error"], "download sherpa runtime: download failed: 404 Not Found");

  // Archives with the right digest are still unpacked by the safe rules and must hold
  // the recogniser.
  const std::vector<std::pair<std::vector<ArchiveEntry>, std::string>> cases = {
      {{File("../escaped", "x")}, "download sherpa runtime: unsafe archive path: ../escaped"},
      {{File("bin/other", "x")}, "plugin archive missing bin/sherpa-onnx-offline"},
  };
  for (const auto& [entries, error] : cases) {
    runtime_ = Archive("runtime.tar.bz2", entries);
    // The new archive must be both served and hashed again. Otherwise the digest check would fail
    // first and the unpacking would never be reached.
    server_files_["/runtime.tar.bz2"] = runtime_;
    Configure(core::SHA256Hex(runtime_), core::SHA256Hex(model_));
    auto r = Install("/api/plugins/local/sherpa-onnx-native/install");
    EXPECT_EQ(r.status, 500) << error;
    EXPECT_EQ(r.body["error"], error);
  }
  ExpectOnlyTheRoot();
  // Nothing was installed before, so a failed install must not even leave an empty root behind.
  EXPECT_FALSE(fs::exists(SpeechRoot()));
}

}  // namespace
}  // namespace tarnwick::api
