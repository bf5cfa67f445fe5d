// The main of a benchmark that drives the PDF engine: the executable doubles as the
// engine's own process, atomic writes skip their flushes, and the data directory is a
// scratch folder, set for the body and cleared after it.
#pragma once

#include <string_view>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfium/engine_process.h"
#include "support/temp_dir.h"

namespace tarnwick::bench {

template <class Body>
int runEngineBenchmark(int argc, char** argv, Body&& body) {
  if (argc > 1 && std::string_view(argv[1]) == pdfium::kEngineModeFlag) return pdfium::RunEngineProcess(argc, argv);
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  testing::TempDir dir;
  filesys::SetDataDirForTest(dir / "data");
  const int status = body(dir);
  filesys::SetDataDirForTest({});
  return status;
}

}  // namespace tarnwick::bench
