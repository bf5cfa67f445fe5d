// The on-disk places of the page image cache: one folder per PDF under cache/pdf, named
// after the PDF's content hash, with one render folder per page, size, rotation and
// renderer. Plain functions over strings and numbers; nothing here deletes files.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::pdfcache {

// The six values that name one render folder.
struct RenderKey {
  std::string PDFHash;
  int Page = 0;
  int Width = 0;
  int DPI = 0;
  int Rotation = 0;
  std::string RendererVersion;
};

// <data directory, trimmed; "data" when blank>/cache
std::filesystem::path CacheDir();
// CacheDir()/pdf
std::filesystem::path Root();
std::filesystem::path ResourceDir(std::string_view hash);
std::filesystem::path PageRenderDir(std::string_view hash, int page, int width, int dpi, int rotation,
                                    std::string_view renderer_version);
std::filesystem::path PageRenderDir(const RenderKey& key);
// The render folder's "page" plus the extension (".bin" when blank, "." added when missing).
std::filesystem::path PageImagePath(const RenderKey& key, std::string_view ext);
std::filesystem::path PageImageMetaPath(const RenderKey& key);
std::filesystem::path TileDir(const RenderKey& key);
std::filesystem::path IndexDir(std::string_view hash);

// The PDF's folder with pages, thumbs, text/native, text/ocr, outline and index.
core::Status EnsureResourceDirs(std::string_view hash);
// EnsureResourceDirs, then the render folder and its tiles.
core::Status EnsurePageRenderDirs(const RenderKey& key);

// Two-space indented JSON through the one atomic write (a reader never sees half a file).
core::Status WriteJSONAtomic(const std::filesystem::path& path, const core::OrderedJson& value);

// A path segment from outside text: trimmed, "_" when blank, and every "/", "\", ":" and
// ".." (scanned left to right, not overlapping) made "_".
std::string SafeSegment(std::string_view text);
std::string normalizeExt(std::string_view ext);
// The first text that is not blank, trimmed; empty when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace tarnwick::pdfcache
