#include "graph/builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <charconv>
#include <functional>
#include <numeric>
#include <type_traits>
#include <utility>

#include "core/parallel.h"
#include "core/time_format.h"
#include "graph/block_text.h"
#include "graph/slots.h"

namespace tarnwick::graph {

namespace {

// From about this many nodes and edges on, a reply's nodes and edges are written on two
// threads: below it a thread costs more than it saves.
constexpr size_t kParallelReply = 4096;

// Sorts numbers below 2^bits: many of them a few bits at a time, each pass counting where
// the numbers go (a handful of passes over them in place of a comparison sort's many steps).
void sortNumbers(std::vector<uint64_t>& v, int bits) {
  constexpr int kDigit = 11;
  constexpr size_t kFew = 2048;
  if (v.size() < kFew) {
    std::ranges::sort(v);
    return;
  }
  std::vector<uint64_t> into(v.size());
  for (int shift = 0; shift < bits; shift += kDigit) {
    std::array<uint32_t, size_t{1} << kDigit> at{};
    for (const uint64_t x : v) ++at[(x >> shift) & ((1u << kDigit) - 1)];
    uint32_t sum = 0;
    for (uint32_t& n : at) sum += std::exchange(n, sum);
    for (const uint64_t x : v) into[at[(x >> shift) & ((1u << kDigit) - 1)]++] = x;
    v.swap(into);
  }
}

}  // namespace

size_t graphBuilder::idSlot(std::string_view id) const {
  return probe(id_slots_, std::hash<std::string_view>{}(id), [&](Ref r) { return text(r) == id; });
}

size_t graphBuilder::edgeSlot(const EdgeKey& key) const {
  return probe(edge_slots_, EdgeKeyHash{}(key), [&](uint32_t i) { return edges_[i].key == key; });
}

graphBuilder::Ref graphBuilder::intern(std::string_view id) {
  if (2 * (idCount() + 1) > id_slots_.size()) {
    growSlots(id_slots_, idCount() + 1, idCount(), [&](Ref r) { return idSlot(text(r)); });
  }
  const size_t at = idSlot(id);
  if (id_slots_[at] != kNone) return id_slots_[at];
  const Ref r = static_cast<Ref>(idCount());
  name_bytes_.append(id);
  name_end_.push_back(name_bytes_.size());
  node_at_.push_back(kNoNode);
  id_slots_[at] = r;
  return r;
}

graphBuilder::Ref graphBuilder::find(std::string_view id) const {
  return id_slots_.empty() ? kNone : id_slots_[idSlot(id)];
}

graphBuilder::Ref graphBuilder::addNode(Node&& node) {
  if (node.ID.empty()) return kNone;
  if (node.Weight <= 0) node.Weight = 1;
  const Ref r = intern(node.ID);
  if (node_at_[r] == kNoNode) {
    node_at_[r] = static_cast<uint32_t>(nodes_.size());
    node_ref_.push_back(r);
    nodes_.push_back(std::move(node));
    ++live_nodes_;
    return r;
  }
  Node& stored = nodes_[node_at_[r]];
  stored.Weight = std::max(stored.Weight, node.Weight);
  stored.LinkCount += node.LinkCount;
  stored.BacklinkCount += node.BacklinkCount;
  stored.ChildCount = std::max(stored.ChildCount, node.ChildCount);
  stored.HasChildren = stored.HasChildren || node.HasChildren;
  const bool incoming_generated = !node.Title.empty() && isGeneratedFolderTitle(node.Title);
  if (stored.Title.empty() || (isGeneratedFolderTitle(stored.Title) && !incoming_generated && !node.Title.empty())) {
    if (!node.Title.empty()) stored.Title = std::move(node.Title);
  }
  return r;
}

void graphBuilder::addEdge(std::string_view source, std::string_view target, std::string_view type, bool directed,
                           core::Json metadata, double weight) {
  if (source.empty() || target.empty() || source == target) return;
  if (source.starts_with("pdf:") && (target.starts_with("document:") || target.starts_with("folder:"))) return;
  addEdgeKey(EdgeKey{intern(type), intern(source), intern(target)}, directed, std::move(metadata), weight);
}

void graphBuilder::addEdge(Ref source, Ref target, Ref type, bool directed, core::Json metadata, double weight) {
  if (source == kNone || target == kNone || type == kNone || source == target) return;
  const std::string_view from = text(source), to = text(target);
  if (from.empty() || to.empty()) return;
  if (from.starts_with("pdf:") && (to.starts_with("document:") || to.starts_with("folder:"))) return;
  addEdgeKey(EdgeKey{type, source, target}, directed, std::move(metadata), weight);
}

void graphBuilder::addEdgeKey(const EdgeKey& key, bool directed, core::Json metadata, double weight) {
  if (weight <= 0) weight = 1;
  if (2 * (edges_.size() + 1) > edge_slots_.size()) {
    growSlots(edge_slots_, edges_.size() + 1, edges_.size(), [&](uint32_t i) { return edgeSlot(edges_[i].key); });
  }
  const size_t slot = edgeSlot(key);
  if (edge_slots_[slot] != kNoEdge) {
    StoredEdge& e = edges_[edge_slots_[slot]];
    if (e.live) {
      e.weight += weight;
      return;
    }
    // Cut away before: it comes back as a new edge.
    e = StoredEdge{key, weight, directed, true, std::move(metadata)};
    ++live_edges_;
    return;
  }
  edge_slots_[slot] = static_cast<uint32_t>(edges_.size());
  edges_.push_back(StoredEdge{key, weight, directed, true, std::move(metadata)});
  ++live_edges_;
}

void graphBuilder::merge(const graphBuilder& other) {
  for (size_t i = 0; i < other.nodes_.size(); ++i) {
    if (other.node_at_[other.node_ref_[i]] == i) addNode(other.nodes_[i]);
  }
  for (const StoredEdge& e : other.edges_) {
    if (!e.live) continue;
    addEdge(other.text(e.key.source), other.text(e.key.target), other.text(e.key.type), e.directed, e.metadata,
            e.weight);
  }
}

const Node* graphBuilder::node(std::string_view id) const {
  const Ref r = find(id);
  return r != kNone && isNode(r) ? &nodes_[node_at_[r]] : nullptr;
}

void graphBuilder::reserve(size_t nodes, size_t edges) {
  growSlots(id_slots_, nodes + 16, idCount(), [&](Ref r) { return idSlot(text(r)); });
  name_end_.reserve(nodes + 16);
  name_bytes_.reserve(24 * (nodes + 16));
  node_at_.reserve(nodes + 16);
  nodes_.reserve(nodes);
  node_ref_.reserve(nodes);
  growSlots(edge_slots_, edges, edges_.size(), [&](uint32_t i) { return edgeSlot(edges_[i].key); });
  edges_.reserve(edges);
}

std::vector<int> graphBuilder::reached(std::string_view root, int depth) const {
  std::vector<int> distance(idCount(), -1);
  const Ref start = find(root);
  if (start == kNone) return distance;
  // Each id's edges, both directions, as one flat list, so the walk costs what it visits.
  std::vector<uint32_t> begin(idCount() + 1, 0);
  for (const StoredEdge& e : edges_) {
    if (!e.live) continue;
    ++begin[e.key.source + 1];
    ++begin[e.key.target + 1];
  }
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<Ref> other(begin.back());
  std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
  for (const StoredEdge& e : edges_) {
    if (!e.live) continue;
    other[fill[e.key.source]++] = e.key.target;
    other[fill[e.key.target]++] = e.key.source;
  }
  std::vector<Ref> queue{start};
  distance[start] = 0;
  for (size_t at = 0; at < queue.size(); ++at) {
    const Ref id = queue[at];
    const int d = distance[id];
    if (d >= depth) continue;
    for (uint32_t k = begin[id]; k < begin[id + 1]; ++k) {
      if (distance[other[k]] >= 0) continue;
      distance[other[k]] = d + 1;
      queue.push_back(other[k]);
    }
  }
  return distance;
}

void graphBuilder::keepOnly(const std::vector<int>& distance) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Ref r = node_ref_[i];
    if (node_at_[r] == i && distance[r] < 0) {
      node_at_[r] = kNoNode;
      --live_nodes_;
    }
  }
  for (StoredEdge& e : edges_) {
    if (e.live && (distance[e.key.source] < 0 || distance[e.key.target] < 0)) {
      e.live = false;
      --live_edges_;
    }
  }
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) const& {
  graphBuilder out(Scope{.Type = "neighbors", .Depth = depth});
  const std::vector<int> distance = reached(root, depth);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Ref r = node_ref_[i];
    if (node_at_[r] == i && distance[r] >= 0) out.addNode(nodes_[i]);
  }
  for (const StoredEdge& e : edges_) {
    if (e.live && distance[e.key.source] >= 0 && distance[e.key.target] >= 0) {
      out.addEdge(text(e.key.source), text(e.key.target), text(e.key.type), e.directed, e.metadata, e.weight);
    }
  }
  return out;
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) && {
  const std::vector<int> distance = reached(root, depth);
  // Nodes and edges are unique here, so the graph stays as it is, less what is not reached.
  graphBuilder out(std::move(*this));
  out.scope_ = Scope{.Type = "neighbors", .Depth = depth};
  out.keepOnly(distance);
  return out;
}

void graphBuilder::answerWith(const std::vector<GraphPosition>& positions) {
  for (const GraphPosition& p : positions) {
    if (const Ref r = find(p.NodeID); r != kNone && isNode(r)) {
      Node& n = nodes_[node_at_[r]];
      n.X = p.X;
      n.Y = p.Y;
    }
  }
  for (StoredEdge& e : edges_) {
    if (e.live && (!isNode(e.key.source) || !isNode(e.key.target))) {
      e.live = false;
      --live_edges_;
    }
  }
}

std::vector<uint32_t> graphBuilder::sortedNodes() const {
  std::vector<uint32_t> nodes;
  nodes.reserve(live_nodes_);
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (node_at_[node_ref_[i]] == i) nodes.push_back(i);
  }
  // The keys side by side, so that sorting reads no node.
  // A reply has a few node types: each is ranked once.
  std::vector<std::string_view> types;
  for (uint32_t i : nodes) {
    if (std::ranges::find(types, nodes_[i].Type) == types.end()) types.push_back(nodes_[i].Type);
    if (types.size() > 64) break;
  }
  std::ranges::sort(types);
  const bool ranked = types.size() <= 64;
  struct Keyed {
    uint32_t type_rank;
    uint64_t head;  // of the title, after what its type's titles share (all when not ranked)
    std::string_view type, title, id;
    uint32_t node;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(nodes.size());
  std::vector<std::string_view> first(ranked ? types.size() : 1);  // a title of each rank
  std::vector<size_t> common(first.size(), 0);                      // what the rank's titles share
  std::vector<bool> met(first.size(), false);
  for (uint32_t i : nodes) {
    const std::string& type = nodes_[i].Type;
    const auto rank = ranked ? static_cast<uint32_t>(std::ranges::lower_bound(types, type) - types.begin()) : 0;
    keyed.push_back({rank, 0, type, nodes_[i].Title, nodes_[i].ID, i});
    const std::string_view title = nodes_[i].Title;
    if (!ranked) continue;
    if (!met[rank]) {
      met[rank] = true;
      first[rank] = title;
      common[rank] = title.size();
    }
    common[rank] = std::min<size_t>(
        common[rank], std::ranges::mismatch(first[rank].substr(0, common[rank]), title).in1 - first[rank].begin());
  }
  for (Keyed& k : keyed) k.head = headAt(k.title, common[ranked ? k.type_rank : 0]);
  std::ranges::sort(keyed, [ranked](const Keyed& a, const Keyed& b) {
    if (a.type_rank != b.type_rank) return a.type_rank < b.type_rank;
    // Ranked, equal ranks are equal types.
    if (const int c = ranked ? 0 : a.type.compare(b.type); c != 0) return c < 0;
    if (a.head != b.head) return a.head < b.head;
    if (const int c = a.title.compare(b.title); c != 0) return c < 0;
    return a.id < b.id;  // a fixed order where the reply leaves one open
  });
  for (size_t k = 0; k < keyed.size(); ++k) nodes[k] = keyed[k].node;
  return nodes;
}

std::vector<const GraphPosition*> graphBuilder::positionsByRef(const std::vector<GraphPosition>& positions) const {
  std::vector<const GraphPosition*> at(idCount(), nullptr);
  for (const GraphPosition& p : positions) {
    if (const Ref id = find(p.NodeID); id != kNone) at[id] = &p;
  }
  return at;
}

template <class Self>
Response graphBuilder::answer(Self& self, const std::vector<GraphPosition>& positions) {
  constexpr bool kMove = !std::is_const_v<Self>;
  auto take = [](auto& v) {
    if constexpr (kMove) {
      return std::move(v);
    } else {
      return v;
    }
  };
  Response r;
  r.Scope = self.scope_;
  const std::vector<const GraphPosition*> at = self.positionsByRef(positions);
  const std::vector<uint32_t> nodes = self.sortedNodes();
  r.Nodes.reserve(nodes.size());
  for (uint32_t i : nodes) {
    const Ref id = self.node_ref_[i];
    Node& added = r.Nodes.emplace_back(take(self.nodes_[i]));
    if (const GraphPosition* p = at[id]) {
      added.X = p->X;
      added.Y = p->Y;
    }
  }
  std::vector<Edge> edges;
  edges.reserve(self.live_edges_);
  for (auto& e : self.edges_) {
    if (!e.live || !self.isNode(e.key.source) || !self.isNode(e.key.target)) continue;
    Edge& out = edges.emplace_back();
    const std::string_view type = self.text(e.key.type);
    const std::string_view source = self.text(e.key.source);
    const std::string_view target = self.text(e.key.target);
    out.ID.reserve(type.size() + source.size() + target.size() + 3);
    out.ID.append(type).append(":").append(source).append("->").append(target);
    out.Source = source;
    out.Target = target;
    out.Type = type;
    out.Weight = e.weight;
    out.Directed = e.directed;
    out.Metadata = take(e.metadata);
    r.Summary.MaxEdgeWeight = std::max(r.Summary.MaxEdgeWeight, e.weight);
  }
  std::vector<uint32_t> order(edges.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](uint32_t x, uint32_t y) {
    if (edges[x].Weight != edges[y].Weight) return edges[x].Weight > edges[y].Weight;
    return edges[x].ID < edges[y].ID;
  });
  r.Edges.reserve(edges.size());
  for (uint32_t i : order) r.Edges.push_back(std::move(edges[i]));
  r.Positions = positions;
  r.Summary.NodeCount = static_cast<int64_t>(r.Nodes.size());
  r.Summary.EdgeCount = static_cast<int64_t>(r.Edges.size());
  r.Summary.HasLayoutCache = !positions.empty();
  r.Summary.IndexedAt = core::UnixMillis(core::Now());
  return r;
}

Response graphBuilder::response(const std::vector<GraphPosition>& positions) const& { return answer(*this, positions); }

// The builder is done with: its nodes and edges move into the reply.
Response graphBuilder::response(const std::vector<GraphPosition>& positions) && { return answer(*this, positions); }

}  // namespace tarnwick::graph

namespace tarnwick::graph {

namespace {

// Each field is written after its key with its comma and colon, `field` (as ,"key":), in
// one piece.
void appendText(std::string& out, std::string_view field, std::string_view v) {
  out += field;
  core::AppendJSONString(out, v);
}
void appendNonEmpty(std::string& out, std::string_view field, const std::string& v) {
  if (!v.empty()) appendText(out, field, v);
}
void appendInt(std::string& out, std::string_view field, int64_t v) {
  char buf[48];
  std::memcpy(buf, field.data(), field.size());
  out.append(buf, std::to_chars(buf + field.size(), buf + sizeof buf, v).ptr);
}
void appendNonZero(std::string& out, std::string_view field, int64_t v) {
  if (v != 0) appendInt(out, field, v);
}
void appendNumber(std::string& out, std::string_view field, double v) {
  out += field;
  out += core::FormatJSONNumber(v);
}

// The weights of a reply take a few values, and sorted edges take them in runs: each is
// formatted once, into a small table of the values met last.
class NumberTexts {
 public:
  std::string_view text(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Slot& s = slots_[(bits ^ (bits >> 29) ^ (bits >> 47)) % kSlots];
    if (!s.used || s.bits != bits) s = Slot{true, bits, core::FormatJSONNumber(v)};
    return s.text;
  }
  void append(std::string& out, std::string_view field, double v) {
    out += field;
    out += text(v);
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    bool used = false;
    uint64_t bits = 0;
    std::string text;
  };
  std::array<Slot, kSlots> slots_;
};
void appendMetadata(std::string& out, const core::Json& m) {
  if (!m.is_object() || m.empty()) return;
  out += ",\"metadata\":";
  out += core::EncodeJSON(m);
}

// The fields and conditions of ToJSON(Node), with the reply's position when there is one.
void appendNode(std::string& out, const Node& n, const GraphPosition* at, NumberTexts& numbers, bool plain_id) {
  if (plain_id) {
    out += "{\"id\":\"";
    out += n.ID;
    out += '"';
  } else {
    out += "{\"id\":";
    core::AppendJSONString(out, n.ID);
  }
  appendText(out, ",\"type\":", n.Type);
  appendText(out, ",\"title\":", n.Title);
  appendNonEmpty(out, ",\"documentId\":", n.DocumentID);
  appendNonEmpty(out, ",\"blockId\":", n.BlockID);
  appendNonEmpty(out, ",\"pdfId\":", n.PDFID);
  appendNonZero(out, ",\"page\":", n.Page);
  appendNonEmpty(out, ",\"mindmapId\":", n.MindmapID);
  appendNonEmpty(out, ",\"path\":", n.Path);
  numbers.append(out, ",\"weight\":", n.Weight);
  appendInt(out, ",\"linkCount\":", n.LinkCount);
  appendInt(out, ",\"backlinkCount\":", n.BacklinkCount);
  appendNonZero(out, ",\"childCount\":", n.ChildCount);
  if (n.HasChildren) out += ",\"hasChildren\":true";
  const std::optional<double> x = at != nullptr ? std::optional<double>(at->X) : n.X;
  const std::optional<double> y = at != nullptr ? std::optional<double>(at->Y) : n.Y;
  if (x) appendNumber(out, ",\"x\":", *x);
  if (y) appendNumber(out, ",\"y\":", *y);
  appendNonZero(out, ",\"createdAt\":", n.CreatedAt);
  appendNonZero(out, ",\"updatedAt\":", n.UpdatedAt);
  appendMetadata(out, n.Metadata);
  out += '}';
}

// Writes pieces one after another at a pointer, into room already made for them.
struct Pieces {
  char* at;
  Pieces& operator<<(std::string_view v) {
    std::memcpy(at, v.data(), v.size());
    at += v.size();
    return *this;
  }
};

// Sorts the starts "type:source->" (each with the number of its pair type << 32 | source)
// as the pairs of text and number sort. Where no type holds a ":", the starts of two types
// compare as their "type:" do: the starts sort by the rank of their type and, within one,
// by the eight bytes after what that type's starts share, and equal ones are compared whole.
template <class TypeText>
void sortStarts(std::vector<std::pair<std::string_view, uint32_t>>& starts, const std::vector<uint64_t>& pair_of,
                TypeText type_text) {
  constexpr size_t kFewTypes = 64;
  struct Type {
    uint32_t ref;
    std::string_view first;  // one of its starts, all of which begin with "type:"
    size_t common;           // the bytes all its starts share
    uint32_t rank = 0;
  };
  std::vector<Type> types;
  std::vector<uint32_t> type_of(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string_view start = starts[i].first;
    const auto ref = static_cast<uint32_t>(pair_of[starts[i].second] >> 32);
    auto t = std::ranges::find(types, ref, &Type::ref);
    if (t == types.end()) {
      if (types.size() == kFewTypes || type_text(ref).find(':') != std::string_view::npos) {
        std::ranges::sort(starts);
        return;
      }
      t = types.insert(types.end(), Type{ref, start, start.size()});
    }
    t->common = std::min<size_t>(t->common, std::ranges::mismatch(t->first.substr(0, t->common), start).in1 -
                                                t->first.begin());
    type_of[i] = static_cast<uint32_t>(t - types.begin());
  }
  {
    std::vector<uint32_t> by_text(types.size());
    std::iota(by_text.begin(), by_text.end(), 0u);
    std::ranges::sort(by_text, [&](uint32_t x, uint32_t y) {
      return types[x].first.substr(0, type_text(types[x].ref).size() + 1) <
             types[y].first.substr(0, type_text(types[y].ref).size() + 1);
    });
    for (uint32_t r = 0; r < by_text.size(); ++r) types[by_text[r]].rank = r;
  }
  struct Keyed {
    uint32_t rank;
    uint64_t head;
    uint32_t at;  // in starts
  };
  std::vector<Keyed> keyed(starts.size());
  for (uint32_t i = 0; i < starts.size(); ++i) {
    const Type& t = types[type_of[i]];
    keyed[i] = {t.rank, headAt(starts[i].first, t.common), i};
  }
  std::ranges::sort(keyed, [&](const Keyed& x, const Keyed& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.head != y.head) return x.head < y.head;
    return starts[x.at] < starts[y.at];
  });
  std::vector<std::pair<std::string_view, uint32_t>> sorted;
  sorted.reserve(starts.size());
  for (const Keyed& k : keyed) sorted.push_back(starts[k.at]);
  starts = std::move(sorted);
}

}  // namespace

template <class Edges, class Key, class Weight>
void graphBuilder::sortByWeightAndID(Edges& edges, Key key, Weight weight) const {
  // An id is its type and source's start "type:source->" followed by its target. Where no
  // start of the edges is a proper beginning of another, ids compare as their starts do
  // and, between equal starts, as their targets do: each start and each target is ranked
  // once, and the edges sort by numbers.
  // The distinct starts (type << 32 | source) in the order first met, and each edge's,
  // found through a table of their numbers.
  std::vector<uint64_t> pair_of;
  std::vector<uint32_t> start_of;
  start_of.reserve(edges.size());
  {
    auto hash = [](uint64_t pair) {
      const uint64_t h = pair * 0x9E3779B97F4A7C15ull;
      return static_cast<size_t>(h ^ (h >> 32));
    };
    std::vector<uint32_t> slots;
    for (const auto& e : edges) {
      const uint64_t pair = uint64_t{key(e).type} << 32 | key(e).source;
      if (2 * (pair_of.size() + 1) > slots.size()) {
        growSlots(slots, pair_of.size() + 1, pair_of.size(),
                  [&](uint32_t i) { return probe(slots, hash(pair_of[i]), [](uint32_t) { return false; }); });
      }
      const size_t at = probe(slots, hash(pair), [&](uint32_t i) { return pair_of[i] == pair; });
      if (slots[at] == kEmptySlot) {
        slots[at] = static_cast<uint32_t>(pair_of.size());
        pair_of.push_back(pair);
      }
      start_of.push_back(slots[at]);
    }
  }
  std::vector<std::pair<std::string_view, uint32_t>> starts;  // (the start, its number)
  std::string start_bytes;
  std::vector<uint32_t> at_start(pair_of.size());
  std::vector<size_t> start_end;
  start_end.reserve(pair_of.size());
  for (uint64_t p : pair_of) {
    start_bytes.append(text(static_cast<Ref>(p >> 32))).append(":").append(text(static_cast<Ref>(p))).append("->");
    start_end.push_back(start_bytes.size());
  }
  starts.reserve(pair_of.size());
  for (uint32_t i = 0; i < pair_of.size(); ++i) {
    const size_t from = i == 0 ? 0 : start_end[i - 1];
    starts.emplace_back(std::string_view(start_bytes).substr(from, start_end[i] - from), i);
  }
  sortStarts(starts, pair_of, [&](Ref type) { return text(type); });
  bool ranked = true;
  for (size_t i = 0; i + 1 < starts.size() && ranked; ++i) {
    // Sorted, a start that begins another stands right before one that it begins.
    if (starts[i + 1].first.starts_with(starts[i].first)) ranked = false;
  }
  if (!ranked) {
    // Every id in one buffer, so that comparing makes no text.
    std::string ids;
    std::vector<std::pair<uint32_t, uint32_t>> at;  // of each edge's id in ids
    for (const auto& e : edges) {
      const size_t from = ids.size();
      ids.append(text(key(e).type)).append(":").append(text(key(e).source)).append("->").append(text(key(e).target));
      at.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(ids.size() - from));
    }
    std::vector<uint32_t> order(edges.size());
    std::iota(order.begin(), order.end(), 0u);
    auto id = [&](uint32_t i) { return std::string_view(ids).substr(at[i].first, at[i].second); };
    std::ranges::sort(order, [&](uint32_t x, uint32_t y) {
      if (weight(edges[x]) != weight(edges[y])) return weight(edges[x]) > weight(edges[y]);
      return id(x) < id(y);
    });
    Edges sorted;
    sorted.reserve(edges.size());
    for (uint32_t i : order) sorted.push_back(std::move(edges[i]));
    edges = std::move(sorted);
    return;
  }
  for (uint32_t r = 0; r < starts.size(); ++r) at_start[starts[r].second] = r;
  std::vector<uint32_t> target_rank(idCount(), 0);
  // The distinct targets by text; their first sixteen bytes, as two numbers, settle most
  // comparisons.
  struct Target {
    uint64_t head, next;
    std::string_view text;
    Ref ref;
  };
  std::vector<Target> targets;
  targets.reserve(edges.size());
  for (const auto& e : edges) {
    if (target_rank[key(e).target] == 0) {
      target_rank[key(e).target] = 1;
      const std::string_view t = text(key(e).target);
      targets.push_back({headAt(t, 0), headAt(t, 8), t, key(e).target});
    }
  }
  std::ranges::sort(targets, [](const Target& x, const Target& y) {
    if (x.head != y.head) return x.head < y.head;
    if (x.next != y.next) return x.next < y.next;
    return x.text < y.text;
  });
  for (uint32_t r = 0; r < targets.size(); ++r) target_rank[targets[r].ref] = r;
  // Each edge's weight (heaviest first), start and target ranks and place packed into one
  // integer, so that the sort compares integers alone.
  // A reply's weights take a few values: they are found by a look at those met so far, and
  // only many of them are sorted out of every edge's.
  constexpr size_t kFewWeights = 32;
  std::vector<double> weights;
  for (const auto& e : edges) {
    const double w = weight(e);
    if (std::ranges::find(weights, w) != weights.end()) continue;
    if (weights.size() == kFewWeights) {
      weights.clear();
      for (const auto& each : edges) weights.push_back(weight(each));
      break;
    }
    weights.push_back(w);
  }
  std::ranges::sort(weights, std::greater<>());
  weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
  auto bitsFor = [](size_t n) { return n <= 1 ? 0 : std::bit_width(n - 1); };
  const int target_bits = bitsFor(targets.size());
  const int start_bits = bitsFor(starts.size());
  const int place_bits = bitsFor(edges.size());
  const int weight_bits = bitsFor(weights.size());
  auto sortPacked = [&]<class Packed>(Packed) {
    std::vector<Packed> order;
    order.reserve(edges.size());
    for (uint32_t i = 0; i < edges.size(); ++i) {
      const EdgeKey& k = key(edges[i]);
      const uint32_t start = start_of[i];
      const auto heavier =
          static_cast<Packed>(std::ranges::lower_bound(weights, weight(edges[i]), std::greater<>()) - weights.begin());
      Packed packed = heavier;
      packed = packed << start_bits | at_start[start];
      packed = packed << target_bits | target_rank[k.target];
      order.push_back(packed << place_bits | i);
    }
    if constexpr (std::is_same_v<Packed, uint64_t>) {
      sortNumbers(order, weight_bits + start_bits + target_bits + place_bits);
    } else {
      std::ranges::sort(order);
    }
    const Packed place_mask = (Packed{1} << place_bits) - 1;
    Edges sorted;
    sorted.reserve(edges.size());
    for (const Packed p : order) sorted.push_back(std::move(edges[static_cast<size_t>(p & place_mask)]));
    edges = std::move(sorted);
  };
  if (weight_bits + start_bits + target_bits + place_bits <= 64) {
    sortPacked(uint64_t{});
  } else {
    sortPacked(static_cast<unsigned __int128>(0));  // each part holds at most 32 bits
  }
}

std::string graphBuilder::responseJSON(const std::vector<GraphPosition>& positions, int64_t indexed_at) const {
  const std::vector<const GraphPosition*> at = positionsByRef(positions);

  // Whether an id's text goes out as it stands between quotes, asked once per id: one table
  // for each of the two texts below, which are written side by side.
  struct PlainIDs {
    const graphBuilder& g;
    std::vector<int8_t> plain;
    std::string scratch;
    explicit PlainIDs(const graphBuilder& b) : g(b), plain(b.idCount(), -1) {}
    bool operator()(Ref r) {
      if (plain[r] < 0) {
        scratch.clear();
        core::AppendJSONString(scratch, g.text(r));
        plain[r] = std::string_view(scratch).substr(1, scratch.size() - 2) == g.text(r) ? 1 : 0;
      }
      return plain[r] == 1;
    }
  };

  // The nodes, sorted, each written after a comma but the first.
  size_t node_count = 0;
  auto writeNodes = [&](std::string& out) {
    const std::vector<uint32_t> nodes = sortedNodes();
    node_count = nodes.size();
    PlainIDs isPlain(*this);
    NumberTexts numbers;
    out.reserve(out.size() + 256 * nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (k > 0) out += ',';
      const Ref r = node_ref_[nodes[k]];
      appendNode(out, nodes_[nodes[k]], at[r], numbers, isPlain(r));
    }
  };

  // The edges between present nodes, sorted, likewise.
  size_t edge_count = 0;
  double max_weight = 0;
  auto writeEdges = [&](std::string& out) {
    struct Answered {
      double weight;
      const StoredEdge* edge;
    };
    std::vector<Answered> edges;
    edges.reserve(live_edges_);
    for (const StoredEdge& e : edges_) {
      if (!e.live || !isNode(e.key.source) || !isNode(e.key.target)) continue;
      edges.push_back({e.weight, &e});
      max_weight = std::max(max_weight, e.weight);
    }
    edge_count = edges.size();
    sortByWeightAndID(edges, [&](const Answered& a) -> const EdgeKey& { return a.edge->key; },
                      [&](const Answered& a) { return a.weight; });
    std::string id;
    auto idOf = [&](const EdgeKey& k) -> std::string_view {
      id.clear();
      id.append(text(k.type)).append(":").append(text(k.source)).append("->").append(text(k.target));
      return id;
    };
    PlainIDs isPlain(*this);
    auto appendRef = [&](std::string_view field, Ref r) {
      out += field;
      if (!isPlain(r)) {
        core::AppendJSONString(out, text(r));
        return;
      }
      out += '"';
      out += text(r);
      out += '"';
    };
    NumberTexts numbers;
    out.reserve(out.size() + 160 * edges.size());
    std::string metadata;
    for (size_t k = 0; k < edges.size(); ++k) {
      const StoredEdge& e = *edges[k].edge;
      const std::string_view weight = numbers.text(e.weight);
      const std::string_view directed = e.directed ? ",\"directed\":true" : ",\"directed\":false";
      metadata.clear();
      if (e.metadata.is_object() && !e.metadata.empty()) metadata = core::EncodeJSON(e.metadata);
      const std::string_view type = text(e.key.type), source = text(e.key.source), target = text(e.key.target);
      if (isPlain(e.key.type) && isPlain(e.key.source) && isPlain(e.key.target)) {
        // Plain ends and type, the whole edge in room made once. The separators are plain
        // too, but for the ">" every text escapes.
        constexpr std::string_view kFixed =
            ",{\"id\":\":-\\u003e\",\"source\":\"\",\"target\":\"\",\"type\":\"\",\"weight\":,\"metadata\":}";
        const size_t most = kFixed.size() + 2 * (type.size() + source.size() + target.size()) + weight.size() +
                            directed.size() + metadata.size();
        const size_t from = out.size();
        out.resize_and_overwrite(from + most, [&](char* p, size_t) {
          Pieces w{p + from};
          if (k > 0) w << ",";
          w << "{\"id\":\"" << type << ":" << source << "-\\u003e" << target << "\",\"source\":\"" << source
            << "\",\"target\":\"" << target << "\",\"type\":\"" << type << "\",\"weight\":" << weight << directed;
          if (!metadata.empty()) w << ",\"metadata\":" << metadata;
          w << "}";
          return static_cast<size_t>(w.at - p);
        });
        continue;
      }
      if (k > 0) out += ',';
      out += "{\"id\":";
      core::AppendJSONString(out, idOf(e.key));
      appendRef(",\"source\":", e.key.source);
      appendRef(",\"target\":", e.key.target);
      appendRef(",\"type\":", e.key.type);
      out += ",\"weight\":";
      out += weight;
      out += directed;
      if (!metadata.empty()) {
        out += ",\"metadata\":";
        out += metadata;
      }
      out += '}';
    }
  };

  std::string out = "{\"ok\":true,\"scope\":";
  out += core::EncodeJSON(ToJSON(scope_));
  out += ",\"nodes\":[";
  // A large reply sorts and writes its edges on a second thread while this one does its
  // nodes; each reads the builder only.
  std::string edge_text;
  core::RunInParallel(2, 1, live_nodes_ + live_edges_ >= kParallelReply ? 2 : 1, [&](size_t part) {
    if (part == 0) {
      writeNodes(out);
    } else {
      writeEdges(edge_text);
    }
  });
  out.reserve(out.size() + edge_text.size() + 256 + 96 * positions.size());
  out += "],\"edges\":[";
  out += edge_text;
  out += ']';
  if (!positions.empty()) {
    out += ",\"positions\":[";
    for (size_t k = 0; k < positions.size(); ++k) {
      if (k > 0) out += ',';
      out += core::EncodeJSON(ToJSON(positions[k]));
    }
    out += ']';
  }
  Summary summary{.NodeCount = static_cast<int64_t>(node_count),
                  .EdgeCount = static_cast<int64_t>(edge_count),
                  .MaxEdgeWeight = max_weight,
                  .HasLayoutCache = !positions.empty(),
                  .IndexedAt = indexed_at};
  out += ",\"summary\":";
  out += core::EncodeJSON(ToJSON(summary));
  out += '}';
  return out;
}

}  // namespace tarnwick::graph
