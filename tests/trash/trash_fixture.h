// A fresh data directory per test with an empty trash, and small makers of entries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "filesys/fs_fixture.h"
#include "support/temp_dir.h"
#include "trash/files.h"
#include "trash/paths.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::trash::testing {

namespace fs = std::filesystem;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

class TrashTest : public filesys::testing::DataDirTest {
 protected:
  void TearDown() override {
    SetTrashRenameForTest(nullptr);
    SetTrashCopyHookForTest(nullptr);
    SetTrashCrashPointForTest(nullptr);
    DataDirTest::TearDown();
  }

  // Every file under trash/ with its bytes.
  std::map<std::string, std::string> Files() const { return filesys::testing::Snapshot(TrashDir()); }
};

inline TrashEntry Entry(std::string id, std::string kind, std::string title, std::string deleted_at,
                        std::string payload = "{}") {
  TrashEntry e;
  e.ID = std::move(id);
  e.Kind = std::move(kind);
  e.Title = std::move(title);
  e.SourceID = "src-" + e.ID;
  e.DeletedAt = std::move(deleted_at);
  e.Snapshot = std::move(payload);
  return e;
}

// The text with every "updatedAt" value of the index replaced by "T", for comparisons.
inline std::string WithoutIndexTime(std::string text) {
  const std::string key = "\"updatedAt\": \"";
  if (auto pos = text.find(key); pos != std::string::npos) {
    auto end = text.find('"', pos + key.size());
    text.replace(pos + key.size(), end - pos - key.size(), "T");
  }
  return text;
}

}  // namespace tarnwick::trash::testing
