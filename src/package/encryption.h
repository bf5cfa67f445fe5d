// The encrypted package: a zip of "encryption.json" (the scheme and its parameters) and
// "payload.bin", the plain package's bytes in frames sealed one by one with AES-256-GCM
// under a key derived from the user's password with Argon2id. The package keeps no secret,
// only a salt new for every package.
//
// Both directions stream: one chunk is held at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "package/zip.h"

namespace tarnwick::package {

inline constexpr std::string_view kEncryptionEntry = "encryption.json";
inline constexpr std::string_view kPayloadEntry = "payload.bin";

struct workspacePackageEncryptionHeader {
  std::string Format;        // "format"
  int64_t Version = 0;       // "version"
  std::string KDF;           // "kdf"
  std::string Salt;          // "salt", standard Base64
  uint32_t Time = 0;         // "time"
  uint32_t MemoryKiB = 0;    // "memoryKiB"
  uint8_t Threads = 0;       // "threads"
  std::string AEAD;          // "aead"
  int64_t ChunkSize = 0;     // "chunkSize"
};

// What a writer puts in the header.
workspacePackageEncryptionHeader DefaultEncryptionHeader();

// The highest parameters a reader accepts from a package: anything above would make the
// reader reserve memory or time that a forged header chose.
inline constexpr uint32_t kMaxArgon2MemoryKiB = 1u << 20;  // 1 GiB
inline constexpr uint32_t kMaxArgon2Time = 10;
inline constexpr uint32_t kMaxArgon2Threads = 16;
inline constexpr int64_t kMaxEncryptionChunkSize = 64ll << 20;

// The 32-byte key: Argon2id (version 0x13) over the password's bytes as given.
core::Result<std::string> DeriveWorkspacePackageKey(std::string_view password, std::string_view salt,
                                                    uint32_t time, uint32_t memory_kib, uint32_t threads);

// Writes the encrypted package of the plain package file into an open descriptor.
core::Status writeEncryptedWorkspacePackage(int fd, const std::filesystem::path& plain_package,
                                            std::string_view password);
// Decrypts into a new temporary file ("vzq-workspace-decrypted-*.zip" in the system's
// temporary folder) and gives its path; the caller removes it. On failure nothing of the
// plaintext is left on disk.
core::Result<std::filesystem::path> decryptWorkspacePackage(const ZipReader& zip, std::string_view password);

}  // namespace tarnwick::package
