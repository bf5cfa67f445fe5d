// A fresh data directory and engine service whose engines are the built backend's
// engine mode, with the PDFs most tests need.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfium::testing {

using tarnwick::testing::PageSpec;
using tarnwick::testing::TextRun;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PDFIUM_MAX_SOURCE_BYTES");
    ::unsetenv("PDFIUM_MAX_RENDER_PIXELS");
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // durability is not under test
    filesys::SetDataDirForTest(tmp_ / "data");
    tarnwick::testing::UseBuiltEngine();
    svc_ = NewService();
  }
  void TearDown() override {
    SetEngineFaultForTest({});
    svc_.reset();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::SetDataDirForTest({});
    ::unsetenv("PDFIUM_MAX_SOURCE_BYTES");
    ::unsetenv("PDFIUM_MAX_RENDER_PIXELS");
  }

  // A letter page with a line of text; `pages` of them.
  std::filesystem::path LetterPDF(const std::string& name, int pages = 1) {
    std::vector<PageSpec> specs(pages);
    for (int i = 0; i < pages; ++i) specs[i].runs = {TextRun{"Page " + std::to_string(i + 1)}};
    return tarnwick::testing::WritePDF(tmp_ / name, tarnwick::testing::MakePDF(specs));
  }

  tarnwick::testing::TempDir tmp_;
  std::shared_ptr<Service> svc_;
};

}  // namespace tarnwick::pdfium::testing
