/*
 * Searches, measures, copies, compares and renames within an in-memory block tree. Lookups go by
 * id or by path, a list of child indexes from the root; where an id occurs twice, the first block
 * in pre-order wins, parent before children. Pointers and paths handed out describe the tree as it
 * stands, so adding or removing children can make them stale. Replacing ids runs in fixed steps:
 * gather the tree's ids, swap the taken ones, then rewrite references with the finished old-to-new
 * map.
 */
#include "model/block_tree.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "model/ids.h"

namespace tarnwick::model {

namespace {

// A template so that one walk serves both the const and the mutable lookup. The starting block
// itself can match.
template <class B>
B* findByID(B& b, std::string_view id) {
  if (b.ID == id) return &b;
  for (auto& c : b.Children) {
    if (B* found = findByID(c, id)) return found;
  }
  return nullptr;
}

std::string textProperty(const Properties& props, const char* key) {
  if (!props.is_object()) return {};
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Appends one row per block in pre-order. `root_id` stays the same all the way down, while
// `parent_id` and `path` come from the walk and not from the block's own ParentID.
void collect(const Block& b, std::string_view root_id, std::string_view parent_id,
             const std::string& path, std::vector<core::Json>& out) {
  core::Json content = core::Json::array();
  for (const core::Json& node : b.Content) content.push_back(node);
  out.push_back(core::Json{
      {"id", b.ID},
      {"root_id", root_id},
      {"parent_id", parent_id},
      {"type", b.Type},
      {"subtype", b.Subtype},
      {"markdown", b.Markdown},
      {"content", b.Content.empty() ? core::Json(nullptr) : std::move(content)},
      {"path", path},
      {"created", textProperty(b.Properties, "created")},
      {"updated", textProperty(b.Properties, "updated")},
      {"properties", b.Properties.is_object() ? b.Properties : core::Json::object()},
  });
  for (const Block& c : b.Children) collect(c, root_id, b.ID, path + "/" + c.ID, out);
}

}  // namespace

Block* FindBlockByID(Block& root, std::string_view id) { return findByID(root, id); }

const Block* FindBlockByID(const Block& root, std::string_view id) {
  return findByID(root, id);
}

namespace {

// On success `path` is left as it stands, which is the answer; on failure each pushed index is
// popped again, so the caller gets its path back unchanged.
bool pathTo(const Block& b, std::string_view id, BlockPath& path) {
  for (std::size_t i = 0; i < b.Children.size(); ++i) {
    path.push_back(i);
    if (b.Children[i].ID == id || pathTo(b.Children[i], id, path)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

// The root's own id gives an empty path, which is a hit and differs from nullopt.
std::optional<BlockPath> FindBlockPath(const Block& root, std::string_view id) {
  BlockPath path;
  if (root.ID == id || pathTo(root, id, path)) return path;
  return std::nullopt;
}

std::unordered_map<std::string_view, BlockPath> FindBlockPaths(const Block& root,
                                                               const std::vector<std::string_view>& ids,
                                                               bool* repeated) {
  // The keys are views taken from `ids`, not from the tree, so the caller's id strings must
  // outlive the map. The root is not matched here, unlike in FindBlockPath.
  std::unordered_map<std::string_view, BlockPath> found;
  if (repeated) *repeated = false;
  if (ids.empty()) return found;
  // A handful of ids is compared one by one: hashing every id of a large document would
  // cost more than the comparisons.
  constexpr std::size_t kFew = 8;
  std::unordered_set<std::string_view> many;
  if (ids.size() > kFew) many.insert(ids.begin(), ids.end());
  auto match = [&](std::string_view id) -> std::optional<std::string_view> {
    if (ids.size() > kFew) {
      auto it = many.find(id);
      return it == many.end() ? std::nullopt : std::optional(*it);
    }
    for (std::string_view want : ids) {
      if (want == id) return want;
    }
    return std::nullopt;
  };
  struct Frame {
    const Block* b;
    std::size_t next;
  };
  std::vector<Frame> frames{{&root, 0}};
  BlockPath path;  // of the block of the last frame
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.b->Children.size()) {
      frames.pop_back();
      // The root's frame has no index in `path`, so the path is already empty when that last frame
      // goes.
      if (!path.empty()) path.pop_back();
      continue;
    }
    // The counter is advanced before the push_back below, which may move the frames and leave `f`
    // dangling.
    const std::size_t i = f.next++;
    const Block& c = f.b->Children[i];
    path.push_back(i);
    if (auto id = match(c.ID)) {
      // A second block with the same id keeps the first path and is reported through `repeated`.
      if (!found.try_emplace(*id, path).second && repeated) *repeated = true;
    }
    frames.push_back({&c, 0});
  }
  return found;
}

// Checks each index against the tree before stepping. An empty path names the root itself and so
// yields false.
bool IsDescendantPath(const Block& root, const BlockPath& path) {
  const Block* b = &root;
  for (std::size_t i : path) {
    if (i >= b->Children.size()) return false;
    b = &b->Children[i];
  }
  return !path.empty();
}

// No bounds check: the path must fit this tree as it is now, which IsDescendantPath can test
// beforehand. An empty path gives the root.
Block& BlockAtPath(Block& root, const BlockPath& path) {
  Block* b = &root;
  for (std::size_t i : path) b = &b->Children[i];
  return *b;
}

const Block& BlockAtPath(const Block& root, const BlockPath& path) {
  // The cast selects the mutable overload, which only walks; without it this function would call
  // itself forever.
  return BlockAtPath(const_cast<Block&>(root), path);
}

// Copies everything but `Children`, which stays as it was in `to`. CloneBlock builds on this, so a
// new field of Block has to be added here or clones lose it.
void AssignOwnFields(Block& to, const Block& from) {
  to.ID = from.ID;
  to.DocID = from.DocID;
  to.ParentID = from.ParentID;
  to.OrderKey = from.OrderKey;
  to.Type = from.Type;
  to.Subtype = from.Subtype;
  to.Content = from.Content;
  to.Attrs = from.Attrs;
  to.Markdown = from.Markdown;
  to.Properties = from.Properties;
  to.SystemProps = from.SystemProps;
  to.UserProps = from.UserProps;
  to.ComputedProps = from.ComputedProps;
  to.RelationProps = from.RelationProps;
  to.ChildrenAbsent = from.ChildrenAbsent;
  to.ChildrenIDs = from.ChildrenIDs;
  to.RootBlockIDs = from.RootBlockIDs;
  to.Revision = from.Revision;
  to.Deleted = from.Deleted;
}

// Returns nullptr for the root's own id as well as for an unknown one, since neither has a parent
// in this tree.
Block* FindParentBlock(Block& root, std::string_view id) {
  for (Block& c : root.Children) {
    if (c.ID == id) return &root;
    if (Block* found = FindParentBlock(c, id)) return found;
  }
  return nullptr;
}

// Uses its own stack instead of recursion, so a very deep tree cannot exhaust the call stack. The
// root has depth 0; with limit 2, a chain reaching depth 3 or 30 returns 3, meaning "too deep".
int BlockTreeDepth(const Block& root, int limit) {
  int deepest = 0;
  std::vector<std::pair<const Block*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [b, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > limit) return limit + 1;
    for (const Block& c : b->Children) stack.emplace_back(&c, depth + 1);
  }
  return deepest;
}

Block CloneBlock(const Block& b) {
  Block copy;
  AssignOwnFields(copy, b);
  // The copy has a present list even where the source's was absent, so a childless source written
  // with null gives a clone written with [].
  copy.ChildrenAbsent = false;
  copy.Children.reserve(b.Children.size());
  for (const Block& c : b.Children) copy.Children.push_back(CloneBlock(c));
  return copy;
}

Properties CloneProperties(const Properties& p) { return p; }

InlineContent TextContent(std::string_view text) {
  if (text.empty()) return {};
  return {core::Json{{"type", "text"}, {"text", text}}};
}

// Reads the first run alone; text in later runs is not included.
std::string GetContentText(const InlineContent& content) {
  if (content.empty()) return {};
  const core::Json& first = content.front();
  if (!first.is_object()) return {};
  auto it = first.find("text");
  if (it == first.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<core::Json> CollectAllBlocks(const Block& b, std::string_view root_id,
                                         std::string_view parent_id,
                                         std::string_view path_prefix) {
  std::vector<core::Json> out;
  // With prefix "d", block "b" gets "d/b" and its child "c" gets "d/b/c".
  std::string path = path_prefix.empty() ? b.ID : std::string(path_prefix) + "/" + b.ID;
  collect(b, root_id, parent_id, path, out);
  return out;
}

namespace {

bool isRefIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

using IDMap = std::unordered_map<std::string, std::string>;

// "((old))" becomes "((new))" for every replaced id.
void renameTextRefs(std::string& text, const IDMap& ids) {
  if (text.find("((") == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = text.find("(("); i != std::string::npos; i = text.find("((", i + 1)) {
    std::size_t j = i + 2;
    while (j < text.size() && isRefIDChar(text[j])) ++j;
    // The search then resumes one character on, not two: in "(((a))" the pair at 0 has no id after
    // it, but the one at 1 does.
    if (j == i + 2 || text.compare(j, 2, "))") != 0) continue;
    auto it = ids.find(text.substr(i + 2, j - i - 2));
    if (it == ids.end()) continue;
    // For "x((old))y" this copies "x((", the new id follows, and "))y" stays for the next copy.
    // New ids are not searched again, so a map with a to b and b to c turns "((a))" into "((b))".
    out.append(text, copied, i + 2 - copied);
    out += it->second;
    copied = j;
    i = j;
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

void renameRefs(core::Json& v, const IDMap& ids) {
  if (v.is_string()) {
    renameTextRefs(v.get_ref<std::string&>(), ids);
  } else if (v.is_array()) {
    for (core::Json& x : v) renameRefs(x, ids);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Under these keys the whole string is an id. When it is not in the map, the value still
      // goes through the general walk, which finds "((id))" forms inside it.
      if ((it.key() == "refId" || it.key() == "blockId" || it.key() == "targetId") && it->is_string()) {
        if (auto hit = ids.find(it->get_ref<const std::string&>()); hit != ids.end()) {
          *it = hit->second;
          continue;
        }
      }
      renameRefs(*it, ids);
    }
  }
}

void collectTreeIDs(const Block& b, std::unordered_set<std::string>& ids) {
  ids.insert(b.ID);
  for (const Block& c : b.Children) collectTreeIDs(c, ids);
}

// Starts at the children, so the id of the block first passed in stays as it is. Blocks with an
// empty id are left alone.
void replaceIDs(Block& b, const std::function<bool(const std::string&)>& taken,
                std::unordered_set<std::string>& in_tree, IDMap& ids) {
  for (Block& c : b.Children) {
    if (!c.ID.empty() && taken(c.ID)) {
      std::string fresh;
      do {
        fresh = GenerateID();
      } while (in_tree.contains(fresh) || taken(fresh));
      in_tree.insert(fresh);
      // If two blocks share a taken id, each gets its own new one, but emplace keeps the first, so
      // references follow the first block.
      ids.emplace(c.ID, fresh);
      c.ID = std::move(fresh);
    }
    replaceIDs(c, taken, in_tree, ids);
  }
}

void renameTreeRefs(Block& b, const IDMap& ids) {
  for (core::Json& run : b.Content) renameRefs(run, ids);
  renameRefs(b.Properties, ids);
  for (Properties* bucket : {&b.SystemProps, &b.UserProps, &b.ComputedProps, &b.RelationProps}) {
    renameRefs(*bucket, ids);
  }
  for (Block& c : b.Children) renameTreeRefs(c, ids);
}

void dropRevisions(core::Json& v) {
  if (!v.is_object()) return;
  v.erase("revision");
  if (auto it = v.find("children"); it != v.end() && it->is_array()) {
    for (core::Json& c : *it) dropRevisions(c);
  }
}

}  // namespace

IDMap ReplaceTakenBlockIDs(Block& root, const std::function<bool(const std::string&)>& taken) {
  std::unordered_set<std::string> in_tree;
  collectTreeIDs(root, in_tree);
  IDMap ids;
  replaceIDs(root, taken, in_tree, ids);
  // Runs after the whole tree has its new ids, because a reference may point to a block that comes
  // later in the walk.
  if (!ids.empty()) renameTreeRefs(root, ids);
  return ids;
}

// Revisions at every level and the top block's "updated" stamps are ignored; an "updated" in a
// child still counts. Values compare by ==, so 1 and 1.0 are equal here, though SameEncoding tells
// them apart.
bool SameDocumentContent(const Block& a, const Block& b) {
  auto comparable = [](const Block& doc) {
    core::Json j(BlockToJSON(doc));
    dropRevisions(j);
    for (const char* bucket : {"properties", "systemProps"}) {
      if (auto it = j.find(bucket); it != j.end() && it->is_object()) it->erase("updated");
    }
    return j;
  };
  return comparable(a) == comparable(b);
}

}  // namespace tarnwick::model
