// Opens a data directory in the benchmark process as the backend does at start: the
// index and the card store of that directory, the read caches of the previous one gone.
#pragma once

#include <filesystem>

#include "cards/deck_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/workspace_index.h"

namespace tarnwick::bench {

inline void openDataDir(const std::filesystem::path& dir) {
  index::CloseIndex();
  filesys::DocumentCache().Clear();
  filesys::invalidatePDFStateReadCache("");
  filesys::SetDataDirForTest(dir);
  filesys::InitDataDir();
  (void)index::InitIndex();
  (void)cards::InitCardStore();
}

}  // namespace tarnwick::bench
