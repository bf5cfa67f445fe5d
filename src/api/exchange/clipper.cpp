/*
 * Speaks the clipper protocol of browser extensions and turns a clipped page into a stored
 * document. A note request passes the key check, then its body goes through either the HTML
 * converter or the clean-up of mixed bodies, and the resulting Markdown is parsed into blocks,
 * given its properties and written. One ClipImages object travels along that path, mapping picture
 * addresses and collecting the assets stored on the way; they are recorded for the document only
 * after it is written. A resource uploaded by an earlier request joins a note through the id
 * returned then. The text helpers share one set of compiled patterns.
 */
#include "api/exchange/clipper.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "api/shell/body_reader.h"
#include "api/shell/cors.h"
#include "api/exchange/remote_assets.h"
#include "api/shell/workspace_events.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/assets/asset_refs.h"
#include "filesys/assets/asset_store.h"
#include "filesys/clipper_key.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/tags.h"
#include "http/multipart.h"
#include "markdown/clip_html.h"
#include "markdown/reader.h"
#include "markdown/safe_url.h"
#include "model/normalize.h"

namespace tarnwick::api {

namespace {

constexpr std::string_view kDefaultClipTitle = "网页剪藏";
constexpr std::string_view kClipTagColor = "#337ea9";
// Counted in code points, not bytes; the "..." of a cut excerpt comes on top of it.
constexpr std::size_t kExcerptRunes = 180;

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// `opt` must stay the first member: members are initialised in the order of declaration, and each
// pattern below is built with it.
struct Patterns {
  RE2::Options opt = patternOptions();
  // The "\b" keeps longer tag names such as "<abbr>" out, and the lazy ".*?" ends at the first
  // "</a>", so two anchors on a line stay two matches.
  RE2 anchor{R"re((?is)<a\b[^>]*>.*?</a>)re", opt};
  RE2 image{R"re((?is)<img\b[^>]*>)re", opt};
  RE2 lineBreak{R"re((?i)<br\s*/?>)re", opt};
  RE2 blockEnd{R"re((?i)</p\s*>|</div\s*>)re", opt};
  RE2 tag{R"re((?is)<[^>]+>)re", opt};
  RE2 blankRun{R"re(\n{3,})re", opt};
  RE2 space{R"re(\s+)re", opt};
  RE2 anchorEnd{R"re((?i)</a>)re", opt};
  // The group captures the word alone, which sourceLinePrefix reads back; both the ASCII and the
  // full-width colon are accepted.
  RE2 sourceLine{R"re((?i)^(来源|原文链接|原文|引用|出处|source)\s*[:：])re", opt};
  RE2 markdownLink{R"re(\[([^\]]*)\]\((https?://[^)]+)\))re", opt};
  RE2 bareURL{R"re(https?://[^\s<>\[\]"')]+)re", opt};
  // "\x60" is the backtick. An image goes as a whole, address included, because its "!" is not in
  // the single-character class and so the longer alternative matches there.
  RE2 excerptNoise{R"re([#>*_\x60\[\]()]|!\[[^\]]*\]\([^)]+\)|\[[^\]]+\]\([^)]+\))re", opt};
  // Three groups for the three ways to write a value: double-quoted, single-quoted and bare.
  // firstNonEmptyGroup relies on this layout, so `src` and `alt` follow it too.
  RE2 href{R"re((?is)\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", opt};
  RE2 src{R"re((?is)\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", opt};
  RE2 alt{R"re((?is)\balt\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", opt};
};

// Compiled once, on the first call; the language makes that initialisation thread-safe, and a
// const RE2 may be matched from several threads at once.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Every match of `re` in `text` replaced by what `fn` makes of it.
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into `text` itself, so the pointer difference is its offset there.
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {  // no pattern here matches empty text, but never loop on one
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  // After an empty match at the very end `pos` is one past the size, where substr would throw; the
  // test keeps that case out.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// `with` is inserted literally: a "\1" in it is not a group reference, unlike in RE2's own replace
// functions.
std::string replaceAll(std::string_view text, const RE2& re, std::string_view with) {
  return replaceEach(text, re, [&](std::string_view) { return std::string(with); });
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// `from` must not be empty, since find would then return the same position for ever. The search
// goes on behind each hit in the source text, so what was inserted is not searched again.
std::string replaceText(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Only the text is lowered, so `needle` must be given in lower case.
bool containsNoCase(std::string_view text, std::string_view needle) {
  return core::ToLower(text).find(needle) != std::string::npos;
}

// Takes what lies between the first ">" and the last closing tag, inner tags included: "<a
// href=x><b>Hi</b></A>" gives "<b>Hi</b>". Without a closing tag the whole rest is returned.
std::string anchorInner(std::string_view anchor) {
  const std::size_t gt = anchor.find('>');
  if (gt == std::string_view::npos) return {};
  std::string_view rest = anchor.substr(gt + 1);
  // The last "</a>" in any letter case.
  std::size_t end = std::string_view::npos;
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < rest.size() && P().anchorEnd.Match(rest, pos, rest.size(), RE2::UNANCHORED, &m, 1)) {
    end = static_cast<std::size_t>(m.data() - rest.data());
    pos = end + m.size();
  }
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

// An anchor's or image's address when a document may store it, else empty.
std::string safeAttr(std::string_view tag, std::string_view name) {
  // htmlAttr has already decoded character references, so the check judges the same text that is
  // stored: "?a=1&amp;b=2" is tested and returned as "?a=1&b=2".
  std::string value = trimmed(htmlAttr(tag, name));
  return markdown::IsSafeDocumentURL(value) ? value : std::string();
}

// An empty address drops the image together with its alt text. The blank lines around the result
// make the picture a paragraph of its own; normalizeClipMarkdown later shrinks the surplus ones.
std::string imageMarkdown(std::string_view img, ClipImages* images) {
  const std::string src = images ? images->Source(htmlAttr(img, "src")) : safeAttr(img, "src");
  if (src.empty()) return {};
  return "\n\n![" + escapeMarkdownLabel(trimmed(htmlAttr(img, "alt"))) + "](" + src + ")\n\n";
}

// A Markdown link wins over a bare address even when the bare one stands earlier in the line. Only
// the bare address loses its closing punctuation, since nothing marks where it ends: one ending in
// "/x）。" is cut to "/x" in two rounds.
std::string firstMarkdownOrBareURL(std::string_view line) {
  std::string label, target;
  if (RE2::PartialMatch(line, P().markdownLink, &label, &target)) return target;
  re2::StringPiece m;
  if (!P().bareURL.Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1)) return {};
  std::string url(m.data(), m.size());
  // Held as code points because the full-width marks take three bytes each in UTF-8; comparing and
  // erasing single bytes would leave a broken character behind.
  static const std::u32string kTrailing = U".,;:!?)]}。，；：！？）］｝";
  while (!url.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = url.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(url[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t c = core::DecodeRune(url, start, &len);
    if (kTrailing.find(c) == std::u32string::npos) break;
    url.erase(start);
  }
  return url;
}

// The matched word of a source line in lower case, with "source" read as "来源" and
// "原文" as "原文链接", then "：".
std::string sourceLinePrefix(std::string_view line) {
  std::string word;
  if (!RE2::PartialMatch(line, P().sourceLine, &word)) return {};
  // The pattern ignores case, so "SOURCE" has to be lowered before the comparison with "source"
  // can see it.
  word = core::ToLower(word);
  if (word == "source") word = "来源";
  if (word == "原文") word = "原文链接";
  return word + "：";
}

// Group 0 is the whole match, so the value is looked for in 1 to 3. An attribute that is present
// but empty gives the same result as a missing one.
std::string firstNonEmptyGroup(std::string_view tag, const RE2& re) {
  re2::StringPiece g[4];
  if (!re.Match(tag, 0, tag.size(), RE2::UNANCHORED, g, 4)) return {};
  for (int i = 1; i < 4; ++i) {
    if (!g[i].empty()) return markdown::DecodeHTMLCharacterReferences(std::string_view(g[i].data(), g[i].size()));
  }
  return {};
}

// Runs made from a text holding anchors; empty with false when it holds none.
std::pair<model::InlineContent, bool> inlineLinksFromText(std::string_view text) {
  model::InlineContent runs;
  // Kept apart from the runs because an anchor can yield none: "<a></a>" has neither address nor
  // label and returns an empty list with true, which removes it from the document.
  bool found = false;
  auto textRun = [&](std::string_view part) {
    std::string decoded = markdown::DecodeHTMLCharacterReferences(part);
    // Empty pieces arise when an anchor opens the text or directly follows another one; they must
    // not become empty runs.
    if (!decoded.empty()) runs.push_back(core::Json{{"type", "text"}, {"text", std::move(decoded)}});
  };
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && P().anchor.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    found = true;
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    textRun(text.substr(pos, start - pos));
    const std::string_view a(m.data(), m.size());
    const std::string href = safeAttr(a, "href");
    std::string label = trimmed(stripHTML(anchorInner(a)));
    if (!href.empty()) {
      // A link without a label would show nothing, so its address serves as the label.
      if (label.empty()) label = href;
      runs.push_back(core::Json{{"type", "link"},
                                {"href", href},
                                {"children", core::Json::array({core::Json{{"type", "text"}, {"text", label}}})}});
    } else if (!label.empty()) {
      runs.push_back(core::Json{{"type", "text"}, {"text", label}});
    }
    pos = start + m.size();
  }
  if (!found) return {{}, false};
  textRun(text.substr(pos));
  return {std::move(runs), true};
}

// An unknown id is not an error: the clip lands in the default notebook, as it does for a blank id
// or "inbox". A second pass over a resolved id gives the same id as long as the notebooks have not
// changed.
std::string resolveClipperTargetNotebook(std::string_view id) {
  const std::string want = trimmed(id);
  if (want.empty() || want == "inbox") return std::string(filesys::kDefaultNotebookID);
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
    if (r.ID == want) return r.ID;
  }
  return std::string(filesys::kDefaultNotebookID);
}

// The names are joined and split again so that each gets the trimming, "#" removal and duplicate
// check of splitClipTags; a name that holds a comma therefore becomes two tags.
std::vector<std::string> ensureClipTags(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  std::vector<std::string> ids;
  std::vector<filesys::Tag> live = filesys::ListTags();
  for (const std::string& name : splitClipTags(joined)) {
    // Names are compared in lower case, so a clip tagged "go" reuses an existing "Go" and leaves
    // that tag's spelling alone.
    const std::string key = core::ToLower(name);
    auto it = std::find_if(live.begin(), live.end(),
                           [&](const filesys::Tag& t) { return core::ToLower(t.Name) == key; });
    if (it != live.end()) {
      ids.push_back(it->ID);
      continue;
    }
    auto made = filesys::CreateTag(name, kClipTagColor, "", "");
    if (!made) continue;  // a tag that cannot be made is left off the note
    ids.push_back(made->ID);
    live.push_back(*made);
  }
  return ids;
}

// The later argument is tried first: `created` counts only when `updated` does not parse, and the
// current time stands in when neither does.
int64_t clipperTimeToMillis(std::string_view created, std::string_view updated) {
  for (std::string_view t : {updated, created}) {
    if (auto parsed = core::ParseRFC3339(core::TrimSpace(t))) return core::UnixMillis(*parsed);
  }
  return core::UnixMillis(core::Now());
}

// Protocol failures carry "error" alone.
void protocolError(http::Context& c, int status, std::string_view text) {
  core::OrderedJson j = core::OrderedJson::object();
  j["error"] = text;
  c.JSON(status, j);
}

// Lists are sent whole in one reply, so "has_more" is false and a client has no second page to ask
// for.
core::OrderedJson page(core::OrderedJson items) {
  core::OrderedJson j = core::OrderedJson::object();
  j["items"] = std::move(items);
  j["has_more"] = false;
  return j;
}

// On false the 401 has already been written, so the caller must return at once without writing
// another reply.
bool requireClipperKey(http::Context& c) {
  const filesys::LoadedClipperKey stored = filesys::LoadClipperKey();
  if (!stored.has_key) {
    protocolError(c, 401, "clipper key is not configured");
    return false;
  }
  std::string presented = trimmed(c.req.Query("token"));
  // The header is read only when the query token is blank; a wrong token in the query is not made
  // good by a right one in the header.
  if (presented.empty()) presented = trimmed(c.req.headers.Get("X-Clipper-Key"));
  if (!filesys::ClipperKeyEquals(presented, stored.state.Key)) {
    protocolError(c, 401, "invalid clipper key");
    return false;
  }
  return true;
}

void keyReply(http::Context& c, const core::Result<filesys::ClipperKeyState>& state) {
  // The key routes belong to the application's own API, so their failures use its error body and
  // not the bare protocol form.
  if (!state) return c.JSON(500, http::ErrorBody(state.error().message));
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["key"] = state->Key;
  j["createdAt"] = state->CreatedAt;
  j["updatedAt"] = state->UpdatedAt;
  c.JSON(200, j);
}

void handleClipperKeyGet(http::Context& c) { keyReply(c, filesys::EnsureClipperKey()); }
void handleClipperKeyRotate(http::Context& c) { keyReply(c, filesys::RotateClipperKey()); }

// Extensions recognise the service by this exact text, and they ask before they have a key, so the
// route needs none.
void handleJoplinPing(http::Context& c) { c.String(200, "text/plain; charset=utf-8", "JoplinClipperServer"); }

void handleJoplinFolders(http::Context& c) {
  if (!requireClipperKey(c)) return;
  core::OrderedJson items = core::OrderedJson::array();
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
    // A notebook record is reduced to one time, which fills all four time fields; the list is
    // flat, so no folder has a parent or children.
    const int64_t t = clipperTimeToMillis(r.Created, r.Updated);
    core::OrderedJson f = core::OrderedJson::object();
    f["id"] = r.ID;
    f["parent_id"] = "";
    f["title"] = r.Title;
    for (const char* key : {"created_time", "updated_time", "user_created_time", "user_updated_time"}) f[key] = t;
    f["children"] = core::OrderedJson::array();
    items.push_back(std::move(f));
  }
  c.JSON(200, page(std::move(items)));
}

void handleJoplinTags(http::Context& c) {
  if (!requireClipperKey(c)) return;
  // An unreadable tags file would list as empty; the protocol reports it instead.
  auto loaded = filesys::loadTagsFromDisk();
  // A tags file that does not exist yet is no failure; any other load error is.
  if (!loaded && !loaded.error().Has(core::kNotExist)) return protocolError(c, 500, loaded.error().message);
  core::OrderedJson items = core::OrderedJson::array();
  for (const filesys::Tag& t : filesys::ListTags()) {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = t.ID;
    j["title"] = t.Name;
    items.push_back(std::move(j));
  }
  c.JSON(200, page(std::move(items)));
}

// The ":id" is not looked at: with a valid key the reply is an empty page, whatever the tag.
void handleJoplinTagNotes(http::Context& c) {
  if (!requireClipperKey(c)) return;
  c.JSON(200, page(core::OrderedJson::array()));
}

// Extensions check the key the user pasted before anything else: {"valid": true} only
// for the stored key, compared as every protocol route compares it.
void handleJoplinAuthCheck(http::Context& c) {
  // A wrong or absent key is still answered with 200 and told apart by "valid" alone, so
  // requireClipperKey, which would write a 401, cannot be used here. Only the query token is read,
  // not the header.
  const filesys::LoadedClipperKey stored = filesys::LoadClipperKey();
  const std::string presented = trimmed(c.req.Query("token"));
  core::OrderedJson j = core::OrderedJson::object();
  j["valid"] = stored.has_key && !presented.empty() && filesys::ClipperKeyEquals(presented, stored.state.Key);
  c.JSON(200, j);
}

// The handshake that would hand an extension a key needs the user to approve it in the
// application, which has no such prompt: the key is shown there to be pasted instead.
void handleJoplinAuth(http::Context& c) {
  protocolError(c, 403, "enter the clipper key shown in the application's settings into the extension");
}

void handleJoplinCreateNote(http::Context& c) {
  if (!requireClipperKey(c)) return;
  auto body = c.BindJSONObject();
  if (!body) return protocolError(c, 400, body.error().message);
  BodyReader in{*body, {}};
  const std::string parent = in.Text("parent_id");
  const std::string title = in.Text("title");
  std::string text = in.Text("body");
  const std::string html = in.Text("body_html");
  const std::string tags = in.Text("tags");
  const std::string source_url = in.Text("source_url");
  const std::string base_url = in.Text("base_url");
  // Field errors are tested once after the last field is read, before any picture is fetched or
  // anything is stored.
  if (!in.error.empty()) return protocolError(c, 400, in.error);
  // The fetch budget starts running here. The same object serves the conversion below and the save
  // after it, so Stored() names the pictures of the clip whichever of the two mapped them.
  ClipImages images(base_url);
  // Extensions send a clipped page or selection as HTML with "body" left empty; the
  // converter's Markdown is final and skips the clean-up of mixed bodies.
  bool is_markdown = false;
  if (text.empty() && !html.empty()) {
    auto converted = markdown::ClipHTMLToMarkdown(html, [&](std::string_view src) { return images.Source(src); });
    if (!converted) return protocolError(c, 400, converted.error().message);
    text = std::move(*converted);
    is_markdown = true;
  }

  // Resolved here as well as in createClipperDocument because the reply has to name the notebook
  // really used, which differs from the one sent when that is unknown.
  const std::string notebook = resolveClipperTargetNotebook(parent);
  auto doc = createClipperDocument(title, text, source_url, splitClipTags(tags), notebook, &images, is_markdown);
  if (!doc) {
    return protocolError(c, doc.error().Has(core::kInvalid) ? 400 : 500, doc.error().message);
  }
  // Read back from the document, since a blank title was replaced by the default one.
  const std::string saved_title = doc->Properties.value("title", "");
  publish("clipper-note-created", doc->ID, saved_title);
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = doc->ID;
  j["parent_id"] = notebook;
  j["title"] = saved_title;
  c.JSON(200, j);
}

// Stores one picture ahead of its note. The id in the reply is the asset's file name, which the
// note then refers to as ":/<id>" and ClipImages::Source looks up in the assets directory.
void handleJoplinResourceUpload(http::Context& c) {
  if (!requireClipperKey(c)) return;
  auto form = http::ParseMultipartForm(c.req);
  // A body that is no valid form and a form without a "data" file end in the same 400.
  const http::MultipartPart* part = form ? form->File("data") : nullptr;
  if (!part) return protocolError(c, 400, "resource file is required");
  auto bytes = part->ReadAll();
  if (!bytes) return protocolError(c, 400, bytes.error().message);
  auto url = filesys::UploadAsset(*bytes, part->filename, "");
  if (!url) return protocolError(c, 500, url.error().message);
  std::string id = *url;
  // The URL prefix has to go: ClipImages::Source refuses an id that contains a slash.
  if (id.starts_with("/api/assets/")) id.erase(0, std::string_view("/api/assets/").size());
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  c.JSON(200, j);
}

}  // namespace

// The three names used here have patterns compiled beforehand; any other name compiles one on each
// call. It is quoted first, so characters with a meaning in patterns are taken literally.
std::string htmlAttr(std::string_view tag, std::string_view name) {
  const Patterns& p = P();
  if (name == "href") return firstNonEmptyGroup(tag, p.href);
  if (name == "src") return firstNonEmptyGroup(tag, p.src);
  if (name == "alt") return firstNonEmptyGroup(tag, p.alt);
  const RE2 re("(?is)\\b" + RE2::QuoteMeta(name) + R"re(\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", p.opt);
  return firstNonEmptyGroup(tag, re);
}

std::string stripHTML(std::string_view html) {
  // Line breaks turn into spaces before the tags are dropped, or "a<br>b" would run together as
  // "ab".
  std::string s = replaceAll(html, P().lineBreak, " ");
  s = replaceAll(s, P().tag, "");
  // Decoding comes after the tags are gone, so an escaped "&lt;i&gt;" survives as the visible text
  // "<i>" and is not removed as a tag.
  s = markdown::DecodeHTMLCharacterReferences(s);
  s = replaceAll(s, P().space, " ");
  return trimmed(s);
}

// Going byte by byte is correct for UTF-8, as the bytes of longer characters are all above the
// ASCII range. A newline becomes a space so that the label stays on one line: "a]b" gives "a\]b".
std::string escapeMarkdownLabel(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += ' ';
    else if (ch == '\\') out += "\\\\";
    else if (ch == '[') out += "\\[";
    else if (ch == ']') out += "\\]";
    else out += ch;
  }
  return out;
}

std::string normalizeClipMarkdown(std::string_view body, std::string_view source_url, ClipImages* images) {
  const Patterns& p = P();
  // "\r\n" is replaced first; the other way round each would count as two line ends and open a
  // blank line.
  std::string s = replaceText(replaceText(body, "\r\n", "\n"), "\r", "\n");
  // Decoded before the patterns run, so markup that arrives escaped, such as "&lt;br&gt;", is
  // converted like the rest.
  s = markdown::DecodeHTMLCharacterReferences(core::TrimSpace(s));
  s = replaceEach(s, p.anchor, [&](std::string_view a) {
    if (p.image.Match(a, 0, a.size(), RE2::UNANCHORED, nullptr, 0)) {
      // A picture wins over the link around it: only the image tags are replaced here, text beside
      // them stays, and the anchor's own tags fall to the tag pass below, its address with them.
      return replaceEach(a, p.image, [&](std::string_view img) { return imageMarkdown(img, images); });
    }
    const std::string href = safeAttr(a, "href");
    const std::string inner = anchorInner(a);
    if (href.empty()) return stripHTML(inner);
    std::string label = trimmed(stripHTML(inner));
    if (label.empty()) label = href;
    return "[" + escapeMarkdownLabel(label) + "](" + href + ")";
  });
  // Catches the images outside anchors; those inside are Markdown by now. This and the two steps
  // below must precede the tag pass, which would delete the tags they look for.
  s = replaceEach(s, p.image, [&](std::string_view img) { return imageMarkdown(img, images); });
  s = replaceAll(s, p.lineBreak, "\n");
  s = replaceAll(s, p.blockEnd, "\n\n");
  s = replaceAll(s, p.tag, "");
  // RE2's "\s" covers ASCII only, so a no-break space would slip past the later whitespace
  // patterns.
  s = replaceText(s, "\u00A0", " ");
  // Runs after the steps that add newlines: two neighbouring images leave four between them, which
  // shrink to the two of a single blank line.
  s = replaceAll(s, p.blankRun, "\n\n");
  // Needs the anchors as Markdown links already, because it finds addresses in that form or bare.
  s = normalizeSourceLines(s, source_url);
  return trimmed(s);
}

std::string normalizeSourceLines(std::string_view markdown, std::string_view source_url) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = markdown.find('\n', pos);
    lines.emplace_back(markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // With no source address there is nothing to add, so it counts as present from the start.
  bool found = source_url.empty();
  for (std::string& line : lines) {
    // Quote marks are skipped only to inspect the line; a line that is not rewritten below keeps
    // them.
    std::string_view t = core::TrimSpace(line);
    if (t.empty()) continue;
    while (!t.empty() && (t.front() == '>' || t.front() == ' ')) t.remove_prefix(1);
    const std::string bare = trimmed(t);
    const std::string link = firstMarkdownOrBareURL(bare);
    if (!link.empty() && link == source_url) found = true;
    if (!link.empty() && RE2::PartialMatch(bare, P().sourceLine)) {
      // The whole line is replaced, so a quote mark, the old label and any further text go: ">
      // Source: [Title](u)", with u a web address, becomes "来源：[打开网页](u)".
      line = sourceLinePrefix(bare) + "[打开网页](" + link + ")";
    } else if (!source_url.empty() && line.find(source_url) != std::string::npos) {
      found = true;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  joined = trimmed(joined);
  // The finished text is searched once more, so the closing source line is added only when the
  // address appears nowhere in it.
  if (found || joined.find(source_url) != std::string::npos) return joined;
  return joined + "\n\n原文链接：[打开网页](" + std::string(source_url) + ")";
}

std::string makeExcerpt(std::string_view markdown) {
  std::string s = replaceAll(markdown, P().excerptNoise, "");
  s = trimmed(replaceAll(s, P().space, " "));
  // Exactly 180 code points pass unchanged; 181 are cut to 180 with "..." added. Counting bytes
  // would cut Chinese text at about a third of that length.
  if (core::RuneCount(s) <= kExcerptRunes) return s;
  return core::TruncateRunes(s, kExcerptRunes) + "...";
}

// Spaces do not separate, so a tag may consist of several words: "#Go，go; web dev" gives "Go" and
// "web dev". Order is kept, and of names that differ only in case the first spelling stays.
std::vector<std::string> splitClipTags(std::string_view tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The full-width comma is replaced first because find_first_of compares bytes and would take
  // each of its three bytes for a separator, splitting other characters that share them.
  const std::string s = replaceText(tags, "，", ",");
  std::size_t pos = 0;
  while (pos <= s.size()) {
    // The minimum turns "not found" into the end of the text; `pos` then moves one past it and the
    // loop stops after the last piece.
    const std::size_t end = std::min(s.find_first_of("\n,;\t", pos), s.size());
    std::string_view piece = core::TrimSpace(std::string_view(s).substr(pos, end - pos));
    while (!piece.empty() && piece.front() == '#') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '#') piece.remove_suffix(1);
    if (!piece.empty() && seen.insert(core::ToLower(piece)).second) out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

std::pair<model::InlineContent, bool> hydrateInlineLinks(const model::InlineContent& runs) {
  model::InlineContent out;
  bool changed = false;
  for (const core::Json& run : runs) {
    auto it = run.is_object() ? run.find("text") : run.end();
    if (run.is_object() && it != run.end() && it->is_string() &&
        containsNoCase(it->get_ref<const std::string&>(), "<a")) {
      auto [made, found] = inlineLinksFromText(it->get_ref<const std::string&>());
      // "<a" alone proves little: "<abbr>" or an anchor that is not closed gets this far with
      // nothing found, and the run is then copied unchanged.
      if (found) {
        changed = true;
        for (core::Json& r : made) out.push_back(std::move(r));
        continue;
      }
    }
    out.push_back(run);
  }
  return {std::move(out), changed};
}

bool hydrateClipInlineLinks(std::vector<model::Block>& blocks) {
  bool changed = false;
  for (model::Block& b : blocks) {
    auto [runs, c] = hydrateInlineLinks(b.Content);
    if (c) {
      b.Content = std::move(runs);
      changed = true;
    }
    // The recursive call stands first in the condition so that it runs for each block; behind a
    // test of `changed` it would be skipped after the first hit.
    if (hydrateClipInlineLinks(b.Children)) changed = true;
  }
  return changed;
}

core::Result<model::Block> createClipperDocument(std::string_view title, std::string_view body,
                                                 std::string_view source_url,
                                                 const std::vector<std::string>& tag_names,
                                                 std::string_view notebook_id, ClipImages* images,
                                                 bool body_is_markdown) {
  // Converter output only has its blank lines reduced and its source lines tidied; the full
  // clean-up would decode and strip it a second time, deleting text that merely looks like a tag.
  const std::string markdown = body_is_markdown ? normalizeSourceLines(replaceAll(body, P().blankRun, "\n\n"), source_url)
                                                : normalizeClipMarkdown(body, source_url, images);
  std::string name = trimmed(title);
  if (name.empty()) name = kDefaultClipTitle;
  auto parsed = markdown::ParseMarkdownToDoc(markdown, name, false);
  if (!parsed) return std::unexpected(parsed.error());
  model::Block doc = std::move(*parsed);
  // Has to follow the parse: it looks for anchors that ended up as plain text inside the blocks.
  hydrateClipInlineLinks(doc.Children);
  if (!doc.Properties.is_object()) doc.Properties = core::Json::object();
  // Taken once, so "created" and "updated" are identical in a new clip.
  const std::string now = core::FormatRFC3339(core::Now());
  doc.Properties["title"] = name;
  doc.Properties["created"] = now;
  doc.Properties["updated"] = now;
  doc.Properties["notebook"] = resolveClipperTargetNotebook(notebook_id);
  doc.Properties["source_url"] = std::string(source_url);
  doc.Properties["excerpt"] = makeExcerpt(markdown);
  // Missing tags are created before the document is written, as it stores their ids; without any
  // id the property is left out.
  if (std::vector<std::string> ids = ensureClipTags(tag_names); !ids.empty()) doc.Properties["tags"] = ids;
  model::NormalizeDocument(&doc);
  // A failed write returns here, before any asset is recorded for a document that was not saved.
  if (auto st = filesys::writeDocument(doc, true, "save"); !st) return std::unexpected(st.error());
  // The pictures stored for the clip belong to it from now on.
  if (images) {
    // The result is dropped on purpose of keeping the clip: the document is already written, and a
    // failed record does not turn that into an error.
    for (const auto& [file, size] : images->Stored()) (void)filesys::RecordAsset(file, size, doc.ID);
  }
  return doc;
}

// The deadline is set once, so the budget is shared by all pictures of the clip and not renewed
// for each. A steady clock is unaffected when the system time is changed.
ClipImages::ClipImages(std::string_view base_url)
    : base_url_(trimmed(base_url)), fetch_until_(std::chrono::steady_clock::now() + kClipFetchBudget) {}

// The order of the cases matters: ":/id" is no valid URI reference and would be dropped by the
// parser further down, and a "data:" address has a scheme and would be taken for an ordinary
// absolute one.
std::string ClipImages::Source(std::string_view raw) {
  const std::string src = trimmed(raw);
  if (src.empty()) return {};
  // An asset this clip uses, recorded for the document once it is saved.
  auto remember = [&](const core::Result<std::string>& url) -> std::string {
    // A failed upload becomes an empty address, the same sign the callers of Source read as "leave
    // the picture out".
    if (!url) return {};
    const std::string file = filesys::assetFilenameFromSrc(*url);
    std::error_code ec;
    const auto size = std::filesystem::file_size(filesys::AssetsDir() / file, ec);
    // A size that cannot be read is noted as 0; the picture is still kept.
    stored_.emplace_back(file, ec ? 0 : static_cast<int64_t>(size));
    return *url;
  };
  if (core::ToLower(std::string_view(src).substr(0, 5)) == "data:") {
    return remember(filesys::UploadDataURLImage(src, kRemoteAssetMaxBytes, ""));
  }
  // ":/<id>": a resource the extension uploaded first, answered with its file name.
  if (src.starts_with(":/")) {
    const std::string id = src.substr(2);
    std::error_code ec;
    // The id must be a bare file name. The name tests come first, so an id with a separator, "."
    // or ".." is refused before it is joined to the assets directory; the manifest and names
    // without a file are refused too.
    if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == ".." ||
        filesys::IsAssetManifestFileName(id) || !std::filesystem::is_regular_file(filesys::AssetsDir() / id, ec)) {
      return {};
    }
    return remember(std::string(filesys::kAssetURLPrefix) + id);
  }
  // One of this workspace's own assets stays as it is.
  if (const std::string file = filesys::assetFilenameFromSrc(src); !file.empty()) {
    std::error_code ec;
    // An address that looks like an asset but has no file here goes on below and is treated like
    // any other.
    if (std::filesystem::is_regular_file(filesys::AssetsDir() / file, ec)) return remember(src);
  }
  auto ref = boost::urls::parse_uri_reference(src);
  if (!ref) return {};
  // Absolute addresses are kept and not fetched. One that starts with "//" has no scheme, so with
  // a base it counts as relative and takes the scheme from there.
  if (ref->has_scheme() || base_url_.empty()) return markdown::IsSafeDocumentURL(src) ? src : std::string();
  // A relative address of the page: resolved against its base and fetched through the
  // guarded remote client, which refuses every address that is not global unicast.
  auto base = boost::urls::parse_uri(base_url_);
  if (!base) return {};
  boost::urls::url resolved;
  // Follows the usual rules for relative references: "img/p.png" on a page at "/a/b.html" becomes
  // "/a/img/p.png" on the same host.
  if (!boost::urls::resolve(*base, *ref, resolved)) return {};
  const std::string absolute(resolved.buffer());
  if (!markdown::IsSafeDocumentURL(absolute) || (resolved.scheme() != "http" && resolved.scheme() != "https")) {
    return {};
  }
  // The deadline is tested only before a fetch starts; this check does not interrupt one already
  // under way. A failed fetch falls through to the absolute address.
  if (std::chrono::steady_clock::now() < fetch_until_) {
    if (std::string url = remember(UploadAssetFromURL(absolute, "")); !url.empty()) return url;
  }
  return absolute;  // not fetched: the page's own address still shows the picture
}

void registerClipperRoutes(http::Router& router, http::RouteGroup& api) {
  // The key guards the protocol routes below, which every extension may call: only the
  // application itself may read or replace it.
  api.GET("/clipper/key", AppSendersOnly(handleClipperKeyGet));
  api.POST("/clipper/key/rotate", AppSendersOnly(handleClipperKeyRotate));
  // Nothing here adds the key check: the folder, tag, note and resource handlers each call
  // requireClipperKey first, while "/ping", "/auth/check" and "/auth" answer without it. A new
  // protocol route has to make the call itself.
  router.GET("/ping", handleJoplinPing);
  router.GET("/folders", handleJoplinFolders);
  router.GET("/tags", handleJoplinTags);
  router.GET("/tags/:id/notes", handleJoplinTagNotes);
  // A clip fetches its relative pictures from the page's server.
  router.POST("/notes", handleJoplinCreateNote, {.waits_outside = true});
  router.POST("/resources", handleJoplinResourceUpload);
  router.GET("/auth/check", handleJoplinAuthCheck);
  router.POST("/auth", handleJoplinAuth);
}

}  // namespace tarnwick::api
