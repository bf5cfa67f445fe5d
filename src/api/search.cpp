/*
 * Runs one query over blocks, tags and resources and answers a single ranked page. handleSearchV2
 * normalises the parameters, the collect functions filter their own source and append to one
 * shared vector, and the handler then sorts and cuts that vector. The query must be trimmed and
 * lower-cased before it reaches the collectors, because they fold just the other side of each
 * comparison. Scores from all sources share one scale, so changing a weight in one collector
 * shifts its results against the others.
 */
#include "api/search.h"

#include <algorithm>
#include <charconv>

#include "api/block_lookup.h"
#include "core/unicode.h"
#include "filesys/tags.h"
#include "index/index_text.h"
#include "index/resources.h"

namespace tarnwick::api {

namespace {

// Both sizes count code points, not bytes: a long text is cut to 120 of them, with up to 40 kept
// in front of the hit.
constexpr size_t kSnippetRunes = 120;
constexpr size_t kSnippetLead = 40;

struct Scored {
  int64_t score = 0;
  // Plain concatenation without separators, used to order entries of equal score by byte value.
  std::string sort_key;  // docTitle + path + id
  core::OrderedJson result;
};

std::string lowerTrim(std::string_view s) { return core::ToLower(core::TrimSpace(s)); }

// q is already lower-cased; an empty query matches everything.
bool matches(std::string_view value, const std::string& q) {
  return q.empty() || lowerTrim(value).find(q) != std::string::npos;
}

bool anyMatches(std::initializer_list<std::string_view> values, const std::string& q) {
  return std::ranges::any_of(values, [&](std::string_view v) { return matches(v, q); });
}

std::string firstPresent(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = core::TrimSpace(v);
    // The literal text "<nil>" counts as absent, so the next candidate is tried.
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

// An empty query scores 1 for everything, which leaves the order to the sort key. Otherwise the
// title gives 65 as a prefix or 45 elsewhere, never both, and each further value that contains the
// query adds 15. For "rep", title "Report" with one matching file name gives 65 + 15 = 80.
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
  // The key is read out of r before r is moved into the vector; the other order would read an
  // emptied object.
  std::string key = r["docTitle"].get<std::string>() + r["path"].get<std::string>() + r["id"].get<std::string>();
  out.push_back({score, std::move(key), std::move(r)});
}

bool searchTypeMatches(const std::string& filter, std::string_view type) {
  const std::string t = lowerTrim(type);
  // "block" stands for every type except "doc"; any other filter must equal the type exactly after
  // trimming and lower-casing.
  if (filter == "block") return t != "doc";
  return filter == t;
}

void collectBlockResults(const std::string& q, const std::string& type, const std::string& doc_id,
                         std::vector<Scored>& out) {
  for (const blockLookupEntry& e : collectBlockLookupEntries()) {
    if (e.ID.empty()) continue;
    if (!doc_id.empty() && doc_id != e.RootID) continue;
    if (!type.empty() && !searchTypeMatches(type, e.Type)) continue;
    // The filter looks at more fields than the score does. A block that matches only by its type,
    // root id or path is kept with score 0 and sorts behind the scored ones.
    if (!anyMatches({e.ID, e.RootID, e.Type, e.Content, e.Path, e.DocTitle}, q)) continue;
    const std::string text(core::TrimSpace(e.Content));
    int64_t score = 1;
    if (!q.empty()) {
      score = 0;
      // The id, document title and text add up: a hit in the title and at the start of the text
      // gives 40 + 30 = 70, and the most a block can reach is 60 + 40 + 30 = 130.
      if (core::ToLower(e.ID).find(q) != std::string::npos) score += 60;
      if (core::ToLower(e.DocTitle).find(q) != std::string::npos) score += 40;
      const std::string lt = core::ToLower(text);
      if (lt.starts_with(q)) score += 30;
      else if (lt.find(q) != std::string::npos) score += 20;
    }
    // The field is looked up only after the object and key checks, since a const lookup cannot
    // create a missing key. The pointer stays null for blocks without it.
    const core::Json* updated = e.Block.is_object() && e.Block.contains("updated") ? &e.Block["updated"] : nullptr;
    add(out, score,
        result(e.ID, e.RootID, "block", e.DocTitle, e.Type, text.empty() ? e.DocTitle : text, text,
               buildSearchSnippet(text, e.DocTitle, q), e.Path, firstNonEmptyAPIString({updated})));
  }
}

void collectSearchTags(const std::string& q, std::vector<Scored>& out) {
  for (const filesys::Tag& t : filesys::ListTags()) {
    if (!anyMatches({t.ID, t.Name, t.Color, t.Style}, q)) continue;
    // The extra 10 lifts tags a little: a name that starts with the query gets 75, against 65 for
    // a resource whose name alone matches.
    add(out, scoreSearchValues(q, t.Name, {t.ID, t.Style}) + 10,
        result(t.ID, "", "tag", "标签", "tag", t.Name, t.Name, buildSearchSnippet(t.Name, t.ID, q), "标签",
               t.DeletedAt));
  }
}

void collectSearchResources(const std::string& q, std::vector<Scored>& out) {
  auto list = index::ListResources();
  // A failed listing adds no resources and is not reported; the search still answers with what the
  // other sources gave.
  if (!list) return;
  for (const index::Resource& r : *list) {
    if (!anyMatches({r.ID, r.Name, r.OriginalName, r.FileName, r.Kind}, q)) continue;
    // Falls back through the names to the id, so a row with a blank name still gets a title.
    const std::string name = firstPresent({r.Name, r.OriginalName, r.FileName, r.ID});
    add(out, scoreSearchValues(q, name, {r.OriginalName, r.FileName, r.ID}),
        result(r.ID, r.DocID, "resource", name, r.Kind, name,
               joinNonEmpty({r.OriginalName, r.FileName, r.ContentType}, " · "),
               buildSearchSnippet(joinNonEmpty({r.OriginalName, r.FileName}, " · "), name, q),
               "资源 / " + r.Kind, r.UpdatedAt));
    // PDF annotations join here once the annotation store exists; until then a resource
    // has none.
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
  // The whole text must be one number that fits 64 bits. "10x" and an overflowing value give the
  // fallback, while " +5 " gives 5.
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
    // Stepping by at least one byte makes the loop end even if the decoder reports a length of 0.
    i += std::max<size_t>(len, 1);
  }
  const size_t n = at.size();
  // With this end entry, at[end] is valid when the window reaches the last code point, where end
  // equals n.
  at.push_back(t.size());
  if (n <= kSnippetRunes) return std::string(t);
  const std::string q = core::ToLower(query);
  const std::string lower = core::ToLower(t);
  const size_t hit = q.empty() ? std::string::npos : lower.find(q);
  if (hit == std::string::npos) return std::string(t.substr(0, at[kSnippetRunes])) + "...";
  // Lower-casing maps code point to code point, so positions carry over.
  const size_t p = core::RuneCount(std::string_view(lower).substr(0, hit));
  // With 300 code points and a hit at 100, the window is 60 to 180, with dots on both sides. A hit
  // at 290 gives 250 to 300: the window is not moved back to fill 120, and no dots follow.
  const size_t start = p > kSnippetLead ? p - kSnippetLead : 0;
  const size_t end = std::min(n, start + kSnippetRunes);
  std::string out = start > 0 ? "..." : "";
  out += t.substr(at[start], at[end] - at[start]);
  if (end < n) out += "...";
  return out;
}

void handleSearchV2(http::Context& c) {
  const std::string q = lowerTrim(c.req.Query("q"));
  const std::string type = lowerTrim(c.req.Query("type"));
  const std::string doc_id(core::TrimSpace(c.req.Query("docId")));
  int64_t limit = parseSearchInt(c.req.Query("limit"), 50);
  // Zero, negative and unreadable limits all become 50, and 500 is cut to 200. A negative offset
  // becomes 0.
  if (limit <= 0) limit = 50;
  limit = std::min<int64_t>(limit, 200);
  const int64_t offset = std::max<int64_t>(parseSearchInt(c.req.Query("offset"), 0), 0);

  std::vector<Scored> found;
  // Any type not named here is tried against the blocks. "annotation" is excluded here and has no
  // collector below, so it gives an empty result.
  if (type != "tag" && type != "resource" && type != "annotation") collectBlockResults(q, type, doc_id, found);
  // Tags and resources are left out whenever a document is given, so type "tag" together with a
  // docId finds nothing.
  if (doc_id.empty()) {
    if (type.empty() || type == "tag") collectSearchTags(q, found);
    if (type.empty() || type == "resource") collectSearchResources(q, found);
  }
  // Being stable, the sort keeps entries equal in score and key in collection order: blocks, then
  // tags, then resources. Paging relies on a repeatable order.
  std::ranges::stable_sort(found, [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.sort_key < b.sort_key;
  });
  const auto total = static_cast<int64_t>(found.size());
  core::OrderedJson results = core::OrderedJson::array();
  // An offset past the end gives an empty list, but total still reports the full count. As offset
  // is below total here, adding at most 200 cannot overflow.
  if (offset < total) {
    const int64_t end = std::min(total, offset + limit);
    for (int64_t i = offset; i < end; ++i) results.push_back(std::move(found[i].result));
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["results"] = std::move(results);
  body["total"] = total;
  c.JSON(200, body);
}

}  // namespace tarnwick::api
