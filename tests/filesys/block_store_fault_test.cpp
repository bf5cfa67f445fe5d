// Failures and crashes part-way through the writes of the document store: no committed
// block is lost, and every read shows one whole state.
#include <gtest/gtest.h>

#include <map>

#include "filesys/block_change_journal.h"
#include "filesys/block_store.h"
#include "filesys/document_lock.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"
#include "model/block_tree.h"
#include "model/normalize.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;
using testing::Doc;
using testing::Encoded;
using testing::Paragraph;
using testing::WriteFaults;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

class BlockStoreFaultTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // P(Q, R), S, T
    model::Block p = Paragraph("P", "p");
    p.Children = {Paragraph("Q", "q"), Paragraph("R", "r")};
    model::Block doc = Doc("d1", "Doc", {p, Paragraph("S", "s"), Paragraph("T", "t")});
    ASSERT_TRUE(WriteDocument(doc));
    before_ = *ReadDocument("d1");
    committed_ = Encoded(before_);
    // One transaction: Q moves under S, R is edited, T is removed, U is added.
    after_ = before_;
    model::Block q = after_.Children[0].Children[0];
    after_.Children[0].Children.erase(after_.Children[0].Children.begin());
    after_.Children[1].Children.push_back(q);
    after_.Children[0].Children[0].Content = model::TextContent("r edited");
    after_.Children.erase(after_.Children.begin() + 2);
    after_.Children.push_back(Paragraph("U", "u"));
    after_.Revision += 1;
    model::NormalizeLoadedDocument(&after_);
  }

  // What a fresh process reads.
  std::string ColdRead() {
    DocumentCache().Clear();
    auto doc = ReadDocument("d1");
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
    return doc ? Encoded(*doc) : std::string();
  }

  core::Status WriteChange() {
    model::Block after = after_;
    return WriteDocumentBlockChangesWithContext(core::Context::Background(), &before_, after, {});
  }

  model::Block before_, after_;
  std::string committed_;
};

TEST_F(BlockStoreFaultTest, AFailedWritePartWayIsUndone) {
  // Journal, P, Q, R, S, U, document.json: fail each in turn (T's file goes only after
  // the commit).
  for (int n = 1; n <= 7; ++n) {
    {
      WriteFaults faults(n, /*crash=*/false);
      EXPECT_FALSE(WriteChange()) << "write " << n;
    }
    EXPECT_FALSE(hasBlockChangeJournal("d1")) << "write " << n;
    EXPECT_EQ(ColdRead(), committed_) << "write " << n;
  }
  ASSERT_TRUE(WriteChange());
  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(after_)));
}

TEST_F(BlockStoreFaultTest, ACrashBetweenFilesIsRolledBackOnTheNextRead) {
  // From the third file on, the store's undo has files to put back and cannot.
  for (int n = 3; n <= 7; ++n) {
    {
      // Nothing after the n-th file reaches the disk, the store's own undo included.
      WriteFaults faults(n, /*crash=*/true);
      EXPECT_FALSE(WriteChange());
    }
    ASSERT_TRUE(hasBlockChangeJournal("d1")) << "crash at " << n;
    EXPECT_EQ(ColdRead(), committed_) << "crash at " << n;
    EXPECT_FALSE(hasBlockChangeJournal("d1"));
  }
  // Crashes at the journal itself or at the first block file leave nothing to undo.
  for (int n = 1; n <= 2; ++n) {
    {
      WriteFaults faults(n, true);
      EXPECT_FALSE(WriteChange());
    }
    EXPECT_EQ(ColdRead(), committed_);
    EXPECT_FALSE(hasBlockChangeJournal("d1"));
  }
}

// An edit of blocks whose files all exist flushes them together with document.json's new
// bytes, and renames document.json only after: a failure or a crash at any of its files
// (journal, R, S, document.json) leaves the committed state, and the retry commits.
TEST_F(BlockStoreFaultTest, AnEditOfExistingBlocksFailingAtAnyFileKeepsTheCommittedState) {
  model::Block edited = before_;
  edited.Children[0].Children[1].Content = model::TextContent("r edited");
  edited.Children[1].Content = model::TextContent("s edited");
  edited.Revision += 1;
  model::NormalizeLoadedDocument(&edited);
  auto write = [&] {
    model::Block after = edited;
    return WriteDocumentBlockChangesWithContext(core::Context::Background(), &before_, after, {});
  };
  for (bool crash : {false, true}) {
    for (int n = 1; n <= 4; ++n) {
      {
        WriteFaults faults(n, crash);
        EXPECT_FALSE(write()) << "file " << n << " crash " << crash;
      }
      if (!crash) EXPECT_FALSE(hasBlockChangeJournal("d1")) << "file " << n;
      EXPECT_EQ(ColdRead(), committed_) << "file " << n << " crash " << crash;
      EXPECT_FALSE(hasBlockChangeJournal("d1"));
    }
  }
  // The commit point's rename comes after every rewritten file is flushed.
  std::vector<std::string> steps;
  core::SetAtomicWriteSyncForTest([&](int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    const fs::path path = n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : "";
    if (path.string().find("/history") == std::string::npos) {
      steps.push_back("sync " + path.filename().string().substr(0, 13));
    }
    return 0;
  });
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (std::string_view(to).ends_with("document.json")) steps.push_back("rename document.json");
    return ::rename(from, to);
  });
  const auto r_file = StatPath(noteBlockPath("d1", "R"));
  const bool ok = static_cast<bool>(write());
  core::SetAtomicWriteSyncForTest(nullptr);
  core::SetAtomicWriteRenameForTest(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync block-change.", "sync R.json", "sync S.json",
                                             "sync document.json", "rename document.json",
                                             "sync d1"}));
  EXPECT_EQ(StatPath(noteBlockPath("d1", "R"))->inode, r_file->inode) << "rewritten where it stands";
  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(edited)));
}

// Block files that exist are rewritten where they stand, so a crash can leave one torn:
// the journal holds its old bytes, and the next read puts them back.
TEST_F(BlockStoreFaultTest, ABlockFileTornByACrashIsPutBackOnTheNextRead) {
  std::map<std::string, std::string> stored;
  for (const char* id : {"P", "Q", "R", "S"}) stored[id] = ReadFile(noteBlockPath("d1", id));
  {
    // Every block file is written; document.json, the commit point, is not.
    WriteFaults faults(7, /*crash=*/true);
    EXPECT_FALSE(WriteChange());
  }
  ASSERT_TRUE(hasBlockChangeJournal("d1"));
  const std::string r_now = ReadFile(noteBlockPath("d1", "R"));
  ASSERT_NE(r_now, stored["R"]);
  // R's rewrite stopped half-way: half of its new bytes over the old ones.
  std::string torn = stored["R"];
  torn.replace(0, r_now.size() / 2, r_now.substr(0, r_now.size() / 2));
  WriteFile(noteBlockPath("d1", "R"), torn);
  WriteFile(noteBlockPath("d1", "S"), stored["S"].substr(0, stored["S"].size() / 3));

  EXPECT_EQ(ColdRead(), committed_);
  EXPECT_FALSE(hasBlockChangeJournal("d1"));
  for (const auto& [id, bytes] : stored) EXPECT_EQ(ReadFile(noteBlockPath("d1", id)), bytes) << id;
}

TEST_F(BlockStoreFaultTest, ACrashAfterTheCommitKeepsTheChange) {
  // Keep the journal as it was when document.json was replaced, as if the process ended
  // before removing it.
  std::string journal;
  const std::string meta = noteDocumentMetaPath("d1").string();
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (meta == to) journal = ReadFile(blockChangeJournalPath("d1"));
    return ::rename(from, to);
  });
  ASSERT_TRUE(WriteChange());
  core::SetAtomicWriteRenameForTest(nullptr);
  ASSERT_FALSE(journal.empty());
  WriteFile(blockChangeJournalPath("d1"), journal);

  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(after_)));
  EXPECT_FALSE(hasBlockChangeJournal("d1"));
}

TEST_F(BlockStoreFaultTest, ACrashBeforeTheRemovalsIsFinishedByTheNextRead) {
  // The process ends after the commit, before T's file (T left the document) is removed.
  std::string journal, t_file;
  const std::string meta = noteDocumentMetaPath("d1").string();
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (meta == to) {
      journal = ReadFile(blockChangeJournalPath("d1"));
      t_file = ReadFile(noteBlockPath("d1", "T"));
    }
    return ::rename(from, to);
  });
  ASSERT_TRUE(WriteChange());
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_FALSE(fs::exists(noteBlockPath("d1", "T")));
  ASSERT_FALSE(t_file.empty());
  WriteFile(blockChangeJournalPath("d1"), journal);
  WriteFile(noteBlockPath("d1", "T"), t_file);

  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(after_)));
  EXPECT_FALSE(hasBlockChangeJournal("d1"));
  EXPECT_FALSE(fs::exists(noteBlockPath("d1", "T")));
}

// The journal's text is written straight from its strings: it must be the compact
// encoding of its record, so that every journal reads back whole, whatever the files held.
TEST_F(BlockStoreFaultTest, TheJournalIsItsRecordsEncodingAndReadsBack) {
  BlockChangeJournal j;
  j.meta_before = "{\n  \"id\": \"d1\",\n  \"title\": \"q\\\"<&>\"\n}";
  j.meta_after = j.meta_before + "\u2028";
  j.files.push_back({"R", std::string("line\nbreak\ttab\x01")});
  j.files.push_back({"N", std::nullopt});
  j.removed = {"G1", "G2"};
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no files" : "files");
    if (empty) {
      j.files.clear();
      j.removed.clear();
    }
    core::OrderedJson record = core::OrderedJson::object();
    record["metaBefore"] = j.meta_before;
    record["metaAfter"] = j.meta_after;
    record["files"] = core::OrderedJson::array();
    for (const auto& f : j.files) {
      core::OrderedJson e = core::OrderedJson::object();
      e["id"] = f.block_id;
      e["before"] = f.before ? core::OrderedJson(*f.before) : core::OrderedJson(nullptr);
      record["files"].push_back(std::move(e));
    }
    record["removed"] = j.removed;
    const std::string text = encodeBlockChangeJournal(j);
    EXPECT_EQ(text.substr(text.find('\n') + 1), core::EncodeJSON(record));

    ASSERT_TRUE(writeBlockChangeJournal("d1", j).has_value());
    auto back = readBlockChangeJournal("d1");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->meta_before, j.meta_before);
    EXPECT_EQ(back->meta_after, j.meta_after);
    ASSERT_EQ(back->files.size(), j.files.size());
    for (std::size_t k = 0; k < j.files.size(); ++k) {
      EXPECT_EQ(back->files[k].block_id, j.files[k].block_id);
      EXPECT_EQ(back->files[k].before, j.files[k].before);
    }
    EXPECT_EQ(back->removed, j.removed);
    clearBlockChangeJournal("d1");
  }
}

// The journal is rewritten in place, so a crash while it is written leaves any mix of
// its bytes with what the file held. It is flushed before any block file is touched, so
// such a journal stands for a write that changed nothing: it must be dropped, never used
// to undo. Each journal below would, if trusted, put junk into R's file.
TEST_F(BlockStoreFaultTest, ATornJournalIsDroppedAndTheFilesStayAsCommitted) {
  const std::string meta = ReadFile(noteDocumentMetaPath("d1"));
  const std::string r_file = ReadFile(noteBlockPath("d1", "R"));
  auto journal = [&](const std::string& junk) {
    BlockChangeJournal j;
    j.meta_before = meta;
    j.meta_after = meta + " ";
    j.files.push_back({"R", junk});
    return encodeBlockChangeJournal(j);
  };
  const std::string older = journal(std::string(64, 'a'));
  const std::string torn = journal(std::string(64, 'b'));
  ASSERT_EQ(older.size(), torn.size());
  const std::size_t half = torn.size() / 2;
  std::string zeros = torn;
  zeros.replace(half, 16, std::string(16, '\0'));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut in half", torn.substr(0, half)},
      {"last byte missing", torn.substr(0, torn.size() - 1)},
      // Parses as JSON: only the check sum tells it from a whole journal.
      {"second half from an older journal", torn.substr(0, half) + older.substr(half)},
      {"a block that never landed", zeros},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    WriteFile(blockChangeJournalPath("d1"), bytes);
    ASSERT_TRUE(hasBlockChangeJournal("d1"));
    EXPECT_EQ(ColdRead(), committed_);
    EXPECT_EQ(ReadFile(noteBlockPath("d1", "R")), r_file);
    EXPECT_FALSE(hasBlockChangeJournal("d1"));
  }
  // The same journal whole is trusted: the cases above differ from it only by the tearing.
  WriteFile(blockChangeJournalPath("d1"), torn);
  (void)ColdRead();
  EXPECT_EQ(ReadFile(noteBlockPath("d1", "R")), std::string(64, 'b'));
}

TEST_F(BlockStoreFaultTest, ALeftoverJournalIsSettledBeforeTheNextWrite) {
  {
    WriteFaults faults(4, true);
    EXPECT_FALSE(WriteChange());
  }
  ASSERT_TRUE(hasBlockChangeJournal("d1"));
  // The worker's next transaction starts from the committed state it reads.
  model::Block before = *ReadDocument("d1");
  model::Block after = before;
  after.Children[2].Content = model::TextContent("t edited");
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &before, after, {}));
  const std::string read = ColdRead();
  EXPECT_EQ(read, Encoded(storedDocumentView(after)));
  EXPECT_NE(read.find("t edited"), std::string::npos);
  EXPECT_NE(read.find(R"("id":"Q")"), std::string::npos);
}

TEST_F(BlockStoreFaultTest, ACrashDuringAWholeSaveReadsOneWholeState) {
  // The earlier store is plainly older than anything this save writes.
  testing::SetModTime(noteDocumentMetaPath("d1"), 1000);
  testing::SetModTime(data() / "notebook-1/d1.json", 1000);
  model::Block saved = after_;
  model::NormalizeLoadedDocument(&saved);
  // Whole-document file, then P, S, Q, R, U, then document.json.
  for (int n = 1; n <= 7; ++n) {
    model::Block doc = saved;
    {
      WriteFaults faults(n, true);
      EXPECT_FALSE(WriteDocument(doc));
    }
    DocumentCache().Clear();
    auto read = ReadDocument("d1");
    ASSERT_TRUE(read);
    // Either the old document, or the new one exactly as saved.
    if (n == 1) {
      EXPECT_EQ(Encoded(*read), committed_);
    } else {
      EXPECT_EQ(Encoded(*read), Encoded(doc)) << "crash at " << n;
    }
  }
  // A later transaction builds on the whole-document file and repairs the block store.
  model::Block before = *ReadDocument("d1");
  model::Block after = before;
  after.Children[0].Content = model::TextContent("p edited");
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &before, after, {}));
  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(after)));
}


// After a commit whose journal was left, a document.json that cannot be read says nothing
// about the commit: the recovery fails and touches nothing, and a later read, once the
// file can be read again, keeps the committed change.
TEST_F(BlockStoreFaultTest, AnUnreadableCommitPointFailsTheRecoveryAndKeepsTheFiles) {
  std::string journal;
  const fs::path meta = noteDocumentMetaPath("d1");
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (meta.string() == to) journal = ReadFile(blockChangeJournalPath("d1"));
    return ::rename(from, to);
  });
  ASSERT_TRUE(WriteChange());
  core::SetAtomicWriteRenameForTest(nullptr);
  WriteFile(blockChangeJournalPath("d1"), journal);

  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(noteBlockDir("d1"))) {
      files[e.path().filename().string()] = ReadFile(e.path());
    }
    return files;
  };
  const auto blocks = snapshot();
  // Reading a folder fails with EISDIR: an I/O failure, not a missing file.
  const fs::path aside = meta.string() + ".aside";
  fs::rename(meta, aside);
  fs::create_directory(meta);
  {
    DocumentWriteLock lock = LockDocumentForWrite("d1");
    EXPECT_FALSE(RecoverBlockChangeJournalLocked("d1"));
  }
  EXPECT_EQ(snapshot(), blocks);
  EXPECT_TRUE(hasBlockChangeJournal("d1"));
  fs::remove(meta);
  fs::rename(aside, meta);
  EXPECT_EQ(ColdRead(), Encoded(storedDocumentView(after_)));
  EXPECT_FALSE(hasBlockChangeJournal("d1"));
}

}  // namespace
}  // namespace tarnwick::filesys
