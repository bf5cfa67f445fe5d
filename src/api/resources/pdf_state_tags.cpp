#include "api/resources/pdf_state_tags.h"

#include <string>
#include <vector>

#include "api/resources/pdf_state_transaction.h"
#include "api/shell/workspace_events.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/event_bus.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"

namespace tarnwick::api {

namespace {

// The mutation's answer when no live annotation carries the tag: nothing is saved.
constexpr std::string_view kNothingToRename = "pdf_tag_nothing_to_rename";

// One PDF, under its state lock (held by the caller): the revision read here is the one
// the transaction checks, so the check always passes and no save of another writer falls
// between the listing and the save.
core::Result<bool> renamePDFStateTagsLocked(const core::Context& ctx, const std::string& id,
                                            std::string_view old_name, std::string_view new_name) {
  auto row = index::GetResource(id);
  if (!row) {
    if (!row.error().Has(core::kNotExist)) return core::Fail(row.error());
    // Rows left behind by a resource that is gone: no state is served for them.
    return index::RenamePDFAnnotationTagsInIndexLocked(id, old_name, new_name);
  }
  std::vector<std::string> renamed;
  auto result = applyPDFStateTransaction(
      ctx, filesys::CurrentPDFStateRevision(id),
      [&](PDFState& s) -> core::Status {
        if (s.Annotations) renamed = index::renamePDFAnnotationListTags(*s.Annotations, old_name, new_name);
        if (renamed.empty()) return core::Fail("no annotation carries the tag", std::string(kNothingToRename));
        return {};
      },
      *row);
  if (result.Error) {
    if (result.Error->Has(kNothingToRename)) return false;
    return core::Fail(*result.Error);
  }
  // What an annotation save leaves behind: the database rows marked, the clients told.
  std::vector<index::DatabaseEntityMark> marks = {{"", id, "pdf", "pdf-annotation-save"}};
  for (const std::string& a : renamed) marks.push_back({"", a, "annotation", "pdf-annotation-save"});
  (void)index::MarkDatabaseEntitiesDirty(marks);
  publish("relation-updated", id);
  return true;
}

}  // namespace

core::Status RenamePDFTagReferences(const core::Context& ctx, std::string_view old_name, std::string_view new_name) {
  auto indexed = index::RenamePDFAnnotationTagReferences(
      old_name, new_name, [&](const std::string& id) { return renamePDFStateTagsLocked(ctx, id, old_name, new_name); });
  if (!indexed) return core::Fail(indexed.error());
  if (auto files = filesys::RenamePDFStateTagReferences(old_name, new_name); !files) return core::Fail(files.error());
  return {};
}

}  // namespace tarnwick::api
