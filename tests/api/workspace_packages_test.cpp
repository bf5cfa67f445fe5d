// The workspace package routes over HTTP: an export imported into an empty data directory
// gives the same workspace, a second import changes nothing, edits on both sides become a
// conflict copy, a sealed package opens only with its password, and no temporary file is
// left behind by any outcome.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/workspace_fixture.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "filesys/fs_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "package/hashes.h"
#include "package/package_fixture.h"
#include "package/workspace_package.h"
#include "support/scoped_env.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// One part of a multipart form. With a filename it is sent as a file upload, and with an empty one
// as a plain field.
struct PackageFormPart {
  std::string name, filename, bytes;
};

// Drops the members that every write stamps anew, at any depth.
void stripPackageStamps(Json& j) {
  // Erasing a key that isn't there does nothing, so the same pass fits records of every kind. The
  // stamps go first, and the walk then descends only into the members that stay.
  if (j.is_object()) {
    for (const char* k : {"updated", "updatedAt", "revision"}) j.erase(k);
    for (auto& v : j) stripPackageStamps(v);
  } else if (j.is_array()) {
    for (auto& v : j) stripPackageStamps(v);
  }
}

class WorkspacePackagesTest : public WorkspaceTest {
 protected:
  // The folder has to exist before anything lists it, and TMPDIR has to point there before the
  // base class sets up, so that whatever starts there already sees this test's own temporary
  // folder.
  void SetUp() override {
    fs::create_directories(scratch_.path() / "tmp");
    tmpdir_.emplace("TMPDIR", (scratch_.path() / "tmp").string());
    WorkspaceTest::SetUp();
    ASSERT_TRUE(cards::InitCardStore());
  }
  // The variable is restored last, so the base class still tears down with the test's folder in
  // place.
  void TearDown() override {
    WorkspaceTest::TearDown();
    tmpdir_.reset();
  }

  // Serves a fresh, empty data directory from now on.
  void UseEmptyDataDir(const std::string& name) {
    // The server was built on a reference to the router, so it goes first. The index is closed
    // while the old directory is still current, and the caches are emptied because an imported
    // workspace has the same ids as its source: a leftover entry could pass for an imported
    // record.
    server_.reset();
    router_.reset();
    index::CloseIndex();
    filesys::DocumentCache().Clear();
    filesys::invalidatePDFStateReadCache("");
    filesys::SetDataDirForTest(scratch_.path() / name);
    filesys::InitDataDir();
    ASSERT_TRUE(index::InitIndex());
    ASSERT_TRUE(cards::InitCardStore());
    // Built again only once the new directory, its index and its card store are ready. Streams or
    // connections opened before this call belong to the old server, so tests open theirs
    // afterwards.
    router_ = SetupRouter();
    server_ = std::make_unique<tarnwick::testing::TestServer>(*router_);
  }

  // What the temporary folder holds.
  std::set<std::string> TempFiles() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.path() / "tmp")) out.insert(e.path().filename().string());
    return out;
  }

  // The same, once it has stopped shrinking for a moment (at most two seconds).
  std::set<std::string> TempFilesOnceSettled() const {
    std::set<std::string> left = TempFiles();
    // Returns as soon as the folder is empty. After 100 waits of 20 ms it gives back whatever
    // remains, so that a failed comparison prints the names of the files left over.
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      left = TempFiles();
    }
    return left;
  }

  // Returns the raw response, not a parsed reply, because a successful body is the bytes of the
  // package itself.
  tarnwick::testing::HttpResponse Export(const Json& body) {
    tarnwick::testing::HttpRequest r;
    r.method = "POST";
    r.target = "/api/workspace/export";
    r.body = core::EncodeJSON(body);
    r.headers.push_back({"Content-Type", "application/json"});
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r, std::chrono::seconds(60));
  }

  // Each part opens with two dashes and the boundary, and a blank line divides its headers from
  // its bytes; the last boundary ends in two more dashes. The boundary must be the one named in
  // the Content-Type of the request. The bytes go in unescaped, so no part may contain that
  // boundary.
  static std::string FormBody(const std::vector<PackageFormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
      body += "--XyZb0undary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/zip";
      body += "\r\n\r\n" + p.bytes + "\r\n";
    }
    return body + "--XyZb0undary--\r\n";
  }

  // The body of the reply stays null when the answer is not JSON, so a failed check can still
  // print the status.
  Reply Upload(const std::string& route, const std::vector<PackageFormPart>& parts) {
    tarnwick::testing::HttpRequest r;
    r.method = "POST";
    r.target = route;
    r.body = FormBody(parts);
    r.headers.push_back({"Content-Type", "multipart/form-data; boundary=XyZb0undary"});
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), r, std::chrono::seconds(60));
    Reply out{resp.status, nullptr};
    if (auto j = core::ParseJSON(resp.body)) out.body = *j;
    return out;
  }
  Reply UploadPackage(const std::string& route, const std::string& package, const std::string& password) {
    std::vector<PackageFormPart> parts{{"file", "backup.vzq.zip", package}};
    // An empty password leaves the field out altogether, while a blank one such as two spaces is
    // still sent. The sealed package test relies on these being two different requests.
    if (!password.empty()) parts.push_back({"password", "", password});
    return Upload(route, parts);
  }
  Reply Import(const std::string& package, const std::string& password = "") {
    return UploadPackage("/api/workspace/import", package, password);
  }
  Reply Preview(const std::string& package, const std::string& password = "") {
    return UploadPackage("/api/workspace/import/preview", package, password);
  }

  // The workspace as comparable values: every record without its write stamps, every
  // resource file's bytes and every asset.
  Json Snapshot() {
    package::workspacePackageData data;
    EXPECT_TRUE(package::collectWorkspacePackageRecords(core::Context::Background(), true, data));
    data.Assets = package::collectWorkspacePackageAssetPaths();
    Json out = Json::object();
    for (const auto& [key, v] : package::workspacePackageEntityValues(data)) {
      // Settings stay out of the comparison, so a difference in them alone fails no test that uses
      // the snapshot.
      if (v.Kind == package::kKindSettings) continue;
      auto j = core::ToSortedJSON(package::ToJSON(v.Record));
      EXPECT_TRUE(j);
      stripPackageStamps(*j);
      // A notebook without a creation time gets one when the registry is written.
      if (v.Kind == package::kKindNotebook) j->erase("created");
      // A PDF's state is written whole on import, with the defaults a bare state reads
      // with: what the user made is the record, the viewer state, the properties and the
      // annotations.
      if (v.Kind == package::kKindResource) {
        Json viewer = j->value("pdfViewerState", Json());
        if (viewer == Json{{"schemaVersion", 1}}) viewer = nullptr;  // a bare state's default
        Json kept{{"resource", (*j)["resource"]}, {"viewer", viewer},
                  {"properties", j->value("pdfProperties", Json())}, {"fileHash", j->value("fileHash", Json())}};
        for (const auto& a : j->value("annotations", Json::array())) {
          // The list comes into being with the first annotation, so a resource without annotations
          // has no such member on either side. Only the id, kind and page are compared; a change
          // elsewhere in an annotation goes unnoticed here.
          kept["annotations"].push_back({a["id"], a["kind"], a["pageNumber"]});
        }
        *j = kept;
      }
      out[key] = *j;
    }
    for (const auto& r : data.Resources) {
      // Files are compared by hash, which keeps the snapshot small and printable. A file that
      // can't be hashed gets a marker instead of ending the test, so the loss shows up as a
      // difference under that resource's key.
      auto hash = package::hashFile(filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName));
      out["file:" + r.Resource.ID] = hash ? *hash : "<missing>";
    }
    for (const auto& a : data.Assets) out["asset:" + a] = *package::hashFile(filesys::DataDir() / a);
    return out;
  }

  // Maps each item's key to its status. If a key came twice, the later item would win, and a
  // report without a list of items gives an empty map.
  static std::map<std::string, std::string> Statuses(const Json& report) {
    std::map<std::string, std::string> out;
    if (!report["items"].is_array()) return out;
    for (const auto& i : report["items"]) out[i.value("key", "")] = i.value("status", "");
    return out;
  }

  // Declared before the environment override whose value is a path inside it. The override is
  // optional because it can only be made in SetUp, once its folder has been created.
  tarnwick::testing::TempDir scratch_;
  std::optional<tarnwick::testing::ScopedEnv> tmpdir_;
};

TEST_F(WorkspacePackagesTest, ExportImportedIntoAnEmptyDataDirectoryGivesTheSameWorkspace) {
  package::testing::MakeWorkspaceOfEveryKind();
  // An asset that does not compress, so that the upload is spooled to disk on its way in.
  std::string noise(2 << 20, '\0');
  // A fixed seed gives the same bytes on every run.
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte of the generator's state, because the low bits of such a generator repeat
    // after very short cycles and would compress well.
    ch = static_cast<char>(x >> 24);
  }
  WriteFile(filesys::DataDir() / "assets" / "noise.bin", noise);
  auto exported = Export({{"includePDF", true}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("Content-Type"), "application/zip");
  EXPECT_TRUE(std::regex_match(exported.Header("Content-Disposition"),
                               std::regex(R"(attachment; filename="vzq-workspace-\d{8}-\d{6}\.vzq\.zip")")))
      << exported.Header("Content-Disposition");
  // Must be taken before the data directory is switched, since it reads whichever directory is
  // current.
  const Json before = Snapshot();
  ASSERT_TRUE(before.contains("document:doc-card"));
  ASSERT_TRUE(before.contains("file:res-pdf"));
  // Confirms that the noise did not shrink: the package has to be larger than that one asset, or
  // the upload would no longer test a large body.
  ASSERT_GT(exported.body.size(), 2u << 20);

  UseEmptyDataDir("target");
  // Opened after the switch, which replaces the server, and before the import, so that the event
  // can't pass before anyone listens.
  auto stream = OpenStream();
  auto imported = Import(exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_TRUE(imported.body["ok"].get<bool>());
  Json after = Snapshot();
  // The asset manifest is rebuilt from the files the import unpacked.
  EXPECT_TRUE(after.contains("asset:assets/manifest.json"));
  after.erase("asset:assets/manifest.json");
  // Comparing key by key names the record that differs. This direction finds records that are lost
  // or changed; the size check after it finds records the import added.
  for (const auto& [key, value] : before.items()) {
    EXPECT_EQ(after.value(key, Json()), value) << key;
  }
  EXPECT_EQ(after.size(), before.size()) << after.dump(1);
  // The note of the calendar and the review log came along.
  auto state = calendar::ListCalendarState();
  ASSERT_TRUE(state);
  std::set<std::string> tasks;
  for (const auto& t : state->Tasks) tasks.insert(t.ID);
  EXPECT_EQ(tasks, (std::set<std::string>{"task-1", "note-1"}));
  auto sessions = calendar::ListPomodoroSessions("", "");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 1u);

  const std::string seen = stream->ReadUntil("workspace-imported", 5s);
  auto events = Events(seen);
  ASSERT_FALSE(events.empty()) << seen;
  EXPECT_EQ(events.back().value("title", ""), "工作区包导入");

  // The same package again changes nothing.
  auto again = Import(exported.body);
  ASSERT_EQ(again.status, 200) << again.body;
  for (const auto& [key, status] : Statuses(again.body["report"])) EXPECT_EQ(status, "skip") << key;
  // The counts must equal an object with the single member "skip", so a count under any other
  // status fails, even one of zero.
  EXPECT_EQ(again.body["report"]["counts"], (Json{{"skip", again.body["report"]["items"].size()}}));
  // The first number was read before the second import, so sessions logged twice would show as a
  // larger count.
  EXPECT_EQ(sessions->size(), calendar::ListPomodoroSessions("", "")->size());
}

TEST_F(WorkspacePackagesTest, EditsOnBothSidesBecomeAConflictCopyAndBothTextsSurvive) {
  // The document and block ids are the same as in the local version below and only the text
  // differs, so the clash is about content and not about identity.
  model::Block x = filesys::testing::Doc("doc-x", "Plan", {filesys::testing::Paragraph("p", "package text")});
  model::Block y = filesys::testing::Doc("doc-y", "Other", {filesys::testing::Paragraph("q", "same")});
  ASSERT_TRUE(filesys::WriteDocument(x));
  ASSERT_TRUE(filesys::WriteDocument(y));
  auto exported = Export(Json::object());
  ASSERT_EQ(exported.status, 200);
  model::Block local = filesys::testing::Doc("doc-x", "Plan", {filesys::testing::Paragraph("p", "local text")});
  ASSERT_TRUE(filesys::WriteDocument(local));

  // The preview runs before the import and must not write: the import below still has to meet the
  // same conflict and make the copy itself.
  auto preview = Preview(exported.body);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_FALSE(preview.body["encrypted"].get<bool>());
  EXPECT_EQ(Statuses(preview.body["preview"])["document:doc-x"], "conflict");
  EXPECT_EQ(Statuses(preview.body["preview"])["document:doc-y"], "skip");

  auto imported = Import(exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // For a conflict, the target is the id of the new copy. The local document keeps its own id and
  // text, and the package's text goes into the copy.
  std::string target;
  for (const auto& item : imported.body["report"]["items"]) {
    if (item.value("key", "") == "document:doc-x") target = item.value("target", "");
  }
  ASSERT_TRUE(target.starts_with("import-")) << imported.body;
  auto kept = filesys::ReadDocument("doc-x");
  auto copy = filesys::ReadDocument(target);
  ASSERT_TRUE(kept && copy);
  EXPECT_EQ(model::BlockToSortedJSON(kept->Children[0])["content"][0]["text"], "local text");
  EXPECT_EQ(model::BlockToSortedJSON(copy->Children[0])["content"][0]["text"], "package text");
  EXPECT_EQ(copy->Properties["title"], "Plan（导入冲突）");
  EXPECT_EQ(copy->Properties["importConflictSourceId"], "doc-x");

  // Imported again, the package makes no second copy.
  auto again = Import(exported.body);
  ASSERT_EQ(again.status, 200) << again.body;
  // The local text still differs from the package, so a plain comparison would report a conflict
  // again. The skip shows that the copy made by the first import is taken into account.
  EXPECT_EQ(Statuses(again.body["report"])["document:doc-x"], "skip");
  int copies = 0;
  for (const auto& d : filesys::ListAllDocuments()) copies += d.ID.starts_with("import-") ? 1 : 0;
  EXPECT_EQ(copies, 1);
}

TEST_F(WorkspacePackagesTest, SealedPackageOpensOnlyWithItsPassword) {
  ASSERT_TRUE(filesys::CreateTag("secret", "#000", "", ""));
  auto refused = Export({{"encrypted", true}, {"password", "   "}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("password is required"), std::string::npos);
  auto sealed = Export({{"encrypted", true}, {"password", "correct horse"}});
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  // With encryption off, the password is ignored. The table below shows that this package opens
  // without needing the right one.
  auto plain = Export({{"encrypted", false}, {"password", "ignored"}});
  ASSERT_EQ(plain.status, 200);

  struct Case {
    const char* what;
    // Points at one of the two exported bodies. This avoids copying them, and the address also
    // tells the loop whether the package is the sealed one.
    const std::string* package;
    std::string password;
    int status;
    std::string error;
  };
  // A blank password counts as none. A wrong one gets the same text as a damaged package, so the
  // caller can't tell the two apart from the answer.
  const Case cases[] = {
      {"sealed, no password", &sealed.body, "", 400, "password is required"},
      {"sealed, blank password", &sealed.body, "  ", 400, "password is required"},
      {"sealed, wrong password", &sealed.body, "wrong", 400, "password is incorrect or package is corrupted"},
      {"sealed, its password", &sealed.body, "correct horse", 200, ""},
      {"plain, a password", &plain.body, "anything", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Preview(*c.package, c.password);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.what;
    } else {
      EXPECT_EQ(r.body["encrypted"].get<bool>(), c.package == &sealed.body) << c.what;
    }
  }

  // The source directory already has the tag, so only an empty one can show whether it came from
  // the package. The sealed bytes are held in memory and outlast the switch.
  UseEmptyDataDir("target");
  EXPECT_EQ(Import(sealed.body, "wrong").status, 400);
  // The refused import must have stopped before writing the tag, and the next import then starts
  // from an untouched directory.
  EXPECT_TRUE(filesys::ListTags().empty());
  auto imported = Import(sealed.body, "correct horse");
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_EQ(filesys::ListTags().size(), 1u);
  EXPECT_EQ(filesys::ListTags()[0].Name, "secret");
}

TEST_F(WorkspacePackagesTest, NoTemporaryFileOutlivesAnyOutcome) {
  package::testing::MakeWorkspaceOfEveryKind();
  auto plain = Export({{"includePDF", true}});
  ASSERT_EQ(plain.status, 200);
  auto sealed = Export({{"encrypted", true}, {"password", "pw"}});
  ASSERT_EQ(sealed.status, 200);
  // Checked without any waiting: once an export has been answered, its temporary files must be
  // gone already. This also gives the cases below an empty folder to start from.
  EXPECT_EQ(TempFiles(), std::set<std::string>{});
  // Large enough that the server and the form reader spool it to disk.
  const std::string big(9 << 20, 'x');

  struct Case {
    const char* what;
    std::string route;
    std::vector<PackageFormPart> parts;
    int status;
  };
  // The cases cover success, refusal by password, refusal by content and a form with no file, as
  // each leaves the route by a different way out. The accepted "package.bin" shows that the
  // content decides and not the file name. The cases run in order on one data directory, so later
  // imports meet records that are already there.
  const std::vector<Case> cases = {
      {"preview", "/api/workspace/import/preview", {{"file", "a.zip", plain.body}}, 200},
      {"import", "/api/workspace/import", {{"file", "a.zip", plain.body}}, 200},
      {"upper-case ending", "/api/workspace/import/preview", {{"file", "A.ZIP", plain.body}}, 200},
      {"no zip ending", "/api/workspace/import/preview", {{"file", "package.bin", plain.body}}, 200},
      {"sealed import", "/api/workspace/import", {{"file", "s.zip", sealed.body}, {"password", "", "pw"}}, 200},
      {"sealed, wrong password", "/api/workspace/import", {{"file", "s.zip", sealed.body}, {"password", "", "no"}}, 400},
      {"not a zip", "/api/workspace/import", {{"file", "a.zip", "not a zip at all"}}, 400},
      {"large non-zip", "/api/workspace/import", {{"file", "a.zip", big}}, 400},
      {"no file", "/api/workspace/import", {{"password", "", "pw"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.route, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The route's own files are gone with its reply; the server's copy of the body goes
    // with the request, as the connection lets go of it.
    for (const std::string& name : TempFiles()) {
      EXPECT_FALSE(name.starts_with("workspace-package-") || name.starts_with("vzq-workspace-")) << c.what << ": " << name;
    }
    EXPECT_EQ(TempFilesOnceSettled(), std::set<std::string>{}) << c.what;
  }

  // An upload the client gives up half-way.
  {
    tarnwick::testing::RawConnection conn("127.0.0.1", server_->port());
    // The Content-Length below announces the whole body but only half of it is sent, a little over
    // 4.5 MiB, so the server is still waiting for the rest when the connection closes.
    const std::string body = FormBody({{"file", "a.zip", big}});
    conn.SendText("POST /api/workspace/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZb0undary\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    // The server spools the body as it comes.
    for (int i = 0; i < 100 && TempFiles().empty(); ++i) std::this_thread::sleep_for(20ms);
    // Without this check, the final one would also pass if nothing had ever been spooled, and
    // would prove nothing about cleaning up.
    EXPECT_FALSE(TempFiles().empty());
    conn.Close();
  }
  EXPECT_EQ(TempFilesOnceSettled(), std::set<std::string>{});
}

TEST_F(WorkspacePackagesTest, RequestErrorsAnswerWithTheirTexts) {
  // Well-formed JSON, but an array where the route expects an object.
  auto bad = Export(Json::array());
  EXPECT_EQ(bad.status, 400);
  tarnwick::testing::HttpRequest r;
  r.method = "POST";
  r.target = "/api/workspace/export";
  // A string in place of a boolean is refused, not read as true.
  r.body = R"({"includePDF": "yes"})";
  r.headers.push_back({"Content-Type", "application/json"});
  EXPECT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), r).status, 400);

  tarnwick::testing::HttpRequest json;
  json.method = "POST";
  json.target = "/api/workspace/import/preview";
  // The body is valid JSON but no form, so the route answers just as it would for a form without a
  // file.
  json.body = "{}";
  json.headers.push_back({"Content-Type", "application/json"});
  auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), json);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(core::ParseJSON(resp.body)->value("error", ""), "file required");
}

}  // namespace
}  // namespace tarnwick::api::testing
