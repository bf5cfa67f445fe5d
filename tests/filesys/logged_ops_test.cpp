/*
 * Runs the context-taking wrappers for documents, PDF state and resource files on a fixture data
 * directory, then reads back the log records they left. Each test opens a LogCapture before the
 * calls it judges and picks records by action name, so the lines of one action come in the order
 * of its calls. Level and message tell plain success, slow or large success, and failure apart.
 */
#include "filesys/logged_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

using namespace std::chrono_literals;
using testing::DataDirTest;
using testing::Doc;
using testing::LogCapture;
using testing::Paragraph;

class LoggedOpsTest : public DataDirTest {
 protected:
  core::Context ctx_ = core::Context::Background();
};

TEST_F(LoggedOpsTest, DocumentWriteLogsOneLine) {
  LogCapture log;
  model::Block a = Paragraph("a", "");
  // The logged block count takes in nested blocks and the document itself: d1, a, a1 and b make 4.
  a.Children.push_back(Paragraph("a1", ""));
  model::Block doc = Doc("d1", "T", {a, Paragraph("b", "")});
  ASSERT_TRUE(WriteDocumentWithContext(ctx_, doc));
  // An id that climbs out of its folder makes the write fail, which produces the second line, at
  // error level.
  model::Block bad = Doc("../x", "T", {});
  auto failed = WriteDocumentWithContext(ctx_, bad);
  ASSERT_FALSE(failed);

  auto lines = log.Action("fs.document.write");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["module"], "storage");
  EXPECT_EQ(lines[0]["message"], "写入文档成功");
  EXPECT_NE(lines[0].dump().find(R"("blockCount":4)"), std::string::npos) << lines[0].dump();
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["message"], "写入文档失败");
  EXPECT_NE(lines[1].dump().find("invalid document id"), std::string::npos);
}

TEST_F(LoggedOpsTest, SlowWriteWarnsAndAFailingHookIsDropped) {
  // The hook holds the write up for 600 ms and then fails. The write must still succeed, and its
  // one line is a slow-write warning, not an error.
  SetDocumentIndexHooks(
      [](const model::Block&) {
        std::this_thread::sleep_for(600ms);
        return core::Fail("index down");
      },
      nullptr);
  LogCapture log;
  model::Block doc = Doc("d1", "T", {Paragraph("p", "")});
  ASSERT_TRUE(WriteDocumentWithContext(ctx_, doc));
  auto lines = log.Action("fs.document.write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["message"], "写入文档较慢");
  EXPECT_NE(lines[0].dump().find("slow_write"), std::string::npos);
}

TEST_F(LoggedOpsTest, PDFStateWrappersLogTheirOutcome) {
  LogCapture log;
  EXPECT_FALSE(LoadPDFStateWithContext(ctx_, "r1"));
  PDFState blank;
  // A blank resource id is refused, so the error line of the save action comes before the info
  // line of the valid save.
  blank.ResourceID = " ";
  EXPECT_FALSE(SavePDFCoreStateWithContext(ctx_, blank));
  PDFState state;
  state.ResourceID = "r1";
  EXPECT_TRUE(SavePDFCoreStateWithContext(ctx_, state));
  EXPECT_TRUE(LoadPDFStateWithContext(ctx_, "r1"));
  for (const char* action : {"fs.pdf_state.load", "fs.pdf_state.save"}) {
    auto lines = log.Action(action);
    ASSERT_EQ(lines.size(), 2u) << action;
    EXPECT_EQ(lines[0]["level"], "error") << action;
    EXPECT_EQ(lines[1]["level"], "info") << action;
    EXPECT_EQ(lines[0]["module"], "storage") << action;
  }
}

TEST_F(LoggedOpsTest, ResourceFileWrappersLogSuccessLargeFilesAndFailures) {
  LogCapture log;
  std::istringstream small("bytes");
  ASSERT_TRUE(SaveResourceFileWithContext(ctx_, "pdf", "r1", "a.pdf", small));
  // One byte over 20 MiB, 20971521 in all: the save succeeds but is logged as a warning with a
  // reason.
  std::istringstream large(std::string(20 * 1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(SaveResourceFileWithContext(ctx_, "pdf", "r2", "big.pdf", large));
  std::istringstream refused("bytes");
  EXPECT_FALSE(SaveResourceFileWithContext(ctx_, "doc", "r3", "a.pdf", refused));
  // The stored name is the resource id, a dash and the file name: r1 and a.pdf give r1-a.pdf.
  ASSERT_TRUE(DeleteResourceFileWithContext(ctx_, "pdf", "r1-a.pdf"));

  auto saves = log.Action("fs.resource.save");
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves[0]["level"], "info");
  EXPECT_EQ(saves[0]["message"], "保存资源文件成功");
  EXPECT_EQ(saves[0]["meta"]["fileName"], "r1-a.pdf") << saves[0].dump();
  EXPECT_EQ(saves[0]["meta"]["size"], 5);
  EXPECT_EQ(saves[1]["level"], "warn");
  EXPECT_EQ(saves[1]["message"], "保存大资源文件成功");
  EXPECT_EQ(saves[1]["reason"], "large_file") << saves[1].dump();
  EXPECT_EQ(saves[2]["level"], "error");
  EXPECT_EQ(saves[2]["message"], "保存资源文件失败");
  auto deletes = log.Action("fs.resource.delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["level"], "info");
  EXPECT_EQ(deletes[0]["message"], "删除资源文件成功");
}

}  // namespace
}  // namespace tarnwick::filesys
