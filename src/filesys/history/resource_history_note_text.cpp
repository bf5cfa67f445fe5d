// A note's canonical text, kept from one recording to the next block by block.
//
// The canonical form of a note is its record with the volatile keys dropped, indented. In
// that text every block is one object whose own members stand before and after its
// "children" list, so the text of the whole note is each block's own part (kept for the
// depth it stands at) with its children's texts between. A transaction names the blocks it
// changed; only those, the root, and blocks that are new or stand at another depth are
// encoded again, and the rest of the text is copied.
#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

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
struct BlockPiece {
  int level = -1;
  std::string head;    // from "{" through `"children": `
  std::string tail;    // from the member after the children through "}"
  uint64_t seen = 0;   // the build that last used it
};

// The pieces of one note as its last recording left it. They serve the next transaction
// only when its "before" document is that note: the same revision, and the whole-document
// file untouched since (every whole save and move replaces that file; a transaction does
// not).
struct NoteText {
  std::string data_dir;
  std::string doc_id;
  int64_t revision = 0;
  std::optional<FileStatus> whole_file;
  std::unordered_map<std::string, BlockPiece> pieces;
  uint64_t build = 0;
  std::size_t size = 0;  // of the last text, to reserve the next
};

class NoteTexts {
 public:
  // Each holds about the text of a whole note; a user types into one or two at a time.
  static constexpr std::size_t kMaxNotes = 4;

  // Takes the note's pieces out; the caller holds the note's write lock, and gives them
  // back when done.
  std::unique_ptr<NoteText> Take(const std::string& doc_id) {
    std::lock_guard lock(mu_);
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if ((*it)->doc_id == doc_id) {
        auto out = std::move(*it);
        notes_.erase(it);
        return out;
      }
    }
    return nullptr;
  }

  void Give(std::unique_ptr<NoteText> note) {
    std::unique_ptr<NoteText> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    notes_.push_front(std::move(note));
    if (notes_.size() > kMaxNotes) {
      dropped = std::move(notes_.back());
      notes_.pop_back();
    }
  }

  void Clear() {
    std::list<std::unique_ptr<NoteText>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(notes_);
  }

 private:
  std::mutex mu_;
  std::list<std::unique_ptr<NoteText>> notes_;  // guarded by mu_; most recent first
};

NoteTexts& noteTexts() {
  static auto* t = new NoteTexts;
  return *t;
}

class Builder {
 public:
  Builder(NoteText& note, const std::vector<std::string>* changed, bool reuse, std::string& out)
      : note_(note), changed_(changed), reuse_(reuse), out_(out), build_(++note.build) {}

  // `tracked`: the change set names every change of this block and below (false below
  // a block it cannot name: nested documents, blocks without an id).
  bool Block(const model::Block& b, int level, bool tracked) {
    if (level > 0) tracked = tracked && !b.ID.empty() && b.Type != "doc";
    // The root's own members change with every save; they are encoded every time.
    const bool kept = tracked && level > 0;
    BlockPiece scratch;
    BlockPiece* piece = &scratch;
    if (kept) {
      auto [it, inserted] = note_.pieces.try_emplace(b.ID);
      piece = &it->second;
      // An id twice in one note cannot key its text; that note goes the full way.
      if (!inserted && piece->seen == build_) return false;
      piece->seen = build_;
      ++used_;
      if (inserted || !reuse_ || piece->level != level || Changed(b.ID)) {
        if (!Encode(b, level, *piece)) return false;
      }
    } else if (!Encode(b, level, scratch)) {
      return false;
    }
    out_ += piece->head;
    const int depth = 2 * level;
    if (b.ChildrenAbsent && b.Children.empty()) {
      out_ += "null";  // as the record writes an absent list
    } else if (b.Children.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      for (std::size_t i = 0; i < b.Children.size(); ++i) {
        if (i > 0) out_ += ',';
        core::AppendJSONIndentNewline(out_, depth + 2);
        if (!Block(b.Children[i], level + 1, tracked)) return false;
      }
      core::AppendJSONIndentNewline(out_, depth + 1);
      out_ += ']';
    }
    out_ += piece->tail;
    return true;
  }

  std::size_t used() const { return used_; }

 private:
  bool Changed(const std::string& id) const {
    return std::binary_search(changed_->begin(), changed_->end(), id);
  }

  // The block's own members, canonical, around the place of its children. The block
  // object stands `2 * level` containers deep (each level adds an object and a list).
  static bool Encode(const model::Block& b, int level, BlockPiece& piece) {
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

  NoteText& note_;
  const std::vector<std::string>* changed_;
  const bool reuse_;
  std::string& out_;
  const uint64_t build_;
  std::size_t used_ = 0;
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
                                             const DocumentChangeSet* changes) {
  std::unique_ptr<NoteText> note = noteTexts().Take(doc.ID);
  const std::string data_dir = DataDir().string();
  const std::optional<FileStatus> whole = wholeFileStatus(doc.ID);
  const bool reuse = note && changes && changes->before && changes->changed_ids &&
                     note->data_dir == data_dir &&
                     note->revision == changes->before->Revision &&
                     sameStatus(note->whole_file, whole);
  if (!note || note->data_dir != data_dir) {
    note = std::make_unique<NoteText>();
    note->data_dir = data_dir;
    note->doc_id = doc.ID;
  }
  std::string out;
  out.reserve(note->size + note->size / 16 + 256);
  Builder builder(*note, reuse ? changes->changed_ids : nullptr, reuse, out);
  if (!builder.Block(doc, 0, true)) return std::nullopt;  // nothing kept: the full way decides
  // Blocks gone from the note leave their pieces behind; sweep them once they pile up.
  if (note->pieces.size() > builder.used() + builder.used() / 4 + 16) {
    std::erase_if(note->pieces, [b = note->build](const auto& kv) { return kv.second.seen != b; });
  }
  note->revision = doc.Revision;
  note->whole_file = whole;
  note->size = out.size();
  noteTexts().Give(std::move(note));
  return out;
}

void forgetNoteCanonicalTexts() { noteTexts().Clear(); }

void ForgetNoteHistoryText(std::string_view doc_id) {
  (void)noteTexts().Take(std::string(doc_id));
}

}  // namespace tarnwick::filesys
