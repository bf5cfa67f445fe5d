/*
 * Turns database records into one text: CSV, a Markdown table or indented JSON. The entry point
 * resolves the column ids to labels once, then hands records, ids and labels to one writer, which
 * finds each cell by its id and uses the label only in the header or as the JSON member name. CSV
 * and Markdown share one conversion of values to plain text; JSON writes the stored values
 * themselves, so it alone has an encoding error to pass on. Labels and columns are parallel lists
 * and must keep the same length and order.
 */
#include "database/record_export.h"

#include <map>

#include "core/json_splice.h"
#include "core/unicode.h"
#include "database/values.h"

namespace tarnwick::database {

namespace {

// One label per column, in column order, as the writers index both lists with the same number.
// With a field "f1" named "Status", the columns "f1", "f9" give "Status", "f9": an id with no
// field, or a field with no name, keeps the id.
std::vector<std::string> columnLabels(const std::vector<std::string>& columns, const databaseConfig& database) {
  std::vector<std::string> labels;
  labels.reserve(columns.size());
  for (const std::string& column : columns) {
    std::string label = column;
    for (const databaseFieldConfig& f : database.Fields) {
      if (f.ID == column) {
        if (!f.Name.empty()) label = f.Name;
        break;
      }
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// Records are alike in size: room for all of them, guessed once the first is written, spares
// the copies a text growing by doubling makes (they were most of a large export's time).
void reserveForAll(std::string& out, size_t records) { out.reserve(out.size() * (records + records / 4 + 1)); }

// The pointer refers into the record, so it must not outlive it. Null means the key is missing; a
// stored JSON null gives a pointer to that null.
const core::Json* valueOf(const databaseRecord& r, const std::string& column) {
  if (!r.Values.is_object()) return nullptr;
  auto it = r.Values.find(column);
  return it == r.Values.end() ? nullptr : &*it;
}

std::string exportText(const databaseRecord& r, const std::string& column) {
  const core::Json* v = valueOf(r, column);
  return v == nullptr ? std::string() : formatDatabaseExportValue(*v);
}

std::string csvOf(const std::vector<databaseRecord>& records, const std::vector<std::string>& columns,
                  const std::vector<std::string>& labels) {
  std::string out;
  auto row = [&](auto&& cell) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendCSVField(out, cell(i));
    }
    out.push_back('\n');
  };
  // The header goes out before the loop, so an export of no records still has its label row.
  row([&](size_t i) { return labels[i]; });
  for (const databaseRecord& r : records) {
    row([&](size_t i) { return exportText(r, columns[i]); });
    // The size here covers the header and the first row: 200 bytes with 10 records reserve 200 *
    // (10 + 2 + 1) = 2600.
    if (&r == &records.front()) reserveForAll(out, records.size());
  }
  return out;
}

std::string markdownOf(const std::vector<databaseRecord>& records, const std::vector<std::string>& columns,
                       const std::vector<std::string>& labels) {
  std::string out = "|";
  for (const std::string& label : labels) out += " " + escapeMarkdownCell(label) + " |";
  out += "\n|";
  for (size_t i = 0; i < columns.size(); ++i) out += " --- |";
  out += "\n";
  for (const databaseRecord& r : records) {
    out += "|";
    for (const std::string& column : columns) {
      out += ' ';
      out += escapeMarkdownCell(exportText(r, column));
      out += " |";
    }
    out += '\n';
    if (&r == &records.front()) reserveForAll(out, records.size());
  }
  return out;
}

// The indented JSON of the records, written member by member: the members' order is the
// same for every record (labels in byte order, "id" among them, the later of two equal
// labels winning), so it is worked out once and no JSON value of the whole list is built.
core::Result<std::string> jsonOf(const std::vector<databaseRecord>& records, const std::vector<std::string>& columns,
                                 const std::vector<std::string>& labels) {
  if (records.empty()) return std::string("[]");
  std::map<std::string, int> members{{"id", -1}};  // label -> column, -1 for the record id
  // Labels "b", "a", "b" end as a -> 1, b -> 2, id -> -1. A column labelled "id" replaces the -1,
  // and its value is then written in place of the record id.
  for (size_t i = 0; i < labels.size(); ++i) members[labels[i]] = static_cast<int>(i);
  std::string out = "[";
  for (size_t k = 0; k < records.size(); ++k) {
    const databaseRecord& r = records[k];
    if (k > 0) out.push_back(',');
    core::AppendJSONIndentNewline(out, 1);
    out.push_back('{');
    bool first = true;
    for (const auto& [label, column] : members) {
      if (!first) out.push_back(',');
      first = false;
      core::AppendJSONIndentNewline(out, 2);
      core::AppendJSONString(out, label);
      out += ": ";
      // The sign is tested before indexing, since -1 is no valid column. Both the record id and a
      // missing value leave `v` null, so the branches below must ask for the id first.
      const core::Json* v = column < 0 ? nullptr : valueOf(r, columns[column]);
      if (column < 0) {
        core::AppendJSONString(out, r.ID);
      } else if (v == nullptr) {
        out += "null";
      } else if (auto st = core::TryAppendJSONIndentAt(out, *v, 2); !st) {
        return core::Fail(st.error());
      }
    }
    core::AppendJSONIndentNewline(out, 1);
    out.push_back('}');
    if (k == 0) reserveForAll(out, records.size());
  }
  core::AppendJSONIndentNewline(out, 0);
  out.push_back(']');
  return out;
}

}  // namespace

void appendCSVField(std::string& out, std::string_view field) {
  // A field that is exactly \. is quoted because PostgreSQL's COPY reads it bare as the end of the
  // data. Leading white space is quoted too; an empty field stays bare. Example: a"b becomes
  // "a""b".
  bool quote = field == "\\.";
  if (!quote && !field.empty()) {
    size_t len = 0;
    quote = core::IsSpace(core::DecodeRune(field, 0, &len));
  }
  if (!quote) quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string formatDatabaseExportValue(const core::Json& value) {
  if (value.is_null()) return {};
  if (value.is_array()) {
    // Texts are joined as they stand only when every element is one, since get_ref needs a string;
    // a mixed list sends each element through plainText. An empty list gives empty text.
    const bool all_texts = std::all_of(value.begin(), value.end(), [](const core::Json& e) { return e.is_string(); });
    std::string out;
    bool first = true;
    for (const core::Json& e : value) {
      if (!first) out += ", ";
      first = false;
      out += all_texts ? e.get_ref<const std::string&>() : plainText(e);
    }
    return out;
  }
  return plainText(value);
}

std::string escapeMarkdownCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

core::Result<databaseExport> exportDatabaseRecords(const std::vector<databaseRecord>& records,
                                                   const std::vector<std::string>& columns, std::string_view format,
                                                   const databaseConfig& database) {
  const std::vector<std::string> labels = columnLabels(columns, database);
  if (format == "csv") return databaseExport{csvOf(records, columns, labels), "text/csv", "csv"};
  if (format == "markdown") return databaseExport{markdownOf(records, columns, labels), "text/markdown", "md"};
  if (format == "json") {
    auto text = jsonOf(records, columns, labels);
    if (!text) return core::Fail(core::Wrap(text.error(), "encode json export"));
    return databaseExport{std::move(*text), "application/json", "json"};
  }
  return core::Fail("unsupported export format", std::string(core::kInvalid));
}

}  // namespace tarnwick::database
