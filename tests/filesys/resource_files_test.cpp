// Stored originals: safe names from uploaded ones, storing and deleting, and ids or names
// from outside that must never lead out of resources/<kind>.
#include "filesys/resource_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;
using tarnwick::testing::ReadFile;

// Lists the names in a directory, sorted because iteration order is unspecified. The error code
// overloads keep a missing directory from throwing; it reads as empty, so an empty result does not
// prove that the directory exists.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SanitizeResourceName, Table) {
  // With ".pdf" this makes 134 characters, over the limit of 120, so the stem is cut to 100 and
  // the extension is put back.
  const std::string letters130(130, 'a');
  // 116 letters and four for the extension make exactly 120, the longest name that passes uncut.
  const std::string exactly120 = std::string(116, 'b') + ".pdf";
  // 50 + 1 + 80 makes 131 characters, which is over the limit, but the stem of 50 is already below
  // 100 and so nothing is removed.
  const std::string long_ext = std::string(50, 's') + "." + std::string(80, 'e');
  const std::pair<std::string, std::string> cases[] = {
      {"Annual report 2024.pdf", "Annual_report_2024.pdf"},
      {"报告 2024.pdf", "2024.pdf"},
      {"讲义.pptx", "pptx"},
      {"", "untitled"},
      {"   ", "untitled"},
      {".", "untitled"},
      {"...", "untitled"},
      {"C:\\docs\\a.pdf", "a.pdf"},
      {"x/y/a.pdf", "a.pdf"},
      {"C:a.pdf", "a.pdf"},
      {"dir/", "dir"},
      {"../../etc/passwd", "passwd"},
      {"a  b\t(1).pdf", "a__b_1_.pdf"},
      {"-_.x._-", "x"},
      {letters130 + ".pdf", std::string(100, 'a') + ".pdf"},
      {std::string(121, 'c'), std::string(100, 'c')},
      {exactly120, exactly120},
      {long_ext, long_ext},  // only the stem is ever cut
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeResourceName(in), want) << '"' << in << '"';
}

class ResourceFilesTest : public DataDirTest {};

TEST_F(ResourceFilesTest, StoresTheUploadUnderItsIdAndSafeName) {
  // The explicit length of 16 keeps the embedded zero byte, where a plain C string would end after
  // eight characters. With the padding the upload is 300016 bytes, so a copy that stops at a zero
  // byte or handles just a small first block would show up.
  const std::string bytes = std::string("%PDF-1.4\0binary\xff", 16) + std::string(300000, 'x');
  std::istringstream in(bytes);
  auto stored = SaveResourceFile("pdf", "20240101000000-abcdefg", "Annual report 2024.pdf", in);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->FileName, "20240101000000-abcdefg-Annual_report_2024.pdf");
  EXPECT_EQ(stored->Size, static_cast<int64_t>(bytes.size()));
  const fs::path p = GetResourcePath("pdf", stored->FileName);
  EXPECT_EQ(p, data() / "resources" / "pdf" / stored->FileName);
  EXPECT_EQ(ReadFile(p), bytes);
  // The mask drops the set-id and sticky bits, leaving the owner, group and other permissions to
  // compare.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0644));
  // Comparing the whole listing, and not just the target's existence, also catches leftovers under
  // other names.
  EXPECT_EQ(Entries(data() / "resources" / "pdf"), std::vector<std::string>{stored->FileName})
      << "no temporary file is left";

  // Storing again under the same id replaces the file.
  std::istringstream again("new");
  ASSERT_TRUE(SaveResourceFile("pdf", "20240101000000-abcdefg", "Annual report 2024.pdf", again));
  EXPECT_EQ(ReadFile(p), "new");

  ASSERT_TRUE(DeleteResourceFile("pdf", stored->FileName));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(DeleteResourceFile("pdf", stored->FileName)) << "a file already gone counts as removed";
  EXPECT_TRUE(DeleteResourceFile("pdf", "")) << "an empty name does nothing";
}

// The expected messages fix the order of the checks: kind first, then an empty id, then the form
// of the id. Kinds are case sensitive, as "PDF" is refused.
TEST_F(ResourceFilesTest, RefusesKindsAndIdsInOrderAndNeverWritesOutside) {
  struct Case {
    std::string kind, id, error;
  } cases[] = {
      {"PDF", "r1", "unsupported resource kind: PDF"},
      {"doc", "", "unsupported resource kind: doc"},  // the kind is tested before the id
      {"pdf", "", "resource id required"},
      {"pdf", "../../notes/x", "invalid resource id \"../../notes/x\""},
      {"ppt", "..", "invalid resource id \"..\""},
      {"pdf", "a/b", "invalid resource id \"a/b\""},
      {"pdf", "-lead", "invalid resource id \"-lead\""},
  };
  for (const auto& c : cases) {
    std::istringstream in("bytes");
    // The upload name is the same valid one in each case, so a refusal can come only from the kind
    // or the id.
    auto r = SaveResourceFile(c.kind, c.id, "a.pdf", in);
    ASSERT_FALSE(r) << c.kind << " " << c.id;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(Entries(data() / "resources" / "pdf").empty());
  // This is where the id "../../notes/x" would lead if it were joined unchecked to resources/pdf
  // and followed by "-a.pdf".
  EXPECT_FALSE(fs::exists(data() / "notes" / "x-a.pdf"));
  EXPECT_FALSE(fs::exists(data() / "resources" / "..-a.pdf"));
}

TEST_F(ResourceFilesTest, PathsStayInsideTheirKindFolder) {
  const fs::path root = data() / "resources";
  // The path returned for a refused kind or name. It lies directly under resources, outside the
  // kind folders.
  const fs::path never = root / ".invalid";
  // Leading directories are dropped with either slash, so "x/y/id-a.pdf" becomes "id-a.pdf". A
  // name is refused when its last part is empty or made of dots, as in "a/..".
  const std::tuple<std::string, std::string, fs::path> cases[] = {
      {"pdf", "id-a.pdf", root / "pdf" / "id-a.pdf"},
      {"pdf", "x/y/id-a.pdf", root / "pdf" / "id-a.pdf"},
      {"ppt", "..\\..\\id-a.pptx", root / "ppt" / "id-a.pptx"},
      {"pdf", "..", never},
      {"pdf", "a/..", never},
      {"pdf", ".", never},
      {"pdf", "", never},
      {"..", "x", never},  // the kind must not climb to the data directory
      {"", "x", never},
      {"pdf/../..", "x", never},
  };
  for (const auto& [kind, name, want] : cases) {
    EXPECT_EQ(GetResourcePath(kind, name), want) << kind << " " << name;
    // The two functions must agree: the checked form has no value exactly where the plain one
    // returns the refusal path.
    EXPECT_EQ(checkedResourcePath(kind, name).has_value(), want != never) << kind << " " << name;
  }
  // A delete of such a name removes nothing of the data directory.
  tarnwick::testing::WriteFile(data() / "x", "keep");
  // Joined as given, resources/../x would be the file written above. The delete still reports
  // success, just as it does for a file already gone.
  EXPECT_TRUE(DeleteResourceFile("..", "x"));
  EXPECT_EQ(ReadFile(data() / "x"), "keep");
}

TEST_F(ResourceFilesTest, AFailedRenameLeavesNoTargetAndNoTemporary) {
  // Stands in for the rename step and fails the way the system call does, with errno set and -1
  // returned, so the error path runs without real permission changes.
  core::SetAtomicWriteRenameForTest([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  std::istringstream in("bytes");
  auto r = SaveResourceFile("pdf", "r1", "a.pdf", in);
  ASSERT_FALSE(r);
  // The message has to mention the rename, which shows that the save got as far as that step and
  // did not fail earlier for another reason.
  EXPECT_NE(r.error().message.find("rename"), std::string::npos) << r.error().message;
  // The listing takes in files of any name, so an abandoned temporary would fail this as surely as
  // a target would.
  EXPECT_TRUE(Entries(data() / "resources" / "pdf").empty());
}

}  // namespace
}  // namespace tarnwick::filesys
