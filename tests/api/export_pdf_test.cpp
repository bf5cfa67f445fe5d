// The printable page and its PDF: file names, base addresses, the browser look-up, the
// page route, and prints through the real headless browser, which exports share.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include "api/exchange/export_pdf.h"
#include "api/workspace_fixture.h"
#include "core/base64.h"
#include "devtools/browser.h"
#include "filesys/assets/asset_store.h"
#include "support/fake_endpoint.h"
#include "support/process_gone.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using tarnwick::testing::TempDir;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returned
  // may no longer be valid after the change. No value means the variable is removed, which is not
  // the same as setting it to an empty string.
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Undoes the changes newest first. CHROME_PATH set three times leaves three entries, and the one
  // restored last is the first saved, the value from before the test. Going forwards would end on
  // a value the test itself had set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // One entry for each call of Set, in call order, repeats of a name included; nullopt records
  // that the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Only the last extension goes, so "notes.tar.gz" keeps ".tar" and "Plan 1.2" loses ".2". The ".."
// in "a..b" has to be replaced before that cut, or the "b" would be lost with it. A name with
// nothing left becomes "document".
TEST(ExportPDFNamesTest, FileNameAndBaseAddress) {
  const std::vector<std::pair<std::string, std::string>> names{
      {"Plan 1.2", "Plan 1"}, {".md", "document"}, {"a/b", "b"},   {"a..b", "a_b"},
      {"  Report  ", "Report"}, {"Untitled", "Untitled"}, {"notes.tar.gz", "notes.tar"}};
  for (const auto& [title, want] : names) EXPECT_EQ(exportPDFFileName(title), want) << title;

  const std::vector<std::pair<std::string, std::string>> bases{
      {" http://127.0.0.1:4000/// ", "http://127.0.0.1:4000"}, {"https://h", "https://h"},
      {"HTTP://h", ""}, {"file:///etc", ""}, {"javascript:alert(1)", ""}, {"", ""}, {"///", ""}};
  for (const auto& [in, want] : bases) EXPECT_EQ(normalizeExportBaseURL(in), want) << in;
}

TEST(ExportPDFPageTest, TemplateEscapesTheTitleAndWritesTheBaseOnlyWhenGiven) {
  const std::string page = buildPrintableHTMLDoc("a <b> & \"c\" 'd'", "<p>x</p>\n", "http://h:1");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"
                               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                               "<title>a &lt;b&gt; &amp; &quot;c&quot; 'd'</title>\n"
                               "<base href=\"http://h:1/\">\n<style>\n@page {\n  size: A4;\n"))
      << page.substr(0, 400);
  EXPECT_NE(page.find("<h1 class=\"print-title\">a &lt;b&gt; &amp; &quot;c&quot; 'd'</h1>\n</header>\n"
                      "<main class=\"print-content\">\n<p>x</p>\n</main>"),
            std::string::npos);
  // A rule for several elements names each in full, one per line.
  EXPECT_NE(page.find(".print-content th,\n.print-content td {\n  border: 1px solid #cbd5e1;"), std::string::npos);
  const std::string bare = buildPrintableHTMLDoc("t", "", "");
  EXPECT_EQ(bare.find("<base"), std::string::npos);
  // Without a base its line stays in the page as an empty one, hence the two line breaks.
  EXPECT_NE(bare.find("<title>t</title>\n\n<style>"), std::string::npos);
}

TEST(ExportPDFBrowserTest, LookupOrderSkipsDirectoriesAndMissingFiles) {
  TempDir tmp;
  const auto chrome = tmp / "chrome-bin";
  const auto edge = tmp / "edge-bin";
  // Empty files are enough, since this test only looks at which path is chosen and starts nothing.
  tarnwick::testing::WriteFile(chrome, "");
  tarnwick::testing::WriteFile(edge, "");
  const auto local = tmp / "local";
  std::filesystem::create_directories(local / "Microsoft" / "Edge" / "Application");
  tarnwick::testing::WriteFile(local / "Microsoft" / "Edge" / "Application" / "msedge.exe", "");

  ScopedEnv env;
  // This folder is never created, so a browser installed on the test machine cannot be found
  // through the search path and change the result.
  env.Set("PATH", (tmp / "empty-path").string());
  env.Set("LOCALAPPDATA", std::nullopt);
  env.Set("ProgramFiles", std::nullopt);
  env.Set("ProgramFiles(x86)", std::nullopt);
  // The spaces around the path must be trimmed, as the expected result is the bare path.
  env.Set("CHROME_PATH", "  " + chrome.string() + "  ");
  env.Set("EDGE_PATH", edge.string());
  EXPECT_EQ(resolveBrowserExecutablePath(), chrome.string());
  // The path exists but is no file, so the look-up has to move on to EDGE_PATH instead of
  // returning it.
  env.Set("CHROME_PATH", tmp.path().string());  // a directory
  EXPECT_EQ(resolveBrowserExecutablePath(), edge.string());
  env.Set("CHROME_PATH", (tmp / "missing").string());
  // A value of spaces alone counts as unset. With CHROME_PATH naming a missing file, nothing is
  // left and the result is empty.
  env.Set("EDGE_PATH", "   ");
  EXPECT_EQ(resolveBrowserExecutablePath(), "");
  // The per-user folder: Chrome's place first, then Edge's.
  env.Set("LOCALAPPDATA", local.string());
  EXPECT_EQ(resolveBrowserExecutablePath(), (local / "Microsoft" / "Edge" / "Application" / "msedge.exe").string());
  // A browser name on the search path comes before the install folders.
  std::filesystem::create_directories(tmp / "bin");
  tarnwick::testing::WriteFile(tmp / "bin" / "chromium", "#!/bin/sh\n");
  ::chmod((tmp / "bin" / "chromium").c_str(), 0755);
  // LOCALAPPDATA still points at the folder with msedge.exe, so finding chromium here proves the
  // order and not just that it can be found.
  env.Set("PATH", (tmp / "bin").string());
  EXPECT_EQ(resolveBrowserExecutablePath(), (tmp / "bin" / "chromium").string());
}

// Each test starts without a kept printing browser and ends it again.
class ExportPDFRouteTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    // The printing browser is shared by the whole test program. One kept from an earlier test
    // would still run with that test's environment, and changes to CHROME_PATH or TMPDIR would
    // have no effect on it.
    printBrowser().Shutdown();
    WorkspaceTest::SetUp();
  }
  void TearDown() override {
    WorkspaceTest::TearDown();
    // By now the locals of the test body are gone, its ScopedEnv and TempDir among them. A test
    // that checks what the browser leaves in such a folder must therefore call Shutdown itself.
    printBrowser().Shutdown();
  }
  // A print through the real browser: its first start can take many seconds on a busy
  // machine, so it gets a longer wait than an ordinary call.
  tarnwick::testing::HttpResponse Print(const std::string& id) {
    // Everything but the server's port is local to the call, so tests can run several prints at
    // once from different threads.
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/export/pdf";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = core::EncodeJSON(core::Json{{"docId", id}});
    return tarnwick::testing::Send("127.0.0.1", server_->port(), req, std::chrono::seconds(60));
  }
  static bool HaveBrowser() {
    // Either source will do: the look-up the export code offers, or the default of the devtools
    // layer. Tests skip only when both are empty.
    return !resolveBrowserExecutablePath().empty() || !devtools::DefaultBrowserExecutable().empty();
  }
};

TEST_F(ExportPDFRouteTest, StaticPageNeverCarriesABaseOrIds) {
  // One document holds each case checked below: raw HTML, a ticked task, a table and a script
  // link, under a title that needs both trimming and escaping.
  auto r = Call("POST", "/api/import/markdown",
                {{"markdown", "Hello <b>raw</b>\n\n- [x] done\n\n| a |\n|---|\n| 1 |\n\n[x](javascript:alert(1))"},
                 {"title", "  <Plan> & co  "},
                 {"preserveId", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body["doc"].value("id", "");

  tarnwick::testing::HttpRequest req;
  // The query asks for block ids and the header hints at an outside address. The static page must
  // follow neither, so both are sent on purpose.
  req.target = "/api/export/static/" + id + "?preserveId=true";
  req.headers = {{"X-Forwarded-Proto", "https"}};
  auto page = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>&lt;Plan&gt; &amp; co</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("<base"), std::string::npos);
  EXPECT_EQ(page.body.find("block-id"), std::string::npos);
  // Raw HTML is replaced by this marker and not shown as escaped text; the next check makes sure
  // the tag itself did not get through.
  EXPECT_NE(page.body.find("<!-- raw HTML omitted -->"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>raw"), std::string::npos);
  EXPECT_EQ(page.body.find("javascript:"), std::string::npos);
  EXPECT_NE(page.body.find("type=\"checkbox\" checked=\"\" disabled=\"\""), std::string::npos);
  EXPECT_NE(page.body.find("<table>"), std::string::npos);

  // A blank title prints as "Untitled"; a missing document is 404 with the reason.
  const std::string blank = Create("x");
  auto doc = filesys::ReadDocument(blank);
  ASSERT_TRUE(doc);
  // The blank title is written straight into the stored document, so the page has to cope with it
  // when it reads the file.
  doc->Properties["title"] = "   ";
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  auto untitled = tarnwick::testing::Get(server_->port(), "/api/export/static/" + blank);
  EXPECT_NE(untitled.body.find("<title>Untitled</title>"), std::string::npos);
  EXPECT_NE(untitled.body.find("<h1 class=\"print-title\">Untitled</h1>"), std::string::npos);
  auto missing = Call("GET", "/api/export/static/20200101000000-nothere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.value("error", "").starts_with("document not found: ")) << missing.body;
}

TEST_F(ExportPDFRouteTest, RequestErrorsAndAMissingBrowser) {
  // An id of spaces counts as no id at all, while a value of the wrong type, as in the next two
  // calls, is refused with 400.
  EXPECT_EQ(Call("POST", "/api/export/pdf", {{"docId", "   "}}).body, (core::Json{{"ok", false}, {"error", "docId is required"}}));
  EXPECT_EQ(Call("POST", "/api/export/pdf", {{"docId", 3}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/export/pdf", {{"docId", "x"}, {"preserveId", "yes"}}).status, 400);
  auto missing = Call("POST", "/api/export/pdf", {{"docId", "20200101000000-nothere"}});
  // The same missing document that gives 404 on the static page gives 500 here.
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.value("error", "").starts_with("document not found: ")) << missing.body;

  TempDir empty;
  ScopedEnv env;
  // Every place the look-up reads is cleared, and PATH is set to an empty folder below. SetUp has
  // already ended any kept browser, so no running one can serve the request either.
  for (const char* v : {"CHROME_PATH", "EDGE_PATH", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    env.Set(v, std::nullopt);
  }
  env.Set("PATH", empty.path().string());
  const std::string id = Create("no browser");
  auto r = Call("POST", "/api/export/pdf", {{"docId", id}});
  EXPECT_EQ(r.status, 500);
  const std::string text = r.body.value("error", "");
  EXPECT_TRUE(text.starts_with("render printable html failed: ")) << text;
  // The reply joins two reasons, and only its start and end are fixed; the text between them may
  // vary.
  EXPECT_TRUE(text.ends_with("; browser not found in PATH or common install locations")) << text;
}

// A 1×1 PNG: printed only when the browser fetched it from this server.
constexpr std::string_view kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

TEST_F(ExportPDFRouteTest, PrintsThroughTheRealBrowserWithAssetsFromThisListener) {
  if (resolveBrowserExecutablePath().empty() && devtools::DefaultBrowserExecutable().empty()) {
    GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  }
  auto png = core::Base64DecodeStrict(kPixelPNG);
  ASSERT_TRUE(png);
  tarnwick::testing::WriteFile(filesys::AssetsDir() / "pixel.png", *png);
  auto imported = Call("POST", "/api/import/markdown",
                       {{"markdown", "中文 text\n\n![p](/api/assets/pixel.png)\n"}, {"title", "Plan 1.2 <a>"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string id = imported.body["doc"].value("id", "");

  // The Host header names another port: the page's assets must still come from here.
  tarnwick::testing::HttpRequest req;
  req.method = "POST";
  req.target = "/api/export/pdf";
  // An asset address built from this host, or from the forwarded https, would lead away from the
  // test server, and the image check further down would fail.
  req.host = "localhost:9";
  req.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-Proto", "https"}};
  req.body = core::EncodeJSON(core::Json{{"docId", id}});
  auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("%PDF-"));
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  // The file name loses everything from the last dot of "Plan 1.2 <a>", giving "Plan 1", while the
  // title headers carry the title whole.
  EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename=\"Plan 1.pdf\"");
  EXPECT_EQ(r.Header("X-Export-Title"), "Plan 1.2 <a>");
  EXPECT_EQ(r.Header("X-Export-Title-Base64"), core::Base64Encode("Plan 1.2 <a>"));
  // A missing image does not by itself fail a print, so status 200 is not enough. The image entry
  // with the pixel's own size of 1 by 1 shows that it was fetched.
  EXPECT_NE(r.body.find("/Subtype /Image\n/Width 1\n/Height 1"), std::string::npos) << "the asset was not loaded";
  EXPECT_EQ(printBrowser().InUse(), 0u);
}

TEST_F(ExportPDFRouteTest, ExportsReuseTheRunningBrowserAlsoWhenTheyPrintAtOnce) {
  if (!HaveBrowser()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  const std::string id = Create("shared");
  auto print = [&] { return Print(id); };
  // The first print runs alone, so that exactly one browser is running and its process id is known
  // before the others start.
  auto first = print();
  ASSERT_EQ(first.status, 200) << first.body;
  const pid_t browser = printBrowser().RunningPid();
  ASSERT_GT(browser, 0) << "no browser was kept";

  std::vector<std::future<tarnwick::testing::HttpResponse>> exports;
  for (int i = 0; i < 3; ++i) exports.push_back(std::async(std::launch::async, print));
  for (auto& e : exports) {
    // This wait is longer than the 60 seconds Print allows, so a stuck export fails through its
    // own time limit first.
    ASSERT_EQ(e.wait_for(90s), std::future_status::ready);
    auto r = e.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with("%PDF-"));
  }
  EXPECT_EQ(printBrowser().RunningPid(), browser) << "an export started a browser of its own";
  EXPECT_EQ(printBrowser().InUse(), 0u);

  // Ended at shutdown, with its profile.
  printBrowser().Shutdown();
  EXPECT_TRUE(tarnwick::testing::ProcessGone(browser, 5s));
}

// The socket inodes the processes of a group hold.
std::set<std::string> groupSocketInodes(pid_t group) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Entries of /proc that are not all digits are not processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tarnwick::testing::ReadFile(proc.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. From "12 (a) b) S 1 77" the part after it is "S 1 77": state,
    // parent and group.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (pgrp != std::to_string(group)) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5
      // are taken from position 8, giving "12345".
      if (!link_ec && target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// TCP sockets of the group in the listening state.
std::size_t listeningSockets(pid_t group) {
  // The kernel's tables list sockets of all processes, so the inodes are what ties a row to this
  // group.
  const std::set<std::string> inodes = groupSocketInodes(group);
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // Splitting on spaces puts the inode in the tenth column, because the two queue sizes share
      // one column and so do the timer's two values.
      f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's hexadecimal code for a listening TCP socket.
      if (st == "0A" && inodes.contains(inode)) ++n;
    }
  }
  return n;
}

TEST_F(ExportPDFRouteTest, ThePrintingBrowserKeepsPrivateNetworkProtectionAndListensOnNoPort) {
  // Must be resolved before CHROME_PATH is pointed at the wrapper, or the wrapper could end up
  // starting itself.
  std::string real = resolveBrowserExecutablePath();
  if (real.empty()) real = devtools::DefaultBrowserExecutable();
  if (real.empty()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  // Any loopback service a note's image could name.
  tarnwick::testing::FakeEndpoint spy([](const tarnwick::testing::FakeRequest&, tarnwick::testing::FakeConnection& c) {
    c.Reply(200, "image/png", *core::Base64DecodeStrict(kPixelPNG));
  });
  const std::string port = std::to_string(spy.port());
  auto imported = Call("POST", "/api/import/markdown",
                       {{"markdown", "![a](http://127.0.0.1:" + port + "/a.png)\n\n![b](http://localhost:" + port +
                                         "/b.png)\n"},
                        {"title", "spy"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string id = imported.body["doc"].value("id", "");

  // The browser as started: its process id and its argument vector, then the real one.
  TempDir tmp;
  const auto pid_file = tmp / "pid";
  const auto args_file = tmp / "args";
  const auto wrapper = tmp / "browser";
  // The shell writes its own process id and then replaces itself with exec, which keeps the id, so
  // the file names the browser and not a parent of it. The arguments are written first, one per
  // line.
  tarnwick::testing::WriteFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\necho $$ > '" +
                                            pid_file.string() + "'\nexec '" + real + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  ScopedEnv env;
  env.Set("CHROME_PATH", wrapper.string());

  // The print runs on another thread so that this one can watch the browser while it works.
  auto printed = std::async(std::launch::async, [&] { return Print(id); });
  pid_t browser = 0;
  std::size_t checks = 0, listening = 0;
  while (printed.wait_for(20ms) != std::future_status::ready) {
    // Until the wrapper has written its file this gives 0, and the next round tries again.
    if (browser == 0) browser = static_cast<pid_t>(std::atoi(tarnwick::testing::ReadFile(pid_file).c_str()));
    // Signal 0 sends nothing; it only asks whether the process exists.
    if (browser <= 0 || ::kill(browser, 0) != 0) continue;
    // The process id is passed as a group id, which covers the browser's child processes as long
    // as the browser leads its own group.
    listening += listeningSockets(browser);
    ++checks;
  }
  auto r = printed.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // Without several looks at a live browser, a count of zero listening sockets would prove
  // nothing.
  EXPECT_GT(checks, 5u) << "the browser was never seen running";
  EXPECT_EQ(listening, 0u) << "the printing browser listened on a port";

  std::vector<std::string> argv;
  std::istringstream lines(tarnwick::testing::ReadFile(args_file));
  for (std::string a; std::getline(lines, a);) argv.push_back(a);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--remote-debugging-pipe"), 1);
  for (const std::string& a : argv) {
    EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;
    // These names are searched for anywhere in an argument, since features are switched off as
    // items of a longer list such as --disable-features.
    for (const char* off : {"LocalNetworkAccess", "PrivateNetwork", "BlockInsecurePrivateNetworkRequests"}) {
      EXPECT_EQ(a.find(off), std::string::npos) << a;
    }
  }
  EXPECT_EQ(spy.Requests().size(), 0u) << "the printed page reached a loopback service";
}

TEST_F(ExportPDFRouteTest, AClientThatGoesAwayFreesItsPlaceAndShutdownLeavesNothing) {
  if (!HaveBrowser()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  TempDir tmp;
  ScopedEnv env;
  // Set before the first print, so that the browser starts with it and puts its profile in a
  // folder this test can count.
  env.Set("TMPDIR", tmp.path().string());
  const std::string id = Create("left behind");
  auto folders = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator());
  };
  {
    // The connection lives only in this block. Its end is the client going away, with the request
    // sent and no reply read.
    tarnwick::testing::RawConnection conn("127.0.0.1", server_->port());
    const std::string body = core::EncodeJSON(core::Json{{"docId", id}});
    conn.SendText("POST /api/export/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Waits up to 5 seconds, 500 rounds of 10 ms, because leaving before the export holds its
    // place would test nothing.
    for (int i = 0; i < 500 && printBrowser().InUse() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(printBrowser().InUse(), 1u) << "the export never started";
    ASSERT_EQ(folders(), 1) << "the browser did not start";
  }
  bool freed = false;
  // Up to 10 seconds for the place to come free; the loop stops at the first look that finds none
  // in use.
  for (int i = 0; i < 1000 && !freed; ++i) {
    freed = printBrowser().InUse() == 0;
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed) << "the export outlived its client";
  // Read before Shutdown, while there may still be a browser to ask about. If none was kept, the
  // last check is skipped.
  const pid_t browser = printBrowser().RunningPid();
  printBrowser().Shutdown();
  std::string left;
  std::error_code ec;
  // Only gathers names for the failure message, up to about 2000 characters. With the error code,
  // a folder that vanishes during the walk ends the loop instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(tmp.path(), ec);
       it != std::filesystem::recursive_directory_iterator() && left.size() < 2000; it.increment(ec)) {
    left += it->path().string() + "\n";
  }
  EXPECT_EQ(folders(), 0) << "the browser's profile was left behind:\n" << left;
  if (browser > 0) EXPECT_TRUE(tarnwick::testing::ProcessGone(browser, 5s));
}

}  // namespace
}  // namespace tarnwick::api
