// The four sidecar files of a PDF's reading state, in its runtime folder pdfs/<base id>/:
// mindmap.json, outline.json, viewer.json and properties.json, each one record indented by
// two spaces and replaced whole through the atomic write. Also the conversions between
// each sidecar record and the matching keys of a PDFState.
//
// The sidecars have no lock of their own: a caller that reads, changes and writes one
// holds the PDF's state lock (pdf_state_lock.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::filesys {

// "pdfs" under the data directory, then the base name of the trimmed id. A base name that
// would leave that folder ("", ".", "..") gives the never-existing ".invalid" folder.
std::filesystem::path PDFRuntimeDir(std::string_view resource_id);
std::filesystem::path PDFMindmapStatePath(std::string_view resource_id);
std::filesystem::path PDFOutlineStatePath(std::string_view resource_id);
std::filesystem::path PDFViewerStatePath(std::string_view resource_id);
std::filesystem::path PDFPropertiesStatePath(std::string_view resource_id);

// The id of a PDF's default mind map; the only store a whole state reads or writes.
inline constexpr std::string_view kDefaultPDFMindmapID = "default";

// Loaders fail with the file system's error (code kNotExist for a missing file) or the
// decoder's. Savers fail with "invalid argument" for a blank id before touching a file.
core::Result<PDFMindmapState> LoadPDFMindmapState(std::string_view resource_id);
// The mind-map sidecar from the bytes of its file, as LoadPDFMindmapState reads it.
core::Result<PDFMindmapState> DecodePDFMindmapStateText(std::string_view text);
// The same without the nodes of the first "default" store (absent), for readers that take
// the nodes from the annotation index and replace that store whole or read only its edges
// and layers: the bulk of the file is neither built nor decoded. Nodes written before the
// store's "mindmapId" are kept.
core::Result<PDFMindmapState> LoadPDFMindmapStateWithoutDefaultNodes(std::string_view resource_id);
// Off: the loader above reads the whole file (tests compare the two).
void SetPDFMindmapDefaultNodesSkippedForTest(bool on);
core::Status SavePDFMindmapState(PDFMindmapState state);
// The same write of the caller's state, which is left as stored (normalised in place): a
// large mind map is not copied. `default_nodes`, when given, are the nodes of the state's
// first "default" store, shared read-only annotations in state form, written as if that
// store listed copies of them: its own list, which the caller leaves empty, is not read. A
// mind map whose nodes are a PDF's whole annotation set is stored with no copy and, where
// the kept node texts were made from the same rows, no comparison of them.
core::Status SavePDFMindmapStateInPlace(PDFMindmapState& state, const PDFAnnotationRowList* default_nodes = nullptr);
// The bytes of the PDF's mind-map file, as ReadFileBytes gives them: the text last written
// by the save above while the file is still the one it wrote (same inode, size and time),
// else read. A mind-map file of megabytes kept for a put-back is not read on every write.
core::Result<std::shared_ptr<const std::string>> ReadPDFMindmapFileBytes(std::string_view resource_id);
// The default map's fields of a state, as a sidecar of at most one "default" store.
PDFMindmapState PDFMindmapStateFromPDFState(const PDFState& state);
// Puts the sidecar's default map back into the state; nothing when `sidecar` is absent.
// Neither reads the stores' nodes.
void ApplyPDFMindmapState(PDFState& state, const std::optional<PDFMindmapState>& sidecar);
void ApplyPDFMindmapState(PDFState& state, const PDFMindmapState& sidecar);
// The sidecar `stored` with its default store and single-map fields taken from `state`:
// every other named store is carried over unchanged, in place. A whole-state write uses it.
PDFMindmapState MergePDFMindmapStateFromPDFState(const PDFState& state,
                                                 const std::optional<PDFMindmapState>& stored);
// Copies the single-map fields (root, title, layout, layers, edges, active layer, default
// parent) from one state to another, absent ones included.
void copyPDFStateMindmapFields(const PDFState& from, PDFState& to);
// Gives each store its id, the sidecar's resource id, lists and revision; makes the
// "default" store from legacy top-level layers and edges when there is none.
void normalizePDFMindmapStores(PDFMindmapState& state);

core::Result<PDFOutlineState> LoadPDFOutlineState(std::string_view resource_id);
core::Status SavePDFOutlineState(PDFOutlineState state);
PDFOutlineState PDFOutlineStateFromPDFState(const PDFState& state);
void ApplyPDFOutlineState(PDFState& state, const std::optional<PDFOutlineState>& sidecar);

core::Result<PDFViewerState> LoadPDFViewerState(std::string_view resource_id);
core::Status SavePDFViewerState(std::string_view resource_id, const std::optional<PDFViewerState>& state);

core::Result<PDFPropertiesState> LoadPDFPropertiesState(std::string_view resource_id);
// The properties table; an empty table with the failure when it cannot be read.
core::Result<core::Json> LoadPDFProperties(std::string_view resource_id);
// Writes the table (an empty one when null) with the revision raised by one.
core::Status SavePDFProperties(std::string_view resource_id, const core::Json& properties);

}  // namespace tarnwick::filesys
