// The JSON side of resource history: the canonical form every recorded content is brought
// into, the looser comparable form that decides whether anything changed, the RFC 6902
// difference of two values (RFC 6901 pointers), the patch file that stores it, and the
// application of a patch file to an earlier content. Pure functions on values and bytes:
// no files, no counters, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

// Keys dropped at every depth of every content: they change on saves that change nothing
// a user would go back to (stamps, order keys, derived id lists and property buckets).
bool isHistoryVolatileField(std::string_view key);
// Keys dropped at every depth only when comparing, by resource type: node positions and
// view state of mind maps.
bool isHistoryLayoutField(std::string_view resource_type, std::string_view key);

// A top-level object with both "data" and "schemaVersion" stands for its "data".
core::Json unwrapHistoryEnvelope(core::Json value);
// New values without those keys; the input is not changed.
core::Json stripHistoryVolatileFields(const core::Json& value);
core::Json stripHistoryLayoutFields(std::string_view resource_type, const core::Json& value);

// The canonical value of a parsed content, in place: envelope unwrapped, volatile keys
// dropped. Its indented encoding is the canonical form.
void canonicalizeHistoryValue(core::Json& value);
// True when the resource type drops layout keys in its comparable form.
bool hasHistoryLayoutFields(std::string_view resource_type);

// The canonical form: envelope unwrapped, volatile keys dropped, keys in byte order,
// two-space indent, no trailing newline. Blank bytes give an empty result.
core::Result<std::string> canonicalHistoryJSON(const core::Json& value);
core::Result<std::string> canonicalHistoryJSON(const core::OrderedJson& value);
core::Result<std::string> canonicalHistoryJSONFromBytes(std::string_view bytes);
// The canonical form without the resource type's layout keys as well.
core::Result<std::string> canonicalHistoryComparableJSON(std::string_view resource_type,
                                                         const core::Json& value);
core::Result<std::string> canonicalHistoryComparableJSONFromBytes(std::string_view resource_type,
                                                                  std::string_view bytes);

// One RFC 6902 operation: "add", "remove" or "replace". A "remove" carries no value.
struct JSONPatchOperation {
  std::string Op;
  std::string Path;
  std::optional<core::Json> Value;

  bool operator==(const JSONPatchOperation&) const = default;
};
core::OrderedJson JSONPatchOperationToJSON(const JSONPatchOperation& op);

// The content of a patch entry file.
struct ResourcePatchFile {
  int Version = 1;
  std::string ResourceID;
  std::string ResourceType;
  int64_t BaseHistoryRevision = 0;
  int64_t TargetHistoryRevision = 0;
  int64_t BaseRevision = 0;    // left out when 0
  int64_t TargetRevision = 0;  // left out when 0
  std::string CreatedAt;
  std::vector<JSONPatchOperation> Ops;  // written as null when empty
};
core::OrderedJson ResourcePatchFileToJSON(const ResourcePatchFile& f);
core::Result<ResourcePatchFile> ParseResourcePatchFile(std::string_view bytes);

// "~" -> "~0", then "/" -> "~1"; and back ("~1" -> "/", then "~0" -> "~").
std::string escapeJSONPointer(std::string_view key);
std::string unescapeJSONPointer(std::string_view token);

// The operations that turn `old_value` into `new_value` below `pointer`, depth first;
// array removals come from the highest index down so that they apply in order.
std::vector<JSONPatchOperation> diffJSON(std::string_view pointer, const core::Json& old_value,
                                         const core::Json& new_value);

// A whole patch file from old to new content; blank old content gives one "add" of the
// whole new value at the empty pointer.
core::Result<std::string> buildPatchPayload(std::string_view resource_type,
                                            std::string_view resource_id,
                                            int64_t base_history_revision,
                                            int64_t target_history_revision,
                                            std::string_view created_at,
                                            std::string_view old_content,
                                            std::string_view new_content);

// The same from values already parsed; a null `old_value` stands for blank old content.
core::Result<std::string> buildPatchPayloadFromValues(std::string_view resource_type,
                                                      std::string_view resource_id,
                                                      int64_t base_history_revision,
                                                      int64_t target_history_revision,
                                                      std::string_view created_at,
                                                      const core::Json* old_value,
                                                      const core::Json& new_value);

// The same from operations already found (as diffJSON gives them).
core::Result<std::string> buildPatchPayloadFromOps(std::string_view resource_type,
                                                   std::string_view resource_id,
                                                   int64_t base_history_revision,
                                                   int64_t target_history_revision,
                                                   std::string_view created_at,
                                                   std::vector<JSONPatchOperation> ops);

// Applies every operation of the patch file to the base content; the indented result, or
// the first error (nothing partial).
core::Result<std::string> applyPatchPayload(std::string_view base_content,
                                            std::string_view patch_file);

// The same on a parsed document, in place: a chain of patches is applied without
// re-encoding the document between them. On an error the document is left part-changed.
core::Status applyPatchPayloadTo(core::Json& document, std::string_view patch_file);
// The same with the patch file already parsed.
core::Status applyResourcePatchFileTo(core::Json& document, const ResourcePatchFile& patch);

// One operation on `document`, in place. `value` is needed by every op but "remove".
core::Status applyJSONPatchOperation(core::Json& document, std::string_view op,
                                     std::string_view pointer,
                                     const std::optional<core::Json>& value);
core::Status applyJSONPatchAt(core::Json& target, std::span<const std::string> tokens,
                              std::string_view op, std::string_view pointer,
                              const std::optional<core::Json>& value);
// A decimal index from 0 to `max_index`; "-" and other texts are refused.
core::Result<int64_t> parseJSONPatchArrayIndex(std::string_view token, int64_t max_index);

}  // namespace tarnwick::filesys
