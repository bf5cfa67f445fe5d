// The engine mode of the backend executable: one PDFium instance serving one parent over
// the socket it inherited as descriptor 3. It holds at most one document at a time and
// exits when the parent goes away.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include <fmt/core.h>
#include <thread>

#include "pdfium/engine_channel.h"
#include "pdfium/engine_ops.h"
#include "pdfium/engine_process.h"
#include "pdfium/pdfium_api.h"
#include "pdfium/rules.h"

namespace tarnwick::pdfium {

namespace {

constexpr int kSocket = 3;

struct OpenFile {
  int fd = -1;
};

// The path a descriptor was opened by, as the kernel reports it; empty when unknown.
std::string descriptorPath(int fd) {
  if (fd < 0) return {};
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : p.string();
}

int readBlock(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
  const int fd = static_cast<OpenFile*>(param)->fd;
  unsigned long done = 0;
  while (done < size) {
    const ssize_t r = ::pread(fd, buf + done, size - done, static_cast<off_t>(position + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    done += static_cast<unsigned long>(r);
  }
  return 1;
}

class Engine {
 public:
  explicit Engine(const PdfiumApi& api) : api_(api) {}

  void Serve() {
    while (true) {
      auto msg = engine::Receive(kSocket, -1);
      if (!msg) return;  // the parent went away
      core::Json reply;
      int reply_fd = -1;
      Handle(msg->header, msg->fd, reply, reply_fd);
      const bool sent = static_cast<bool>(engine::Send(kSocket, reply, reply_fd));
      if (reply_fd >= 0) ::close(reply_fd);
      if (!sent) return;
      if (quitAfterReply_) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::_Exit(0);
      }
    }
  }

 private:
  static core::Json fail(const core::Error& e) { return {{"ok", false}, {"error", e.text()}}; }

  // The last page asked for stays loaded: a render or text request follows the size
  // request for the same page.
  core::Result<const LoadedPage*> pageAt(int index) {
    if (!page_ || page_->index() != index) {
      page_.reset();
      auto p = LoadedPage::Load(api_, doc_, index);
      if (!p) return core::Fail(p.error());
      page_ = std::move(*p);
    }
    return page_.get();
  }

  void CloseDocument() {
    page_.reset();
    if (doc_) api_.FPDF_CloseDocument(doc_);
    doc_ = nullptr;
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
    ::malloc_trim(0);
  }

  // Attaches bytes as a shared-memory file.
  bool attach(const std::string& bytes, core::Json& reply, int& fd) {
    auto shm = engine::BytesToSharedFile(bytes);
    if (!shm) {
      reply = fail(shm.error());
      return false;
    }
    fd = *shm;
    reply["bytes"] = bytes.size();
    return true;
  }

  void Handle(const core::Json& req, int fd, core::Json& reply, int& reply_fd) {
    const std::string op = req.value("op", "");
    std::string fault = req.value("fault", "");
    // A drill aimed at one file acts only while that file is the one being loaded or closed.
    if (const std::string only = req.value("faultFile", ""); !fault.empty() && !only.empty() &&
                                                           descriptorPath(op == "open" ? fd : file_.fd) != only) {
      fault.clear();
    }
    // Fault drills for the tests of the parent's crash handling.
    quitAfterReply_ = fault == "quit";
    if (fault == "crash") std::abort();
    if (fault == "hang") {
      while (true) ::pause();
    }
    if (int delay = req.value("delayMs", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    if (op == "open") {
      CloseDocument();
      if (fd < 0) {
        reply = {{"ok", false}, {"error", "no file given"}};
        return;
      }
      file_.fd = fd;
      access_.m_FileLen = req.value("size", 0ul);
      access_.m_GetBlock = readBlock;
      access_.m_Param = &file_;
      doc_ = api_.FPDF_LoadCustomDocument(&access_, nullptr);
      if (!doc_) {
        const std::string why = PdfiumErrorText(api_.FPDF_GetLastError());
        CloseDocument();
        reply = {{"ok", false}, {"error", "load pdf: " + why}};
        return;
      }
      reply = {{"ok", true}};
      return;
    }
    if (fd >= 0) ::close(fd);
    if (op == "close") {
      CloseDocument();
      reply = {{"ok", true}};
      return;
    }
    if (!doc_) {
      reply = {{"ok", false}, {"error", "no document loaded"}};
      return;
    }
    const int page = req.value("page", -1);
    const int w = req.value("w", 0);
    const int h = req.value("h", 0);
    if (op == "info") {
      const int count = api_.FPDF_GetPageCount(doc_);
      if (count < 0) return void(reply = {{"ok", false}, {"error", "count pages: " + PdfiumErrorText(api_.FPDF_GetLastError())}});
      reply = {{"ok", true}, {"pageCount", count}, {"width", 0}, {"height", 0}};
      if (page >= 0 && page < count) {
        auto p = pageAt(page);
        if (!p) return void(reply = fail(p.error()));
        reply["width"] = (*p)->width();
        reply["height"] = (*p)->height();
      }
      return;
    }
    if (op == "outline") {
      core::Json items = core::Json::array();
      for (const auto& b : ReadBookmarks(api_, doc_)) {
        items.push_back({b.Title, b.PageIndex ? core::Json(*b.PageIndex) : core::Json(nullptr), b.Level});
      }
      reply = {{"ok", true}};
      attach(items.dump(-1, ' ', false, core::Json::error_handler_t::replace), reply, reply_fd);
      return;
    }
    if (op == "text") {
      auto p = pageAt(page);
      if (!p) return void(reply = fail(p.error()));
      auto t = ReadPageChars(api_, **p, w, h);
      if (!t) return void(reply = fail(t.error()));
      std::string bytes(reinterpret_cast<const char*>(t->chars.data()), t->chars.size() * sizeof(engine::CharWire));
      bytes += t->font_names;
      reply = {{"ok", true}, {"ratio", t->ratio}, {"count", t->chars.size()}};
      attach(bytes, reply, reply_fd);
      return;
    }
    if (op == "objects") {
      const int count = api_.FPDF_GetPageCount(doc_);
      if (count < 0) return void(reply = {{"ok", false}, {"error", "count pages: " + PdfiumErrorText(api_.FPDF_GetLastError())}});
      if (page < 0 || page >= count) return void(reply = {{"ok", false}, {"error", fmt::format("page {} out of range", page + 1)}});
      auto p = pageAt(page);
      if (!p) return void(reply = fail(p.error()));
      auto raw = ReadPageObjects(api_, **p);
      if (!raw) return void(reply = fail(raw.error()));
      raw->PageCount = count;
      reply = {{"ok", true}};
      attach(EncodePageObjects(*raw), reply, reply_fd);
      return;
    }
    if (op == "render") {
      int draw_w = w, draw_h = h;
      if (const int request = req.value("requestWidth", 0); request > 0) {
        // One round trip for the common case: the engine checks the page and sizes it
        // with the backend's pixel cap; a width the cap lowered goes back first, so that
        // the backend can look for a cached image at that width.
        const int count = api_.FPDF_GetPageCount(doc_);
        if (page < 0 || page >= count) return void(reply = {{"ok", false}, {"error", fmt::format("page {} out of range", page + 1)}});
        auto p = pageAt(page);
        if (!p) return void(reply = fail(p.error()));
        std::tie(draw_w, draw_h) =
            clampRenderDimensionsWithCap(request, (*p)->width(), (*p)->height(), req.value("cap", int64_t{0}));
        if (draw_w != request && req.value("stopIfCapped", false)) {
          reply = {{"ok", true}, {"capped", true}, {"w", draw_w}, {"h", draw_h}};
          return;
        }
      }
      auto p = pageAt(page);
      if (!p) return void(reply = fail(p.error()));
      auto r = DrawPage(api_, **p, draw_w, draw_h);
      if (!r) return void(reply = fail(r.error()));
      reply = {{"ok", true}, {"contentType", r->ContentType}, {"width", r->Width}, {"height", r->Height},
               {"ratio", r->PointToPixelRatio}, {"w", draw_w}};
      attach(r->Bytes, reply, reply_fd);
      return;
    }
    reply = {{"ok", false}, {"error", "unknown engine operation " + op}};
  }

  const PdfiumApi& api_;
  FPDF_DOCUMENT doc_ = nullptr;
  std::unique_ptr<LoadedPage> page_;
  OpenFile file_;
  FPDF_FILEACCESS access_{};
  bool quitAfterReply_ = false;  // the "quit" drill: end a second after this reply
};

}  // namespace

int RunEngineProcess(int argc, char** argv) {
  // The engine must not outlive the backend that started it, even while PDFium is busy:
  // a watchdog ends the process once it has been handed to another parent. (A parent
  // death signal would not do: it fires when the spawning thread ends, not the process.)
  const pid_t parent = ::getppid();
  if (parent == 1) return 1;
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::_exit(1);
  }).detach();
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && argv[2][0] != '\0') ::setenv("TARNWICK_PDFIUM_LIBRARY", argv[2], 1);
  auto api = LoadPdfium();
  if (!api) {
    engine::Send(kSocket, {{"ok", false}, {"error", api.error().text()}});
    return 1;
  }
  if (!engine::Send(kSocket, {{"ok", true}, {"pid", ::getpid()}})) return 1;
  Engine(**api).Serve();
  return 0;
}

}  // namespace tarnwick::pdfium
