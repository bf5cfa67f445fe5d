// The catalogue records of PDF mind maps: one "mindmaps" row per mind-map layer of a PDF.
// Creating keeps one record per PDF and layer; concurrent creations can still insert two,
// and every read merges them (dedupeMindmaps). Same connection rules as the resource
// catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::index {

struct Mindmap {
  std::string ID;
  std::string Name;
  std::string ResourceID;  // the PDF
  std::string LayerID;     // may be empty
  int64_t NodeCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// In field order; "layerId", "createdAt" and "updatedAt" only when non-empty.
core::OrderedJson ToJSON(const Mindmap& m);
Mindmap MindmapFromJSON(const core::Json& j);

// Reuses (renamed) the newest record of the same PDF and layer; otherwise inserts one with
// "mindmap-" + a generated id when the id is empty and "思维导图" for a blank name.
core::Result<Mindmap> CreateMindmap(Mindmap m);
// One PDF's records by creation; every record by update, newest first. Both de-duplicated.
core::Result<std::vector<Mindmap>> ListMindmaps(std::string_view resource_id);
core::Result<std::vector<Mindmap>> ListAllMindmaps();
// Sets the name ("思维导图" when blank) and the node count (a negative one as 0) where given,
// stamps the update time and reads the record back (code kNotExist for an unknown id).
core::Result<Mindmap> UpdateMindmap(std::string_view id, std::optional<std::string> name,
                                    std::optional<int64_t> node_count);
// The same, after `check` passed on the record as stored, on the same connection with
// nothing written between the two; the new update time is later than the record's
// revision (mindmapRevision). A failed check writes nothing and is returned.
using MindmapCheck = std::function<core::Status(const Mindmap&)>;
core::Result<Mindmap> UpdateMindmapChecked(std::string_view id, const MindmapCheck& check,
                                           std::optional<std::string> name, std::optional<int64_t> node_count);
// The record's update time, else its creation time, trimmed: what an edit names as its base.
std::string mindmapRevision(const Mindmap& m);
core::Status DeleteMindmap(std::string_view id);
// The record of exactly that id, read by its key (layer id trimmed as the lists give it);
// "mindmap not found" (code kNotExist) when there is none.
core::Result<Mindmap> findEntityPDFMindmap(std::string_view id);

// One record per (PDF, layer), at the place of the first; a later one replaces it only
// when its update time (else creation time) is greater as text. Layer ids come out trimmed.
std::vector<Mindmap> dedupeMindmaps(std::vector<Mindmap> list);

}  // namespace tarnwick::index
