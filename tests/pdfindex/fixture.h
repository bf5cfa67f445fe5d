// A fresh data directory per test and an engine stand-in that scripts document
// information and counts its calls; a call can be held until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/json.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex::testing {

namespace fs = std::filesystem;

class FakeRenderer : public PDFRenderer {
 public:
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& resource_id, const fs::path&) override {
    calls.fetch_add(1);
    {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    if (fail) return core::Fail(*fail);
    pdfium::DocumentInfo d = info;
    if (d.ResourceID == "<caller>") d.ResourceID = resource_id;
    return d;
  }
  core::Result<pdfium::PageText> GetPageText(const std::string&, const fs::path&, int page, int) override {
    {
      std::unique_lock lock(mu);
      ++pageTextEntered;
      cv.notify_all();
      cv.wait(lock, [&] { return !holdPageText; });
    }
    if (pageTextFail) return core::Fail(*pageTextFail);
    pdfium::PageText t;
    t.PageNumber = page;
    return t;
  }
  // Holds every call until Release().
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  // The same for the page text alone: its calls wait while held.
  void HoldPageText(bool on) {
    std::lock_guard lock(mu);
    holdPageText = on;
    cv.notify_all();
  }
  void WaitPageTextEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pageTextEntered >= n; });
  }

  pdfium::DocumentInfo info = [] {
    pdfium::DocumentInfo d;
    d.ResourceID = "<caller>";
    d.PageCount = 3;
    d.DefaultWidth = 612;
    d.DefaultHeight = 792;
    return d;
  }();
  std::optional<core::Error> fail;
  // Set before the service runs: page indexing then writes nothing.
  std::optional<core::Error> pageTextFail;
  std::atomic<int> calls{0};

 private:
  std::mutex mu;
  std::condition_variable cv;  // bound to mu
  bool hold = false;           // guarded by mu
  int entered = 0;             // guarded by mu
  bool holdPageText = false;   // guarded by mu
  int pageTextEntered = 0;     // guarded by mu
};

class PdfIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filesys::SetDataDirForTest(tmp_.path() / "data");
    renderer_ = std::make_shared<FakeRenderer>();
    svc_ = NewService(renderer_, DefaultConfig());
  }
  void TearDown() override { filesys::SetDataDirForTest({}); }

  fs::path writePDF(const std::string& name, const std::string& bytes = "%PDF-1.7\n%fake\n") {
    fs::path p = tmp_.path() / name;
    tarnwick::testing::WriteFile(p, bytes);
    return p;
  }
  static core::Json readJSON(const fs::path& p) { return *core::ParseJSON(tarnwick::testing::ReadFile(p)); }
  static std::vector<std::string> keys(const core::OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  static core::OrderedJson readOrdered(const fs::path& p) {
    return *core::ParseOrderedJSON(tarnwick::testing::ReadFile(p));
  }

  tarnwick::testing::TempDir tmp_;
  std::shared_ptr<FakeRenderer> renderer_;
  std::shared_ptr<Service> svc_;
  core::Context ctx_ = core::Context::Background();
};

}  // namespace tarnwick::pdfindex::testing
