// The core file of a PDF's reading state: pdf/<base id>.json under the data directory,
// {"schemaVersion", "revision", "data": PDFState} indented by two spaces, with a process-wide
// read cache of decoded states. The revision counts core-file writes; it is the base that
// the state transaction compares.
//
// Two write forms: the full form (SavePDFCoreState: upload, tag renames, property edits)
// keeps annotations, mind-map, outline and cache keys; the header form (the save of the
// state transaction, which puts the rest into the annotation index and the sidecars) keeps
// only the eight header keys. Readers accept both, and a bare PDFState object as well.
//
// Locks: every core-file write holds the PDF's state lock (pdf_state_lock.h) from reading
// the stored revision until the cache is refreshed; the read cache has its own mutex, held
// only for a lookup, store or invalidation, never during file input or output.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::filesys {

inline constexpr std::string_view kUnimplemented = "unimplemented";

// The last element of the trimmed id; ".invalid" (never created) for an id that would
// leave its folder ("", ".", ".."), so no PDF state path ever reaches outside it.
std::string pdfStateBaseName(std::string_view resource_id);

// The core file: "pdf" under the data directory, the id's base name and ".json".
std::filesystem::path PDFStatePath(std::string_view resource_id);

// The state through the read cache. A missing file fails with code kNotExist; an
// undecodable one with the decoder's error (code kInvalid). Absent annotations, excerpts
// and mind-map edges come back as empty lists, absent page-status tables as empty tables.
core::Result<PDFState> LoadPDFState(std::string_view resource_id);
// The stored envelope revision as decimal text, read from the file (never the cache);
// "0" when the file is missing or cannot be read or decoded.
std::string CurrentPDFStateRevision(std::string_view resource_id);

// Writes the full form, stamping "updatedAt"; history between the stored and the given state.
core::Status SavePDFCoreState(const PDFState& state);
// Writes the header form of `state`, stamping "updatedAt"; history between `previous`
// and `current`. `previous_annotations`, when given, are the previous state's annotations
// as shared rows, `current_rows` the rows the current ones were made from (as
// recordPDFStateDomainHistory takes them, with `current_annotations`).
core::Status SavePDFSidecarCoreStateWithDomainHistory(
    const PDFState& state, const PDFState& previous, const PDFState& current,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* previous_annotations = nullptr,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* current_rows = nullptr,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* current_annotations = nullptr);
// Writes the snapshot's card note documents back as documents, then the snapshot without
// them as the core file, unstripped and unstamped; history between stored and restored.
core::Status RestorePDFStateSnapshot(const PDFState& snapshot);
// Removes the core file (a missing one is success). The sidecars stay.
core::Status DeletePDFState(std::string_view resource_id);

// The two strip forms of the writers.
PDFState StripPDFCoreState(PDFState state);
PDFState StripPDFSidecarCoreState(PDFState state);
// StripPDFSidecarCoreState(state) without copying what it drops.
PDFState PDFSidecarCoreStateOf(const PDFState& state);

// Renames a tag in the annotations of every core file; the ids of the states saved, in
// file-name order. A failed save ends it with the ids so far lost to the error.
core::Result<std::vector<std::string>> RenamePDFStateTagReferences(std::string_view old_name,
                                                                   std::string_view new_name);
// Renames one tag list in place (see RenamePDFStateTagReferences); whether it changed.
bool renamePDFAnnotationTags(List<PDFAnnotationTag>& tags, std::string_view old_name,
                             std::string_view new_name);

// The annotation index sits above this module and installs its whole-set writer here, so
// that a history restore of annotations replaces the PDF's index rows as well. Without
// one installed, writing succeeds and does nothing.
using PDFAnnotationIndexWriter =
    std::function<core::Status(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations)>;
void SetPDFAnnotationIndexWriter(PDFAnnotationIndexWriter writer);
core::Status writePDFAnnotationIndex(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations);

// A blank id empties the whole read cache; any other id drops its entry.
void invalidatePDFStateReadCache(std::string_view resource_id);
// The number of cached states (tests).
std::size_t PDFStateReadCacheSizeForTest();

}  // namespace tarnwick::filesys
