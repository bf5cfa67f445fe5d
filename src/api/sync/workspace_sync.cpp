#include "api/sync/workspace_sync.h"

#include <mutex>

#include "api/shell/workspace_events.h"
#include "core/json_fields.h"
#include "filesys/workspace_settings.h"
#include "sync/strategy.h"

namespace tarnwick::api {

namespace {

// One sync at a time in the process: two runs on one workspace and remote would
// interleave their manifests, resume files and imports. A second request is answered at
// once instead of waiting behind a run that may take minutes.
std::mutex sync_running;

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

struct workspaceSyncRequest {
  filesys::SyncSettings Settings;
  std::string WebDAVPassword;
  std::string S3SecretKey;
};

core::Result<workspaceSyncRequest> readRequest(const core::Json& body) {
  workspaceSyncRequest r;
  if (const core::Json* s = core::FindKeyFold(body, "settings"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return core::Fail(core::WrongJSONType(*s, "settings", "object").error());
    // The sync section is read by the settings' own decoder, as the settings file is.
    auto decoded = filesys::WorkspaceSettingsFromJSON(core::Json{{"sync", *s}});
    if (!decoded) return core::Fail(decoded.error());
    r.Settings = std::move(decoded->Sync);
  }
  if (auto st = core::ReadText(body, "webdavPassword", r.WebDAVPassword); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(body, "s3SecretKey", r.S3SecretKey); !st) return core::Fail(st.error());
  return r;
}

}  // namespace

void handleWorkspaceSync(http::Context& c) {
  auto body = c.BindJSONObject();
  if (!body) return fail(c, 400, body.error().message);
  auto req = readRequest(*body);
  if (!req) return fail(c, 400, req.error().message);
  const filesys::SyncSettings settings = sync::normalizeWorkspaceSyncSettings(std::move(req->Settings));
  if (!settings.Enabled) return fail(c, 400, "同步未启用");
  auto store = sync::workspaceSyncStoreFromSettings(settings, req->WebDAVPassword, req->S3SecretKey);
  if (!store) return fail(c, 400, store.error().message);

  std::unique_lock lock(sync_running, std::try_to_lock);
  if (!lock.owns_lock()) return fail(c, 409, "已有同步正在进行");
  auto result = sync::runWorkspaceSync(c.ctx, **store, settings,
                                       [](std::string_view type, std::string_view id, std::string_view title) {
                                         publish(std::string(type), std::string(id), std::string(title));
                                       });
  lock.unlock();
  if (result) return c.JSON(200, sync::ToJSON(*result));
  const core::Error& e = result.error();
  int status = 502;
  if (sync::IsWorkspaceSyncRemoteNotFound(e)) {
    status = 404;
  } else if (sync::IsWorkspaceSyncCancelled(e) || c.ctx.Done()) {
    status = 499;
  }
  fail(c, status, e.message);
}

}  // namespace tarnwick::api
