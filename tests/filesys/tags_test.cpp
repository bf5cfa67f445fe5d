// The tag store: the "#name" rewrite by its boundary rules (a table), the name key,
// normalisation of the file, the references documents keep through renames and deletes,
// and that no writer replaces a tags.json it could not read or reports a lost write.
#include <gtest/gtest.h>

#include "core/error.h"
#include "filesys/json_store.h"
#include "filesys/tags.h"
#include "trash/moves.h"
#include "trash/tags.h"
#include "fs_fixture.h"
#include "model/block_tree.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys::testing {
namespace {

using trash::ListTrashedTags;
using trash::normalizeTagTrashKey;
using trash::trashTag;


struct MarkCase {
  const char* text;
  const char* want;  // the same text when nothing may change
};

TEST(ReplaceInlineTagTextTest, BoundaryTable) {
  const MarkCase cases[] = {
      {"see #Foo, #Foobar, a#Foo and (#Foo)", "see #Bar, #Foobar, a#Foo and (#Bar)"},
      {"#Foo", "#Bar"},
      {"#foo", "#foo"},                    // case-sensitive
      {"#Foo#Foo", "#Foo#Foo"},            // "#" is no boundary on either side
      {"#Foo\u3002", "#Bar\u3002"},        // ideographic full stop after
      {"#Foo\u200B", "#Bar\u200B"},        // zero width space after
      {"\u200B#Foo", "\u200B#Bar"},        // and before
      {"\uFF08#Foo ", "\uFF08#Bar "},        // fullwidth left parenthesis before
      {"\uFF08#Foo\uFF09", "\uFF08#Foo\uFF09"},  // its right one is not an end boundary
      {"\u3010#Foo\u3011", "\u3010#Foo\u3011"},  // U+3011 is not an end boundary
      {"\u3010#Foo ", "\u3010#Bar "},
      {"[#Foo] {#Foo}", "[#Bar] {#Bar}"},
      {"x #Foo_y", "x #Foo_y"},
      {"\u00A0#Foo\t", "\u00A0#Bar\t"},    // Unicode white space on both sides
      {"\u3000#Foo\u201D", "\u3000#Bar\u201D"},
      {"#Foo/#Foo\\", "#Bar/#Foo\\"},      // "/" ends a mark but does not start one
      {"##Foo", "##Foo"},
      {"é#Foo", "é#Foo"},                  // a letter before is no boundary
      {"#Foo\u300A#Foo\u300B", "#Bar\u300A#Foo\u300B"},
      {"no mark here", "no mark here"},
  };
  for (const MarkCase& c : cases) {
    std::string out;
    const bool changed = replaceInlineTagText(c.text, "Foo", "Bar", &out);
    const std::string got = changed ? out : std::string(c.text);
    EXPECT_EQ(got, c.want) << "text: " << c.text;
    EXPECT_EQ(changed, std::string(c.text) != c.want) << "text: " << c.text;
  }
}

TEST(TagNameKeyTest, TrimsOneHashAndLowerCases) {
  EXPECT_EQ(TagNameKey("  #Work "), "work");
  EXPECT_EQ(TagNameKey("WORK"), "work");
  EXPECT_EQ(TagNameKey("# Work"), "work");
  EXPECT_EQ(TagNameKey("##Work"), "#work");
  EXPECT_EQ(normalizeTagTrashKey("\u3000#ÄRGER"), "ärger");
}

class TagStoreTest : public DataDirTest {
 protected:
  void WriteTags(std::string_view json) { tarnwick::testing::WriteFile(TagsPath(), json); }
  std::string TagsFile() { return tarnwick::testing::ReadFile(TagsPath()); }

  // A visible document whose root carries `tags` and whose blocks hold the texts.
  void SaveDoc(const std::string& id, core::Json tags, std::vector<model::Block> children,
               bool hidden = false) {
    model::Block d = Doc(id, id, std::move(children));
    d.Properties["tags"] = std::move(tags);
    if (hidden) d.Properties["hidden"] = true;
    ASSERT_TRUE(WriteDocument(d));
  }
  model::Block Read(const std::string& id) {
    DocumentCache().Clear();
    auto d = ReadDocument(id);
    EXPECT_TRUE(d) << id;
    return d ? *d : model::Block{};
  }
};

TEST_F(TagStoreTest, CreateRefusesATakenNameKeyAndQuotesTheTrimmedName) {
  auto work = CreateTag(" work ", " #fff ", "", "");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->Name, "work");
  EXPECT_EQ(work->Color, "#fff");
  auto clash = CreateTag("  #Work ", "", "", "");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "tag \"#Work\" already exists");
  auto quoted = CreateTag("a\"b", "", "", "");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(CreateTag("A\"B", "", "", "").error().message, "tag \"A\\\"B\" already exists");
  ASSERT_EQ(ListTags().size(), 2u);
}

TEST_F(TagStoreTest, NormalisationOfTheFile) {
  WriteTags(R"([
    {"id": "a", "name": " first ", "color": "red"},
    {"id": "self", "name": "self", "color": "", "parentId": "self"},
    {"id": "orphan", "name": "orphan", "color": "", "parentId": "gone"},
    {"id": "child", "name": "child", "color": "", "parentId": "dead"},
    {"id": "dead", "name": "dead", "color": "", "deleted": true, "deletedAt": "2024-01-01T00:00:00Z"},
    {"id": "a", "name": "second", "color": "blue", "parentId": " child "}
  ])");
  // GetTag still finds the marked record before a listing drops it.
  ASSERT_TRUE(GetTag("dead"));
  std::vector<Tag> tags = ListTags();
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0].Name, "second");  // both "a" records take the last one's content
  EXPECT_EQ(tags[4].Name, "second");
  EXPECT_EQ(tags[0].ParentID, "child");
  EXPECT_EQ(tags[1].ParentID, "");
  EXPECT_EQ(tags[2].ParentID, "");
  EXPECT_EQ(tags[3].ParentID, "");  // the parent carries the deletion mark
  // The listing rewrote the file without the marked record.
  EXPECT_EQ(TagsFile().find("dead"), std::string::npos);
  EXPECT_EQ(TagsFile().find("\"deleted\""), std::string::npos);
  EXPECT_FALSE(GetTag("dead"));
  EXPECT_EQ(GetTag("dead").error().message, "file does not exist");
}

TEST_F(TagStoreTest, RenameRewritesPropertiesAndMarksOfVisibleDocumentsOnly) {
  auto foo = CreateTag("Foo", "", "", "");
  ASSERT_TRUE(foo);
  model::Block code;
  code.ID = "code1";
  code.Type = "code";
  code.Content = model::TextContent("#Foo");
  model::Block para = Paragraph("p1", "");
  para.Content = {core::Json{{"type", "text"}, {"text", "see #Foo, #Foobar, a#Foo and (#Foo) #foo"}},
                  core::Json{{"type", "code"}, {"text", "#Foo"}},
                  core::Json{{"type", "link"},
                             {"children", core::Json::array({core::Json{{"type", "text"}, {"text", "#Foo"}}, 7})}}};
  SaveDoc("d1", core::Json::array({"Foo", "Other", foo->ID}), {para, code});
  SaveDoc("hidden1", core::Json::array({"Foo"}), {Paragraph("p2", "#Foo")}, /*hidden=*/true);

  ASSERT_TRUE(UpdateTag(foo->ID, "Bar", "", "", ""));

  model::Block d = Read("d1");
  EXPECT_EQ(d.Properties["tags"], core::Json::array({foo->ID, "Other", foo->ID}));
  ASSERT_EQ(d.Children.size(), 2u);
  EXPECT_EQ(d.Children[0].Content[0]["text"], "see #Bar, #Foobar, a#Foo and (#Bar) #foo");
  EXPECT_EQ(d.Children[0].Content[1]["text"], "#Foo");                 // inline code run
  EXPECT_EQ(d.Children[0].Content[2]["children"][0]["text"], "#Bar");  // nested run
  EXPECT_EQ(d.Children[0].Content[2]["children"][1], 7);
  EXPECT_EQ(model::GetContentText(d.Children[1].Content), "#Foo");      // code block
  model::Block h = Read("hidden1");
  EXPECT_EQ(h.Properties["tags"], core::Json::array({"Foo"}));
  EXPECT_EQ(model::GetContentText(h.Children[0].Content), "#Foo");
}

TEST_F(TagStoreTest, ChangeOfCaseSkipsTheClashTestAndRenamesMarks) {
  auto work = CreateTag("work", "", "", "");
  ASSERT_TRUE(CreateTag("other", "", "", ""));
  SaveDoc("d1", core::Json::array(), {Paragraph("p1", "do #work now")});
  auto up = UpdateTag(work->ID, "Work", "", work->ID, "");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->ParentID, "");  // its own id is no parent
  EXPECT_EQ(model::GetContentText(Read("d1").Children[0].Content), "do #Work now");
  EXPECT_EQ(UpdateTag(work->ID, "#OTHER", "", "", "").error().message, "tag \"#OTHER\" already exists");
  EXPECT_EQ(UpdateTag("nope", "x", "", "", "").error().message, "file does not exist");
  // An empty name is stored and renames nothing.
  ASSERT_TRUE(UpdateTag(work->ID, "", "", "", ""));
  EXPECT_EQ(GetTag(work->ID)->Name, "");
  EXPECT_EQ(model::GetContentText(Read("d1").Children[0].Content), "do #Work now");
}

TEST_F(TagStoreTest, DeleteKeepsTheNameInVisibleDocuments) {
  auto foo = CreateTag("Foo", "", "", "");
  SaveDoc("d1", core::Json::array({foo->ID, "x"}), {});
  SaveDoc("hidden1", core::Json::array({foo->ID}), {}, /*hidden=*/true);
  ASSERT_TRUE(DeleteTag(foo->ID));
  EXPECT_EQ(Read("d1").Properties["tags"], core::Json::array({"Foo", "x"}));
  EXPECT_EQ(Read("hidden1").Properties["tags"], core::Json::array({foo->ID}));
  EXPECT_TRUE(ListTags().empty());
  EXPECT_EQ(DeleteTag(foo->ID).error().message, "file does not exist");
}

TEST_F(TagStoreTest, RestoreRefusesAClashIncludingMarkedRecordsAndReplacesById) {
  WriteTags(R"([{"id": "a", "name": "Alpha", "color": ""},
                {"id": "m", "name": "Marked", "color": "", "deleted": true}])");
  Tag t{"b", " marked ", "", "", "", false, ""};
  EXPECT_EQ(RestoreTag(t).error().message, "tag \"marked\" already exists");
  Tag again{"a", "Alpha", "green", "", "dot", false, ""};
  ASSERT_TRUE(RestoreTag(again));
  auto got = GetTag("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Color, "green");
  EXPECT_EQ(got->Style, "dot");
}

// A tags.json that cannot be parsed must never be replaced by a writer: its records would
// be lost. Listing reads it as empty and leaves it alone.
TEST_F(TagStoreTest, UnparsableFileIsAnErrorForEveryWriterAndStays) {
  const std::string broken = R"([{"id": "a", "name": "Alpha", "color": "")";
  WriteTags(broken);
  EXPECT_TRUE(ListTags().empty());
  EXPECT_FALSE(GetTag("a"));
  EXPECT_FALSE(CreateTag("New", "", "", ""));
  EXPECT_FALSE(UpdateTag("a", "Beta", "", "", ""));
  EXPECT_FALSE(DeleteTag("a"));
  EXPECT_FALSE(RestoreTag(Tag{"b", "B", "", "", "", false, ""}));
  EXPECT_FALSE(trashTag("a"));
  EXPECT_EQ(TagsFile(), broken);
}

TEST_F(TagStoreTest, MissingFileIsAnEmptyListForWriters) {
  ASSERT_FALSE(std::filesystem::exists(TagsPath()));
  EXPECT_TRUE(ListTags().empty());
  EXPECT_FALSE(GetTag("x"));
  ASSERT_TRUE(RestoreTag(Tag{"b", "B", "", "", "", false, ""}));
  EXPECT_EQ(ListTags().size(), 1u);
}

TEST_F(TagStoreTest, FailedWritesAreReported) {
  auto a = CreateTag("Alpha", "", "", "");
  ASSERT_TRUE(a);
  const std::string before = TagsFile();
  {
    WriteFaults faults(1, /*crash=*/true);
    EXPECT_FALSE(CreateTag("Beta", "", "", ""));
    EXPECT_FALSE(UpdateTag(a->ID, "Gamma", "", "", ""));
    EXPECT_FALSE(RestoreTag(Tag{"b", "B", "", "", "", false, ""}));
    EXPECT_FALSE(DeleteTag(a->ID));
    EXPECT_FALSE(ReplaceTags({}));
  }
  EXPECT_EQ(TagsFile(), before);
}

TEST_F(TagStoreTest, TrashTagKeepsTheRecordInTheTrash) {
  auto a = CreateTag("Alpha", "red", "", "pill");
  ASSERT_TRUE(a);
  ASSERT_TRUE(trashTag(a->ID));
  EXPECT_TRUE(ListTags().empty());
  auto trashed = ListTrashedTags();
  ASSERT_TRUE(trashed);
  ASSERT_EQ(trashed->size(), 1u);
  EXPECT_EQ((*trashed)[0].ID, a->ID);
  EXPECT_EQ((*trashed)[0].Name, "Alpha");
  EXPECT_EQ((*trashed)[0].Style, "pill");
  EXPECT_TRUE((*trashed)[0].Deleted);
  EXPECT_FALSE((*trashed)[0].DeletedAt.empty());
  EXPECT_EQ(trashTag(a->ID).error().message, "file does not exist");
  EXPECT_EQ(ListTrashedTags()->size(), 1u);
}

}  // namespace
}  // namespace tarnwick::filesys::testing
