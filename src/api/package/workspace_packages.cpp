/*
 * Serves workspace packages in both directions. An export reads its options from a JSON body, has
 * the package built as a file and streams that file from an open descriptor. Preview and import
 * share one path: the multipart upload is copied to a temporary file, which the package importer
 * then reads, and the apply flag alone decides which of the two it is. Bad requests and failed
 * uploads or imports answer 400, while an export that fails after its options are accepted answers
 * 500.
 */
#include "api/package/workspace_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "api/shell/workspace_events.h"
#include "core/json_fields.h"
#include "core/unicode.h"
#include "http/multipart.h"
#include "package/package_files.h"

namespace tarnwick::api {

namespace {

namespace fs = std::filesystem;

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

// Loops because write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at
// p + 4 with 6 left. An interrupted call is simply repeated.
core::Status writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return core::Fail(core::SystemError("write uploaded package", errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies at most `limit` bytes of a spooled part into `out`.
core::Status copySpooled(const fs::path& from, int out, uint64_t limit) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(core::SystemError("open uploaded package", errno));
  // Closes the source on each return below; the output descriptor stays the caller's.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  uint64_t left = limit;
  // The kernel copies where it can; a file system that cannot falls back to reading.
  while (left > 0) {
    // Null offsets make the kernel advance both files' own positions, so each call continues after
    // the last. A call asks for at most 1 GiB, so 8 GiB takes at least eight rounds.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::min<uint64_t>(left, 1ull << 30)), 0);
    // Zero means the source ended before the limit, which is success.
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return core::Fail(core::SystemError("copy uploaded package", errno));
      }
      break;
    }
    left -= static_cast<uint64_t>(n);
  }
  // Nothing is rewound here: both file positions and `left` stand where the kernel copy stopped,
  // so the fallback carries on from that byte.
  std::vector<char> buf(1 << 20);
  while (left > 0) {
    const ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<uint64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SystemError("read uploaded package", errno));
    if (n == 0) return {};
    if (auto st = writeAll(out, buf.data(), static_cast<std::size_t>(n)); !st) return st;
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

// The upload in a temporary file of its own ("workspace-package-*", ".zip" kept from the
// uploaded name), at most kMaxWorkspacePackageUploadBytes of it; removed with the result.
core::Result<package::TempFile> persistMultipartPackage(const http::MultipartPart& file) {
  // Only the ending is taken from the client's name, whatever its case: "Backup.ZIP" gives ".zip",
  // and other names give no suffix.
  const bool zip = core::ToLower(file.filename).ends_with(".zip");
  auto out = package::TempFile::Create("workspace-package-", zip ? ".zip" : "");
  if (!out) return core::Fail(out.error());
  if (file.IsSpooled()) {
    if (auto st = copySpooled(file.file, out->fd(), kMaxWorkspacePackageUploadBytes); !st) return core::Fail(st.error());
  } else {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(file.data.size(), kMaxWorkspacePackageUploadBytes));
    if (auto st = writeAll(out->fd(), file.data.data(), n); !st) return core::Fail(st.error());
  }
  // Closed before the importer opens the file by its path, so an error on closing fails the upload
  // first.
  if (auto st = out->Close(); !st) return core::Fail(st.error());
  return out;
}

// With `apply` false the importer is run for a preview, with true for the import itself.
core::Result<package::importedWorkspacePackage> readWorkspacePackageFromRequest(http::Context& c, bool apply) {
  if (!http::MultipartBoundary(c.req.headers.Get("Content-Type"))) return core::Fail("file required");
  auto form = http::ParseMultipartForm(c.req);
  if (!form) return core::Fail(form.error());
  const http::MultipartPart* file = form->File("file");
  if (file == nullptr) return core::Fail("file required");
  // Copied out now because the form is emptied below; `file` points into that form too and must
  // not be used after that.
  const std::string password = form->Value("password");
  auto stored = persistMultipartPackage(*file);
  if (!stored) return core::Fail(stored.error());
  // The form's own copy goes as soon as the package has one.
  form = http::MultipartForm();
  return package::importWorkspacePackageFile(
      c.ctx, stored->path(), password, apply,
      [](std::string_view type, std::string_view id, std::string_view title) {
        // The views are copied into strings for the workspace event.
        publish(std::string(type), std::string(id), std::string(title));
      });
}

}  // namespace

void handleWorkspacePackageExport(http::Context& c) {
  auto body = c.BindJSONObject();
  if (!body) return fail(c, 400, body.error().message);
  bool include_pdf = false, encrypted = false;
  std::string password;
  // All three fields are read before the loop starts; the first failure in this order gives the
  // message.
  for (auto st : {core::ReadBool(*body, "includePDF", include_pdf), core::ReadBool(*body, "encrypted", encrypted),
                  core::ReadText(*body, "password", password)}) {
    if (!st) return fail(c, 400, st.error().message);
  }
  // A password of blanks counts as missing, but the builder gets the text untrimmed.
  if (encrypted && core::TrimSpace(password).empty()) return fail(c, 400, "password is required");

  auto built = package::buildWorkspacePackage(c.ctx, include_pdf, encrypted, password);
  if (!built) return fail(c, 500, built.error().message);
  // Held open, the file outlives its name: it is removed now, whatever the sending does.
  auto open = http::OpenFile::Open(built->path);
  // Saved before unlink, which may overwrite errno.
  const int open_errno = errno;
  ::unlink(built->path.c_str());
  if (!open) return fail(c, 500, core::SystemError("open workspace package", open_errno).message);
  struct stat st {};
  // The size comes from the descriptor, as the name is already gone.
  if (::fstat(open->fd(), &st) != 0) return fail(c, 500, core::SystemError("stat workspace package", errno).message);
  auto& h = c.w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", "attachment; filename=\"" + built->name + "\"");
  c.w.WriteHeader(200);
  // The 200 has been written by now, so a broken transfer can only be recorded on the context.
  if (!c.w.SendFile(std::move(open), 0, static_cast<uint64_t>(st.st_size))) c.AddError("send file: connection closed");
}

void handleWorkspacePackagePreview(http::Context& c) {
  auto got = readWorkspacePackageFromRequest(c, false);
  if (!got) return fail(c, 400, got.error().message);
  core::OrderedJson body;
  body["ok"] = true;
  body["preview"] = package::ToJSON(got->report);
  body["encrypted"] = got->encrypted;
  c.JSON(200, body);
}

void handleWorkspacePackageImport(http::Context& c) {
  auto got = readWorkspacePackageFromRequest(c, true);
  if (!got) return fail(c, 400, got.error().message);
  core::OrderedJson body;
  body["ok"] = true;
  body["report"] = package::ToJSON(got->report);
  c.JSON(200, body);
}

}  // namespace tarnwick::api
