/*
 * Answers the HTTP routes of the resource library by combining index rows, stored files and the
 * trash. Handlers that change a resource refuse bad input first, then change the store, publish a
 * workspace event and reply, so an event is sent just for a change that succeeded. Upload, rename
 * and move choose a sibling name and write it while holding workspaceNamingMutex(), which keeps
 * two of these requests from settling on the same name. The file route picks the content type from
 * the row's kind, not from the type recorded at upload.
 */
#include "api/resources/resources.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/resources/pdf_state_transaction.h"
#include "api/resources/resource_file_repair.h"
#include "api/resources/resource_trash.h"
#include "api/shell/workspace_events.h"
#include "api/documents/workspace_names.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/logged_ops.h"
#include "filesys/resource_files.h"
#include "filesys/safe_id.h"
#include "http/multipart.h"
#include "http/static_files.h"
#include "index/folders.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

std::string resourceURL(const std::string& id) { return "/api/resources/" + id + "/file"; }

core::OrderedJson okWith(const char* key, core::OrderedJson value) {
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply[key] = std::move(value);
  return reply;
}

// Takes the row by value because it fills in URL, which follows from the id alone, just for the
// reply; the caller's row stays as it was.
core::OrderedJson resourceReply(index::Resource r) {
  r.URL = resourceURL(r.ID);
  return okWith("resource", index::ToJSON(r));
}

// The string fields of a request object, in order; false after answering 400.
bool bindStrings(http::Context& c, const core::Json& body,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Outputs are filled one by one, so when a later field fails the earlier ones already hold their
  // new values. Callers must return at once on false, since the reply has been written.
  for (auto [key, out] : fields) {
    auto v = http::StringField(body, key);
    if (!v) {
      c.JSON(400, http::ErrorBody(v.error().message));
      return false;
    }
    *out = std::move(*v);
  }
  return true;
}

// Returns void so that a void handler can answer and leave with a single return statement.
void answerError(http::Context& c, int status, const core::Error& err) {
  c.JSON(status, http::ErrorBody(err.message));
}

// The extension of a file name: from its last "." after the last separator, lower-cased.
std::string lowerExtension(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  // A dot before the last separator belongs to a directory: "v1.2/notes" has no extension, while
  // "v1.2/Notes.PDF" gives ".pdf".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return core::ToLower(name.substr(dot));
}

// The first reading state of a new PDF, as its core file. A failure is logged by the
// store's wrapper and does not stop the upload: the state loader starts from the row when
// no core file is stored. (The outline cache is made on the first document request.)
void prepareUploadedPDF(const core::Context& ctx, const index::Resource& row) {
  (void)filesys::SavePDFCoreStateWithContext(ctx, pdfStateFromResource(row));
}

// What the file route may claim a stored file is. The uploader's content type is not
// trusted: an HTML or SVG file named ".pdf" would otherwise run script on this origin.
struct servedType {
  std::string content_type;
  bool attachment = false;
};

// Only "pdf" and "ppt" rows may open inline. Any other kind becomes a plain byte download, so a
// kind added elsewhere stays a download until it gets a case here.
servedType servedTypeOf(const index::Resource& r) {
  if (r.Kind == "pdf") return {"application/pdf", false};
  if (r.Kind == "ppt") {
    const std::string type = http::MimeTypeByExtension(r.FileName);
    // The two fragments cover the old and the XML-based PowerPoint types. A file name that maps to
    // anything else falls back to the fixed PowerPoint type below, so a "ppt" row is never served
    // as, say, HTML.
    if (type.find("powerpoint") != std::string::npos || type.find("presentationml") != std::string::npos) {
      return {type, false};
    }
    return {"application/vnd.ms-powerpoint", false};
  }
  return {"application/octet-stream", true};
}

}  // namespace

std::optional<index::Resource> getResourceOrFail(http::Context& c) {
  const std::string id = c.req.Param("id");
  // The id is checked before the index is asked. A refused id and a lookup that yields nothing
  // share one 404, so the client cannot tell them apart.
  if (filesys::IsSafeResourceID(id)) {
    if (auto row = index::GetResource(id)) return std::move(*row);
  }
  c.JSON(404, http::ErrorBody("resource not found"));
  return std::nullopt;
}

std::string normalizeUploadKind(std::string_view form_kind, std::string_view file_name) {
  const std::string kind = core::TrimLower(form_kind);
  const std::string ext = lowerExtension(file_name);
  const bool pdf = ext == ".pdf", slides = ext == ".ppt" || ext == ".pptx";
  // The extension must agree with the form's kind, or stand alone when the kind is blank: kind ""
  // with "Deck.PPTX" gives "ppt", but kind "pdf" with "Deck.PPTX" gives an empty result. The
  // file's content is not looked at.
  if ((kind == "pdf" || kind.empty()) && pdf) return "pdf";
  if ((kind == "ppt" || kind == "pptx" || kind.empty()) && slides) return "ppt";
  return {};
}

void handleResourceList(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string kind = core::TrimLower(c.req.Query("kind"));
  // Runs before the rows are read, so names it changes already show in this reply.
  repairDuplicateWorkspaceSiblingNames();
  auto rows = index::ListResources(kind);
  if (!rows) return answerError(c, 500, rows.error());
  // Written straight out: a tree of thousands of records costs more than reading them.
  std::string body = R"({"ok":true,"resources":[)";
  // 400 bytes a row is a size estimate to cut down on regrowth, not a limit; longer rows still
  // fit.
  body.reserve(rows->size() * 400);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    index::Resource& r = (*rows)[i];
    r.URL = resourceURL(r.ID);
    if (i > 0) body += ',';
    index::AppendJSON(body, r);
  }
  body += "]}";
  observability::Info(c.ctx, "resource", "file.resource.list", "finish",
                      {{"resourceType", core::Json("resource")},
                       {"resourceId", core::Json(kind)},
                       {"kind", core::Json(kind)},
                       {"count", core::Json(rows->size())},
                       {"durationMs", std::chrono::steady_clock::now() - start},
                       {"success", core::Json(true)}},
                      "列出资源成功");
  c.String(200, "application/json; charset=utf-8", body);
}

void handleResourceUpload(http::Context& c) {
  auto form = http::ParseMultipartForm(c.req);
  // A form that cannot be parsed and a form without a "file" part both end in the same 400.
  const http::MultipartPart* part = form ? form->File("file") : nullptr;
  if (!part) return c.JSON(400, http::ErrorBody("file required"));
  const std::string kind = normalizeUploadKind(form->Value("kind"), part->filename);
  if (kind.empty()) return c.JSON(400, http::ErrorBody("unsupported resource type"));

  // Made before anything is stored, because the saved file and its index row must carry the same
  // id.
  const std::string id = core::GenerateID();
  core::Result<filesys::StoredResourceFile> stored;
  // The part's bytes are either in a file on disk or in memory. Both are handed over as a stream,
  // so a spooled upload is not first read into a string here.
  if (part->IsSpooled()) {
    std::ifstream in(part->file, std::ios::binary);
    stored = filesys::SaveResourceFileWithContext(c.ctx, kind, id, part->filename, in);
  } else {
    std::istringstream in(part->data);
    stored = filesys::SaveResourceFileWithContext(c.ctx, kind, id, part->filename, in);
  }
  if (!stored) return answerError(c, 500, stored.error());

  index::Resource row;
  row.ID = id;
  row.Kind = kind;
  row.SourceKind = index::normalizeResourceSourceKind(form->Value("sourceKind"));
  row.OriginalName = part->filename;
  row.FileName = stored->FileName;
  // Recorded for information; servedTypeOf does not read it when the file is sent.
  row.ContentType = part->content_type.empty() ? http::MimeTypeByExtension(part->filename) : part->content_type;
  row.Size = stored->Size;
  row.DocID = form->Value("docId");
  row.FolderID = form->Value("folderId");
  core::Result<index::Resource> created;
  {
    // The lock must span both the choice of name and the insert. If it were released between them,
    // two uploads of "a.pdf" into one folder could both be given the same free name. The file is
    // saved before this, so slow writes do not hold up other naming.
    std::lock_guard naming(workspaceNamingMutex());
    row.Name = allocateUniqueWorkspaceSiblingNameLocked(row.FolderID, part->filename, "", "");
    created = index::CreateResourceWithContext(c.ctx, row);
  }
  // The file is already on disk at this point, so without this removal a failed insert would leave
  // it with no row. The outcome of the removal is dropped, and the client gets the insert error.
  if (!created) {
    (void)filesys::DeleteResourceFileWithContext(c.ctx, kind, stored->FileName);
    return answerError(c, 500, created.error());
  }
  if (created->Kind == "pdf") prepareUploadedPDF(c.ctx, *created);
  publish("resource-created", created->ID, created->Name);
  c.JSON(200, resourceReply(*created));
}

void handleResourceFile(http::Context& c) {
  auto row = getResourceOrFail(c);
  if (!row) return;
  // The call gets a pointer to the row and may change it, so the type, headers and path are all
  // taken from the row afterwards.
  if (!ensureResourceFileAvailable(c.ctx, &*row)) {
    return respondResourceFileMissing(c, "资源原文件缺失，无法打开");
  }
  const servedType type = servedTypeOf(*row);
  // Headers have to be set before ServeContent starts the reply.
  auto& h = c.w.Header();
  h.Set("Content-Type", type.content_type);
  h.Set("X-Content-Type-Options", "nosniff");
  if (type.attachment) {
    h.Set("Content-Disposition",
          "attachment; filename=\"" + filesys::sanitizeResourceName(row->FileName) + "\"");
  }
  if (row->Kind == "pdf") {
    h.Set("Cache-Control", "no-store");
    h.Set("Accept-Ranges", "bytes");
  }
  http::ServeContent(c, filesys::GetResourcePath(row->Kind, row->FileName));
}

void handleResourceUpdate(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string name;
  if (!bindStrings(c, *body, {{"name", &name}})) return;
  // Checked before the row is looked up, so an empty name answers 400 even when the id is unknown.
  if (name.empty()) return c.JSON(400, http::ErrorBody("name required"));
  auto row = getResourceOrFail(c);
  if (!row) return;
  // Held until the reply is written, so no other item takes the name meanwhile.
  std::lock_guard naming(workspaceNamingMutex());
  // Passing the row's own kind and id lets the allocator tell this item from its siblings.
  const std::string unique = allocateUniqueWorkspaceSiblingNameLocked(row->FolderID, name, "resource", row->ID);
  auto renamed = index::RenameResource(row->ID, unique);
  if (!renamed) return answerError(c, 500, renamed.error());
  publish("resource-updated", renamed->ID, renamed->Name);
  c.JSON(200, resourceReply(*renamed));
}

void handleResourceMove(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string folder;
  if (!bindStrings(c, *body, {{"folderId", &folder}})) return;
  auto row = getResourceOrFail(c);
  if (!row) return;
  std::lock_guard naming(workspaceNamingMutex());
  const std::string unique = allocateUniqueWorkspaceSiblingNameLocked(folder, row->Name, "resource", row->ID);
  // The name is checked against the target folder. If it is free there, unique equals the current
  // name and both the rename and its undo are skipped.
  const bool renamed = unique != row->Name;
  if (renamed) {
    if (auto st = index::RenameResource(row->ID, unique); !st) return answerError(c, 500, st.error());
  }
  // Rename and move are two separate writes. When the second fails, the old name is put back,
  // still under the naming lock, so the item does not stay in its old folder under a name chosen
  // for the new one. That undo is best effort.
  if (auto st = index::MoveResourceToFolder(row->ID, folder); !st) {
    if (renamed) (void)index::RenameResource(row->ID, row->Name);
    return answerError(c, 500, st.error());
  }
  publish("resource-moved", row->ID);
  // The reply carries the name because it may differ from the one the client knows.
  c.JSON(200, okWith("name", unique));
}

void handleResourceDelete(http::Context& c) {
  const std::string id = c.req.Param("id");
  // The || stops at the first failure, so an id that fails the check never reaches the trash call.
  // A false result from the trash is answered as 404 too.
  if (!filesys::IsSafeResourceID(id) || !trashResourceWithEntry(id)) {
    return c.JSON(404, http::ErrorBody("resource not found"));
  }
  publish("resource-deleted", id);
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

void handleFolderList(http::Context& c) {
  auto folders = index::ListFolders(core::TrimLower(c.req.Query("kind")));
  if (!folders) return answerError(c, 500, folders.error());
  core::OrderedJson list = core::OrderedJson::array();
  for (const index::Folder& f : *folders) list.push_back(index::ToJSON(f));
  c.JSON(200, okWith("folders", std::move(list)));
}

void handleFolderCreate(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  index::Folder f;
  if (!bindStrings(c, *body, {{"name", &f.Name}, {"parentId", &f.ParentID}, {"kind", &f.Kind}})) return;
  auto created = index::CreateFolder(f);
  if (!created) return answerError(c, 500, created.error());
  // Built from the folder CreateFolder returns, not from the request's three fields, so the client
  // sees what was stored.
  c.JSON(200, okWith("folder", index::ToJSON(*created)));
}

void handleFolderUpdate(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string name;
  if (!bindStrings(c, *body, {{"name", &name}})) return;
  auto updated = index::UpdateFolder(c.req.Param("id"), name);
  if (!updated) return answerError(c, 500, updated.error());
  c.JSON(200, okWith("folder", index::ToJSON(*updated)));
}

void handleFolderDelete(http::Context& c) {
  const std::string id = c.req.Param("id");
  // The mode is only trimmed and lower-cased here; what it means, and whether it is valid, is left
  // to trashFolderWithMode.
  if (auto st = trashFolderWithMode(id, core::TrimLower(c.req.Query("mode"))); !st) {
    return answerError(c, 500, st.error());
  }
  publish("folder-deleted", id);
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

}  // namespace tarnwick::api
