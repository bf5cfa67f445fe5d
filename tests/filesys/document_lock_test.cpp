/*
 * Checks the per-document write lock, first alone and then under the document store. The lock
 * belongs to a thread and counts how often that thread took it, so other threads get in after the
 * last release. The store test relies on this to keep a read, an edit and a write together while a
 * rename from another thread waits.
 */
#include "filesys/document_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "filesys/block_store.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

using namespace std::chrono_literals;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;

TEST(DocumentWriteLockTest, RecursiveForItsHolderExclusiveForOthers) {
  std::atomic<bool> other_got_it{false};
  {
    DocumentWriteLock outer = LockDocumentForWrite("d1");
    DocumentWriteLock inner = LockDocumentForWrite("d1");  // same thread: no deadlock
    std::thread other([&] {
      DocumentWriteLock l = LockDocumentForWrite("d1");
      other_got_it = true;
    });
    // A different id has its own lock, so this returns at once while d1 is held.
    DocumentWriteLock unrelated = LockDocumentForWrite("d2");
    // Gives the other thread time to start and reach the lock, as otherwise the check below would
    // prove little.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_got_it);
    // The hold count drops from two to one, which must not let the other thread in.
    inner.Unlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other_got_it);  // still held once
    outer.Unlock();
    other.join();
  }
  EXPECT_TRUE(other_got_it);
  // Three names with one duplicate give two locks, since b is taken once.
  auto many = LockDocumentsForWrite({"b", "a", "b"});
  EXPECT_EQ(many.size(), 2u);
}

class DocumentLockStoreTest : public DataDirTest {};

// The worker holds the lock from its read to its write; a whole save from another thread
// (a rename, say) waits and then builds on the committed edit instead of replacing it.
TEST_F(DocumentLockStoreTest, ARenameWaitsForTheWorkersEdit) {
  model::Block doc = Doc("d1", "Title", {Paragraph("p", "before")});
  ASSERT_TRUE(WriteDocument(doc));

  std::atomic<bool> renamed{false};
  std::thread renamer;
  {
    DocumentWriteLock worker = LockDocumentForWrite("d1");
    model::Block before = *ReadDocument("d1");
    renamer = std::thread([&] {
      EXPECT_TRUE(RenameDocument("d1", "Renamed"));
      renamed = true;
    });
    // The rename has to be waiting before the edit is written, or the test would not cover the
    // overlap.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(renamed);
    model::Block after = before;
    after.Children[0].Content = model::TextContent("edited by the worker");
    after.Revision += 1;
    ASSERT_TRUE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &before, after,
                                                     {}));
  }
  renamer.join();
  // Empties the read cache so that the result comes from what was stored on disk.
  DocumentCache().Clear();
  auto read = ReadDocument("d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Properties["title"], "Renamed");
  EXPECT_EQ(model::GetContentText(read->Children[0].Content), "edited by the worker");
}

}  // namespace
}  // namespace tarnwick::filesys
