// Facts no single entity stores, tallied for the whole workspace in one pass: folders and
// file types of notes, the PDFs' mind maps and "cards" (annotations that are not PDF-only),
// calendar tasks that name a note, links, backlinks with their titles, block and card
// references. Links, references and cards come from the index's relation rows, never
// from reading the documents; a linked document's title comes from the document index
// (a document the index lacks is read once for it).
//
// A collection is built fresh for each scan or single-record build, owned by its caller,
// and takes no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filesys/pdf_state/pdf_state_records.h"
#include "index/mindmaps.h"
#include "index/relation_store.h"
#include "index/resources.h"

namespace tarnwick::database {

struct databaseRelationLink {
  std::string ID;
  std::string Title;
  bool operator==(const databaseRelationLink&) const = default;
};

template <class V>
using byKey = std::map<std::string, V, std::less<>>;

struct databaseComputedProperties {
  byKey<std::string> folderByDoc;
  byKey<std::string> fileTypeByDoc;
  byKey<bool> hasMindmapByDoc;
  byKey<bool> hasBacklinksByDoc;
  byKey<bool> hasTasksByDoc;
  byKey<int64_t> taskCountByDoc;
  byKey<int64_t> backlinkCountByDoc;
  byKey<std::vector<databaseRelationLink>> noteLinksByDoc;
  byKey<std::vector<std::string>> noteLinkTitlesByDoc;
  byKey<std::vector<databaseRelationLink>> backlinksByDoc;
  byKey<std::vector<std::string>> backlinkTitlesByDoc;
  byKey<int64_t> blockRefCountByDoc;
  byKey<int64_t> cardRefCountByDoc;
  byKey<std::set<std::string>> cardsByDoc;
  byKey<int64_t> cardCountByDoc;
  byKey<std::vector<std::string>> cardTagsByDoc;
  // Read by the note fields "mindmapcount" and "mindmapcards"; the collection leaves them
  // empty, so both read 0.
  byKey<int64_t> mindmapCountByDoc;
  byKey<int64_t> mindmapCardsByDoc;
  byKey<std::vector<std::string>> mindmapNamesByDoc;
  byKey<std::vector<std::string>> mindmapNamesByResource;
  byKey<int64_t> mindmapCountByResource;
  byKey<int64_t> cardCountByResource;
  byKey<std::vector<std::string>> cardTagsByResource;
  byKey<std::string> pdfFolderNames;
  std::vector<index::Resource> pdfResources;
  byKey<index::Resource> resourcesByID;
  std::vector<index::Mindmap> pdfMindmaps;
  byKey<filesys::PDFState> pdfStates;

  // `folderByDoc`, else the document's notebook id; `fileTypeByDoc`, else "MD";
  // `pdfFolderNames`, else "PDF". Each trimmed.
  std::string folder(std::string_view doc_id) const;
  std::string fileType(std::string_view doc_id) const;
  std::string pdfFolder(std::string_view folder_id) const;
};

// Never fails: a listing that fails leaves its part of the tallies empty.
databaseComputedProperties collectDatabaseComputedProperties();
// The tallies of some documents and PDFs only, as the whole collection gives them for
// those, read from their own rows: the cost follows the entities asked about, not the
// workspace. A record of one of them built from it equals the one the full collection
// gives. Facts of other entities may be partial or missing.
databaseComputedProperties collectDatabaseComputedPropertiesFor(const std::vector<std::string>& doc_ids,
                                                                const std::vector<std::string>& resource_ids);

// The steps of the collection, for callers and tests that feed them their own rows.
void collectDatabaseRelationProperties(databaseComputedProperties& out,
                                       const std::vector<index::RelationRecord>& relations);
void collectDatabasePDFCardProperties(databaseComputedProperties& out);
void addDatabaseCardForDoc(databaseComputedProperties& out, std::string_view doc_id, std::string_view card_id,
                           const std::vector<std::string>& tags);
void addDatabaseSetValue(byKey<std::set<std::string>>& sets, std::string_view key, std::string_view value);
std::vector<std::string> pdfAnnotationIndexTagNames(const filesys::PDFAnnotation& annotation);

// Each item of `existing`, then of `added`, without leading "#" and trimmed; blank items
// and items met before (ignoring letter case) left out, the first form kept.
std::vector<std::string> appendDatabaseUniqueStrings(const std::vector<std::string>& existing,
                                                     const std::vector<std::string>& added);

// Display names and paths of PDFs and their mind maps.
std::string databaseResourcePath(const index::Resource& resource);
std::string databasePDFMindmapSourceName(const filesys::PDFState* state, const index::Resource* resource);
std::string databasePDFMindmapLayerName(const filesys::PDFState* state, std::string_view layer_id);
std::string databasePDFMindmapDisplayName(const filesys::PDFState* state, const index::Mindmap& mindmap,
                                          const index::Resource* resource);
std::string databasePDFMindmapPathFromState(const filesys::PDFState* state, const index::Resource* resource,
                                            const index::Mindmap& mindmap);
// "docId" and "mindmapRootTitle" of the state, trimmed; anything else (or no state) "".
std::string stateValue(const filesys::PDFState* state, std::string_view key);

}  // namespace tarnwick::database
