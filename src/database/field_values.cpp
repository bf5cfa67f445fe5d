/*
 * Turns the raw JSON properties of a note into typed database field values and writes edited
 * values back. Reading goes through databaseRecordFieldValue, which tries fixed field ids, then
 * facts counted from the note's blocks, then facts from the computed maps, and last the stored
 * property in the form its type asks for. Writing goes through applyDatabaseValues, which checks
 * values against the field configuration and keeps the merged property map in step with the system
 * and user maps. Tags the catalog knows are stored by id and shown by name. Properties that a note
 * declares in its own schema get a field configuration made on the spot, and can be gathered over
 * many notes.
 */
#include "database/field_values.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/unicode.h"
#include "database/field_model.h"
#include "database/property_schema_sync.h"
#include "database/values.h"
#include "filesys/document_locations.h"

namespace tarnwick::database {

using core::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }


bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check has to come first: with a suffix longer than the text, the subtraction would wrap
// around and substr would throw. startsWith needs no such check, since substr shortens the count
// by itself.
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// A note without an entry gets the zero value of the map's type (0, false or an empty list), so
// the maps need to hold only notes that have something to report.
template <class V>
V tally(const byKey<V>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? V{} : it->second;
}


// Compares exactly, case included, so callers pass a type that is already canonical or a text they
// have lowered.
bool oneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

bool isTextType(std::string_view t) {
  return oneOf(t, {"url", "text", "date", "path", "phone", "title", "cover", "email", "select", "status", "person"});
}
bool isListType(std::string_view t) { return oneOf(t, {"tags", "files", "relation", "multi_select"}); }

// The empty value of a field type: [] for list types, null for numbers, false for
// checkboxes, "" for the rest.
Json typedEmptyValue(std::string_view type) {
  if (isListType(type)) return Json::array();
  if (type == "number") return nullptr;
  if (type == "checkbox") return false;
  return "";
}

// The computed note facts that fields and formulas share, by name; none for other names.
std::optional<Json> computedNoteFact(const model::Block& doc, std::string_view name,
                                     const databaseComputedProperties& c) {
  // The names are matched in lower case only. Both readers ask here before they look at the stored
  // properties, so a note's own property called "cardcount" is hidden by the computed one.
  const std::string& id = doc.ID;
  if (name == "hascards") return tally(c.cardCountByDoc, id) >= 1;
  if (name == "cardcount") return tally(c.cardCountByDoc, id);
  if (name == "cardtags") return jsonTextList(tally(c.cardTagsByDoc, id));
  if (name == "hastasks") return tally(c.hasTasksByDoc, id);
  if (name == "taskcount") return tally(c.taskCountByDoc, id);
  if (name == "hasmindmap") return tally(c.hasMindmapByDoc, id);
  if (name == "mindmapcount") return tally(c.mindmapCountByDoc, id);
  if (name == "mindmapcards") return tally(c.mindmapCardsByDoc, id);
  if (name == "notelinks") return jsonTextList(tally(c.noteLinkTitlesByDoc, id));
  if (name == "backlinks") return jsonTextList(tally(c.backlinkTitlesByDoc, id));
  if (name == "hasbacklinks") return tally(c.hasBacklinksByDoc, id);
  if (name == "backlinkcount") return tally(c.backlinkCountByDoc, id);
  if (name == "hasblockrefs") return tally(c.blockRefCountByDoc, id) > 0;
  if (name == "blockrefcount") return tally(c.blockRefCountByDoc, id);
  if (name == "hascardrefs") return tally(c.cardRefCountByDoc, id) > 0;
  return std::nullopt;
}

// Kept apart from computedNoteFact because these facts come from walking the note's blocks, not
// from the maps. A caller that already holds the stats can pass them in and spare the walk.
std::optional<Json> statsFact(std::string_view name, const databaseDocumentStats& s) {
  if (name == "hascover") return s.HasExplicitCover;
  if (name == "hasimages") return s.ImageCount > 0;
  if (name == "imagecount") return s.ImageCount;
  return std::nullopt;
}

// The explicit cover wins and the first image in the body stands in for a blank one. The result
// can still be blank, which callers check for.
std::string coverOf(const model::Block& doc, const databaseDocumentStats& stats) {
  std::string cover = explicitDatabaseCoverValue(doc);
  return blank(cover) ? stats.FirstImage : cover;
}

}  // namespace

// --- tags --------------------------------------------------------------------------------

databaseTagCatalog databaseTagCatalogFromTags(const std::vector<filesys::Tag>& tags) {
  // Names are keyed trimmed and lowered, so they match without regard to case, while ids match
  // exactly. When two tags share an id or a lowered name, the later one in the list replaces the
  // earlier.
  databaseTagCatalog c;
  for (const filesys::Tag& t : tags) {
    if (!t.ID.empty()) c.byID[t.ID] = t;
    if (!blank(t.Name)) c.byName[core::TrimLower(t.Name)] = t;
  }
  return c;
}

databaseTagCatalog loadDatabaseTagCatalog() { return databaseTagCatalogFromTags(filesys::ListTags()); }

std::string databaseTagCatalog::normalizeTagsForRead(std::string_view item) const {
  const std::string v = trimmed(item);
  // The id is tried before the name, so a text that is one tag's id and another tag's name
  // resolves to the tag with that id.
  if (auto it = byID.find(v); it != byID.end() && !blank(it->second.Name)) return trimmed(it->second.Name);
  if (auto it = byName.find(core::ToLower(v)); it != byName.end()) {
    return blank(it->second.Name) ? v : trimmed(it->second.Name);
  }
  // A value the catalog does not know is kept as typed, so a note does not lose tags that are
  // absent from the tag list.
  return v;
}

// The counterpart of normalizeTagsForRead. With a tag of id "t1" and name "Work", the input " work
// " is written as "t1" and reads back as "Work". An unknown name is written trimmed but otherwise
// unchanged.
std::string databaseTagCatalog::normalizeTagsForWrite(std::string_view item) const {
  const std::string v = trimmed(item);
  if (auto it = byID.find(v); it != byID.end() && !it->second.ID.empty()) return it->second.ID;
  if (auto it = byName.find(core::ToLower(v)); it != byName.end() && !it->second.ID.empty()) return it->second.ID;
  return v;
}

std::vector<std::string> normalizeDatabaseTagValues(const std::vector<std::string>& items,
                                                    const databaseTagMapping& mapping) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    std::string v = trimmed(mapping ? mapping(item) : item);
    // Duplicates are judged after the mapping and without regard to case, and the first spelling
    // stays: "Work", " work" and "" come out as the single item "Work". Order is otherwise kept.
    if (v.empty() || !seen.insert(core::ToLower(v)).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// --- images ------------------------------------------------------------------------------

std::string normalizeDatabaseImageValue(std::string_view text) {
  // Keeps the first word and strips the quotes around it, which drops the title that Markdown
  // allows after an image target: a.png "Cat" becomes a.png.
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return {};
  size_t end = 0;
  while (end < t.size()) {
    size_t len = 1;
    const char32_t c = core::DecodeRune(t, end, &len);
    if (core::IsSpace(c)) break;
    // A decoded length of 0 counts as one byte, so the loop moves on at each turn and must end.
    end += len == 0 ? 1 : len;
  }
  std::string_view word = core::TrimSpace(t.substr(0, end));
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return std::string(word);
}

// The narrow test, for places where nothing else says that the text is an image: it wants a known
// prefix or a known file ending. A plain web address without such an ending fails.
bool isDatabaseImageValue(std::string_view text) {
  const std::string t = core::TrimLower(text);
  if (t.empty()) return false;
  if (startsWith(t, "data:image/") || startsWith(t, "/api/assets/") || startsWith(t, "assets/")) return true;
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (endsWith(t, ext)) return true;
  }
  return false;
}

// The wide test, for places already known to mean an image: any http or https address passes,
// because an image address often has no file ending.
bool isDatabaseImageSourceValue(std::string_view text) {
  const std::string t = core::TrimLower(text);
  if (t.empty()) return false;
  if (startsWith(t, "http://") || startsWith(t, "https://")) return true;
  return isDatabaseImageValue(t);
}

namespace {
// The order of the values is their priority. Null pointers are skipped, so callers can hand in
// jsonMember results without checking them. A value may hold several items, and the test sees each
// one only after normalizeDatabaseImageValue has cleaned it.
std::string firstImageWith(std::initializer_list<const Json*> values, bool (*test)(std::string_view)) {
  for (const Json* v : values) {
    if (v == nullptr) continue;
    for (const std::string& item : stringifyList(*v)) {
      std::string s = normalizeDatabaseImageValue(item);
      if (!s.empty() && test(s)) return s;
    }
  }
  return {};
}
}  // namespace

std::string firstDatabaseImageValue(std::initializer_list<const Json*> values) {
  return firstImageWith(values, isDatabaseImageValue);
}
std::string firstDatabaseImageSourceValue(std::initializer_list<const Json*> values) {
  return firstImageWith(values, isDatabaseImageSourceValue);
}

namespace {

// Walks inline nodes without recursion, so that hostile nesting costs no stack. Gives
// whether the walk settled the answer.
bool inlineImage(const Json& content, std::string& out) {
  std::vector<const Json*> stack{&content};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      // Pushed in reverse because the stack gives back the last item first; this way the nodes are
      // visited in reading order and the first image found is the first in the text.
      for (auto it = node->rbegin(); it != node->rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (!node->is_object()) continue;
    const Json* type = jsonMember(*node, "type");
    if (type && core::TrimLower(plainText(*type)) == "image") {
      out = firstDatabaseImageSourceValue({jsonMember(*node, "src"), jsonMember(*node, "url"), jsonMember(*node, "imageData"),
                                           jsonMember(*node, "image"), jsonMember(*node, "attrs"), jsonMember(*node, "source")});
      if (out.empty()) out = firstDatabaseImageValue({jsonMember(*node, "attrs"), jsonMember(*node, "source")});
      // An image node ends the walk even when no usable source was found in it; out is then empty
      // and later nodes are not looked at.
      return true;
    }
    // Other nodes get the narrow test, since the url of an ordinary link would pass the wide one
    // and a linked web page would be taken for an image.
    out = firstDatabaseImageValue(
        {jsonMember(*node, "src"), jsonMember(*node, "url"), jsonMember(*node, "imageData"), jsonMember(*node, "image")});
    if (!out.empty()) return true;
    if (const Json* children = jsonMember(*node, "children")) stack.push_back(children);
  }
  return false;
}

}  // namespace

// The walk's yes or no is dropped here: an empty string covers both "no image" and "an image
// without a usable source".
std::string firstDatabaseInlineImage(const Json& content) {
  std::string out;
  inlineImage(content, out);
  return out;
}

std::string firstDatabaseMarkdownImage(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return {};
  // The first marker finds images without alternative text, the second those with it. In
  // "![cat](a.png)" the first is absent, "](" is found at 5 with "![" before it, and the text from
  // 7 up to the bracket at 12 is "a.png". The check for "![" keeps a plain link from counting as
  // an image.
  for (std::string_view marker : {std::string_view("![]("), std::string_view("](")}) {
    const size_t at = t.find(marker);
    if (at == std::string_view::npos) continue;
    if (marker == "](" && t.substr(0, at).find("![") == std::string_view::npos) continue;
    const size_t open = at + marker.size();
    const size_t close = t.find(')', open);
    if (close == std::string_view::npos) continue;
    std::string_view inside = core::TrimSpace(t.substr(open, close - open));
    std::string word = normalizeDatabaseImageValue(inside);
    if (isDatabaseImageSourceValue(word)) return word;
  }
  return {};
}

std::string explicitDatabaseCoverValue(const model::Block& document) {
  const Json& p = document.Properties;
  // The keys stand in order of preference. Since cover_color is among them, a note with only a
  // cover colour has an explicit cover, and coverOf does not replace it with an image from the
  // body.
  return firstStringValue({jsonMember(p, "cover"), jsonMember(p, "cover_image"), jsonMember(p, "cover_color"), jsonMember(p, "image"),
                           jsonMember(p, "thumbnail"), jsonMember(p, "poster")});
}

databaseDocumentStats collectDatabaseDocumentStats(const model::Block* document) {
  databaseDocumentStats s;
  if (document == nullptr) return s;
  s.HasExplicitCover = !blank(explicitDatabaseCoverValue(*document));
  // Depth first, a block before its children, without recursion.
  std::vector<const model::Block*> stack;
  // The walk starts at the children, so the document block itself adds nothing to the image count.
  // The pointers on the stack stay valid because the tree is not changed meanwhile.
  for (auto it = document->Children.rbegin(); it != document->Children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const model::Block* b = stack.back();
    stack.pop_back();
    for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it) stack.push_back(&*it);
    // A block of type image counts as an image even if no source for it turns up below.
    bool image = core::EqualFold(b->Type, "image");
    std::string src;
    const Json& p = b->Properties;
    if (p.is_object() && !p.empty()) {
      src = firstDatabaseImageSourceValue(
          {jsonMember(p, "image_src"), jsonMember(p, "image"), jsonMember(p, "imageData"), jsonMember(p, "src")});
      // The url property is ambiguous: in an image block any web address will do, while in other
      // blocks it must look like an image, or each bookmark to a web page would count.
      if (src.empty() && image) src = firstDatabaseImageSourceValue({jsonMember(p, "url")});
      if (src.empty()) src = firstDatabaseImageValue({jsonMember(p, "url")});
      if (!src.empty()) image = true;
    }
    // Inline content and then Markdown are searched only when the earlier places gave nothing, so
    // a block that holds the same image in several forms is counted once.
    if (src.empty()) {
      Json content = Json::array();
      for (const Json& n : b->Content) content.push_back(n);
      src = firstDatabaseInlineImage(content);
    }
    if (src.empty()) src = firstDatabaseMarkdownImage(b->Markdown);
    if (!src.empty() || image) {
      s.ImageCount += 1;
      // An image without a source raises the count but leaves FirstImage open for a later one. An
      // image block with no source followed by a paragraph with "![cat](a.png)" gives a count of 2
      // and "a.png" as first image.
      if (s.FirstImage.empty()) s.FirstImage = src;
    }
  }
  return s;
}

// --- reading -----------------------------------------------------------------------------

std::optional<double> databaseNumberValue(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_null()) return std::nullopt;
  const std::string t = stringValue(value);
  if (t.empty()) return std::nullopt;
  double d = 0;
  const char* first = t.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over: "+1.5" gives 1.5.
  // A lone "+" leaves nothing to parse and gives no number.
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, t.data() + t.size(), d);
  // Infinities and not-a-number have no JSON form: such a text is no number.
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool databaseBoolValue(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string t = core::TrimLower(value.get_ref<const std::string&>());
    // Text outside this list is false, including "false", "0" and the empty string. Case does not
    // matter, since the text was lowered.
    return oneOf(t, {"1", "y", "on", "yes", "true", "是", "有", "已勾选"});
  }
  // Lists and objects count as true when their plain text is not blank.
  return !blank(plainText(value));
}

Json normalizeDatabaseFieldValueForRead(const Json& value, const databaseFieldConfig& field) {
  const std::string type = normalizeDatabaseFieldType(field.Type);
  // The default is handed out exactly as configured, without being brought into the form of the
  // type.
  if (value.is_null()) return field.Default.is_null() ? typedEmptyValue(type) : field.Default;
  if (isTextType(type) || oneOf(type, {"created_by", "created_time", "last_edited_time"})) return stringValue(value);
  if (type == "number") {
    if (auto d = databaseNumberValue(value)) return *d;
    // Reading does not fail: a text that is no number is shown as it stands, so the user can see
    // and correct it. The write path refuses the same text.
    return value;
  }
  if (type == "checkbox") return databaseBoolValue(value);
  if (isListType(type)) return jsonTextList(normalizeDatabaseTagValues(stringifyList(value)));
  return value;
}

// The strict counterpart of the read version. The result may be null, which applyDatabaseValues
// takes as an order to remove the property.
core::Result<Json> normalizeDatabaseFieldValueForWrite(const Json& value, const databaseFieldConfig& field) {
  const std::string type = normalizeDatabaseFieldType(field.Type);
  if (isTextType(type)) return Json(stringValue(value));
  if (isListType(type)) return jsonTextList(normalizeDatabaseTagValues(stringifyList(value)));
  if (type == "number") {
    // A blank number clears the field. It must be caught before the parse, which gives no number
    // for blank text and would turn clearing into an error.
    if (value.is_null() || blank(plainText(value))) return Json(nullptr);
    if (auto d = databaseNumberValue(value)) return Json(*d);
    return core::Fail("field " + field.ID + " expects number", std::string(core::kInvalid));
  }
  if (type == "checkbox") return Json(databaseBoolValue(value));
  // These types are refused whatever the field's Readonly and Writable flags say, so a field with
  // wrong flags still cannot have a derived value overwritten.
  if (oneOf(type, {"formula", "rollup", "created_by", "created_time", "last_edited_time"})) {
    return core::Fail("field is readonly: " + field.ID, std::string(core::kInvalid));
  }
  return value;
}

// Looks up one name for a formula. No value means the name is unknown or, for cover and folder,
// that the result is blank. A stored property is tried last, so it cannot replace a built-in name.
std::optional<Json> readNoteProperty(const model::Block* document, std::string_view name,
                                     const databaseComputedProperties& computed) {
  if (document == nullptr || !document->Properties.is_object()) return std::nullopt;
  const model::Block& doc = *document;
  if (name == "path") return filesys::GetDocumentPath(doc.ID).string();
  if (name == "cover") {
    // The stats are collected afresh on each call, which walks all blocks of the note; a formula
    // naming several image facts repeats the walk for each.
    std::string cover = coverOf(doc, collectDatabaseDocumentStats(&doc));
    if (blank(cover)) return std::nullopt;
    return cover;
  }
  if (name == "folder") {
    std::string folder = computed.folder(doc.ID);
    if (blank(folder)) return std::nullopt;
    return folder;
  }
  if (name == "excerpt") return documentExcerpt(doc);
  if (name == "filetype") return computed.fileType(doc.ID);
  if (name == "hascover" || name == "hasimages" || name == "imagecount") {
    return statsFact(name, collectDatabaseDocumentStats(&doc));
  }
  if (auto fact = computedNoteFact(doc, name, computed)) return fact;
  if (const Json* v = jsonMember(doc.Properties, name)) return *v;
  return std::nullopt;
}

Json evaluateDatabaseFormula(const model::Block& document, const databaseFieldConfig& field,
                             const databaseComputedProperties& computed) {
  const std::string f = trimmed(field.Formula);
  // Without a formula the field behaves like a stored one: the note's own value first, then the
  // default, then the empty value of its type.
  if (f.empty()) {
    if (const Json* v = jsonMember(document.Properties, field.ID)) return normalizeDatabaseFieldValueForRead(*v, field);
    if (!field.Default.is_null()) return field.Default;
    return typedEmptyValue(normalizeDatabaseFieldType(field.Type));
  }
  // A formula that is just a property name keeps the value's JSON type: cardcount gives a number,
  // while {cardcount} goes through the loop below and gives text. A word that names no property
  // also reaches the loop, has no braces, and comes out as itself.
  if (auto v = readNoteProperty(&document, f, computed)) return *v;
  // One pass from left to right: the text a placeholder brings in is written out and never
  // searched again, so "{title}" in a title holding "{title}" ends.
  std::string out;
  std::string_view rest = f;
  while (true) {
    const size_t open = rest.find('{');
    const size_t close = rest.find('}');
    // A missing brace, or a closing one ahead of the opening one, ends the substitution, and what
    // is left is copied unchanged.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) break;
    out.append(rest.substr(0, open));
    const std::string name = trimmed(rest.substr(open + 1, close - open - 1));
    // An unknown name adds nothing, so its placeholder vanishes from the text. Blanks inside the
    // braces are ignored: { title } works like {title}.
    if (auto v = readNoteProperty(&document, name, computed)) out += stringValue(*v);
    rest.remove_prefix(close + 1);
  }
  out.append(rest);
  return out;
}

// Gives one cell of a record; no value means the cell is unset. The stats are passed in so that a
// caller can collect them once per note and use them for all its fields.
std::optional<Json> databaseRecordFieldValue(const model::Block& document, const databaseTagCatalog& catalog,
                                             const databaseDocumentStats& stats, const databaseFieldConfig& field,
                                             const databaseComputedProperties& computed) {
  const std::string& id = field.ID;
  const Json& props = document.Properties;
  if (id == "path") return filesys::GetDocumentPath(document.ID).string();
  if (id == "tags") {
    std::vector<std::string> items;
    if (const Json* tags = jsonMember(props, "tags")) {
      // Names are looked up before duplicates are removed, so a note holding both a tag's id and
      // its name shows the tag once.
      for (const std::string& item : stringifyList(*tags)) items.push_back(catalog.normalizeTagsForRead(item));
    }
    return jsonTextList(normalizeDatabaseTagValues(items));
  }
  if (id == "cover") {
    std::string cover = coverOf(document, stats);
    if (blank(cover)) return std::nullopt;
    return cover;
  }
  if (id == "title") {
    const Json* t = jsonMember(props, "title");
    return t ? stringValue(*t) : std::string();
  }
  if (id == "folder") return computed.folder(document.ID);
  if (id == "excerpt") return documentExcerpt(document);
  if (id == "filetype") return computed.fileType(document.ID);
  // From here on the id decides before the type does: a field whose id is one of the computed
  // names gets the fact, whatever type it is configured with.
  if (auto fact = statsFact(id, stats)) return fact;
  if (auto fact = computedNoteFact(document, id, computed)) return fact;

  const std::string type = normalizeDatabaseFieldType(field.Type);
  const Json* own = jsonMember(props, id);
  // The field's own property comes first, then the note's general time stamp. The pointers may be
  // null when a property is absent.
  if (type == "created_time") return firstStringValue({own, jsonMember(props, "created")});
  if (type == "last_edited_time") return firstStringValue({own, jsonMember(props, "updated")});
  if (type == "created_by") {
    const Json local = "本地用户";
    return firstStringValue({own, jsonMember(props, "createdBy"), jsonMember(props, "author"), &local});
  }
  if (type == "formula") return evaluateDatabaseFormula(document, field, computed);
  if (own) return normalizeDatabaseFieldValueForRead(*own, field);
  // An editable field without a stored value is reported as unset and its default is not filled
  // in. Only fields that cannot be edited fall through to the default, or to the empty value of
  // their type.
  if (field.Writable && !field.Readonly) return std::nullopt;
  return normalizeDatabaseFieldValueForRead(field.Default, field);
}

// --- writing -----------------------------------------------------------------------------

namespace {

// Anything that is not an object is replaced, and what it held is lost; this is needed before a
// key can be set.
void ensureObject(Json& j) {
  if (!j.is_object()) j = Json::object();
}

// A system property of the note: set in the merged and system maps, gone from the user map.
void setSystemValue(model::Block& doc, const std::string& key, Json value) {
  ensureObject(doc.Properties);
  ensureObject(doc.SystemProps);
  // The value is copied into the merged map first and only then moved into the system map; the
  // other way round would store a moved-from value.
  doc.Properties[key] = value;
  doc.SystemProps[key] = std::move(value);
  if (doc.UserProps.is_object()) doc.UserProps.erase(key);
}

}  // namespace

// Values are applied one at a time, and an error returns at once with the earlier ones already in
// the document. A caller that gets an error should therefore not save that document.
core::Status applyDatabaseValues(model::Block& document, const Json& values, const databaseTagCatalog& catalog,
                                 const databaseConfig& database) {
  if (!values.is_object() || values.empty()) return {};
  ensureObject(document.Properties);
  std::map<std::string, const databaseFieldConfig*, std::less<>> fields;
  for (const databaseFieldConfig& f : database.Fields) fields[f.ID] = &f;  // the later one counts
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& id = it.key();
    auto found = fields.find(id);
    if (found == fields.end()) return core::Fail("unknown field: " + id, std::string(core::kInvalid));
    const databaseFieldConfig& field = *found->second;
    // This check stands before the special ids, so tags, cover and title also obey the flags.
    if (field.Readonly || !field.Writable) return core::Fail("field is readonly: " + id, std::string(core::kInvalid));
    if (id == "tags") {
      std::vector<std::string> items;
      // Names become ids first and duplicates go afterwards, so "Work" and "work" for the same tag
      // end up as one id.
      for (const std::string& item : stringifyList(it.value())) items.push_back(catalog.normalizeTagsForWrite(item));
      setSystemValue(document, "tags", jsonTextList(normalizeDatabaseTagValues(items)));
      continue;
    }
    if (id == "cover") {
      setSystemValue(document, "cover", stringValue(it.value()));
      continue;
    }
    if (id == "title") {
      std::string title = stringValue(it.value());
      // An emptied title is stored as "Untitled", so this path does not leave a note with an empty
      // title.
      setSystemValue(document, "title", title.empty() ? std::string("Untitled") : title);
      continue;
    }
    auto written = normalizeDatabaseFieldValueForWrite(it.value(), field);
    if (!written) return core::Fail(written.error());
    // Done only after the value was accepted, so a refused value leaves the note's property schema
    // as it was.
    syncDocumentPropertySchemaForDatabaseField(document, field);
    if (!written->is_null()) {
      ensureObject(document.UserProps);
      // The merged map takes a copy before the move below. The key is then erased from the other
      // maps, so it has a single source beside the merged one.
      document.Properties[id] = *written;
      document.UserProps[id] = std::move(*written);
      for (Json* bucket : {&document.SystemProps, &document.ComputedProps, &document.RelationProps}) {
        if (bucket->is_object()) bucket->erase(id);
      }
    } else {
      // Null removes the key from all five maps; a copy left in one of them could bring the old
      // value back when the maps are merged again.
      for (Json* bucket : {&document.Properties, &document.SystemProps, &document.UserProps, &document.ComputedProps,
                           &document.RelationProps}) {
        if (bucket->is_object()) bucket->erase(id);
      }
    }
  }
  return {};
}

// --- document schemas --------------------------------------------------------------------

bool isReservedDocumentPropertyKey(std::string_view key) {
  // An empty key and any key starting with an underscore count as reserved. The listed names are
  // compared with their case, after trimming.
  std::string_view k = core::TrimSpace(key);
  if (k.empty() || k.front() == '_') return true;
  static const std::unordered_set<std::string_view> kReserved = {
      "title",
      "icon",
      "cover",
      "cover_color",
      "cover_image",
      "created",
      "updated",
      "notebook",
      "tags",
      "importConflictSourceId",
      "card_note_source_type",
      "card_note_source_title",
      "card_note_source_preview",
      "card_note_source_doc_id",
      "card_note_source_doc_title",
      "card_note_source_mindmap_id",
      "card_note_source_node_id",
      "card_note_source_resource_id",
      "card_note_source_resource_title",
      "card_note_source_annotation_id",
      "card_note_source_layer_id",
      "card_note_source_color",
  };
  return kReserved.contains(k);
}

// Only types listed here survive, written exactly so; "formula", "tags", "Date" or a missing type
// become "text". A property declared by a note therefore cannot turn into a derived field.
std::string databaseFieldTypeFromDocumentPropertyType(const Json& value) {
  const std::string t = plainText(value);
  if (oneOf(t, {"url", "date", "email", "files", "phone", "number", "select", "status", "checkbox", "relation",
                "multi_select"})) {
    return t;
  }
  return "text";
}

databaseFieldConfig databaseFieldForDocumentPropertySchema(std::string_view key, const Json& entry) {
  static const Json kEmpty = Json::object();
  // An entry that is no object is read as an empty one, which yields a text field named after its
  // key.
  const Json& e = entry.is_object() ? entry : kEmpty;
  auto text = [&](const char* k) {
    const Json* v = jsonMember(e, k);
    return v ? stringValue(*v) : std::string();
  };
  databaseFieldConfig f;
  f.ID = std::string(key);
  f.Name = text("name");
  if (f.Name.empty()) f.Name = f.ID;
  const Json* type = jsonMember(e, "type");
  f.Type = databaseFieldTypeFromDocumentPropertyType(type ? *type : Json(nullptr));
  f.Icon = text("icon");
  f.Writable = true;
  f.Width = 150;
  f.Searchable = f.Type != "checkbox";
  f.Groupable = oneOf(f.Type, {"select", "multi_select", "status", "checkbox", "person", "relation"});
  // Kept in its raw form; normalizeDatabaseFieldValueForRead returns it when the value is null.
  if (const Json* d = jsonMember(e, "default")) f.Default = *d;
  if (const Json* options = jsonMember(e, "options"); options && options->is_array()) {
    for (const Json& o : *options) {
      // An option may be an object with a name or a bare text. One that yields no name is skipped.
      std::string name;
      if (o.is_object()) {
        if (const Json* n = jsonMember(o, "name")) name = stringValue(*n);
      }
      if (name.empty()) name = stringValue(o);
      if (name.empty()) continue;
      databaseFieldOption opt;
      // The id is made from the name; an id given in the entry is not read.
      opt.ID = sanitizeDatabaseID(name, "option");
      opt.Name = name;
      if (const Json* c = jsonMember(o, "color")) opt.Color = stringValue(*c);
      if (const Json* g = jsonMember(o, "group")) opt.Group = stringValue(*g);
      f.Options.push_back(std::move(opt));
    }
  }
  return f;
}

void addDocumentSchemaPropertyValues(Json& values, const model::Block* document, const databaseConfig& database) {
  if (document == nullptr || !document->Properties.is_object()) return;
  // The views point into the names held by the database's fields, which outlive this call.
  std::unordered_set<std::string_view> field_ids;
  for (const databaseFieldConfig& f : database.Fields) field_ids.insert(f.ID);
  const Json schema = readDocumentPropertySchemaMap(document->Properties);
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string key = trimmed(it.key());
    // A property that is also a database field is left out here, because its value comes from that
    // field's own configuration.
    if (key.empty() || field_ids.contains(key) || isReservedDocumentPropertyKey(key)) continue;
    const Json* v = jsonMember(document->Properties, key);
    if (v == nullptr || v->is_null()) continue;
    // Turned into an object only when there is something to add, so values stays untouched for a
    // note without extra properties.
    if (!values.is_object()) values = Json::object();
    values[key] = normalizeDatabaseFieldValueForRead(*v, databaseFieldForDocumentPropertySchema(key, it.value()));
  }
}

core::OrderedJson ToJSON(const databaseDiscoveredPath& p) {
  // Path, count and type are written in each case; name, icon, sample and sample documents are
  // left out when empty.
  core::OrderedJson j = core::OrderedJson::object();
  j["path"] = p.Path;
  if (!p.Name.empty()) j["name"] = p.Name;
  j["count"] = p.Count;
  j["type"] = p.Type;
  if (!p.Icon.empty()) j["icon"] = p.Icon;
  if (!p.Sample.is_null()) j["sample"] = p.Sample;
  if (!p.SampleDocs.empty()) j["sampleDocs"] = p.SampleDocs;
  return j;
}

// Call it once per note with the same map, then pass the map to sortedDiscoveredPaths. Notes are
// counted by what their schema declares, whether or not they hold a value.
void collectDiscoveredProperties(const model::Block* document, std::map<std::string, databaseDiscoveredPath>& paths) {
  if (document == nullptr || !document->Properties.is_object()) return;
  const Json schema = readDocumentPropertySchemaMap(document->Properties);
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string key = trimmed(it.key());
    if (isReservedDocumentPropertyKey(key)) continue;
    const std::string path = "note." + key;
    const Json* own = jsonMember(document->Properties, it.key());
    auto found = paths.find(path);
    // The first note that declares a path fixes its name, type and icon; later notes do not change
    // them, even if their schema differs.
    if (found == paths.end()) {
      const databaseFieldConfig f = databaseFieldForDocumentPropertySchema(it.key(), it.value());
      databaseDiscoveredPath p;
      p.Path = path;
      p.Name = f.Name;
      p.Type = f.Type;
      p.Icon = f.Icon;
      p.Sample = own ? *own : Json(nullptr);
      found = paths.emplace(path, std::move(p)).first;
    }
    databaseDiscoveredPath& p = found->second;
    p.Count += 1;
    // A later note fills in the sample if earlier ones had none. With three notes declaring a
    // property and only the second holding 5, the count is 3 and the sample 5.
    if (p.Sample.is_null() && own) p.Sample = *own;
    if (p.SampleDocs.size() < kMaxDiscoveredSampleDocs) p.SampleDocs.push_back(document->ID);
  }
}

std::vector<databaseDiscoveredPath> sortedDiscoveredPaths(const std::map<std::string, databaseDiscoveredPath>& paths) {
  std::vector<databaseDiscoveredPath> out;
  out.reserve(paths.size());
  for (const auto& [_, p] : paths) out.push_back(p);
  std::sort(out.begin(), out.end(), [](const databaseDiscoveredPath& a, const databaseDiscoveredPath& b) {
    // Equal counts are ordered by path. Paths are unique as map keys, so the order is the same on
    // each run although std::sort is not stable.
    return a.Count != b.Count ? a.Count > b.Count : a.Path < b.Path;
  });
  // The cut comes after the sort, so the paths dropped are those declared by the fewest notes.
  if (out.size() > kMaxDiscoveredPaths) out.resize(kMaxDiscoveredPaths);
  return out;
}

}  // namespace tarnwick::database
