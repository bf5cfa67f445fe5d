// Many clients at once over real HTTP on the write routes, for a few seconds: block edits
// on one shared document and on documents of their own, renames, moves, tag create,
// attach, rename and delete, notebook create and delete with their documents, settings,
// whole-document saves and annotation saves. Every request must be answered within a
// deadline, and every write answered 200 must read back afterwards unless a later
// acknowledged write replaced it.
//
// How the expectations stay exact while the order of concurrent requests is unknown:
// - writes of the shared document are ordered by the document revision each reply carries;
// - settings are ordered by the settings revision of each reply;
// - every other object has one owning client, which sends its requests one after another,
//   or in bursts of requests that commute (edits of distinct blocks beside a rename, a
//   move, a tag attach or a delete);
// - a document holds a tag as its id, or as one of the names the tag had once the tag is
//   deleted, so tag lists are compared through the names every tag ever had.
//
// The seed and the load come from TARNWICK_SOAK_SEED, TARNWICK_SOAK_SECONDS and
// TARNWICK_SOAK_CLIENTS; every failure names its route and the seed to replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/pdf_resource_fixture.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/store.h"

namespace tarnwick::api {
namespace concurrency_soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long out = 0;
  auto [p, ec] = std::from_chars(v, v + std::strlen(v), out);
  return ec == std::errc() && out > 0 ? out : fallback;
}

// The current revision a conflict text names ("... current=12").
std::optional<int64_t> CurrentFromConflict(const core::Json& body) {
  const std::string text = body.is_object() ? body.value("error", "") : "";
  auto at = text.rfind("current=");
  if (at == std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + at + 8, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Every block of a document JSON below the document block, by id, with its plain text.
void CollectTexts(const core::Json& block, std::map<std::string, std::string>& out) {
  if (!block.is_object()) return;
  auto children = block.find("children");
  if (children == block.end() || !children->is_array()) return;
  for (const core::Json& c : *children) {
    std::string text;
    if (auto content = c.find("content"); content != c.end() && content->is_array()) {
      for (const core::Json& run : *content) {
        if (run.is_object() && run.contains("text") && run["text"].is_string()) text += run["text"].get<std::string>();
      }
    }
    out[c.value("id", "")] = text;
    CollectTexts(c, out);
  }
}

std::vector<std::string> TagList(const core::Json& doc) {
  std::vector<std::string> out;
  const core::Json* props = doc.is_object() && doc.contains("properties") ? &doc["properties"] : nullptr;
  if (!props || !props->is_object() || !props->contains("tags") || !(*props)["tags"].is_array()) return out;
  for (const core::Json& t : (*props)["tags"]) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

core::Json Paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"content", core::Json::array({{{"type", "text"}, {"text", text}}})}};
}

// ---- What the clients were told, shared between them ---------------------------------

struct TagRecord {
  std::string id;
  int owner = 0;
  std::set<std::string> names;  // every name the tag was given (sent, acknowledged or not)
  std::string name;             // the last acknowledged name
  bool live = true;             // false once its delete was acknowledged
  bool deleting = false;        // a delete was sent
};

// One write of the shared document, at the revision its reply named.
struct HotWrite {
  int64_t revision = 0;
  bool whole = false;                        // a whole save: `texts` are all the blocks
  std::map<std::string, std::string> texts;  // blocks it set or inserted
  std::vector<std::string> removed;          // blocks it deleted
  std::optional<std::vector<std::string>> tags;  // the whole list it set (a whole save)
  std::string attached;                          // the tag an attach added
  std::string route;
};

// A document that one client owns.
struct OwnedDoc {
  std::string id, title, notebook;
  std::vector<std::string> blocks;
  std::map<std::string, std::set<std::string>> texts;  // texts each block may hold (one, unless a write's outcome is unknown)
  std::set<std::string> tags;                          // tag ids attached
  int64_t revision = 1;
  bool trashed = false;
};

struct Annotation {
  std::string id, title, tag;
  bool deleted = false;
};

class Soak {
 public:
  Soak(uint16_t port, uint32_t seed, int clients, Clock::duration run, std::chrono::milliseconds deadline,
       std::string pdf)
      : port_(port), seed_(seed), clients_(clients), run_(run), deadline_(deadline), pdf_(std::move(pdf)) {}

  struct Answer {
    int status = 0;
    core::Json body;
    explicit operator bool() const { return status != 0; }
  };

  // One request; no answer within the deadline stops every client.
  Answer Call(const std::string& route, const std::string& method, const std::string& target,
              const core::Json& body = nullptr) {
    tarnwick::testing::HttpRequest r;
    r.method = method;
    r.target = target;
    if (!body.is_null()) {
      r.body = core::EncodeJSON(body);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    const auto start = Clock::now();
    auto resp = tarnwick::testing::Send("127.0.0.1", port_, r, deadline_);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (resp.status == 0) {
      hung_ = true;
      stop_ = true;
      Fail(route, took >= deadline_ ? fmt::format("no answer within {} ms ({} {})", deadline_.count(), method, target)
                                    : fmt::format("connection closed without an answer ({} {})", method, target));
      return {};
    }
    Answer a{resp.status, nullptr};
    if (auto j = core::ParseJSON(resp.body)) a.body = std::move(*j);
    ++requests_;
    return a;
  }

  void Fail(const std::string& route, const std::string& what) {
    std::lock_guard lock(mu_);
    if (failures_.size() < 40) failures_.push_back(route + ": " + what);
  }
  // An answer no client may get here.
  void Unexpected(const std::string& route, const Answer& a) {
    Fail(route, fmt::format("answered {} {}", a.status, a.body.dump()));
  }

  void Setup() {
    // The first bootstrap repairs sibling names once; it must not run during the checks.
    auto boot = Call("GET /api/workspace/bootstrap", "GET", "/api/workspace/bootstrap");
    settings_revision_seen_ = boot ? std::stoll(boot.body.value("settingsRevision", "0")) : 0;
    for (int i = 0; i < 2; ++i) {
      auto nb = Call("POST /api/notebooks", "POST", "/api/notebooks", {{"title", fmt::format("shared {}", i)}});
      shared_notebooks_.push_back(nb.body["notebook"].value("id", ""));
    }
    shared_notebooks_.push_back("notebook-1");
    auto doc = Call("POST /api/documents", "POST", "/api/documents", {{"title", "hot"}});
    hot_ = doc.body["doc"].value("id", "");
    hot_blocks_.push_back(doc.body["doc"]["children"][0].value("id", ""));
    core::Json ops = core::Json::array();
    std::string previous = hot_blocks_[0];
    for (int i = 1; i < 6; ++i) {
      const std::string id = fmt::format("hot-b{}", i);
      core::Json block = Paragraph("hot start");
      block["id"] = id;
      ops.push_back({{"opId", "hot-setup-" + id}, {"baseRevision", doc.body["doc"].value("revision", 1)},
                     {"action", "insert"}, {"id", id}, {"parentID", hot_}, {"previousID", previous},
                     {"block", block}});
      previous = id;
      hot_blocks_.push_back(id);
    }
    auto tx = Call("POST /api/transactions", "POST", "/api/transactions", {{"docId", hot_}, {"doOperations", ops}});
    if (tx.status != 200) Unexpected("POST /api/transactions (setup)", tx);
    hot_revision_ = tx.body["revisions"].value(hot_, int64_t{1});
  }

  void Run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients_; ++i) threads.emplace_back([this, i] { Client(i); });
    const auto end = Clock::now() + run_;
    while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(20ms);
    stop_ = true;
    for (auto& t : threads) t.join();
  }

  bool Hung() const { return hung_.load(); }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  long Requests() const { return requests_.load(); }
  // What the run acknowledged, for the log.
  std::string Summary() {
    std::lock_guard lock(mu_);
    int trashed = 0, deleted_tags = 0, removals = 0, saves = 0;
    for (const HotWrite& w : hot_writes_) {
      removals += !w.removed.empty();
      saves += w.whole;
    }
    for (const OwnedDoc& d : owned_) trashed += d.trashed;
    for (const TagRecord& t : tags_) deleted_tags += !t.live;
    return fmt::format("{} requests; {} writes of the shared document ({} block deletes, {} whole saves); {} own "
                       "documents ({} deleted); {} tags ({} deleted); {} settings saves; {} annotations",
                       requests_.load(), hot_writes_.size(), removals, saves, owned_.size(), trashed, tags_.size(),
                       deleted_tags,
                       settings_writes_.size(), annotations_.size());
  }

  // ---- The checks after the run --------------------------------------------------------

  // What the workspace index holds for a block (its preview), or nothing when it holds
  // none.
  struct Indexed {
    std::string text, title;
  };
  std::optional<Indexed> IndexedBlock(const std::string& id) {
    auto a = Call("GET /api/blocks/:id/preview", "GET", "/api/blocks/" + id + "/preview");
    if (a.status != 200 || a.body.value("missing", true) || !a.body["preview"].is_object()) return std::nullopt;
    return Indexed{a.body["preview"].value("content", ""), a.body["preview"].value("doc_title", "")};
  }

  void Verify() {
    // A tag as documents and annotations may hold it: its id or any name it had.
    std::map<std::string, std::string> tag_of;
    for (const TagRecord& t : tags_) {
      tag_of[t.id] = t.id;
      for (const std::string& n : t.names) tag_of[n] = t.id;
    }
    auto mapped = [&](const std::vector<std::string>& list) {
      std::set<std::string> out;
      for (const std::string& e : list) out.insert(tag_of.count(e) ? tag_of[e] : "?" + e);
      return out;
    };
    auto show = [](const std::set<std::string>& s) { return fmt::format("[{}]", fmt::join(s, " ")); };

    // The shared document: each block holds what the latest acknowledged write gave it.
    {
      std::sort(hot_writes_.begin(), hot_writes_.end(),
                [](const HotWrite& a, const HotWrite& b) { return a.revision < b.revision; });
      std::map<std::string, std::string> want;
      std::map<std::string, int64_t> want_rev;
      bool exact = false;  // after a whole save every block of the document is accounted for
      std::set<std::string> want_tags;
      for (std::size_t i = 0; i < hot_writes_.size(); ++i) {
        const HotWrite& w = hot_writes_[i];
        if (i > 0 && w.revision == hot_writes_[i - 1].revision) {
          Fail(w.route, fmt::format("two acknowledged writes of the shared document at revision {}", w.revision));
        }
        if (w.whole) want.clear();
        exact = exact || w.whole;
        for (const auto& [b, t] : w.texts) {
          want[b] = t;
          want_rev[b] = w.revision;
        }
        for (const std::string& b : w.removed) {
          want.erase(b);
          want_rev[b] = w.revision;
        }
        if (w.tags) want_tags = mapped(*w.tags);
        if (!w.attached.empty()) want_tags.insert(w.attached);
      }
      auto got = Call("GET /api/documents/:id", "GET", "/api/documents/" + hot_);
      if (got.status != 200) {
        Unexpected("GET /api/documents/:id (shared)", got);
      } else {
        std::map<std::string, std::string> texts;
        CollectTexts(got.body["doc"], texts);
        for (const auto& [b, t] : texts) {
          if (!want.count(b) && (exact || want_rev.count(b))) {
            Fail("shared document", fmt::format("block {} is there, though the acknowledged writes (the last at "
                                                "revision {}) removed it", b, want_rev.count(b) ? want_rev[b] : 0));
          }
        }
        for (const auto& [b, t] : want) {
          if (texts[b] != t) {
            Fail("shared document", fmt::format("block {} holds \"{}\", the write acknowledged at revision {} gave \"{}\"",
                                                b, texts[b], want_rev[b], t));
          }
          auto indexed = IndexedBlock(b);
          if (!indexed || indexed->text != t) {
            Fail("shared document", fmt::format("the index holds \"{}\" for block {}, the write acknowledged at revision "
                                                "{} gave \"{}\"", indexed ? indexed->text : "<nothing>", b, want_rev[b], t));
          }
        }
        const auto tags = mapped(TagList(got.body["doc"]));
        if (tags != want_tags) {
          Fail("shared document", fmt::format("tags {} where the acknowledged writes give {}", show(tags), show(want_tags)));
        }
      }
    }

    // Documents of the clients: live ones read back; trashed ones are in the trash whole.
    std::map<std::string, core::Json> trashed;
    {
      auto entries = trash::ListTrashEntries();
      if (!entries) Fail("trash", entries.error().message);
      if (entries) {
        for (const trash::TrashEntry& e : *entries) {
          if (e.Kind == "note") trashed[e.SourceID] = tarnwick::testing::TrashPayload(e);
        }
      }
    }
    std::map<std::string, std::string> listed;  // id -> notebook
    if (auto list = Call("GET /api/documents", "GET", "/api/documents"); list.status == 200) {
      for (const core::Json& d : list.body["docs"]) listed[d.value("id", "")] = d.value("notebook", "");
    }
    for (const OwnedDoc& d : owned_) {
      core::Json doc;
      std::string where;
      if (d.trashed) {
        if (!trashed.count(d.id)) {
          Fail("DELETE", fmt::format("document {} was deleted but is not in the trash", d.id));
          continue;
        }
        if (listed.count(d.id)) Fail("DELETE", fmt::format("deleted document {} is listed again", d.id));
        doc = trashed[d.id]["document"];
        where = "trash copy of " + d.id;
      } else {
        auto got = Call("GET /api/documents/:id", "GET", "/api/documents/" + d.id);
        if (got.status != 200) {
          Fail("GET /api/documents/:id", fmt::format("document {} is gone: {} {}", d.id, got.status, got.body.dump()));
          continue;
        }
        doc = got.body["doc"];
        where = "document " + d.id;
        if (listed[d.id] != d.notebook) {
          Fail("PUT /api/documents/:id/move",
               fmt::format("{} is listed in notebook \"{}\", acknowledged in \"{}\"", where, listed[d.id], d.notebook));
        }
      }
      const std::string title = doc.is_object() && doc["properties"].is_object()
                                    ? doc["properties"].value("title", "") : "";
      if (title != d.title) {
        Fail("PUT /api/documents/:id/rename", fmt::format("{} is titled \"{}\", acknowledged \"{}\"", where, title, d.title));
      }
      std::map<std::string, std::string> texts;
      CollectTexts(doc, texts);
      for (const auto& [b, allowed] : d.texts) {
        if (!allowed.count(texts[b])) {
          Fail("POST /api/transactions",
               fmt::format("{} block {} holds \"{}\", acknowledged {}", where, b, texts[b], show(allowed)));
        }
        // The index follows the files: a deleted document's blocks leave it.
        auto indexed = IndexedBlock(b);
        if (d.trashed && indexed) {
          Fail("DELETE", fmt::format("the index still holds block {} of deleted document {}", b, d.id));
        } else if (!d.trashed && (!indexed || !allowed.count(indexed->text) || indexed->title != d.title)) {
          Fail("index", fmt::format("{} block {}: the index holds \"{}\" titled \"{}\", acknowledged {} titled \"{}\"",
                                    where, b, indexed ? indexed->text : "<nothing>", indexed ? indexed->title : "",
                                    show(allowed), d.title));
        }
      }
      const auto tags = mapped(TagList(doc));
      if (tags != d.tags) {
        Fail("POST /api/tags/:id/notes/:noteId",
             fmt::format("{} has tags {}, acknowledged {}", where, show(tags), show(d.tags)));
      }
    }

    // Tags: live ones under their last acknowledged name, deleted ones in the trash.
    std::map<std::string, std::string> live, deleted;
    if (auto list = Call("GET /api/tags", "GET", "/api/tags"); list.status == 200) {
      for (const core::Json& t : list.body["tags"]) live[t.value("id", "")] = t.value("name", "");
    }
    if (auto list = Call("GET /api/tags/deleted", "GET", "/api/tags/deleted"); list.status == 200) {
      for (const core::Json& t : list.body["tags"]) deleted[t.value("id", "")] = t.value("name", "");
    }
    for (const TagRecord& t : tags_) {
      if (t.live && !t.deleting) {
        if (live[t.id] != t.name) {
          Fail("PUT /api/tags/:id", fmt::format("tag {} is named \"{}\", acknowledged \"{}\"", t.id, live[t.id], t.name));
        }
      } else if (!t.live) {
        if (live.count(t.id)) Fail("DELETE /api/tags/:id", fmt::format("deleted tag {} is still listed", t.id));
        if (!deleted.count(t.id)) Fail("DELETE /api/tags/:id", fmt::format("deleted tag {} is not in the trash", t.id));
      }
    }

    // Settings: the value of the highest acknowledged revision.
    {
      std::sort(settings_writes_.begin(), settings_writes_.end());
      for (std::size_t i = 1; i < settings_writes_.size(); ++i) {
        if (settings_writes_[i].first == settings_writes_[i - 1].first) {
          Fail("PUT /api/workspace/settings",
               fmt::format("two saves acknowledged at revision {}", settings_writes_[i].first));
        }
      }
      auto boot = Call("GET /api/workspace/bootstrap", "GET", "/api/workspace/bootstrap");
      if (!settings_writes_.empty() && boot.status == 200) {
        const auto& [rev, value] = settings_writes_.back();
        const std::string got = boot.body["settings"]["sidebar"].value("folderTitle", "");
        if (got != value) {
          Fail("PUT /api/workspace/settings",
               fmt::format("settings hold \"{}\", the save acknowledged at revision {} gave \"{}\"", got, rev, value));
        }
      }
    }

    // Annotations: each as its last acknowledged save left it.
    {
      std::map<std::string, core::Json> stored;
      if (auto list = Call("GET /api/pdf/:id/annotations", "GET", "/api/pdf/" + pdf_ + "/annotations");
          list.status == 200) {
        for (const core::Json& a : list.body["annotations"]) stored[a.value("id", "")] = a;
      }
      for (const auto& [id, a] : annotations_) {
        if (a.deleted) {
          if (stored.count(id)) Fail("DELETE /api/pdf/:id/annotations/:annotationId", "annotation " + id + " is listed again");
          continue;
        }
        if (!stored.count(id)) {
          Fail("POST /api/pdf/:id/annotations", "acknowledged annotation " + id + " is gone");
          continue;
        }
        const core::Json& s = stored[id];
        if (s.value("title", "") != a.title) {
          Fail("POST /api/pdf/:id/annotations",
               fmt::format("annotation {} is titled \"{}\", acknowledged \"{}\"", id, s.value("title", ""), a.title));
        }
        std::set<std::string> names;
        if (s.contains("tags") && s["tags"].is_array()) {
          for (const core::Json& t : s["tags"]) {
            if (t.is_object()) names.insert(tag_of.count(t.value("name", "")) ? tag_of[t.value("name", "")] : "?" + t.value("name", ""));
          }
        }
        if (names != std::set<std::string>{a.tag}) {
          Fail("POST /api/pdf/:id/annotations",
               fmt::format("annotation {} has tags {}, acknowledged [{}]", id, show(names), a.tag));
        }
      }
    }
  }

 private:
  // ---- One client ----------------------------------------------------------------------

  struct ClientState {
    int index = 0;
    std::string name;  // makes every id and text this client sends unique
    std::mt19937 random;
    int counter = 0;
    std::vector<std::size_t> docs;       // indexes into owned_ (live)
    std::vector<std::string> notebooks;  // own notebooks
    std::vector<std::string> annotations;
    std::string Fresh(const char* what) { return fmt::format("{}-{}{}", name, what, ++counter); }
    int Pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  };

  void Client(int index) {
    ClientState s;
    s.index = index;
    s.name = fmt::format("c{}", index);
    s.random.seed(seed_ + static_cast<uint32_t>(index) * 7919u);
    while (!stop_) {
      const int roll = s.Pick(100);
      if (roll < 25) {
        EditHot(s);
      } else if (roll < 30) {
        SaveHot(s);
      } else if (roll < 35) {
        AttachHot(s);
      } else if (roll < 45) {
        OwnDocument(s);
      } else if (roll < 55) {
        Burst(s);
      } else if (roll < 65) {
        TagWork(s);
      } else if (roll < 72) {
        NotebookWork(s);
      } else if (roll < 80) {
        Settings(s);
      } else if (roll < 92) {
        AnnotationWork(s);
      } else {
        SaveOwned(s);
      }
    }
  }

  int64_t HotRevision() {
    std::lock_guard lock(mu_);
    return hot_revision_;
  }
  void SeenHotRevision(int64_t r) {
    std::lock_guard lock(mu_);
    hot_revision_ = std::max(hot_revision_, r);
  }
  void RecordHot(HotWrite w) {
    std::lock_guard lock(mu_);
    hot_revision_ = std::max(hot_revision_, w.revision);
    if (w.whole) {
      hot_blocks_.clear();
      for (const auto& [id, t] : w.texts) hot_blocks_.push_back(id);
    }
    hot_writes_.push_back(std::move(w));
  }

  // A transaction of one operation, retried with the revision a conflict names.
  struct Outcome {
    std::optional<int64_t> revision;  // the document's, when acknowledged
    bool changed = false;             // it rose: an operation that found nothing to do keeps it
    int status = 0;                   // the last answer's; 0 when none came or the run ended
    std::string error;
  };
  Outcome Transact(ClientState& s, const std::string& doc, core::Json op, int64_t base) {
    Outcome out;
    for (int attempt = 0; attempt < 12 && !stop_; ++attempt) {
      op["opId"] = s.Fresh("op");
      op["baseRevision"] = base;
      auto a = Call("POST /api/transactions", "POST", "/api/transactions",
                    {{"docId", doc}, {"doOperations", core::Json::array({op})}});
      out.status = a.status;
      if (!a) return out;
      out.error = a.body.is_object() ? a.body.value("error", "") : "";
      if (a.status == 200 && a.body["revisions"].contains(doc)) {
        out.revision = a.body["revisions"][doc].get<int64_t>();
        out.changed = *out.revision > base;
        return out;
      }
      // An "ok" that names no revision of the document wrote nothing to it.
      if (a.status == 200) Fail("POST /api/transactions", "answered ok without a revision of " + doc);
      if (a.status == 409) {
        if (auto current = CurrentFromConflict(a.body)) {
          base = *current;
          continue;
        }
      }
      return out;
    }
    if (stop_) out.status = 0;
    return out;
  }
  static core::Json UpdateOp(const std::string& block, const std::string& text) {
    return {{"action", "update"}, {"id", block}, {"block", Paragraph(text)}};
  }
  // The revision of an acknowledged update; `status` says why there is none.
  std::optional<int64_t> Update(ClientState& s, const std::string& doc, const std::string& block,
                                const std::string& text, int64_t base, int* status = nullptr) {
    Outcome o = Transact(s, doc, UpdateOp(block, text), base);
    if (status) *status = o.status;
    return o.revision;
  }

  std::vector<std::string> HotBlocks() {
    std::lock_guard lock(mu_);
    return hot_blocks_;
  }

  // An update, an insert or a delete of a block of the shared document. Another client may
  // have deleted the block this one names: that edit fails ("operation failed") or, for a
  // delete, finds nothing to do.
  void EditHot(ClientState& s) {
    const std::vector<std::string> blocks = HotBlocks();
    const std::string block = blocks.empty() ? "" : blocks[s.Pick(static_cast<int>(blocks.size()))];
    const int kind = blocks.empty() ? 7 : s.Pick(10);
    HotWrite w;
    core::Json op;
    if (kind < 7) {
      const std::string text = s.Fresh("hot");
      op = UpdateOp(block, text);
      w.texts[block] = text;
    } else if (kind < 9 || blocks.size() <= 3) {
      const std::string id = s.Fresh("hb"), text = s.Fresh("hot");
      core::Json b = Paragraph(text);
      b["id"] = id;
      op = {{"action", "insert"}, {"id", id}, {"parentID", hot_}, {"block", b}};
      if (!block.empty()) op["previousID"] = block;
      w.texts[id] = text;
    } else {
      op = {{"action", "delete"}, {"id", block}};
      w.removed.push_back(block);
    }
    w.route = fmt::format("POST /api/transactions ({})", op.value("action", ""));
    Outcome o = Transact(s, hot_, op, HotRevision());
    if (o.revision) {
      SeenHotRevision(*o.revision);
      if (!o.changed) return;
      w.revision = *o.revision;
      std::lock_guard lock(mu_);
      for (const auto& [id, t] : w.texts) {
        if (std::find(hot_blocks_.begin(), hot_blocks_.end(), id) == hot_blocks_.end()) hot_blocks_.push_back(id);
      }
      for (const std::string& id : w.removed) std::erase(hot_blocks_, id);
      hot_revision_ = std::max(hot_revision_, w.revision);
      hot_writes_.push_back(std::move(w));
    } else if (o.status == 500 && o.error.starts_with("operation failed")) {
      std::lock_guard lock(mu_);
      std::erase(hot_blocks_, block);  // gone: another client deleted it
    } else if (o.status != 0 && o.status != 409) {
      Fail(w.route, fmt::format("edit of the shared document answered {} {}", o.status, o.error));
    }
  }

  // A whole save of the shared document from what a read gave, every block's text new.
  void SaveHot(ClientState& s) {
    for (int attempt = 0; attempt < 4 && !stop_; ++attempt) {
      auto got = Call("GET /api/resources/:id", "GET", "/api/resources/" + hot_);
      if (!got) return;
      if (got.status != 200) return Unexpected("GET /api/resources/:id", got);
      core::Json content = got.body["content"];
      HotWrite w;
      w.route = "POST /api/resources/:id/save";
      w.whole = true;
      w.tags = TagList(content);
      const std::string stem = s.Fresh("save");
      int k = 0;
      for (core::Json& c : content["children"]) {
        const std::string text = fmt::format("{}-{}", stem, k++);
        c["content"] = Paragraph(text)["content"];
        w.texts[c.value("id", "")] = text;
      }
      auto a = Call(w.route, "POST", "/api/resources/" + hot_ + "/save",
                    {{"baseRevision", got.body["currentRevision"]}, {"content", content}});
      if (!a) return;
      if (a.status == 409) continue;
      if (a.status != 200) return Unexpected(w.route, a);
      w.revision = a.body["content"].value("revision", int64_t{0});
      RecordHot(std::move(w));
      return;
    }
  }

  // A live tag; `among_oldest`: one of the few oldest, which annotations share, so that
  // renames of them rewrite the PDF while its annotations are saved.
  static constexpr std::size_t kSharedTags = 3;
  std::optional<TagRecord> AnyLiveTag(ClientState& s, std::size_t among_oldest = SIZE_MAX) {
    std::lock_guard lock(mu_);
    std::vector<const TagRecord*> live;
    for (const TagRecord& t : tags_) {
      if (t.live && !t.deleting && live.size() < among_oldest) live.push_back(&t);
    }
    if (live.empty()) return std::nullopt;
    return *live[s.Pick(static_cast<int>(live.size()))];
  }

  // Attaches a tag with the revision a conflict names; the revision of an acknowledged
  // attach. An attach of a tag already there writes nothing and answers the current
  // revision without "revisions": `*changed` tells.
  std::optional<int64_t> Attach(const std::string& tag, const std::string& doc, int64_t base, int* status,
                                bool* changed) {
    for (int attempt = 0; attempt < 12 && !stop_; ++attempt) {
      auto a = Call("POST /api/tags/:id/notes/:noteId", "POST",
                    "/api/tags/" + tag + "/notes/" + doc + "?baseRevision=" + std::to_string(base));
      *status = a.status;
      if (!a) return std::nullopt;
      if (a.status == 200) {
        *changed = a.body.contains("revisions");
        return a.body.value("revision", int64_t{0});
      }
      if (a.status == 409) {
        if (auto current = CurrentFromConflict(a.body)) {
          base = *current;
          continue;
        }
        if (a.body.contains("revision")) {
          base = a.body["revision"].get<int64_t>();
          continue;
        }
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  void AttachHot(ClientState& s) {
    auto tag = AnyLiveTag(s);
    if (!tag) return;
    int status = 0;
    bool changed = false;
    if (auto rev = Attach(tag->id, hot_, HotRevision(), &status, &changed)) {
      SeenHotRevision(*rev);
      if (changed) {
        HotWrite w;
        w.revision = *rev;
        w.attached = tag->id;
        w.route = "POST /api/tags/:id/notes/:noteId";
        RecordHot(std::move(w));
      }
    } else if (status != 0 && status != 404 && status != 409) {
      Fail("POST /api/tags/:id/notes/:noteId", fmt::format("attach to the shared document answered {}", status));
    }
  }

  OwnedDoc& Doc(std::size_t i) {
    std::lock_guard lock(mu_);
    return owned_[i];  // a deque: references stay valid while others append
  }

  std::string AnyNotebook(ClientState& s) {
    const int n = static_cast<int>(shared_notebooks_.size() + s.notebooks.size());
    const int k = s.Pick(n);
    return k < static_cast<int>(shared_notebooks_.size()) ? shared_notebooks_[k] : s.notebooks[k - shared_notebooks_.size()];
  }

  // Creates a document of this client's (with three blocks), or edits, renames or moves one.
  void OwnDocument(ClientState& s) {
    if (s.docs.size() < 3 || s.Pick(4) == 0) {
      const std::string notebook = AnyNotebook(s);
      auto a = Call("POST /api/documents", "POST", "/api/documents", {{"title", s.Fresh("doc")}, {"notebook", notebook}});
      if (!a) return;
      if (a.status != 200) return Unexpected("POST /api/documents", a);
      OwnedDoc d;
      d.id = a.body["doc"].value("id", "");
      d.title = a.body["doc"]["properties"].value("title", "");
      d.notebook = notebook;
      d.revision = a.body["doc"].value("revision", int64_t{1});
      const std::string first = a.body["doc"]["children"][0].value("id", "");
      d.blocks = {first, s.Fresh("b"), s.Fresh("b")};
      d.texts[first] = {""};
      core::Json ops = core::Json::array();
      for (int i = 1; i < 3; ++i) {
        core::Json block = Paragraph("start");
        block["id"] = d.blocks[i];
        ops.push_back({{"opId", s.Fresh("op")}, {"baseRevision", d.revision}, {"action", "insert"}, {"id", d.blocks[i]},
                       {"parentID", d.id}, {"previousID", d.blocks[i - 1]}, {"block", block}});
      }
      auto tx = Call("POST /api/transactions", "POST", "/api/transactions", {{"docId", d.id}, {"doOperations", ops}});
      if (!tx) return;
      if (tx.status != 200) return Unexpected("POST /api/transactions (insert)", tx);
      d.revision = tx.body["revisions"].value(d.id, d.revision);
      d.texts[d.blocks[1]] = d.texts[d.blocks[2]] = {"start"};
      std::lock_guard lock(mu_);
      owned_.push_back(std::move(d));
      s.docs.push_back(owned_.size() - 1);
      return;
    }
    OwnedDoc& d = Doc(s.docs[s.Pick(static_cast<int>(s.docs.size()))]);
    switch (s.Pick(3)) {
      case 0: {
        const std::string& block = d.blocks[s.Pick(3)];
        const std::string text = s.Fresh("t");
        int status = 0;
        if (auto rev = Update(s, d.id, block, text, d.revision, &status)) {
          d.revision = *rev;
          d.texts[block] = {text};
        } else if (status != 0) {
          Fail("POST /api/transactions", fmt::format("edit of {} answered {}", d.id, status));
        }
        break;
      }
      case 1: Rename(s, d, true); break;
      default: Move(s, d, AnyNotebook(s), true); break;
    }
  }

  // `strict`: nothing races the request, so only 200 is right.
  void Rename(ClientState& s, OwnedDoc& d, bool strict) {
    auto a = Call("PUT /api/documents/:id/rename", "PUT", "/api/documents/" + d.id + "/rename", {{"title", s.Fresh("r")}});
    if (a.status == 200) {
      d.title = a.body.value("title", "");
    } else if (a && strict) {
      Unexpected("PUT /api/documents/:id/rename", a);
    }
  }
  void Move(ClientState& s, OwnedDoc& d, const std::string& notebook, bool strict) {
    (void)s;
    auto a = Call("PUT /api/documents/:id/move", "PUT", "/api/documents/" + d.id + "/move", {{"notebook", notebook}});
    if (a.status == 200) {
      d.title = a.body.value("title", "");
      d.notebook = notebook;
    } else if (a && strict) {
      Unexpected("PUT /api/documents/:id/move", a);
    }
  }

  // Requests on one document of this client's at once: edits of distinct blocks beside a
  // rename, a move, a tag attach, the document's delete or its notebook's delete.
  void Burst(ClientState& s) {
    if (s.docs.empty()) return OwnDocument(s);
    const std::size_t slot = s.Pick(static_cast<int>(s.docs.size()));
    OwnedDoc& d = Doc(s.docs[slot]);
    const bool in_own = std::find(s.notebooks.begin(), s.notebooks.end(), d.notebook) != s.notebooks.end();
    enum Kind { kRenameAttach, kMove, kDelete, kNotebookAll, kNotebookKeep } kind;
    const int roll = s.Pick(10);
    kind = roll < 3 ? kRenameAttach : roll < 5 ? kMove : roll < 7 ? kDelete : !in_own ? kDelete
                                                                    : roll < 9 ? kNotebookAll : kNotebookKeep;
    const bool deletes = kind == kDelete || kind == kNotebookAll;

    std::vector<std::function<void()>> jobs;
    // Each edit writes its own block: the edits commute with each other and with the rest.
    struct Edit {
      std::string block, text;
      std::optional<int64_t> rev;
      int status = 0;
    };
    std::vector<Edit> edits;
    for (const std::string& b : d.blocks) {
      if (s.Pick(3) != 0) edits.push_back({b, s.Fresh("burst")});
    }
    const int64_t base = d.revision;
    std::vector<ClientState> sub(edits.size());
    for (std::size_t i = 0; i < edits.size(); ++i) {
      sub[i].index = s.index;
      sub[i].name = s.Fresh("e");
      jobs.push_back([&, i] { edits[i].rev = Update(sub[i], d.id, edits[i].block, edits[i].text, base, &edits[i].status); });
    }
    std::string old_title = d.title;
    OwnedDoc renamed = d;  // the rename and the move write into a copy; merged below
    std::optional<TagRecord> tag;
    std::optional<int64_t> attached;
    int attach_status = 0;
    bool attach_changed = false;
    Answer deleted;
    std::string notebook;
    ClientState side;
    side.name = s.Fresh("side");
    if (kind == kRenameAttach || kind == kDelete) {
      jobs.push_back([&] { Rename(side, renamed, false); });
    }
    if (kind == kRenameAttach) {
      tag = AnyLiveTag(s);
      if (tag) jobs.push_back([&] { attached = Attach(tag->id, d.id, base, &attach_status, &attach_changed); });
    }
    if (kind == kMove) {
      notebook = AnyNotebook(s);
      jobs.push_back([&] { Move(side, renamed, notebook, false); });
    }
    if (kind == kDelete) {
      jobs.push_back([&] { deleted = Call("DELETE /api/documents/:id", "DELETE", "/api/documents/" + d.id); });
    }
    if (kind == kNotebookAll || kind == kNotebookKeep) {
      notebook = d.notebook;
      jobs.push_back([&] {
        deleted = Call("DELETE /api/notebooks/:id", "DELETE",
                       "/api/notebooks/" + notebook + (kind == kNotebookAll ? "?mode=all" : ""));
      });
    }
    std::vector<std::thread> threads;
    for (auto& j : jobs) threads.emplace_back(j);
    for (auto& t : threads) t.join();

    for (const Edit& e : edits) {
      if (e.rev) {
        d.texts[e.block] = {e.text};
        d.revision = std::max(d.revision, *e.rev);
      } else if (deletes) {
        d.texts[e.block].insert(e.text);  // may have landed before the delete
      } else if (e.status != 0 && e.status != 409) {
        Fail("POST /api/transactions", fmt::format("edit of {} in a burst answered {}", d.id, e.status));
      }
    }
    d.title = renamed.title;
    d.notebook = renamed.notebook;
    if (attached) {
      d.tags.insert(tag->id);
      d.revision = std::max(d.revision, *attached);
    } else if (tag && attach_status != 0 && attach_status != 404 && attach_status != 409) {
      Fail("POST /api/tags/:id/notes/:noteId", fmt::format("attach to {} in a burst answered {}", d.id, attach_status));
    }
    if (!deleted) return;
    if (deleted.status != 200) return Unexpected(kind == kDelete ? "DELETE /api/documents/:id" : "DELETE /api/notebooks/:id", deleted);
    if (kind == kDelete) {
      d.trashed = true;
      s.docs.erase(s.docs.begin() + static_cast<long>(slot));
      return;
    }
    // The notebook's other documents (all this client's) went the same way.
    std::erase(s.notebooks, notebook);
    std::vector<std::size_t> kept;
    for (std::size_t i : s.docs) {
      OwnedDoc& other = Doc(i);
      if (other.notebook != notebook) {
        kept.push_back(i);
      } else if (kind == kNotebookAll) {
        other.trashed = true;
      } else {
        other.notebook = "notebook-1";
        kept.push_back(i);
      }
    }
    s.docs = std::move(kept);
  }

  // A whole save of a document of this client's, from what a read gave.
  void SaveOwned(ClientState& s) {
    if (s.docs.empty()) return;
    OwnedDoc& d = Doc(s.docs[s.Pick(static_cast<int>(s.docs.size()))]);
    // The history's revision may still move after a read (a pending entry is flushed by
    // a timer): a conflict is read again.
    for (int attempt = 0; attempt < 4 && !stop_; ++attempt) {
      auto got = Call("GET /api/resources/:id", "GET", "/api/resources/" + d.id);
      if (!got) return;
      if (got.status != 200) return Unexpected("GET /api/resources/:id", got);
      core::Json content = got.body["content"];
      std::map<std::string, std::string> texts;
      for (core::Json& c : content["children"]) {
        const std::string text = s.Fresh("whole");
        c["content"] = Paragraph(text)["content"];
        texts[c.value("id", "")] = text;
      }
      auto a = Call("POST /api/resources/:id/save", "POST", "/api/resources/" + d.id + "/save",
                    {{"baseRevision", got.body["currentRevision"]}, {"content", content}});
      if (!a) return;
      if (a.status == 409) continue;
      if (a.status != 200) return Unexpected("POST /api/resources/:id/save", a);
      for (const auto& [b, t] : texts) d.texts[b] = {t};
      d.revision = a.body["content"].value("revision", d.revision);
      return;
    }
  }

  // Creates a tag, or renames or deletes one of this client's.
  void TagWork(ClientState& s) {
    std::vector<std::size_t> mine, shared;  // shared: the ones annotations carry
    {
      std::lock_guard lock(mu_);
      std::size_t live = 0;
      for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (!tags_[i].live || tags_[i].deleting) continue;
        if (tags_[i].owner == s.index) (live < kSharedTags ? shared : mine).push_back(i);
        ++live;
      }
    }
    const int roll = s.Pick(10);
    // Shared tags are renamed, never deleted: their renames race the annotation saves.
    const bool rename_shared = !shared.empty() && s.Pick(3) == 0;
    if (!rename_shared && (mine.size() < 2 || roll < 4)) {
      const std::string name = s.Fresh("tag");
      auto a = Call("POST /api/tags", "POST", "/api/tags", {{"name", name}, {"color", "#abc"}});
      if (!a) return;
      if (a.status != 200) return Unexpected("POST /api/tags", a);
      TagRecord t;
      t.id = a.body["tag"].value("id", "");
      t.owner = s.index;
      t.names = {name};
      t.name = name;
      std::lock_guard lock(mu_);
      tags_.push_back(std::move(t));
      return;
    }
    if (rename_shared) mine = shared;
    const std::size_t i = mine[s.Pick(static_cast<int>(mine.size()))];
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = tags_[i].id;
    }
    if (roll < 8 || rename_shared) {
      const std::string name = s.Fresh("tag");
      {
        std::lock_guard lock(mu_);
        tags_[i].names.insert(name);
      }
      auto a = Call("PUT /api/tags/:id", "PUT", "/api/tags/" + id,
                    {{"name", name}, {"color", "#abc"}, {"parentId", ""}, {"style", ""}});
      if (!a) return;
      if (a.status != 200) return Unexpected("PUT /api/tags/:id", a);
      std::lock_guard lock(mu_);
      tags_[i].name = name;
    } else {
      {
        std::lock_guard lock(mu_);
        tags_[i].deleting = true;
      }
      auto a = Call("DELETE /api/tags/:id", "DELETE", "/api/tags/" + id);
      if (!a) return;
      if (a.status != 200) return Unexpected("DELETE /api/tags/:id", a);
      std::lock_guard lock(mu_);
      tags_[i].live = false;
    }
  }

  // Creates a notebook of this client's and files a document there.
  void NotebookWork(ClientState& s) {
    if (s.notebooks.size() >= 2) return OwnDocument(s);
    auto a = Call("POST /api/notebooks", "POST", "/api/notebooks", {{"title", s.Fresh("nb")}});
    if (!a) return;
    if (a.status != 200) return Unexpected("POST /api/notebooks", a);
    s.notebooks.push_back(a.body["notebook"].value("id", ""));
    if (!s.docs.empty()) Move(s, Doc(s.docs[s.Pick(static_cast<int>(s.docs.size()))]), s.notebooks.back(), true);
  }

  void Settings(ClientState& s) {
    int64_t base;
    {
      std::lock_guard lock(mu_);
      base = settings_revision_seen_;
    }
    const std::string value = s.Fresh("settings");
    for (int attempt = 0; attempt < 6 && !stop_; ++attempt) {
      auto a = Call("PUT /api/workspace/settings", "PUT", "/api/workspace/settings",
                    {{"settings", {{"sidebar", {{"folderTitle", value}}}}}, {"baseRevision", std::to_string(base)}});
      if (!a) return;
      if (a.status != 200 && a.status != 409) return Unexpected("PUT /api/workspace/settings", a);
      base = std::stoll(a.body.value("revision", "0"));
      std::lock_guard lock(mu_);
      settings_revision_seen_ = std::max(settings_revision_seen_, base);
      if (a.status == 200) {
        settings_writes_.emplace_back(base, value);
        return;
      }
    }
  }

  // Adds, changes or deletes an annotation of this client's, carrying a tag so that tag
  // renames rewrite the PDF's state.
  void AnnotationWork(ClientState& s) {
    const bool add = s.annotations.size() < 2 || s.Pick(3) == 0;
    const std::string id = add ? s.Fresh("a") : s.annotations[s.Pick(static_cast<int>(s.annotations.size()))];
    const bool remove = !add && s.Pick(4) == 0;
    Annotation next{id, s.Fresh("title"), "", remove};
    core::Json body;
    if (!remove) {
      auto tag = AnyLiveTag(s, kSharedTags);
      if (!tag) return;
      next.tag = tag->id;
      body = {{"annotation", {{"id", id}, {"kind", "highlight"}, {"pageNumber", 1}, {"title", next.title},
                              {"tags", core::Json::array({{{"name", tag->name}}})}}}};
    }
    std::string base;
    {
      std::lock_guard lock(mu_);
      base = pdf_revision_seen_;
    }
    for (int attempt = 0; attempt < 12 && !stop_; ++attempt) {
      Answer a;
      const std::string route = remove ? "DELETE /api/pdf/:id/annotations/:annotationId"
                                : add    ? "POST /api/pdf/:id/annotations"
                                         : "PATCH /api/pdf/:id/annotations/:annotationId";
      if (remove) {
        a = Call(route, "DELETE", "/api/pdf/" + pdf_ + "/annotations/" + id + "?baseRevision=" + base);
      } else {
        body["baseRevision"] = base;
        a = add ? Call(route, "POST", "/api/pdf/" + pdf_ + "/annotations", body)
                : Call(route, "PATCH", "/api/pdf/" + pdf_ + "/annotations/" + id, body);
      }
      if (!a) return;
      if (a.status != 200 && a.status != 409) return Unexpected(route, a);
      base = a.body.value("revision", base);
      {
        std::lock_guard lock(mu_);
        pdf_revision_seen_ = base;
      }
      if (a.status == 200) {
        std::lock_guard lock(mu_);
        if (next.tag.empty()) next.tag = annotations_[id].tag;
        annotations_[id] = next;
        if (add) s.annotations.push_back(id);
        if (remove) std::erase(s.annotations, id);
        return;
      }
    }
  }

  const uint16_t port_;
  const uint32_t seed_;
  const int clients_;
  const Clock::duration run_;
  const std::chrono::milliseconds deadline_;
  const std::string pdf_;
  std::atomic<bool> stop_{false}, hung_{false};
  std::atomic<long> requests_{0};

  std::mutex mu_;  // guards everything below
  std::vector<std::string> failures_;
  std::string hot_;
  std::vector<std::string> hot_blocks_;  // set before the clients start
  int64_t hot_revision_ = 1;             // the highest revision of the shared document seen
  std::vector<HotWrite> hot_writes_;
  std::vector<std::string> shared_notebooks_;  // set before the clients start
  std::deque<OwnedDoc> owned_;                 // each element is touched only by its owner
  std::deque<TagRecord> tags_;
  int64_t settings_revision_seen_ = 0;
  std::vector<std::pair<int64_t, std::string>> settings_writes_;
  std::string pdf_revision_seen_ = "0";
  std::map<std::string, Annotation> annotations_;
};

class ConcurrencySoakTest : public testing::PDFResourceTest {
 protected:
  void TearDown() override {
    PDFResourceTest::TearDown();
    {
      std::lock_guard lock(watch_mu_);
      done_ = true;
    }
    watch_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  // Ends the process when the test and its tear-down outlive `limit`: a server that hangs
  // cannot be shut down.
  void Watch(std::chrono::seconds limit, std::string what) {
    watchdog_ = std::thread([this, limit, what = std::move(what)] {
      std::unique_lock lock(watch_mu_);
      if (!watch_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s: still running after %llds\n", what.c_str(), static_cast<long long>(limit.count()));
        std::fflush(nullptr);
        std::_Exit(1);
      }
    });
  }

  std::thread watchdog_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool done_ = false;
};

TEST_F(ConcurrencySoakTest, EveryRequestAnswersAndEveryAcknowledgedWriteReadsBack) {
  const auto seed = static_cast<uint32_t>(EnvNumber("TARNWICK_SOAK_SEED", 20261217));
  const int clients = static_cast<int>(EnvNumber("TARNWICK_SOAK_CLIENTS", kUnderThreadSanitizer ? 8 : 16));
  const auto seconds = std::chrono::seconds(EnvNumber("TARNWICK_SOAK_SECONDS", kUnderThreadSanitizer ? 10 : 6));
  const auto deadline = kUnderThreadSanitizer ? 30000ms : 10000ms;
  const std::string replay = fmt::format("seed {} ({} clients, {} s; replay with TARNWICK_SOAK_SEED={})", seed,
                                         clients, seconds.count(), seed);
  Watch(seconds + 4 * std::chrono::duration_cast<std::chrono::seconds>(deadline) + 60s, "concurrency soak, " + replay);

  Soak soak(server_->port(), seed, clients, seconds, deadline, id_);
  auto end_if_hung = [&] {
    if (!soak.Hung()) return;
    // The server cannot be shut down while its handlers wait on each other.
    ADD_FAILURE() << "a request got no answer, " << replay << ":\n" << fmt::format("{}", fmt::join(soak.Failures(), "\n"));
    std::fflush(nullptr);
    std::_Exit(1);
  };
  soak.Setup();
  soak.Run();
  end_if_hung();
  soak.Verify();
  end_if_hung();
  std::printf("%s\n", soak.Summary().c_str());
  const auto failures = soak.Failures();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures after " << soak.Requests() << " requests, " << replay
                                << ":\n" << fmt::format("{}", fmt::join(failures, "\n"));
  EXPECT_GT(soak.Requests(), 100) << replay;
}

}  // namespace concurrency_soak
}  // namespace tarnwick::api
