/*
 * Moves whole documents between the store and Markdown text. Export reads a document and hands it
 * to the Markdown writer. Import parses the text, swaps out block ids the workspace already uses,
 * picks a free name while holding the workspace naming mutex and writes the document file.
 * Replacing keeps the document's id and goes through the transaction queue as deletes, appends and
 * one attribute update, so other edits are checked against the same revision. The HTTP handlers at
 * the end only check the body, call these functions and turn errors into status codes.
 */
#include "api/exchange/export_import.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "api/shell/body_reader.h"
#include "api/shell/mojibake_guard.h"
#include "api/shell/workspace_events.h"
#include "api/documents/workspace_names.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/assets/asset_refs.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "index/document_queries.h"
#include "markdown/reader.h"
#include "markdown/writer.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/operation.h"
#include "model/property_buckets.h"
#include "model/transaction.h"
#include "runtimeflags/flags.h"
#include "transaction/committed_ops.h"
#include "transaction/worker.h"

namespace tarnwick::api {

namespace {

// Yields an empty string when the properties are not an object or the title is missing or not a
// string, so callers need no check of their own.
std::string titleOf(const model::Block& doc) {
  if (!doc.Properties.is_object()) return {};
  auto it = doc.Properties.find("title");
  return it != doc.Properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stamped on a replacement as the actor of its operations and the session of its transaction.
constexpr std::string_view kReplaceActor = "api-markdown";

// Walks depth first and leaves out the id of the block passed in: a document whose child A holds B
// and whose next child is C gives A, B, C. Blocks without an id add nothing, but their children
// are still visited.
void collectBlockIDs(const model::Block& b, std::vector<std::string>& out) {
  for (const model::Block& c : b.Children) {
    if (!c.ID.empty()) out.push_back(c.ID);
    collectBlockIDs(c, out);
  }
}

// The ids the workspace already uses among those of the imported document's blocks:
// blocks of other documents (the index's rows; the document files where the index cannot
// answer), documents, notebooks, and names directly under the data directory. The index
// and every lookup keep one owner per id, so a second owner would take them away from the
// first.
std::function<bool(const std::string&)> workspaceIDsInUse(const model::Block& doc) {
  std::vector<std::string> ids;
  collectBlockIDs(doc, ids);
  // Shared ownership lets the returned function outlive this call, and copies of it use one set
  // instead of duplicating it.
  auto held = std::make_shared<std::unordered_set<std::string>>();
  // A disabled index is turned into a failed lookup, so both cases take the same fallback through
  // the document files below.
  auto indexed = runtimeflags::DisableIndex() ? core::Result<std::unordered_set<std::string>>(core::Fail("index disabled"))
                                              : index::ListIndexedBlockIDsAmong(ids);
  const std::vector<std::string> documents = filesys::listStoredDocumentIDs();
  if (indexed) {
    *held = std::move(*indexed);
  } else {
    // The fallback reads the stored documents one by one, so only ids the import really carries
    // are kept; the set stays as small as the import however large the workspace is.
    const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    for (const std::string& id : documents) {
      auto stored = filesys::ReadDocumentShared(id);
      // A document that cannot be read adds no block ids here, but its own id still counts as
      // taken through the insert below.
      if (!stored) continue;
      std::vector<std::string> theirs;
      collectBlockIDs(**stored, theirs);
      for (std::string& b : theirs) {
        if (wanted.contains(b)) held->insert(std::move(b));
      }
    }
  }
  // Needed on both paths, since the lookups above gather block ids only and leave out the
  // documents' own.
  held->insert(documents.begin(), documents.end());
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) held->insert(r.ID);
  std::error_code ec;
  // The error code overloads keep a missing or unreadable directory from throwing: the loop ends
  // and the names gathered so far stay.
  for (std::filesystem::directory_iterator it(filesys::DataDir(), ec), end; !ec && it != end; it.increment(ec)) {
    held->insert(it->path().filename().string());
  }
  // Reserved folder names are refused even while no such entry exists in the data directory.
  return [held](const std::string& id) { return held->contains(id) || filesys::IsReservedDataFolderName(id); };
}

}  // namespace

core::Result<ExportedMarkdown> ExportDocToMarkdown(std::string_view doc_id, bool preserve_id) {
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return std::unexpected(core::Wrap(doc.error(), "document not found"));
  return ExportedMarkdown{markdown::DocToMarkdown(*doc, preserve_id), titleOf(*doc)};
}

std::string ExportAllToMarkdown(bool preserve_id) {
  std::string out;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    auto doc = filesys::ReadDocument(s.ID);
    // The listing and the read are separate steps, so a document that fails to load by now is left
    // out instead of failing the whole export.
    if (!doc) continue;
    out += "# " + titleOf(*doc) + "\n\n" + markdown::BlockToMarkdown(*doc, 0, preserve_id) + "\n\n---\n\n";
  }
  return out;
}

// Builds the new content completely before anything is queued, so a parse error or an early
// conflict leaves the stored document untouched.
core::Result<model::Block> ReplaceDocumentWithMarkdown(const core::Context& ctx,
                                                       std::string_view doc_id,
                                                       std::string_view markdown,
                                                       std::string_view title,
                                                       int64_t base_revision,
                                                       std::string_view operation_id) {
  const std::string id(doc_id);
  // Derived from the request so that a retry after a lost reply finds its committed
  // operations.
  std::string base(core::TrimSpace(operation_id));
  if (base.empty()) {
    // The same document, revision, title and text give the same key, and so the same operation
    // ids; a change in one of them makes it a new request. The hash is padded to sixteen hex
    // digits: 255 becomes 00000000000000ff.
    const std::string key = fmt::format("{}\n{}\n{}\n{}", id, base_revision, title, markdown);
    base = fmt::format("replace-markdown-{}-{:016x}", id, std::hash<std::string>{}(key));
  }
  auto stored = filesys::ReadDocument(id);
  if (!stored) return std::unexpected(core::Wrap(stored.error(), "document not found"));
  // The "-attrs" operation is in every replacement, even one between two empty documents, so it
  // alone shows that the request was committed. This must come before the revision check: a retry
  // still carries its old base revision and would be refused as a conflict once the first attempt
  // had moved the revision on.
  if (auto done = transaction::CommittedOperations().Lookup({base + "-attrs"}); done && done->Revisions.contains(id))
    return std::move(*stored);
  // Checked here as well as in the worker so that a stale edit queues nothing.
  if (base_revision != stored->Revision) {
    return core::Fail(fmt::format("revision conflict: doc={} base={} current={}", id,
                                  base_revision, stored->Revision),
                      "conflict");
  }

  const std::string_view trimmed = core::TrimSpace(title);
  auto parsed = markdown::ParseMarkdownToDoc(markdown, trimmed, false);
  if (!parsed) return std::unexpected(parsed.error());
  model::Block doc = std::move(*parsed);
  doc.ID = id;
  // The conditional produces a temporary, which this reference keeps alive to the end of the
  // function.
  const core::Json& old = stored->Properties.is_object() ? stored->Properties : core::Json::object();
  // Stored values overwrite what the parser set; a key the stored document lacks leaves the
  // parser's value alone.
  for (const char* key : {"created", "notebook", "icon", "tags"}) {
    if (auto it = old.find(key); it != old.end()) doc.Properties[key] = *it;
  }
  // With no title given, a stored title that is not blank wins over the parser's; otherwise the
  // parser's stays.
  if (trimmed.empty()) {
    auto it = old.find("title");
    if (it != old.end() && it->is_string() && !core::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      doc.Properties["title"] = *it;
    }
  }
  // Has to run before the operations are built, because they copy block ids, blocks and properties
  // out of this document.
  model::NormalizeDocument(&doc);

  const int64_t now = core::UnixMillis(core::Now());
  // Fills the fields all operations share. The copies into Type and ID come before the moves,
  // which leave their source strings unspecified.
  auto operation = [&](std::string action, std::string op_id, std::string target) {
    model::Operation op;
    op.OpID = std::move(op_id);
    op.ActorID = std::string(kReplaceActor);
    op.DocID = id;
    op.BaseRevision = base_revision;
    op.Timestamp = now;
    op.Type = action;
    op.Action = std::move(action);
    op.ID = target;
    op.TargetID = std::move(target);
    return op;
  };

  model::Transaction tx;
  tx.ID = core::GenerateID();
  tx.Session = std::string(kReplaceActor);
  tx.App = "api";
  tx.Timestamp = now;
  tx.DocID = id;
  // Old root blocks go first, then the new ones in text order, then the attributes. Stored roots a
  // and b replaced by a single c give delete a, delete b, append c, set_attrs.
  for (const model::Block& child : stored->Children) {
    tx.DoOperations.push_back(operation("delete", base + "-delete-" + child.ID, child.ID));
  }
  for (const model::Block& child : doc.Children) {
    model::Operation op = operation("append", base + "-append-" + child.ID, child.ID);
    op.ParentID = id;
    op.Block = model::CloneBlock(child);
    tx.DoOperations.push_back(std::move(op));
  }
  model::Operation attrs = operation("set_attrs", base + "-attrs", id);
  attrs.Attrs = model::MergePropertyBuckets(doc);
  tx.DoOperations.push_back(std::move(attrs));

  const model::TransactionResult result = transaction::EnqueueTransactionWithContext(ctx, std::move(tx));
  // Another edit can land between the check above and the worker's turn, so a conflict can still
  // come back here and gets the same code.
  if (!result.OK) {
    return core::Fail(fmt::format("write failed: {}", result.Error), result.Conflict ? "conflict" : "");
  }
  // Read again so that the caller sees what the engine stored, not the locally parsed copy.
  auto updated = filesys::ReadDocument(id);
  if (!updated) return std::unexpected(core::Wrap(updated.error(), "read updated document failed"));
  return std::move(*updated);
}

core::Result<model::Block> ImportMarkdownAsDoc(std::string_view markdown, std::string_view title,
                                               bool preserve_id,
                                               const std::vector<std::string>& notebook_ids) {
  // An exported document's title line comes back as its title, not as a heading.
  auto parsed = markdown::ParseMarkdownToDoc(markdown, title, preserve_id, markdown::TitleLine::kTitle);
  if (!parsed) return std::unexpected(parsed.error());
  model::Block doc = std::move(*parsed);
  if (!doc.Properties.is_object()) doc.Properties = model::EmptyProperties();
  // Only ids taken from the text can clash on purpose, so the workspace is searched just for this
  // case, before the document is written.
  if (preserve_id) model::ReplaceTakenBlockIDs(doc, workspaceIDsInUse(doc));

  std::string notebook(filesys::kDefaultNotebookID);
  // Only the first id counts, and one that matches no notebook record leaves the default in place.
  if (!notebook_ids.empty()) {
    for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
      if (r.ID == notebook_ids.front()) notebook = r.ID;
    }
  }
  doc.Properties["notebook"] = notebook;
  doc.Properties["imported"] = true;

  // Normalised ahead, so that the pass under the lock below finds little to do.
  model::NormalizeDocument(&doc);
  // Held from choosing the name until the document is readable under it (its whole-document
  // file); its block files, history and index rows, most of the writing, come after.
  std::unique_lock naming(workspaceNamingMutex());
  // The title is read after normalising, and the choice is written under the mutex so that no
  // other holder can take the same name meanwhile.
  doc.Properties["title"] = allocateUniqueWorkspaceSiblingNameLocked(notebook, titleOf(doc), "", "");
  model::NormalizeDocument(&doc);
  if (auto st = filesys::writeDocument(doc, true, "save", [&] { naming.unlock(); }); !st) {
    // A write that fails before its callback ran still holds the mutex; one that fails later does
    // not, and unlocking it twice would throw.
    if (naming.owns_lock()) naming.unlock();
    return std::unexpected(core::Wrap(st.error(), "write failed"));
  }
  return doc;
}

void handleExportMarkdown(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string doc_id = in.Text("docId");
  const bool preserve_id = in.Flag("preserveId");
  // The reader collects its complaint while the fields are read, so one check after the last field
  // covers them all.
  if (!in.error.empty()) {
    c.JSON(400, http::ErrorBody(in.error));
    return;
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  // No document id means the whole workspace; that reply carries no title.
  if (doc_id.empty()) {
    reply["markdown"] = ExportAllToMarkdown(preserve_id);
    c.JSON(200, reply);
    return;
  }
  auto exported = ExportDocToMarkdown(doc_id, preserve_id);
  if (!exported) {
    c.JSON(404, http::ErrorBody(exported.error().message));
    return;
  }
  reply["markdown"] = std::move(exported->markdown);
  reply["title"] = std::move(exported->title);
  c.JSON(200, reply);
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

  // The notebook goes in as a one-element list even when blank; a name matching no record falls
  // back to the default notebook.
  auto doc = ImportMarkdownAsDoc(markdown, title, preserve_id, {notebook});
  if (!doc) {
    // Text the reader refuses is the client's fault; a failed write is ours.
    const std::string& text = doc.error().message;
    // Both tests are needed, since a wrapped write error may itself carry the invalid code: "write
    // failed: ..." answers 500 whatever its code.
    const bool refused = !text.starts_with("write failed") && doc.error().Has(core::kInvalid);
    c.JSON(refused ? 400 : 500, http::ErrorBody(text));
    return;
  }
  // Announced only after the write succeeded, with the title as made unique and not as the client
  // sent it.
  publish("document-imported", doc->ID, titleOf(*doc));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, reply);
}

}  // namespace tarnwick::api
