// The block merge of a document changed on both sides, with and without the version both
// sides last agreed on, and the rewrite of the import plan it makes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sync/hash_merge.h"

namespace tarnwick::sync {
namespace {

using model::Block;

// Builds small block trees in memory, merges a local and a remote tree, and compares the result as
// one line of ids and texts. B and Doc make the trees; the merge takes local first and remote
// second, and an optional base lets it tell a deletion from an addition. Shape flattens the
// outcome, so order, nesting and text are checked together. The plan tests drive the same merge
// through an import report and package data, both edited in place.
Block B(std::string id, std::string markdown, std::vector<Block> children = {}) {
  Block b;
  b.ID = std::move(id);
  b.Type = "paragraph";
  b.Markdown = std::move(markdown);
  b.Properties = model::EmptyProperties();
  b.Children = std::move(children);
  return b;
}

Block Doc(std::vector<Block> children) {
  Block d = B("doc-1", "", std::move(children));
  d.Type = "doc";
  return d;
}

// "id:markdown" of each block of a list, children in brackets.
std::string Shape(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    // The space goes in only between blocks, so an empty list gives an empty string.
    if (!out.empty()) out += " ";
    out += b.ID + ":" + b.Markdown;
    if (!b.Children.empty()) out += "[" + Shape(b.Children) + "]";
  }
  return out;
}

// Neither text of a contains the other, so both are kept, local first, joined by a newline. Local
// blocks keep their order and the remote's c follows them.
TEST(HashMergeTest, WithoutBaseLocalWinsAndRemoteOnlyAdds) {
  Block a_local = B("a", "local text");
  a_local.Properties["shared"] = "local";
  Block a_remote = B("a", "remote text");
  a_remote.Properties["shared"] = "remote";
  a_remote.Properties["only-remote"] = 7;
  const Block merged = mergeWorkspaceSyncDocumentConflict(Doc({a_local, B("b", "bee")}),
                                                          Doc({a_remote, B("c", "sea")}));
  EXPECT_EQ(Shape(merged.Children), "a:local text\nremote text b:bee c:sea");
  EXPECT_EQ(merged.Children[0].Properties["shared"], "local");
  EXPECT_EQ(merged.Children[0].Properties["only-remote"], 7);
  // B and Doc do not set RootBlockIDs, so the merge has to fill it from the merged top level.
  EXPECT_EQ(merged.RootBlockIDs, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HashMergeTest, MarkdownRules) {
  struct Case {
    std::string local, remote, want;
  } cases[] = {
      {"the whole sentence", "whole", "the whole sentence"},  // remote inside local
      {"", "remote only", "remote only"},
      {"same", "same", "same"},
      {"local", "", "local"},
      {"  local  ", "remote  ", "local  \nremote"},  // the joined text is trimmed
  };
  for (const Case& c : cases) {
    // In the last case the join has two blanks at each end; trimming removes those but not the two
    // before the newline.
    EXPECT_EQ(mergeWorkspaceSyncBlock(B("x", c.local), B("x", c.remote)).Markdown, c.want)
        << "local=" << c.local << " remote=" << c.remote;
  }
}

TEST(HashMergeTest, WithoutBaseADeletedBlockComesBack) {
  // Nothing tells a deletion from an addition then: both sides' blocks are kept.
  EXPECT_EQ(Shape(mergeWorkspaceSyncBlocks({B("a", "1")}, {B("a", "1"), B("b", "2")})), "a:1 b:2");
}

TEST(HashMergeTest, WithBaseDeletionsAndEditsOfOneSideWin) {
  // With a base, a block that one side lacks is dropped if the other side still has it as in the
  // base, children included, and kept if the other side changed it.
  const std::vector<Block> base = {B("a", "1"), B("b", "2", {B("b1", "x")}), B("c", "3")};
  struct Case {
    const char* name;
    std::vector<Block> local, remote;
    // A kept local block holds its place, while one that only the remote has goes to the end: the
    // remotely edited b lands after c, the locally edited b stays between a and c. In the move
    // case the untouched local c at the top goes and the remote's c under a stays, so there is one
    // c.
    std::string want;
  } cases[] = {
      {"deleted locally, untouched remotely", {B("a", "1"), B("c", "3")}, base, "a:1 c:3"},
      {"deleted remotely, untouched locally", base, {B("a", "1"), B("c", "3")}, "a:1 c:3"},
      {"deleted locally, edited remotely",
       {B("a", "1"), B("c", "3")},
       {B("a", "1"), B("b", "2 edited", {B("b1", "x")}), B("c", "3")},
       "a:1 c:3 b:2 edited[b1:x]"},
      {"deleted remotely, a child added to it locally",
       {B("a", "1"), B("b", "2", {B("b1", "x"), B("b2", "new")}), B("c", "3")},
       {B("a", "1"), B("c", "3")},
       "a:1 b:2[b1:x b2:new] c:3"},
      {"edits of different blocks on each side",
       {B("a", "1 local"), B("b", "2", {B("b1", "x")}), B("c", "3")},
       {B("a", "1"), B("b", "2", {B("b1", "x")}), B("c", "3 remote")},
       "a:1 local b:2[b1:x] c:3 remote"},
      {"an edit of a child remotely",
       base,
       {B("a", "1"), B("b", "2", {B("b1", "x remote")}), B("c", "3")},
       "a:1 b:2[b1:x remote] c:3"},
      {"additions on both sides",
       {B("a", "1"), B("l", "mine"), B("b", "2", {B("b1", "x")}), B("c", "3")},
       {B("a", "1"), B("b", "2", {B("b1", "x")}), B("c", "3"), B("r", "theirs")},
       "a:1 l:mine b:2[b1:x] c:3 r:theirs"},
      {"the same block edited on both sides", {B("a", "mine"), B("c", "3")}, {B("a", "theirs"), B("c", "3")},
       "a:mine\ntheirs c:3"},
      {"moved by the remote under another block",
       base,
       {B("a", "1", {B("c", "3")}), B("b", "2", {B("b1", "x")})},
       "a:1[c:3] b:2[b1:x]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(mergeWorkspaceSyncBlocks(c.local, c.remote, &base)), c.want) << c.name;
  }
}

// Matching by id must not collapse the remote list: the second n and the block with an empty id
// come through as blocks of their own, in remote order.
TEST(HashMergeTest, NoBlockOfEitherSideIsDropped) {
  // Two remote blocks share an id the local list lacks, and one block has no id at all.
  const std::vector<Block> merged =
      mergeWorkspaceSyncBlocks({B("a", "1")}, {B("n", "first"), B("n", "second"), B("", "no id")});
  EXPECT_EQ(Shape(merged), "a:1 n:first n:second :no id");
}

TEST(HashMergeTest, ThePlanTurnsMergedConflictsIntoUpdates) {
  package::workspacePackageData data;
  data.Documents = {Doc({B("a", "remote"), B("c", "sea")})};
  data.Documents[0].ID = "doc-1";
  Block other = Doc({B("z", "z")});
  // Doc gives the id doc-1, so this document is renamed to one that read_local below refuses.
  other.ID = "doc-unreadable";
  data.Documents.push_back(other);

  package::workspacePackageImportReport report;
  // Only the first row can be merged: the second has no readable local document, the third is not
  // in the package data either, the tag is not a document, and the last is no conflict.
  report.Items = {{"document:doc-1", "document", "doc-1", "conflict", "local_and_package_changed", ""},
                  {"document:doc-unreadable", "document", "doc-unreadable", "conflict", "x", ""},
                  {"document:doc-absent", "document", "doc-absent", "conflict", "x", ""},
                  {"tag:t", "tag", "t", "conflict", "x", ""},
                  {"document:doc-2", "document", "doc-2", "skip", "same_hash", ""}};
  report.Counts = {{"conflict", 4}, {"skip", 1}};

  auto read_local = [](std::string_view id) -> core::Result<Block> {
    if (id != "doc-1") return core::Fail("not found");
    return Doc({B("a", "local"), B("b", "bee")});
  };
  applyWorkspaceHashTextMergePlan(&report, &data, {}, read_local);

  EXPECT_EQ(report.Items[0].Status, "update");
  EXPECT_EQ(report.Items[0].Reason, "auto_text_merge");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(report.Items[i].Status, "conflict") << report.Items[i].Key;
  // One of four conflicts was settled, so conflict falls to 3 and update appears with 1.
  EXPECT_EQ(report.Counts, (std::map<std::string, int64_t>{{"conflict", 3}, {"skip", 1}, {"update", 1}}));
  const Block& merged = data.Documents[0];
  EXPECT_EQ(Shape(merged.Children), "a:local\nremote b:bee c:sea");
  // Normalised as a stored document: "updated" stamped, the tree's fields filled.
  EXPECT_TRUE(merged.Properties.contains("updated"));
  EXPECT_EQ(merged.Children[2].ParentID, "doc-1");
  EXPECT_EQ(Shape(data.Documents[1].Children), "z:z");

  // With the agreed version known, the side that left a block alone yields.
  report.Items[0].Status = "conflict";
  // Setting the status back to conflict is enough for the row to be merged again. Against the base
  // below, the remote edited a and left b alone, while the local side deleted b and left a alone,
  // so a takes the remote text and b stays deleted. Without a base the texts would be joined and b
  // would return.
  data.Documents[0] = Doc({B("a", "remote"), B("b", "bee")});
  auto base = [](std::string_view) -> std::optional<Block> { return Doc({B("a", "local"), B("b", "bee")}); };
  auto unchanged_local = [](std::string_view) -> core::Result<Block> { return Doc({B("a", "local")}); };
  applyWorkspaceHashTextMergePlan(&report, &data, base, unchanged_local);
  EXPECT_EQ(Shape(data.Documents[0].Children), "a:remote");
}

TEST(HashMergeTest, NothingToDoWithoutReportOrData) {
  package::workspacePackageData data;
  // Either pointer may be null; the call then returns with nothing done.
  applyWorkspaceHashTextMergePlan(nullptr, &data);
  package::workspacePackageImportReport report;
  applyWorkspaceHashTextMergePlan(&report, nullptr);
  EXPECT_TRUE(report.Counts.empty());
}

}  // namespace
}  // namespace tarnwick::sync
