/*
 * Reads loosely typed JSON property values as plain texts and lists of texts, and derives ids,
 * file names and excerpts from names and documents. The value readers build on one another: a
 * value becomes plain text, then trimmed text, then a list, and the search for a first text goes
 * through that list form. The id rule sits in one function; the variant with a prefix only adds
 * the fallback. The code here holds no state between calls, though the notebook choice depends on
 * the records listed at that moment.
 */
#include "database/values.h"

#include <unordered_set>

#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/notebooks.h"
#include "model/block_tree.h"

namespace tarnwick::database {

std::string plainText(const core::Json& v) { return core::PlainText(v); }

std::string stringValue(const core::Json& value) { return std::string(core::TrimSpace(plainText(value))); }

// The pointer leads into the map itself, so it is good only while the map lives and is not
// changed. A member that is present but null gives a non-null pointer to a null value.
const core::Json* jsonMember(const core::Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

core::Json jsonTextList(const std::vector<std::string>& items) {
  core::Json out = core::Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

namespace {

// The separators a text list is split at: , ; ， ； and line feed.
bool listSeparatorAt(std::string_view s, size_t i, size_t* len) {
  const char c = s[i];
  if (c == ',' || c == ';' || c == '\n') {
    *len = 1;
    return true;
  }
  // U+FF0C and U+FF1B are EF BC 8C and EF BC 9B in UTF-8.
  if (static_cast<unsigned char>(c) == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
      (static_cast<unsigned char>(s[i + 2]) == 0x8C || static_cast<unsigned char>(s[i + 2]) == 0x9B)) {
    *len = 3;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> stringifyList(const core::Json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    // One item that is not a text changes how the whole list is read: ["a ", " "] stays as it is,
    // while ["a ", " ", 1] gives "a" and "1".
    const bool all_texts = std::all_of(value.begin(), value.end(), [](const core::Json& e) { return e.is_string(); });
    for (const core::Json& e : value) {
      if (all_texts) {
        out.push_back(e.get<std::string>());
        continue;
      }
      std::string t = stringValue(e);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    size_t start = 0;
    // Running up to and including s.size() lets the end close the last piece; the end is tested
    // first, so no byte past it is read. "a, ,b" gives the pieces "a", " " and "b", and the blank
    // one is dropped.
    for (size_t i = 0; i <= s.size();) {
      size_t len = 0;
      if (i == s.size() || listSeparatorAt(s, i, &len)) {
        std::string_view piece = core::TrimSpace(std::string_view(s).substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (i == s.size()) break;
        i += len;
        start = i;
      } else {
        ++i;
      }
    }
    return out;
  }
  out.push_back(plainText(value));
  return out;
}

std::string firstStringValue(std::initializer_list<const core::Json*> values) {
  for (const core::Json* v : values) {
    if (v == nullptr) continue;
    for (const std::string& item : stringifyList(*v)) {
      // Trimmed here as well, because a list made only of texts comes back with its spaces and
      // blank items.
      std::string_view t = core::TrimSpace(item);
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

std::string databaseIDText(std::string_view value) {
  const std::string lower = core::ToLower(core::TrimSpace(value));
  std::string id;
  id.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    core::DecodeRune(lower, i, &len);
    const char c = lower[i];
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    // A character of several bytes becomes a single "-": "Été_1-" turns into "-t-_1-", and
    // stripping the ends leaves "t-_1".
    id.push_back(keep ? c : '-');
    i += len == 0 ? 1 : len;
  }
  const size_t first = id.find_first_not_of("-_");
  if (first == std::string::npos) return {};
  const size_t last = id.find_last_not_of("-_");
  return id.substr(first, last - first + 1);
}

// Different names can share an id ("A b" and "a-b" both give "a-b"); uniqueness is not checked
// here.
std::string sanitizeDatabaseID(std::string_view value, std::string_view prefix) {
  std::string id = databaseIDText(value);
  if (id.empty()) return std::string(prefix) + "-" + core::GenerateID();
  return id;
}

std::string sanitizeDatabaseFilename(std::string_view name) {
  std::string out(core::TrimSpace(name));
  if (out.empty()) return "database";
  // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal
  // these ASCII ones.
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
      default: break;
    }
  }
  return out;
}

namespace {

void gatherExcerpt(const model::Block& block, std::vector<std::string>& texts, size_t& joined_bytes) {
  // The joined length of what was gathered: the texts plus one space between each two.
  if (joined_bytes > 240) return;
  std::string text(core::TrimSpace(block.Markdown));
  if (text.empty()) text = std::string(core::TrimSpace(model::GetContentText(block.Content)));
  if (!text.empty()) {
    // Counted before the push and the move, which would change both texts.empty() and text.size().
    // The text that crosses the limit is kept whole: three texts of 100 bytes count 100, 201 and
    // 302, and a fourth is skipped.
    joined_bytes += (texts.empty() ? 0 : 1) + text.size();
    texts.push_back(std::move(text));
  }
  for (const model::Block& child : block.Children) gatherExcerpt(child, texts, joined_bytes);
}

}  // namespace

std::string documentExcerpt(const model::Block& document) {
  std::vector<std::string> texts;
  size_t joined_bytes = 0;
  for (const model::Block& root : document.Children) gatherExcerpt(root, texts, joined_bytes);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += texts[i];
  }
  return core::RuneCount(joined) > 180 ? core::TruncateRunes(joined, 180) : joined;
}

std::string firstNotebookID(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> known;
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) known.insert(r.ID);
  // The order of the given ids decides, not that of the records. The fallback is returned without
  // looking it up.
  for (const std::string& id : ids) {
    if (known.contains(id)) return id;
  }
  return "notebook-1";
}

void reassignBlockIDs(model::Block& block) {
  block.ID = core::GenerateID();
  for (model::Block& child : block.Children) reassignBlockIDs(child);
}

}  // namespace tarnwick::database
