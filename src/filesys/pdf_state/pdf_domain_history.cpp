#include "filesys/pdf_state/pdf_domain_history.h"

#include <atomic>
#include <set>

#include "core/lent_values.h"
#include "filesys/data_dir.h"

#include "core/json_splice.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/record_codec.h"

namespace tarnwick::filesys {

using pdfcodec::Writer;

namespace {

std::string trimmedID(const PDFState& s) { return std::string(core::TrimSpace(s.ResourceID)); }

Writer domainHead(const PDFState& s) {
  Writer w;
  w.always("schemaVersion", int64_t{1}).always("resourceId", trimmedID(s));
  return w;
}

bool emptyTable(const Table& t) { return !t.is_object() || t.empty(); }

struct domain {
  const char* type;
  const char* word;
  core::OrderedJson (*value)(const PDFState&);
  bool (*empty)(const PDFState&);
  std::filesystem::path (*source)(std::string_view id);
};

const domain kDomains[] = {
    {"pdf_annotations", "annotations", pdfAnnotationsHistoryState,
     [](const PDFState& s) { return pdfcodec::empty(s.Annotations) && pdfcodec::empty(s.Excerpts); },
     [](std::string_view id) { return PDFRuntimeDir(id) / "annotations.json"; }},
    {"pdf_outline", "outline", pdfOutlineHistoryState,
     [](const PDFState& s) { return pdfcodec::empty(s.CustomOutline); }, PDFOutlineStatePath},
    {"pdf_mindmap", "mindmap", pdfMindmapHistoryState,
     [](const PDFState& s) {
       return !s.MindmapRoot && s.MindmapRootTitle.empty() && s.MindmapLayout.empty() &&
              pdfcodec::empty(s.MindmapLayers) && pdfcodec::empty(s.MindmapEdges) && s.ActiveLayerID.empty() &&
              s.DefaultParentID.empty() && collectPDFCardNoteDocumentSnapshots(s).empty();
     },
     PDFMindmapStatePath},
    {"pdf_page_edit", "pageEdit", pdfPageEditHistoryState,
     [](const PDFState& s) { return !s.PageEdit && pdfcodec::empty(s.PageRevisions); },
     [](std::string_view id) { return PDFRuntimeDir(id) / "pageEdit.json"; }},
    {"pdf_properties", "properties", pdfPropertiesHistoryState,
     [](const PDFState& s) { return emptyTable(s.Properties); }, PDFPropertiesStatePath},
};

}  // namespace

// The nested parts of an annotation repeat its flat fields: the value keeps the flat form
// only, so that a write through the transaction (parts rebuilt) and one of the full core
// file (parts as given) record the same value for the same annotations.
core::OrderedJson pdfAnnotationsHistoryState(const PDFState& s) {
  List<PDFAnnotation> flat;
  if (s.Annotations) {
    flat.emplace();
    flat->reserve(s.Annotations->size());
    for (const PDFAnnotation& a : *s.Annotations) {
      DropPDFAnnotationParts(flat->emplace_back(a));
    }
  }
  return domainHead(s).always("annotations", flat).nonEmpty("excerpts", s.Excerpts).take();
}

namespace {

// The annotations domain's canonical text from the kept texts of its annotations: the
// value with an empty list, in canonical form, and the list's elements put in. Nothing when
// that cannot be made; the recording then takes the value's own canonical form.
// `texts` appends the list's elements' texts, as AppendPDFAnnotationTexts does.
// A domain value's canonical text, as the recording makes it of the value.
std::optional<std::string> canonicalTextOf(const core::OrderedJson& value) {
  auto sorted = core::ToSortedJSON(value);
  if (!sorted) return std::nullopt;
  canonicalizeHistoryValue(*sorted);
  auto text = core::TryEncodeJSONIndent(*sorted);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The list is the first member of the annotations domain's sorted value.
constexpr std::string_view kListOpen = "{\n  \"annotations\": [";
constexpr std::string_view kEmptyList = "{\n  \"annotations\": []";
constexpr std::string_view kListClose = "\n  ]";

// The domain's canonical text of `s` with an empty list: what stands around the list.
std::optional<std::string> shellCanonicalText(const PDFState& s) {
  PDFState shell;
  shell.ResourceID = s.ResourceID;
  shell.Annotations.emplace();
  shell.Excerpts = s.Excerpts;
  auto text = canonicalTextOf(pdfAnnotationsHistoryState(shell));
  if (!text || !text->starts_with(kEmptyList)) return std::nullopt;
  return text;
}

template <class AppendTexts>
std::optional<std::string> canonicalTextWith(const PDFState& s, std::size_t count, AppendTexts texts) {
  if (!PDFAnnotationTextsOn() || count == 0) return std::nullopt;
  auto text = shellCanonicalText(s);
  constexpr std::string_view kHead = kEmptyList;
  if (!text) return std::nullopt;
  std::string out(kHead.substr(0, kHead.size() - 1));
  // The list's texts reserve their room from their last size (AppendPDFAnnotationTexts).
  if (!texts(out)) return std::nullopt;
  core::AppendJSONIndentNewline(out, 1);
  out += ']';
  out.append(*text, kHead.size());
  // The text is kept by the history (the newest content, the staged one): not much room
  // beyond it. A copy of megabytes only where the room is more than a little.
  if (out.capacity() - out.size() > out.size() / 8 + 65536) out.shrink_to_fit();
  return out;
}

std::optional<std::string> annotationsCanonicalText(const PDFState& s, const PDFAnnotationRowList* rows) {
  if (!s.Annotations) return std::nullopt;
  return canonicalTextWith(s, s.Annotations->size(), [&](std::string& out) {
    return AppendPDFAnnotationTexts(out, trimmedID(s), *s.Annotations, PDFAnnotationText::kHistory, rows);
  });
}

// The same with the state's annotations given as rows (the state's own list is not read).
std::optional<std::string> annotationsCanonicalText(const PDFState& s, const PDFAnnotationRowList& annotations) {
  return canonicalTextWith(s, annotations.size(), [&](std::string& out) {
    return AppendPDFAnnotationRowTexts(out, trimmedID(s), annotations, PDFAnnotationText::kHistory);
  });
}

// The annotations of a recording: as shared rows, or as the state's values with the rows
// they were made from where the caller knows them (null elsewhere).
struct annotationsGiven {
  const PDFAnnotationRowList* rows = nullptr;
  const std::vector<PDFAnnotation>* values = nullptr;
  std::size_t size() const { return values ? values->size() : rows ? rows->size() : 0; }
  const PDFAnnotation& value(std::size_t i) const { return values ? (*values)[i] : *(*rows)[i]; }
  const std::shared_ptr<const PDFAnnotation>* row(std::size_t i) const {
    return rows && (*rows)[i] ? &(*rows)[i] : nullptr;
  }
};

// The annotations domain's canonical text as a PDF's last recording made it, by where each
// element stands: an edit of a few annotations changes only their elements, so the next
// text is told as the change at their place, and made, compared and staged from that
// change alone. The places are those of the text the rows make, whatever became of that
// text; `serial` names it while the history keeps it staged (0: not kept).
struct keptAnnotationsText {
  std::string data_dir;
  std::string resource_id;
  // The rows the elements were made from; null where an element came from a value.
  std::vector<std::shared_ptr<const PDFAnnotation>> rows;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each element's "{" to past its "}"
  std::string rest;                                        // the text behind the list
  uint64_t serial = 0;
};

std::atomic<bool> g_changes_on{true};

// Two PDFs edited side by side keep theirs; each holds its rows (shared with the live set).
core::LentValues<keptAnnotationsText, 2>& keptAnnotationsTexts() {
  static auto* k = new core::LentValues<keptAnnotationsText, 2>;  // outlives request threads at exit
  return *k;
}

// The places of `text`, the canonical text of `given` with `rest` behind its list; nothing
// when it has not the list's shape.
std::unique_ptr<keptAnnotationsText> placesOf(std::string_view text, const annotationsGiven& given, std::string rest) {
  auto spans = listElementSpans(text, "annotations");
  if (!spans || spans->size() != given.size()) return nullptr;
  auto kept = std::make_unique<keptAnnotationsText>();
  kept->spans = std::move(*spans);
  kept->rest = std::move(rest);
  kept->rows.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto* row = given.row(i);
    kept->rows.push_back(row ? *row : nullptr);
  }
  return kept;
}

// The change that turns the kept text into the canonical text of `given` (with `rest`
// behind its list), and the places in that text; false where the change cannot be told
// (the list emptied or started, an element text that cannot be made): the whole text then
// serves.
bool changeOfKept(const keptAnnotationsText& kept, const PDFState& s, const annotationsGiven& given,
                  TextSplice& change, keptAnnotationsText& next) {
  const std::size_t n = kept.rows.size(), m = given.size();
  if (n == 0 || m == 0) return false;
  auto same = [&](std::size_t before, std::size_t now) {
    const auto* row = given.row(now);
    return row && kept.rows[before] && kept.rows[before] == *row;
  };
  std::size_t p = 0, q = 0;
  while (p < std::min(n, m) && same(p, p)) ++p;
  while (q < std::min(n, m) - p && same(n - 1 - q, m - 1 - q)) ++q;
  // Many elements new to the kept rows (rows not known before, or a list reordered): the
  // whole text, from the texts kept per annotation, costs less than encoding them here.
  const std::size_t changed = m - p - q;
  if (changed > 32 && changed * 4 > m) return false;
  // The new elements' texts, as the value of just them writes them.
  std::string middle;
  std::vector<std::pair<std::size_t, std::size_t>> middle_spans;
  if (p + q < m) {
    PDFState part;
    part.ResourceID = s.ResourceID;
    part.Annotations.emplace();
    part.Annotations->reserve(m - p - q);
    for (std::size_t i = p; i < m - q; ++i) part.Annotations->push_back(given.value(i));
    auto text = canonicalTextOf(pdfAnnotationsHistoryState(part));
    if (!text || !text->starts_with(kListOpen)) return false;
    const std::size_t close = text->find(kListClose, kListOpen.size());
    if (close == std::string::npos) return false;
    auto spans = listElementSpans(*text, "annotations");
    if (!spans || spans->size() != m - p - q) return false;
    middle = text->substr(kListOpen.size(), close - kListOpen.size());
    middle_spans = std::move(*spans);
  }
  // Each element stands behind a line break and its indent, its neighbours a comma apart.
  constexpr std::size_t kIndent = std::string_view("\n    ").size();
  const bool old_middle = p + q < n, new_middle = p + q < m;
  std::size_t middle_at = 0;  // where the new elements' texts begin in the next text
  if (old_middle && new_middle) {
    change.at = kept.spans[p].first - kIndent;
    change.cut = kept.spans[n - q - 1].second - change.at;
    change.put = std::move(middle);
    middle_at = change.at;
  } else if (new_middle) {  // only added
    if (p > 0) {
      change.at = kept.spans[p - 1].second;
      change.put = "," + middle;
      middle_at = change.at + 1;
    } else {
      change.at = kept.spans[0].first - kIndent;
      change.put = middle + ",";
      middle_at = change.at;
    }
    change.cut = 0;
  } else if (old_middle) {  // only dropped
    if (p > 0) {
      change.at = kept.spans[p - 1].second;
      change.cut = kept.spans[n - q - 1].second - change.at;
    } else {
      change.at = kept.spans[0].first - kIndent;
      change.cut = kept.spans[n - q].first - kIndent - change.at;
    }
    change.put.clear();
  } else {
    change = TextSplice{kept.spans[0].first, 0, {}};  // the same text
  }
  // The places in the next text.
  const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(change.put.size()) - static_cast<std::ptrdiff_t>(change.cut);
  const std::ptrdiff_t middle_shift =
      static_cast<std::ptrdiff_t>(middle_at) - static_cast<std::ptrdiff_t>(kListOpen.size());
  next.spans.clear();
  next.spans.reserve(m);
  next.rows.clear();
  next.rows.reserve(m);
  for (std::size_t i = 0; i < p; ++i) next.spans.push_back(kept.spans[i]);
  for (const auto& [from, to] : middle_spans) {
    next.spans.emplace_back(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + middle_shift),
                            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(to) + middle_shift));
  }
  for (std::size_t i = n - q; i < n; ++i) {
    next.spans.emplace_back(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kept.spans[i].first) + shift),
                            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kept.spans[i].second) + shift));
  }
  for (std::size_t i = 0; i < m; ++i) {
    const auto* row = given.row(i);
    next.rows.push_back(row ? *row : nullptr);
  }
  return true;
}

}  // namespace

core::OrderedJson pdfOutlineHistoryState(const PDFState& s) {
  return domainHead(s).nonEmpty("customOutline", s.CustomOutline).take();
}

core::OrderedJson pdfMindmapHistoryState(const PDFState& s) {
  return domainHead(s)
      .set("mindmapRoot", s.MindmapRoot)
      .nonEmpty("mindmapRootTitle", s.MindmapRootTitle)
      .nonEmpty("mindmapLayout", s.MindmapLayout)
      .nonEmpty("mindmapLayers", s.MindmapLayers)
      .nonEmpty("mindmapEdges", s.MindmapEdges)
      .nonEmpty("cardNoteDocuments", collectPDFCardNoteDocumentSnapshots(s))
      .nonEmpty("activeLayerId", s.ActiveLayerID)
      .nonEmpty("defaultParentId", s.DefaultParentID)
      .take();
}

core::OrderedJson pdfPageEditHistoryState(const PDFState& s) {
  return domainHead(s).set("pageEdit", s.PageEdit).nonEmpty("pageRevisions", s.PageRevisions).take();
}

core::OrderedJson pdfPropertiesHistoryState(const PDFState& s) {
  return domainHead(s).nonEmpty("properties", s.Properties.is_object() ? s.Properties : core::Json::object()).take();
}

std::vector<NoteMindmapCardNoteDocumentSnapshot> collectPDFCardNoteDocumentSnapshots(const PDFState& s) {
  std::vector<NoteMindmapCardNoteDocumentSnapshot> out;
  if (!s.Annotations) return out;
  std::set<std::string> seen;
  for (const PDFAnnotation& a : *s.Annotations) {
    std::string id(core::TrimSpace(a.NoteDocID));
    if (id.empty() || !seen.insert(id).second) continue;
    auto doc = ReadDocument(id);
    if (!doc) continue;
    out.push_back({id, GetDocumentNotebookID(id), std::move(*doc)});
  }
  return out;
}

void SetPDFAnnotationHistoryChangesForTest(bool on) { g_changes_on.store(on, std::memory_order_relaxed); }

void ForgetPDFAnnotationHistoryPlaces() {
  while (keptAnnotationsTexts().Take([](const keptAnnotationsText&) { return true; })) {
  }
}

PDFState pdfStateHistorySnapshot(const PDFState& state) {
  PDFState s = state;
  auto docs = collectPDFCardNoteDocumentSnapshots(state);
  if (docs.empty()) {
    s.CardNoteDocuments.reset();
  } else {
    s.CardNoteDocuments = std::move(docs);
  }
  s.OCRStatus.reset();
  s.TextLayerStatus.reset();
  s.OutlineCache.reset();
  s.OCRCache.reset();
  s.PageCache.reset();
  s.TextCacheVersion = 0;
  return s;
}

void recordPDFStateDomainHistory(const PDFState& previous, const PDFState& given_current,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* previous_annotations,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* current_rows,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* current_annotations) {
  const std::string id = trimmedID(given_current);
  if (id.empty()) return;
  // With the current annotations given as rows, the domains other than the annotations read
  // of them only their note documents: a state holding just those stands for the current one.
  // Those read the note documents in order of first mention, so the annotations that name
  // one for the first time stand for all; one more stands for a list that names none.
  PDFState light;
  if (current_annotations) {
    light = given_current;
    light.Annotations.emplace();
    if (!current_annotations->empty()) light.Annotations->emplace_back();
    std::set<std::string_view> named;
    for (const auto& a : *current_annotations) {
      const std::string_view doc = core::TrimSpace(a->NoteDocID);
      if (doc.empty() || !named.insert(doc).second) continue;
      PDFAnnotation& n = light.Annotations->emplace_back();
      n.ID = a->ID;
      n.NoteDocID = a->NoteDocID;
    }
  }
  const PDFState& current = current_annotations ? light : given_current;
  // The whole current state, for a value the rows' texts cannot make.
  auto whole_current = [&]() -> PDFState {
    PDFState s = given_current;
    s.Annotations.emplace();
    s.Annotations->reserve(current_annotations->size());
    for (const auto& a : *current_annotations) s.Annotations->push_back(*a);
    return s;
  };
  const bool had_previous = !core::TrimSpace(previous.ResourceID).empty();
  for (const domain& d : kDomains) {
    if (!had_previous && d.empty(current)) continue;
    // The recording asks for the previous value only when no stored entry is its base.
    auto previous_json = [&]() -> std::string {
      if (!had_previous) return {};
      auto value = [&]() -> core::OrderedJson {
        if (!previous_annotations || d.value != pdfAnnotationsHistoryState) return d.value(previous);
        // The members the domain's value reads, the annotations copied from the rows.
        PDFState shell;
        shell.ResourceID = previous.ResourceID;
        shell.Excerpts = previous.Excerpts;
        shell.Annotations.emplace();
        shell.Annotations->reserve(previous_annotations->size());
        for (const auto& a : *previous_annotations) shell.Annotations->push_back(*a);
        return d.value(shell);
      };
      auto encoded = core::TryEncodeJSONIndent(value());
      return encoded ? std::move(*encoded) : std::string();
    };
    if (d.value == pdfAnnotationsHistoryState) {
      const std::string resource = pdfHistoryResourceID(id, d.word);
      const std::string source = d.source(id).string();
      auto whole_text = [&]() -> std::optional<std::string> {
        return current_annotations ? annotationsCanonicalText(given_current, *current_annotations)
                                   : annotationsCanonicalText(current, current_rows);
      };
      // The previous value's canonical text from the kept texts of its rows, as the current
      // one's: no copy of the list, no value tree of it.
      auto previous_text = [&]() -> std::optional<std::string> {
        if (!had_previous) return std::string();
        if (!previous_annotations) return std::nullopt;
        PDFState shell;
        shell.ResourceID = previous.ResourceID;
        shell.Excerpts = previous.Excerpts;
        return annotationsCanonicalText(shell, *previous_annotations);
      };
      annotationsGiven given;
      if (current_annotations) {
        given.rows = current_annotations;
      } else if (current.Annotations) {
        given.values = &*current.Annotations;
        if (current_rows && current_rows->size() == current.Annotations->size()) given.rows = current_rows;
      }
      // The text from the change at the edited elements' place, where the last recording's
      // places serve; else the whole text, whose places serve the next one. Only rows tell
      // an unchanged annotation without a comparison.
      std::unique_ptr<keptAnnotationsText> kept;
      std::optional<std::string> rest;
      if (g_changes_on.load(std::memory_order_relaxed) && PDFAnnotationTextsOn() && historyFastPathOn() &&
          given.rows && given.size() > 0) {
        const std::string data_dir = DataDir().string();
        kept = keptAnnotationsTexts().Take(
            [&](const keptAnnotationsText& k) { return k.resource_id == id && k.data_dir == data_dir; });
        if (auto shell = shellCanonicalText(given_current)) rest = shell->substr(kEmptyList.size());
        if (!rest) kept.reset();
        if (kept && kept->rest != *rest) kept.reset();
        if (kept) {
          auto next = std::make_unique<keptAnnotationsText>();
          TextSplice change;
          if (changeOfKept(*kept, given_current, given, change, *next)) {
            uint64_t serial = 0;
            auto r = recordCanonicalJSONResourceChange(d.type, resource, source, previous_json, change, kept->serial,
                                                       whole_text, "pdf-state", previous_text, &serial);
            if (r) {
              next->data_dir = std::move(kept->data_dir);
              next->resource_id = std::move(kept->resource_id);
              next->rest = std::move(*rest);
              next->serial = serial;
              keptAnnotationsTexts().Give(std::move(next));
            }
            continue;
          }
          kept.reset();
        }
      }
      auto text = whole_text();
      if (text) {
        // The places of the whole text, for the next recording.
        if (rest) {
          kept = placesOf(*text, given, std::move(*rest));
          if (kept) {
            kept->data_dir = DataDir().string();
            kept->resource_id = id;
          }
        }
        uint64_t serial = 0;
        auto r = RecordCanonicalJSONResourcePatch(d.type, resource, source, previous_json, std::move(*text),
                                                  "pdf-state", previous_text, &serial);
        if (r && kept) {
          kept->serial = serial;
          keptAnnotationsTexts().Give(std::move(kept));
        }
        continue;
      }
      if (current_annotations) {
        (void)RecordJSONResourcePatch(d.type, pdfHistoryResourceID(id, d.word), d.source(id).string(),
                                      previous_json, d.value(whole_current()), "pdf-state");
        continue;
      }
    }
    (void)RecordJSONResourcePatch(d.type, pdfHistoryResourceID(id, d.word), d.source(id).string(), previous_json,
                                  d.value(current), "pdf-state");
  }
}

}  // namespace tarnwick::filesys
