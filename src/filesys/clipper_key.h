// The web-clipper key: a random token stored in "storage/clipper-key.json" that browser
// extensions present on every protocol request. The file is a secret and is written
// readable by its owner only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::filesys {

struct ClipperKeyState {
  std::string Key;
  std::string CreatedAt;  // when the first key was made
  std::string UpdatedAt;  // when the current key was made
};

std::filesystem::path ClipperKeyPath();

// The stored state; `has_key` is false for a missing, unreadable or unparsable file and
// for an empty "key".
struct LoadedClipperKey {
  ClipperKeyState state;
  bool has_key = false;
};
LoadedClipperKey LoadClipperKey();
// The stored key, made first when there is none.
core::Result<ClipperKeyState> EnsureClipperKey();
// A new key; "createdAt" is kept from a stored key.
core::Result<ClipperKeyState> RotateClipperKey();

// Equality that takes the same time whatever the first differing byte.
bool ClipperKeyEquals(std::string_view presented, std::string_view stored);

}  // namespace tarnwick::filesys
