#include "api/shell/workspace_bootstrap.h"

#include "api/documents/notebooks.h"
#include "api/documents/workspace_names.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/recent.h"
#include "filesys/tags.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::api {

namespace {

// The base revision as text: a string as sent, a number in its shortest form, absent or
// null empty, anything else a text no revision can equal.
std::string baseRevisionText(const core::Json& body) {
  auto it = body.find("baseRevision");
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return std::string(core::TrimSpace(it->get<std::string>()));
  if (it->is_number()) return core::EncodeJSON(*it);
  return "invalid";
}

core::OrderedJson settingsReply(bool ok, const filesys::WorkspaceSettings& s, const std::string& revision) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = ok;
  if (!ok) {
    j["code"] = filesys::kWorkspaceSettingsConflict;
    j["error"] = "workspace settings changed on server";
  }
  j["settings"] = filesys::WorkspaceSettingsToJSON(s);
  j["revision"] = revision;
  return j;
}

}  // namespace

namespace {

// The keys after "tree", read after it in the reply's order.
core::OrderedJson bootstrapRest() {
  core::OrderedJson recent = core::OrderedJson::array();
  if (auto docs = filesys::LoadVisibleRecentDocs()) {
    for (const filesys::RecentDoc& d : *docs) recent.push_back(filesys::RecentDocToJSON(d));
  }
  core::OrderedJson tags = filesys::TagsToJSON(filesys::ListTags());
  const filesys::WorkspaceSettingsWithRevision settings = filesys::LoadWorkspaceSettingsWithRevision();

  core::OrderedJson body = core::OrderedJson::object();
  body["recent"] = std::move(recent);
  body["tags"] = std::move(tags);
  body["settings"] = filesys::WorkspaceSettingsToJSON(settings.Settings);
  body["settingsRevision"] = settings.Revision;
  body["dataDir"] = filesys::DataDir().string();
  body["backupDir"] = filesys::WorkspaceBackupDir();
  body["blockTypes"] = core::OrderedJson::array();
  return body;
}

}  // namespace

core::OrderedJson workspaceBootstrapBody() {
  repairDuplicateWorkspaceSiblingNames();
  core::OrderedJson body = documentTreeReply();  // "ok" and "tree"
  core::OrderedJson rest = bootstrapRest();
  for (auto& [key, value] : rest.items()) body[key] = std::move(value);
  return body;
}

std::string workspaceBootstrapReplyText() {
  repairDuplicateWorkspaceSiblingNames();
  const auto tree = filesys::EncodedDocumentTree();
  return replyWithEncodedTree(*tree, bootstrapRest());
}

void handleWorkspaceBootstrap(http::Context& c) {
  c.String(200, "application/json; charset=utf-8", workspaceBootstrapReplyText());
}

void handleWorkspaceSettingsPut(http::Context& c) {
  auto body = c.BindJSON();
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().message));
    return;
  }
  if (!body->is_object()) {
    c.JSON(400, http::ErrorBody("json: cannot unmarshal into a settings body"));
    return;
  }
  core::Json raw = core::Json::object();
  if (auto it = body->find("settings"); it != body->end() && !it->is_null()) raw = *it;
  auto settings = filesys::WorkspaceSettingsFromJSON(raw);
  if (!settings) {
    c.JSON(400, http::ErrorBody(settings.error().message));
    return;
  }
  // The comparison and the save happen under the settings store's one lock, so two
  // saves from the same base cannot both succeed.
  auto saved = filesys::SaveWorkspaceSettingsIfRevision(baseRevisionText(*body), std::move(*settings));
  if (!saved) {
    c.JSON(500, http::ErrorBody(saved.error().message));
    return;
  }
  c.JSON(saved->Conflict ? 409 : 200, settingsReply(!saved->Conflict, saved->Settings, saved->Revision));
}

}  // namespace tarnwick::api
