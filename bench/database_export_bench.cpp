// Export of a database's records: 10,000 records of the default database's 33 fields in
// each format, the values of the kinds records carry (texts, lists, numbers, booleans,
// dates, objects).
#include <benchmark/benchmark.h>

#include "database/default_database.h"
#include "database/record_export.h"

namespace {

using namespace tarnwick;

// The input shared by the three formats. Both columns and each record's Values are keyed by field
// ID, so a column finds its value by that ID.
struct exportInput {
  database::databaseConfig db;
  std::vector<database::databaseRecord> records;
  std::vector<std::string> columns;
};

// Built on the first call and kept for the process: the heap object is never deleted, so no
// destructor runs at exit. BM_Export calls this before its loop, which keeps the building out of
// the timings.
const exportInput& Input() {
  static const exportInput* input = [] {
    auto* in = new exportInput();
    in->db = database::defaultDatabaseConfig();
    for (const auto& f : in->db.Fields) in->columns.push_back(f.ID);
    for (int i = 0; i < 10000; ++i) {
      database::databaseRecord r;
      r.ID = "20261217120000-" + std::to_string(1000000 + i);
      int k = 0;
      for (const auto& f : in->db.Fields) {
        core::Json v;
        // The kind follows the field's position, not its declared type. With 33 fields, cases 0 to
        // 2 come up six times per record and the others five.
        switch (k++ % 6) {
          // Commas, quotes, a pipe, a line break and a tag make the CSV, JSON and Markdown writers
          // do their escaping.
          case 0: v = "Title " + std::to_string(i) + ", with \"quotes\" | and\nbreaks <b>"; break;
          case 1: v = core::Json::array({"tag-a", "tag-b", "tag-" + std::to_string(i % 50)}); break;
          case 2: v = i * 1.5 + 1e6; break;
          case 3: v = (i % 2) == 0; break;
          case 4: v = "2026-12-17T12:00:00+08:00"; break;
          default: v = {{"id", "doc-" + std::to_string(i)}, {"title", "Linked & <cited>"}}; break;
        }
        r.Values[f.ID] = std::move(v);
      }
      in->records.push_back(std::move(r));
    }
    return in;
  }();
  return *input;
}

void BM_Export(benchmark::State& state, const char* format) {
  const exportInput& in = Input();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = database::exportDatabaseRecords(in.records, in.columns, format, in.db);
    if (!out) state.SkipWithError(out.error().message.c_str());
    // SkipWithError doesn't leave the loop body, so a failed export still gets here and must not
    // be dereferenced.
    bytes = out ? out->content.size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_Export, csv, "csv")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_Export, json, "json")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_Export, markdown, "markdown")->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
