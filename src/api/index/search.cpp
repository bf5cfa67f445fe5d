#include "api/index/search.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "api/index/block_lookup.h"
#include "api/index/index_status.h"
#include "core/unicode.h"
#include "filesys/tags.h"
#include "index/block_char_counts.h"
#include "index/block_paths.h"
#include "index/block_search.h"
#include "index/index_text.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"

namespace tarnwick::api {

namespace {

constexpr size_t kSnippetRunes = 120;
constexpr size_t kSnippetLead = 40;

// A block entry as the search reads it, from the index's rows or the document files.
struct SearchBlock {
  std::string id, root, type, content, path, doc_title, updated;
};

struct Scored {
  int64_t score = 0;
  std::string sort_key;  // docTitle + path + id
  std::size_t seq = 0;   // collection order, the last tie-break
  const SearchBlock* entry = nullptr;  // a block's result is built for the page only
  core::OrderedJson result;
};

// Higher score first, then the sort key's bytes, then collection order.
bool ranksBefore(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  if (int c = a.sort_key.compare(b.sort_key); c != 0) return c < 0;
  return a.seq < b.seq;
}

struct SearchQuery {
  std::string q;  // trimmed, lower-cased
  std::string type;
  std::string doc_id;
  int64_t limit = 50;
  int64_t offset = 0;
  // One past the page's last position; the offset may be anything up to the integer limit.
  int64_t pageEnd() const {
    return offset > std::numeric_limits<int64_t>::max() - limit ? std::numeric_limits<int64_t>::max()
                                                                : offset + limit;
  }
};

std::string lowerTrim(std::string_view s) { return core::ToLower(core::TrimSpace(s)); }

bool isASCII(std::string_view s) {
  return std::ranges::all_of(s, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool sameFolded(char value, char q) { return (value >= 'A' && value <= 'Z' ? value - 'A' + 'a' : value) == q; }

// Whether the lower-cased value holds q (lower-cased, not empty). Lower-casing maps code
// point by code point and keeps ASCII ASCII, so for an ASCII q the value's ASCII lead is
// searched as it is, and only a value with other code points and no match before them is
// lower-cased whole.
bool holds(std::string_view value, std::string_view q) {
  if (!isASCII(q)) return !isASCII(value) && lowerTrim(value).find(q) != std::string::npos;
  const char first = q.front();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (static_cast<unsigned char>(ch) >= 0x80) return lowerTrim(value).find(q) != std::string::npos;
    if (!sameFolded(ch, first) || value.size() - i < q.size()) continue;
    std::size_t k = 1;
    while (k < q.size() && sameFolded(value[i + k], q[k])) ++k;
    if (k == q.size()) return true;
  }
  return false;
}

// Whether the lower-cased (trimmed) text starts with q.
bool startsFolded(std::string_view text, std::string_view q) {
  if (isASCII(text)) return text.size() >= q.size() && std::ranges::equal(text.substr(0, q.size()), q, sameFolded);
  return core::ToLower(text).starts_with(q);
}

// q is already lower-cased; an empty query matches everything.
bool matches(std::string_view value, const std::string& q) {
  return q.empty() || holds(value, q);
}

bool anyMatches(std::initializer_list<std::string_view> values, const std::string& q) {
  return std::ranges::any_of(values, [&](std::string_view v) { return matches(v, q); });
}

std::string firstPresent(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = core::TrimSpace(v);
    if (!t.empty() && t != "<nil>") return std::string(t);
  }
  return {};
}

std::string joinNonEmpty(std::initializer_list<std::string_view> values, std::string_view sep) {
  std::string out;
  for (std::string_view v : values) {
    std::string_view t = core::TrimSpace(v);
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

int64_t scoreSearchValues(const std::string& q, std::string_view title, std::initializer_list<std::string_view> more) {
  if (q.empty()) return 1;
  int64_t score = 0;
  const std::string t = core::ToLower(title);
  if (t.starts_with(q)) score += 65;
  else if (t.find(q) != std::string::npos) score += 45;
  for (std::string_view v : more) {
    if (core::ToLower(v).find(q) != std::string::npos) score += 15;
  }
  return score;
}

core::OrderedJson result(std::string_view id, std::string_view root, std::string_view item_type,
                         std::string_view doc_title, std::string_view type, std::string_view title,
                         std::string_view content, std::string snippet, std::string_view path,
                         std::string_view updated) {
  core::OrderedJson r = core::OrderedJson::object();
  r["id"] = id;
  r["rootId"] = root;
  r["itemType"] = item_type;
  r["docTitle"] = doc_title;
  r["type"] = type;
  r["title"] = title;
  r["content"] = content;
  r["snippet"] = std::move(snippet);
  r["highlights"] = core::OrderedJson::array();
  r["path"] = path;
  r["updated"] = updated;
  return r;
}

void add(std::vector<Scored>& out, int64_t score, core::OrderedJson r) {
  std::string key = r["docTitle"].get<std::string>() + r["path"].get<std::string>() + r["id"].get<std::string>();
  out.push_back({score, std::move(key), out.size(), nullptr, std::move(r)});
}

bool searchTypeMatches(const std::string& filter, std::string_view type) {
  const std::string t = lowerTrim(type);
  if (filter == "block") return t != "doc";
  return filter == t;
}

core::OrderedJson blockResult(const SearchBlock& e, const std::string& q) {
  const std::string text(core::TrimSpace(e.content));
  return result(e.id, e.root, "block", e.doc_title, e.type, text.empty() ? e.doc_title : text, text,
                buildSearchSnippet(text, e.doc_title, q), e.path, e.updated);
}

// Whether a block entry passes the "docId" and "type" filters.
bool passesFilters(const SearchBlock& e, const SearchQuery& s) {
  if (e.id.empty()) return false;
  if (!s.doc_id.empty() && s.doc_id != e.root) return false;
  return s.type.empty() || searchTypeMatches(s.type, e.type);
}

// The score of a matching block from where the query is found: its id, its document's
// title, its (trimmed) text.
int64_t blockScoreOf(const std::string& q, bool in_id, bool in_title, std::string_view text, bool in_text) {
  if (q.empty()) return 1;
  int64_t score = (in_id ? 60 : 0) + (in_title ? 40 : 0);
  if (in_text) score += startsFolded(text, q) ? 30 : 20;
  return score;
}

// The score of a block entry that matches.
int64_t blockScore(const SearchBlock& e, const std::string& q) {
  if (q.empty()) return 1;
  const std::string_view text = core::TrimSpace(e.content);
  return blockScoreOf(q, holds(e.id, q), holds(e.doc_title, q), text, holds(text, q));
}

// The entries (in collection order) that pass the filters and match, scored.
void scoreBlockEntries(const std::vector<SearchBlock>& entries, const SearchQuery& s, std::vector<Scored>& out) {
  for (const SearchBlock& e : entries) {
    if (!passesFilters(e, s) || !anyMatches({e.id, e.root, e.type, e.content, e.path, e.doc_title}, s.q)) continue;
    out.push_back({blockScore(e, s.q), e.doc_title + e.path + e.id, out.size(), &e, {}});
  }
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text trimmed, taken over when trimming changes nothing.
std::string takeTrimmed(std::string& s) {
  const std::string_view t = core::TrimSpace(s);
  return t.size() == s.size() ? std::move(s) : std::string(t);
}

// The entries of index rows, as the lookup list has them. Ancestors the rows lack are read
// from the index unless `complete` says the rows are the whole workspace.
std::optional<std::vector<SearchBlock>> searchBlocksOfRows(std::vector<index::BlockLookupRecord>&& rows,
                                                           bool complete) {
  index::BlockPathResolver paths;
  for (const auto& r : rows) paths.Add(r);
  if (!complete && !paths.LoadAncestors()) return std::nullopt;
  std::vector<SearchBlock> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    SearchBlock b;
    b.id = takeTrimmed(r.BlockID);
    b.root = takeTrimmed(r.DocID);
    if (b.id.empty() || b.root.empty()) continue;
    b.path = paths.Resolve(b.id);
    b.type = takeTrimmed(r.Type);
    b.content = takeTrimmed(r.Text);
    b.doc_title = takeTrimmed(r.DocTitle);
    if (b.doc_title.empty()) b.doc_title = kUntitledDocument;
    b.updated = takeTrimmed(r.UpdatedAt);
    if (b.updated == "<nil>") b.updated.clear();
    out.push_back(std::move(b));
  }
  return out;
}

// The whole lookup list: the index's, else the document files'.
std::vector<SearchBlock> allSearchBlocks() {
  if (auto rows = index::ListIndexedBlockLookupRecords("")) {
    if (auto blocks = searchBlocksOfRows(std::move(*rows), true)) return std::move(*blocks);
  }
  std::vector<SearchBlock> out;
  for (blockLookupEntry& e : collectBlockLookupEntriesFromFiles()) {
    const core::Json* updated = e.Block.is_object() && e.Block.contains("updated") ? &e.Block["updated"] : nullptr;
    out.push_back({std::move(e.ID), std::move(e.RootID), std::move(e.Type), std::move(e.Content), std::move(e.Path),
                   std::move(e.DocTitle), firstNonEmptyAPIString({updated})});
  }
  return out;
}

std::string displayTitle(std::string_view raw) {
  std::string t(core::TrimSpace(raw));
  return t.empty() ? std::string(kUntitledDocument) : t;
}

// Index rows in the order of the lookup list: document title, document id, position.
void sortInCollectionOrder(std::vector<index::BlockLookupRecord>& rows) {
  // Places sorted, not the rows themselves: a row is ten texts to move.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t i, std::size_t j) {
    const index::BlockLookupRecord &a = rows[i], &b = rows[j];
    return std::tie(a.DocTitle, a.DocID, a.Position, a.BlockID) < std::tie(b.DocTitle, b.DocID, b.Position, b.BlockID);
  });
  std::vector<index::BlockLookupRecord> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// The longest piece of the query between slashes. A path is ids joined by "/", so a path
// holding the query holds this piece inside one of its ids.
std::string_view longestPathPiece(std::string_view q) {
  std::string_view best;
  for (size_t i = 0; i <= q.size();) {
    size_t j = q.find('/', i);
    if (j == std::string_view::npos) j = q.size();
    if (j - i > best.size()) best = q.substr(i, j - i);
    i = j + 1;
  }
  return best;
}

// Every block the query can match, from the index: those whose id, type or text holds
// it, those under a block whose id (or whose parent's id) holds its longest path piece,
// and all blocks of the documents whose id or title holds it. Nothing when the index
// can't answer that way (a query too short for trigrams, a failing read).
std::optional<std::vector<index::BlockLookupRecord>> indexedBlockCandidates(const std::string& q) {
  const std::string_view piece = longestPathPiece(q);
  auto docs = index::ListLiveIndexedDocuments(false);
  if (!docs) return std::nullopt;
  std::vector<std::string> matched;
  for (const auto& d : *docs) {
    std::string id(core::TrimSpace(d.ID));
    if (!id.empty() && anyMatches({id, displayTitle(d.Title)}, q)) matched.push_back(std::move(id));
  }
  auto rows = [&]() -> core::Result<std::vector<index::BlockLookupRecord>> {
    // A query of slashes alone has no piece: its matches are in the paths of every block
    // with a parent.
    if (index::IndexCanFind(q) && !piece.empty() && index::IndexCanFind(piece)) {
      return index::FindIndexedBlockCandidates(q, piece, matched);
    }
    // Texts the text index can't look up: every row is read once, but only the candidates
    // are built.
    auto found = index::ScanIndexedBlockCandidates(
        [&](std::string_view id, std::string_view type, std::string_view text) {
          return holds(id, q) || holds(type, q) || holds(text, q);
        },
        [&](std::string_view id, std::string_view parent) {
          if (piece.empty()) return !parent.empty() && parent != id;
          return holds(id, piece) || holds(parent, piece);
        });
    if (!found) return found;
    auto more = index::FindIndexedBlockCandidates("", "", matched);
    if (!more) return more;
    std::unordered_set<std::string> seen;
    for (const auto& r : *found) seen.insert(r.BlockID);
    for (auto& r : *more) {
      if (!seen.contains(r.BlockID)) found->push_back(std::move(r));
    }
    return found;
  }();
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

// The entries of the candidate rows that can be on the page, in collection order; `unseen`
// counts the matching others. Every row is scored from its own values and its document's
// title, and its path is read only where those don't match. Then, for the ranking, all
// entries that score above the score of the page's last position are needed; of those that
// score just that, the documents whose titles sort first: an entry's sort key begins with its
// document's title, so a run of titles that begin with the first one's sorts before every
// other title and its entries before theirs.
std::optional<std::vector<SearchBlock>> pageCandidates(std::vector<index::BlockLookupRecord>&& rows,
                                                       const SearchQuery& s, int64_t& unseen) {
  struct Candidate {
    std::string_view id, doc_title;  // trimmed, in the row
    std::size_t row = 0;
    int64_t score = 0;
  };
  std::vector<Candidate> scored;
  std::vector<std::size_t> unsure;  // places in `scored` of entries that only their path may match
  scored.reserve(rows.size());
  // Rows come a document at a time: its id's and title's match are worked out once.
  struct DocMatch {
    std::string_view root, raw_title, title;
    bool root_holds = false, title_holds = false;
  } doc;
  bool have_doc = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const index::BlockLookupRecord& r = rows[i];
    const std::string_view id = core::TrimSpace(r.BlockID), root = core::TrimSpace(r.DocID);
    if (id.empty() || root.empty()) continue;
    if (!s.doc_id.empty() && s.doc_id != root) continue;
    const std::string_view type = core::TrimSpace(r.Type);
    if (!s.type.empty() && !searchTypeMatches(s.type, type)) continue;
    if (!have_doc || root != doc.root || r.DocTitle != doc.raw_title) {
      doc.root = root;
      doc.raw_title = r.DocTitle;
      doc.title = core::TrimSpace(r.DocTitle);
      if (doc.title.empty()) doc.title = kUntitledDocument;
      doc.root_holds = matches(doc.root, s.q);
      doc.title_holds = matches(doc.title, s.q);
      have_doc = true;
    }
    const std::string_view text = core::TrimSpace(r.Text);
    const bool id_holds = matches(id, s.q);
    const bool text_holds = matches(text, s.q);
    if (!(id_holds || text_holds || doc.root_holds || doc.title_holds || matches(type, s.q))) {
      unsure.push_back(scored.size());
    }
    scored.push_back({id, doc.title, i, blockScoreOf(s.q, id_holds, doc.title_holds, text, text_holds)});
  }
  if (!unsure.empty()) {
    index::BlockPathResolver paths;
    for (std::size_t k : unsure) paths.Add(rows[scored[k].row]);
    if (!paths.LoadAncestors()) return std::nullopt;
    std::vector<bool> drop(scored.size(), false);
    for (std::size_t k : unsure) drop[k] = !matches(paths.Resolve(std::string(scored[k].id)), s.q);
    std::size_t w = 0;
    for (std::size_t k = 0; k < scored.size(); ++k) {
      if (!drop[k]) scored[w++] = scored[k];
    }
    scored.resize(w);
  }
  std::vector<bool> needed(scored.size(), true);
  const int64_t page_end = s.pageEnd();
  if (static_cast<int64_t>(scored.size()) > page_end) {
    std::vector<int64_t> scores;
    scores.reserve(scored.size());
    for (const Candidate& c : scored) scores.push_back(c.score);
    std::nth_element(scores.begin(), scores.begin() + (page_end - 1), scores.end(), std::greater<>());
    const int64_t last = scores[page_end - 1];
    int64_t above = 0;
    std::map<std::string_view, int64_t> at_last;  // entries scoring `last`, by document title
    for (const Candidate& c : scored) {
      if (c.score > last) ++above;
      if (c.score == last) ++at_last[c.doc_title];
    }
    // The titles whose entries may fill the page's places left at that score.
    std::set<std::string_view> titles;
    int64_t placed = above;
    for (auto it = at_last.begin(); it != at_last.end() && placed < page_end;) {
      const std::string_view lead = it->first;
      for (; it != at_last.end() && it->first.starts_with(lead); ++it) {
        titles.insert(it->first);
        placed += it->second;
      }
    }
    for (std::size_t k = 0; k < scored.size(); ++k) {
      const Candidate& c = scored[k];
      needed[k] = c.score > last || (c.score == last && titles.contains(c.doc_title));
    }
  }
  std::vector<index::BlockLookupRecord> keep;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    if (needed[k]) keep.push_back(std::move(rows[scored[k].row]));
  }
  unseen = static_cast<int64_t>(scored.size() - keep.size());
  sortInCollectionOrder(keep);
  return searchBlocksOfRows(std::move(keep), false);
}

// The entries of a query of one or two code points that can be on the page, in collection order;
// `unseen` counts the matching others. Each document's blocks are counted by score from its
// kept counts, so the total and the page's last score come without reading a block; then
// only the documents holding blocks above that score, and at that score the documents whose
// titles sort first (see pageCandidates), are read. Nothing when the index can't be read.
std::optional<std::vector<SearchBlock>> shortQueryCandidates(const SearchQuery& s, int64_t& unseen) {
  if (!s.type.empty() || !s.doc_id.empty()) return std::nullopt;
  std::u32string points;
  for (std::size_t i = 0; i < s.q.size() && points.size() < 3;) {
    std::size_t len = 1;
    points.push_back(core::DecodeRune(s.q, i, &len));
    i += std::max<std::size_t>(len, 1);
  }
  // The query is lower-cased, so valid: its code points are the ones the counts hold.
  if (points.empty() || points.size() > 2) return std::nullopt;
  auto docs = index::ListLiveDocumentVersions();
  if (!docs) return std::nullopt;
  constexpr int kScores = 14;  // scores are tens from 0 to 130
  struct Doc {
    const index::VersionedDocument* doc;
    std::string title;
    std::array<int64_t, kScores> at{};  // matching blocks by score / 10
  };
  std::vector<Doc> scored;
  std::array<int64_t, kScores> all{};
  for (const index::VersionedDocument& d : *docs) {
    const std::string id = trimmed(d.id);
    if (id.empty()) continue;
    auto counts = index::KeptDocumentCharCounts(d.id, d.version);
    if (!counts) {
      auto rows = index::ListIndexedBlockLookupRecords(d.id);
      if (!rows) return std::nullopt;
      auto counted = index::CountDocumentBlocks(std::move(*rows));
      if (!counted) return std::nullopt;
      counts = std::make_shared<const index::DocumentCharCounts>(std::move(counted->counts));
      if (counted->own) index::KeepDocumentCharCounts(d.id, d.version, counts);
    }
    Doc out{&d, displayTitle(d.title), {}};
    const bool in_title = holds(out.title, s.q);
    const bool whole = in_title || holds(id, s.q);  // every block of the document matches
    int64_t holding = 0;
    counts->ForEachPlace(points, [&](const index::CharPlace& p, uint32_t n) {
      const int score = 60 * p.in_id + 40 * in_title + (p.in_text == 2 ? 30 : p.in_text == 1 ? 20 : 0);
      holding += n;
      out.at[score / 10] += n;
    });
    if (whole) out.at[in_title ? 4 : 0] += counts->blocks() - holding;
    for (int k = 0; k < kScores; ++k) all[k] += out.at[k];
    scored.push_back(std::move(out));
  }
  int64_t total = 0;
  for (int64_t n : all) total += n;
  // The lowest score that reaches the page; every score when all matches fit.
  const int64_t page_end = s.pageEnd();
  int last = 0;
  if (total > page_end) {
    int64_t seen = 0;
    for (last = kScores - 1; last > 0 && (seen += all[last]) < page_end; --last) {
    }
  }
  std::set<std::string_view> titles;  // the titles whose blocks at the last score may fill the page
  if (total > page_end) {
    int64_t placed = 0;
    std::map<std::string_view, int64_t> at_last;
    for (const Doc& d : scored) {
      for (int k = last + 1; k < kScores; ++k) placed += d.at[k];
      if (d.at[last] > 0) at_last[d.title] += d.at[last];
    }
    for (auto it = at_last.begin(); it != at_last.end() && placed < page_end;) {
      const std::string_view lead = it->first;
      for (; it != at_last.end() && it->first.starts_with(lead); ++it) {
        titles.insert(it->first);
        placed += it->second;
      }
    }
  }
  auto needed_score = [&](int64_t score, std::string_view title) {
    return total <= page_end || score > last * 10 || (score == last * 10 && titles.contains(title));
  };
  std::vector<index::BlockLookupRecord> rows;
  for (const Doc& d : scored) {
    bool needed = false;
    for (int k = 0; k < kScores && !needed; ++k) needed = d.at[k] > 0 && needed_score(k * 10, d.title);
    if (!needed) continue;
    auto more = index::ListIndexedBlockLookupRecords(d.doc->id);
    if (!more) return std::nullopt;
    rows.insert(rows.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  sortInCollectionOrder(rows);
  auto entries = searchBlocksOfRows(std::move(rows), false);
  if (!entries) return std::nullopt;
  std::vector<SearchBlock> out;
  for (SearchBlock& b : *entries) {
    if (!anyMatches({b.id, b.root, b.type, b.content, b.path, b.doc_title}, s.q)) continue;
    if (needed_score(blockScore(b, s.q), b.doc_title)) out.push_back(std::move(b));
  }
  unseen = total - static_cast<int64_t>(out.size());
  return out;
}

// The entries the block pass looks at: one document's, those of the query's candidates that
// can be on the page (`unseen` counting the other matches), or the whole lookup list when
// neither narrows it.
std::vector<SearchBlock> blockPassEntries(const SearchQuery& s, int64_t& unseen) {
  unseen = 0;
  if (!s.doc_id.empty()) {
    if (auto rows = index::ListIndexedBlockLookupRecords(s.doc_id)) {
      if (auto entries = searchBlocksOfRows(std::move(*rows), false)) return std::move(*entries);
    }
  } else if (!s.q.empty()) {
    if (auto entries = shortQueryCandidates(s, unseen)) return std::move(*entries);
    unseen = 0;
    if (auto rows = indexedBlockCandidates(s.q)) {
      if (auto entries = pageCandidates(std::move(*rows), s, unseen)) return std::move(*entries);
      unseen = 0;
    }
  }
  return allSearchBlocks();
}

void collectSearchTags(const std::string& q, std::vector<Scored>& out) {
  for (const filesys::Tag& t : filesys::ListTags()) {
    if (!anyMatches({t.ID, t.Name, t.Color, t.Style}, q)) continue;
    add(out, scoreSearchValues(q, t.Name, {t.ID, t.Style}) + 10,
        result(t.ID, "", "tag", "标签", "tag", t.Name, t.Name, buildSearchSnippet(t.Name, t.ID, q), "标签",
               t.DeletedAt));
  }
}

void collectSearchResource(const std::string& q, const index::Resource& r, std::vector<Scored>& out) {
  if (!anyMatches({r.ID, r.Name, r.OriginalName, r.FileName, r.Kind}, q)) return;
  const std::string name = firstPresent({r.Name, r.OriginalName, r.FileName, r.ID});
  add(out, scoreSearchValues(q, name, {r.OriginalName, r.FileName, r.ID}),
      result(r.ID, r.DocID, "resource", name, r.Kind, name,
             joinNonEmpty({r.OriginalName, r.FileName, r.ContentType}, " · "),
             buildSearchSnippet(joinNonEmpty({r.OriginalName, r.FileName}, " · "), name, q),
             "资源 / " + r.Kind, r.UpdatedAt));
}

// The live annotations of one PDF that hold the query; a PDF whose annotations can't be
// read contributes nothing.
void collectSearchAnnotations(const std::string& q, const index::Resource& r, std::vector<Scored>& out) {
  auto list = index::ListPDFAnnotations(r.ID);
  if (!list) return;
  for (const index::PDFAnnotation& a : *list) {
    std::string tags;
    if (a.Tags) {
      for (const auto& t : *a.Tags) {
        if (!tags.empty()) tags += ' ';
        tags += t.Name;
      }
    }
    if (!anyMatches({a.ID, a.Title, a.Excerpt, a.Note, a.NoteDocTitle, a.Translation, r.Name, r.OriginalName,
                     r.FileName, tags},
                    q)) {
      continue;
    }
    const std::string title = firstPresent({a.Title, a.Excerpt, a.Note, r.Name, a.ID});
    const std::string content = joinNonEmpty({a.Excerpt, a.Note, a.Translation, tags}, "\n");
    const std::string label = core::TrimSpace(r.Name).empty() ? std::string("PDF") : r.Name;
    add(out, scoreSearchValues(q, title, {content, r.Name, r.OriginalName, r.FileName}),
        result(a.ID, firstPresent({a.NoteDocID, r.DocID}), "annotation", firstPresent({a.NoteDocTitle, r.Name, "PDF 标注"}),
               a.Kind, title, content, buildSearchSnippet(content, title, q),
               label + " / 第 " + std::to_string(a.PageNumber) + " 页", a.UpdatedAt));
  }
}

// Resources, then their annotations resource by resource, both in the catalogue's order;
// a failed catalogue listing gives neither.
void collectSearchResourcesAndAnnotations(const std::string& q, bool resources, bool annotations,
                                          std::vector<Scored>& out) {
  auto list = index::ListResources();
  if (!list) return;
  if (resources) {
    for (const index::Resource& r : *list) collectSearchResource(q, r, out);
  }
  if (annotations) {
    for (const index::Resource& r : *list) collectSearchAnnotations(q, r, out);
  }
}

}  // namespace

int64_t parseSearchInt(std::string_view text, int64_t fallback) {
  std::string_view t = core::TrimSpace(text);
  const bool plus = !t.empty() && t.front() == '+';
  if (plus) t.remove_prefix(1);
  // from_chars takes a leading minus only; "+-5" is no number.
  if (t.empty() || (plus && t.front() == '-')) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return fallback;
  return v;
}

std::string buildSearchSnippet(std::string_view text, std::string_view fallback, std::string_view query) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) t = core::TrimSpace(fallback);
  if (t.empty()) return {};
  // Byte offset of every code point, plus the end.
  std::vector<size_t> at;
  for (size_t i = 0; i < t.size();) {
    at.push_back(i);
    size_t len = 1;
    core::DecodeRune(t, i, &len);
    i += std::max<size_t>(len, 1);
  }
  const size_t n = at.size();
  at.push_back(t.size());
  if (n <= kSnippetRunes) return std::string(t);
  const std::string q = core::ToLower(query);
  const std::string lower = core::ToLower(t);
  const size_t hit = q.empty() ? std::string::npos : lower.find(q);
  if (hit == std::string::npos) return std::string(t.substr(0, at[kSnippetRunes])) + "...";
  // Lower-casing maps code point to code point, so positions carry over.
  const size_t p = core::RuneCount(std::string_view(lower).substr(0, hit));
  const size_t start = p > kSnippetLead ? p - kSnippetLead : 0;
  const size_t end = std::min(n, start + kSnippetRunes);
  std::string out = start > 0 ? "..." : "";
  out += t.substr(at[start], at[end] - at[start]);
  if (end < n) out += "...";
  return out;
}

namespace {

// One page of the ranked results. Only the results on the page are ordered among
// themselves, and only their block results are built.
core::OrderedJson pageOf(std::vector<Scored>& found, const SearchQuery& s) {
  core::OrderedJson results = core::OrderedJson::array();
  const auto total = static_cast<int64_t>(found.size());
  if (s.offset >= total) return results;
  const int64_t end = std::min(total, s.pageEnd());
  std::partial_sort(found.begin(), found.begin() + end, found.end(), ranksBefore);
  for (int64_t i = s.offset; i < end; ++i) {
    Scored& r = found[i];
    results.push_back(r.entry ? blockResult(*r.entry, s.q) : std::move(r.result));
  }
  return results;
}

// The page of an empty query over every block (score 1) and the tags and resources,
// without reading every block. Blocks of one document share its title at the front of
// their sort keys, so the documents, sorted by title, fall into runs that the ranking
// never interleaves: a title and the titles it begins. A run before the page is only
// counted; a run on the page is read and ranked. Resources rank between the runs by
// their keys. Nothing when the index can't be read.
std::optional<core::OrderedJson> pageWithoutQuery(std::vector<Scored> objects, const SearchQuery& s,
                                                  int64_t& total) {
  auto docs = index::ListLiveIndexedDocuments(true);
  if (!docs) return std::nullopt;
  struct Doc {
    std::string title, raw_title, id;
    int64_t blocks;
  };
  std::vector<Doc> sorted;
  total = static_cast<int64_t>(objects.size());
  for (const auto& d : *docs) {
    std::string id(core::TrimSpace(d.ID));
    if (id.empty() || d.Blocks == 0) continue;
    total += d.Blocks;
    sorted.push_back({displayTitle(d.Title), d.Title, std::move(id), d.Blocks});
  }
  std::ranges::sort(sorted, [](const Doc& a, const Doc& b) {
    return std::tie(a.title, a.raw_title, a.id) < std::tie(b.title, b.raw_title, b.id);
  });
  std::ranges::sort(objects, ranksBefore);
  // Objects ranked above the blocks (the tags), beside them, and below them.
  auto mid = std::ranges::partition_point(objects, [](const Scored& o) { return o.score > 1; });
  auto low = std::partition_point(mid, objects.end(), [](const Scored& o) { return o.score == 1; });

  const int64_t from = s.offset, to = s.pageEnd();
  int64_t pos = 0;
  core::OrderedJson results = core::OrderedJson::array();
  std::vector<SearchBlock> held;  // the blocks of the run being placed
  auto place = [&](Scored& r) {
    if (pos >= from && pos < to) results.push_back(r.entry ? blockResult(*r.entry, s.q) : std::move(r.result));
    ++pos;
  };
  for (auto it = objects.begin(); it != mid; ++it) place(*it);
  auto beside = mid;
  for (std::size_t i = 0; i < sorted.size() && pos < to;) {
    const std::string& lead = sorted[i].title;
    std::size_t j = i;
    int64_t blocks = 0;
    while (j < sorted.size() && sorted[j].title.starts_with(lead)) blocks += sorted[j++].blocks;
    for (; beside != low && beside->sort_key < lead && !beside->sort_key.starts_with(lead); ++beside) place(*beside);
    auto within = beside;
    while (within != low && within->sort_key.starts_with(lead)) ++within;
    const int64_t size = blocks + (within - beside);
    if (pos + size <= from) {
      pos += size;
      beside = within;
    } else {
      std::vector<const Doc*> run;
      for (std::size_t k = i; k < j; ++k) run.push_back(&sorted[k]);
      std::ranges::sort(run, [](const Doc* a, const Doc* b) { return std::tie(a->raw_title, a->id) < std::tie(b->raw_title, b->id); });
      std::vector<index::BlockLookupRecord> rows;
      for (const Doc* d : run) {
        auto more = index::ListIndexedBlockLookupRecords(d->id);
        if (!more) return std::nullopt;
        rows.insert(rows.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      }
      auto entries = searchBlocksOfRows(std::move(rows), false);
      if (!entries) return std::nullopt;
      held = std::move(*entries);
      std::vector<Scored> ranked;
      scoreBlockEntries(held, s, ranked);
      const std::size_t after = ranked.size();
      for (; beside != within; ++beside) {
        Scored o = std::move(*beside);
        o.seq += after;  // resources follow the blocks in collection order
        ranked.push_back(std::move(o));
      }
      std::ranges::sort(ranked, ranksBefore);
      for (Scored& r : ranked) place(r);
    }
    i = j;
  }
  for (; beside != objects.end(); ++beside) place(*beside);
  // Whatever of the page lies past the last placed item is empty; the total still counts
  // every block.
  return results;
}

}  // namespace

void handleSearchV2(http::Context& c) {
  SearchQuery s;
  s.q = lowerTrim(c.req.Query("q"));
  s.type = lowerTrim(c.req.Query("type"));
  s.doc_id = std::string(core::TrimSpace(c.req.Query("docId")));
  s.limit = parseSearchInt(c.req.Query("limit"), 50);
  if (s.limit <= 0) s.limit = 50;
  s.limit = std::min<int64_t>(s.limit, 200);
  s.offset = std::max<int64_t>(parseSearchInt(c.req.Query("offset"), 0), 0);

  const bool with_blocks = s.type != "tag" && s.type != "resource" && s.type != "annotation";
  std::vector<Scored> objects;
  if (s.doc_id.empty()) {
    if (s.type.empty() || s.type == "tag") collectSearchTags(s.q, objects);
    if (s.type.empty() || s.type == "resource" || s.type == "annotation") {
      collectSearchResourcesAndAnnotations(s.q, s.type != "annotation", s.type != "resource", objects);
    }
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  // While the start-up rebuild runs, blocks of documents it has not reached may be missing.
  if (auto building = indexStatusUnlessReady(); building && with_blocks) body["index"] = std::move(*building);
  if (with_blocks && s.q.empty() && s.type.empty() && s.doc_id.empty()) {
    int64_t total = 0;
    if (auto page = pageWithoutQuery(objects, s, total)) {
      body["results"] = std::move(*page);
      body["total"] = total;
      c.JSON(200, body);
      return;
    }
  }
  std::vector<SearchBlock> entries;
  std::vector<Scored> found;
  int64_t unseen = 0;  // matching blocks that rank below the page
  if (with_blocks) {
    entries = blockPassEntries(s, unseen);
    scoreBlockEntries(entries, s, found);
  }
  // Objects follow the blocks in collection order.
  for (Scored& o : objects) {
    o.seq += entries.size();
    found.push_back(std::move(o));
  }
  body["results"] = pageOf(found, s);
  body["total"] = static_cast<int64_t>(found.size()) + unseen;
  c.JSON(200, body);
}

}  // namespace tarnwick::api
