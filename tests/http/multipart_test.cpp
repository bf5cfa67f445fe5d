/*
 * Checks multipart/form-data parsing from the Content-Type boundary through to the parts, their
 * lookup by field and the files that hold large parts. Bodies reach the parser either inside a
 * Request, in memory or as a body file, or through a PieceSource, which controls where each read
 * ends. Case tables pair an input with the expected parts or the exact error text, so rewording an
 * error breaks them. Tests that spool use a directory of their own and count its entries, which
 * shows whether a file goes away with the form that owns it.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::http {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kCT = "multipart/form-data; boundary=XyZ";

// Serves the body in pieces of the given sizes, then in pieces of `rest` bytes.
struct PieceSource {
  std::string body;
  std::vector<std::size_t> sizes;
  std::size_t rest = 1 << 16;
  std::size_t pos = 0;
  std::size_t next = 0;

  core::Result<std::size_t> operator()(char* buf, std::size_t cap) {
    // Each call uses up one entry of `sizes` even when `cap` or the remaining body cuts it
    // shorter, and the shortfall is not carried over. So a cut falls where a test puts it only if
    // the caller's buffer has room for the whole piece.
    std::size_t want = next < sizes.size() ? sizes[next++] : rest;
    std::size_t n = std::min({want, cap, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf);
    pos += n;
    // Zero once the body is used up, which the parser takes as the end of input. A zero in `sizes`
    // would look the same, so the tests give only positive sizes.
    return n;
  }
};

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator promises no order, so callers look only at the count or at emptiness.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

std::string Binary(std::size_t n, unsigned seed) {
  // The standard fixes the output of std::mt19937 for a given seed, so the bytes are the same on
  // every run and a failure can be repeated. Zero, CR and LF can all occur among them.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

Request MakeRequest(std::string_view content_type, std::string body) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  // Taken from req.body, since the parameter has been moved from by now.
  req.body_size = req.body.size();
  return req;
}

TEST(MultipartBoundary, FromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // expected, or empty for an error
    std::string error;
  };
  // One character past the 70 that MIME allows for a boundary.
  const std::string too_long(71, 'b');
  // The media type and the parameter name match in any letter case, and quotes are taken off the
  // value. A missing, empty, unterminated, blank-ended or overlong boundary gives one error; a
  // wrong or absent media type gives another.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c'()+_,-./=?\"", "a b:c'()+_,-./=?", ""},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk", ""},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"abc", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"ends in blank \"", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=" + too_long, "", "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto b = MultipartBoundary(c.content_type);
    // An empty `error` selects the success check. The ASSERT lines leave the whole test on a
    // mismatch, so neither value nor error is read from a result that holds the other.
    if (c.error.empty()) {
      ASSERT_TRUE(b.has_value()) << b.error().text();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().text(), c.error);
    }
  }
}

TEST(ParseMultipartForm, SmallBodies) {
  struct Want {
    std::string name, filename, content_type, data;
  };
  struct Case {
    std::string label;
    std::string content_type;
    std::string body;
    std::vector<Want> parts;  // expected when `error` is empty
    // Defaulted, like max_parts, so a successful case can stop after its parts. Only the
    // too-many-parts case sets a limit of its own: 2, against a body of three parts.
    std::string error = {};
    uint64_t max_parts = 1000;
  };
  // The table holds std::string, to which a string_view does not convert implicitly.
  const std::string ct(kCT);
  // The CRLF before a boundary line belongs to the delimiter, so pdf CRLF --XyZ yields just pdf.
  // Blanks or tabs may follow the boundary, but other text apart from the two closing dashes makes
  // the line content, as --XyZa and --XyZ x show. Empty content is accepted with that CRLF or with
  // the boundary directly after the blank line. In a quoted filename a backslash escapes a quote
  // but otherwise stays, so the Windows path still splits at its backslashes and leaves notes.txt.
  const std::vector<Case> cases = {
      {"fields with preamble and epilogue", ct,
       "this is the preamble\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"kind\"\r\n\r\npdf\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=folderId\r\n\r\nline one\r\nline two\r\n"
       "--XyZ--\r\nthis is the epilogue\r\n--XyZ\r\nnot a part",
       {{"kind", "", "", "pdf"}, {"folderId", "", "", "line one\r\nline two"}}},
      {"file with type, directory part stripped", ct,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\notes.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"other\"; filename=\"../../etc/passwd\"\r\n\r\nx\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"q\"; filename=\"say \\\"hi\\\".md\"\r\n\r\ny\r\n"
       "--XyZ--",
       {{"file", "notes.txt", "text/plain", "hello"}, {"other", "passwd", "", "x"}, {"q", "say \"hi\".md", "", "y"}}},
      {"quoted boundary with blanks", "multipart/form-data; boundary=\"a b:c\"",
       "--a b:c\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n--a b:c--\r\n",
       {{"v", "", "", "1"}}},
      {"percent-encoded filename wins over the plain one", ct,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E6%97%A5%E8%AE%B0%20a.md; "
       "filename=\"fallback.md\"\r\n\r\nbody\r\n--XyZ--",
       {{"file", "日记 a.md", "", "body"}}},
      {"bare LF header lines, folded header, padded boundary lines", ct,
       "--XyZ \t\n"
       "Content-Disposition: form-data;\n name=\"a\"\n"
       "Content-Type: text/plain\n\nA\r\n--XyZ\t\r\n"
       "content-disposition: form-data; name=\"b\"\r\n\r\nB\r\n--XyZ--",
       {{"a", "", "text/plain", "A"}, {"b", "", "", "B"}}},
      {"empty content and boundary look-alikes inside content", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"alsoempty\"\r\n\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"tricky\"\r\n\r\n"
       "--XyZ is text\r\n--XyZa\r\n--XyZ-x\r\n--XyZ x\r\n--Xy\r\n-\r\n--XyZ--",
       {{"empty", "", "", ""}, {"alsoempty", "", "", ""},
        {"tricky", "", "", "--XyZ is text\r\n--XyZa\r\n--XyZ-x\r\n--XyZ x\r\n--Xy\r\n-"}}},
      {"no parts at all", ct, "--XyZ--\r\n", {}},
      {"missing closing boundary", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntext that never ends",
       {}, "multipart: missing closing boundary"},
      {"closing boundary without its dashes", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--XyZ", {},
       "multipart: missing closing boundary"},
      {"no boundary anywhere", ct, "just some text\r\n", {}, "multipart: NextPart: EOF"},
      {"empty body", ct, "", {}, "multipart: NextPart: EOF"},
      {"truncated headers", ct, "--XyZ\r\nContent-Disposition: form-data; na", {},
       "multipart: unexpected eof in part headers"},
      {"header line without a colon", ct, "--XyZ\r\nnot a header\r\n\r\nA\r\n--XyZ--", {},
       "multipart: malformed part header line"},
      {"oversized header block", ct,
       "--XyZ\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'h') + "\r\n\r\nA\r\n--XyZ--", {},
       "multipart: part header block too large"},
      {"too many parts", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n3\r\n--XyZ--",
       {}, "multipart: too many parts", 2},
      {"bad content type", "text/plain", "--XyZ--", {}, "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartOptions opts;
    opts.max_parts = c.max_parts;
    auto form = ParseMultipartForm(MakeRequest(c.content_type, c.body), opts);
    if (!c.error.empty()) {
      ASSERT_FALSE(form.has_value());
      EXPECT_EQ(form.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(form.has_value()) << form.error().text();
    // Has to stop the test on a mismatch, because the loop below indexes both vectors up to the
    // expected count.
    ASSERT_EQ(form->parts().size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto& got = form->parts()[i];
      EXPECT_EQ(got.name, c.parts[i].name) << i;
      EXPECT_EQ(got.filename, c.parts[i].filename) << i;
      EXPECT_EQ(got.content_type, c.parts[i].content_type) << i;
      EXPECT_EQ(got.data, c.parts[i].data) << i;
      EXPECT_EQ(got.size, c.parts[i].data.size()) << i;
      EXPECT_FALSE(got.IsSpooled()) << i;
    }
  }
}

// Four parts share one field name. Value takes the first part without a filename, so it gives
// plain and not A or second; File takes the first part with one, a.txt. A missing field gives an
// empty string or a null pointer, so Value alone cannot tell a missing field from an empty one.
TEST(ParseMultipartForm, LooksUpValuesAndFilesByField) {
  auto form = ParseMultipartForm(MakeRequest(kCT,
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "X-Extra: 1\r\n\r\nA\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nplain\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n\r\nB\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nsecond\r\n--XyZ--"));
  ASSERT_TRUE(form.has_value()) << form.error().text();
  EXPECT_EQ(form->Value("file"), "plain");
  EXPECT_EQ(form->Value("missing"), "");
  const MultipartPart* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "a.txt");
  // Sent as X-Extra: part headers are looked up without regard to letter case.
  EXPECT_EQ(f->headers.Get("x-extra"), "1");
  EXPECT_EQ(form->File("nothing"), nullptr);
}

// A spooled file part and a small field after it, with the delimiter cut at every
// offset by the read pieces and read in pieces of several sizes.
TEST(ParseMultipart, SpoolsLargePartsAcrossReadEdges) {
  TempDir spool;
  MultipartOptions opts;
  opts.memory_part_bytes = 1024;
  opts.spool_dir = spool.path();

  // Content full of near-delimiters, so partial matches must be handed on as content.
  std::string content = Binary(5000, 7);
  // Offsets 100 and 900 lie within the first 1024 bytes and 2000 lies past them, so false matches
  // occur both before and after the part outgrows the memory threshold.
  content.insert(100, "\r\n--XyZ!");
  content.insert(900, "\r\n--Xy");
  content.insert(2000, "\r\n-");
  // Puts a boundary with a single dash directly in front of the real delimiter. The parser has to
  // hand this match on as content and still recognise the one that starts at the very next byte.
  content += "\r\n--XyZ-";
  const std::string head =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string body = head + content + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n7\r\n--XyZ--\r\n";
  // Offset of the CR that opens the delimiter after the file content. That delimiter is 9 bytes
  // long: CRLF, five for --XyZ, CRLF.
  const std::size_t delim_at = head.size() + content.size();
  const std::size_t delim_len = std::string_view("\r\n--XyZ\r\n").size();

  struct Cut {
    std::vector<std::size_t> sizes;
    std::size_t rest;
  };
  std::vector<Cut> cuts;
  // Ten cuts whose first read ends anywhere from one byte before the delimiter (k = 0) to 8 bytes
  // into it (k = 9).
  for (std::size_t k = 0; k <= delim_len; ++k) cuts.push_back({{delim_at + k - 1}, 1 << 16});
  // The first read stops 5 bytes short and the second ends k bytes into the delimiter, so k = 9
  // delivers it whole. Reads of at most 3 bytes follow, which splits the closing delimiter too.
  for (std::size_t k = 0; k <= delim_len; ++k) cuts.push_back({{delim_at - 5, 5 + k}, 3});
  for (std::size_t rest : {1, 2, 7, 64, 4096, 1 << 16}) cuts.push_back({{}, rest});

  for (const auto& cut : cuts) {
    SCOPED_TRACE(::testing::Message() << "first " << (cut.sizes.empty() ? 0 : cut.sizes[0]) << " rest " << cut.rest);
    {
      // The enclosing block ends the form's life before the directory is checked for emptiness.
      // The source gets its own copy of the body, so every cut starts at offset 0.
      auto form = ParseMultipart("XyZ", PieceSource{body, cut.sizes, cut.rest}, opts);
      ASSERT_TRUE(form.has_value()) << form.error().text();
      const MultipartPart* f = form->File("file");
      ASSERT_NE(f, nullptr);
      ASSERT_TRUE(f->IsSpooled());
      EXPECT_EQ(f->file.parent_path(), spool.path());
      EXPECT_TRUE(f->data.empty());
      EXPECT_EQ(f->size, content.size());
      EXPECT_EQ(f->content_type, "application/octet-stream");
      ASSERT_EQ(ReadFile(f->file), content);
      auto all = f->ReadAll();
      ASSERT_TRUE(all.has_value()) << all.error().text();
      EXPECT_EQ(*all, content);
      EXPECT_EQ(form->Value("n"), "7");
      // Only the file part is on disk; the one-byte field n stays in memory.
      EXPECT_EQ(Entries(spool.path()).size(), 1u);
    }
    EXPECT_TRUE(Entries(spool.path()).empty()) << "spooled file left after the form went away";
  }
}

// A part of exactly memory_part_bytes stays in memory: 1023 and 1024 do, 1025 goes to a file. The
// part has no filename, so a plain field is spooled by its size just as a file is.
TEST(ParseMultipart, MemoryThresholdIsInclusive) {
  TempDir spool;
  MultipartOptions opts;
  opts.memory_part_bytes = 1024;
  opts.spool_dir = spool.path();
  for (std::size_t n : {1023, 1024, 1025}) {
    SCOPED_TRACE(n);
    std::string value(n, 'v');
    auto form = ParseMultipart("XyZ", PieceSource{"--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + value + "\r\n--XyZ--", {}, 100}, opts);
    ASSERT_TRUE(form.has_value()) << form.error().text();
    const auto& part = form->parts().at(0);
    EXPECT_EQ(part.IsSpooled(), n > 1024);
    EXPECT_EQ(part.size, n);
    EXPECT_EQ(form->Value("t"), value);  // read back from the file when spooled
  }
}

TEST(ParseMultipartForm, ReadsSpooledRequestBody) {
  TempDir dir;
  // A directory of its own below dir, so counting its entries leaves out the request's body file.
  fs::path spool = dir / "spool";
  fs::create_directories(spool);
  // Several read chunks of upload, so the body file is never taken in one read.
  const std::string upload = Binary(300 << 10, 11);
  Request req;
  req.method = "POST";
  // The boundary itself begins with four dashes, so its lines in the body begin with six.
  req.headers.Set("Content-Type", "multipart/form-data; boundary=\"----b0undary\"");
  const std::string body =
      "------b0undary\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\npdf\r\n"
      "------b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"doc.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" + upload + "\r\n------b0undary--\r\n";
  // req.body stays empty, so the content can only come from this file. The request is parsed three
  // times below, which means parsing must leave the file in place.
  req.body_file = dir / "body";
  req.body_size = body.size();
  WriteFile(req.body_file, body);

  MultipartOptions opts;
  opts.spool_dir = spool;
  auto form = ParseMultipartForm(req, opts);
  ASSERT_TRUE(form.has_value()) << form.error().text();
  EXPECT_EQ(form->Value("kind"), "pdf");
  const MultipartPart* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "doc.pdf");
  EXPECT_FALSE(f->IsSpooled());  // under the default threshold
  EXPECT_EQ(f->data, upload);

  // Moving keeps the files alive; assigning over a form removes its own files.
  opts.memory_part_bytes = 1024;
  auto spooled = ParseMultipartForm(req, opts);
  ASSERT_TRUE(spooled.has_value()) << spooled.error().text();
  // Copied before the move, since the moved-from form can no longer be relied on to name the file.
  fs::path file = spooled->File("file")->file;
  ASSERT_FALSE(file.empty());
  MultipartForm moved = std::move(*spooled);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadFile(file), upload);
  auto other = ParseMultipartForm(req, opts);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(Entries(spool).size(), 2u);
  // Deletes the file that `moved` held and takes over the one from `other`, so the count falls
  // from 2 to 1. Assigning an empty form afterwards removes the last.
  moved = std::move(*other);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Entries(spool).size(), 1u);
  moved = MultipartForm();
  EXPECT_TRUE(Entries(spool).empty());
}

TEST(ParseMultipart, ErrorsLeaveNoSpooledFiles) {
  TempDir spool;
  MultipartOptions opts;
  opts.memory_part_bytes = 1024;
  opts.spool_dir = spool.path();
  opts.max_parts = 1;
  const std::string big = Binary(4096, 3);
  // Stops inside the content, with no delimiter after it; the cases add what they need.
  const std::string first = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + big;

  struct Case {
    std::string label;
    MultipartSource source;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated inside a spooled part", PieceSource{first, {}, 1000}, "multipart: missing closing boundary"});
  cases.push_back({"too many parts after a spooled one",
                   PieceSource{first + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--", {}, 1000},
                   "multipart: too many parts"});
  cases.push_back({"read failure after spooling",
                   [src = PieceSource{first, {}, 1000}](char* buf, std::size_t cap) mutable -> core::Result<std::size_t> {
                     // With pieces of 1000 bytes the fourth call fails, if the buffer takes them
                     // whole. About 2900 bytes of content have been delivered by then, past the
                     // threshold of 1024.
                     if (src.pos >= 3000) return core::Fail("connection reset");
                     return src(buf, cap);
                   },
                   "multipart: read body: connection reset"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto form = ParseMultipart("XyZ", std::move(c.source), opts);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().text(), c.error);
    // Checked while the failed result is still in scope, so the files must be gone by the time
    // ParseMultipart returns.
    EXPECT_TRUE(Entries(spool.path()).empty());
  }
}

}  // namespace
}  // namespace tarnwick::http
