/*
 * Checks how database definitions are loaded, normalised and saved as one JSON file below a
 * temporary data directory. Tests put raw text in place or let the store write its own, load it,
 * and compare the parsed records, the file's bytes and its inode. The inode tells a load that only
 * read from one that replaced the file. Table-driven cases come from text files read through the
 * testing helpers, while the later tests cover copies of older files, concurrent saves, ID lookup,
 * stale index rows and repeated loads. The data directory is process-wide state, so it has to be
 * set before the first store call.
 */
#include "database/definitions_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/atomic_write.h"
#include "core/time_format.h"
#include "support/case_files.h"
#include "database/default_database.h"
#include "database/values.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "support/temp_dir.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::CaseLines;

// Gives each test a data directory of its own inside `tmp_`, so a test starts with no store file
// and cannot see what another one saved.
class DatabaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement returns 0, the success result, at once, so the many saves below do not wait
    // on the disk. It is a process-wide hook, which is why TearDown has to put nullptr back.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    // The directory has to be named before InitDataDir, which takes no path and sets up whichever
    // one is current.
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
  }
  void TearDown() override {
    // The index is closed while the data directory still names the temporary tree and before
    // `tmp_` is destroyed. Only one test here opens the index, but the close runs after each of
    // them.
    index::CloseIndex();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::SetDataDirForTest({});
  }
  std::string FileText() { return tarnwick::testing::ReadFile(databaseStorePath()); }
  void WriteStore(std::string_view text) {
    ASSERT_TRUE(core::CreateDirectories(databaseStorePath().parent_path()));
    tarnwick::testing::WriteFile(databaseStorePath(), text);
  }
  // A save that moves a new file into place gives the path another inode, even when the bytes are
  // the same, so an equal number means the file was not replaced. A file that cannot be examined
  // gives 0.
  ino_t Inode() {
    struct stat st {};
    return ::stat(databaseStorePath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  tarnwick::testing::TempDir tmp_;
};

// The value at a path such as "databases[0].fields[*].id" of `j`.
core::Json At(const core::Json& j, std::string_view path) {
  if (path.empty()) return j;
  // After an index step the rest still starts with its dot: "[0].fields" leaves ".fields", which
  // must become "fields" before the key is cut out below.
  if (path[0] == '.') path.remove_prefix(1);
  // Maps the rest of the path over the elements, so "databases[*].id" gives an array of IDs. On
  // something that is not an array the result is an empty array, where the other steps give null.
  if (path.substr(0, 3) == "[*]") {
    core::Json out = core::Json::array();
    if (j.is_array()) {
      for (const core::Json& e : j) out.push_back(At(e, path.substr(3)));
    }
    return out;
  }
  if (path[0] == '[') {
    // For "[12].id" the bracket closes at 3, so two characters from position 1 give "12", and the
    // recursion goes on with ".id".
    const size_t end = path.find(']');
    const size_t n = std::stoul(std::string(path.substr(1, end - 1)));
    // A step that leads nowhere gives null, so a case line can expect null for something absent. A
    // missing value and a stored null therefore look alike.
    if (!j.is_array() || n >= j.size()) return nullptr;
    return At(j[n], path.substr(end + 1));
  }
  const size_t end = path.find_first_of(".[");
  const std::string key(path.substr(0, end));
  if (!j.is_object() || !j.contains(key)) return nullptr;
  // With "fields[0].id" the key ends at 6 and "[0].id" is passed on. The last key has no end mark,
  // and calling substr with npos would throw, hence the empty rest.
  return At(j[key], end == std::string_view::npos ? std::string_view() : path.substr(end));
}

// A case is a "### name" line, one line holding the whole stored file, and then expectation lines
// up to the next heading. An expectation is "error ~ text", "written = true" or "false", or "path
// = JSON".
TEST_F(DatabaseStoreTest, EachStoredFileLoadsAsTheCaseFileSays) {
  const auto lines = CaseLines("stores.txt");
  size_t cases = 0;
  // The loop has no step of its own: the inner loop moves `i` past the input and the expectations
  // and stops on the next heading or at the end.
  for (size_t i = 0; i < lines.size();) {
    ASSERT_EQ(lines[i].rfind("### ", 0), 0u) << lines[i];
    const std::string name = lines[i].substr(4);
    const std::string input = lines[i + 1];
    WriteStore(input);
    // Taken after the input is written and before the load, so a later difference can only come
    // from the load itself.
    const ino_t before = Inode();
    auto store = loadDatabaseStore();
    core::Json loaded = nullptr;
    if (store) loaded = core::ToSortedJSON(ToJSON(*store)).value();
    for (i += 2; i < lines.size() && lines[i].rfind("### ", 0) != 0; ++i) {
      const std::string& want = lines[i];
      SCOPED_TRACE(name + ": " + want);
      // The marker is 8 characters long, and what follows need only occur somewhere in the
      // message.
      if (want.rfind("error ~ ", 0) == 0) {
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().message.find(want.substr(8)), std::string::npos) << store.error().message;
      } else if (want.rfind("written = ", 0) == 0) {
        // The marker is 10 characters long. The check works both ways: "false" fails if the load
        // replaced the file, and "true" fails if it did not.
        EXPECT_EQ(Inode() != before, want.substr(10) == "true");
      } else {
        ASSERT_TRUE(store) << store.error().message;
        // Split at the first " = ", so the expected JSON may itself contain that text.
        const size_t eq = want.find(" = ");
        auto expected = core::ParseJSON(want.substr(eq + 3));
        ASSERT_TRUE(expected);
        EXPECT_EQ(At(loaded, want.substr(0, eq)), *expected);
      }
    }
    // Whatever loads saves and loads back to the same file.
    if (store) {
      // The first save may differ from the input, because loading normalises it. The second must
      // match the first byte for byte, or each load and save would go on changing the file.
      ASSERT_TRUE(saveDatabaseStore(10, store->Databases)) << name;
      const std::string first = FileText();
      auto again = loadDatabaseStore();
      ASSERT_TRUE(again) << name;
      ASSERT_TRUE(saveDatabaseStore(10, again->Databases)) << name;
      EXPECT_EQ(FileText(), first) << name;
    }
    // Removes the whole directory and not just the store file, since copies of older files are
    // kept beside it and would otherwise reach the next case.
    std::filesystem::remove_all(databaseStorePath().parent_path());
    ++cases;
  }
  // A case file that came back empty would pass the loop with nothing checked, so a minimum is
  // required.
  EXPECT_GE(cases, 10u);
}

TEST_F(DatabaseStoreTest, TheFirstLoadWritesTheDefaultDatabaseAndTheSecondWritesNothing) {
  auto store = loadDatabaseStore();
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_EQ(store->Databases.size(), 1u);
  // Parsed with the key order kept, because the order in which the keys are written is checked
  // too.
  auto file = core::ParseOrderedJSON(FileText());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["schemaVersion"], 10);
  ASSERT_EQ((*file)["databases"].size(), 1u);
  const core::OrderedJson& d = (*file)["databases"][0];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "description", "source", "fields", "views",
                                            "defaultViewId", "updatedAt"}));
  EXPECT_EQ(d["id"], "notes-database");
  EXPECT_EQ(d["name"], "笔记数据库");
  EXPECT_EQ(d["icon"], "▦");
  EXPECT_EQ(d["description"], "默认笔记库");
  EXPECT_EQ(d["source"].dump(), R"({"notebookIds":["notebook-1"],"entityTypes":["note","pdf"]})");
  EXPECT_TRUE(core::ParseRFC3339(d["updatedAt"].get<std::string>()));

  const auto rows = tarnwick::testing::TabCases("default_fields.txt");
  ASSERT_EQ(rows.size(), 33u);
  ASSERT_EQ(d["fields"].size(), 33u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& col = rows[i];
    ASSERT_EQ(col.size(), 12u) << col[0];
    const core::OrderedJson& f = d["fields"][i];
    SCOPED_TRACE(col[0]);
    EXPECT_EQ(f["id"], col[0]);
    EXPECT_EQ(f["name"], col[1]);
    EXPECT_EQ(f["type"], col[2]);
    EXPECT_EQ(f["group"], col[3]);
    // Flags are read with a default, so the check accepts a false flag whether it is written out
    // or left out of the file.
    EXPECT_EQ(f.value("hidden", false), col[4] == "yes");
    EXPECT_EQ(f["writable"], col[5] == "yes");
    // "readonly" has no column of its own: it must be the opposite of the "writable" column.
    EXPECT_EQ(f.value("readonly", false), col[5] != "yes");
    EXPECT_EQ(f["origin"], col[6]);
    EXPECT_EQ(f["storage"], col[7]);
    EXPECT_EQ(f["width"], std::stoi(col[8]));
    EXPECT_EQ(f.value("searchable", false), col[9] == "yes");
    EXPECT_EQ(f.value("groupable", false), col[10] == "yes");
    EXPECT_EQ(f.value("readonlyReason", ""), col[11]);
    EXPECT_FALSE(f.contains("sortable") || f.contains("pinned") || f.contains("wrap") || f.contains("default"));
  }
  EXPECT_EQ(d["fields"][4]["options"].dump(),
            R"([{"id":"high","name":"高","color":"red"},{"id":"medium","name":"中","color":"yellow"},{"id":"low","name":"低","color":"gray"}])");
  EXPECT_EQ(d["fields"][10]["numberFormat"], "数字");
  EXPECT_EQ(d["fields"][28]["dateFormat"], "完整日期");
  EXPECT_EQ(d["fields"][28]["timeFormat"], "12 小时");
  EXPECT_EQ(d["fields"][28]["notification"], "无");

  std::vector<std::string> view_ids;
  for (const auto& v : d["views"]) view_ids.push_back(v["id"]);
  EXPECT_EQ(view_ids, (std::vector<std::string>{"table", "tasks", "relations", "board", "gallery", "list"}));
  const core::OrderedJson& table = d["views"][0];
  EXPECT_EQ(table["default"], true);
  EXPECT_EQ(table["fieldOrder"].size(), 12u);
  EXPECT_EQ(table["hiddenFields"].size(), 22u);
  EXPECT_EQ(table["hiddenFields"][0], "hasmindmap");
  EXPECT_EQ(table["hiddenFields"][21], "excerpt");
  EXPECT_EQ(table["sorts"].dump(), R"([{"field":"updated","direction":"desc"}])");
  EXPECT_EQ(d["views"][2]["sorts"].dump(), R"([{"field":"backlinkcount","direction":"desc"}])");
  EXPECT_EQ(d["views"][3]["groupBy"], "filetype");
  EXPECT_FALSE(d["views"][4].contains("sorts"));
  EXPECT_EQ(d["views"][4]["galleryCoverField"], "cover");

  const std::string text = FileText();
  // The 23 characters run from the opening brace through the 10, which fixes the two-space indent
  // and puts the version first in the file.
  EXPECT_EQ(text.substr(0, 23), "{\n  \"schemaVersion\": 10");
  const ino_t inode = Inode();
  ASSERT_TRUE(loadDatabaseStore());
  EXPECT_EQ(Inode(), inode);
  EXPECT_EQ(FileText(), text);
}

TEST_F(DatabaseStoreTest, AnOlderFileIsSetAsideBeforeTheFirstSaveReplacesIt) {
  const std::string older = R"({"schemaVersion":9,"databases":[{"id":"mine","name":"Mine"}]})";
  WriteStore(older);
  auto store = loadDatabaseStore();
  ASSERT_TRUE(store);
  // Loading brings the older form up to date in memory only; the file keeps its bytes until
  // something is saved.
  EXPECT_EQ(FileText(), older);
  databaseConfig mine;
  mine.ID = "new";
  ASSERT_TRUE(saveDatabaseConfig(mine));
  // The copy's name carries the version found in the old file, here 9.
  const auto aside = databaseStorePath().parent_path() / "databases.json.v9.bak";
  EXPECT_EQ(tarnwick::testing::ReadFile(aside), older);
  auto now = loadDatabaseStore();
  ASSERT_TRUE(now);
  ASSERT_EQ(now->Databases.size(), 2u);
  EXPECT_EQ(now->Databases[1].ID, "new");
  // A later save leaves the copy alone.
  ASSERT_TRUE(saveDatabaseConfig(mine));
  // By now the store file is in the new form, so copying it again to the same name would destroy
  // the only text of the older one.
  EXPECT_EQ(tarnwick::testing::ReadFile(aside), older);
}

// Saving one database rewrites the file that holds all of them. If two saves read the same
// starting text, the later write would drop the other's database, so the count at the end shows
// whether saves take turns.
TEST_F(DatabaseStoreTest, ConcurrentSavesOfDifferentDatabasesAllPersist) {
  constexpr int kWriters = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([i, &failures] {
      for (int round = 0; round < 3; ++round) {
        databaseConfig d;
        d.ID = "db-" + std::to_string(i);
        d.Name = "Round " + std::to_string(round);
        if (!saveDatabaseConfig(d)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto store = loadDatabaseStore();
  ASSERT_TRUE(store);
  // 20 writers and the default database make 21. The set of IDs must reach 21 as well, which rules
  // out a duplicate hiding a lost one.
  ASSERT_EQ(store->Databases.size(), kWriters + 1u);
  std::set<std::string> ids;
  for (const databaseConfig& d : store->Databases) {
    ids.insert(d.ID);
    // A thread saves its rounds one after another, so its last name, "Round 2", has to be the one
    // that stays.
    if (d.ID != "notes-database") EXPECT_EQ(d.Name, "Round 2") << d.ID;
  }
  EXPECT_EQ(ids.size(), kWriters + 1u);
}

TEST_F(DatabaseStoreTest, GetAndSaveFindDatabasesByTheirExactID) {
  // A blank ID stands for the default database, but any other ID is compared as given, so one
  // leading space is enough to miss.
  auto blank = getDatabaseConfig("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->ID, "notes-database");
  auto spaced = getDatabaseConfig(" notes-database");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message, "database not found");

  databaseConfig d;
  d.ID = "Plan 2027";
  d.Name = "Plan";
  ASSERT_TRUE(saveDatabaseConfig(d));
  EXPECT_EQ(d.ID, "plan-2027");  // the caller's record comes back normalised
  EXPECT_EQ(d.Description, "默认笔记库");
  d.Name = "Plan B";
  // `d` now carries "plan-2027", so this save replaces the stored record instead of adding one:
  // the count stays at 2, the default and this one.
  ASSERT_TRUE(saveDatabaseConfig(d));
  auto stored = loadDatabaseStore();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Databases.size(), 2u);
  EXPECT_EQ(stored->Databases[1].Name, "Plan B");
}

TEST_F(DatabaseStoreTest, ASaveMarksTheDatabasesRowsStale) {
  ASSERT_TRUE(index::InitIndex());
  {
    // The inner scope gives the lease back before the save, which changes the same index table.
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    lease->Prepare("INSERT INTO database_index_meta(database_id, indexed_at, row_count) VALUES ('a', 'x', 0), ('b', 'x', 0)")
        ->exec();
  }
  databaseConfig d;
  d.ID = "a";
  ASSERT_TRUE(saveDatabaseConfig(d));
  auto lease = index::UseIndex();
  ASSERT_TRUE(lease);
  // Rows are marked stale by removing the database's meta row. The query joins the remaining IDs
  // into one string, so "b" shows both that the row of "a" went and that the other database was
  // left alone.
  auto q = lease->Prepare("SELECT group_concat(database_id) FROM database_index_meta");
  ASSERT_TRUE(q->executeStep());
  EXPECT_EQ(q->getColumn(0).getString(), "b");
}

// Loads take what the last one parsed while the file is the one it read: a save of this
// process, and a change beside it that leaves the size and the inode as they were, are both
// read again.
TEST_F(DatabaseStoreTest, AStoreChangedSinceTheLastLoadIsReadAgain) {
  auto notes = getDatabaseConfig("notes-database");
  ASSERT_TRUE(notes) << notes.error().message;
  notes->Name = "AAAA";
  ASSERT_TRUE(saveDatabaseConfig(*notes));
  EXPECT_EQ(getDatabaseConfig("notes-database")->Name, "AAAA");

  std::string text = FileText();
  const std::size_t at = text.find("\"AAAA\"");
  ASSERT_NE(at, std::string::npos);
  // One past the match skips the opening quote, and four letters replace four, so the file's size
  // stays the same.
  text.replace(at + 1, 4, "BBBB");
  const ino_t inode = Inode();
  const auto stamp = std::filesystem::last_write_time(databaseStorePath());
  {
    // Opening for reading and writing neither truncates nor replaces the file, so the inode
    // survives.
    std::fstream file(databaseStorePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The write could fall within the same clock tick as the save before it. Moving the time on by a
  // second makes sure that it differs, since size and inode do not.
  std::filesystem::last_write_time(databaseStorePath(), stamp + std::chrono::seconds(1));
  ASSERT_EQ(Inode(), inode);
  EXPECT_EQ(getDatabaseConfig("notes-database")->Name, "BBBB");
  EXPECT_EQ(loadDatabaseStore()->Databases[0].Name, "BBBB");
}

TEST_F(DatabaseStoreTest, EntityTypesAndNotebookSets) {
  // Other spellings map to the known kinds, "Document" to "note" and "pdf_state" to "pdf", and the
  // unsupported "video" is dropped. An empty list falls back to notes and PDFs.
  EXPECT_EQ(normalizeDatabaseSourceEntityTypes({"Document", "pdf_state", "video"}),
            (std::vector<std::string>{"note", "pdf"}));
  EXPECT_EQ(normalizeDatabaseSourceEntityTypes({"card"}), (std::vector<std::string>{"card"}));
  EXPECT_EQ(normalizeDatabaseSourceEntityTypes({}), (std::vector<std::string>{"note", "pdf"}));
  databaseConfig cards;
  cards.Source.EntityTypes = std::vector<std::string>{"card"};
  EXPECT_FALSE(databaseSourceIncludesEntityType("note", cards));
  EXPECT_TRUE(databaseSourceIncludesEntityType(" CARD ", cards));
  databaseConfig none;
  EXPECT_TRUE(databaseSourceIncludesEntityType("document", none));
  EXPECT_FALSE(databaseSourceIncludesEntityType("mindmap", none));
  // Blank entries are dropped and repeats merge, but "b " keeps its trailing space: notebook IDs
  // are not trimmed.
  none.Source.NotebookIDs = std::vector<std::string>{"a", " ", "a", "b "};
  EXPECT_EQ(databaseAllowedNotebookSet(none), (std::set<std::string>{"a", "b "}));
  // Unlike the source list above, this function passes an unknown kind through, only trimmed and
  // in lower case.
  EXPECT_EQ(normalizeEntityType(" Calendar_Event "), "calendarEvent");
  EXPECT_EQ(normalizeEntityType(" Video "), "video");
}

}  // namespace
}  // namespace tarnwick::database
