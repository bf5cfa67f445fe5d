// What the benchmarks over a workspace index share: a paragraph block, and a main that
// closes the index before the process ends (its threads would otherwise outlive main).
#pragma once

#include <benchmark/benchmark.h>

#include <string>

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

inline int RunThenCloseIndex(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  index::CloseIndex();
  return 0;
}

}  // namespace tarnwick::bench
