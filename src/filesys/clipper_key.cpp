#include "filesys/clipper_key.h"

#include <openssl/crypto.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time_format.h"
#include "filesys/data_dir.h"

namespace tarnwick::filesys {

namespace {

// Makers of keys take turns: two first requests racing would otherwise each make a key
// and answer it, and one of the two would never work.
std::mutex& keyMutex() {
  static std::mutex m;
  return m;
}

core::Result<ClipperKeyState> rotateLocked();

}  // namespace

std::filesystem::path ClipperKeyPath() { return DataDir() / "storage" / "clipper-key.json"; }

LoadedClipperKey LoadClipperKey() {
  LoadedClipperKey out;
  std::ifstream in(ClipperKeyPath(), std::ios::binary);
  if (!in) return out;
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = core::ParseJSON(buf.str());
  if (!j || !j->is_object()) return out;
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.state = ClipperKeyState{text("key"), text("createdAt"), text("updatedAt")};
  out.has_key = !out.state.Key.empty();
  // A file left readable by others by an earlier version is closed up on first read.
  std::error_code ec;
  const auto mode = std::filesystem::status(ClipperKeyPath(), ec).permissions();
  using std::filesystem::perms;
  if (!ec && (mode & (perms::group_all | perms::others_all)) != perms::none) {
    std::filesystem::permissions(ClipperKeyPath(), perms::owner_read | perms::owner_write, ec);
  }
  return out;
}

core::Result<ClipperKeyState> EnsureClipperKey() {
  if (LoadedClipperKey loaded = LoadClipperKey(); loaded.has_key) return loaded.state;
  std::lock_guard lock(keyMutex());
  if (LoadedClipperKey loaded = LoadClipperKey(); loaded.has_key) return loaded.state;
  return rotateLocked();
}

core::Result<ClipperKeyState> RotateClipperKey() {
  std::lock_guard lock(keyMutex());
  return rotateLocked();
}

namespace {

core::Result<ClipperKeyState> rotateLocked() {
  const std::string now = core::FormatRFC3339(core::Now());
  ClipperKeyState next;
  next.Key = core::GenerateID() + core::GenerateID() + core::GenerateID();
  const LoadedClipperKey old = LoadClipperKey();
  next.CreatedAt = old.has_key && !old.state.CreatedAt.empty() ? old.state.CreatedAt : now;
  next.UpdatedAt = now;

  core::OrderedJson j = core::OrderedJson::object();
  j["key"] = next.Key;
  j["createdAt"] = next.CreatedAt;
  j["updatedAt"] = next.UpdatedAt;
  const std::filesystem::path path = ClipperKeyPath();
  if (auto st = core::CreateDirectories(path.parent_path(), 0755); !st) return core::Fail(st.error());
  if (auto st = core::AtomicWriteFile(path, j.dump(2), 0600); !st) return core::Fail(st.error());
  return next;
}

}  // namespace

bool ClipperKeyEquals(std::string_view presented, std::string_view stored) {
  // The length of a key is no secret (every key has the same); its bytes are.
  if (presented.size() != stored.size()) return false;
  return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

}  // namespace tarnwick::filesys
