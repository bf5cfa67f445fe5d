#include "api/resources/pdf_state_routes.h"

#include <algorithm>

#include "api/resources/pdf_route_binding.h"
#include "api/resources/pdf_image_migration.h"
#include "api/resources/pdf_state_transaction.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/workspace_events.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/safe_id.h"
#include "index/event_bus.h"
#include "index/pdf_annotations.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

// Writes the reply `body` with the state (when there is one) at `key`, whose place in the
// body the caller has set; without a state the key is left out.
void replyWithState(http::Context& c, int status, core::OrderedJson body, const char* key,
                    core::Result<PDFState>& state) {
  if (!state) {
    body.erase(key);
    return c.JSON(status, body);
  }
  c.String(status, "application/json; charset=utf-8", filesys::EncodeJSONWithPDFState(std::move(body), key, *state));
}

void stateReply(http::Context& c, core::Result<PDFState>& state, const std::string& revision) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["state"] = nullptr;
  body["revision"] = revision;
  replyWithState(c, 200, std::move(body), "state", state);
}

void conflict(http::Context& c, const char* code, const char* text, core::Result<PDFState>& state,
              const std::string& revision) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["code"] = code;
  body["error"] = text;
  body["state"] = nullptr;
  body["revision"] = revision;
  if (!state) return c.JSON(409, body);  // "state": null
  replyWithState(c, 409, std::move(body), "state", state);
}

bool bindAnnotations(http::Context& c, const core::Json& body, std::optional<std::vector<PDFAnnotation>>& out) {
  auto it = body.find("annotations");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) {
    fail(c, 400, "annotations must be an array");
    return false;
  }
  out.emplace();
  for (const core::Json& j : *it) {
    auto a = filesys::DecodePDFRecord<PDFAnnotation>(j);
    if (!a) {
      fail(c, 400, "annotations: " + a.error().message);
      return false;
    }
    out->push_back(std::move(*a));
  }
  return true;
}

// Saves the edited annotation through the transaction and answers; true when it answered
// success.
bool respondPDFAnnotationStoreSave(http::Context& c, const std::string& base, const PDFAnnotation& changed,
                                   const index::Resource& row) {
  auto result = applyPDFAnnotationEdit(c.ctx, base, row, changed);
  if (result.Error) {
    if (!respondPDFStateTransactionError(c, result, row)) fail(c, 500, result.Error->message);
    return false;
  }
  // The state's annotations stay the index's shared rows: the reply copies none of them.
  auto state = loadPDFStateRowsForResponse(c.ctx, row);
  // The stored copy of the changed annotation, taken from the state just loaded (its
  // annotations are the index's live set); a deleted one is answered as the route made it.
  std::optional<PDFAnnotation> reply = changed;
  if (!core::TrimSpace(changed.ID).empty()) {
    if (state) {
      for (const auto& a : *state->annotations) {
        if (a->ID == changed.ID) reply = *a;
      }
    } else if (auto stored = loadPDFAnnotationStore(row.ID)) {
      for (PDFAnnotation& a : *stored) {
        if (a.ID == changed.ID) reply = std::move(a);
      }
    }
  }
  std::vector<index::DatabaseEntityMark> marks = {{"", row.ID, "pdf", "pdf-annotation-save"}};
  if (!core::TrimSpace(changed.ID).empty()) {
    marks.push_back({"", changed.ID, "annotation", "pdf-annotation-save"});
  }
  (void)index::MarkDatabaseEntitiesDirty(marks);
  publish("relation-updated", row.ID);
  const std::string revision = filesys::CurrentPDFStateRevision(row.ID);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  if (state) {
    body["state"] = nullptr;
    body["revision"] = revision;
    if (reply) body["annotation"] = ToJSON(*reply);
  } else {
    if (reply) body["annotation"] = ToJSON(*reply);
    body["revision"] = revision;
  }
  if (!state) {
    body.erase("state");
    c.JSON(200, body);
    return true;
  }
  c.String(200, "application/json; charset=utf-8",
           filesys::EncodeJSONWithPDFState(std::move(body), "state", state->state, *state->annotations));
  return true;
}

// The live annotation with this id, or null.
std::shared_ptr<const PDFAnnotation> findAnnotation(const index::PDFAnnotationRows& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& x) { return x->ID == id; });
  return it == rows.end() ? nullptr : *it;
}

// The next version of a stored annotation: one revision on, its creation time kept, its
// parts rebuilt.
void supersede(const PDFAnnotation& stored, PDFAnnotation& next) {
  next.Revision = stored.Revision + 1;
  next.CreatedAt = stored.CreatedAt;
  index::hydratePDFAnnotationStructuredFields(next);
}

// The path's annotation id, trimmed; empty after answering 400.
std::string annotationIDOr400(http::Context& c) {
  std::string id(core::TrimSpace(c.req.Param("annotationId")));
  if (id.empty()) fail(c, 400, "annotation id is required");
  return id;
}

// After the save of a migrated annotation: its commit when the save succeeded, else its
// rollback.
void finishImageMigration(const std::pair<std::function<void()>, std::function<void()>>& step, bool saved) {
  const auto& [rollback, commit] = step;
  if (saved && commit) commit();
  if (!saved && rollback) rollback();
}

}  // namespace

void handlePDFStateGet(http::Context& c) {
  const std::string id = c.req.Param("id");
  std::optional<index::Resource> row;
  if (filesys::IsSafeResourceID(id)) {
    if (auto r = index::GetResource(id); r && r->Kind == "pdf") row = std::move(*r);
  }
  if (!row) return fail(c, 404, "PDF state not found");
  auto state = loadPDFStateForResponse(c.ctx, *row);
  if (!state) return fail(c, 404, "PDF state not found");
  auto carriesImageData = [](const PDFState& s) {
    return s.Annotations && std::any_of(s.Annotations->begin(), s.Annotations->end(), [](const PDFAnnotation& a) {
             return !core::TrimSpace(a.ImageData).empty();
           });
  };
  if (!carriesImageData(*state)) return stateReply(c, state, filesys::CurrentPDFStateRevision(row->ID));
  // The migration's save has no revision check: the state lock keeps any other writer out
  // from the load to the save, so no newer state is overwritten. Plain reads never wait.
  auto lock = filesys::LockPDFState(row->ID);
  state = loadPDFStateForResponse(c.ctx, *row);
  if (!state) return fail(c, 404, "PDF state not found");
  PDFState migrated = *state;
  auto moved = migratePDFStateEmbeddedImages(c.ctx, row->ID, &migrated);
  auto logFailure = [&](const core::Error& e, std::string_view message) {
    observability::Error(c.ctx, "pdf", "file.pdf.state.assets", "finish",
                         observability::FieldsWithError({{"resourceType", core::Json("pdf")},
                                                         {"resourceId", core::Json(row->ID)}},
                                                        e),
                         message);
  };
  // After a failed migration or save the stored state is answered: the moved copy names
  // image files that the rollback has removed, and has its "imageData" cleared.
  if (!moved) {
    logFailure(moved.error(), "迁移 PDF 内嵌图片失败");
  } else if (moved->Migrated) {
    // The state loaded under this lock is the writer's previous state.
    auto saved =
        savePDFStateAndRuntimeStores(c.ctx, row->ID, annotationsFromPDFState(migrated), migrated, &*state);
    if (!saved) {
      runPDFAnnotationImageMigrationRollbacks(moved->Steps);
      logFailure(saved.error(), "保存 PDF 图片资源引用失败");
    } else {
      runPDFAnnotationImageMigrationCommits(moved->Steps);
      *state = std::move(migrated);
    }
  }
  stateReply(c, state, filesys::CurrentPDFStateRevision(row->ID));
}

void handlePDFStatePut(http::Context& c) {
  const std::string id = c.req.Param("id");
  std::optional<index::Resource> row;
  if (filesys::IsSafeResourceID(id)) {
    if (auto r = index::GetResource(id)) row = std::move(*r);
  }
  if (!row) return fail(c, 404, "PDF resource not found");
  if (row->Kind != "pdf") return fail(c, 400, "resource is not a PDF");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::optional<PDFState> given;
  std::optional<std::vector<PDFAnnotation>> annotations;
  std::optional<filesys::PDFMindmapRootPosition> root;
  std::string layout, base, base_updated, reason;
  bool allow_empty = false;
  if (!bindRecord(c, *body, "state", given) || !bindAnnotations(c, *body, annotations) ||
      !bindRecord(c, *body, "mindmapRoot", root) || !bindText(c, *body, "mindmapLayout", layout) ||
      !bindText(c, *body, "baseRevision", base) || !bindText(c, *body, "baseUpdatedAt", base_updated) ||
      !bindText(c, *body, "emptyStateReason", reason)) {
    return;
  }
  if (auto it = body->find("allowEmptyState"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(c, 400, "allowEmptyState must be a boolean");
    allow_empty = it->get<bool>();
  }
  base = std::string(core::TrimSpace(base));
  if (base.empty()) base = std::string(core::TrimSpace(base_updated));
  if (given && base.empty()) base = std::string(core::TrimSpace(given->UpdatedAt));

  // Held from the check to the save, so the image files a losing writer rolls back are
  // never the ones the winner's state names.
  auto lock = filesys::LockPDFState(row->ID);
  const std::string revision = filesys::CurrentPDFStateRevision(row->ID);
  auto current = loadPDFStateForResponse(c.ctx, *row);
  if (base.empty() || base != revision) {
    return conflict(c, "pdf_state_conflict", "PDF state changed on server", current, revision);
  }
  if (given && current) {
    if (!given->Properties.is_object()) given->Properties = current->Properties;
    // A body that leaves the viewer state out keeps the stored one (and its OCR switches).
    if (!given->ViewerState) given->ViewerState = current->ViewerState;
  }
  const std::vector<PDFAnnotation> listed = annotations.value_or(std::vector<PDFAnnotation>{});
  if (shouldRejectEmptyPDFStateOverwrite(current ? std::optional<PDFState>(*current) : std::nullopt, given, listed,
                                         allow_empty, reason)) {
    return conflict(c, "pdf_state_empty_overwrite", "refusing to replace non-empty PDF state with an empty state",
                    current, revision);
  }
  pdfStateImageMigration moved;
  if (given) {
    auto m = migratePDFStateEmbeddedImages(c.ctx, row->ID, &*given);
    if (!m) return fail(c, 500, m.error().message);
    moved = std::move(*m);
  }
  pdfannot::StateMutation mutation;
  if (given) {
    mutation = [&](PDFState& s) -> core::Status {
      s = *given;
      s.ResourceID = row->ID;
      // Parts win over flat fields; the state carries the settled form from here on, as
      // the index will (and the history records the flat form).
      if (s.Annotations) {
        for (PDFAnnotation& a : *s.Annotations) a = normalizePDFAnnotationForResource(std::move(a));
      }
      return {};
    };
  } else {
    mutation = [&](PDFState& s) -> core::Status {
      s.Annotations = pdfAnnotationsFromIndex(listed);
      if (root) s.MindmapRoot = root;
      if (!layout.empty()) s.MindmapLayout = layout;
      return {};
    };
  }
  auto result = applyPDFStateTransaction(c.ctx, base, mutation, *row);
  if (result.Error) {
    runPDFAnnotationImageMigrationRollbacks(moved.Steps);
    return fail(c, 500, result.Error->message);
  }
  runPDFAnnotationImageMigrationCommits(moved.Steps);
  auto fresh = loadPDFStateForResponse(c.ctx, *row);
  publish("relation-updated", row->ID);
  const std::string now = filesys::CurrentPDFStateRevision(row->ID);
  if (!fresh) return c.JSON(200, core::OrderedJson{{"ok", true}});
  stateReply(c, fresh, now);
}

void handlePDFAnnotationsGet(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  // The rows' kept texts put together, without a tree of the whole list in between.
  if (auto rows = index::ListPDFAnnotationRows(row->ID); rows && filesys::PDFAnnotationTextsOn()) {
    std::string text = R"({"ok":true,"annotations":[)";
    if (filesys::AppendPDFAnnotationRowTexts(text, row->ID, **rows, filesys::PDFAnnotationText::kCompact)) {
      text += R"(],"revision":)";
      text += core::EncodeJSON(core::OrderedJson(filesys::CurrentPDFStateRevision(row->ID)));
      text += '}';
      return c.String(200, "application/json; charset=utf-8", text);
    }
  }
  auto list = loadPDFAnnotationStore(row->ID);
  if (!list) return fail(c, 500, list.error().message);
  core::OrderedJson annotations = core::OrderedJson::array();
  for (const PDFAnnotation& a : *list) annotations.push_back(ToJSON(a));
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["annotations"] = std::move(annotations);
  body["revision"] = filesys::CurrentPDFStateRevision(row->ID);
  c.JSON(200, body);
}

void handlePDFAnnotationPost(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::optional<PDFAnnotation> sent;
  std::string base;
  if (!bindRecord(c, *body, "annotation", sent) || !bindText(c, *body, "baseRevision", base)) return;
  PDFAnnotation a = normalizePDFAnnotationForResource(sent.value_or(PDFAnnotation{}));
  if (a.ID.empty()) return fail(c, 400, "annotation id is required");
  auto lock = filesys::LockPDFState(row->ID);  // as in the state PUT
  auto moved = migratePDFAnnotationEmbeddedImage(c.ctx, row->ID, a);
  if (!moved) return fail(c, 500, moved.error().message);
  auto list = index::ListPDFAnnotationRows(row->ID);
  if (!list) {
    finishImageMigration(*moved, false);
    return fail(c, 500, list.error().message);
  }
  if (auto stored = findAnnotation(**list, a.ID)) supersede(*stored, a);
  finishImageMigration(*moved, respondPDFAnnotationStoreSave(c, base, a, *row));
}

void handlePDFAnnotationPatch(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = annotationIDOr400(c);
  if (path_id.empty()) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::optional<PDFAnnotation> sent;
  std::string base;
  if (!bindRecord(c, *body, "annotation", sent) || !bindText(c, *body, "baseRevision", base)) return;
  auto list = index::ListPDFAnnotationRows(row->ID);
  if (!list) return fail(c, 500, list.error().message);
  auto stored = findAnnotation(**list, path_id);
  if (!stored) return fail(c, 404, "annotation not found");
  PDFAnnotation a = normalizePDFAnnotationForResource(sent.value_or(PDFAnnotation{}));
  if (a.ID.empty()) a.ID = path_id;
  if (a.ID != path_id) return fail(c, 400, "annotation id cannot be changed");
  auto lock = filesys::LockPDFState(row->ID);  // as in the state PUT
  auto moved = migratePDFAnnotationEmbeddedImage(c.ctx, row->ID, a);
  if (!moved) return fail(c, 500, moved.error().message);
  supersede(*stored, a);
  finishImageMigration(*moved, respondPDFAnnotationStoreSave(c, base, a, *row));
}

void handlePDFAnnotationDelete(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = annotationIDOr400(c);
  if (path_id.empty()) return;
  const std::string base(core::TrimSpace(c.req.Query("baseRevision")));
  auto list = index::ListPDFAnnotationRows(row->ID);
  if (!list) return fail(c, 500, list.error().message);
  auto stored = findAnnotation(**list, path_id);
  if (!stored) return fail(c, 404, "annotation not found");
  PDFAnnotation a = *stored;
  a.Deleted = true;
  a.UpdatedAt = core::FormatRFC3339Nano(core::Now());
  supersede(*stored, a);
  (void)respondPDFAnnotationStoreSave(c, base, a, *row);
}

}  // namespace tarnwick::api
