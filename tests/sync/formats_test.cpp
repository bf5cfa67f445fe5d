// Keys, names, content types, the history rule, the object and tombstone checks and the
// written form of the records.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "support/temp_dir.h"
#include "sync/checks.h"
#include "sync/keys.h"
#include "sync/records.h"

namespace tarnwick::sync {
namespace {

const std::string kHash = "ab" + std::string(62, '0');

workspaceSyncObject Obj(std::string path, std::string kind, std::string hash, int64_t size) {
  workspaceSyncObject o;
  o.Path = std::move(path);
  o.Kind = std::move(kind);
  o.Hash = std::move(hash);
  o.Size = size;
  return o;
}

workspaceSyncTombstone Tomb(std::string path, std::string kind, std::string deleted_at) {
  workspaceSyncTombstone t;
  t.Path = std::move(path);
  t.Kind = std::move(kind);
  t.DeletedAt = std::move(deleted_at);
  return t;
}

TEST(SyncKeysTest, ContentAndManifestKeys) {
  struct Case {
    std::string hash, key;
  } cases[] = {
      {kHash, "objects/sha256/ab/" + kHash},
      {"  AB" + std::string(62, 'F') + " ", "objects/sha256/ab/ab" + std::string(62, 'f')},
      {"x", "objects/sha256/unknown/x"},
      {"", "objects/sha256/unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaceSyncObjectKey(c.hash), c.key) << c.hash;

  EXPECT_EQ(workspaceSyncManifestKey(" abc "), "manifests/abc.json");
  workspaceSyncObject o = Obj("", "", kHash, 0);
  EXPECT_EQ(workspaceSyncObjectRemoteName(o), "objects/sha256/ab/" + kHash);
  o.ObjectKey = "  objects/sha256/cd/x  ";
  EXPECT_EQ(workspaceSyncObjectRemoteName(o), "objects/sha256/cd/x");
  o.ObjectKey = " \t";
  EXPECT_EQ(workspaceSyncObjectRemoteName(o), "objects/sha256/ab/" + kHash);
}

TEST(SyncKeysTest, OnlyTheContentAddressedFormIsAnObjectKey) {
  EXPECT_TRUE(IsContentAddressedKey("objects/sha256/ab/" + kHash));
  for (const std::string& key : std::vector<std::string>{"objects/sha256/cd/" + kHash, "objects/sha256/ab/" + kHash + "/x",
                                "objects/sha256/ab/../../../latest.json", "manifests/x.json",
                                "objects/sha256/AB/AB" + std::string(62, '0'), "/objects/sha256/ab/" + kHash}) {
    EXPECT_FALSE(IsContentAddressedKey(key)) << key;
  }
}

TEST(SyncKeysTest, ManifestIdVaultKeyAndDeviceId) {
  // The first 24 hex digits of SHA-256("ws|2025-01-01T00:00:00Z|dev").
  const std::string id = generateWorkspaceSyncManifestID(" ws ", "2025-01-01T00:00:00Z", "dev");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id, generateWorkspaceSyncManifestID("ws", "2025-01-01T00:00:00Z", "dev"));
  EXPECT_NE(id, generateWorkspaceSyncManifestID("ws", "2025-01-01T00:00:00.1Z", "dev"));
  EXPECT_FALSE(workspaceSyncDeviceID().empty());

  SyncTarget s3;
  s3.Provider = "s3";
  s3.S3Endpoint = "http://e";
  s3.S3Region = "r";
  s3.S3Bucket = "b";
  s3.S3Prefix = "p";
  s3.S3AccessKeyID = "k";
  EXPECT_EQ(workspaceSyncVaultKey(s3), "s3|http://e|r|b|p|k");
  SyncTarget dav;
  dav.Provider = "webdav";
  dav.WebDAVURL = "https://dav";
  dav.WebDAVRemotePath = "/Kavrix";
  EXPECT_EQ(workspaceSyncVaultKey(dav), "webdav|https://dav||/Kavrix");
  dav.Provider = "";
  EXPECT_EQ(workspaceSyncVaultKey(dav), "webdav|https://dav||/Kavrix");
  // The key goes into the state file: no secret written into the address goes with it.
  dav.WebDAVURL = "https://me:hunter2@dav/remote.php?token=abc";
  EXPECT_EQ(workspaceSyncVaultKey(dav), "webdav|https://dav/remote.php?token=***||/Kavrix");
}

TEST(SyncKeysTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"data/x.json", "application/json; charset=utf-8"}, {"h/a.json.gz", "application/gzip"},
      {"r/a.PDF", "application/pdf"},                     {"a.png", "image/png"},
      {"a.JPEG", "image/jpeg"},                           {"a.jpg", "image/jpeg"},
      {"a.webp", "image/webp"},                           {"a.bin", "application/octet-stream"},
      {"json", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaceSyncContentType(c.path), c.type) << c.path;
}

TEST(SyncKeysTest, SyncTimeIsUTCWithZ) {
  const std::string t = workspaceSyncTime();
  EXPECT_TRUE(t.ends_with("Z")) << t;
  EXPECT_EQ(t[10], 'T');
}

TEST(SyncKeysTest, HistoryPaths) {
  struct Case {
    const char* path;
    bool history;
  } cases[] = {
      {"history/doc/1.snapshot.json", true},
      {"history/doc/1.patch.json.gz", true},
      {"resources/pdf/x/history/2.snapshot.json.gz", true},
      {" history\\doc\\1.patch.json ", true},
      {"historyx/doc/1.snapshot.json", false},
      {"history/doc/1.json", false},
      {"history/../1.snapshot.json", false},
      {"/history/1.snapshot.json", false},
      {"history/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWorkspaceSyncHistoryPath(c.path), c.history) << c.path;

  testing::TempDir dir;
  for (const char* rel : {"history/b/2.patch.json", "history/a/1.snapshot.json", "history/a/notes.txt",
                          "resources/x/history/3.snapshot.json.gz"}) {
    testing::WriteFile(dir.path() / rel, "{}");
  }
  std::filesystem::create_directories(dir.path() / "history/dir.snapshot.json");
  EXPECT_EQ(collectWorkspaceSyncHistoryPaths(dir.path()),
            (std::vector<std::string>{"history/a/1.snapshot.json", "history/b/2.patch.json",
                                      "resources/x/history/3.snapshot.json.gz"}));
  EXPECT_TRUE(collectWorkspaceSyncHistoryPaths(dir.path() / "missing").empty());
}

TEST(SyncChecksTest, Objects) {
  struct Case {
    std::string path, kind, hash;
    int64_t size;
    std::string error;  // empty: passes
  } cases[] = {
      {"data/documents/d.json", "document", "h", 1, ""},
      {" data\\tags\\t.json ", "tag", "h", 0, ""},
      {"assets/a.png", "asset", "h", 1, ""},
      {"pdf-assets/a.png", "asset", "h", 1, ""},
      {"card-assets/a.png", "asset", "h", 1, ""},
      {"resources/pdf/a.pdf", "resourceFile", "h", 1, ""},
      {"history/d/1.snapshot.json", "historyFile", "h", 1, ""},
      {"data/note-mindmaps.json", "noteMindmaps", "h", 1, ""},
      {"manifest.json", "document", "h", 1, "invalid sync object path: manifest.json"},
      {"", "document", "h", 1, "invalid sync object path: "},
      {"/etc/passwd", "document", "h", 1, "invalid sync object path: /etc/passwd"},
      {"data/../../x.json", "document", "h", 1, "invalid sync object path: data/../../x.json"},
      {"data/..", "document", "h", 1, "invalid sync object path: data/.."},
      {"./.", "document", "h", 1, "invalid sync object path: ./."},
      {"data/d.json", " ", "h", 1, "sync object kind is required: data/d.json"},
      {"data/d.json", "document", "", 1, "sync object hash is required: data/d.json"},
      {"data/d.json", "document", "h", -1, "sync object size is invalid: data/d.json"},
      {"assets/d.json", "document", "h", 1, "invalid sync data path: assets/d.json"},
      {"data/a.png", "asset", "h", 1, "invalid sync asset path: data/a.png"},
      {"history/d/1.json", "historyFile", "h", 1, "invalid sync history path: history/d/1.json"},
      {"data/a.pdf", "resourceFile", "h", 1, "invalid sync resource path: data/a.pdf"},
      {"data/d.json", "Document", "h", 1, "unsupported sync object kind: Document"},
      {"data/d.json", "database", "h", 1, "unsupported sync object kind: database"},
  };
  for (const Case& c : cases) {
    auto st = validateWorkspaceSyncObject(Obj(c.path, c.kind, c.hash, c.size));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

TEST(SyncChecksTest, Tombstones) {
  struct Case {
    std::string path, kind, deleted_at, error;
  } cases[] = {
      {"data/documents/d.json", "document", "2025-01-01T00:00:00Z", ""},
      {"latest.json", "document", "t", "invalid sync tombstone path: latest.json"},
      {"manifest.json", "document", "t", "invalid sync tombstone path: manifest.json"},
      {"data\\..\\..\\x", "document", "t", "invalid sync tombstone path: data\\..\\..\\x"},
      {"data/d.json", "  ", "t", "sync tombstone kind is required: data/d.json"},
      {"data/d.json", "document", " ", "sync tombstone deletedAt is required: data/d.json"},
  };
  for (const Case& c : cases) {
    auto st = validateWorkspaceSyncTombstone(Tomb(c.path, c.kind, c.deleted_at));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.path;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

TEST(SyncRecordsTest, ManifestWrittenFormAndRoundTrip) {
  workspaceSyncManifest m;
  m.Format = std::string(kHashManifestFormat);
  m.Version = 2;
  m.Provider = "s3";
  m.WorkspaceID = m.SourceWorkspaceID = "ws";
  m.ManifestID = "m1";
  m.CreatedAt = m.UploadedAt = "2025-01-01T00:00:00Z";
  m.Entities = {{"document:d", "document", "d", "h1", ""}};
  m.Counts = {{"tags", 0}, {"documents", 1}};
  m.Objects = {{"data/documents/d.json", "document", "d", "h1", 5, "", "objects/sha256/h1", "t"}};
  EXPECT_EQ(core::EncodeJSON(ToJSON(m)),
            R"({"format":"vzq.workspace.sync","version":2,"provider":"s3","workspaceId":"ws",)"
            R"("sourceWorkspaceId":"ws","manifestId":"m1","createdAt":"2025-01-01T00:00:00Z",)"
            R"("uploadedAt":"2025-01-01T00:00:00Z","includePdf":false,)"
            R"("entities":[{"key":"document:d","kind":"document","id":"d","hash":"h1"}],)"
            R"("counts":{"documents":1,"tags":0},"objects":[{"path":"data/documents/d.json","kind":"document",)"
            R"("id":"d","hash":"h1","size":5,"objectKey":"objects/sha256/h1","updatedAt":"t"}]})");

  auto parsed = core::ParseJSON(core::EncodeJSON(ToJSON(m)));
  ASSERT_TRUE(parsed);
  workspaceSyncManifest back;
  ASSERT_TRUE(FromJSON(*parsed, back));
  EXPECT_EQ(back.Objects, m.Objects);
  EXPECT_EQ(back.Entities, m.Entities);
  EXPECT_EQ(back.Counts, m.Counts);

  // Keys in any letter case are read; a wrong type is refused.
  auto loose = core::ParseJSON(R"({"FORMAT":"f","Version":1,"objects":[{"Path":"p","SIZE":3}],"extra":1})");
  workspaceSyncManifest l;
  ASSERT_TRUE(FromJSON(*loose, l));
  EXPECT_EQ(l.Format, "f");
  ASSERT_EQ(l.Objects.size(), 1u);
  EXPECT_EQ(l.Objects[0].Size, 3);
  auto wrong = core::ParseJSON(R"({"objects":[{"size":"3"}]})");
  EXPECT_FALSE(FromJSON(*wrong, l));
}

}  // namespace
}  // namespace tarnwick::sync
