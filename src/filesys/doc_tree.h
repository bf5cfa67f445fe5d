// The document tree of the sidebar: notebooks nested by parent, each with its visible
// documents. Every call lists the notebook folders again through the document listing
// (document_listing.h), which keeps what it read of each file that has not changed; the
// tree built last, and its encoding, are reused while the registry, the mode and every
// listed file are what they were built from.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::filesys {

struct NotebookRecord;

struct DocTreeItem {
  std::string ID;
  std::string Title;
  std::string Type;  // "notebook" or "document"
  std::string Path;
  std::string ParentID;
  std::string Updated;
  std::string Created;
  std::vector<std::string> Tags;
  int64_t Size = 0;
  int RefCount = 0;
  std::vector<DocTreeItem> Children;
  std::string Icon;
};

core::OrderedJson DocTreeItemToJSON(const DocTreeItem& item);

// The sidebar tree: "notebook-1", "imports" when listed, then the custom notebooks at the
// root, each with its documents and then its sub-notebooks. Hidden documents are left
// out, and so are childless custom notebooks that only hold hidden documents or are
// named like one that does. Never fails.
std::vector<DocTreeItem> GetDocumentTree();
// The same tree walked in its order without copying it: each item (its Children left
// empty for a notebook, whose documents and sub-notebooks the walk visits next) with the
// items above it, outermost first; both valid during the call only.
// kAsLastBuilt walks the tree as it was last built, when one was, without checking the
// notebook folders again (at ten thousand documents the check alone lists them all).
using DocumentTreeVisitor =
    std::function<void(const DocTreeItem& item, const std::vector<const DocTreeItem*>& parents)>;
enum class TreeFreshness { kCurrent, kAsLastBuilt };
void WalkDocumentTree(const DocumentTreeVisitor& visit, TreeFreshness freshness = TreeFreshness::kCurrent);
// The same tree as a JSON list of DocTreeItemToJSON nodes, shared with later callers.
std::shared_ptr<const std::string> EncodedDocumentTree();

// Visible and hidden document files of a notebook folder that parse as documents.
struct NotebookVisibility {
  int visible = 0;
  int hidden = 0;
};
NotebookVisibility notebookDocumentVisibility(std::string_view notebook_id);
// The title with a trailing "(n)", runs of white space and a ".pdf" ending taken off;
// empty when the title is blank.
std::string hiddenNotebookTitleBase(std::string_view title);

// One notebook's node: its visible documents, newest "updated" first, no sub-notebooks
// and no "parentId". Reference counts are left out when DisableTreeRefCounts is on.
DocTreeItem buildNotebookTree(std::string_view notebook_id, std::string_view title);

// The parent each custom notebook hangs under in the tree, by record index: empty for the
// root. A parent that is blank, the record's own id or not a listed id puts the record at
// the root, and so does being part of a loop of parents, so that no notebook drops out
// of the tree with its documents. Records of the built-in ids get no entry.
std::vector<std::string> resolveNotebookTreeParents(const std::vector<NotebookRecord>& listed);

// The "tags" entries of a document: texts trimmed, empty ones dropped, the first of each
// lower-cased text kept, order kept.
std::vector<std::string> documentTreeTagNames(const model::Properties& props);
// The concatenated text of inline runs (text, code, break, image alt, inline math, and
// the children of other runs).
std::string inlineText(const model::InlineContent& content);
// Targets of "((id))" block references in a text.
std::vector<std::string> extractBlockRefTargets(std::string_view text);
// References to each document from the blocks of the given documents, by document id.
std::map<std::string, int> countDocumentRefs(const std::vector<model::Block>& docs);

}  // namespace tarnwick::filesys
