// A tag rename over real HTTP as the PDFs' reading states see it: each PDF whose live
// annotations carry the tag is saved once through the state writer, one revision on, so a
// client holding the state from before gets 409 instead of putting the old tag back; other
// PDFs keep their revision; and annotations saved while the rename runs are all kept.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/pdf_resource_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/pdf_annotations.h"

namespace tarnwick::api {
namespace {

class PDFStateTagRenameTest : public testing::PDFResourceTest {
 protected:
  static core::Json Annot(const std::string& id, const std::vector<std::string>& tags = {}) {
    core::Json a{{"id", id}, {"kind", "highlight"}, {"pageNumber", 1}, {"title", "t-" + id}};
    if (!tags.empty()) {
      a["tags"] = core::Json::array();
      for (const auto& t : tags) a["tags"].push_back({{"name", t}});
    }
    return a;
  }
  Reply Post(const std::string& pdf, const core::Json& annotation, const std::string& base) {
    return Call("POST", "/api/pdf/" + pdf + "/annotations", {{"annotation", annotation}, {"baseRevision", base}});
  }
  std::string CreateTag(const std::string& name) {
    auto r = Call("POST", "/api/tags", {{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["tag"].value("id", "");
  }
  // The live annotations of a PDF by id, as the route lists them.
  std::map<std::string, core::Json> Listed(const std::string& pdf) {
    const Reply r = Call("GET", "/api/pdf/" + pdf + "/annotations");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, core::Json> out;
    for (const auto& a : r.body["annotations"]) out[a["id"]] = a;
    return out;
  }
};

TEST_F(PDFStateTagRenameTest, ARenameRaisesTheRevisionOfTaggedPDFsOnlyAndAStaleBaseConflicts) {
  const std::string tag = CreateTag("old");
  ASSERT_EQ(Post(id_, Annot("a", {"old", "keep"}), "0").status, 200);
  ASSERT_EQ(Post(id_, Annot("b"), "1").status, 200);
  // One PDF without the tag, one whose only tagged annotation is deleted.
  const std::string plain = MakePDF("plain"), gone = MakePDF("gone");
  ASSERT_EQ(Post(plain, Annot("p", {"other"}), "0").status, 200);
  ASSERT_EQ(Post(gone, Annot("g", {"old"}), "0").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/pdf/" + gone + "/annotations/g?baseRevision=1").status, 200);
  const std::string plain_file = tarnwick::testing::ReadFile(filesys::PDFStatePath(plain));
  // Rows of a resource whose catalogue row is gone: renamed in the index alone.
  filesys::PDFAnnotation orphan;
  orphan.ID = "o";
  orphan.Kind = "note";
  orphan.PageNumber = 1;
  orphan.Tags = std::vector<filesys::PDFAnnotationTag>{{"old", ""}};
  ASSERT_TRUE(index::SavePDFAnnotations("orphan", {orphan}));

  auto renamed = Call("PUT", "/api/tags/" + tag, {{"name", "new"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Base(), "3");
  auto listed = Listed(id_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["a"]["tags"], core::Json::parse(R"([{"name": "new"}, {"name": "keep"}])"));
  EXPECT_EQ(listed["a"]["content"]["tags"], listed["a"]["tags"]);
  EXPECT_EQ(filesys::CurrentPDFStateRevision(plain), "1");
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFStatePath(plain)), plain_file);
  EXPECT_EQ(filesys::CurrentPDFStateRevision(gone), "2");
  auto orphaned = index::ListPDFAnnotations("orphan");
  ASSERT_TRUE(orphaned && orphaned->size() == 1u);
  EXPECT_EQ(orphaned->front().Tags->front().Name, "new");

  // A client that read the state before the rename sends "a" back with the old tag.
  struct Case {
    std::string method, target;
    core::Json body;
  } stale[] = {
      {"POST", "/annotations", {{"annotation", Annot("a", {"old"})}, {"baseRevision", "2"}}},
      {"PATCH", "/annotations/a", {{"annotation", Annot("a", {"old"})}, {"baseRevision", "2"}}},
      {"PUT", "/state", {{"annotations", core::Json::array({Annot("a", {"old"})})}, {"baseRevision", "2"}}},
  };
  for (const Case& c : stale) {
    auto r = Call(c.method, "/api/pdf/" + id_ + c.target, c.body);
    EXPECT_EQ(r.status, 409) << c.method << " " << r.body;
    EXPECT_EQ(r.body["code"], "pdf_state_conflict");
    EXPECT_EQ(r.body["revision"], "3");
  }
  EXPECT_EQ(Listed(id_)["a"]["tags"][0]["name"], "new");
  EXPECT_EQ(Post(id_, Annot("c"), "3").status, 200);
}

TEST_F(PDFStateTagRenameTest, AnnotationsSavedWhileTheTagIsRenamedAreAllKept) {
  // One client per PDF saves new annotations while the tag is renamed again and again; each
  // PDF has a few annotations with the tag, so every rename rewrites every PDF.
  constexpr int kPDFs = 6, kSeeds = 8, kPerWriter = 25, kRenames = 12;
  const std::string tag = CreateTag("t0");
  std::vector<std::string> pdfs = {id_};
  for (int p = 1; p < kPDFs; ++p) pdfs.push_back(MakePDF("pdf" + std::to_string(p + 1)));
  core::Json seeds = core::Json::array();
  for (int i = 0; i < kSeeds; ++i) seeds.push_back(Annot("seed" + std::to_string(i), {"t0", "x"}));
  for (const auto& pdf : pdfs) {
    ASSERT_EQ(Call("PUT", "/api/pdf/" + pdf + "/state", {{"annotations", seeds}, {"baseRevision", "0"}}).status, 200);
  }
  std::vector<std::vector<std::string>> acknowledged(kPDFs);
  std::vector<std::string> failures(kPDFs + 1);
  std::atomic<int> renames_done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPDFs; ++p) {
    threads.emplace_back([&, p] {
      std::string base = "1";
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = "w" + std::to_string(i);
        // A 409 (the rename's save came first) names the revision to try again with.
        for (int attempt = 0;; ++attempt) {
          if (attempt == 50) return void(failures[p] = id + ": no attempt won");
          auto r = Post(pdfs[p], Annot(id), base);
          if (r.status != 200 && r.status != 409) return void(failures[p] = id + ": " + r.body.dump());
          base = r.body.value("revision", base);
          if (r.status == 200) {
            acknowledged[p].push_back(id);
            break;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 1; k <= kRenames; ++k) {
      auto r = Call("PUT", "/api/tags/" + tag, {{"name", "t" + std::to_string(k)}});
      if (r.status != 200) return void(failures[kPDFs] = "rename " + std::to_string(k) + ": " + r.body.dump());
      ++renames_done;
    }
  });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");
  ASSERT_EQ(renames_done.load(), kRenames);

  const std::string last = "t" + std::to_string(kRenames);
  for (int p = 0; p < kPDFs; ++p) {
    SCOPED_TRACE(pdfs[p]);
    const auto listed = Listed(pdfs[p]);
    ASSERT_EQ(acknowledged[p].size(), std::size_t{kPerWriter});
    for (const auto& id : acknowledged[p]) EXPECT_TRUE(listed.contains(id)) << id << " was answered 200 and is gone";
    EXPECT_EQ(listed.size(), std::size_t{kSeeds + kPerWriter});
    int renamed = 0;
    for (const auto& [id, a] : listed) {
      const core::Json tags = a.value("tags", core::Json::array());
      renamed += tags.size() == 2 && tags[0].value("name", "") == last;
    }
    EXPECT_EQ(renamed, kSeeds) << "annotations carrying the last name";
    // The seeds' save, each acknowledged save and each rename: one revision apiece.
    EXPECT_EQ(filesys::CurrentPDFStateRevision(pdfs[p]), std::to_string(1 + kPerWriter + kRenames));
  }
}

}  // namespace
}  // namespace tarnwick::api
