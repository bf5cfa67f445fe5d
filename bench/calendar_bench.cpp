// The calendar at 5,000 entries, 500 of them repeating (daily, weekly, workday, monthly and
// JSON rules, started up to four years back), each entry with a reminder:
// - BM_MonthRange: the items of one month as the range route builds its reply (state read,
//   expansion, pomodoro sessions, JSON encoding); goal: under 50 ms.
// - BM_Patch: one entry's title patched as the patch route does it (read, base check,
//   write, reminders, relations, operation log, dirty mark, reply); goal: under 50 ms.
// - BM_MonthItemsUnencoded: the same items without the reply's encoding.
// - BM_StateRead: the read of the whole state with its reminders, as the state route makes
//   it; the range reads only the rows it can show or expand.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "api/calendar/calendar.h"
#include "calendar/repeat.h"
#include "calendar/store.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "index/event_bus.h"
#include "index/workspace_index.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kEntries = 5000;
constexpr int kRepeating = 500;

struct Calendar {
  Calendar() {
    dir = fs::temp_directory_path() / ("tarnwick-calendar-bench-" + core::RandomString(6));
    filesys::SetDataDirForTest(dir / "data");
    filesys::InitDataDir();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    if (!index::InitIndex()) std::abort();
    const char* rules[] = {"daily", "weekly", "workday", "monthly", R"({"freq":"weekly","byWeekday":[1,3,5]})"};
    std::vector<calendar::CalendarTask> tasks;
    for (int i = 0; i < kEntries; ++i) {
      calendar::CalendarTask t;
      t.ID = fmt::format("task-{:05}", i);
      t.Title = fmt::format("Entry {}", i);
      // Spread over 2026; the repeating ones start between 2022 and 2026.
      const bool repeats = i < kRepeating;
      t.Date = repeats ? fmt::format("{}-{:02}-{:02}", 2022 + i % 5, 1 + i % 12, 1 + i % 28)
                       : fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
      if (repeats) t.RepeatRule = rules[i % 5];
      t.Time = fmt::format("{:02}:{:02}", 8 + i % 10, (i % 4) * 15);
      t.Tags = {"work", fmt::format("t{}", i % 20)};
      t.ReminderOffsetMinutes = 10;
      t.OperationID = "fill-" + t.ID;
      tasks.push_back(std::move(t));
    }
    auto saved = calendar::SaveCalendarStateWithRevision(tasks, {}, std::nullopt);
    if (saved.Error) std::abort();
  }
  ~Calendar() {
    index::CloseIndex();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

Calendar& Shared() {
  static Calendar c;
  return c;
}

void BM_MonthRange(benchmark::State& state) {
  Shared();
  std::size_t bytes = 0, copies = 0;
  for (auto _ : state) {
    auto items = calendar::ListCalendarItems("2026-05-01", "2026-05-31", {});
    if (!items) std::abort();
    const std::string text = api::CalendarItemsReply(*items);
    bytes = text.size();
    copies = items->Occurrences.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = double(bytes);
  state.counters["copies"] = double(copies);
}

void BM_Patch(benchmark::State& state) {
  Shared();
  int round = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("task-{:05}", (round * 37) % kEntries);
    auto r = calendar::PatchCalendarTask(id, core::Json{{"title", fmt::format("Patched {}", round)}},
                                         "bench-" + core::RandomString(10), std::nullopt);
    if (!r.ok()) std::abort();
    (void)index::MarkDatabaseEntityDirty("", r.Task.ID, "calendarEvent", "calendar-update");
    benchmark::DoNotOptimize(core::EncodeJSON(calendar::ToJSON(r.Task)));
    ++round;
  }
}

void BM_MonthItemsUnencoded(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    auto items = calendar::ListCalendarItems("2026-05-01", "2026-05-31", {});
    if (!items) std::abort();
    benchmark::DoNotOptimize(items->Occurrences.size());
  }
}

void BM_StateRead(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    auto s = calendar::ListCalendarStateWithRevision();
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->Tasks.size());
  }
}

BENCHMARK(BM_MonthRange)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Patch)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MonthItemsUnencoded)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StateRead)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
