/*
 * Turns Markdown text into a stored document and answers the import request. The handler reads the
 * body's fields through BodyReader, which collects a type error instead of throwing, and screens
 * the title before calling ImportMarkdownAsDoc. That function parses the text, picks a notebook,
 * and holds the workspace naming lock while it chooses a unique title and writes the document. The
 * handler announces the document only after the write has succeeded.
 */
#include "api/export_import.h"

#include <mutex>

#include "api/mojibake_guard.h"
#include "api/workspace_events.h"
#include "api/workspace_names.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "markdown/reader.h"
#include "model/normalize.h"

namespace tarnwick::api {

namespace {

// Gives an empty string when the properties are not an object or the title is not text, so get()
// is never asked for a wrong type.
std::string titleOf(const model::Block& doc) {
  if (!doc.Properties.is_object()) return {};
  auto it = doc.Properties.find("title");
  return it != doc.Properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body's fields of the expected kinds; a field of another kind is a binding error.
struct BodyReader {
  // Held by reference, so the parsed body must outlive the reader.
  const core::Json& body;
  std::string error;

  std::string Text(const char* key) {
    // A missing key and an explicit null both count as empty, not as an error.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) {
      fail(key, "a string");
      return {};
    }
    return it->get<std::string>();
  }
  bool Flag(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      fail(key, "a boolean");
      return false;
    }
    return it->get<bool>();
  }

 private:
  void fail(const char* key, const char* kind) {
    // The first mismatch is kept, so the caller can read every field and check once at the end.
    if (error.empty()) error = std::string(key) + " must be " + kind;
  }
};

}  // namespace

core::Result<model::Block> ImportMarkdownAsDoc(std::string_view markdown, std::string_view title,
                                               bool preserve_id,
                                               const std::vector<std::string>& notebook_ids) {
  auto parsed = markdown::ParseMarkdownToDoc(markdown, title, preserve_id);
  if (!parsed) return std::unexpected(parsed.error());
  model::Block doc = std::move(*parsed);
  if (!doc.Properties.is_object()) doc.Properties = model::EmptyProperties();

  std::string notebook(filesys::kDefaultNotebookID);
  if (!notebook_ids.empty()) {
    // Only the first id is considered, and it is taken only if a notebook record has it; otherwise
    // the default stays.
    for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
      if (r.ID == notebook_ids.front()) notebook = r.ID;
    }
  }
  doc.Properties["notebook"] = notebook;
  doc.Properties["imported"] = true;

  // Held from choosing the name until the document is stored under it.
  std::lock_guard naming(workspaceNamingMutex());
  // The parsed title is only a proposal; the stored one may differ to stay unique in the notebook.
  doc.Properties["title"] = allocateUniqueWorkspaceSiblingNameLocked(notebook, titleOf(doc), "", "");
  model::NormalizeDocument(&doc);
  if (auto st = filesys::writeDocument(doc, true, "save"); !st) {
    return std::unexpected(core::Wrap(st.error(), "write failed"));
  }
  return doc;
}

void handleImportMarkdown(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string markdown = in.Text("markdown");
  const std::string title = in.Text("title");
  const bool preserve_id = in.Flag("preserveId");
  const std::string notebook = in.Text("notebook");
  if (!in.error.empty()) {
    c.JSON(400, http::ErrorBody(in.error));
    return;
  }
  if (rejectLikelyPowerShellMojibake(c, {title})) return;

  auto doc = ImportMarkdownAsDoc(markdown, title, preserve_id, {notebook});
  if (!doc) {
    // Text the reader refuses is the client's fault; a failed write is ours.
    const std::string& text = doc.error().message;
    // The prefix is tested as well as the code, so a write failure that carries kInvalid is still
    // answered with 500.
    const bool refused = !text.starts_with("write failed") && doc.error().Has(core::kInvalid);
    c.JSON(refused ? 400 : 500, http::ErrorBody(text));
    return;
  }
  // Reads the title from the stored document, so listeners get the allocated name, not the
  // requested one.
  publish("document-imported", doc->ID, titleOf(*doc));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, reply);
}

}  // namespace tarnwick::api
