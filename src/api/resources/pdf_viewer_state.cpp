/*
 * Reads and saves the viewer state of one PDF under a revision check, and answers the search of
 * annotations by tag. A save first compares the client's base revision with the current one, then
 * normalises the sent state and runs a transaction through viewerStateStore, whose Load keeps the
 * state that Save needs for its undo. Both viewer handlers normalise what they return and read the
 * revision after the load or the save, so the client can use it as the base of its next save.
 */
#include "api/resources/pdf_viewer_state.h"

#include <map>

#include "api/shell/body_reader.h"
#include "api/resources/pdf_state_transaction.h"
#include "api/pdf/pdfium_routes.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "trash/tags.h"
#include "index/pdf_annotations.h"

namespace tarnwick::api {

using filesys::PDFViewerState;

namespace {

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

core::OrderedJson viewerReply(const PDFViewerState& v, const std::string& revision) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["viewerState"] = ToJSON(v);
  body["revision"] = revision;
  return body;
}

// `tags` is an array even for an annotation without tags, while a tag's colour is left out when it
// is empty.
core::OrderedJson searchResult(const PDFAnnotation& a, const std::string& source_name) {
  core::OrderedJson tags = core::OrderedJson::array();
  if (a.Tags) {
    for (const filesys::PDFAnnotationTag& t : *a.Tags) {
      core::OrderedJson tag = core::OrderedJson::object();
      tag["name"] = t.Name;
      if (!t.Color.empty()) tag["color"] = t.Color;
      tags.push_back(std::move(tag));
    }
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = a.ID;
  j["resourceId"] = a.ResourceID;
  j["title"] = a.Title;
  j["excerpt"] = a.Excerpt;
  j["note"] = a.Note;
  j["tags"] = std::move(tags);
  j["color"] = a.Color;
  j["createdAt"] = a.CreatedAt;
  j["updatedAt"] = a.UpdatedAt;
  j["sourceName"] = source_name;
  return j;
}

// The transaction's store for a viewer-state save. Only the viewer sidecar and the core
// file (its revision raised) change, so the save writes those two: rewriting every
// annotation row would cost what the PDF's annotations cost and restamp their times for
// a page turn. The core file is written from the core file, as a whole save writes it.
class viewerStateStore : public pdfannot::StateStore {
 public:
  // Only a reference is kept, so the row must outlive the store.
  explicit viewerStateStore(const index::Resource& row) : row_(row) {}
  std::string CurrentRevision(std::string_view id) override { return filesys::CurrentPDFStateRevision(id); }
  core::Result<std::optional<PDFState>> Load(const core::Context& ctx, std::string_view id) override {
    PDFState s = loadPDFCoreStateForResource(ctx, row_);
    // A viewer state that came with the core state is dropped, so that only the sidecar decides;
    // if it yields none, the field stays empty.
    s.ViewerState.reset();
    if (auto viewer = filesys::LoadPDFViewerState(id)) s.ViewerState = std::move(*viewer);
    // Save hands this copy on as the previous state and puts its viewer state back on failure, so
    // Load has to run first.
    previous_ = s;
    return std::optional<PDFState>(std::move(s));
  }
  core::Status Save(const core::Context&, const PDFState& state) override {
    const std::string& id = row_.ID;
    // Taken before either write, since it must hold the state as it was if the second write fails.
    auto snapshot = filesys::LoadPDFState(id);
    // The viewer sidecar goes first: if it fails, the core file has not been touched and there is
    // nothing to undo.
    if (auto st = filesys::SavePDFViewerState(id, state.ViewerState); !st) return st;
    auto st = filesys::SavePDFSidecarCoreStateWithDomainHistory(state, previous_, state);
    if (!st) {
      if (snapshot) (void)filesys::RestorePDFStateSnapshot(*snapshot);
      if (previous_.ViewerState) {
        (void)filesys::SavePDFViewerState(id, previous_.ViewerState);
      } else {
        // There was no viewer state before, so undoing the save means removing the file. The error
        // code keeps a failed removal from throwing and hiding `st`.
        std::error_code ec;
        std::filesystem::remove(filesys::PDFViewerStatePath(id), ec);
      }
    }
    return st;
  }

 private:
  const index::Resource& row_;
  PDFState previous_;
};

}  // namespace

PDFViewerState normalizePDFViewerState(const std::optional<PDFViewerState>& given) {
  PDFViewerState v;
  if (given) v = *given;
  v.SchemaVersion = 1;
  if (v.CurrentPage <= 0) v.CurrentPage = 1;
  // The negated test also catches NaN, which fails every comparison: NaN and -1.5 become 0, while
  // 1.25 stays.
  if (!(v.Scale >= 0)) v.Scale = 0;
  if (core::TrimSpace(v.ScaleMode).empty()) v.ScaleMode = "fit-width";
  if (v.SideTab != "notes" && v.SideTab != "mindmap") v.SideTab = "notes";
  return v;
}

void handlePDFViewerStateGet(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  std::optional<PDFViewerState> stored;
  // When nothing can be loaded, the reply is still a 200 and carries the defaults: page 1, scale
  // 0, "fit-width" and "notes".
  if (auto v = filesys::LoadPDFViewerState(row->ID)) stored = std::move(*v);
  c.JSON(200, viewerReply(normalizePDFViewerState(stored), filesys::CurrentPDFStateRevision(row->ID)));
}

void handlePDFViewerStatePut(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string base(core::TrimSpace(in.Text("baseRevision")));
  if (!in.error.empty()) return fail(c, 400, in.error);
  std::optional<PDFViewerState> sent;
  // An absent or null viewerState is accepted and saves the defaults; only one that cannot be
  // decoded is a 400.
  if (auto it = body->find("viewerState"); it != body->end() && !it->is_null()) {
    auto v = filesys::DecodePDFRecord<PDFViewerState>(*it);
    if (!v) return fail(c, 400, "viewerState: " + v.error().message);
    sent = std::move(*v);
  }

  const std::string revision = filesys::CurrentPDFStateRevision(row->ID);
  // A blank base counts as a conflict, so a client cannot save without naming a revision. With
  // base "r4" and current "r5" the reply is a 409 that carries the state and "r5"; if the state
  // cannot be loaded, it is null.
  if (base.empty() || base != revision) {
    auto state = loadPDFStateForResponse(c.ctx, *row);
    core::OrderedJson reply = core::OrderedJson::object();
    reply["ok"] = false;
    reply["code"] = "pdf_state_conflict";
    reply["error"] = "PDF state changed on server";
    reply["state"] = state ? ToJSON(*state) : core::OrderedJson(nullptr);
    reply["revision"] = revision;
    return c.JSON(409, reply);
  }
  PDFViewerState viewer = normalizePDFViewerState(sent);
  // Set after normalising, so the server's time replaces whatever the client sent.
  viewer.UpdatedAt = core::FormatRFC3339Nano(core::Now());
  viewerStateStore store(*row);
  // The same base goes into the transaction, which covers a change made since the check above; the
  // edit touches nothing but the viewer state.
  auto result = pdfannot::ApplyStateTransaction(c.ctx, &store, row->ID, base, [&](PDFState& s) -> core::Status {
    s.ViewerState = viewer;
    return {};
  });
  if (result.Error) {
    if (!respondPDFStateTransactionError(c, result, *row)) fail(c, 500, result.Error->message);
    return;
  }
  c.JSON(200, viewerReply(viewer, filesys::CurrentPDFStateRevision(row->ID)));
}

void handleAnnotationsSearch(http::Context& c) {
  const std::string tag(core::TrimSpace(c.req.Query("tag")));
  core::OrderedJson list = core::OrderedJson::array();
  // Moves the list into the reply, so each path may call it once only.
  auto answer = [&] {
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = true;
    body["annotations"] = std::move(list);
    c.JSON(200, body);
  };
  // A blank or trashed tag is answered with an empty list, not an error.
  if (tag.empty() || trash::IsTagTrashed(tag)) return answer();
  auto found = index::SearchAnnotationsByTag(tag);
  if (!found) return fail(c, 500, found.error().message);
  // Many annotations share a PDF: each catalogue row is looked up once.
  std::map<std::string, std::string, std::less<>> names;
  for (const PDFAnnotation& a : *found) {
    auto it = names.find(a.ResourceID);
    if (it == names.end()) {
      // A PDF whose row cannot be read gets an empty name, which is stored too, so three
      // annotations of one PDF cost one lookup either way.
      std::string name;
      if (auto r = index::GetResource(a.ResourceID)) name = r->OriginalName.empty() ? r->Name : r->OriginalName;
      it = names.emplace(a.ResourceID, std::move(name)).first;
    }
    list.push_back(searchResult(a, it->second));
  }
  answer();
}

}  // namespace tarnwick::api
