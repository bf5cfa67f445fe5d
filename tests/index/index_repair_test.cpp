#include "index/index_repair.h"

#include <fstream>
#include <iterator>

#include "index/resources.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

class IndexRepairTest : public IndexTest {
 protected:
  void Put(const std::string& key, const std::string& bytes) {
    const fs::path p = filesys::DataDir() / "resources" / key;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& key) {
    std::ifstream in(filesys::DataDir() / "resources" / key, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Catalogue(const std::string& id, const std::string& kind, const std::string& file) {
    Resource r;
    r.ID = id;
    r.Kind = kind;
    r.Name = file;
    r.FileName = file;
    ASSERT_TRUE(CreateResource(r));
  }
};

// Only an uncatalogued file with exactly the bytes of a catalogued file of its own kind
// goes; catalogued files, near copies and copies in the other kind's folder stay.
TEST_F(IndexRepairTest, OnlyByteIdenticalUncataloguedCopiesOfTheSameKindAreRemoved) {
  ASSERT_TRUE(InitIndex());
  const std::string a(786432, 'a');
  std::string b = a;
  b.back() = 'b';  // same size: only the last byte differs
  std::string near = a;
  near[a.size() / 2] = 'n';
  Put("pdf/a.pdf", a);
  Put("pdf/b.pdf", b);
  Catalogue("res-a", "pdf", "a.pdf");
  Catalogue("res-b", "pdf", "b.pdf");
  const struct {
    std::string key, bytes;
    bool removed;
  } cases[] = {
      {"pdf/copy-1.pdf", a, true},
      {"pdf/copy-2.pdf", a, true},
      {"pdf/near.pdf", near, false},
      {"pdf/copy-of-b.pdf", b, true},
      {"pdf/short.pdf", a.substr(1), false},
      {"ppt/a-as-slides.pdf", a, false},  // no catalogued slide file holds these bytes
  };
  for (const auto& c : cases) Put(c.key, c.bytes);

  auto removed = removeDuplicateOrphanResourceFiles();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->Count, 3);
  EXPECT_EQ(removed->Bytes, 3 * static_cast<int64_t>(a.size()));
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.key) == "<missing>", c.removed) << c.key;
  }
  EXPECT_EQ(Get("pdf/a.pdf"), a);
  EXPECT_EQ(Get("pdf/b.pdf"), b);

  // Nothing left to remove: a second run changes nothing.
  auto again = removeDuplicateOrphanResourceFiles();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Count, 0);
}

// A live row whose document the store no longer lists is retired; listed and already
// deleted rows are not counted.
TEST_F(IndexRepairTest, RowsOfDocumentsNoLongerListedAreMarkedDeleted) {
  ASSERT_TRUE(InitIndex());
  model::Block d = DocWith("listed", {{"title", "Listed"}}, {Paragraph("listed-p", "x")});
  ASSERT_TRUE(filesys::WriteDocument(d));
  Exec("INSERT INTO documents (id, type, title, deleted) VALUES ('ghost', 'doc', 'Ghost', 0), ('old', 'doc', 'Old', 1)");
  Exec("INSERT INTO blocks (block_id, doc_id, type, text, position) VALUES ('ghost-p', 'ghost', 'p', 'g', 1)");
  auto marked = markExtraIndexedDocumentsDeleted();
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(Scalar("SELECT deleted FROM documents WHERE id = 'ghost'"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = 'ghost'"), "0");
  EXPECT_EQ(Scalar("SELECT deleted FROM documents WHERE id = 'listed'"), "0");
  auto again = markExtraIndexedDocumentsDeleted();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  CloseIndex();
  EXPECT_FALSE(markExtraIndexedDocumentsDeleted());
}

}  // namespace
}  // namespace tarnwick::index::testing
