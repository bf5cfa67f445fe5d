// What the listings (the tree, the document list, sibling names, the bootstrap) know of
// each document file of a notebook folder, kept between calls so that a listing does not
// parse every document again.
//
// An entry is reused only while the whole-document file and the block-store document.json
// it was read with are the same files (size, modification time, inode) and no writer of
// this process has released the document's write lock since the entry was read. The file
// identity catches writes from outside the process; the lock release catches writes of
// this process that a coarse clock tick and a reused inode could hide. Every listing
// still reads each folder and examines each file, so a file added, removed or replaced by
// any path shows in the next listing exactly as a cold read would show it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/block.h"

namespace tarnwick::filesys {

// The fields a listing shows of one document.
struct ListedDocumentView {
  std::string id;
  std::string title;  // the "title" text as stored (the tree shows "Untitled" for empty)
  std::string updated;
  std::string created;
  std::string icon;
  std::vector<std::string> tags;  // documentTreeTagNames
  bool hidden = false;
};

// Block references of one document, for the tree's reference counts.
struct DocumentRefData {
  std::string doc_id;
  std::vector<std::string> block_ids;  // every block with a non-empty id, the document first
  std::vector<std::pair<std::string, std::string>> refs;  // (source block id, target id)
};

struct ListedDocumentFile {
  std::string name;  // "<stem>.json"
  std::string stem;
  int64_t size = 0;
  // The file decodes as a document. Files that do not count nowhere, except that the light
  // tree shows them from their metadata.
  bool parsed = false;
  // The file's document with the block-store metadata of its id laid over it.
  ListedDocumentView full;
  // From the block-store metadata named by the file name, when the stem is a safe id and
  // that metadata reads (the tree's light mode).
  std::optional<ListedDocumentView> light;
  // Hidden by the file's own properties or by the metadata named by the file name.
  bool hidden_for_tree = false;
  DocumentRefData refs;
};

using ListedDocumentFiles = std::vector<std::shared_ptr<const ListedDocumentFile>>;

// The ".json" files (not folders) of a notebook's folder in file-name order; empty when
// the id is unsafe or the folder cannot be read.
ListedDocumentFiles ListNotebookDocumentFiles(std::string_view notebook_id);

// Called when a hold of the document's write lock ends: entries read before now are not
// reused for files of this id.
void markListedDocumentChanged(std::string_view id);

// The block ids and the "((id))" references of a parsed document.
DocumentRefData extractDocumentRefData(const model::Block& doc);
// References to each document from the given documents' blocks, by document id: a target
// belongs to the last document holding it, each (source, target) pair counts once.
std::map<std::string, int> countDocumentRefData(const std::vector<const DocumentRefData*>& docs);

// Off: listings read every file again and leave the kept entries alone (tests compare a
// cold listing with the cached one).
void SetDocumentListingCacheEnabledForTest(bool enabled);
// Off also means the tree keeps nothing (a cold computation reuses no earlier result).
bool documentListingCacheEnabled();

}  // namespace tarnwick::filesys
