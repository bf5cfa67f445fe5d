#include "filesys/pdf_state/pdf_annotation_texts.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/ids.h"
#include "core/json_splice.h"
#include "filesys/history/json_patch.h"
#include "filesys/pdf_state/pdf_annotation_texts_kept.h"
#include "filesys/pdf_state/record_codec.h"

namespace tarnwick::filesys {

namespace {

std::atomic<bool> g_on{true};

// How deep a value nests ("[]" is 1, a scalar 0).
int depthOf(const core::OrderedJson& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& x : v) inner = std::max(inner, depthOf(x));
  return inner + 1;
}

// The levels above an annotation of a reply's state: the reply, the state, its list.
constexpr int kCompactLevelsAbove = 3;
// The levels above an annotation of the history's domain value: the value, its list.
constexpr int kHistoryLevelsAbove = 2;
// The levels above a node of the mind-map sidecar: the file's record, its "mindmaps", the
// store, its "nodes".
constexpr int kSidecarNodeLevelsAbove = 4;

// How deep an indented form's elements stand; 0 for the compact form.
int levelsAboveOf(PDFAnnotationText form) {
  switch (form) {
    case PDFAnnotationText::kHistory: return kHistoryLevelsAbove;
    case PDFAnnotationText::kSidecarNode: return kSidecarNodeLevelsAbove;
    case PDFAnnotationText::kCompact: break;
  }
  return 0;
}

std::atomic<std::int64_t> g_idle_ns{0};
std::atomic<std::int64_t> g_kept_values{0};

struct keptText {
  // What the text was made from: a value of a list of values (copied), or a shared row,
  // which never changes and so needs no copy; a row let go elsewhere serves no more.
  std::unique_ptr<const PDFAnnotation> source;  // apart, so that a row's entry stays small
  std::weak_ptr<const PDFAnnotation> row;
  std::string text;
  uint64_t used = 0;  // the use of its list that last served it; 0 before it was made
};

// The kept texts of one PDF's list in one form, by annotation id.
struct keptList : KeptPDFAnnotationTextsValue {
  std::string resource_id;
  PDFAnnotationText form{};
  uint64_t uses = 0;
  std::size_t bytes = 0;  // what its last use appended: room for the next
  std::unordered_map<std::string, keptText> by_id;
  // The last use's list of shared rows, in its order: element i was the row `row` and took
  // the text of `kept` (an entry of by_id, which stays where it is until erased). A list
  // handed in again mostly holds the same rows at the same places; those need no lookup.
  struct placed {
    const PDFAnnotation* row = nullptr;
    keptText* kept = nullptr;
  };
  std::vector<placed> order;
};

// A user edits one or two PDFs at a time; each list holds a copy of its annotations.
using keptLists = KeptPDFAnnotationTexts<keptList, 6>;

keptLists& kept() {
  static auto* k = new keptLists;  // outlives request threads at exit
  return *k;
}

// One annotation's text in the form, standing where the form's elements stand, written
// from the tree.
core::Result<std::string> encodeTree(const PDFAnnotation& a, PDFAnnotationText form) {
  if (form == PDFAnnotationText::kCompact) {
    core::OrderedJson j = ToJSON(a);
    // Deeper than this, the whole reply's writer would cut the value off where a text
    // written alone does not.
    if (depthOf(j) + kCompactLevelsAbove > core::kMaxJSONDepth) return core::Fail("annotation nested too deep");
    return core::EncodeJSON(j);
  }
  if (form == PDFAnnotationText::kSidecarNode) {
    std::string out;
    if (auto st = core::TryAppendJSONIndentAt(out, ToJSON(a), kSidecarNodeLevelsAbove); !st) {
      return core::Fail(st.error());
    }
    return out;
  }
  PDFAnnotation flat = a;
  DropPDFAnnotationParts(flat);
  auto sorted = core::ToSortedJSON(ToJSON(flat));
  if (!sorted) return core::Fail(sorted.error());
  // An annotation has no "data" member, so this only drops the volatile keys, as the
  // canonical form of the whole domain value does inside its list.
  canonicalizeHistoryValue(*sorted);
  std::string out;
  if (auto st = core::TryAppendJSONIndentAt(out, *sorted, kHistoryLevelsAbove); !st) return core::Fail(st.error());
  return out;
}

// The same text written directly from the fields; the tree where that cannot serve.
core::Result<std::string> encodeOne(const PDFAnnotation& a, PDFAnnotationText form) {
  std::string out;
  std::optional<int> levels;
  switch (form) {
    case PDFAnnotationText::kCompact:
      levels = AppendPDFAnnotationText(out, a, PDFRecordTextLayout::kCompact);
      if (levels && *levels + kCompactLevelsAbove > core::kMaxJSONDepth) levels.reset();
      break;
    case PDFAnnotationText::kSidecarNode:
      levels = AppendPDFAnnotationText(out, a, PDFRecordTextLayout::kIndented, kSidecarNodeLevelsAbove);
      break;
    case PDFAnnotationText::kHistory:
      levels = AppendPDFAnnotationText(out, a, PDFRecordTextLayout::kHistory, kHistoryLevelsAbove);
      break;
  }
  if (levels) return out;
  return encodeTree(a, form);
}

// Equal in what the history's form writes of an annotation: its flat fields, but for the
// time of its last change (a volatile key, left out). A row rewritten with the same
// content and a new time keeps its text.
bool sameHistoryText(const PDFAnnotation& x, const PDFAnnotation& y) {
  auto flat = [](const PDFAnnotation& a) {
    PDFAnnotation f = a;
    f.UpdatedAt.clear();
    DropPDFAnnotationParts(f);
    return f;
  };
  return flat(x) == flat(y);
}

}  // namespace

namespace {

// A list element: a value, or a shared row.
const PDFAnnotation& valueOf(const PDFAnnotation& a) { return a; }
const PDFAnnotation& valueOf(const std::shared_ptr<const PDFAnnotation>& a) { return *a; }
const std::shared_ptr<const PDFAnnotation>* rowOf(const PDFAnnotation&) { return nullptr; }
const std::shared_ptr<const PDFAnnotation>* rowOf(const std::shared_ptr<const PDFAnnotation>& a) { return &a; }

// `behind`: the rows the annotations of a list of values came from (AppendPDFAnnotationTexts).
template <class Range>
core::Status appendTexts(std::string& out, std::string_view resource_id, const Range& annotations,
                         PDFAnnotationText form, const PDFAnnotationRowList* behind = nullptr) {
  if (behind && behind->size() != std::size(annotations)) behind = nullptr;
  std::size_t at = 0;
  std::unique_ptr<keptList> kept_list = kept().Take(
      [&](const keptList& l) { return l.resource_id == resource_id && l.form == form; });
  if (!kept_list) {
    kept_list = std::make_unique<keptList>();
    kept_list->resource_id = std::string(resource_id);
    kept_list->form = form;
  }
  const uint64_t use = ++kept_list->uses;
  // Room for the list at once: its text is mostly the last one's, megabytes for a large PDF.
  const std::size_t start = out.size();
  if (kept_list->bytes != 0) out.reserve(start + kept_list->bytes + kept_list->bytes / 16 + 4096);
  bool first = true;
  std::vector<keptList::placed> order;
  order.reserve(std::size(annotations));
  std::size_t used = 0;  // distinct entries of by_id this use served
  for (const auto& element : annotations) {
    const std::shared_ptr<const PDFAnnotation>* shared = rowOf(element);
    if (!shared && behind && (*behind)[at]) shared = &(*behind)[at];
    const std::size_t place = at++;
    const PDFAnnotation& a = valueOf(element);
    // The same row at the same place as in the last use: its entry, without a lookup. The
    // row is alive (the list holds it), so the entry made from it names the same object.
    keptText* placed = nullptr;
    if (shared && place < kept_list->order.size() && kept_list->order[place].row == shared->get()) {
      keptText* candidate = kept_list->order[place].kept;
      if (!candidate->row.owner_before(*shared) && !shared->owner_before(candidate->row)) placed = candidate;
    }
    keptText& k = placed ? *placed : kept_list->by_id[a.ID];
    bool same = k.used != 0 && (placed || (shared ? k.row.lock() == *shared : k.source && *k.source == a));
    if (!same && k.used != 0 && form == PDFAnnotationText::kHistory) {
      if (shared) {
        const std::shared_ptr<const PDFAnnotation> before = k.row.lock();
        same = before && sameHistoryText(*before, a);
        if (same) k.row = *shared;
      } else {
        same = k.source && sameHistoryText(*k.source, a);
      }
    }
    if (!same) {
      auto text = encodeOne(a, form);
      if (!text) return core::Fail(text.error());
      k.text = std::move(*text);
      if (shared) {
        k.source.reset();
        k.row = *shared;
      } else {
        k.source = std::make_unique<const PDFAnnotation>(a);
        k.row.reset();
      }
    }
    if (k.used != use) ++used;
    k.used = use;
    order.push_back({shared ? shared->get() : nullptr, &k});
    if (!first) out += ',';
    first = false;
    if (const int levels = levelsAboveOf(form)) core::AppendJSONIndentNewline(out, levels);
    out += k.text;
  }
  kept_list->bytes = out.size() - start;
  // Only the annotations of this list stay kept.
  if (used != kept_list->by_id.size()) {
    std::erase_if(kept_list->by_id, [use](const auto& e) { return e.second.used != use; });
  }
  kept_list->order = std::move(order);
  kept().Give(std::move(kept_list));
  return {};
}

}  // namespace

namespace {

// The last text of a list of shared rows in one form (its elements, as
// AppendPDFAnnotationRowTexts appends them), for the last few PDFs: the next text of the
// list copies the elements of the rows it lists again and encodes the others
// (AppendPDFAnnotationRowTextsFrom). It is built in the room of the text before it: fresh
// pages of megabytes on every use cost more than the copy.
struct keptRowList : KeptPDFAnnotationTextsValue {
  std::string resource_id;
  PDFAnnotationText form{};
  std::string text, spare;
  PDFAnnotationRowPlaces places;
};

// A user edits one or two PDFs at a time, each read in two forms (a reply's, the history's);
// each entry holds two texts of one list.
using keptRowLists = KeptPDFAnnotationTexts<keptRowList, 4>;

keptRowLists& keptRows() {
  static auto* k = new keptRowLists;  // outlives request threads at exit
  return *k;
}

// Calls `use` with the text of the list's elements, made from the kept one; the failure
// (`use` not called) when a row cannot be written in the form.
template <class Use>
core::Status withRowListText(std::string_view resource_id, const PDFAnnotationRowList& rows,
                             PDFAnnotationText form, Use&& use) {
  std::unique_ptr<keptRowList> kept =
      keptRows().Take([&](const keptRowList& l) { return l.resource_id == resource_id && l.form == form; });
  if (!kept) {
    kept = std::make_unique<keptRowList>();
    kept->resource_id = std::string(resource_id);
    kept->form = form;
  }
  std::string& next = kept->spare;
  next.clear();
  next.reserve(kept->text.size() + kept->text.size() / 16 + 4096);
  PDFAnnotationRowPlaces places;
  if (auto st = AppendPDFAnnotationRowTextsFrom(next, rows, form, kept->text, kept->places, places); !st) {
    // What the last text holds stays right for its rows.
    keptRows().Give(std::move(kept));
    return st;
  }
  std::swap(kept->text, kept->spare);
  kept->places = std::move(places);
  use(std::string_view(kept->text));
  keptRows().Give(std::move(kept));
  return {};
}

}  // namespace

core::Status AppendPDFAnnotationTexts(std::string& out, std::string_view resource_id,
                                      const std::vector<PDFAnnotation>& annotations, PDFAnnotationText form,
                                      const PDFAnnotationRowList* rows) {
  return appendTexts(out, resource_id, annotations, form, rows);
}

core::Status AppendPDFAnnotationRowTexts(std::string& out, std::string_view resource_id,
                                         const PDFAnnotationRowList& annotations, PDFAnnotationText form) {
  return withRowListText(resource_id, annotations, form, [&](std::string_view list) { out += list; });
}

core::Status AppendPDFAnnotationRowTextsFrom(std::string& out, const PDFAnnotationRowList& annotations,
                                             PDFAnnotationText form, std::string_view last,
                                             const PDFAnnotationRowPlaces& last_places,
                                             PDFAnnotationRowPlaces& places) {
  const PDFAnnotationRowList& rows = annotations;
  const PDFAnnotationRowPlaces& was = last_places;
  const bool usable = was.alive.size() == was.rows.size() && was.begins.size() == was.rows.size() &&
                      was.ends.size() == was.rows.size();
  // Where a row of the last text stands: in its place, else (the list grew or shrank)
  // looked up.
  std::unordered_map<const PDFAnnotation*, std::size_t> index_of;
  auto lastIndex = [&](std::size_t j) -> std::optional<std::size_t> {
    if (!usable) return std::nullopt;
    const PDFAnnotation* row = rows[j].get();
    std::size_t k = j;
    if (k >= was.rows.size() || was.rows[k] != row) {
      if (was.rows.size() == rows.size()) return std::nullopt;  // a row changed in its place
      if (index_of.empty()) {
        index_of.reserve(was.rows.size());
        for (std::size_t i = 0; i < was.rows.size(); ++i) index_of.emplace(was.rows[i], i);
      }
      auto it = index_of.find(row);
      if (it == index_of.end()) return std::nullopt;
      k = it->second;
    }
    if (was.alive[k].expired() || was.ends[k] > last.size()) return std::nullopt;
    return k;
  };
  const int levels = levelsAboveOf(form);
  std::vector<std::size_t> begins(rows.size()), ends(rows.size());
  for (std::size_t j = 0; j < rows.size();) {
    if (j > 0) out += ',';
    const auto k = lastIndex(j);
    if (!k) {
      begins[j] = out.size();
      if (levels) core::AppendJSONIndentNewline(out, levels);
      auto text = encodeOne(*rows[j], form);
      if (!text) return core::Fail(text.error());
      out += *text;
      ends[j] = out.size();
      ++j;
      continue;
    }
    // The run of rows that stood one after another, copied at once with the commas between.
    std::size_t n = 1;
    while (j + n < rows.size() && *k + n < was.rows.size() && was.rows[*k + n] == rows[j + n].get() &&
           !was.alive[*k + n].expired() && was.ends[*k + n] <= last.size()) {
      ++n;
    }
    const std::size_t shift = out.size() - was.begins[*k];
    out.append(last, was.begins[*k], was.ends[*k + n - 1] - was.begins[*k]);
    for (std::size_t i = 0; i < n; ++i) {
      begins[j + i] = was.begins[*k + i] + shift;
      ends[j + i] = was.ends[*k + i] + shift;
    }
    j += n;
  }
  places.begins = std::move(begins);
  places.ends = std::move(ends);
  places.rows.resize(rows.size());
  places.alive.resize(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    places.rows[j] = rows[j].get();
    places.alive[j] = rows[j];
  }
  return {};
}

namespace {

// The compact texts of a list of values, or of shared rows.
core::Status appendCompactTexts(std::string& out, std::string_view resource_id,
                                const std::vector<PDFAnnotation>& annotations) {
  return appendTexts(out, resource_id, annotations, PDFAnnotationText::kCompact);
}
core::Status appendCompactTexts(std::string& out, std::string_view resource_id, const PDFAnnotationRowList& rows) {
  return AppendPDFAnnotationRowTexts(out, resource_id, rows, PDFAnnotationText::kCompact);
}

// Puts the list's compact texts in the place of the quoted `token` in `text`; false (the
// text of no use) when the token does not stand there exactly once or a text cannot serve.
template <class Range>
bool spliceList(std::string& text, const std::string& token, std::string_view resource_id, const Range& annotations) {
  const std::string quoted = "\"" + token + "\"";
  const std::size_t at = text.find(quoted);
  if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) return false;
  // The list's texts go straight into the reply's text: no second copy of them.
  std::string out(text, 0, at);
  out += '[';
  if (!appendCompactTexts(out, resource_id, annotations)) return false;
  out += ']';
  out.append(text, at + quoted.size());
  text = std::move(out);
  return true;
}

// ToJSON of the state with `token` in the place of its list.
core::OrderedJson stateShell(PDFState& state, const std::string& token) {
  List<PDFAnnotation> list = std::move(state.Annotations);
  state.Annotations.emplace();
  core::OrderedJson shell = ToJSON(state);
  state.Annotations = std::move(list);
  shell["annotations"] = token;
  return shell;
}

// The reply's text with the state's list (`annotations`) taken from the kept texts; `whole`
// writes it in full when they cannot serve.
template <class Range, class Whole>
std::string encodeWithState(core::OrderedJson& body, const std::string& key, PDFState& state,
                            const Range& annotations, Whole whole) {
  // The state without its list, a token in the list's place: where the token stands once,
  // the list's text goes; user content that happens to hold it makes it stand twice.
  const std::string token = "pdf-annotations-" + core::GenerateID();
  body[key] = stateShell(state, token);
  std::string text = core::EncodeJSON(body);
  return spliceList(text, token, state.ResourceID, annotations) ? text : whole();
}

}  // namespace

std::string EncodeJSONWithPDFState(core::OrderedJson body, const std::string& key, PDFState& state) {
  auto whole = [&] {
    body[key] = ToJSON(state);
    return core::EncodeJSON(body);
  };
  if (!g_on.load() || !state.Annotations) return whole();
  return encodeWithState(body, key, state, *state.Annotations, whole);
}

namespace {

// ToJSON of the state holding copies of the rows in place of its own list.
core::OrderedJson stateJSONWithRows(PDFState& state, const PDFAnnotationRowList& annotations) {
  List<PDFAnnotation> list = std::move(state.Annotations);
  state.Annotations.emplace();
  state.Annotations->reserve(annotations.size());
  for (const auto& a : annotations) state.Annotations->push_back(*a);
  core::OrderedJson out = ToJSON(state);
  state.Annotations = std::move(list);
  return out;
}

}  // namespace

std::string EncodeJSONWithPDFState(core::OrderedJson body, const std::string& key, PDFState& state,
                                   const PDFAnnotationRowList& annotations) {
  // The state holding copies of the rows, written in full.
  auto whole = [&] {
    body[key] = stateJSONWithRows(state, annotations);
    return core::EncodeJSON(body);
  };
  if (!g_on.load()) return whole();
  return encodeWithState(body, key, state, annotations, whole);
}

std::string EncodeJSONWithPDFStateAndList(core::OrderedJson body, const std::string& key, PDFState& state,
                                          const std::string& list_key,
                                          const std::vector<PDFAnnotation>& annotations) {
  auto whole = [&] {
    core::OrderedJson list = core::OrderedJson::array();
    for (const PDFAnnotation& a : annotations) list.push_back(ToJSON(a));
    body[list_key] = std::move(list);
    body[key] = ToJSON(state);
    return core::EncodeJSON(body);
  };
  if (!g_on.load()) return whole();
  // As for the state's list: a token where the list goes, replaced when it stands once.
  const std::string token = "pdf-annotation-list-" + core::GenerateID();
  core::OrderedJson shell = body;
  shell[list_key] = token;
  std::string text = EncodeJSONWithPDFState(std::move(shell), key, state);
  return spliceList(text, token, state.ResourceID, annotations) ? text : whole();
}

std::string EncodeJSONWithPDFStateRowsAndList(core::OrderedJson body, const std::string& key, PDFState& state,
                                              const std::string& list_key, const PDFAnnotationRowList& annotations) {
  auto whole = [&] {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& a : annotations) list.push_back(ToJSON(*a));
    body[list_key] = std::move(list);
    body[key] = stateJSONWithRows(state, annotations);
    return core::EncodeJSON(body);
  };
  if (!g_on.load()) return whole();
  // The reply without either list, a token in the place of each: a small text, in which
  // each must stand once. The list's text is made once and goes into both places.
  const std::string list_token = "pdf-annotation-list-" + core::GenerateID();
  const std::string state_token = "pdf-annotations-" + core::GenerateID();
  core::OrderedJson shell = body;
  shell[key] = stateShell(state, state_token);
  shell[list_key] = list_token;
  const std::string text = core::EncodeJSON(shell);
  auto once = [&](const std::string& token) {
    const std::string quoted = "\"" + token + "\"";
    const std::size_t at = text.find(quoted);
    if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) return std::string::npos;
    return at;
  };
  std::size_t places[2] = {once(list_token), once(state_token)};
  if (places[0] == std::string::npos || places[1] == std::string::npos) return whole();
  const std::size_t lengths[2] = {list_token.size() + 2, state_token.size() + 2};
  const int first = places[0] < places[1] ? 0 : 1;
  const int second = 1 - first;
  std::string out;
  const bool made = withRowListText(state.ResourceID, annotations, PDFAnnotationText::kCompact,
                                    [&](std::string_view list) {
                                      out.reserve(text.size() + 2 * list.size() + 4);
                                      out.append(text, 0, places[first]);
                                      (out += '[') += list;
                                      out += ']';
                                      out.append(text, places[first] + lengths[first],
                                                 places[second] - places[first] - lengths[first]);
                                      (out += '[') += list;
                                      out += ']';
                                      out.append(text, places[second] + lengths[second]);
                                    })
                        .has_value();
  if (!made) return whole();
  return out;
}

void SetPDFAnnotationTextsIdleForTest(std::chrono::nanoseconds idle) { g_idle_ns.store(idle.count()); }

std::chrono::nanoseconds PDFAnnotationTextsIdle() {
  const std::int64_t idle = g_idle_ns.load();
  return idle > 0 ? std::chrono::nanoseconds(idle) : kPDFAnnotationTextsIdle;
}

std::size_t KeptPDFAnnotationTextsForTest() { return static_cast<std::size_t>(g_kept_values.load()); }

void CountKeptPDFAnnotationTexts(int change) { g_kept_values.fetch_add(change); }

void SetPDFAnnotationTextsForTest(bool on) { g_on.store(on); }

bool PDFAnnotationTextsOn() { return g_on.load(); }

}  // namespace tarnwick::filesys
