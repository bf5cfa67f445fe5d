/*
 * Exercises the document read cache with made-up paths and file statuses, so nothing needs to
 * exist on disk. Store files a document under an id together with its path and status, and Get
 * returns it just when the path and status passed in still match. Each test builds its own cache,
 * so no state passes between tests.
 */
#include "filesys/document_cache.h"

#include <gtest/gtest.h>

#include "model/block_tree.h"

namespace tarnwick::filesys {
namespace {

model::Block Doc(std::string id, std::string text) {
  model::Block d;
  d.ID = std::move(id);
  d.Type = "doc";
  model::Block p;
  p.ID = "p";
  p.Content = model::TextContent(text);
  d.Children.push_back(p);
  return d;
}

// The second part of the time is fixed at 5 and the inode defaults to 1, so two calls with equal
// size and seconds describe the same file and a test can vary a single field.
FileStatus Status(int64_t size, long sec, ino_t ino = 1) {
  FileStatus s;
  s.size = size;
  s.mod_time = {sec, 5};
  s.inode = ino;
  return s;
}

TEST(DocumentReadCache, HitsOnlyForTheSameFile) {
  DocumentReadCache cache;
  const std::filesystem::path path = "/d/notebook-1/a.json";
  cache.Store("a", path, Status(10, 100), Doc("a", "x"));
  EXPECT_TRUE(cache.Get("a", path, Status(10, 100)));
  EXPECT_FALSE(cache.Get("a", path, std::nullopt));  // no status: a miss, entry kept
  EXPECT_TRUE(cache.Get("a", path, Status(10, 100)));

  struct Case {
    const char* name;
    std::filesystem::path path;
    FileStatus status;
  };
  for (const Case& c : {Case{"size", path, Status(11, 100)}, Case{"time", path, Status(10, 101)},
                        Case{"inode", path, Status(10, 100, 2)},
                        Case{"path", "/d/notes/a/document.json", Status(10, 100)}}) {
    // Stored afresh in each round, because the mismatch in the round before removed the entry.
    cache.Store("a", path, Status(10, 100), Doc("a", "x"));
    EXPECT_FALSE(cache.Get("a", c.path, c.status)) << c.name;
    // The mismatching entry is gone: not even the original file hits now.
    EXPECT_FALSE(cache.Get("a", path, Status(10, 100))) << c.name;
  }
  cache.Store("a", path, Status(10, 100), Doc("a", "x"));
  cache.Invalidate("a");
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(DocumentReadCache, HandsOutCopies) {
  DocumentReadCache cache;
  model::Block doc = Doc("a", "original");
  cache.Store("a", "/p", Status(1, 1), doc);
  doc.Children[0].Content = model::TextContent("changed after store");
  auto hit = cache.Get("a", "/p", Status(1, 1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(model::GetContentText(hit->Children[0].Content), "original");
  hit->Children[0].Content = model::TextContent("changed after hit");
  // Doc leaves Properties unset, so a null value on the next hit shows that this write stayed in
  // the caller's copy.
  hit->Properties = core::Json{{"x", 1}};
  auto again = cache.Get("a", "/p", Status(1, 1));
  EXPECT_EQ(model::GetContentText(again->Children[0].Content), "original");
  EXPECT_TRUE(again->Properties.is_null());
}

TEST(DocumentReadCache, KeepsThe128MostRecentlyUsed) {
  DocumentReadCache cache;
  for (int i = 0; i < 128; ++i) {
    cache.Store("d" + std::to_string(i), "/p" + std::to_string(i), Status(1, 1), Doc("x", ""));
  }
  EXPECT_EQ(cache.Size(), 128u);
  // A hit counts as an access: d0 is now newer than d1.
  EXPECT_TRUE(cache.Get("d0", "/p0", Status(1, 1)));
  // Entry 129 pushes out the least recently used one. The hit on d0 left d1 the oldest, so d1 goes
  // while d0 and d2 stay.
  cache.Store("d128", "/p128", Status(1, 1), Doc("x", ""));
  EXPECT_EQ(cache.Size(), 128u);
  EXPECT_TRUE(cache.Get("d0", "/p0", Status(1, 1)));
  EXPECT_FALSE(cache.Get("d1", "/p1", Status(1, 1)));
  EXPECT_TRUE(cache.Get("d2", "/p2", Status(1, 1)));
  // Storing an id again replaces its entry rather than adding one.
  cache.Store("d2", "/p2", Status(1, 1), Doc("x", ""));
  EXPECT_EQ(cache.Size(), 128u);
}

}  // namespace
}  // namespace tarnwick::filesys
