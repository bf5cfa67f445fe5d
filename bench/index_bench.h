// What the benchmarks over a workspace index share: a paragraph block, a folder of the run's
// own, and a main that closes the index before the process ends (its threads would
// otherwise outlive main).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/ids.h"

#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace tarnwick::bench {

inline model::Block Paragraph(const std::string& id, const std::string& text) {
  model::Block p;
  p.ID = id;
  p.Type = "paragraph";
  p.Content = model::TextContent(text);
  return p;
}

// A fresh folder in the temporary directory, named from `prefix`, removed when the process
// ends: a generated workspace can hold a gigabyte, and every run makes a new one.
inline std::filesystem::path FreshBenchDir(const std::string& prefix) {
  static std::mutex mu;
  static std::vector<std::filesystem::path> made;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / (prefix + core::RandomString(6));
  std::lock_guard hold(mu);
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : made) std::filesystem::remove_all(d, ec);
    });
  }
  made.push_back(dir);
  return dir;
}

inline int RunThenCloseIndex(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  index::CloseIndex();
  return 0;
}

}  // namespace tarnwick::bench
