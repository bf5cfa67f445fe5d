/*
 * Carries JSON headers with an optional descriptor between the backend and an engine process, and
 * moves bulk bytes into and out of shared memory. A sender with bulk data calls BytesToSharedFile,
 * attaches the returned descriptor through Send and announces the byte count in the header; the
 * peer takes both from Receive and hands them to ReadSharedFile. Nothing is remembered between
 * calls, and error codes let the caller tell a closed peer from a wait that ran out.
 */
#include "pdfium/engine_channel.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tarnwick::pdfium::engine {

namespace {

// 65536 bytes, shared by both directions: Send refuses a longer text and Receive reads into a
// buffer of this size, so a header that passed Send fits.
constexpr std::size_t kMaxHeader = 64 << 10;

// With unread set, kUnreadCode sits in the wrapped error while the outer code goes back to
// kClosedCode, so EngineInstance::Died can test for either.
core::Error closedChannel(bool unread) {
  core::Error e = core::MakeError("pdf engine closed its channel", std::string(kClosedCode));
  if (!unread) return e;
  core::Error out = core::WrapWithText(core::MakeError("message not read", std::string(kUnreadCode)), e.message);
  out.code = e.code;
  return out;
}

}  // namespace

core::Status Send(int sock, const core::Json& header, int fd) {
  // The replace handler swaps invalid UTF-8 for a substitute character; the default handler would
  // throw.
  const std::string text = header.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  if (text.size() > kMaxHeader) return core::Fail("engine message too large");
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  // MSG_NOSIGNAL makes a vanished peer show up as EPIPE here instead of a SIGPIPE that could end
  // the process.
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return core::Fail(closedChannel(true));
    return core::Fail(core::SystemError("send to pdf engine", errno));
  }
  return {};
}

core::Result<Message> Receive(int sock, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Recomputed on each pass so that signals don't stretch the wait: with 500 ms allowed and an
      // interruption at 200, the next poll gets 300. Past the deadline it is 0, which still picks
      // up a message already queued.
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(core::SystemError("wait for pdf engine", errno));
    if (r == 0) return core::Fail("pdf engine did not answer in time", std::string(kTimeoutCode));
    break;
  }
  std::vector<char> buf(kMaxHeader);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0 && errno != ECONNRESET) return core::Fail(core::SystemError("read from pdf engine", errno));
  // A reset, not an end: the peer closed with messages of ours still queued unread.
  if (n < 0) return core::Fail(closedChannel(true));
  Message out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&out.fd, CMSG_DATA(c), sizeof(int));
  }
  if (n == 0) return core::Fail(closedChannel(false));
  auto parsed = core::Json::parse(buf.data(), buf.data() + n, nullptr, false);
  // A cut message may still have brought a descriptor, which is ours by now and would leak unless
  // closed.
  if (parsed.is_discarded() || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (out.fd >= 0) ::close(out.fd);
    return core::Fail("pdf engine sent an unreadable message");
  }
  out.header = std::move(parsed);
  return out;
}

core::Result<int> BytesToSharedFile(std::string_view bytes) {
  const int fd = ::memfd_create("tarnwick-pdf", MFD_CLOEXEC);
  if (fd < 0) return core::Fail(core::SystemError("create shared memory", errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(core::SystemError("fill shared memory", err));
    }
    done += static_cast<std::size_t>(w);
  }
  return fd;
}

core::Result<std::string> ReadSharedFile(int fd, std::size_t size) {
  // The announced size is the sender's word; the file's own size bounds what is read.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) {
    return core::Fail("pdf engine reply is shorter than announced");
  }
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread ignores the file offset, which the sender's writes left at the end and which travels
    // with the descriptor; a plain read would find nothing.
    const ssize_t r = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return core::Fail("pdf engine reply is shorter than announced");
    done += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace tarnwick::pdfium::engine
