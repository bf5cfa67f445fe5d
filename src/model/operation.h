// One block operation of a transaction. The per-block store reads the ids an operation
// names to find the blocks a transaction touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::model {

struct Operation {
  std::string OpID;
  std::string ActorID;
  std::string DocID;
  std::string TargetID;
  int64_t BaseRevision = 0;
  int64_t Timestamp = 0;
  std::string Type;
  core::Json Payload;  // object, or null when absent
  std::string Action;
  std::string ID;
  std::string ParentID;
  std::string PreviousID;
  std::string NextID;
  std::string Data;
  std::optional<model::Block> Block;
  core::Json Attrs;       // object, or null when absent
  model::Properties Properties;
  std::string Path;
};

}  // namespace tarnwick::model
