// The annotation index: one pdf_annotations row per annotation of a PDF, keyed by the PDF
// id and the annotation id together, so that two PDFs holding the same annotation id never
// take each other's rows. A save replaces a PDF's whole set (rows left out are marked
// deleted; only rows whose content changes are written, so the others keep their time of
// last change), or only the rows it names (an edit of a few annotations); either refreshes
// the PDF's summary row and rebuilds its relations through the event bus.
//
// Plain functions on the one workspace connection. One cache serves every reader: each
// PDF's live rows, decoded once and shared read-only, under the PDF's stamp, which the
// schema's triggers move on every change of its rows by any connection; a save hands the
// cache the set it leaves (the rows it wrote read back). The cache holds at most a byte
// budget (TARNWICK_PDF_ANNOTATION_CACHE_MB, default 128), least recently used out first, and
// drops a PDF left unused for the idle time. Each function fails with "index not
// initialized" while the database is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/pdf_annotation_parts.h"

namespace tarnwick::index {

// The live annotations of the PDF, newest creation first (equal times by page, then by id,
// each compared as stored), nested parts filled.
core::Result<std::vector<PDFAnnotation>> ListPDFAnnotations(std::string_view resource_id);
// The same listing with its rows shared read-only, as the index keeps them: nothing copied.
using PDFAnnotationRows = std::vector<std::shared_ptr<const PDFAnnotation>>;
core::Result<std::shared_ptr<const PDFAnnotationRows>> ListPDFAnnotationRows(std::string_view resource_id);
// Shared rows by id, in no order. A copy shares the table of rows it was made from and keeps
// its own changes beside it, so that the set a save leaves is made from the one before it
// in the time its changes take.
class PDFAnnotationsByID {
 public:
  using Row = std::shared_ptr<const PDFAnnotation>;
  // The row with the id, or null.
  const Row* find(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id) != nullptr; }
  // The row with the id, which must be there.
  const Row& at(const std::string& id) const;
  std::size_t size() const { return size_; }
  // Every id and its row, once each.
  void forEach(const std::function<void(const std::string&, const Row&)>& f) const;
  void insert_or_assign(const std::string& id, Row row);
  void erase(const std::string& id);
  // The changes folded into a table of their own, shared by later copies: at once, or when
  // they are more than a sixteenth of the table (and a few), so that a copy stays small.
  void fold();
  void foldWhenLarge();

 private:
  using Table = std::unordered_map<std::string, Row>;
  std::shared_ptr<const Table> base_;
  Table changed_;                              // ids set since base_ was made
  std::unordered_set<std::string> removed_;    // ids of base_ taken out (and not set again)
  std::size_t size_ = 0;
};

// The live annotations of the PDF by id, decoded as the listing decodes them, in no order.
struct PDFAnnotationSet {
  PDFAnnotationsByID rows;
  // Every id is non-blank and has no surrounding space (as a save writes ids): no two rows
  // name the same card.
  bool trimmed_ids = true;
  // Every row's id and creation time are stored as text and its page as an integer, as a
  // save writes them: the rows sorted in memory come out in the listing's order.
  bool listable = true;
};
core::Result<std::shared_ptr<const PDFAnnotationSet>> LivePDFAnnotationSet(std::string_view resource_id);
// Live annotations carrying the tag (ignoring case), newest update first, reduced fields.
core::Result<std::vector<PDFAnnotation>> SearchAnnotationsByTag(std::string_view tag);
// Replaces the PDF's annotation set in one transaction; the whole save is refused on the
// first bad kind or page and nothing of it stays.
core::Status SavePDFAnnotations(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations);
core::Status SavePDFAnnotationsWithContext(const core::Context& ctx, std::string_view resource_id,
                                           const std::vector<PDFAnnotation>& annotations);
// The same save of annotations given as shared rows.
core::Status SavePDFAnnotationRows(std::string_view resource_id, const PDFAnnotationRows& annotations);
// Saves only the rows of the annotations given, as the whole-set save writes them, and marks
// no other row: for an edit of a few annotations of the PDF's live set, given with the rows
// PDFAnnotationRowsToResave names, whose whole-set save would write no other row.
core::Status SavePDFAnnotationEdits(std::string_view resource_id, const PDFAnnotationRows& annotations);
// The live rows of the PDF that a whole-set save of its live set, as listed, would write
// again (their ids, kind, layer, tags or lists stored otherwise than that save stores them),
// or nothing when that save would do more than write rows (mark rows no listing reads
// deleted) or the listing's order is not the one stored.
core::Result<std::optional<std::vector<std::string>>> PDFAnnotationRowsToResave(std::string_view resource_id);
// Saves only the rows given (any live rows of the PDF), stamping those it writes later than
// `previous_stamp`: an edit of one annotation whose revision must move on while every other
// row keeps its own.
core::Status SavePDFAnnotationEditsAfter(std::string_view resource_id, const PDFAnnotationRows& annotations,
                                         std::string_view previous_stamp);
// Renames a tag in the annotations of every PDF whose rows (deleted ones included) carry
// it, PDF after PDF, each under the PDF's state lock (filesys/pdf_state/pdf_state_lock.h);
// the ids of the PDFs changed. `rename_pdf` renames one PDF, called with its lock held, and
// says whether it changed anything; without one, the PDF's rows are renamed in the index
// alone (RenamePDFAnnotationTagsInIndexLocked). A failure ends it.
using PDFAnnotationTagRename = std::function<core::Result<bool>(const std::string& resource_id)>;
core::Result<std::vector<std::string>> RenamePDFAnnotationTagReferences(std::string_view old_name,
                                                                        std::string_view new_name,
                                                                        const PDFAnnotationTagRename& rename_pdf = {});
// Saves the PDF's live rows with the tag renamed, when that changes any, to the index
// alone: the state's revision stays, so it is for a PDF that no reading state is served
// for. Expects the PDF's state lock held.
core::Result<bool> RenamePDFAnnotationTagsInIndexLocked(std::string_view resource_id, std::string_view old_name,
                                                        std::string_view new_name);
// Renames the tag in each annotation of the list in place: in its content part where it
// has one (the flat tags then take the part's), else in its flat tags. The ids of the
// annotations changed.
std::vector<std::string> renamePDFAnnotationListTags(std::vector<PDFAnnotation>& annotations,
                                                     std::string_view old_name, std::string_view new_name);
// The cache of live rows: its defaults, and switches for tests (0 restores the default;
// off, every read and save passes it by, and what it holds stays as it was).
inline constexpr std::size_t kDefaultPDFAnnotationCacheBytes = std::size_t{128} * 1024 * 1024;
inline constexpr std::chrono::nanoseconds kPDFAnnotationCacheIdle = std::chrono::minutes(2);
void SetPDFAnnotationCacheBudgetForTest(std::size_t bytes);
void SetPDFAnnotationCacheIdleForTest(std::chrono::nanoseconds idle);
void SetPDFAnnotationCacheForTest(bool on);
// Off, a save writes every row through the upsert of all its columns, as the rewrite of a
// stored row in place must leave it.
void SetPDFAnnotationRewriteInPlaceForTest(bool on);
// What the cache holds: its estimate of the bytes, and the PDFs.
std::size_t PDFAnnotationCacheBytes();
std::size_t PDFAnnotationCachePDFs();
// The distinct PDF ids of every annotation row, deleted ones included, ascending.
core::Result<std::vector<std::string>> indexedPDFAnnotationResourceIDs();
// The PDFs (resource ids, in byte order) holding a live annotation whose note document is
// one of the ids (each as given).
core::Result<std::vector<std::string>> ListPDFAnnotationResourceIDsByNoteDocs(std::span<const std::string> doc_ids);

}  // namespace tarnwick::index
