#include "filesys/pdf_state/pdf_domain_history.h"

#include <set>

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
template <class AppendTexts>
std::optional<std::string> canonicalTextWith(const PDFState& s, std::size_t count, AppendTexts texts) {
  if (!PDFAnnotationTextsOn() || count == 0) return std::nullopt;
  PDFState shell;
  shell.ResourceID = s.ResourceID;
  shell.Annotations.emplace();
  shell.Excerpts = s.Excerpts;
  auto sorted = core::ToSortedJSON(pdfAnnotationsHistoryState(shell));
  if (!sorted) return std::nullopt;
  canonicalizeHistoryValue(*sorted);
  auto text = core::TryEncodeJSONIndent(*sorted);
  // The list is the first member of the sorted value.
  constexpr std::string_view kHead = "{\n  \"annotations\": []";
  if (!text || !text->starts_with(kHead)) return std::nullopt;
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
      auto text = current_annotations ? annotationsCanonicalText(given_current, *current_annotations)
                                      : annotationsCanonicalText(current, current_rows);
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
      if (text) {
        (void)RecordCanonicalJSONResourcePatch(d.type, pdfHistoryResourceID(id, d.word), d.source(id).string(),
                                               previous_json, std::move(*text), "pdf-state", previous_text);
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
