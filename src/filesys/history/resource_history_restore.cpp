#include "filesys/history/resource_history_restore.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/atomic_write.h"
#include "core/json.h"
#include "core/path.h"
#include "filesys/data_dir.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/note_mindmaps.h"
#include "filesys/pdf_state/pdf_domain_history.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

core::Result<std::string> restoreNote(std::string_view resource_id, const std::string& content,
                                      const std::string& path) {
  auto parsed = model::ParseBlock(content);
  if (!parsed) return core::Fail(parsed.error());
  model::Block doc = std::move(*parsed);
  if (doc.ID.empty()) doc.ID = std::string(resource_id);

  auto lock = LockDocumentForWrite(doc.ID);
  // The restored document always moves past the current one, so a client still holding
  // a base revision from before the restore is refused instead of matching again.
  if (auto st = RaiseRevisionForWholeSaveLocked(doc); !st) return core::Fail(st.error());
  if (auto st = WriteDocumentWithoutHistory(doc); !st) return core::Fail(st.error());
  auto entry = SaveResourceSnapshot("note", resource_id, path, "restore", model::BlockToJSON(doc));
  if (!entry) return core::Fail(entry.error());
  if (!*entry) return content;
  auto encoded = core::TryEncodeJSONIndent(model::BlockToJSON(doc));
  return encoded ? *encoded : content;
}

// Settings go back through the settings store's own save, so they keep a rising revision,
// the backup, the mirror and normalisation. The caller holds WorkspaceSettingsMutex.
core::Result<std::string> restoreSettingsLocked(std::string_view resource_id, const std::string& content,
                                          const std::string& path) {
  auto value = core::ParseJSON(content);
  if (!value) return core::Fail(value.error());
  auto settings = WorkspaceSettingsFromJSON(*value);
  if (!settings) return core::Fail(settings.error());
  auto saved = saveWorkspaceSettingsLocked(std::move(*settings));
  if (!saved) return core::Fail(saved.error());
  const core::OrderedJson written = WorkspaceSettingsToJSON(*saved);
  (void)SaveResourceSnapshot("settings", resource_id, path, "restore", written);
  auto encoded = core::TryEncodeJSONIndent(written);
  return encoded ? *encoded : content;
}

// The current state of a PDF for a domain restore: its core state, or a new one.
PDFState stateForDomainRestore(const std::string& pdf_id) {
  auto loaded = LoadPDFState(pdf_id);
  PDFState state = loaded ? std::move(*loaded) : PDFState{};
  if (!loaded) state.SchemaVersion = 1;
  state.ResourceID = pdf_id;
  return state;
}

// The core file, then the mind-map sidecar derived from it (named mind maps kept). The
// caller holds the PDF's state lock.
core::Status writeRestoredPDFStateLocked(const PDFState& state, bool annotations) {
  if (auto st = RestorePDFStateSnapshot(state); !st) return st;
  // The annotation index is where readers take annotations from.
  if (annotations) {
    if (auto st = writePDFAnnotationIndex(state.ResourceID, state.Annotations.value_or(std::vector<PDFAnnotation>{}));
        !st) {
      return st;
    }
  }
  auto stored = LoadPDFMindmapState(state.ResourceID);
  return SavePDFMindmapState(MergePDFMindmapStateFromPDFState(
      state, stored ? std::optional<PDFMindmapState>(std::move(*stored)) : std::nullopt));
}

// A domain value ("pdf_annotations" or "pdf_mindmap") back into the PDF's state.
core::Result<std::string> restorePDFDomainLocked(std::string_view resource_id, const std::string& type,
                                                 const std::string& content, const std::string& path) {
  auto value = core::ParseJSON(content);
  if (!value) return core::Fail(value.error());
  // The domain values carry a subset of the state's keys, with the same types.
  auto domain = DecodePDFRecord<PDFState>(*value);
  if (!domain) return core::Fail(domain.error());
  PDFState state = stateForDomainRestore(pdfHistoryBaseResourceID(resource_id));
  if (type == "pdf_annotations") {
    state.Annotations = domain->Annotations.value_or(std::vector<PDFAnnotation>{});
    state.Excerpts = domain->Excerpts.value_or(std::vector<PDFExcerpt>{});
  } else {
    copyPDFStateMindmapFields(*domain, state);
    if (!state.MindmapLayers) state.MindmapLayers.emplace();
    if (!state.MindmapEdges) state.MindmapEdges.emplace();
    if (domain->CardNoteDocuments) {
      if (auto st = restoreNoteMindmapCardNoteDocuments(*domain->CardNoteDocuments); !st) {
        return core::Fail(st.error());
      }
    }
  }
  state.CardNoteDocuments.reset();
  if (auto st = writeRestoredPDFStateLocked(state, type == "pdf_annotations"); !st) return core::Fail(st.error());
  (void)SaveResourceSnapshot(type, resource_id, path, "restore", *value);
  return content;
}

// An older whole-state entry; false in `handled` when it is not one of this PDF's states.
core::Result<std::string> restorePDFWholeStateLocked(std::string_view resource_id, const std::string& content,
                                                     const std::string& path, bool& handled) {
  handled = false;
  auto state = DecodePDFRecordText<PDFState>(content);
  if (!state) return content;
  if (state->ResourceID.empty()) state->ResourceID = std::string(resource_id);
  if (state->ResourceID != resource_id) return content;
  handled = true;
  if (auto st = writeRestoredPDFStateLocked(*state, true); !st) return core::Fail(st.error());
  (void)SaveResourceSnapshot("pdf_annotation", resource_id, path, "restore", ToJSON(pdfStateHistorySnapshot(*state)));
  return content;
}

core::Result<std::string> restoreRaw(std::string_view resource_id, const std::string& type,
                                     const std::string& content, const std::string& path) {
  // The path comes from an index row, which an imported or edited database could point
  // anywhere: only a file inside the data directory is ever replaced.
  if (path.empty() || !fs::path(path).is_absolute() || !core::IsWithin(DataDir(), path) ||
      fs::path(path).lexically_normal() == DataDir().lexically_normal()) {
    return core::Fail("history restore path is outside the data directory",
                      std::string(core::kInvalid));
  }
  if (auto st = core::AtomicWriteFile(path, content, 0644); !st) return core::Fail(st.error());
  if (auto value = core::ParseJSON(content)) {
    (void)SaveResourceSnapshot(type, resource_id, path, "restore", *value);
  }
  return content;
}

}  // namespace

ResourceWriteLock LockResourceForWrite(std::string_view resource_id) {
  ResourceWriteLock lock;
  const std::string type = resourceTypeAndPath(resource_id).first;
  if (isPDFHistoryType(type)) {
    lock.pdf.emplace(LockPDFState(pdfHistoryBaseResourceID(resource_id)));
  } else {
    lock.doc.emplace(LockDocumentForWrite(resource_id));
  }
  return lock;
}

core::Result<std::string> RestoreResourceRevision(std::string_view resource_id,
                                                  int64_t history_revision) {
  auto [type, path] = resourceTypeAndPath(resource_id);
  if (type.empty()) type = "note";
  if (path.empty() && type == "note") path = GetDocumentPath(resource_id).string();
  if (type == "mindmap") return core::Fail("note mindmap history has been removed");

  // Lock order: a note's document lock, or the settings store's mutex (whose save records
  // history under it), before the resource's history lock.
  std::optional<DocumentWriteLock> doc_lock;
  std::optional<PDFStateLock> pdf_lock;
  std::unique_lock<WorkspaceSettingsLock> settings_lock;
  if (type == "note") doc_lock.emplace(LockDocumentForWrite(resource_id));
  // A PDF's state lock comes first: its core-file writer records history under it.
  if (isPDFHistoryType(type)) pdf_lock.emplace(LockPDFState(pdfHistoryBaseResourceID(resource_id)));
  if (type == "settings") settings_lock = std::unique_lock(WorkspaceSettingsMutex());
  auto history_lock = LockResourceHistory(resource_id);

  auto revision = ReadResourceRevision(resource_id, history_revision);
  if (!revision) return core::Fail(revision.error());
  const std::string& content = revision->Content;
  // A PDF's writer records the history of each of its domains under that domain's lock;
  // its state lock, held here, already keeps every other writer of the PDF out.
  if (pdf_lock) history_lock.Unlock();

  if (type == "note") return restoreNote(resource_id, content, path);
  if (type == "settings") return restoreSettingsLocked(resource_id, content, path);
  if (type == "pdf_annotations" || type == "pdf_mindmap") {
    return restorePDFDomainLocked(resource_id, type, content, path);
  }
  if (type == "pdf_annotation") {
    // The older whole-state form; anything else stored under it is written back as it is.
    bool handled = false;
    auto restored = restorePDFWholeStateLocked(resource_id, content, path, handled);
    if (handled) return restored;
  }
  return restoreRaw(resource_id, type, content, path);
}

}  // namespace tarnwick::filesys
