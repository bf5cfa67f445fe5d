// The package benchmarks' workspace: its sizes, and `n` documents of five short
// paragraphs each, ids "doc-100000" on, written without history.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/resource_files.h"
#include "index/resources.h"
#include "index/workspace_index.h"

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

// A fresh data directory "<prefix>XXXXXX/data" in the temporary folder with its index and
// card store, flushes of atomic writes off while the benchmark fills it; removed at the end.
struct PackageBenchDataDir {
  explicit PackageBenchDataDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data()) != nullptr ? std::filesystem::path(tmpl) : std::filesystem::path();
    filesys::SetDataDirForTest(dir / "data");
    filesys::InitDataDir();
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    (void)index::InitIndex();
    (void)cards::InitCardStore();
  }
  ~PackageBenchDataDir() {
    index::CloseIndex();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

// A PDF of the library: its stored file starts with `head` and is grown to `size` bytes
// by a hole (no disk, reads as fast as the page cache allows), with its catalogue row.
inline void addPackageBenchPDF(const std::string& id, const std::string& head, uint64_t size) {
  std::istringstream in(head);
  auto saved = filesys::SaveResourceFile("pdf", id, "book.pdf", in);
  if (!saved) return;
  const std::filesystem::path path = filesys::GetResourcePath("pdf", saved->FileName);
  (void)::truncate(path.c_str(), static_cast<off_t>(size));
  index::Resource r;
  r.ID = id;
  r.Kind = "pdf";
  r.Name = r.OriginalName = "book.pdf";
  r.FileName = saved->FileName;
  r.Size = static_cast<int64_t>(size);
  (void)index::CreateResource(r);
}

}  // namespace tarnwick::bench
