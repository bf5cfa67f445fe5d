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

// Holds the calls that pass it until the test lets them go, and counts them.
class CallGate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // bound to mu_
  bool hold_ = false;           // guarded by mu_
  int entered_ = 0;             // guarded by mu_
};

class FakeRenderer : public PDFRenderer {
 public:
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& resource_id, const fs::path&) override {
    calls.fetch_add(1);
    gate_.Pass();
    if (fail) return core::Fail(*fail);
    pdfium::DocumentInfo d = info;
    if (d.ResourceID == "<caller>") d.ResourceID = resource_id;
    return d;
  }
  core::Result<pdfium::PageText> GetPageText(const std::string&, const fs::path&, int page, int) override {
    pageText.Pass();
    if (pageTextFail) return core::Fail(*pageTextFail);
    pdfium::PageText t;
    t.PageNumber = page;
    return t;
  }
  // Holds every document call until Release().
  void Hold() { gate_.Hold(); }
  void Release() { gate_.Release(); }
  void WaitEntered(int n) { gate_.WaitEntered(n); }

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
  // The page text calls, held apart from the document calls.
  CallGate pageText;

 private:
  CallGate gate_;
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
