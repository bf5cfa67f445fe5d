// The package benchmarks' workspace: its sizes, and `n` documents of five short
// paragraphs each, ids "doc-100000" on, written without history.
#pragma once

#include <cstdint>
#include <string>

#include "filesys/json_store.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace tarnwick::bench {

inline constexpr int kDocuments = 10000;
inline constexpr int kPDFs = 16;
inline constexpr uint64_t kPDFBytes = 128ull << 20;  // 16 x 128 MiB = 2 GiB

inline void writePackageBenchDocuments(int n) {
  for (int i = 0; i < n; ++i) {
    model::Block d;
    d.ID = "doc-" + std::to_string(100000 + i);
    d.Type = "doc";
    d.Properties = core::Json{{"title", "Document " + std::to_string(i)}};
    for (int b = 0; b < 5; ++b) {
      model::Block p;
      p.ID = d.ID + "-b" + std::to_string(b);
      p.Type = "paragraph";
      p.Content = model::TextContent("Paragraph " + std::to_string(b) + " of a document with some words in it.");
      d.Children.push_back(std::move(p));
    }
    (void)filesys::WriteDocumentWithoutHistory(d);
  }
}

}  // namespace tarnwick::bench
