/*
 * Unpacks plugin archives into temporary folders, searches the resulting trees for valid plugin
 * roots and swaps such a root into the installed place. The archive tests write an archive, empty
 * the target and extract, then check files, modes and error texts. The search tests build trees
 * directly on disk and rely on the walk's fixed order to decide which root wins. The swap tests
 * share the same temporary folder and add a rename hook that makes chosen moves fail, which must
 * be removed after each test.
 */
#include "api/ai/plugin_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ocr/ocr_plugins.h"
#include "plugin_test_util.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;
using testing::ArchiveEntry;
using testing::Dir;
using testing::File;
using testing::ModeOf;
using testing::WriteArchive;

class PluginArchiveTest : public ::testing::Test {
 protected:
  core::Status Extract(const std::string& archive_name, const std::vector<ArchiveEntry>& entries,
                       const ArchiveLimits& limits = {}) {
    const fs::path archive = dir_ / "archives" / archive_name;
    WriteArchive(archive, entries);
    // Extraction starts without a target folder, so files from an earlier round can't satisfy the
    // checks of this one.
    fs::remove_all(out_);
    return extractLocalPluginArchive(archive, out_, limits);
  }
  // The tree under `root` as "path[/]" lines in walk order.
  static std::vector<std::string> Walk(const fs::path& root) {
    std::vector<std::string> out;
    auto st = walkPluginTree(root, [&](const fs::path& p, bool is_dir) {
      // The root relative to itself is ".", so it appears as "./" at the head of the list.
      out.push_back(p.lexically_relative(root).generic_string() + (is_dir ? "/" : ""));
      return true;
    });
    EXPECT_TRUE(st);
    return out;
  }
  TempDir dir_;
  // Built from `dir_`, so it must stay declared after it.
  fs::path out_ = dir_ / "out";
};

TEST_F(PluginArchiveTest, EveryKindUnpacksWithSafeModes) {
  // Modes are reduced to two: 0755 for folders and executables, 0644 for other files. So 04777
  // loses setuid and foreign write access, and mode 0 becomes readable. "top/deep/nested" has no
  // folder entries of its own, so the extractor must create missing parents.
  const std::vector<ArchiveEntry> entries = {
      Dir("top/", 0777),
      File("top/run", "#!/bin/sh\n", 04777),  // setuid and world-writable
      File("top/data.bin", "data", 0666),
      File("top/zero", "z", 0),
      File("top/deep/nested/file.txt", "n"),
      {ArchiveEntry::kSymlink, "top/link", "/etc/passwd", 0777},
      {ArchiveEntry::kHardlink, "top/hard", "top/data.bin", 0644},
  };
  // "P.TGZ" shows that the ending is matched in any letter case.
  for (const char* name : {"p.zip", "p.tar", "p.tgz", "P.TGZ", "p.tar.gz", "p.tar.bz2", "p.tbz2"}) {
    auto st = Extract(name, entries);
    ASSERT_TRUE(st) << name << ": " << st.error().text();
    EXPECT_EQ(ReadFile(out_ / "top/run"), "#!/bin/sh\n") << name;
    EXPECT_EQ(ModeOf(out_ / "top/run"), 0755u) << name;
    EXPECT_EQ(ModeOf(out_ / "top/data.bin"), 0644u) << name;
    EXPECT_EQ(ModeOf(out_ / "top/zero"), 0644u) << name;
    EXPECT_EQ(ModeOf(out_ / "top"), 0755u) << name;
    EXPECT_EQ(ReadFile(out_ / "top/deep/nested/file.txt"), "n") << name;
    // symlink_status looks at the link itself, so even a dangling link would be noticed. Links are
    // skipped without failing the archive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "top/link"))) << name;
    // Zip has no hard links: the writer stores that entry as an empty file.
    if (std::string_view(name) != "p.zip") EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "top/hard"))) << name;
  }
}

TEST_F(PluginArchiveTest, RefusesEntriesOutsideTheTarget) {
  struct Case {
    std::string entry;
    bool ok;
  };
  // Paths are judged after cleaning, with backslashes as separators: "a/../../x" climbs out of the
  // target and fails, while "./a/./b/../c" stays inside as a/c and passes. "." is refused for a
  // file since it names the target folder itself.
  const Case cases[] = {
      {"../x", false},         {"..\\x", false},        {"/etc/cron.d/x", false}, {"a/../../x", false},
      {"a\\..\\..\\x", false}, {"C:\\Windows\\x", false}, {".", false},           {"./a/./b/../c", true},
      {"a//b", true},          {"a\\b", true},
  };
  for (const char* kind : {"u.zip", "u.tar"}) {
    for (const auto& c : cases) {
      // A good entry goes first, so the refusal must come from checking each entry, not just the
      // first.
      auto st = Extract(kind, {File("first", "1"), File(c.entry, "evil")});
      EXPECT_EQ(st.has_value(), c.ok) << kind << " " << c.entry;
      if (!c.ok && !st) {
        // Readers may hand back "\\" as "/"; the text names the entry as read.
        std::string read_as = c.entry;
        std::replace(read_as.begin(), read_as.end(), '\\', '/');
        EXPECT_TRUE(st.error().text() == "unsafe archive path: " + c.entry ||
                    st.error().text() == "unsafe archive path: " + read_as)
            << kind << " " << st.error().text();
        // This is where "../x" would land, as the target is `dir_`/out; the next line looks beside
        // the archive.
        EXPECT_FALSE(fs::exists(dir_ / "x")) << c.entry;
        EXPECT_FALSE(fs::exists(dir_ / "archives" / "x")) << c.entry;
      }
    }
  }
  // Cleaned names land where they say; "./" is the top folder itself.
  ASSERT_TRUE(Extract("c.tar", {Dir("./"), File("./a/./b/../c", "c"), File("a\\b", "b")}));
  EXPECT_EQ(ReadFile(out_ / "a/c"), "c");
  EXPECT_EQ(ReadFile(out_ / "a/b"), "b");
}

TEST_F(PluginArchiveTest, KindsComeFromTheNameAndDamageFails) {
  auto seven = Extract("plugin.7z", {File("a")});
  ASSERT_FALSE(seven);
  // The message carries the file name alone, without its folder.
  EXPECT_EQ(seven.error().text(), "unsupported plugin archive: plugin.7z");

  // A zip archive named as a tar archive fails in the tar reader; the name is not sniffed.
  WriteArchive(dir_ / "real.zip", {File("a")});
  // The zip is written under its own name and then copied, so that content and name disagree.
  fs::copy_file(dir_ / "real.zip", dir_ / "fake.tar");
  EXPECT_FALSE(extractLocalPluginArchive(dir_ / "fake.tar", out_));
  // A plain tar archive named as bzip2 fails: the decompressor is not optional.
  WriteArchive(dir_ / "plain.tar", {File("a")});
  fs::copy_file(dir_ / "plain.tar", dir_ / "plain.tar.bz2");
  EXPECT_FALSE(extractLocalPluginArchive(dir_ / "plain.tar.bz2", out_));
  WriteFile(dir_ / "broken.tgz", "not gzip at all");
  EXPECT_FALSE(extractLocalPluginArchive(dir_ / "broken.tgz", out_));
}

TEST_F(PluginArchiveTest, CapsStopUnpackingCleanly) {
  // With the one-byte "a", the three files come to 1 + 4096 + 4096 = 8193 bytes, which the limits
  // below are set around.
  const std::string big(4096, 'b');
  struct Case {
    ArchiveLimits limits;
    std::string error;
  };
  // Each row trips one cap: the third entry passes a count of 2, "b2" is one byte over 4095, and
  // the total is 4097 after "b2" but passes 8000 with "c".
  const Case cases[] = {
      {{.max_entries = 2}, "plugin archive has more than 2 entries"},
      {{.max_entry_bytes = 4095}, "plugin archive entry is too large: b2"},
      {{.max_total_bytes = 8000}, "plugin archive unpacks to more than 8000 bytes"},
  };
  for (const char* kind : {"caps.zip", "caps.tar.bz2"}) {
    for (const auto& c : cases) {
      ArchiveLimits limits = c.limits;
      if (c.error.find("too large") != std::string::npos) limits.max_entry_bytes = 4095;
      auto st = Extract(kind, {File("a", "1"), File("b2", big), File("c", big)}, limits);
      ASSERT_FALSE(st) << kind << " " << c.error;
      EXPECT_EQ(st.error().text(), c.error) << kind;
    }
    // Limits equal to the actual figures pass, so all three caps are inclusive.
    EXPECT_TRUE(Extract(kind, {File("a", "1"), File("b2", big), File("c", big)},
                        {.max_entries = 3, .max_entry_bytes = 4096, .max_total_bytes = 8193}));
  }
}

TEST_F(PluginArchiveTest, WalksInByteOrderAndFindsTheFirstValidRoot) {
  for (const char* p : {"b/x", "a/z", "a/B/y", "C"}) WriteFile(dir_ / "tree" / p, "1234");
  // This link leads to a folder, so a walk that followed it would list "x" twice.
  fs::create_symlink(dir_ / "tree" / "b", dir_ / "tree" / "a" / "link");
  // Byte order puts capitals first: "C" before "a/", and "a/B/" before "a/link". The link is
  // listed without a slash because it isn't treated as a folder.
  EXPECT_EQ(Walk(dir_ / "tree"), (std::vector<std::string>{"./", "C", "a/", "a/B/", "a/B/y", "a/link", "a/z",
                                                           "b/", "b/x"}));
  const auto [size, err] = dirSize(dir_ / "tree");
  EXPECT_FALSE(err);
  // Four files of four bytes make 16; the link adds the length of its target path, not the size of
  // what it points to.
  EXPECT_EQ(size, 4u * 4 + fs::read_symlink(dir_ / "tree" / "a" / "link").string().size());

  // a/link comes before b in the walk and also leads to "x", so finding b depends on not following
  // links.
  auto found = findDirWithFile(dir_ / "tree", "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir_ / "tree" / "b") << "links are not followed";
  auto missing = findDirWithFile(dir_ / "tree", "bin/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "plugin archive missing bin/nothing");

  // Two valid OCR roots: the first in walk order wins; files at the top make the top the root.
  const std::vector<std::string> ocr = {"ocr-core", "config-ncnn.json", "models/PP_OCRv5_mobile_det.bin",
                                        "models/PP_OCRv5_mobile_rec.bin"};
  // z-pack is written before m-pack, so the result can't depend on creation order.
  for (const auto& f : ocr) {
    WriteFile(dir_ / "two" / "z-pack" / f, "1");
    WriteFile(dir_ / "two" / "m-pack" / f, "1");
    WriteFile(dir_ / "flat" / f, "1");
  }
  EXPECT_EQ(*findValidPaddleOCRImportRoot(dir_ / "two"), dir_ / "two" / "m-pack");
  EXPECT_EQ(*findValidPaddleOCRImportRoot(dir_ / "flat"), dir_ / "flat");
  fs::remove(dir_ / "flat" / "config-ncnn.json");
  // The validator names the one missing file, whereas the search, which may have tried many
  // folders, gives a general message.
  auto check = validatePaddleOCRRoot(dir_ / "flat");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "missing config-ncnn.json");
  auto none = findValidPaddleOCRImportRoot(dir_ / "flat");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "PaddleOCR-ncnn 插件包缺少 ocr-core、config-ncnn.json 或模型文件");
}

TEST_F(PluginArchiveTest, LayoutAndSpeechRoots) {
  const std::string platform = ocr::ocrPlatformName();
  // The files are empty because their presence alone is checked.
  WriteFile(dir_ / "layout" / "pack" / ".layout-ready", "");
  WriteFile(dir_ / "layout" / "pack" / "paddle-layout.py", "");
  // A runtime for another platform must not make the pack valid, so the first search fails until
  // the file for this platform exists.
  WriteFile(dir_ / "layout" / "pack" / "other-os" / "paddle-layout", "");
  auto wrong = findValidPaddleLayoutImportRoot(dir_ / "layout", platform);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Paddle Layout 插件包缺少 .layout-ready、paddle-layout.py 或平台运行文件");
  WriteFile(dir_ / "layout" / "pack" / platform / "paddle-layout", "");
  EXPECT_EQ(*findValidPaddleLayoutImportRoot(dir_ / "layout", platform), dir_ / "layout" / "pack");

  const fs::path speech = dir_ / "speech" / "pack";
  WriteFile(speech / "runtime" / "bin" / "sherpa-onnx-offline", "");
  WriteFile(speech / "models" / kSherpaModelFolder / "model.int8.onnx", "");
  // asr-core is missing too at this point but isn't reported, because finding the root creates it.
  EXPECT_EQ(validateSherpaRoot(speech).error().text(),
            "missing models/" + std::string(kSherpaModelFolder) + "/tokens.txt");
  WriteFile(speech / "models" / kSherpaModelFolder / "tokens.txt", "");
  // This call has a side effect: besides finding the root it writes asr-core into it.
  auto root = findValidSherpaImportRoot(dir_ / "speech");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, speech);
  // The launcher is written: a copy of the running program.
  EXPECT_EQ(fs::file_size(speech / "asr-core"), fs::file_size(fs::read_symlink("/proc/self/exe")));
  EXPECT_EQ(ModeOf(speech / "asr-core"), 0755u);
}

// Adds an install root four folders deep that doesn't exist until a test or the swap creates it.
class PluginSwapTest : public PluginArchiveTest {
 protected:
  // The hooks set by the tests capture the fixture by reference, so they must be gone before it is
  // destroyed.
  void TearDown() override { SetPluginSwapRenameFaultForTest(nullptr); }
  fs::path root_ = dir_ / "plugins" / "ocr" / "paddleocr-ncnn" / "linux-x64";
};

TEST_F(PluginSwapTest, ReplacesTheWholeRoot) {
  WriteFile(root_ / "old-only", "old");
  WriteFile(root_ / "shared", "old");
  WriteFile(dir_ / "new" / "shared", "new");
  WriteFile(dir_ / "new" / "sub" / "file", "new");
  ASSERT_TRUE(replaceLocalPluginRoot(dir_ / "new", root_));
  EXPECT_FALSE(fs::exists(root_ / "old-only"));
  EXPECT_EQ(ReadFile(root_ / "shared"), "new");
  EXPECT_EQ(ReadFile(root_ / "sub" / "file"), "new");
  // The source folder is used up by a successful swap.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  // The swap works with neighbours of the root such as ".tmp" and ".old"; none may remain
  // afterwards.
  for (const auto& e : fs::directory_iterator(root_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "linux-x64") << "left behind: " << e.path();
  }
  auto empty = replaceLocalPluginRoot("", root_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid plugin install path");
}

TEST_F(PluginSwapTest, AFailedSwapKeepsTheInstalledRoot) {
  WriteFile(root_ / "installed", "old");
  WriteFile(dir_ / "new" / "file", "new");
  // Fails just the move that puts the new root in place. A move from ".old" back to the root still
  // works, as rolling back needs it.
  SetPluginSwapRenameFaultForTest([&](const fs::path& from, const fs::path& to) {
    return to == root_ && from != fs::path(root_.string() + ".old") ? EIO : 0;
  });
  auto st = replaceLocalPluginRoot(dir_ / "new", root_);
  ASSERT_FALSE(st);
  // The old content must be back under its own name, with neither helper folder left over.
  EXPECT_EQ(ReadFile(root_ / "installed"), "old");
  EXPECT_FALSE(fs::exists(root_.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(root_.string() + ".old"));
}

TEST_F(PluginSwapTest, ConcurrentSwapsLeaveOneWholeRoot) {
  constexpr int kSwaps = 8;
  // All five files of a source hold that source's number, so a root mixed from two swaps would
  // show differing contents.
  for (int i = 0; i < kSwaps; ++i) {
    for (int f = 0; f < 5; ++f) WriteFile(dir_ / ("new" + std::to_string(i)) / ("f" + std::to_string(f)), std::to_string(i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kSwaps; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared, and `ok` is atomic for that reason.
    threads.emplace_back([&, i] { ok += replaceLocalPluginRoot(dir_ / ("new" + std::to_string(i)), root_) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  // Every swap must succeed, though which one ends up installed depends on timing. No root was
  // installed beforehand, so this also covers a first install.
  EXPECT_EQ(ok, kSwaps);
  const std::string winner = ReadFile(root_ / "f0");
  for (int f = 1; f < 5; ++f) EXPECT_EQ(ReadFile(root_ / ("f" + std::to_string(f))), winner);
  // Exactly five entries means that no swap nested its folder inside another's root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 5);
}

TEST_F(PluginSwapTest, CopiesWhenTheSourceCannotBeMoved) {
  WriteFile(dir_ / "new" / "bin" / "tool", "t");
  ::chmod((dir_ / "new" / "bin" / "tool").c_str(), 0755);
  fs::create_symlink("/etc/passwd", dir_ / "new" / "link");
  // EXDEV is what rename reports across file systems. Only moves out of the source fail, so the
  // copied tree can still be renamed into place.
  SetPluginSwapRenameFaultForTest([&](const fs::path& from, const fs::path&) {
    return from == dir_ / "new" ? EXDEV : 0;
  });
  ASSERT_TRUE(replaceLocalPluginRoot(dir_ / "new", root_));
  EXPECT_EQ(ReadFile(root_ / "bin" / "tool"), "t");
  // The copy must keep the executable bit, or the installed tool could not be started.
  EXPECT_EQ(ModeOf(root_ / "bin" / "tool"), 0755u);
  // The copy leaves links out, just as extraction does.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
}

}  // namespace
}  // namespace tarnwick::api
