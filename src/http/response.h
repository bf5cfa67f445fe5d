#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace tarnwick::http {

// A file opened for reading, closed when its last holder lets go. Replies send from it
// with an explicit offset, never moving its position, so several replies may send the
// same open file at once.
class OpenFile {
 public:
  // Nothing when the file cannot be opened.
  static std::shared_ptr<const OpenFile> Open(const std::filesystem::path& file);
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Where a handler writes its reply. Until Flush() is called the reply is buffered and
// sent whole when the handler returns; Flush() sends the status line and headers at once
// and switches to streaming (chunked), each later Flush() sending what was written since.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Sets the status of a reply not yet sent; ignored once headers went out.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; false when the connection failed.
  virtual bool Write(std::string_view data) = 0;
  // The same with bytes the writer may take over rather than copy.
  virtual bool WriteOwned(std::string data) { return Write(data); }
  // Sends what has been written so far; false when the connection failed.
  virtual bool Flush() = 0;
  // Sends the byte range [offset, offset+length) of a file as the whole body. The
  // caller has set the headers (Content-Type, Content-Range...); Content-Length is set
  // here. False when the connection failed.
  virtual bool SendFile(const std::filesystem::path& file, uint64_t offset,
                        uint64_t length) = 0;
  // The same from a file the caller holds open (the reply holds it until it is sent).
  virtual bool SendFile(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) = 0;

  virtual int Status() const = 0;
  // True once the status line has been sent or a body byte was written.
  virtual bool Written() const = 0;
  // Body bytes written so far; -1 when nothing has been written, not even the status.
  virtual int64_t Size() const = 0;
};

}  // namespace tarnwick::http
