/*
 * Keeps the tag list in one JSON file and adjusts documents when a tag is renamed or deleted.
 * Changes load the list under tagsMutex, edit it in memory and pass it to saveTagsLocked, which
 * normalises it, writes it and publishes a snapshot for TagListSnapshot. UpdateTag and DeleteTag
 * lock tagReferencesMutex before tagsMutex, and rewrite documents with tagsMutex released because
 * saving a document reads the tags. A rename changes "#name" in text and turns names in block
 * properties into ids; a deletion turns ids in properties back into the name.
 */
#include "filesys/tags.h"

#include <map>
#include <optional>

#include "core/atomic_write.h"
#include "core/file_identity.h"
#include "core/ids.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_lock.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "model/property_buckets.h"

namespace tarnwick::filesys {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::Error notExist() { return core::MakeError("file does not exist", std::string(core::kNotExist)); }

core::Error alreadyExists(std::string_view name) {
  return core::MakeError("tag " + core::Quote(name) + " already exists", std::string(core::kExist));
}

// A missing or null field reads as empty text; any other type is an error and not converted.
core::Result<std::string> stringField(const core::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(std::string("tag: ") + key + " must be a string", std::string(core::kInvalid));
  return it->get<std::string>();
}

// The live list for a writer: a missing file is an empty list, an unparsable one an
// error, so that no write replaces records it could not read.
core::Result<std::vector<Tag>> loadForWriteLocked() {
  auto tags = loadTagsFromDisk();
  if (!tags) {
    if (tags.error().Has(core::kNotExist)) return std::vector<Tag>{};
    return core::Fail(tags.error());
  }
  return tags;
}

std::vector<Tag> withoutMarked(const std::vector<Tag>& tags) {
  std::vector<Tag> out;
  for (const Tag& t : tags) {
    if (!t.Deleted) out.push_back(t);
  }
  return out;
}

// The "tags" property of a block when it is a list.
const core::Json* tagsProperty(const model::Block& b) {
  if (!b.Properties.is_object()) return nullptr;
  auto it = b.Properties.find("tags");
  if (it == b.Properties.end() || !it->is_array()) return nullptr;
  // Points into the block's own properties, so callers copy the list and do not use the pointer
  // after setting the property.
  return &*it;
}

// The text form of a list element: strings as they are, other values as JSON text.
std::string elementText(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A number such as 42 gives "42", so an id stored without quotes can still be matched.
  return core::EncodeJSON(v);
}

// Rewrites every visible document with `rewrite`, each under its write lock; returns the
// first read or write failure after visiting all of them (a document gone since the
// listing is skipped).
template <class Fn>
core::Status rewriteVisibleDocuments(Fn rewrite) {
  // Holds the first failure while the loop carries on, so one bad document does not keep the
  // others from being updated.
  std::optional<core::Error> first;
  for (const DocumentSummary& s : ListDocuments()) {
    if (s.ID.empty()) continue;
    // Covers the read, the rewrite and the write, so no other holder of this lock can save in
    // between and be overwritten. It is released before the next document is locked.
    DocumentWriteLock lock = LockDocumentForWrite(s.ID);
    auto doc = ReadDocument(s.ID);
    if (!doc) {
      // Deleted since the listing (moved into the trash): nothing of it is left to rewrite.
      if (!first && !doc.error().Has(core::kNotExist)) first = doc.error();
      continue;
    }
    // A document without a matching reference is not saved again.
    if (!rewrite(*doc)) continue;
    if (auto st = WriteDocument(*doc); !st && !first) first = st.error();
  }
  if (first) return core::Fail(*first);
  return {};
}

// The code point ending just before byte i.
char32_t runeBefore(std::string_view text, std::size_t i) {
  // Needs i to be at least 1. Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead
  // byte, at most four bytes in all; for a three-byte character ending at i it stops at i - 3.
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  char32_t c = core::DecodeRune(text, start, &len);
  // The decoded character has to end exactly at i. Stray bytes fail this and give U+FFFD, which
  // isTagBoundaryBefore does not accept as a boundary.
  if (start + len != i) return 0xFFFD;
  return c;
}

}  // namespace

core::OrderedJson TagToJSON(const Tag& t) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["color"] = t.Color;
  // From here on a field is written only when set; TagFromJSON reads a missing one back as the
  // same default.
  if (!t.ParentID.empty()) j["parentId"] = t.ParentID;
  if (!t.Style.empty()) j["style"] = t.Style;
  if (t.Deleted) j["deleted"] = true;
  if (!t.DeletedAt.empty()) j["deletedAt"] = t.DeletedAt;
  return j;
}

// Only the types are checked: a record without an id or name still decodes, with those fields
// empty. The first field of the wrong type rejects the record.
core::Result<Tag> TagFromJSON(const core::Json& j) {
  if (!j.is_object()) return core::Fail("tag: not an object", std::string(core::kInvalid));
  Tag t;
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"id", &t.ID},          {"name", &t.Name},   {"color", &t.Color},
                {"parentId", &t.ParentID}, {"style", &t.Style}, {"deletedAt", &t.DeletedAt}};
  for (const Field& f : fields) {
    auto v = stringField(j, f.key);
    if (!v) return core::Fail(v.error());
    *f.dst = std::move(*v);
  }
  if (auto it = j.find("deleted"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::Fail("tag: deleted must be a boolean", std::string(core::kInvalid));
    t.Deleted = it->get<bool>();
  }
  return t;
}

core::OrderedJson TagsToJSON(const std::vector<Tag>& tags) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const Tag& t : tags) arr.push_back(TagToJSON(t));
  return arr;
}

// The form in which names are compared: " #Work " is trimmed, loses its "#" and becomes "work". A
// single "#" is removed, so "##a" gives "#a".
std::string TagNameKey(std::string_view name) {
  std::string_view s = core::TrimSpace(name);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return core::TrimLower(s);
}

std::filesystem::path TagsPath() { return DataDir() / "tags" / "tags.json"; }

TagsMutex& tagsMutex() {
  static TagsMutex mu;
  return mu;
}

// Whoever needs both locks takes this one before tagsMutex; the opposite order could deadlock with
// a rename or a deletion.
TagReferencesMutex& tagReferencesMutex() {
  static TagReferencesMutex mu;
  return mu;
}

namespace {

// The live tags of one state of tags.json, told apart by the file's identity.
struct TagSnapshot {
  // Compared along with the identity, so a snapshot taken under another data directory is not
  // reused.
  std::string path;
  std::optional<core::FileIdentity> identity;
  // Not changed after it is published, so a reader can go on using its list without a lock while a
  // newer one takes its place.
  std::shared_ptr<const std::vector<Tag>> live;
};

// The snapshot readers share. Its mutex is a leaf held only to copy or swap the pointer
// (libstdc++'s atomic shared_ptr releases its inner lock too weakly for ThreadSanitizer).
class PublishedTags {
 public:
  std::shared_ptr<const TagSnapshot> load() const {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  void store(std::shared_ptr<const TagSnapshot> s) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(s);
  }
  // Publishes fresh only while expected is still the one published.
  void replaceIfUnchanged(const std::shared_ptr<const TagSnapshot>& expected,
                          std::shared_ptr<const TagSnapshot> fresh) {
    std::lock_guard lock(mu_);
    // Compares the pointers, not the lists: a newly published snapshot counts as a change even if
    // its tags are equal.
    if (snapshot_ == expected) snapshot_ = std::move(fresh);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TagSnapshot> snapshot_;  // guarded by mu_
};

PublishedTags& publishedTags() {
  // Allocated once and not freed, so it remains usable while the program shuts down.
  static auto* published = new PublishedTags();
  return *published;
}

std::shared_ptr<const TagSnapshot> snapshotOf(std::string path, std::optional<core::FileIdentity> identity,
                                              const std::vector<Tag>& tags) {
  auto s = std::make_shared<TagSnapshot>();
  s->path = std::move(path);
  s->identity = identity;
  // Readers of the snapshot do not see records marked as deleted, although the file may still hold
  // them.
  s->live = std::make_shared<const std::vector<Tag>>(withoutMarked(tags));
  return s;
}

}  // namespace

std::shared_ptr<const std::vector<Tag>> TagListSnapshot() {
  const std::filesystem::path path = TagsPath();
  // Taken before the file is read. The other way round, old content could be stored under a newer
  // file's identity and be served until the next change.
  const auto identity = core::IdentityOf(path);
  std::shared_ptr<const TagSnapshot> current = publishedTags().load();
  if (current && current->path == path.string() && current->identity == identity) return current->live;
  // The file is only ever replaced whole, so it reads without the lock. Were it replaced
  // after the identity was taken, the next call sees a new identity and reads it again.
  auto tags = loadTagsFromDisk();
  // A list that fails to load is published as empty under this identity, so a broken file is not
  // parsed again on every call, only once it changes.
  auto fresh = snapshotOf(path.string(), identity, tags ? *tags : std::vector<Tag>{});
  // A save that published meanwhile keeps its newer snapshot.
  publishedTags().replaceIfUnchanged(current, fresh);
  return fresh->live;
}

core::Result<std::vector<Tag>> loadTagsFromDisk() {
  auto bytes = ReadFileBytes(TagsPath());
  if (!bytes) return core::Fail(bytes.error());
  auto j = core::ParseJSON(*bytes);
  // One undecodable record fails the whole load as well. Returning the rest would let the next
  // save drop that record from the file.
  if (!j) return core::Fail(core::Wrap(j.error(), "tags.json is unreadable"));
  if (!j->is_array()) return core::Fail("tags.json is unreadable: not a list", std::string(core::kInvalid));
  std::vector<Tag> tags;
  for (const core::Json& item : *j) {
    auto t = TagFromJSON(item);
    if (!t) return core::Fail(core::Wrap(t.error(), "tags.json is unreadable"));
    tags.push_back(std::move(*t));
  }
  return normalizeTags(std::move(tags));
}

// Takes two passes because a parent may come after its child: the first trims the fields and
// indexes records by id, the second settles parents. Length and order stay the same, so when an id
// occurs twice both places end up with the later record.
std::vector<Tag> normalizeTags(std::vector<Tag> tags) {
  if (tags.empty()) return tags;
  std::map<std::string, Tag, std::less<>> by_id;
  for (Tag& t : tags) {
    t.Name = trimmed(t.Name);
    t.Color = trimmed(t.Color);
    t.ParentID = trimmed(t.ParentID);
    t.Style = trimmed(t.Style);
    by_id[t.ID] = t;  // the last record of an id wins
  }
  for (Tag& t : tags) {
    t = by_id[t.ID];
    if (t.ParentID.empty()) continue;
    auto parent = by_id.find(t.ParentID);
    // A parent that is the tag itself, is unknown or is marked deleted is cleared, which leaves
    // the tag at the top level.
    if (t.ParentID == t.ID || parent == by_id.end() || parent->second.Deleted) t.ParentID.clear();
  }
  return tags;
}

// Expects tagsMutex held. Replaces the whole list, so callers pass every record that should
// remain.
core::Status saveTagsLocked(std::vector<Tag> tags) {
  const std::filesystem::path path = TagsPath();
  if (auto st = MakeDirs(path.parent_path(), 0755); !st) return st;
  tags = normalizeTags(std::move(tags));
  auto text = core::TryEncodeJSONIndent(TagsToJSON(tags));
  if (!text) return core::Fail(text.error());
  if (auto st = core::AtomicWriteFile(path, *text, 0644); !st) return st;
  // Published only after the write succeeded, so a failed save leaves readers with the earlier
  // list. Taking the new file's identity lets the next TagListSnapshot answer without reading the
  // file.
  publishedTags().store(snapshotOf(path.string(), core::IdentityOf(path), tags));
  return {};
}

std::vector<Tag> ListTags() {
  std::lock_guard lock(tagsMutex());
  auto tags = loadTagsFromDisk();
  // A missing or unreadable file gives an empty list and returns before the save below, so a file
  // that could not be read is not overwritten. If that save fails, the caller still gets the live
  // tags and a later call tries again.
  if (!tags) return {};
  std::vector<Tag> live = withoutMarked(*tags);
  // Marked records come from older files and imports; the list drops them for good.
  if (live.size() != tags->size()) (void)saveTagsLocked(live);
  return live;
}

// Searches every stored record, so it can also return a tag marked as deleted, unlike the listing
// functions.
core::Result<Tag> GetTag(std::string_view id) {
  std::lock_guard lock(tagsMutex());
  auto tags = loadTagsFromDisk();
  if (!tags) return core::Fail(tags.error());
  for (const Tag& t : *tags) {
    if (t.ID == id) return t;
  }
  return core::Fail(notExist());
}

core::Result<Tag> CreateTag(std::string_view name, std::string_view color,
                            std::string_view parent_id, std::string_view style) {
  std::lock_guard lock(tagsMutex());
  auto stored = loadForWriteLocked();
  if (!stored) return core::Fail(stored.error());
  // Marked records neither block the new name nor survive the save, because the list written back
  // is built from the live ones.
  std::vector<Tag> live = withoutMarked(*stored);
  const std::string key = TagNameKey(name);
  Tag t;
  t.Name = trimmed(name);
  for (const Tag& other : live) {
    // Names clash by key: with "work" in the list, "#Work" is refused. The check and the save
    // share one lock, so two calls at once cannot both add the name.
    if (TagNameKey(other.Name) == key) return core::Fail(alreadyExists(t.Name));
  }
  t.ID = core::GenerateID();
  t.Color = trimmed(color);
  t.ParentID = trimmed(parent_id);
  t.Style = trimmed(style);
  live.push_back(t);
  if (auto st = saveTagsLocked(live); !st) return core::Fail(st.error());
  return t;
}

core::Result<Tag> UpdateTag(std::string_view id, std::string_view name, std::string_view color,
                            std::string_view parent_id, std::string_view style) {
  // Held through the rewrite, so that a delete of the tag waits for it (or it for the
  // delete) and documents end with one outcome.
  std::unique_lock references(tagReferencesMutex());
  Tag updated;
  std::string old_name;
  {
    std::lock_guard lock(tagsMutex());
    auto stored = loadForWriteLocked();
    if (!stored) return core::Fail(stored.error());
    std::vector<Tag> live = withoutMarked(*stored);
    auto it = std::find_if(live.begin(), live.end(), [&](const Tag& t) { return t.ID == id; });
    if (it == live.end()) return core::Fail(notExist());
    const std::string new_name = trimmed(name);
    const std::string new_key = TagNameKey(new_name);
    // The clash check runs only when the key changes. A new colour, or "work" becoming "Work", is
    // therefore accepted even if the list already holds another tag with the same key.
    if (new_key != TagNameKey(it->Name)) {
      for (const Tag& other : live) {
        if (other.ID != id && TagNameKey(other.Name) == new_key) return core::Fail(alreadyExists(new_name));
      }
    }
    // Copied before the record is overwritten, as the rewrite below needs the old spelling. That
    // rewrite compares spellings and not keys, so a change of case reaches the documents too.
    old_name = it->Name;
    it->Name = new_name;
    it->Color = trimmed(color);
    it->ParentID = trimmed(parent_id);
    it->Style = trimmed(style);
    if (it->ParentID == it->ID) it->ParentID.clear();
    updated = *it;
    if (auto st = saveTagsLocked(live); !st) return core::Fail(st.error());
  }
  // Documents follow the new name outside the store's lock; a failure here leaves the
  // tag renamed, as the record is the source of truth.
  if (!old_name.empty() && old_name != updated.Name) {
    (void)RenameTagReferences(updated.ID, old_name, updated.Name);
  }
  return updated;
}

// Puts a given record back under its own id, replacing the stored one in place or adding it at the
// end. It does not touch documents.
core::Status RestoreTag(const Tag& tag) {
  std::lock_guard lock(tagsMutex());
  auto stored = loadForWriteLocked();
  if (!stored) return core::Fail(stored.error());
  const std::string name = trimmed(tag.Name);
  if (!name.empty()) {
    const std::string key = TagNameKey(name);
    for (const Tag& other : *stored) {
      // Compares with all stored records, marked ones included. The tag's own id is left out, so
      // restoring over an existing record does not clash with itself.
      if (other.ID != tag.ID && TagNameKey(other.Name) == key) return core::Fail(alreadyExists(name));
    }
  }
  auto it = std::find_if(stored->begin(), stored->end(), [&](const Tag& t) { return t.ID == tag.ID; });
  if (it != stored->end()) {
    *it = tag;
  } else {
    stored->push_back(tag);
  }
  return saveTagsLocked(std::move(*stored));
}

core::Status DeleteTag(std::string_view id) {
  // No rename or attach of any tag comes between the rewrite and the removal.
  std::unique_lock references(tagReferencesMutex());
  // A copy, because tagsMutex is released before the documents are rewritten and the loaded list
  // is gone by then.
  Tag found;
  {
    std::lock_guard lock(tagsMutex());
    auto stored = loadForWriteLocked();
    if (!stored) return core::Fail(stored.error());
    auto it = std::find_if(stored->begin(), stored->end(), [&](const Tag& t) { return t.ID == id; });
    if (it == stored->end()) return core::Fail(notExist());
    found = *it;
  }
  // Documents are rewritten outside the tags lock: their saves run the index hook, which
  // reads the tag list.
  if (auto st = PreserveDeletedTagReferences(found.ID, found.Name); !st) return st;
  // Loads the list again, since CreateTag, for one, may have changed it while the lock was free;
  // saving the first copy would undo that. When the rewrite above fails, this point is not reached
  // and the tag stays listed, so the deletion can be repeated.
  std::lock_guard lock(tagsMutex());
  auto stored = loadForWriteLocked();
  if (!stored) return core::Fail(stored.error());
  auto it = std::find_if(stored->begin(), stored->end(), [&](const Tag& t) { return t.ID == found.ID; });
  if (it == stored->end()) return {};  // gone meanwhile (a whole list replaced)
  stored->erase(it);
  return saveTagsLocked(std::move(*stored));
}

core::Status ReplaceTags(std::vector<Tag> tags) {
  std::lock_guard lock(tagsMutex());
  // A list the file holds already is not written again (the restore of an unchanged
  // backup writes nothing).
  auto text = core::TryEncodeJSONIndent(TagsToJSON(normalizeTags(tags)));
  // Compares bytes with the text a save would produce, so a file with the same tags in another
  // layout is written again. A missing file, or a list that cannot be encoded, goes on to the
  // save, which reports any error.
  if (auto stored = ReadFileBytes(TagsPath()); text && stored && *stored == *text) return {};
  return saveTagsLocked(std::move(tags));
}

// --- references ------------------------------------------------------------------------

bool isTagBoundaryBefore(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  const char32_t c = runeBefore(text, i);
  // Accepts white space, the zero-width space and opening brackets, including the full-width ones
  // U+FF08 and U+3010. In "a#work" the letter before the "#" is no boundary, so that is not a tag.
  return core::IsSpace(c) || c == 0x200B || c == U'(' || c == U'[' || c == U'{' || c == 0xFF08 ||
         c == 0x3010;
}

bool isTagBoundaryAfter(std::string_view text, std::size_t i) {
  if (i >= text.size()) return true;
  std::size_t len = 0;
  const char32_t c = core::DecodeRune(text, i, &len);
  if (core::IsSpace(c) || c == 0x200B) return true;
  // Closing punctuation in ASCII and Chinese forms. Letters and the hyphen are absent, so "#work"
  // is not found in "#workshop" or "#work-old".
  static constexpr std::u32string_view kAfter =
      U".,!?:;'\"()[]{}<>/\\"
      U"\uFF0C\u3002\uFF01\uFF1F\uFF1A\uFF1B\u3001\u300A\u300B"
      U"\u201C\u201D\u2018\u2019";
  return kAfter.find(c) != std::u32string_view::npos;
}

// Replaces "#old" only where it stands as a whole tag: with work to job, "#work and #workshop
// (#work)" becomes "#job and #workshop (#job)". Boundaries are read from the original text and
// inserted names are not searched again, so a new name containing the old one cannot loop. `out`
// is left alone when nothing changes.
bool replaceInlineTagText(std::string_view text, std::string_view old_name,
                          std::string_view new_name, std::string* out) {
  const std::string needle = "#" + std::string(old_name);
  if (text.find(needle) == std::string_view::npos) return false;
  std::string result;
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t i = text.find(needle, pos);
    if (i == std::string_view::npos) break;
    result.append(text.substr(pos, i - pos));
    if (isTagBoundaryBefore(text, i) && isTagBoundaryAfter(text, i + needle.size())) {
      result += '#';
      result.append(new_name);
      pos = i + needle.size();
      changed = true;
    } else {
      // Copies just the "#" and searches on from the next byte. Skipping the whole match could
      // miss a tag beginning inside it, as names may themselves contain "#".
      result += '#';
      pos = i + 1;
    }
  }
  result.append(text.substr(pos));
  if (changed && out) *out = std::move(result);
  return changed;
}

bool renameTagReferencesInInlineNodes(core::Json& nodes, std::string_view old_name,
                                      std::string_view new_name) {
  if (!nodes.is_array()) return false;
  bool changed = false;
  for (core::Json& run : nodes) {
    if (!run.is_object()) continue;
    auto type = run.find("type");
    auto text = run.find("text");
    if (type != run.end() && type->is_string() && *type == "text" && text != run.end() &&
        text->is_string()) {
      std::string replaced;
      if (replaceInlineTagText(text->get_ref<const std::string&>(), old_name, new_name, &replaced)) {
        *text = std::move(replaced);
        changed = true;
      }
    }
    // Descends into any run with children, whatever its type, so tags nested in other inline nodes
    // are found too.
    if (auto children = run.find("children"); children != run.end() && children->is_array()) {
      // The call comes first in the expression on purpose: with `changed` on the left, a hit
      // earlier on would skip the remaining children.
      changed = renameTagReferencesInInlineNodes(*children, old_name, new_name) || changed;
    }
  }
  return changed;
}

bool renameTagReferencesInInlineContent(model::InlineContent& content, std::string_view old_name,
                                        std::string_view new_name) {
  core::Json nodes = core::Json::array();
  // Moves the runs into a JSON array because the node walker works on one. `content` is left with
  // emptied values until they are moved back below, which has to happen even when nothing changed.
  for (core::Json& run : content) nodes.push_back(std::move(run));
  const bool changed = renameTagReferencesInInlineNodes(nodes, old_name, new_name);
  content.clear();
  for (core::Json& run : nodes) content.push_back(std::move(run));
  return changed;
}

bool renameTagReferencesInBlock(model::Block& b, std::string_view tag_id,
                                std::string_view old_name, std::string_view new_name) {
  bool changed = false;
  if (const core::Json* tags = tagsProperty(b)) {
    core::Json next = *tags;
    bool hit = false;
    for (core::Json& v : next) {
      // Needs the exact old name, including case. The entry becomes the id, so later renames need
      // not touch it.
      if (v.is_string() && v.get_ref<const std::string&>() == old_name) {
        v = std::string(tag_id);
        hit = true;
      }
    }
    if (hit) {
      model::SetBlockPropertyBucketValue(&b, "tags", next);
      changed = true;
    }
  }
  // Text in code and html blocks stays as it is, since a "#name" there is part of the source.
  // Their tag property and child blocks are still handled.
  if (b.Type != "code" && b.Type != "html") {
    changed = renameTagReferencesInInlineContent(b.Content, old_name, new_name) || changed;
  }
  for (model::Block& child : b.Children) {
    changed = renameTagReferencesInBlock(child, tag_id, old_name, new_name) || changed;
  }
  return changed;
}

// The reverse of the rename: entries holding the id become the plain name, so the block keeps its
// label once the tag is gone. Inline text is not visited, as it already carries the name.
bool preserveDeletedTagReferencesInBlock(model::Block& b, std::string_view tag_id,
                                         std::string_view name) {
  bool changed = false;
  if (const core::Json* tags = tagsProperty(b)) {
    core::Json next = *tags;
    bool hit = false;
    for (core::Json& v : next) {
      // Compares the trimmed text form, so " 42 " and the number 42 both match the id "42".
      if (core::TrimSpace(elementText(v)) == tag_id) {
        v = std::string(name);
        hit = true;
      }
    }
    if (hit) {
      model::SetBlockPropertyBucketValue(&b, "tags", next);
      changed = true;
    }
  }
  for (model::Block& child : b.Children) {
    changed = preserveDeletedTagReferencesInBlock(child, tag_id, name) || changed;
  }
  return changed;
}

core::Status RenameTagReferences(std::string_view tag_id, std::string_view old_name,
                                 std::string_view new_name) {
  const std::string from = trimmed(old_name), to = trimmed(new_name);
  // An empty old name would make the search text a bare "#", and an empty new name would leave a
  // "#" with nothing after it, so neither reaches the documents.
  if (from.empty() || to.empty() || from == to) return {};
  return rewriteVisibleDocuments(
      [&](model::Block& doc) { return renameTagReferencesInBlock(doc, tag_id, from, to); });
}

core::Status PreserveDeletedTagReferences(std::string_view tag_id, std::string_view name) {
  const std::string id = trimmed(tag_id), label = trimmed(name);
  // With no name there is nothing to put in place of the id. This counts as success, so DeleteTag
  // goes on to remove the record.
  if (id.empty() || label.empty()) return {};
  return rewriteVisibleDocuments(
      [&](model::Block& doc) { return preserveDeletedTagReferencesInBlock(doc, id, label); });
}

}  // namespace tarnwick::filesys
