// The resource and folder routes over real HTTP: multipart uploads with their kinds and
// unique names, the list, the stored file with its fixed types, ranges and conditional
// requests, the repair from a twin row and its strict donor, rename and move under the
// naming lock (a failing move shown by a trigger), deletion through the trash and back,
// the folder routes, ids from outside, and the events.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "api/workspace_fixture.h"
#include "filesys/resource_files.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WorkspaceTest;
using tarnwick::testing::HttpResponse;

// One text field of a multipart form. Upload writes both members into the body as they are, so a
// quote in a name or the boundary in a value would break the form.
struct FormField {
  std::string name, value;
};

// Adds to WorkspaceTest the requests its JSON Call can't make: form uploads and file reads with
// chosen headers. The other helpers go round the routes, to set up rows or look at the database,
// the disk and the trash directly.
class ResourceRoutesTest : public WorkspaceTest {
 protected:
  // POST /api/resources/upload with one file part (unless `file_name` is null) and fields.
  HttpResponse Upload(const char* file_name, const std::string& bytes, std::vector<FormField> fields = {},
                      const std::string& part_type = "") {
    // The header carries this string as it is, while each delimiter in the body puts two more
    // hyphens before it and the closing one adds two after it. No payload may contain such a
    // delimiter, or the part would end early.
    const std::string b = "----tarnwickTestBoundary7";
    std::string body;
    for (const auto& f : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n" + f.value + "\r\n";
    }
    // A null name leaves out the file part but keeps the fields and the closing delimiter, so the
    // server gets a well-formed form that merely lacks a file.
    if (file_name) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name + "\"\r\n";
      // Leaving the line out is a case of its own: the server then records a type taken from the
      // extension.
      if (!part_type.empty()) body += "Content-Type: " + part_type + "\r\n";
      body += "\r\n" + bytes + "\r\n";
    }
    body += "--" + b + "--\r\n";
    tarnwick::testing::HttpRequest r;
    r.method = "POST";
    r.target = "/api/resources/upload";
    r.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + b});
    r.body = std::move(body);
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r, 30s);
  }
  // Uploads and returns the "resource" object of the answer. EXPECT only records a failure, so a
  // caller goes on even then; a body that doesn't parse gives a null value.
  core::Json Uploaded(const char* file_name, const std::string& bytes, std::vector<FormField> fields = {},
                      const std::string& part_type = "") {
    auto r = Upload(file_name, bytes, std::move(fields), part_type);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = core::ParseJSON(r.body);
    return j ? (*j)["resource"] : core::Json();
  }
  // Returns the raw response, because the body is file bytes and the tests need its headers. The
  // request method is left at HttpRequest's default.
  HttpResponse File(const std::string& id, std::vector<std::pair<std::string, std::string>> headers = {}) {
    tarnwick::testing::HttpRequest r;
    r.target = "/api/resources/" + id + "/file";
    r.headers = std::move(headers);
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  }
  // A catalogue row made directly, with its stored file unless `bytes` is null.
  index::Resource Row(const std::string& id, const std::string& kind, const std::string& original,
                      const std::string& name, int64_t size, const char* bytes) {
    index::Resource r;
    r.ID = id;
    r.Kind = kind;
    r.OriginalName = original;
    r.Name = name;
    // The id keeps stored names apart between rows. The extension follows the kind except for
    // "ppt", which is stored as pptx: id gone0 of kind pdf gives gone0-stored.pdf.
    r.FileName = id + "-stored." + (kind == "ppt" ? std::string("pptx") : kind);
    r.Size = size;
    auto made = index::CreateResource(r);
    EXPECT_TRUE(made) << made.error().message;
    // The size in the row is whatever the caller claims and is not checked against these bytes;
    // the repair test relies on that for a donor of 1000 bytes recorded as 999.
    if (bytes) tarnwick::testing::WriteFile(filesys::GetResourcePath(kind, r.FileName), bytes);
    return made.value_or(r);
  }
  // Works from the JSON of an earlier answer and not from the row, so it still gives the path
  // after the resource has been deleted.
  fs::path Stored(const core::Json& res) {
    return filesys::GetResourcePath(res.value("kind", ""), res.value("fileName", ""));
  }
  std::vector<trash::TrashEntry> Trash() {
    return tarnwick::testing::TrashEntries();
  }
  // Counts the pdf_catalog rows of one resource. COUNT yields one row even when nothing matches,
  // so 0 means no summary; -1 would mean that the query gave no result row at all.
  int SummaryRows(const std::string& id) {
    std::lock_guard lock(index::DBMutex());
    SQLite::Statement q(*index::DB(), "SELECT COUNT(*) FROM pdf_catalog WHERE resource_id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getInt() : -1;
  }
  // Runs SQL directly under the database mutex, past the checks of the index functions, for states
  // the routes would refuse to make. SQLiteCpp throws when the statement fails, which fails the
  // test.
  void Sql(const std::string& sql) {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec(sql);
  }
};

// The form's kind is trimmed and compared without case, and "pptx" counts as "ppt". An empty kind
// falls back to the extension; a kind that is given must agree with it, so a.ppt sent as pdf is
// refused. A bare "pdf" has no extension and is refused too.
TEST_F(ResourceRoutesTest, UploadKindsFromFormAndExtension) {
  struct Case {
    const char* file;
    std::string kind;
    int status;
    std::string want;  // the kind, or the error
  } cases[] = {
      {"slides.PPTX", "", 200, "ppt"},     {"deck.ppt", "pptx", 200, "ppt"},
      {"a.Pdf", "PDF", 200, "pdf"},        {"b.pdf", " pdf ", 200, "pdf"},
      {"notes.txt", "", 400, "unsupported resource type"},
      {"a.ppt", "pdf", 400, "unsupported resource type"},
      {"a.pdf", "ppt", 400, "unsupported resource type"},
      {"a.pdf", "doc", 400, "unsupported resource type"},
      {"pdf", "", 400, "unsupported resource type"},
      {nullptr, "pdf", 400, "file required"},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.file, "%PDF-1.4 x", {{"kind", c.kind}});
    // ASSERT and not EXPECT: with the wrong status the body has another shape, and the checks
    // below would only add noise.
    ASSERT_EQ(r.status, c.status) << (c.file ? c.file : "<no file>") << " " << r.body;
    auto j = core::ParseJSON(r.body).value_or(core::Json());
    if (c.status == 200) {
      EXPECT_EQ(j["resource"]["kind"], c.want) << c.file;
    } else {
      // Compares the whole body, so an extra or missing field in the error answer fails as well.
      EXPECT_EQ(j, core::Json({{"ok", false}, {"error", c.want}})) << (c.file ? c.file : "<no file>");
    }
  }
  // Call sends JSON instead of a form. The route answers as it does to a form without a file.
  auto plain = Call("POST", "/api/resources/upload", {{"file", "a.pdf"}});
  EXPECT_EQ(plain.status, 400) << "a body that is no form";
  EXPECT_EQ(plain.body["error"], "file required");
  // Four is the number of rows in the table with status 200; it must change when an accepted case
  // is added.
  EXPECT_EQ(index::ListResources()->size(), 4u) << "refused uploads store nothing";
}

TEST_F(ResourceRoutesTest, UploadStoresTheFileAndGivesUniqueNames) {
  const std::string bytes = "%PDF-1.4\n" + std::string(1000, 'p');
  // Both uploads go into folder f1 under one name, so the second must be renamed. The upper-case
  // "MD" shows that the source kind is stored in lower case.
  auto first = Uploaded("a.pdf", bytes, {{"folderId", "f1"}, {"sourceKind", "MD"}, {"docId", "doc-9"}});
  auto second = Uploaded("a.pdf", bytes, {{"folderId", "f1"}}, "text/html");
  EXPECT_EQ(first["name"], "a.pdf");
  EXPECT_EQ(second["name"], "a(1).pdf");
  // Only the display name gets the (1). The original name stays a.pdf for both, and the id in
  // front of the stored name keeps the two files from overwriting each other.
  for (const auto& r : {first, second}) {
    const std::string id = r["id"];
    EXPECT_EQ(r["originalName"], "a.pdf");
    EXPECT_EQ(r["fileName"], id + "-a.pdf");
    EXPECT_EQ(r["size"], bytes.size());
    EXPECT_EQ(r["url"], "/api/resources/" + id + "/file");
    EXPECT_EQ(r["folderId"], "f1");
    EXPECT_EQ(Stored(r), filesys::DataDir() / "resources" / "pdf" / (id + "-a.pdf"));
    EXPECT_EQ(tarnwick::testing::ReadFile(Stored(r)), bytes);
  }
  EXPECT_EQ(first["contentType"], "application/pdf") << "from the extension when the part has none";
  EXPECT_EQ(first["sourceKind"], "md");
  EXPECT_EQ(first["docId"], "doc-9");
  EXPECT_EQ(second["contentType"], "text/html") << "the part's own type is recorded";
  EXPECT_EQ(second["sourceKind"], "native");

  // Without a folder the name space is the built-in notebook's, documents included.
  Create("c.pdf");
  EXPECT_EQ(Uploaded("c.pdf", bytes)["name"], "c(1).pdf");

  // A part above the in-memory threshold is spooled and streamed into place.
  std::string big(3 << 20, '\0');
  // Since 131 is odd, each run of 256 bytes holds every byte value once (0, 131, 6, 137 and so
  // on), including NUL, CR and LF, which a text-minded parser would mangle. Neighbouring bytes
  // differ, so the hyphens of the boundary can't occur.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xff);
  auto large = Uploaded("big.pdf", big);
  EXPECT_EQ(large["size"], big.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB each.
  EXPECT_TRUE(tarnwick::testing::ReadFile(Stored(large)) == big);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(filesys::DataDir() / "resources" / "pdf")) {
    names.push_back(e.path().filename().string());
  }
  // The four are the two a.pdf uploads, c.pdf and big.pdf. The item made by Create adds no file
  // here.
  EXPECT_EQ(names.size(), 4u) << "no temporary is left beside the stored files";
}

// Eight clients upload the same name into one folder at once. If choosing a free name and storing
// the row were not one step under a lock, two of them could pick the same number.
TEST_F(ResourceRoutesTest, RacingUploadsOfOneNameGetDistinctNames) {
  constexpr int kClients = 8;
  // Sized before the threads start, so each writes to its own element and no lock is needed; the
  // vector is read only after all have been joined.
  std::vector<std::string> names(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { names[i] = Uploaded("r.pdf", "x", {{"folderId", "f"}}).value("name", ""); });
  }
  for (auto& t : clients) t.join();
  // Which client gets which number depends on timing, so only the set of names is fixed. In the
  // sorted order "(" comes before ".", which puts r.pdf last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r(1).pdf", "r(2).pdf", "r(3).pdf", "r(4).pdf", "r(5).pdf",
                                             "r(6).pdf", "r(7).pdf", "r.pdf"}));
}

TEST_F(ResourceRoutesTest, ListFiltersByKindAndFillsURLs) {
  const std::string pdf = Uploaded("a.pdf", "x")["id"];
  const std::string ppt = Uploaded("s.pptx", "y")["id"];
  // "PPTX" and "ppt" select the same kind. An unknown kind such as "doc" acts like an empty one
  // and lists everything instead of nothing.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"PPTX", {ppt}}, {"ppt", {ppt}}, {"pdf", {pdf}}, {"doc", {ppt, pdf}}, {"", {ppt, pdf}},
  };
  for (const auto& [kind, want] : cases) {
    auto r = Call("GET", "/api/resources?kind=" + kind);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> got;
    for (const auto& x : r.body["resources"]) {
      got.push_back(x["id"]);
      EXPECT_EQ(x["url"], "/api/resources/" + x["id"].get<std::string>() + "/file");
    }
    // Both were uploaded within one second: compare as sets.
    std::sort(got.begin(), got.end());
    auto w = want;
    std::sort(w.begin(), w.end());
    EXPECT_EQ(got, w) << kind;
  }
  // With no rows left, the answer must still hold an empty array and not null or a missing field.
  Sql("DELETE FROM resources");
  EXPECT_EQ(Call("GET", "/api/resources").body, core::Json({{"ok", true}, {"resources", core::Json::array()}}));
}

TEST_F(ResourceRoutesTest, FileIsServedAsItsKindWithRangesAndConditions) {
  // "%PDF-1.4 " takes offsets 0 to 8, the digits 9 to 18 and the letters 19 to 28. So bytes=9-12
  // is "0123" and the last two bytes are "ij".
  const std::string bytes = "%PDF-1.4 0123456789abcdefghij";  // 29 bytes
  auto res = Uploaded("a.pdf", bytes, {}, "text/html");
  const std::string id = res["id"];

  auto full = File(id);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, bytes);
  EXPECT_EQ(full.Header("Content-Type"), "application/pdf") << "never the uploader's type";
  EXPECT_EQ(full.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.Header("Cache-Control"), "no-store");
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.Header("Content-Disposition"), "");
  // Kept as the server wrote it, because the conditional cases below send the same text back.
  const std::string modified = full.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  auto one = File(id, {{"Range", "bytes=9-12"}});
  ASSERT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "0123");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 9-12/29");
  EXPECT_EQ(one.Header("Cache-Control"), "no-store");

  // Three forms in one header: a plain range, one after a space, and the suffix -2, which means
  // the last two bytes and comes back as 27-28.
  auto many = File(id, {{"Range", "bytes=0-3, 9-10,-2"}});
  ASSERT_EQ(many.status, 206);
  const std::string type = many.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server chooses the boundary, so the expected body is built from the one in its header.
  const std::string b = type.substr(type.find('=') + 1);
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-3/29\r\nContent-Type: application/pdf\r\n\r\n%PDF" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 9-10/29\r\nContent-Type: application/pdf\r\n\r\n01" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 27-28/29\r\nContent-Type: application/pdf\r\n\r\nij" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(many.body, want);
  // The length covers the delimiters and part headers too, not just the eight bytes of file data.
  EXPECT_EQ(many.Header("Content-Length"), std::to_string(want.size()));

  // The first case asks for 21 + 24 = 45 bytes of a 29-byte file and gets the whole file. A
  // malformed bytes range gives 416, but an unknown unit is ignored and gives 200. An If-Range
  // date that doesn't match drops the range; one that matches keeps it.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Range", "bytes=0-20,5-28"}}, 200, bytes},  // adds up to more than the file
      {{{"Range", "bytes=40-50"}}, 416, "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=x-1"}}, 416, "invalid range: failed to overlap\n"},
      {{{"Range", "items=0-1"}}, 200, bytes},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, bytes},
      {{{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "%P"},
      {{{"If-Modified-Since", modified}}, 304, ""},
      {{{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, bytes},
      {{{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 412, ""},
      {{{"If-Unmodified-Since", modified}}, 200, bytes},
  };
  for (const auto& c : cases) {
    auto r = File(id, c.headers);
    // The message reads the first header, so each case needs at least one.
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(r.body, c.body) << c.headers[0].first << ": " << c.headers[0].second;
  }

  // Slides get their own fixed type; a row of any other kind is only ever a download.
  auto slides = Uploaded("s.pptx", "<svg onload=alert(1)>", {}, "image/svg+xml");
  auto s = File(slides["id"]);
  EXPECT_EQ(s.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  EXPECT_EQ(s.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(s.Header("Cache-Control"), "");
  // Uploads accept only pdf and ppt, so a row of another kind has to be inserted by hand. Its file
  // lies in a directory named after the kind.
  Sql("INSERT INTO resources (id, kind, name, file_name) VALUES ('h1', 'note', 'h', 'h1-page.html')");
  tarnwick::testing::WriteFile(filesys::DataDir() / "resources" / "note" / "h1-page.html", "<script>1</script>");
  auto other = File("h1");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(other.Header("Content-Disposition"), "attachment; filename=\"h1-page.html\"");
}

TEST_F(ResourceRoutesTest, MissingFileIsRepairedOnlyFromATrueTwin) {
  const std::string donor_bytes(1000, 'd');
  // A donor must match in name and recorded size. Case is ignored, and a row without an original
  // name is matched by its display name without the suffix （导入冲突） and the extension, so it fits
  // "book". An empty name or a size of 0 matches nothing, even when the donor's size is 0 as well.
  struct Case {
    std::string name;
    std::string original, display;  // of the row whose file is gone
    int64_t size;
    std::string donor_original;  // of the twin candidate, whose file is present
    int64_t donor_size;
    bool repaired;
  } cases[] = {
      {"same name in other case", "Book.pdf", "Book.pdf", 1000, "book.PDF", 1000, true},
      {"import clone", "", "Book（导入冲突）", 1000, "book", 1000, true},
      {"other size", "Book.pdf", "Book.pdf", 1000, "book.PDF", 999, false},
      {"other name", "Book.pdf", "Book.pdf", 1000, "Other.pdf", 1000, false},
      {"row without names", "", "", 1000, "any.pdf", 1000, false},
      {"row without size", "Book.pdf", "Book.pdf", 0, "Book.pdf", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The declarators are initialised from left to right, so both ids use the same number before
    // it goes up: gone0 with twin0, then gone1 with twin1.
    const std::string id = "gone" + std::to_string(n), twin = "twin" + std::to_string(n++);
    // The donor's file is 1000 bytes long in all cases. In "other size" only the recorded 999
    // differs, so the refusal there must come from the row.
    Row(twin, "pdf", c.donor_original, c.donor_original, c.donor_size, donor_bytes.c_str());
    auto gone = Row(id, "pdf", c.original, c.display, c.size, nullptr);
    auto r = File(id);
    if (c.repaired) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, donor_bytes) << c.name;
      // The repair puts a copy at the row's own path; it does not just serve the twin's bytes.
      EXPECT_EQ(tarnwick::testing::ReadFile(filesys::GetResourcePath("pdf", gone.FileName)), donor_bytes) << c.name;
    } else {
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_EQ(core::ParseJSON(r.body).value_or(core::Json()),
                core::Json({{"ok", false}, {"code", "resource_file_missing"}, {"error", "资源原文件缺失，无法打开"}}))
          << c.name;
      // A refused repair must leave nothing behind, or the next request would find a file at that
      // path.
      EXPECT_FALSE(fs::exists(filesys::GetResourcePath("pdf", gone.FileName))) << c.name;
    }
    // Removes this case's donor, so that it can't match the lost row of a later case.
    Sql("DELETE FROM resources");
  }
  // A directory standing at the path counts as a missing file, not as the file.
  auto row = Row("dir1", "pdf", "x.pdf", "x.pdf", 5, nullptr);
  fs::create_directories(filesys::GetResourcePath("pdf", row.FileName));
  EXPECT_EQ(File("dir1").status, 404);
  // The PDF routes share the lookup: their own text for a file that cannot be had.
  auto pdf = Call("GET", "/api/pdf/dir1/document");
  EXPECT_EQ(pdf.status, 404);
  EXPECT_EQ(pdf.body["error"], "PDF 原文件缺失，无法打开");
}

TEST_F(ResourceRoutesTest, IdsFromOutsideNeverReachARowOrAPath) {
  // A row whose id is no safe resource id, with a file of its own: no route reaches it.
  Sql("INSERT INTO resources (id, kind, name, file_name, size) VALUES ('a.b', 'pdf', 'x.pdf', 'a.b-x.pdf', 1)");
  tarnwick::testing::WriteFile(filesys::DataDir() / "resources" / "pdf" / "a.b-x.pdf", "x");
  // The last target decodes to ..\..\notes, a climb out of the directory written with backslashes.
  // The others aim at the row just made, through reading, renaming, moving, deleting and the PDF
  // route.
  struct Case {
    std::string method, target;
    core::Json body;
  } cases[] = {
      {"GET", "/api/resources/a.b/file", nullptr},
      {"PATCH", "/api/resources/a.b", {{"name", "y"}}},
      {"POST", "/api/resources/a.b/move", {{"folderId", "f"}}},
      {"DELETE", "/api/resources/a.b", nullptr},
      {"GET", "/api/pdf/a.b/document", nullptr},
      {"GET", "/api/resources/..%5C..%5Cnotes/file", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body["error"], "resource not found") << c.method << " " << c.target;
  }
  // The index finds the row by this id, so the 404s above come from the routes refusing the id and
  // not from a missing row. The old name and the empty trash show that PATCH and DELETE changed
  // nothing.
  EXPECT_EQ(index::GetResource("a.b")->Name, "x.pdf");
  EXPECT_TRUE(Trash().empty());
}

TEST_F(ResourceRoutesTest, RenameRules) {
  const std::string id = Uploaded("a.pdf", "x")["id"];
  // Takes the name b.pdf at the top level, so that the rename to " B.PDF " below has something to
  // collide with.
  Uploaded("b.pdf", "x");
  // The cases run in order on one resource, each starting from the name the last one left. " B.PDF
  // " is trimmed and clashes with b.pdf in spite of its case, giving B(1).PDF. An empty name is
  // refused, while one of blanks only becomes 未命名.
  struct Case {
    core::Json body;
    int status;
    std::string want;  // the new name, or the error
  } cases[] = {
      {{{"name", ""}}, 400, "name required"},
      {core::Json::object(), 400, "name required"},
      {{{"name", 7}}, 400, "json: field \"name\" must be a string"},
      {{{"name", "a.pdf"}}, 200, "a.pdf"},  // its own name: no (1)
      {{{"name", " B.PDF "}}, 200, "B(1).PDF"},
      {{{"name", "   "}}, 200, "未命名"},
      {{{"name", "c.pdf"}}, 200, "c.pdf"},
  };
  for (const auto& c : cases) {
    auto r = Call("PATCH", "/api/resources/" + id, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body["resource"]["name"], c.want);
      EXPECT_EQ(r.body["resource"]["url"], "/api/resources/" + id + "/file");
    } else {
      EXPECT_EQ(r.body["error"], c.want);
    }
  }
  tarnwick::testing::HttpRequest bad;
  bad.method = "PATCH";
  bad.target = "/api/resources/" + id;
  // Cut-off JSON has to go through Send, since Call takes a value that is already parsed.
  bad.body = "{\"name\":";
  EXPECT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), bad).status, 400);
  EXPECT_EQ(Call("PATCH", "/api/resources/nope", {{"name", "x"}}).status, 404);
}

TEST_F(ResourceRoutesTest, MoveGivesAFreeNameAndKeepsTheOldOneWhenTheMoveFails) {
  auto folder = Call("POST", "/api/folders", {{"name", "Shelf"}});
  const std::string f = folder.body["folder"]["id"];
  Uploaded("a.pdf", "x", {{"folderId", f}});
  // This a.pdf lies at the top level, a different name space from the folder, so it keeps its name
  // until the move.
  const std::string id = Uploaded("a.pdf", "y")["id"];
  auto moved = Call("POST", "/api/resources/" + id + "/move", {{"folderId", f}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, core::Json({{"ok", true}, {"name", "a(1).pdf"}}));
  EXPECT_EQ(ResourceFolder(id), f);
  // A body without folderId means the top level. The name is not turned back into a.pdf: a free
  // name is left as it is.
  auto back = Call("POST", "/api/resources/" + id + "/move", core::Json::object());
  EXPECT_EQ(back.body["name"], "a(1).pdf") << "free at the top level as it is";
  EXPECT_EQ(ResourceFolder(id), "");

  // A move the database refuses: the rename made for it is taken back.
  Sql("CREATE TRIGGER refuse_move BEFORE UPDATE OF folder_id ON resources BEGIN SELECT RAISE(ABORT, 'move refused'); END");
  // The folder now holds both a.pdf and a(1).pdf, so the next move has to rename first. The
  // trigger fires only on updates of folder_id, so that rename passes and the move after it fails.
  Uploaded("a(1).pdf", "z", {{"folderId", f}});
  auto failed = Call("POST", "/api/resources/" + id + "/move", {{"folderId", f}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "move refused");
  // Without the step back, the resource would stay at the top level under a name chosen for the
  // folder.
  EXPECT_EQ(index::GetResource(id)->Name, "a(1).pdf");
  EXPECT_EQ(ResourceFolder(id), "");
  EXPECT_EQ(Call("POST", "/api/resources/nope/move", {{"folderId", f}}).status, 404);
  EXPECT_EQ(Call("POST", "/api/resources/" + id + "/move", {{"folderId", 1}}).status, 400);
}

TEST_F(ResourceRoutesTest, DeleteGoesThroughTheTrashAndComesBack) {
  auto res = Uploaded("a.pdf", "pdf bytes", {{"folderId", "f1"}});
  const std::string id = res["id"];
  // A mindmap belongs to the resource by its id, so it has to leave and come back together with
  // it.
  index::Mindmap m;
  m.ResourceID = id;
  m.LayerID = "L1";
  ASSERT_TRUE(index::CreateMindmap(m));
  ASSERT_EQ(Call("DELETE", "/api/resources/" + id).body, core::Json({{"ok", true}}));
  EXPECT_FALSE(index::GetResource(id));
  EXPECT_FALSE(fs::exists(Stored(res)));
  EXPECT_TRUE(index::ListMindmaps(id)->empty());
  // The second delete finds no row. The single trash entry checked below shows that it added none.
  auto r = Call("DELETE", "/api/resources/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "resource not found");

  auto entries = Trash();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "resource");
  EXPECT_EQ(entries[0].SourceID, id);
  ASSERT_TRUE(trash::restoreTrashEntryItem("", "", "", entries[0]));
  auto back = index::GetResource(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FolderID, "f1");
  EXPECT_EQ(back->OriginalName, "a.pdf");
  EXPECT_EQ(back->Size, 9);
  // The path comes from the first answer, so this also shows that the file returns under its old
  // stored name.
  EXPECT_EQ(tarnwick::testing::ReadFile(Stored(res)), "pdf bytes");
  ASSERT_EQ(index::ListMindmaps(id)->size(), 1u);
  EXPECT_EQ(SummaryRows(id), 1) << "the summary row comes back with the row";
}

TEST_F(ResourceRoutesTest, FolderRoutes) {
  // A blank name and an empty kind are no errors here; both get defaults.
  auto made = Call("POST", "/api/folders", {{"name", "  "}, {"kind", ""}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body["folder"]["name"], "新建文件夹");
  EXPECT_EQ(made.body["folder"]["kind"], "pdf");
  const std::string top = made.body["folder"]["id"];
  const std::string sub = Call("POST", "/api/folders", {{"name", "Sub"}, {"parentId", top}}).body["folder"]["id"];
  Call("POST", "/api/folders", {{"name", "Decks"}, {"kind", "ppt"}});
  EXPECT_EQ(Call("GET", "/api/folders?kind=PPT").body["folders"].size(), 1u);
  // Without a kind, folders of both kinds are listed: the first one, Sub and Decks.
  EXPECT_EQ(Call("GET", "/api/folders").body["folders"].size(), 3u);
  EXPECT_EQ(Call("POST", "/api/folders", {{"name", 3}}).status, 400);

  auto renamed = Call("PATCH", "/api/folders/" + sub, {{"name", " Inner "}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["folder"]["name"], "Inner");
  EXPECT_EQ(renamed.body["folder"]["parentId"], top);
  // An unknown folder gives 500, unlike an unknown resource, which gives 404.
  EXPECT_EQ(Call("PATCH", "/api/folders/nope", {{"name", "x"}}).status, 500);

  // Deleting the folder alone: what it held goes to the top level.
  const std::string kept = Uploaded("k.pdf", "k", {{"folderId", top}})["id"];
  ASSERT_EQ(Call("DELETE", "/api/folders/" + top).status, 200);
  EXPECT_EQ(ResourceFolder(kept), "");
  // The subfolder outlives its parent, and its parent id is cleared so that it doesn't point at a
  // deleted folder.
  EXPECT_EQ(index::GetFolder(sub)->ParentID, "");

  // Mode "all", in any case: subfolders and resources go into the trash too.
  const std::string gone = Uploaded("g.pdf", "g", {{"folderId", sub}})["id"];
  const std::string leaf = Call("POST", "/api/folders", {{"name", "Leaf"}, {"parentId", sub}}).body["folder"]["id"];
  ASSERT_EQ(Call("DELETE", "/api/folders/" + sub + "?mode=ALL").status, 200);
  EXPECT_FALSE(index::GetResource(gone));
  EXPECT_FALSE(index::GetFolder(leaf));
  EXPECT_FALSE(index::GetFolder(sub));
  EXPECT_TRUE(index::GetResource(kept));
  // The first delete made one entry, for top alone. The second made three, one for each thing it
  // removed, and kept is untouched because it had already moved to the top level.
  EXPECT_EQ(Trash().size(), 4u) << "top, leaf, the resource, sub";

  // Parents are never checked for cycles; trashing one must still end.
  const std::string a = Call("POST", "/api/folders", {{"name", "A"}}).body["folder"]["id"];
  const std::string b = Call("POST", "/api/folders", {{"name", "B"}, {"parentId", a}}).body["folder"]["id"];
  // B was made inside A, and now A goes inside B. A walk down the children that didn't remember
  // where it had been would go round for ever.
  ASSERT_TRUE(index::MoveFolderToParent(a, b));
  EXPECT_EQ(Call("DELETE", "/api/folders/" + a + "?mode=all").status, 200);
  EXPECT_FALSE(index::GetFolder(b));
  auto unknown = Call("DELETE", "/api/folders/nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body["error"], "folder not found: nope");
}

TEST_F(ResourceRoutesTest, ChangesAreEvents) {
  // Opened before the first change, so that the events of all the steps below can reach it.
  auto stream = OpenStream();
  const std::string id = Uploaded("a.pdf", "x")["id"];
  Call("PATCH", "/api/resources/" + id, {{"name", "b.pdf"}});
  Call("POST", "/api/resources/" + id + "/move", {{"folderId", "f"}});
  // Making a folder sends no event. If it did, an extra entry would turn up between the move and
  // the delete and the comparison would fail.
  Call("POST", "/api/folders", {{"name", "quiet"}});
  Call("DELETE", "/api/resources/" + id);
  const std::string f = Call("POST", "/api/folders", {{"name", "F"}}).body["folder"]["id"];
  Call("DELETE", "/api/folders/" + f);
  // Deleting the folder is the last step, so its event marks the end of the text to read.
  auto events = Events(stream->ReadUntil("folder-deleted", 5s));
  std::vector<core::Json> got;
  for (const auto& e : events) {
    if (e["type"] == "connected") continue;
    core::Json x{{"type", e["type"]}, {"resourceId", e["resourceId"]}};
    // Only created and updated events carry a title. It is copied when present, so an unexpected
    // title on a move or delete fails the comparison too.
    if (e.contains("title")) x["title"] = e["title"];
    got.push_back(x);
  }
  // The order counts as well as the content. For the folder event, resourceId holds the folder's
  // id.
  const std::vector<core::Json> want = {
      {{"type", "resource-created"}, {"resourceId", id}, {"title", "a.pdf"}},
      {{"type", "resource-updated"}, {"resourceId", id}, {"title", "b.pdf"}},
      {{"type", "resource-moved"}, {"resourceId", id}},
      {{"type", "resource-deleted"}, {"resourceId", id}},
      {{"type", "folder-deleted"}, {"resourceId", f}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarnwick::api
