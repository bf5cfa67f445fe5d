/*
 * Reads and changes the configured note and backup directories. A change passes through binding,
 * the environment lock, the configuration write and the creation of the directories, and the first
 * step that fails sends the reply and ends the request. Both routes answer with the state read
 * afresh from filesys, so a successful write returns what is then in force rather than an echo of
 * the request.
 */
#include "api/shell/storage_locations.h"

#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/storage_locations.h"

namespace tarnwick::api {

namespace {

core::OrderedJson okLocations(const filesys::StorageLocationState& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["locations"] = filesys::StorageLocationStateToJSON(s);
  return j;
}

// {"noteDirectory", "backupDirectory"}, both optional texts.
core::Result<filesys::StorageLocationConfig> bindLocations(const http::Context& c) {
  auto body = c.BindJSON();
  if (!body) return std::unexpected(body.error());
  filesys::StorageLocationConfig cfg;
  // A JSON null counts as an empty request: both texts stay empty.
  if (body->is_null()) return cfg;
  if (!body->is_object()) return core::Fail("storage locations must be an object", std::string(core::kInvalid));
  // Each key is paired with the field it fills; an absent or null key leaves its field empty, and
  // another type is refused with the key's name.
  for (auto [key, out] : {std::pair{"noteDirectory", &cfg.NoteDirectory},
                          std::pair{"backupDirectory", &cfg.BackupDirectory}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Fail(std::string("\"") + key + "\" must be a text", std::string(core::kInvalid));
    }
    *out = it->get<std::string>();
  }
  return cfg;
}

}  // namespace

void handleStorageLocationsGet(http::Context& c) {
  c.JSON(200, okLocations(filesys::CurrentStorageLocationState()));
}

void handleStorageLocationsPut(http::Context& c) {
  auto body = bindLocations(c);
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().text()));
    return;
  }
  const filesys::StorageLocationState state = filesys::CurrentStorageLocationState();
  // Checked after binding, so a malformed body gets 400 even where the directories are locked.
  if (state.ConfiguredByEnv) {
    c.JSON(403, http::ErrorBody("当前运行环境由环境变量锁定，不能在页面修改目录"));
    return;
  }
  // A blank choice keeps the configured note directory rather than writing an empty one.
  const std::string note = core::TrimSpace(body->NoteDirectory).empty() ? state.NoteDirectory
                                                                        : body->NoteDirectory;
  auto written = filesys::WriteStorageLocationConfig(note, body->BackupDirectory);
  if (!written) {
    // Only a permission error counts as the caller's 403; other write failures are 500.
    const int status = written.error().Has(filesys::kPermissionDenied) ? 403 : 500;
    c.JSON(status, http::ErrorBody("目录配置保存失败：" + written.error().text()));
    return;
  }
  if (auto st = filesys::MakeDirs(written->NoteDirectory, 0755); !st) {
    c.JSON(500, http::ErrorBody("笔记目录创建失败：" + st.error().text()));
    return;
  }
  // An empty backup directory is a valid choice, so nothing is created for it.
  if (!written->BackupDirectory.empty()) {
    if (auto st = filesys::MakeDirs(written->BackupDirectory, 0755); !st) {
      c.JSON(500, http::ErrorBody("备份目录创建失败：" + st.error().text()));
      return;
    }
  }
  c.JSON(200, okLocations(filesys::CurrentStorageLocationState()));
}

}  // namespace tarnwick::api
