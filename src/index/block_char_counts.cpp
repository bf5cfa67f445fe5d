/*
 * Counts, for each document, how many blocks hold each text of one or two code points, and keeps
 * the results in a memory store bounded in bytes. Triggers on the blocks table raise a number per
 * document, and a stored result answers only for the number it was kept under. The background run
 * lists documents with their numbers, asks the store, and on a miss reads the rows, counts them
 * and keeps the result. One mutex guards the store, another the start and stop of that run.
 */
#include "index/block_char_counts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/context.h"
#include "core/unicode.h"
#include "index/block_paths.h"
#include "index/connection.h"
#include "observability/logger.h"
#include "runtimeflags/flags.h"

namespace tarnwick::index {

const WorkspaceMigration& BlockDocVersionsMigration() {
  static const WorkspaceMigration m = [] {
    // A delete raises the number too instead of removing the row, so a document emptied and filled
    // again does not return to a number it had before.
    auto bump = [](const char* row) {
      return std::string("INSERT INTO block_doc_versions (doc_id, version) VALUES (") + row +
             ".doc_id, 1) ON CONFLICT (doc_id) DO UPDATE SET version = version + 1;";
    };
    // The seed gives documents that already have blocks version 1 and leaves existing numbers
    // alone. A block moved from document A to B fires both update triggers: the general one raises
    // B, the move one raises A.
    return WorkspaceMigration{
        std::string(kBlockDocVersionsMigrationID),
        {"CREATE TABLE IF NOT EXISTS block_doc_versions (doc_id TEXT PRIMARY KEY, version INTEGER NOT NULL) "
         "WITHOUT ROWID",
         "INSERT OR IGNORE INTO block_doc_versions (doc_id, version) SELECT DISTINCT doc_id, 1 FROM blocks",
         "CREATE TRIGGER IF NOT EXISTS block_doc_versions_insert AFTER INSERT ON blocks BEGIN " + bump("new") +
             " END",
         "CREATE TRIGGER IF NOT EXISTS block_doc_versions_delete AFTER DELETE ON blocks BEGIN " + bump("old") +
             " END",
         // Positions and times are not counted.
         "CREATE TRIGGER IF NOT EXISTS block_doc_versions_update AFTER UPDATE OF block_id, doc_id, parent_id, type, "
         "text ON blocks BEGIN " + bump("new") + " END",
         "CREATE TRIGGER IF NOT EXISTS block_doc_versions_move AFTER UPDATE OF doc_id ON blocks "
         "WHEN old.doc_id IS NOT new.doc_id BEGIN " + bump("old") + " END"}};
  }();
  return m;
}

namespace {

// The lower-cased code points of a value.
void codePointsOf(std::string_view value, std::u32string& out) {
  out.clear();
  const bool ascii = std::ranges::all_of(value, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) {
    for (char ch : value) out.push_back(static_cast<char32_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    return;
  }
  // Lowering comes before decoding because it can change a character's byte length. The step of at
  // least 1 keeps the loop moving.
  const std::string lower = core::ToLower(value);
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t len = 1;
    out.push_back(core::DecodeRune(lower, i, &len));
    i += std::max<std::size_t>(len, 1);
  }
}

// Where a text is held, as bits.
enum : unsigned { kInID = 1, kInText = 2, kAtStart = 4, kInOther = 8 };

// The texts of one or two code points one block holds, each with where it holds them: an
// open-addressing table whose used slots are listed, so that emptying it costs what it held.
class BlockGrams {
 public:
  // Frees only the listed slots. Their where_ bytes stay stale until Add claims the slot again and
  // zeroes them.
  void Clear() {
    for (uint32_t u : used_) keys_[u] = 0;
    used_.clear();
  }
  void Add(uint64_t key, unsigned where) {
    // Keeps at least half the slots free, so the probe below always meets a free one and ends. The
    // first Add makes 256 slots; with 128 held, the next makes 512.
    if ((used_.size() + 1) * 2 > keys_.size()) grow();
    std::size_t i = slot(key);
    while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & (keys_.size() - 1);
    if (keys_[i] == 0) {
      keys_[i] = key;
      where_[i] = 0;
      used_.push_back(static_cast<uint32_t>(i));
    }
    where_[i] |= static_cast<uint8_t>(where);
  }
  // Every text of one or two code points of a value.
  void AddValue(std::u32string_view p, unsigned where) {
    // "aba" adds a, ab, b, ba and a again; the second a lands in the first one's slot, so a block
    // counts once however often it holds a text.
    for (std::size_t i = 0; i < p.size(); ++i) {
      Add(DocumentCharCounts::gramKey(p.substr(i, 1)), where);
      if (i + 1 < p.size()) Add(DocumentCharCounts::gramKey(p.substr(i, 2)), where);
    }
  }
  template <class F>
  void ForEach(F&& fn) const {
    for (uint32_t u : used_) fn(keys_[u], where_[u]);
  }

 private:
  // The mask stands in for a modulo only while the table size is a power of two, which grow()
  // keeps.
  std::size_t slot(uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (keys_.size() - 1);
  }
  void grow() {
    std::vector<std::pair<uint64_t, uint8_t>> held;
    for (uint32_t u : used_) held.emplace_back(keys_[u], where_[u]);
    const std::size_t size = std::max<std::size_t>(256, keys_.size() * 2);
    keys_.assign(size, 0);
    where_.assign(size, 0);
    used_.clear();
    for (const auto& [k, w] : held) Add(k, w);
  }
  std::vector<uint64_t> keys_;  // 0 marks a free slot; no key is 0
  std::vector<uint8_t> where_;
  std::vector<uint32_t> used_;
};

}  // namespace

DocumentCharCounts DocumentCharCounts::Of(std::span<const BlockCharValues> blocks) {
  std::u32string points;
  BlockGrams grams;
  std::vector<uint64_t> placed;  // (key << 4 | place), once per block and key
  for (const BlockCharValues& b : blocks) {
    grams.Clear();
    codePointsOf(b.id, points);
    grams.AddValue(points, kInID);
    codePointsOf(b.text, points);
    grams.AddValue(points, kInText);
    // The text's first one and two code points.
    const std::u32string_view text(points);
    if (!text.empty()) grams.Add(gramKey(text.substr(0, 1)), kAtStart);
    if (text.size() > 1) grams.Add(gramKey(text.substr(0, 2)), kAtStart);
    codePointsOf(b.type, points);
    grams.AddValue(points, kInOther);
    codePointsOf(b.path, points);
    grams.AddValue(points, kInOther);
    grams.ForEach([&](uint64_t key, unsigned where) {
      const unsigned in_id = where & kInID ? 1 : 0;
      // A text at the start has kInText set as well, so kAtStart is tested first.
      const unsigned in_text = where & kAtStart ? 2 : where & kInText ? 1 : 0;
      const unsigned in_other = where & kInOther ? 1 : 0;
      // The place is at most 6 + 4 + 1 = 11 and fits the four low bits. In the id and at the
      // text's start gives 10, which ForEachPlace turns back: 10 / 6 = 1, 10 / 2 % 3 = 2, 10 % 2 =
      // 0.
      placed.push_back(key << 4 | (in_id * 6 + in_text * 2 + in_other));
    });
  }
  // Brings equal entries together for the run count below, where three blocks with the same text
  // and place become one key with count 3. It also gives ForEachPlace the order its binary search
  // needs.
  std::ranges::sort(placed);
  DocumentCharCounts out;
  out.blocks_ = static_cast<int64_t>(blocks.size());
  for (std::size_t i = 0; i < placed.size();) {
    std::size_t j = i;
    while (j < placed.size() && placed[j] == placed[i]) ++j;
    out.keys_.push_back(placed[i]);
    out.counts_.push_back(static_cast<uint32_t>(j - i));
    i = j;
  }
  out.keys_.shrink_to_fit();
  out.counts_.shrink_to_fit();
  return out;
}

// Measures capacity because shrink_to_fit is only a request. The store adds this figure on keeping
// and subtracts it on dropping, so it must not change in between.
std::size_t DocumentCharCounts::bytes() const {
  return sizeof(*this) + keys_.capacity() * sizeof(uint64_t) + counts_.capacity() * sizeof(uint32_t);
}

core::Result<CountedDocument> CountDocumentBlocks(std::vector<BlockLookupRecord>&& rows) {
  auto trimmed = [](std::string_view v) { return std::string(core::TrimSpace(v)); };
  CountedDocument out;
  std::unordered_set<std::string> ids;
  // All ids are gathered first, so a parent listed after its child is still recognised as the
  // document's own.
  for (const auto& r : rows) ids.insert(trimmed(r.BlockID));
  BlockPathResolver paths;
  for (const auto& r : rows) {
    paths.Add(r);
    const std::string parent = trimmed(r.ParentID);
    if (!parent.empty() && parent != trimmed(r.BlockID) && !ids.contains(parent)) out.own = false;
  }
  if (auto st = paths.LoadAncestors(); !st) return core::Fail(st.error());
  struct Entry {
    std::string id, type, text, path;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (const auto& r : rows) {
    Entry e{trimmed(r.BlockID), trimmed(r.Type), trimmed(r.Text), {}};
    if (e.id.empty() || core::TrimSpace(r.DocID).empty()) continue;
    e.path = paths.Resolve(e.id);
    entries.push_back(std::move(e));
  }
  // The views point into entries, so they are taken only once that vector is complete; a
  // reallocation could leave them dangling.
  std::vector<BlockCharValues> values;
  values.reserve(entries.size());
  for (const Entry& e : entries) values.push_back({e.id, e.type, e.text, e.path});
  out.counts = DocumentCharCounts::Of(values);
  return out;
}

core::Result<std::vector<VersionedDocument>> ListLiveDocumentVersions() {
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<VersionedDocument> out;
  auto st = Guard([&]() -> core::Status {
    // A document without a version row, such as one that never had blocks, gets version 0. A null
    // deleted counts as live.
    auto q = lease->Prepare(
        "SELECT d.id, d.title, COALESCE(v.version, 0) FROM documents d LEFT JOIN block_doc_versions v "
        "ON v.doc_id = d.id WHERE COALESCE(d.deleted, 0) = 0");
    while (q->executeStep()) {
      VersionedDocument& d = out.emplace_back();
      d.id = q->getColumn(0).isNull() ? std::string() : q->getColumn(0).getString();
      d.title = q->getColumn(1).isNull() ? std::string() : q->getColumn(1).getString();
      d.version = q->getColumn(2).getInt64();
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

namespace {

struct Kept {
  int64_t version = 0;
  std::shared_ptr<const DocumentCharCounts> counts;
  std::list<std::string>::iterator used;  // place in the use order
};

// kept and order hold the same ids, and bytes is the summed size of the kept counts; every change
// keeps the three in step under mu.
struct Store {
  std::mutex mu;
  std::unordered_map<std::string, Kept> kept;
  std::list<std::string> order;  // most recently used first
  std::size_t bytes = 0;
};

// Never freed, so it stays usable while other statics are destroyed at exit.
Store& store() {
  static Store* s = new Store;
  return *s;
}

// The caller holds s.mu. The map entry goes last because the size and list place are read from it.
// Counts already handed out live on through their shared pointer.
void dropLocked(Store& s, std::unordered_map<std::string, Kept>::iterator it) {
  s.bytes -= it->second.counts->bytes();
  s.order.erase(it->second.used);
  s.kept.erase(it);
}

}  // namespace

std::size_t DocumentCharCountsBudget() {
  return runtimeflags::MegabytesOr("TARNWICK_SEARCH_CHAR_COUNTS_MB", std::size_t{64} * 1024 * 1024);
}

std::shared_ptr<const DocumentCharCounts> KeptDocumentCharCounts(const std::string& doc_id, int64_t version) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.kept.find(doc_id);
  if (it == s.kept.end()) return nullptr;
  if (it->second.version != version) {
    dropLocked(s, it);
    return nullptr;
  }
  // Splicing moves the list node itself, so the stored iterator stays valid.
  s.order.splice(s.order.begin(), s.order, it->second.used);
  return it->second.counts;
}

void KeepDocumentCharCounts(const std::string& doc_id, int64_t version,
                            std::shared_ptr<const DocumentCharCounts> counts) {
  // Read once, at the first call. Counts larger than the whole budget are turned away, since they
  // would push out everything else and then themselves.
  static const std::size_t budget = DocumentCharCountsBudget();
  if (!counts || counts->bytes() > budget) return;
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (auto it = s.kept.find(doc_id); it != s.kept.end()) {
    // A newer version is never replaced by an older one read by a slower search.
    if (it->second.version > version) return;
    dropLocked(s, it);
  }
  // New ids enter at the front and eviction takes from the back. These counts alone fit the
  // budget, so the loop below stops before reaching them.
  s.order.push_front(doc_id);
  s.bytes += counts->bytes();
  s.kept.emplace(doc_id, Kept{version, std::move(counts), s.order.begin()});
  while (s.bytes > budget && !s.order.empty()) dropLocked(s, s.kept.find(s.order.back()));
}

void ForgetDocumentCharCounts() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.kept.clear();
  s.order.clear();
  s.bytes = 0;
}

namespace {

std::mutex g_counting_mu;  // guards g_counting
// Destroying a joinable std::thread terminates the process, so a started run must be joined
// through StopCountingDocuments before exit.
std::thread g_counting;
std::atomic<bool> g_stop_counting{false};
// Threads that count beside each other, each with a reader of its own; the others stay free
// for requests.
constexpr std::size_t kCountingThreads = 2;

// Counts the documents i, i + step, i + 2 * step ... of the list not yet kept.
void countShare(const std::vector<VersionedDocument>& docs, std::size_t first, std::size_t step) {
  for (std::size_t i = first; i < docs.size() && !g_stop_counting.load(); i += step) {
    const VersionedDocument& d = docs[i];
    if (KeptDocumentCharCounts(d.id, d.version)) continue;
    // The version was listed before these rows are read. A write in between leaves newer counts
    // under the older number, which a lookup with the raised number does not accept; the reverse
    // order could file old counts under the new number.
    auto rows = ListIndexedBlockLookupRecords(d.id);
    if (!rows) return;
    auto counted = CountDocumentBlocks(std::move(*rows));
    if (!counted) return;
    if (counted->own) {
      KeepDocumentCharCounts(d.id, d.version, std::make_shared<const DocumentCharCounts>(std::move(counted->counts)));
    }
  }
}

void countEveryDocument(int64_t min_blocks) {
  {
    auto lease = UseIndexReader();
    if (!lease) return;
    int64_t blocks = 0;
    auto st = Guard([&]() -> core::Status {
      auto q = lease->Prepare("SELECT count(*) FROM blocks");
      if (q->executeStep()) blocks = q->getColumn(0).getInt64();
      return {};
    });
    if (!st || blocks < min_blocks) return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto docs = ListLiveDocumentVersions();
  if (!docs) return;
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < kCountingThreads; ++t) {
    // The list is captured by reference, which holds because the helpers are joined before it goes
    // out of scope; t is copied because the loop changes it.
    helpers.emplace_back([&, t] { countShare(*docs, t, kCountingThreads); });
  }
  countShare(*docs, 0, kCountingThreads);
  for (auto& h : helpers) h.join();
  if (g_stop_counting.load()) return;
  std::size_t bytes = 0;
  {
    Store& s = store();
    std::lock_guard lock(s.mu);
    bytes = s.bytes;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The document figure is the number listed, kept or not; the byte figure covers the whole store.
  observability::Info(core::Context::Background(), "index", "search_counts", "finish",
                      {{"documents", core::Json(docs->size())},
                       {"bytes", core::Json(bytes)},
                       {"durationMs", core::Json(ms.count())}},
                      "search counts ready");
}

}  // namespace

void StartCountingDocuments(int64_t min_blocks) {
  std::lock_guard lock(g_counting_mu);
  // Stays joinable after the run has finished, so another start does nothing until
  // StopCountingDocuments has joined it.
  if (g_counting.joinable()) return;
  // Cleared before the thread exists, or a run after an earlier stop would count nothing.
  g_stop_counting.store(false);
  g_counting = std::thread(countEveryDocument, min_blocks);
}

void StopCountingDocuments() {
  std::lock_guard lock(g_counting_mu);
  if (!g_counting.joinable()) return;
  g_stop_counting.store(true);
  // Joining under the lock makes a concurrent start wait for the old run to end. The counting
  // threads never take g_counting_mu, so this cannot deadlock.
  g_counting.join();
}

}  // namespace tarnwick::index
