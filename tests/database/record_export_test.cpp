/*
 * Checks record export to CSV, JSON and Markdown against three kinds of truth: expected text in a
 * case file, an encoding of the whole list built here, and Python's own CSV reader. The tests
 * share one field setup, whose labels are chosen to be awkward, and hand it to
 * exportDatabaseRecords together with records and column IDs. The case file covers errors, MIME
 * types and extensions as well; the other two tests cover values that are hard to write down by
 * hand.
 */
#include "database/record_export.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "database/values.h"
#include "support/temp_dir.h"

namespace tarnwick::database {
namespace {

// Two labels are set to cause trouble: "rid" is labelled "id", the key the JSON export also uses
// for the record's own ID, and "blank" has an empty name, so its ID has to serve as the label.
databaseConfig ExportDatabase() {
  databaseConfig d;
  d.ID = "exp";
  for (auto [id, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"title", "名称"}, {"tags", "标签"}, {"n", "Count"}, {"rid", "id"}, {"blank", ""}}) {
    databaseFieldConfig f;
    f.ID = id;
    f.Name = name;
    d.Fields.push_back(f);
  }
  return d;
}

std::vector<databaseRecord> Records(const core::Json& list) {
  std::vector<databaseRecord> out;
  for (const core::Json& r : list) {
    databaseRecord rec;
    rec.ID = r["id"];
    rec.Values = r["values"];
    out.push_back(std::move(rec));
  }
  return out;
}

TEST(RecordExportTest, EachFormatWritesWhatTheCaseFileSays) {
  std::ifstream in(std::string(TARNWICK_TESTDATA) + "/export.txt");
  std::vector<std::string> lines;
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (!started && line.rfind("### ", 0) != 0) continue;  // the comments above the cases
    started = true;
    lines.push_back(line);
  }
  const databaseConfig db = ExportDatabase();
  size_t cases = 0;
  for (size_t i = 0; i < lines.size();) {
    // A case opens with "### ", the format, a space and the column list, so "### csv ["title"]"
    // gives "csv" and ["title"]. The records follow as JSON on the next line.
    const std::string head = lines[i].substr(4);
    const size_t space = head.find(' ');
    const std::string format = head.substr(0, space);
    auto columns = core::ParseJSON(head.substr(space + 1));
    auto records = core::ParseJSON(lines[i + 1]);
    ASSERT_TRUE(columns && records) << head;
    std::string expected;
    std::string error;
    // Starts past the header and the records line and stops on the next header, which is why the
    // outer loop has no step of its own.
    for (i += 2; i < lines.size() && lines[i].rfind("### ", 0) != 0; ++i) {
      std::string line = lines[i];
      if (line.rfind("error: ", 0) == 0) {
        error = line.substr(7);
        continue;
      }
      if (line == "<empty line>") line.clear();
      // Expected lines get a line feed back unless this marker cuts them: "a<no newline>" adds
      // just "a", so a case can pin output that ends without one.
      const size_t no_newline = line.find("<no newline>");
      if (no_newline != std::string::npos) {
        expected += line.substr(0, no_newline);
      } else {
        expected += line + "\n";
      }
    }
    auto got = exportDatabaseRecords(Records(*records), columns->get<std::vector<std::string>>(), format, db);
    SCOPED_TRACE(head);
    // An error line in the case decides the branch; expected text is then not compared.
    if (!error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->content, expected);
      const char* mime = format == "csv" ? "text/csv" : format == "json" ? "application/json" : "text/markdown";
      EXPECT_EQ(got->mime, mime);
      EXPECT_EQ(got->extension, format == "markdown" ? "md" : format);
    }
    ++cases;
  }
  // A case file that cannot be opened yields no lines and skips the loop, so without this bound
  // the test would pass having checked nothing.
  EXPECT_GE(cases, 9u);
}

TEST(RecordExportTest, TheJSONExportIsTheWholeListsIndentedEncoding) {
  // Values of every kind, nested, with labels in and out of byte order and repeated.
  const core::Json values = {{"title", "<x> & \u2028"},
                             {"tags", {"b", {{"z", 1}, {"a", {1.5, nullptr, true}}}, core::Json::array()}},
                             {"n", -0.0},
                             {"rid", core::Json::object()},
                             {"blank", 1e300}};
  std::vector<databaseRecord> records;
  for (int i = 0; i < 3; ++i) {
    databaseRecord r;
    r.ID = "r" + std::to_string(i);
    r.Values = values;
    // The middle record lacks a requested column, which has to come out as null and not be left
    // out.
    if (i == 1) r.Values.erase("tags");
    records.push_back(std::move(r));
  }
  const std::vector<std::string> columns = {"tags", "title", "blank", "rid", "n", "tags"};
  auto got = exportDatabaseRecords(records, columns, "json", ExportDatabase());
  ASSERT_TRUE(got);
  core::Json whole = core::Json::array();
  for (const databaseRecord& r : records) {
    // The record's ID goes in first, so the "rid" column, also labelled "id", overwrites it: the
    // expected "id" is {} and not "r0". The second "tags" likewise lands on the key already there.
    core::Json obj = {{"id", r.ID}};
    for (const std::string& c : columns) {
      const std::string label = c == "rid" ? "id" : c == "blank" ? "blank" : c == "title" ? "名称" : c == "n" ? "Count" : "标签";
      obj[label] = r.Values.contains(c) ? r.Values[c] : core::Json(nullptr);
    }
    whole.push_back(obj);
  }
  EXPECT_EQ(got->content, core::EncodeJSONIndent(whole));

  // A value the writer cannot write fails the export instead of giving empty text.
  core::Json deep = 1;
  // Each turn wraps the value once more, 1 to [1] to [[1]], ending 600 arrays deep.
  for (int i = 0; i < 600; ++i) deep = core::Json::array({deep});
  records[0].Values["n"] = deep;
  auto refused = exportDatabaseRecords(records, columns, "json", ExportDatabase());
  EXPECT_FALSE(refused);
}

TEST(RecordExportTest, ACSVExportReadsBackCellForCellInPythonsReader) {
  auto python = core::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> texts = {" lead",   "trail ", "\\.", "\\.x", "q\"uote", "two\nlines", "cr\rhere",
                                          "a,b",     "",       "\t",  "字",   "\"",       "x\r\ny",     "=1+2"};
  std::vector<databaseRecord> records;
  for (size_t i = 0; i < texts.size(); ++i) {
    databaseRecord r;
    r.ID = "r" + std::to_string(i);
    r.Values = {{"title", texts[i]}, {"tags", core::Json::array({texts[i], "z"})}};
    records.push_back(std::move(r));
  }
  auto got = exportDatabaseRecords(records, {"title", "tags"}, "csv", ExportDatabase());
  ASSERT_TRUE(got);
  tarnwick::testing::TempDir tmp;
  tarnwick::testing::WriteFile(tmp / "export.csv", got->content);
  core::ProcessOptions opts;
  // Opening with newline='' stops Python from translating line breaks, so "x\r\ny" comes back as
  // written. json.dumps escapes non-ASCII text by default, which keeps the output independent of
  // the locale.
  opts.argv = {python->string(), "-c",
               "import csv, json, sys\n"
               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
               "    print(json.dumps(list(csv.reader(f))))\n",
               (tmp / "export.csv").string()};
  opts.output = core::ProcessOptions::Output::kSeparate;
  auto run = core::RunProcess(opts);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->error_output;
  auto rows = core::ParseJSON(run->output);
  ASSERT_TRUE(rows) << run->output;
  ASSERT_EQ(rows->size(), texts.size() + 1);
  EXPECT_EQ((*rows)[0], core::Json::array({"名称", "标签"}));
  for (size_t i = 0; i < texts.size(); ++i) {
    // List items are joined with ", ", so the empty text gives ", z". Row 0 is the header, hence
    // the shift by one.
    EXPECT_EQ((*rows)[i + 1], core::Json::array({texts[i], texts[i] + ", z"})) << i;
  }
}

}  // namespace
}  // namespace tarnwick::database
