/*
 * Gathers the whole workspace into one workspacePackageData. collectWorkspacePackageData fetches
 * the workspace's lasting ID, fills in the records, lists the asset files and builds the manifest
 * last, from data that is then complete. A failed resource listing, a cancelled context or a
 * missing ID ends the work with an error, while optional parts that fail to load, such as calendar
 * tasks or card decks, are left empty.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

#include "calendar/pomodoro.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/parallel.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/resource_files.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "package/hashes.h"
#include "package/workspace_package.h"
#include "pdfannot/state_store.h"

namespace tarnwick::package {

namespace fs = std::filesystem;

// The ID is kept in "storage/workspace-id" and created when that file is absent, cannot be opened
// or holds nothing but white space. Trimming drops the line break that the write below adds.
core::Result<std::string> ensureWorkspacePackageID() {
  const fs::path dir = filesys::DataDir() / "storage";
  const fs::path file = dir / "workspace-id";
  {
    // The enclosing block closes the stream before the file may be replaced below.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream stream;
      stream << in.rdbuf();
      const std::string text = stream.str();
      if (const std::string_view id = core::TrimSpace(text); !id.empty()) return std::string(id);
    }
  }
  std::string id = "workspace-" + core::GenerateID();
  if (auto st = core::CreateDirectories(dir, 0755); !st) return core::Fail(st.error());
  // A new ID is returned after it has been stored; if it were returned despite a failed write, the
  // next call would make up a different one for the same workspace.
  if (auto st = core::AtomicWriteFile(file, id + "\n", 0644); !st) return core::Fail(st.error());
  return id;
}

std::vector<std::string> collectWorkspacePackageAssetPaths() {
  std::vector<std::string> out;
  const fs::path root = filesys::DataDir();
  for (std::string_view folder : kAssetFolders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root / folder, fs::directory_options::skip_permission_denied, ec);
    // A folder that does not exist sets `ec` at construction, so the loop does not run. An error
    // during the walk ends this folder, keeps the paths found so far and moves on to the next
    // folder.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // A separate error code, so that a file whose type cannot be read is skipped without ending
      // the walk through `ec`.
      std::error_code sec;
      // Regular files only: a link would carry a file from outside the data directory.
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      // Paths are relative to the data directory and use forward slashes, the form isAssetEntry
      // matches and the archive uses for entry names.
      out.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Annotations come from the PDF state when it loads, so that the two agree, and from the index
// otherwise. The remaining parts load independently of each other, and one that fails stays unset.
// The properties must also be a JSON object to be taken.
void collectResourceState(workspacePackageResourceData& r) {
  const std::string& id = r.Resource.ID;
  // The state loads under a context of its own: a client gone must not leave a package
  // with some reading states missing.
  const core::Context own = core::Context::Background();
  if (auto state = pdfannot::loadPDFStateForResponse(own, r.Resource)) {
    r.Annotations = pdfannot::annotationsFromPDFState(*state);
    r.PDFState = std::move(*state);
  } else if (auto listed = index::ListPDFAnnotations(id)) {
    r.Annotations = std::move(*listed);
  }
  if (auto s = filesys::LoadPDFMindmapState(id)) r.PDFMindmapState = std::move(*s);
  if (auto s = filesys::LoadPDFOutlineState(id)) r.PDFOutlineState = std::move(*s);
  if (auto s = filesys::LoadPDFViewerState(id)) r.PDFViewerState = std::move(*s);
  if (auto s = filesys::LoadPDFProperties(id); s && s->is_object()) r.PDFProperties = std::move(*s);
  if (auto s = index::ListMindmaps(id)) r.Mindmaps = std::move(*s);
}

}  // namespace

core::Status collectWorkspacePackageRecords(const core::Context& ctx, bool include_pdf, workspacePackageData& data) {
  data.Notebooks = filesys::ListNotebookRecords();
  data.Settings = filesys::LoadWorkspaceSettings();

  // Every document, the hidden ones too: a package is the whole workspace.
  // Documents are independent files, read a few at a time; the read cache and the
  // document locks guard themselves.
  const std::vector<filesys::DocumentSummary> all = filesys::ListAllDocuments();
  // One slot per document: task k writes slot k and no other, so the tasks need no lock around the
  // results.
  std::vector<std::optional<model::Block>> read(all.size());
  std::atomic<bool> stopped{false};
  core::RunInParallel(all.size(), 128, 8, [&](std::size_t k) {
    // Once one task has seen the cancelled context, those not yet started return at once. Relaxed
    // order is enough because the flag guards no other data.
    if (stopped.load(std::memory_order_relaxed)) return;
    if (ctx.Done()) {
      stopped = true;
      return;
    }
    if (auto doc = filesys::ReadDocument(all[k].ID)) read[k] = std::move(*doc);
  });
  // A stopped run has slots that were not tried, so it must fail here before the slots are
  // gathered.
  if (stopped) return core::Fail(*ctx.Err());
  data.Documents.reserve(all.size());
  for (std::optional<model::Block>& doc : read) {
    // An empty slot is a document that could not be read, and it is dropped.
    if (doc) data.Documents.push_back(std::move(*doc));
  }
  // Sorting by ID makes the order in the package independent of the order of the listing.
  std::sort(data.Documents.begin(), data.Documents.end(),
            [](const model::Block& a, const model::Block& b) { return a.ID < b.ID; });

  data.Tags = filesys::ListTags();
  if (auto store = database::loadDatabaseStore()) data.Databases = std::move(*store);
  if (auto state = calendar::ListCalendarState()) {
    data.Calendar.Tasks = std::move(state->Tasks);
    data.Calendar.DeletedTasks = std::move(state->DeletedTasks);
  }
  if (auto sessions = calendar::ListPomodoroSessions("", "")) data.Calendar.PomodoroSessions = std::move(*sessions);
  if (auto decks = cards::ListCardDecks()) {
    for (const cards::CardDeckSummary& d : *decks) {
      if (auto store = cards::ExportCardDeckStore(d.Deck.ID)) data.CardDeckStores.push_back(std::move(*store));
    }
  }

  auto resources = index::ListResources();
  if (!resources) return core::Fail(resources.error());
  data.Resources.reserve(resources->size());
  for (index::Resource& row : *resources) {
    // Checked for each resource because hashing a file, which reads all of it, may make one turn
    // long.
    if (ctx.Done()) return core::Fail(*ctx.Err());
    workspacePackageResourceData r;
    r.Resource = std::move(row);
    // Reading state, outline, viewer state and mindmaps are gathered for the "pdf" kind alone.
    if (r.Resource.Kind == "pdf") collectResourceState(r);
    if (include_pdf && !r.Resource.FileName.empty()) {
      // A missing file keeps "fileIncluded" false and gets no entry.
      if (auto hash = hashFile(filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName))) {
        r.FileIncluded = true;
        r.FileHash = std::move(*hash);
        data.ResourceFiles[r.Resource.ID] = resourceFileEntryName(r.Resource);
      }
    }
    data.Resources.push_back(std::move(r));
  }
  return {};
}

core::Result<workspacePackageData> collectWorkspacePackageData(const core::Context& ctx, bool include_pdf) {
  auto source_id = ensureWorkspacePackageID();
  if (!source_id) return core::Fail(source_id.error());
  workspacePackageData data;
  if (auto st = collectWorkspacePackageRecords(ctx, include_pdf, data); !st) return core::Fail(st.error());
  data.Assets = collectWorkspacePackageAssetPaths();
  // The manifest is built after the records and assets are in place, since it is given `data` to
  // work from.
  buildWorkspacePackageManifest(*source_id, include_pdf, data);
  return data;
}

}  // namespace tarnwick::package
