#include "filesys/pdf_state/pdf_state.h"

#include "core/unicode.h"
#include "filesys/data_dir.h"

namespace tarnwick::filesys {

namespace {

// The last element of the trimmed id, with "/" and "\" both separating.
std::string baseName(std::string_view id) {
  std::string_view s = core::TrimSpace(id);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  const auto pos = s.find_last_of("/\\");
  if (pos != std::string_view::npos) s.remove_prefix(pos + 1);
  if (s.empty() || s == "." || s == "..") return ".invalid";
  return std::string(s);
}

}  // namespace

core::Result<PDFState> LoadPDFState(std::string_view) {
  return core::Fail("pdf state store is not available", std::string(kUnimplemented));
}

core::Status SavePDFCoreState(const PDFState&) {
  return core::Fail("pdf state store is not available", std::string(kUnimplemented));
}

std::filesystem::path PDFRuntimeDir(std::string_view resource_id) {
  return DataDir() / "pdfs" / baseName(resource_id);
}

std::filesystem::path PDFMindmapStatePath(std::string_view resource_id) {
  return PDFRuntimeDir(resource_id) / "mindmap.json";
}

std::filesystem::path PDFOutlineStatePath(std::string_view resource_id) {
  return PDFRuntimeDir(resource_id) / "outline.json";
}

std::filesystem::path PDFPropertiesStatePath(std::string_view resource_id) {
  return PDFRuntimeDir(resource_id) / "properties.json";
}

std::filesystem::path PDFStatePath(std::string_view resource_id) {
  return DataDir() / "pdf" / (baseName(resource_id) + ".json");
}

}  // namespace tarnwick::filesys
