// Error replies name what failed by its id and the file's place in the data directory,
// never by a path of the server's file system; the log keeps the full path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "api/pdf_resource_fixture.h"
#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/path.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "observability/logger.h"
#include "pdfindex/cache.h"
#include "pdfium/service.h"

namespace tarnwick::api {
namespace {

using testing::PDFResourceTest;

using ErrorPathsTest = PDFResourceTest;

TEST_F(ErrorPathsTest, AMissingResourceFileIsNamedByItsPlaceInTheDataDirectory) {
  const std::filesystem::path file = filesys::GetResourcePath("pdf", "pdf1-a.pdf");
  std::filesystem::remove(file);
  const std::string data_dir = filesys::DataDir().string();
  // Every reader of a PDF's original that fails on it.
  const std::vector<std::pair<std::string, core::Error>> failures = {
      {"stat", filesys::StatPath(file).error()},
      {"read", filesys::ReadFileBytes(file).error()},
      {"engine key", pdfium::pdfSourceCacheKey("pdf1", file).error()},
      {"text index hash", pdfindex::GetPdfHash(file, false).error()},
  };
  for (const auto& [what, err] : failures) {
    EXPECT_EQ(err.text().find(data_dir), std::string::npos) << what << ": " << err.text();
    EXPECT_NE(err.text().find("resources/pdf/pdf1-a.pdf: no such file or directory"), std::string::npos)
        << what << ": " << err.text();
    EXPECT_TRUE(err.Has(core::kNotExist)) << what;
    // The log still says where.
    auto fields = observability::FieldsWithError({}, &err);
    ASSERT_TRUE(fields.contains("path")) << what;
    EXPECT_EQ(std::get<core::Json>(fields["path"]), file.string()) << what;
  }
  // Outside the data directory only the file's own name is shown.
  EXPECT_EQ(core::FileError("open", "/srv/elsewhere/x.bin", ENOENT).text(), "open x.bin: no such file or directory");
}

TEST_F(ErrorPathsTest, FailedWritesAnswerWithoutServerPaths) {
  core::SetAtomicWriteRenameForTest([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  const std::string data = core::Base64Encode("\x89PNG\r\n\x1a\n");
  struct Case {
    const char* method;
    std::string target;
    core::Json body;
  } cases[] = {
      {"POST", "/api/clipper/key/rotate", nullptr},
      {"POST", "/api/card-assets/upload", {{"data", data}, {"name", "a.png"}}},
      {"POST", "/api/pdf/pdf1/assets/upload", {{"data", data}, {"name", "a.png"}, {"kind", "ocr"}}},
      {"POST", "/api/assets/upload", {{"data", data}, {"name", "a.png"}}},
      {"POST", "/api/pdf/pdf1/annotations",
       {{"baseRevision", "0"},
        {"annotation", {{"id", "a1"}, {"kind", "area"}, {"pageNumber", 1}, {"imageData", "data:image/png;base64," + data}}}}},
  };
  const std::string data_dir = filesys::DataDir().string();
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_GE(r.status, 500) << c.target << " " << r.body;
    const std::string text = r.body.dump();
    EXPECT_EQ(text.find(data_dir), std::string::npos) << c.target << " " << text;
    EXPECT_EQ(text.find(tmp_.path().string()), std::string::npos) << c.target << " " << text;
  }
  core::SetAtomicWriteRenameForTest(nullptr);
}

}  // namespace
}  // namespace tarnwick::api
