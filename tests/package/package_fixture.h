// A workspace of every kind a package carries, on a fresh data directory and index, and
// small helpers to take archives apart and put them together again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "calendar/pomodoro.h"
#include "calendar/store.h"
#include "cards/review.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/atomic_write.h"
#include "database/definitions_store.h"
#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/resource_files.h"
#include "filesys/tags.h"
#include "filesys/workspace_settings.h"
#include "index/index_fixture.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "package/workspace_package.h"
#include "package/zip.h"
#include "support/temp_dir.h"

namespace tarnwick::package::testing {

namespace fs = std::filesystem;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes an archive of exactly these entries, names as given.
inline void WriteZip(const fs::path& path, const Entries& entries) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    auto zip = ZipWriter::Open(fd);
    ASSERT_TRUE(zip);
    for (const auto& [name, bytes] : entries) {
      ASSERT_TRUE((*zip)->Begin(name, bytes.size()));
      ASSERT_TRUE((*zip)->Write(bytes));
    }
    ASSERT_TRUE((*zip)->Finish());
  }
  ::close(fd);
}

// Every entry of an archive with its content, in archive order.
inline Entries ReadZip(const fs::path& path) {
  Entries out;
  auto zip = ZipReader::Open(path);
  EXPECT_TRUE(zip) << zip.error().message;
  if (!zip) return out;
  for (const auto& e : (*zip)->entries()) {
    auto s = (*zip)->OpenEntry(e);
    EXPECT_TRUE(s);
    std::string bytes;
    char buf[65536];
    for (;;) {
      auto n = (*s)->Read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
    out.emplace_back(e.name, std::move(bytes));
  }
  return out;
}

inline std::string& EntryText(Entries& entries, std::string_view name) {
  for (auto& [n, bytes] : entries) {
    if (n == name) return bytes;
  }
  ADD_FAILURE() << "no entry " << name;
  static std::string none;
  return none;
}

// The error of reading the archive as a package ("" when it reads).
inline std::string ReadError(const fs::path& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return zip.error().message;
  auto data = readWorkspacePackageZip(**zip);
  return data ? "" : data.error().message;
}

// A catalogue row whose stored file name is "<id>-<name>", with that file when asked.
inline void AddResource(const std::string& id, const std::string& kind, const std::string& name, bool with_file) {
  std::string stored = id + "-" + name;
  int64_t size = 20;
  if (with_file) {
    std::istringstream bytes("%PDF-1.4 bytes of " + id);
    auto saved = filesys::SaveResourceFile(kind, id, name, bytes);
    ASSERT_TRUE(saved) << saved.error().message;
    stored = saved->FileName;
    size = saved->Size;
  }
  index::Resource r;
  r.ID = id;
  r.Kind = kind;
  r.Name = name;
  r.OriginalName = name;
  r.FileName = stored;
  r.Size = size;
  ASSERT_TRUE(index::CreateResource(r));
}

// Documents (one hidden card note), a notebook, a tag, settings, the database store, a
// calendar task, note and session, a card deck with a reviewed card, a PDF with reading
// state and an annotation, a slide file, a PDF whose file is gone, and assets in all
// three folders.
inline void MakeWorkspaceOfEveryKind() {
  model::Block a = filesys::testing::Doc("doc-a", "Alpha", {filesys::testing::Paragraph("blk-1", "hi <b> & \x01")});
  ASSERT_TRUE(filesys::WriteDocument(a));
  model::Block card = filesys::testing::Doc("doc-card", "Card note", {filesys::testing::Paragraph("blk-2", "q")});
  card.Properties["card_note_source_type"] = "pdf_mindmap_card";
  ASSERT_TRUE(filesys::WriteDocument(card));
  ASSERT_TRUE(filesys::CreateNotebook("Projects", ""));
  ASSERT_TRUE(filesys::CreateTag("work", "#f00", "", ""));
  filesys::WorkspaceSettings s = filesys::LoadWorkspaceSettings();
  s.Workbench.ActiveView = "pdf";
  s.Sync.LastStatus = "ok";
  ASSERT_TRUE(filesys::SaveWorkspaceSettings(s));
  ASSERT_TRUE(database::loadDatabaseStore());
  calendar::CalendarTask task;
  task.ID = "task-1";
  task.Title = "Meet";
  task.Date = "2026-01-02";
  ASSERT_TRUE(calendar::UpsertCalendarTask("op-task-1", task));
  calendar::CalendarTask note;
  note.ID = "note-1";
  note.Type = "note";
  note.EntityType = "calendarTask";
  note.Title = "Diary";
  note.Date = "2026-01-03";
  ASSERT_TRUE(calendar::UpsertCalendarTask("op-note-1", note));
  calendar::PomodoroSession session;
  session.TaskID = "t1";
  session.StartedAt = "2026-01-02T03:04:05Z";
  session.Duration = 1500;
  session.Status = "done";
  ASSERT_TRUE(calendar::CreatePomodoroSession("op-pomo-1", session));
  cards::CardDeck deck;
  deck.Name = "Deck";
  deck.SourceType = "manual";
  auto made = cards::CreateCardDeck(deck);
  ASSERT_TRUE(made);
  cards::Card c;
  c.Front = "front";
  auto card_made = cards::CreateCard({made->ID}, c);
  ASSERT_TRUE(card_made);
  ASSERT_TRUE(cards::ReviewCard(card_made->ID, made->ID, "good"));
  AddResource("res-pdf", "pdf", "book.pdf", true);
  AddResource("res-ppt", "ppt", "talk.ppt", true);
  AddResource("res-gone", "pdf", "gone.pdf", false);
  filesys::PDFViewerState viewer;
  viewer.SchemaVersion = 1;
  viewer.CurrentPage = 3;
  viewer.Scale = 1.25;
  ASSERT_TRUE(filesys::SavePDFViewerState("res-pdf", viewer));
  ASSERT_TRUE(filesys::SavePDFProperties("res-pdf", core::Json{{"rating", 5}}));
  filesys::PDFAnnotation highlight;
  highlight.ID = "ann-1";
  highlight.ResourceID = "res-pdf";
  highlight.Kind = "highlight";
  highlight.PageNumber = 2;
  ASSERT_TRUE(index::SavePDFAnnotations("res-pdf", {highlight}));
  WriteFile(filesys::DataDir() / "assets" / "img.png", "png");
  WriteFile(filesys::DataDir() / "pdf-assets" / "res-pdf" / "crop.png", "crop");
  WriteFile(filesys::DataDir() / "card-assets" / "c.png", "card");
}

class PackageTest : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(index::InitIndex());
    ASSERT_TRUE(cards::InitCardStore());
  }

  fs::path Temp(std::string_view name) const { return out_.path() / name; }

  // Writes the package of `data` to a file of the test's own.
  fs::path WritePackage(const workspacePackageData& data, std::string_view name = "package.zip") {
    const fs::path path = Temp(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    auto st = writeWorkspacePackageZip(fd, data.Manifest.IncludePDF, data);
    EXPECT_TRUE(st) << st.error().message;
    ::close(fd);
    return path;
  }

  static void Resource(const std::string& id, const std::string& kind, const std::string& name, bool with_file) {
    AddResource(id, kind, name, with_file);
  }
  void MakeWorkspace() { MakeWorkspaceOfEveryKind(); }

  tarnwick::testing::TempDir out_;
};

}  // namespace tarnwick::package::testing
