// A resource's canonical text kept from one recording to the next piece by piece: a note's
// block by block, a list resource's (a PDF's annotations) element by element. Each build is
// journaled, so two builds can be compared from the pieces that changed between them.
//
// A note's text:
// The canonical form of a note is its record with the volatile keys dropped, indented. In
// that text every block is one object whose own members stand before and after its
// "children" list, so the text of the whole note is each block's own part (kept for the
// depth it stands at) with its children's texts between. A transaction names the blocks it
// changed; only those, the root, and blocks that are new or stand at another depth are
// encoded again, and the rest of the text is copied.
#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/json_splice.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history_internal.h"

namespace tarnwick::filesys {

namespace {

// One block's own part of the text, for the depth it stands at.
struct PieceText {
  int level = -1;
  std::string head;    // from "{" through `"children": `
  std::string tail;    // from the member after the children through "}"
  // The children's ids as the block was last encoded: a block whose list changes is named
  // by the change set, so is encoded again. Shared with the journal's copies while the
  // list stays the same, as the root's is copied on every build.
  std::shared_ptr<const std::vector<std::string>> children;
  bool children_null = false;  // the list is written as null
  // An element of a list resource: `head` is its whole text, with no list inside.
  bool leaf = false;
};

struct BlockPiece;

// Where a child's text stood in its parent's, counted from the parent's "{".
struct ChildAt {
  BlockPiece* piece = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A block's piece, and where its text stood in the last build's: its parent, its
// children's texts and its tail, each counted from its own "{", so that a subtree copied
// whole keeps every offset below it.
struct BlockPiece : PieceText {
  uint64_t seen = 0;                 // the walk that last met it
  const std::string* id = nullptr;   // the key it is kept under; null for the root
  BlockPiece* parent = nullptr;
  std::vector<ChildAt> kids;
  std::size_t tail_at = 0;
  // Marks of one splice (see NoteText::mark) and of the build that wrote it out.
  uint64_t changed = 0;  // the change set names it
  uint64_t dirty = 0;    // it or a block below it changed: its text is not copied whole
  uint64_t met = 0;
};

// A piece as it was before build `build` replaced it: the note's text of any build since
// the journal began can be told from these and the current pieces, so two stored
// contents can be compared block by block.
struct PastPiece {
  uint64_t build = 0;
  std::string id;                   // empty for the root
  std::optional<PieceText> piece;  // nullopt: the block was not in the note before
  std::size_t bytes = 0;            // what it holds that nothing else does
};

// The pieces of one note as its last recording left it. They serve the next transaction
// only when its "before" document is that note: the same revision, and the whole-document
// file untouched since (every whole save and move replaces that file; a transaction does
// not).
struct NoteText {
  // Guards everything below. The builder holds the note's write lock as well; a flush
  // reads the journal under this alone.
  std::mutex mu;
  uint64_t serial = 0;  // tells this note's tags from those of one built before it
  std::string data_dir;
  std::string doc_id;
  // The member that holds each piece's list: "children" for a note's blocks, the list's
  // own key for the root of a list resource.
  std::string list_key = "children";
  bool list = false;  // a list resource's text (set when made)
  int64_t revision = 0;
  std::optional<FileStatus> whole_file;
  std::unordered_map<std::string, BlockPiece> pieces;
  BlockPiece root;
  uint64_t build = 0;
  // Walks over every block; a build that only re-encodes the blocks a change set names in
  // place of their old text meets the same blocks as the walk before it.
  uint64_t walk = 0;
  std::size_t size = 0;  // of the last text, to reserve the next
  // The last build's text, where every piece's offsets point; empty when that build held
  // a block the pieces do not key.
  std::string text;
  // Pieces the last build met, and the splices' marks.
  std::size_t live = 0;
  uint64_t mark = 0;
  // Every build from `journal_from` on can be told again; the journal holds, in build
  // order, each piece a later build replaced.
  uint64_t journal_from = 0;
  std::vector<PastPiece> journal;
  std::size_t journal_bytes = 0;
};

// A journal past these is dropped rather than kept growing: a note edited all over
// between two stored entries costs one full comparison.
constexpr std::size_t kMaxJournalEntries = 20000;
constexpr std::size_t kMaxJournalBytes = 16u << 20;

std::atomic<uint64_t> g_note_serial{0};
std::atomic<uint64_t> g_splices{0};

const std::vector<std::string> kNoChildren;

const std::vector<std::string>& childrenOf(const PieceText& p) {
  return p.children ? *p.children : kNoChildren;
}

std::size_t childrenBytes(const PieceText& p) {
  std::size_t n = 0;
  for (const auto& c : childrenOf(p)) n += c.size() + sizeof(std::string);
  return n;
}

class NoteTexts {
 public:
  // Each holds about the text of a whole note; a user types into one or two at a time.
  static constexpr std::size_t kMaxNotes = 4;
  // List resources (a PDF's annotations) have room of their own, so that editing one does
  // not push out the notes typed into meanwhile.
  static constexpr std::size_t kMaxLists = 2;

  // The resource's kept text, made when there is none; most recent first. `list`: made as
  // a list resource's.
  std::shared_ptr<NoteText> Get(const std::string& doc_id, bool create, bool list = false) {
    std::shared_ptr<NoteText> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if ((*it)->doc_id == doc_id) {
        auto out = *it;
        notes_.erase(it);
        notes_.push_front(out);
        return out;
      }
    }
    if (!create) return nullptr;
    auto note = std::make_shared<NoteText>();
    note->doc_id = doc_id;
    note->list = list;
    note->serial = ++g_note_serial;
    notes_.push_front(note);
    std::size_t same = 0;
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if ((*it)->list != list) continue;
      if (++same > (list ? kMaxLists : kMaxNotes)) {
        dropped = std::move(*it);
        notes_.erase(it);
        break;
      }
    }
    return note;
  }

  void Drop(const std::string& doc_id) {
    std::shared_ptr<NoteText> dropped;
    std::lock_guard lock(mu_);
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if ((*it)->doc_id == doc_id) {
        dropped = std::move(*it);
        notes_.erase(it);
        return;
      }
    }
  }

  void Clear() {
    std::list<std::shared_ptr<NoteText>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(notes_);
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<NoteText>> notes_;  // guarded by mu_; most recent first
};

NoteTexts& noteTexts() {
  static auto* t = new NoteTexts;
  return *t;
}

class Builder {
 public:
  Builder(NoteText& note, const std::vector<std::string>* changed, bool reuse, std::string& out)
      : note_(note), changed_(changed), reuse_(reuse), out_(out), build_(++note.build),
        walk_(++note.walk) {}

  // `tracked`: the change set names every change of this block and below (false below
  // a block it cannot name: nested documents, blocks without an id). `parent`: the piece
  // of the block's parent.
  bool Block(const model::Block& b, int level, bool tracked, BlockPiece* parent = nullptr) {
    if (level > 0) tracked = tracked && !b.ID.empty() && b.Type != "doc";
    if (!tracked) untracked_ = true;
    // The root's own members change with every save; they are encoded every time.
    const bool kept = tracked && level > 0;
    BlockPiece scratch;
    BlockPiece* piece = &scratch;
    if (level == 0) {
      piece = &note_.root;
      if (reuse_) Journal(std::string(), piece);
      if (!Encode(b, level, *piece)) return false;
      if (reuse_) CountChildren(note_, *piece);
    } else if (kept) {
      auto [it, inserted] = note_.pieces.try_emplace(b.ID);
      piece = &it->second;
      piece->id = &it->first;
      // An id twice in one note cannot key its text; that note goes the full way.
      if (!inserted && piece->seen == walk_) return false;
      const bool present = !inserted && piece->seen + 1 == walk_;
      if (inserted || !present || !reuse_ || piece->level != level || Changed(b.ID)) {
        if (reuse_) Journal(b.ID, present ? piece : nullptr);
        if (!Encode(b, level, *piece)) return false;
        if (reuse_) CountChildren(note_, *piece);
      }
      piece->seen = walk_;
      ++used_;
    } else if (!Encode(b, level, scratch)) {
      return false;
    }
    piece->parent = parent;
    piece->kids.clear();
    const std::size_t at = out_.size();
    out_ += piece->head;
    const int depth = 2 * level;
    if (b.ChildrenAbsent && b.Children.empty()) {
      out_ += "null";  // as the record writes an absent list
    } else if (b.Children.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      if (!untracked_) piece->kids.reserve(b.Children.size());
      for (std::size_t i = 0; i < b.Children.size(); ++i) {
        if (i > 0) out_ += ',';
        core::AppendJSONIndentNewline(out_, depth + 2);
        const std::size_t child_at = out_.size();
        if (!Block(b.Children[i], level + 1, tracked, piece)) return false;
        if (!untracked_) piece->kids.push_back({last_, child_at - at, out_.size() - at});
      }
      core::AppendJSONIndentNewline(out_, depth + 1);
      out_ += ']';
    }
    piece->tail_at = out_.size() - at;
    out_ += piece->tail;
    last_ = piece;
    return true;
  }

  // Blocks the change set names that this build did not meet have left the note; their
  // last pieces go to the journal, so earlier builds can still be told.
  void JournalRemoved() {
    if (!reuse_ || !changed_) return;
    for (const std::string& id : *changed_) {
      auto it = note_.pieces.find(id);
      if (it != note_.pieces.end() && it->second.seen + 1 == walk_) {
        Journal(id, &it->second);
        const std::size_t bytes = childrenBytes(it->second);  // the block is gone
        note_.journal.back().bytes += bytes;
        note_.journal_bytes += bytes;
      }
    }
  }

  std::size_t used() const { return used_; }
  bool untracked() const { return untracked_; }

  static bool sameChildIDs(const model::Block& b, const PieceText& piece) {
    const auto& ids = childrenOf(piece);
    if (!piece.children || b.Children.size() != ids.size()) return false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (b.Children[i].ID != ids[i]) return false;
    }
    return true;
  }

  // The piece `now` is about to be encoded again; the journal keeps it as it was. Its
  // children list is counted once the new piece shows whether it still shares it.
  static void Journal(NoteText& note, std::string id, const PieceText* now) {
    std::size_t bytes = id.size() + sizeof(PastPiece);
    if (now) bytes += now->head.size() + now->tail.size();
    note.journal_bytes += bytes;
    note.journal.push_back({note.build, std::move(id),
                            now ? std::optional<PieceText>(*now) : std::nullopt, bytes});
  }
  static void CountChildren(NoteText& note, const PieceText& now) {
    PastPiece& last = note.journal.back();
    if (!last.piece || last.piece->children == now.children) return;
    const std::size_t bytes = childrenBytes(*last.piece);
    last.bytes += bytes;
    note.journal_bytes += bytes;
  }

  // The block's own members, canonical, around the place of its children. The block
  // object stands `2 * level` containers deep (each level adds an object and a list).
  static bool Encode(const model::Block& b, int level, PieceText& piece) {
    const int depth = 2 * level;
    // The writer refuses containers this deep; the full computation reports it.
    const bool has_list = !(b.ChildrenAbsent && b.Children.empty());
    if (depth + (has_list ? 1 : 0) >= core::kMaxJSONDepth) return false;
    core::Json own(model::BlockToJSON(b, false));
    canonicalizeHistoryValue(own);  // a block record is never an envelope
    own.erase("children");
    piece.level = level;
    piece.head = "{";
    piece.tail.clear();
    piece.children_null = !has_list;
    if (!sameChildIDs(b, piece)) {
      auto ids = std::make_shared<std::vector<std::string>>();
      ids->reserve(b.Children.size());
      for (const model::Block& c : b.Children) ids->push_back(c.ID);
      piece.children = std::move(ids);
    }
    std::string* into = &piece.head;
    bool first = true;
    bool children = false;
    auto member = [&](const std::string& key) {
      if (!first) *into += ',';
      first = false;
      core::AppendJSONIndentNewline(*into, depth + 1);
      core::AppendJSONString(*into, key);
      *into += ": ";
    };
    for (auto it = own.begin(); it != own.end(); ++it) {
      if (!children && it.key() > "children") {
        member("children");
        children = true;
        into = &piece.tail;
      }
      member(it.key());
      if (!core::TryAppendJSONIndentAt(*into, it.value(), depth + 1)) return false;
    }
    if (!children) {
      member("children");
      into = &piece.tail;
    }
    core::AppendJSONIndentNewline(piece.tail, depth);
    piece.tail += '}';
    return true;
  }

 private:
  bool Changed(const std::string& id) const {
    return std::binary_search(changed_->begin(), changed_->end(), id);
  }

  void Journal(std::string id, const PieceText* now) { Journal(note_, std::move(id), now); }

  NoteText& note_;
  const std::vector<std::string>* changed_;
  const bool reuse_;
  std::string& out_;
  const uint64_t build_;
  const uint64_t walk_;
  std::size_t used_ = 0;
  bool untracked_ = false;
  BlockPiece* last_ = nullptr;  // the piece of the block written last
};

// The next text made from the last one without a walk over every block. The blocks the
// change set names and their ancestors in the new tree are written out again, each encoded
// again only when it changed, came, or stands at another depth; every other subtree is
// copied whole from the last text, where its offsets still point. The ancestors are found
// from each changed block's parent id and the kept parents of blocks that did not change,
// so the only other blocks visited are the children of the blocks written out.
class Splicer {
 public:
  // kNotHere: nothing was changed, and the full build decides. kFailed: found half way, so
  // the pieces serve no one.
  enum class Outcome { kDone, kNotHere, kFailed };

  Splicer(NoteText& note, const std::vector<std::string>& changed,
          const DocumentChangeSet::Blocks& blocks, std::string& out)
      : note_(note), changed_(changed), blocks_(blocks), out_(out) {}

  Outcome Run(const model::Block& doc) {
    if (note_.text.empty() || doc.ID.empty()) return Outcome::kNotHere;
    // The pieces of blocks that left pile up until a full build sweeps them.
    if (note_.pieces.size() > note_.live + note_.live / 4 + 16) return Outcome::kNotHere;
    mark_ = ++note_.mark;
    if (!Mark(doc)) return Outcome::kNotHere;
    build_ = ++note_.build;
    out_.clear();
    out_.reserve(note_.text.size() + note_.text.size() / 16 + 256);
    if (!Write(doc, 0, &note_.root, nullptr, 0)) return Outcome::kFailed;
    // Every changed block the note holds was written out (one inside a copied subtree
    // would mean a missed ancestor); the others left it, and go to the journal as they were.
    std::vector<BlockPiece*> gone;
    for (const std::string& id : changed_) {
      if (id == doc.ID) continue;
      auto it = note_.pieces.find(id);
      BlockPiece* piece = it == note_.pieces.end() ? nullptr : &it->second;
      if (blocks_.contains(id)) {
        if (!piece || piece->met != build_) return Outcome::kFailed;
      } else if (piece && piece->met == build_) {
        return Outcome::kFailed;  // still in the note, but the writer's map left it out
      } else if (piece && present(*piece)) {
        Builder::Journal(note_, id, piece);
        const std::size_t bytes = childrenBytes(*piece);
        note_.journal.back().bytes += bytes;
        note_.journal_bytes += bytes;
        gone.push_back(piece);
      }
    }
    // Nothing fails from here: the places found take effect.
    for (Staged& s : staged_) {
      s.piece->parent = s.parent;
      s.piece->kids = std::move(s.kids);
      s.piece->tail_at = s.tail_at;
      s.piece->seen = note_.walk;
    }
    for (BlockPiece* piece : gone) piece->seen = 0;
    note_.live = note_.live + came_ - std::min(note_.live + came_, gone.size());
    return Outcome::kDone;
  }

 private:
  struct Staged {
    BlockPiece* piece;
    BlockPiece* parent;
    std::vector<ChildAt> kids;
    std::size_t tail_at;
  };

  bool present(const BlockPiece& p) const { return p.seen == note_.walk; }

  BlockPiece* find(std::string_view id) {
    auto it = note_.pieces.find(std::string(id));
    return it == note_.pieces.end() ? nullptr : &it->second;
  }

  // Marks the changed blocks, and their ancestors in the new tree, as written out. False
  // when an ancestor cannot be told.
  bool Mark(const model::Block& doc) {
    for (const std::string& id : changed_) {
      if (id == doc.ID) continue;
      auto held = blocks_.find(id);
      if (held == blocks_.end()) continue;  // it left the note
      if (BlockPiece* piece = find(id)) {
        piece->changed = mark_;
        piece->dirty = mark_;
      }
      std::string_view up = held->second->ParentID;
      for (int hops = 0; up != doc.ID; ++hops) {
        if (up.empty() || hops > core::kMaxJSONDepth) return false;
        BlockPiece* p = find(up);
        if (p && p->dirty == mark_) break;  // the rest of its chain is marked
        if (p) p->dirty = mark_;
        if (std::binary_search(changed_.begin(), changed_.end(), up)) {
          auto m = blocks_.find(std::string(up));
          if (m == blocks_.end()) return false;
          up = m->second->ParentID;
        } else {
          // A block that did not change kept its parent.
          if (!p || !present(*p) || !p->parent) return false;
          if (p->parent == &note_.root) break;
          up = *p->parent->id;
        }
      }
    }
    return true;
  }

  // Where the block's text stood in the last text, and its length.
  std::optional<std::pair<std::size_t, std::size_t>> lastPlace(const BlockPiece& p) const {
    std::size_t begin = 0, length = 0;
    const BlockPiece* at = &p;
    for (int hops = 0; at != &note_.root; ++hops) {
      const BlockPiece* up = at->parent;
      if (!up || hops > core::kMaxJSONDepth || (up != &note_.root && !present(*up))) return std::nullopt;
      auto k = std::find_if(up->kids.begin(), up->kids.end(), [&](const ChildAt& c) { return c.piece == at; });
      if (k == up->kids.end()) return std::nullopt;
      if (at == &p) length = k->end - k->begin;
      begin += k->begin;
      at = up;
    }
    return std::pair{begin, length};
  }

  // Writes the block out as Builder::Block would. `last_at`: where its text stood in the
  // last text, npos when unknown.
  bool Write(const model::Block& b, int level, BlockPiece* piece, BlockPiece* parent,
             std::size_t last_at) {
    if (level > 0 && (b.ID.empty() || b.Type == "doc")) return false;  // the pieces cannot key it
    if (piece->met == build_) return false;                             // an id twice
    piece->met = build_;
    const bool was = level == 0 || present(*piece);
    if (!was) ++came_;
    // Its children's places in the last text are known once its own is.
    const std::vector<ChildAt>* last_kids =
        was && last_at != std::string::npos ? &piece->kids : nullptr;
    if (level == 0 || !was || piece->level != level || piece->changed == mark_) {
      Builder::Journal(note_, level == 0 ? std::string() : b.ID, was ? piece : nullptr);
      if (!Builder::Encode(b, level, *piece)) return false;
      Builder::CountChildren(note_, *piece);
    }
    const std::size_t at = out_.size();
    out_ += piece->head;
    std::vector<ChildAt> kids;
    const int depth = 2 * level;
    if (b.ChildrenAbsent && b.Children.empty()) {
      out_ += "null";
    } else if (b.Children.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      kids.reserve(b.Children.size());
      std::size_t next = 0;  // the last build's child expected next
      for (std::size_t i = 0; i < b.Children.size(); ++i) {
        if (i > 0) out_ += ',';
        core::AppendJSONIndentNewline(out_, depth + 2);
        const model::Block& c = b.Children[i];
        BlockPiece* cp = nullptr;
        std::size_t c_at = std::string::npos, c_length = 0;
        auto take = [&](const ChildAt& k) {
          c_at = last_at + k.begin;
          c_length = k.end - k.begin;
        };
        if (last_kids && next < last_kids->size() && *(*last_kids)[next].piece->id == c.ID) {
          cp = (*last_kids)[next].piece;
          take((*last_kids)[next++]);
        } else if (auto it = note_.pieces.find(c.ID); it != note_.pieces.end()) {
          cp = &it->second;
          if (present(*cp) && last_kids && cp->parent == piece) {
            auto k = std::find_if(last_kids->begin(), last_kids->end(),
                                  [&](const ChildAt& x) { return x.piece == cp; });
            if (k != last_kids->end()) {
              take(*k);
              next = static_cast<std::size_t>(k - last_kids->begin()) + 1;
            }
          } else if (present(*cp)) {
            if (auto place = lastPlace(*cp)) std::tie(c_at, c_length) = *place;
          }
        } else {
          auto [made, inserted] = note_.pieces.try_emplace(c.ID);
          cp = &made->second;
          cp->id = &made->first;
        }
        const std::size_t child_at = out_.size();
        if (c_at != std::string::npos && cp->dirty != mark_ && cp->level == level + 1 &&
            cp->met != build_) {
          // A block that did not change kept its parent; anything else is a change set
          // that missed it.
          if (cp->parent != piece) return false;
          cp->met = build_;
          out_.append(note_.text, c_at, c_length);
        } else if (!Write(c, level + 1, cp, piece, c_at)) {
          return false;
        }
        kids.push_back({cp, child_at - at, out_.size() - at});
      }
      core::AppendJSONIndentNewline(out_, depth + 1);
      out_ += ']';
    }
    const std::size_t tail_at = out_.size() - at;
    out_ += piece->tail;
    staged_.push_back({piece, parent, std::move(kids), tail_at});
    return true;
  }

  NoteText& note_;
  const std::vector<std::string>& changed_;
  const DocumentChangeSet::Blocks& blocks_;
  std::string& out_;
  uint64_t mark_ = 0;
  uint64_t build_ = 0;
  std::size_t came_ = 0;  // pieces written out that the last build did not meet
  std::vector<Staged> staged_;
};

// The difference of the note's text at two builds, as diffJSON gives it for the two
// parsed texts: blocks the journal does not name between the two builds are the same
// subtree in both and are passed over; the rest is compared member by member.
class PieceDiff {
 public:
  // Blocks compared or written out in full beyond which the full comparison is cheaper
  // to trust than this one is to finish.
  static constexpr std::size_t kMaxBlocks = 4096;

  PieceDiff(const NoteText& note, uint64_t from, uint64_t to) : note_(note), from_(from), to_(to) {
    for (std::size_t i = 0; i < note.journal.size(); ++i) {
      const PastPiece& p = note.journal[i];
      if (p.build <= from) continue;
      index_[p.id].push_back(i);
      if (p.build <= to) dirty_.insert(p.id);
    }
  }

  bool Run(std::vector<JSONPatchOperation>& ops) {
    const PieceText* o = nullptr;
    const PieceText* n = nullptr;
    if (!At(std::string(), from_, o) || !At(std::string(), to_, n) || !o || !n) return false;
    return Block(std::string(), *o, *n, ops);
  }

 private:
  // The block's piece at build `b`: null when it was not in the note then. False when
  // that cannot be told.
  bool At(const std::string& id, uint64_t b, const PieceText*& out) const {
    if (auto it = index_.find(id); it != index_.end()) {
      for (std::size_t pos : it->second) {
        const PastPiece& p = note_.journal[pos];
        if (p.build > b) {
          out = p.piece ? &*p.piece : nullptr;
          return true;
        }
      }
    }
    if (id.empty()) {
      out = &note_.root;
      return true;
    }
    auto it = note_.pieces.find(id);
    if (it == note_.pieces.end() || it->second.seen != note_.walk) return false;
    out = &it->second;
    return true;
  }

  bool Count() { return ++blocks_ <= kMaxBlocks; }

  // The block's own members as the text holds them (an element's whole value).
  std::optional<core::Json> Own(const PieceText& p) const {
    if (p.leaf) {
      auto v = core::ParseJSON(p.head);
      if (!v || !v->is_object()) return std::nullopt;
      return std::move(*v);
    }
    std::string text;
    text.reserve(p.head.size() + p.tail.size() + 4);
    text += p.head;
    text += "null";
    text += p.tail;
    auto v = core::ParseJSON(text);
    if (!v || !v->is_object()) return std::nullopt;
    v->erase(note_.list_key);
    return std::move(*v);
  }

  std::optional<core::Json> Subtree(const std::string& id) {
    const PieceText* p = nullptr;
    if (!Count() || !At(id, to_, p) || !p) return std::nullopt;
    auto own = Own(*p);
    if (!own || p->leaf) return own;
    auto children = Children(*p);
    if (!children) return std::nullopt;
    (*own)[note_.list_key] = std::move(*children);
    return own;
  }

  std::optional<core::Json> Children(const PieceText& p) {
    if (p.children_null) return core::Json(nullptr);
    core::Json list = core::Json::array();
    for (const std::string& c : childrenOf(p)) {
      auto v = Subtree(c);
      if (!v) return std::nullopt;
      list.push_back(std::move(*v));
    }
    return list;
  }

  bool Block(const std::string& pointer, const PieceText& o, const PieceText& n,
             std::vector<JSONPatchOperation>& ops) {
    if (!Count() || o.leaf != n.leaf) return false;
    auto ov = Own(o);
    auto nv = Own(n);
    if (!ov || !nv) return false;
    std::set<std::string> keys;
    if (!n.leaf) keys.insert(note_.list_key);
    for (auto it = ov->begin(); it != ov->end(); ++it) keys.insert(it.key());
    for (auto it = nv->begin(); it != nv->end(); ++it) keys.insert(it.key());
    for (const std::string& key : keys) {
      const std::string child = pointer + "/" + escapeJSONPointer(key);
      if (!n.leaf && key == note_.list_key) {
        if (!ChildList(child, o, n, ops)) return false;
        continue;
      }
      auto oi = ov->find(key);
      auto ni = nv->find(key);
      if (oi != ov->end() && ni != nv->end()) {
        for (auto& op : diffJSON(child, *oi, *ni)) ops.push_back(std::move(op));
      } else if (oi != ov->end()) {
        ops.push_back({"remove", child, std::nullopt});
      } else {
        ops.push_back({"add", child, *ni});
      }
    }
    return true;
  }

  bool ChildList(const std::string& pointer, const PieceText& o, const PieceText& n,
                 std::vector<JSONPatchOperation>& ops) {
    if (o.children_null || n.children_null) {
      if (o.children_null && n.children_null) return true;
      auto v = Children(n);
      if (!v) return false;
      ops.push_back({"replace", pointer, std::move(*v)});
      return true;
    }
    const auto& oc = childrenOf(o);
    const auto& nc = childrenOf(n);
    const std::size_t common = std::min(oc.size(), nc.size());
    for (std::size_t i = 0; i < common; ++i) {
      const std::string& oi = oc[i];
      const std::string& ni = nc[i];
      if (oi == ni && !dirty_.contains(oi)) continue;  // the same subtree on both sides
      const PieceText* op = nullptr;
      const PieceText* np = nullptr;
      if (!At(oi, from_, op) || !At(ni, to_, np) || !op || !np) return false;
      if (!Block(pointer + "/" + std::to_string(i), *op, *np, ops)) return false;
    }
    for (std::size_t i = oc.size(); i > nc.size(); --i) {
      ops.push_back({"remove", pointer + "/" + std::to_string(i - 1), std::nullopt});
    }
    for (std::size_t i = oc.size(); i < nc.size(); ++i) {
      auto v = Subtree(nc[i]);
      if (!v) return false;
      ops.push_back({"add", pointer + "/" + std::to_string(i), std::move(*v)});
    }
    return true;
  }

  const NoteText& note_;
  const uint64_t from_, to_;
  std::unordered_map<std::string, std::vector<std::size_t>> index_;
  std::unordered_set<std::string> dirty_;
  std::size_t blocks_ = 0;
};

std::optional<FileStatus> wholeFileStatus(const std::string& doc_id) {
  auto st = StatPath(GetDocumentPath(doc_id));
  if (!st) return std::nullopt;
  return *st;
}

bool sameStatus(const std::optional<FileStatus>& a, const std::optional<FileStatus>& b) {
  if (!a || !b) return !a && !b;
  return a->SameFile(*b);
}

}  // namespace

std::optional<std::string> noteCanonicalText(const model::Block& doc,
                                             const DocumentChangeSet* changes, NoteTextTag* tag) {
  if (tag) *tag = {};
  std::shared_ptr<NoteText> note = noteTexts().Get(doc.ID, true);
  std::unique_lock lock(note->mu);
  const std::string data_dir = DataDir().string();
  const std::optional<FileStatus> whole = wholeFileStatus(doc.ID);
  const bool reuse = changes && changes->before && changes->changed_ids &&
                     note->data_dir == data_dir && note->build > 0 &&
                     note->revision == changes->before->Revision &&
                     sameStatus(note->whole_file, whole);
  if (note->data_dir != data_dir) {
    note->pieces.clear();
    note->data_dir = data_dir;
  }
  std::string out;
  bool spliced = false;
  if (reuse && changes->blocks) {
    Splicer splicer(*note, *changes->changed_ids, *changes->blocks, out);
    const Splicer::Outcome done = splicer.Run(doc);
    if (done == Splicer::Outcome::kFailed) {
      // A value the writer refuses, or a tree the change set does not account for, found
      // half way: the full way decides.
      lock.unlock();
      noteTexts().Drop(doc.ID);
      return std::nullopt;
    }
    spliced = done == Splicer::Outcome::kDone;
    if (spliced) g_splices.fetch_add(1, std::memory_order_relaxed);
  }
  bool untracked = false;
  if (!spliced) {
    out.reserve(note->size + note->size / 16 + 256);
    Builder builder(*note, reuse ? changes->changed_ids : nullptr, reuse, out);
    if (!builder.Block(doc, 0, true)) {
      // Half-updated pieces serve no one: the full way decides, and the next build starts
      // over.
      lock.unlock();
      noteTexts().Drop(doc.ID);
      return std::nullopt;
    }
    builder.JournalRemoved();
    untracked = builder.untracked();
    note->live = builder.used();
    // Blocks gone from the note leave their pieces behind; sweep them once they pile up.
    if (note->pieces.size() > builder.used() + builder.used() / 4 + 16) {
      std::erase_if(note->pieces, [w = note->walk](const auto& kv) { return kv.second.seen != w; });
    }
  }
  // Kept for the next build to splice.
  if (untracked) {
    note->text.clear();
  } else {
    note->text = out;
  }
  // Without a change set every piece was encoded again and no earlier build can be told;
  // nor can any build that holds blocks the pieces do not key.
  if (!reuse || untracked || note->journal.size() > kMaxJournalEntries ||
      note->journal_bytes > kMaxJournalBytes) {
    note->journal.clear();
    note->journal_bytes = 0;
    note->journal_from = untracked ? note->build + 1 : note->build;
  }
  note->revision = doc.Revision;
  note->whole_file = whole;
  note->size = out.size();
  if (tag && note->journal_from <= note->build) *tag = {note->serial, note->build};
  return out;
}

namespace {

// One element of a list resource's canonical text: its object and the raw text of its
// "id" string, which keys its piece.
struct ListElement {
  std::string_view text;
  std::string_view id;
};

// The parts of `{"<key>": [<objects>], ...}` as the indented canonical form writes it:
// the list's elements, and the text after the list's close. Raw line breaks only ever
// separate members and elements, and each line starts with its depth's indent, so an
// element runs from its "{" to the first line break at its own indent.
bool splitListText(std::string_view text, std::string_view key, std::vector<ListElement>& out,
                   std::string_view& head, std::string_view& tail) {
  std::string open = "{\n  ";
  core::AppendJSONString(open, key);
  open += ": [";
  if (!text.starts_with(open)) return false;
  head = text.substr(0, open.size() - 1);
  constexpr std::string_view kElementAt = "\n    {";
  constexpr std::string_view kElementEnd = "\n    }";
  constexpr std::string_view kListEnd = "\n  ]";
  constexpr std::string_view kID = "\n      \"id\": \"";
  std::size_t at = open.size();
  for (;;) {
    if (text.substr(at, kElementAt.size()) != kElementAt) return false;
    const std::size_t from = at + kElementAt.size() - 1;
    const std::size_t end = text.find(kElementEnd, from);
    if (end == std::string_view::npos) return false;
    const std::string_view element = text.substr(from, end + kElementEnd.size() - from);
    // The members stand one indent deeper; the id is a string without a raw quote.
    const std::size_t id_at = element.find(kID);
    if (id_at == std::string_view::npos) return false;
    std::size_t id_end = id_at + kID.size();
    while (id_end < element.size() && element[id_end] != '"') id_end += element[id_end] == '\\' ? 2 : 1;
    // The root's pieces are keyed by the empty id.
    if (id_end >= element.size() || id_end == id_at + kID.size()) return false;
    out.push_back({element, element.substr(id_at + kID.size(), id_end - id_at - kID.size())});
    at = end + kElementEnd.size();
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (text.substr(at, kListEnd.size()) != kListEnd) return false;
    tail = text.substr(at + kListEnd.size());
    return true;
  }
}

}  // namespace

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> listElementSpans(std::string_view text,
                                                                                 std::string_view list_key) {
  std::vector<ListElement> elements;
  std::string_view head, tail;
  if (!splitListText(text, list_key, elements, head, tail)) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(elements.size());
  for (const ListElement& e : elements) {
    const auto from = static_cast<std::size_t>(e.text.data() - text.data());
    out.emplace_back(from, from + e.text.size());
  }
  return out;
}

void keepListCanonicalText(std::string_view resource_id, std::string_view list_key,
                           std::string_view text, NoteTextTag* tag) {
  *tag = {};
  std::vector<ListElement> elements;
  std::string_view head, tail;
  if (envelopeText(text) || !splitListText(text, list_key, elements, head, tail)) {
    noteTexts().Drop(std::string(resource_id));
    return;
  }
  std::shared_ptr<NoteText> note = noteTexts().Get(std::string(resource_id), true, true);
  std::unique_lock lock(note->mu);
  const std::string data_dir = DataDir().string();
  const bool reuse = note->build > 0 && note->data_dir == data_dir && note->list_key == list_key;
  if (!reuse) {
    note->pieces.clear();
    note->data_dir = data_dir;
    note->list_key = std::string(list_key);
  }
  ++note->build;
  const uint64_t walk = ++note->walk;
  // The root: the members around the list, and the list's ids.
  if (reuse) Builder::Journal(*note, std::string(), &note->root);
  BlockPiece& root = note->root;
  root.level = 0;
  root.head = head;
  root.tail = tail;
  root.children_null = false;
  bool same_ids = root.children && root.children->size() == elements.size();
  for (std::size_t i = 0; same_ids && i < elements.size(); ++i) {
    same_ids = (*root.children)[i] == elements[i].id;
  }
  std::shared_ptr<const std::vector<std::string>> before = root.children;
  if (!same_ids) {
    auto ids = std::make_shared<std::vector<std::string>>();
    ids->reserve(elements.size());
    for (const ListElement& e : elements) ids->emplace_back(e.id);
    root.children = std::move(ids);
  }
  if (reuse) Builder::CountChildren(*note, root);
  bool unique = true;
  for (const ListElement& e : elements) {
    auto [it, inserted] = note->pieces.try_emplace(std::string(e.id));
    BlockPiece& piece = it->second;
    if (!inserted && piece.seen == walk) {
      unique = false;  // an id twice cannot key its element
      break;
    }
    const bool present = !inserted && piece.seen + 1 == walk;
    if (!present || piece.head != e.text) {
      if (reuse) Builder::Journal(*note, std::string(e.id), present ? &piece : nullptr);
      piece.level = 1;
      piece.leaf = true;
      piece.head = e.text;
      piece.tail.clear();
      piece.children.reset();
    }
    piece.seen = walk;
  }
  if (!unique) {
    // Half-updated pieces serve no one; the next build starts over.
    lock.unlock();
    noteTexts().Drop(std::string(resource_id));
    return;
  }
  // Elements gone from the list go to the journal as they were, and leave the pieces.
  if (before && !same_ids) {
    for (const std::string& id : *before) {
      auto it = note->pieces.find(id);
      if (it == note->pieces.end() || it->second.seen + 1 != walk) continue;
      if (reuse) Builder::Journal(*note, id, &it->second);
      it->second.seen = 0;
    }
  }
  if (note->pieces.size() > elements.size()) {
    std::erase_if(note->pieces, [walk](const auto& kv) { return kv.second.seen != walk; });
  }
  if (!reuse || note->journal.size() > kMaxJournalEntries || note->journal_bytes > kMaxJournalBytes) {
    note->journal.clear();
    note->journal_bytes = 0;
    note->journal_from = note->build;
  }
  note->size = text.size();
  *tag = {note->serial, note->build};
}

std::optional<std::vector<JSONPatchOperation>> noteHistoryPatchOps(std::string_view doc_id,
                                                                   NoteTextTag from,
                                                                   NoteTextTag to) {
  if (!from || !to || from.note != to.note || from.build > to.build) return std::nullopt;
  std::shared_ptr<NoteText> note = noteTexts().Get(std::string(doc_id), false);
  if (!note) return std::nullopt;
  std::lock_guard lock(note->mu);
  if (note->serial != from.note || from.build < note->journal_from || to.build > note->build) {
    return std::nullopt;
  }
  std::vector<JSONPatchOperation> ops;
  PieceDiff diff(*note, from.build, to.build);
  if (!diff.Run(ops)) return std::nullopt;
  return ops;
}

void noteHistoryContentStored(std::string_view doc_id, NoteTextTag stored) {
  if (!stored) return;
  std::shared_ptr<NoteText> note = noteTexts().Get(std::string(doc_id), false);
  if (!note) return;
  std::lock_guard lock(note->mu);
  if (note->serial != stored.note || stored.build < note->journal_from) return;
  // No comparison starts before the newest stored content again.
  std::size_t keep = 0;
  while (keep < note->journal.size() && note->journal[keep].build <= stored.build) ++keep;
  if (keep == 0) return;
  for (std::size_t i = 0; i < keep; ++i) {
    const PastPiece& p = note->journal[i];
    note->journal_bytes -= p.bytes;
  }
  note->journal.erase(note->journal.begin(), note->journal.begin() + static_cast<std::ptrdiff_t>(keep));
  note->journal_from = stored.build;
}

void forgetNoteCanonicalTexts() { noteTexts().Clear(); }

uint64_t noteTextSplicesForTest() { return g_splices.load(std::memory_order_relaxed); }

void ForgetNoteHistoryText(std::string_view doc_id) { noteTexts().Drop(std::string(doc_id)); }

}  // namespace tarnwick::filesys
