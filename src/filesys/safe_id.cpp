/*
 * Decides which ids may become file or folder names. Document, block and resource ids share one
 * rule from the model; notebook ids must also miss a fixed table of folder names.
 */
#include "filesys/safe_id.h"

#include <array>

#include "model/safe_id.h"

namespace tarnwick::filesys {

namespace {

// Changes A to Z only and consults no locale, so the comparison gives the same answer on every
// machine.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Folders of the data directory that are not notebooks.
constexpr std::array<std::string_view, 16> kReservedFolders = {
    "storage", "indexes", "notes", "history",  "tags",      "assets",    "resources", "pdf",
    "pdfs",    "trash",   "cache", "logs",     "settings",  "pdf-ocr",   "pdf-cache", "pdf-index"};

}  // namespace

bool IsSafeDocumentID(std::string_view id) { return model::IsSafeID(id); }

bool IsSafeBlockID(std::string_view id) { return model::IsSafeID(id); }

bool IsSafeResourceID(std::string_view id) { return model::IsSafeID(id); }

bool IsReservedDataFolderName(std::string_view name) {
  for (std::string_view r : kReservedFolders) {
    if (equalFoldASCII(r, name)) return true;
  }
  return false;
}

bool IsSafeNotebookID(std::string_view id) {
  // "Trash" matches the id pattern but is refused here, because the table comparison ignores case.
  return IsSafeDocumentID(id) && !IsReservedDataFolderName(id);
}

}  // namespace tarnwick::filesys
