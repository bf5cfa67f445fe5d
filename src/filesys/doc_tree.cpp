#include "filesys/doc_tree.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "core/unicode.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_listing.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "runtimeflags/flags.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

DocTreeItem documentNode(std::string_view notebook_id, const ListedDocumentView& v,
                         int64_t size) {
  DocTreeItem d;
  d.ID = v.id;
  d.Title = v.title.empty() ? "Untitled" : v.title;
  d.Type = "document";
  d.Path = "/" + std::string(notebook_id) + "/" + v.id;
  d.Updated = v.updated;
  d.Created = v.created;
  d.Icon = v.icon;
  d.Tags = v.tags;
  d.Size = size;
  return d;
}

// The listings of the notebook folders one tree walk looks at: each folder is listed
// once per walk, though the hiding rule asks about some folders again. The folders are
// remembered in the order they were first listed, so that a kept tree can be checked
// against the same folders.
class FolderListings {
 public:
  using Listed = std::vector<std::pair<std::string, ListedDocumentFiles>>;

  const ListedDocumentFiles& of(std::string_view notebook_id) {
    auto it = at_.find(std::string(notebook_id));
    if (it == at_.end()) {
      listed_.emplace_back(std::string(notebook_id), ListNotebookDocumentFiles(notebook_id));
      it = at_.emplace(std::string(notebook_id), listed_.size() - 1).first;
    }
    return listed_[it->second].second;
  }
  const Listed& listed() const { return listed_; }

 private:
  Listed listed_;
  std::unordered_map<std::string, std::size_t> at_;  // index into listed_
};

std::string valueText(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return core::EncodeJSON(v);
}

void appendInlineText(const core::Json& node, std::string& out) {
  if (!node.is_object()) return;
  auto str = [&](const char* key) {
    auto it = node.find(key);
    if (it != node.end() && it->is_string()) out += it->get_ref<const std::string&>();
  };
  auto type_it = node.find("type");
  const std::string type =
      type_it != node.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
  if (type == "text" || type == "code") {
    str("text");
  } else if (type == "break") {
    out += '\n';
  } else if (type == "image") {
    str("alt");
  } else if (type == "inline_math") {
    str("formula");
  } else if (auto it = node.find("children"); it != node.end() && it->is_array()) {
    for (const core::Json& child : *it) appendInlineText(child, out);
  }
}

}  // namespace

core::OrderedJson DocTreeItemToJSON(const DocTreeItem& item) {
  core::OrderedJson j = core::OrderedJson::object();
  // Room for every key up front: growing the map would copy the children already in it.
  j.get_ref<core::OrderedJson::object_t&>().reserve(12);
  j["id"] = item.ID;
  j["title"] = item.Title;
  j["type"] = item.Type;
  j["path"] = item.Path;
  if (!item.ParentID.empty()) j["parentId"] = item.ParentID;
  j["updated"] = item.Updated;
  j["created"] = item.Created;
  if (!item.Tags.empty()) j["tags"] = item.Tags;
  if (item.Size != 0) j["size"] = item.Size;
  if (item.RefCount != 0) j["refCount"] = item.RefCount;
  if (!item.Children.empty()) {
    core::OrderedJson children = core::OrderedJson::array();
    for (const DocTreeItem& c : item.Children) children.push_back(DocTreeItemToJSON(c));
    j["children"] = std::move(children);
  }
  if (!item.Icon.empty()) j["icon"] = item.Icon;
  return j;
}

namespace {

// The document nodes of one notebook, sorted, with their reference counts, and their
// encoding (the nodes joined by commas), for the listing they were built from: they are a
// function of that listing and the mode alone.
struct NotebookDocs {
  ListedDocumentFiles files;
  bool light = false;
  std::vector<DocTreeItem> docs;
  std::string encoded;
};
using DocsByNotebook = std::unordered_map<std::string, std::shared_ptr<const NotebookDocs>>;

bool sameFiles(const ListedDocumentFiles& a, const ListedDocumentFiles& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());  // the same entry objects
}

std::shared_ptr<const NotebookDocs> notebookDocs(std::string_view notebook_id,
                                                 const ListedDocumentFiles& files) {
  auto out = std::make_shared<NotebookDocs>();
  out->files = files;
  const bool light = out->light = runtimeflags::DisableTreeRefCounts();
  std::vector<const DocumentRefData*> kept;
  std::vector<DocTreeItem>& docs = out->docs;
  for (const auto& f : files) {
    if (light && f->light) {
      if (f->light->hidden) continue;
      docs.push_back(documentNode(notebook_id, *f->light, f->size));
      continue;
    }
    if (!f->parsed || f->full.hidden) continue;
    docs.push_back(documentNode(notebook_id, f->full, f->size));
    if (!light) kept.push_back(&f->refs);
  }
  if (!light) {
    const auto counts = countDocumentRefData(kept);
    for (DocTreeItem& d : docs) {
      if (auto c = counts.find(d.ID); c != counts.end()) d.RefCount = c->second;
    }
  }
  std::stable_sort(docs.begin(), docs.end(),
                   [](const DocTreeItem& a, const DocTreeItem& b) { return a.Updated > b.Updated; });
  for (const DocTreeItem& d : docs) {
    if (!out->encoded.empty()) out->encoded += ',';
    out->encoded += core::EncodeJSON(DocTreeItemToJSON(d));
  }
  return out;
}

DocTreeItem notebookHead(std::string_view notebook_id, std::string_view title) {
  DocTreeItem node;
  node.ID = std::string(notebook_id);
  node.Title = std::string(title);
  node.Type = "notebook";
  node.Path = "/" + node.ID;
  return node;
}

NotebookVisibility notebookDocumentVisibilityFrom(std::string_view notebook_id,
                                                  FolderListings& listings) {
  NotebookVisibility v;
  for (const auto& f : listings.of(notebook_id)) {
    if (f->parsed) ++(f->hidden_for_tree ? v.hidden : v.visible);
  }
  return v;
}

}  // namespace

DocTreeItem buildNotebookTree(std::string_view notebook_id, std::string_view title) {
  DocTreeItem node = notebookHead(notebook_id, title);
  node.Children = notebookDocs(notebook_id, ListNotebookDocumentFiles(notebook_id))->docs;
  return node;
}

std::vector<std::string> resolveNotebookTreeParents(const std::vector<NotebookRecord>& listed) {
  std::unordered_set<std::string> known;
  for (const NotebookRecord& r : listed) known.insert(r.ID);
  auto isBuiltin = [](const std::string& id) {
    return id == kDefaultNotebookID || id == kImportsNotebookID;
  };
  std::vector<std::string> parents(listed.size());
  std::unordered_map<std::string, std::string> parent_of;  // first record of each id
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const NotebookRecord& r = listed[i];
    if (isBuiltin(r.ID)) continue;
    std::string p(core::TrimSpace(r.ParentID));
    if (p == r.ID || !known.contains(p)) p.clear();
    parents[i] = p;
    parent_of.emplace(r.ID, p);
  }
  // The members of a loop of parents are shown at the root; a notebook that only hangs
  // below a loop keeps its parent. Each id is walked once (a chain of parents can be as
  // long as the registry), so this stays linear.
  std::unordered_set<std::string> in_loop;
  std::unordered_map<std::string, int> state;  // 1: on the current walk, 2: settled
  for (const auto& [start, unused] : parent_of) {
    std::vector<std::string> path;
    std::unordered_map<std::string, std::size_t> at;  // position on `path`
    for (std::string cur = start; !cur.empty();) {
      if (state[cur] == 2) break;
      if (state[cur] == 1) {
        for (std::size_t k = at[cur]; k < path.size(); ++k) in_loop.insert(path[k]);
        break;
      }
      state[cur] = 1;
      at[cur] = path.size();
      path.push_back(cur);
      auto it = parent_of.find(cur);
      cur = it == parent_of.end() ? std::string() : it->second;
    }
    for (const std::string& id : path) state[id] = 2;
  }
  std::vector<std::string> resolved = parents;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (in_loop.contains(listed[i].ID)) resolved[i].clear();
  }
  return resolved;
}

std::vector<std::string> documentTreeTagNames(const model::Properties& props) {
  std::vector<std::string> out;
  if (!props.is_object()) return out;
  auto it = props.find("tags");
  if (it == props.end()) return out;
  std::vector<std::string> raw;
  if (it->is_array()) {
    for (const core::Json& v : *it) raw.push_back(valueText(v));
  } else if (it->is_string()) {
    raw.push_back(it->get<std::string>());
  }
  std::unordered_set<std::string> seen;
  for (const std::string& r : raw) {
    std::string t(core::TrimSpace(r));
    if (t.empty()) continue;
    if (!seen.insert(core::ToLower(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string inlineText(const model::InlineContent& content) {
  std::string out;
  for (const core::Json& node : content) appendInlineText(node, out);
  return out;
}

std::vector<std::string> extractBlockRefTargets(std::string_view text) {
  static const re2::RE2 kBlockRef(R"(\(\(([a-zA-Z0-9\-]+)\)\))");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string target;
  while (re2::RE2::FindAndConsume(&input, kBlockRef, &target)) out.push_back(target);
  return out;
}

std::map<std::string, int> countDocumentRefs(const std::vector<model::Block>& docs) {
  std::vector<DocumentRefData> data;
  data.reserve(docs.size());
  for (const model::Block& doc : docs) data.push_back(extractDocumentRefData(doc));
  std::vector<const DocumentRefData*> ptrs;
  for (const DocumentRefData& d : data) ptrs.push_back(&d);
  return countDocumentRefData(ptrs);
}

namespace {

struct HiddenNotebooks {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> title_bases;
};

bool isBuiltinNotebook(std::string_view id) {
  return id == kDefaultNotebookID || id == kImportsNotebookID;
}

HiddenNotebooks collectHiddenNotebookVisibility(const std::vector<NotebookRecord>& listed,
                                                FolderListings& listings) {
  HiddenNotebooks out;
  for (const NotebookRecord& r : listed) {
    if (isBuiltinNotebook(r.ID)) continue;
    const NotebookVisibility v = notebookDocumentVisibilityFrom(r.ID, listings);
    if (v.hidden > 0 && v.visible == 0) {
      out.ids.insert(r.ID);
      if (std::string base = hiddenNotebookTitleBase(r.Title); !base.empty()) {
        out.title_bases.insert(std::move(base));
      }
    }
  }
  return out;
}

bool shouldHideHiddenOnlyNotebook(const DocTreeItem& head, bool has_children,
                                  const HiddenNotebooks& hidden, FolderListings& listings) {
  if (isBuiltinNotebook(head.ID) || has_children) return false;
  if (hidden.ids.contains(head.ID)) return true;
  if (notebookDocumentVisibilityFrom(head.ID, listings).hidden > 0) return true;
  const std::string base = hiddenNotebookTitleBase(head.Title);
  return !base.empty() && hidden.title_bases.contains(base);
}

// A notebook of the tree: its own fields, its documents, then its sub-notebooks.
struct TreeNode {
  DocTreeItem head;  // no children
  std::shared_ptr<const NotebookDocs> docs;
  std::vector<TreeNode> subs;
};

struct TreeBuilder {
  FolderListings& listings;
  const DocsByNotebook* previous = nullptr;  // of the tree built last, for reuse
  DocsByNotebook used;
  std::unordered_map<std::string, std::vector<const NotebookRecord*>> children_of;
  HiddenNotebooks hidden;
  // Ids on the current path of the walk: a registry with repeated ids could otherwise
  // lead a chain of parents back to a node being built.
  std::unordered_set<std::string> building;

  std::shared_ptr<const NotebookDocs> docsOf(const std::string& id) {
    const ListedDocumentFiles& files = listings.of(id);
    std::shared_ptr<const NotebookDocs> docs;
    if (previous) {
      if (auto it = previous->find(id); it != previous->end() &&
                                        it->second->light == runtimeflags::DisableTreeRefCounts() &&
                                        sameFiles(it->second->files, files)) {
        docs = it->second;
      }
    }
    if (!docs) docs = notebookDocs(id, files);
    used.insert_or_assign(id, docs);
    return docs;
  }

  std::optional<TreeNode> build(const std::string& id, const std::string& title,
                                const std::string& parent) {
    // `building` is the path from the root: past the depth limit (reachable only through
    // a registry edited outside) nothing more is walked.
    if (building.size() >= static_cast<std::size_t>(core::kMaxBlockDepth)) return std::nullopt;
    if (!building.insert(id).second) return std::nullopt;
    TreeNode node{.head = notebookHead(id, title), .docs = docsOf(id), .subs = {}};
    node.head.ParentID = parent;
    if (auto it = children_of.find(id); it != children_of.end()) {
      for (const NotebookRecord* child : it->second) {
        if (auto c = build(child->ID, child->Title, id)) node.subs.push_back(std::move(*c));
      }
    }
    building.erase(id);
    const bool has_children = !node.docs->docs.empty() || !node.subs.empty();
    if (shouldHideHiddenOnlyNotebook(node.head, has_children, hidden, listings)) return std::nullopt;
    return node;
  }
};

DocTreeItem treeItemOf(const TreeNode& node) {
  DocTreeItem item = node.head;
  item.Children = node.docs->docs;
  for (const TreeNode& sub : node.subs) item.Children.push_back(treeItemOf(sub));
  return item;
}

// A notebook node's encoding with its documents' kept encoding spliced in: "children" is
// the last key a notebook node writes (it has no icon).
void appendTreeNode(std::string& out, const TreeNode& node) {
  if (!node.head.Icon.empty()) {
    out += core::EncodeJSON(DocTreeItemToJSON(treeItemOf(node)));
    return;
  }
  std::string head = core::EncodeJSON(DocTreeItemToJSON(node.head));
  if (node.docs->docs.empty() && node.subs.empty()) {
    out += head;
    return;
  }
  head.pop_back();  // the closing brace
  out += head;
  out += R"(,"children":[)";
  out += node.docs->encoded;
  bool first = node.docs->docs.empty();
  for (const TreeNode& sub : node.subs) {
    if (!first) out += ',';
    first = false;
    appendTreeNode(out, sub);
  }
  out += "]}";
}

}  // namespace

NotebookVisibility notebookDocumentVisibility(std::string_view notebook_id) {
  FolderListings listings;
  return notebookDocumentVisibilityFrom(notebook_id, listings);
}

std::string hiddenNotebookTitleBase(std::string_view title) {
  static const re2::RE2 kCounted(R"(^(.*)\(\d+\)$)");
  std::string t(core::TrimSpace(title));
  if (t.empty()) return {};
  std::string group;
  if (re2::RE2::FullMatch(t, kCounted, &group)) t = std::string(core::TrimSpace(group));
  std::string squeezed;
  bool in_space = false;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(t, i, &len);
    if (core::IsSpace(c)) {
      if (!in_space) squeezed += ' ';
      in_space = true;
    } else {
      squeezed.append(t, i, len);
      in_space = false;
    }
    i += len;
  }
  if (squeezed.size() >= 4 && core::ToLower(squeezed.substr(squeezed.size() - 4)) == ".pdf") {
    squeezed = std::string(core::TrimSpace(squeezed.substr(0, squeezed.size() - 4)));
  }
  return squeezed;
}

namespace {

struct BuiltTree {
  std::vector<TreeNode> roots;
  DocsByNotebook docs;  // of every notebook the walk built
};

// `previous`: the documents of the tree built last, reused where a notebook's listing is
// the same.
BuiltTree buildDocumentTree(const std::vector<NotebookRecord>& listed, FolderListings& listings,
                            const DocsByNotebook* previous) {
  TreeBuilder b{.listings = listings, .previous = previous};
  b.hidden = collectHiddenNotebookVisibility(listed, b.listings);
  std::string default_title = "我的笔记本";
  const NotebookRecord* imports = nullptr;
  for (const NotebookRecord& r : listed) {
    if (r.ID == kDefaultNotebookID) {
      std::string t(core::TrimSpace(r.Title));
      if (!t.empty()) default_title = std::move(t);
    } else if (r.ID == kImportsNotebookID && !imports) {
      imports = &r;
    }
  }
  const std::vector<std::string> parents = resolveNotebookTreeParents(listed);
  std::vector<const NotebookRecord*> roots;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (isBuiltinNotebook(listed[i].ID)) continue;
    if (parents[i].empty()) {
      roots.push_back(&listed[i]);
    } else {
      b.children_of[parents[i]].push_back(&listed[i]);
    }
  }
  BuiltTree tree;
  if (auto n = b.build(std::string(kDefaultNotebookID), default_title, {})) {
    tree.roots.push_back(std::move(*n));
  }
  if (imports) {
    if (auto n = b.build(imports->ID, std::string(core::TrimSpace(imports->Title)), {})) {
      tree.roots.push_back(std::move(*n));
    }
  }
  for (const NotebookRecord* r : roots) {
    if (auto n = b.build(r->ID, r->Title, {})) tree.roots.push_back(std::move(*n));
  }
  tree.docs = std::move(b.used);
  return tree;
}

bool sameRecords(const std::vector<NotebookRecord>& a, const std::vector<NotebookRecord>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const NotebookRecord& x, const NotebookRecord& y) {
                      return x.ID == y.ID && x.Title == y.Title && x.ParentID == y.ParentID &&
                             x.Created == y.Created && x.Updated == y.Updated &&
                             x.Deleted == y.Deleted;
                    });
}

// The last tree built, with everything it was built from. The tree is a function of the
// registry, the mode and the listed files alone, and the listing hands out the same entry
// object for a file as long as that file is unchanged (a changed or new file gets a new
// object, and the snapshot holds the old ones, so no address is reused). Equal entry
// pointers in every folder the walk listed therefore mean an equal tree. After a change
// the notebooks whose listing did not change keep their document nodes and encoding.
struct TreeSnapshot {
  std::string data_dir;
  bool light = false;
  std::vector<NotebookRecord> records;
  FolderListings::Listed listings;
  BuiltTree tree;
  std::string encoded;  // the tree as a JSON list
};

struct TreeCache {
  std::mutex mu;
  std::shared_ptr<const TreeSnapshot> last[2];  // by mode (light = 1); guarded by mu
};
TreeCache& treeCache() {
  static auto* c = new TreeCache;  // outlives request threads still running at exit
  return *c;
}

bool sameListings(const FolderListings::Listed& kept, FolderListings& now) {
  for (const auto& [id, files] : kept) {
    if (!sameFiles(now.of(id), files)) return false;
  }
  return true;
}

// Every call lists each folder again, so that a file changed by any path (this process
// or another) is seen; only the building and the encoding are saved when nothing changed.
std::shared_ptr<const TreeSnapshot> currentTree() {
  auto snap = std::make_shared<TreeSnapshot>();
  snap->data_dir = DataDir().string();
  snap->light = runtimeflags::DisableTreeRefCounts();
  snap->records = ListNotebookRecords();
  const bool keep = documentListingCacheEnabled();
  std::shared_ptr<const TreeSnapshot> last;
  if (keep) {
    std::lock_guard lock(treeCache().mu);
    last = treeCache().last[snap->light];
  }
  FolderListings listings;
  if (last && last->data_dir == snap->data_dir && last->light == snap->light &&
      sameRecords(last->records, snap->records) && sameListings(last->listings, listings)) {
    return last;
  }
  snap->tree = buildDocumentTree(snap->records, listings, last ? &last->tree.docs : nullptr);
  snap->encoded = "[";
  for (const TreeNode& root : snap->tree.roots) {
    if (snap->encoded.size() > 1) snap->encoded += ',';
    appendTreeNode(snap->encoded, root);
  }
  snap->encoded += ']';
  snap->listings = listings.listed();
  std::shared_ptr<const TreeSnapshot> done = std::move(snap);
  if (keep) {
    std::lock_guard lock(treeCache().mu);
    treeCache().last[done->light] = done;
  }
  return done;
}

}  // namespace

std::vector<DocTreeItem> GetDocumentTree() {
  const auto snap = currentTree();
  std::vector<DocTreeItem> tree;
  tree.reserve(snap->tree.roots.size());
  for (const TreeNode& root : snap->tree.roots) tree.push_back(treeItemOf(root));
  return tree;
}

namespace {

void walkTreeItem(const DocTreeItem& item, std::vector<const DocTreeItem*>& parents, const DocumentTreeVisitor& visit) {
  visit(item, parents);
  if (item.Children.empty()) return;
  parents.push_back(&item);
  for (const DocTreeItem& child : item.Children) walkTreeItem(child, parents, visit);
  parents.pop_back();
}

void walkTreeNode(const TreeNode& node, std::vector<const DocTreeItem*>& parents, const DocumentTreeVisitor& visit) {
  visit(node.head, parents);
  parents.push_back(&node.head);
  for (const DocTreeItem& doc : node.docs->docs) walkTreeItem(doc, parents, visit);
  for (const TreeNode& sub : node.subs) walkTreeNode(sub, parents, visit);
  parents.pop_back();
}

}  // namespace

void WalkDocumentTree(const DocumentTreeVisitor& visit, TreeFreshness freshness) {
  std::shared_ptr<const TreeSnapshot> snap;
  if (freshness == TreeFreshness::kAsLastBuilt) {
    const bool light = runtimeflags::DisableTreeRefCounts();
    std::lock_guard lock(treeCache().mu);
    snap = treeCache().last[light];
    if (snap && snap->data_dir != DataDir().string()) snap = nullptr;
  }
  if (!snap) snap = currentTree();
  std::vector<const DocTreeItem*> parents;
  for (const TreeNode& root : snap->tree.roots) walkTreeNode(root, parents, visit);
}

std::shared_ptr<const std::string> EncodedDocumentTree() {
  auto snap = currentTree();
  return std::shared_ptr<const std::string>(snap, &snap->encoded);
}

}  // namespace tarnwick::filesys
