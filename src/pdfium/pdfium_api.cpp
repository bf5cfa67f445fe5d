/*
 * Finds the PDFium shared library, loads it at run time and fills one process-wide table of
 * function pointers. LoadPdfium runs LoadOnce a single time; that takes a path from
 * PdfiumLibraryPath, opens it, binds each name in the table and then initialises the library. A
 * failure at any of these steps becomes an error value that later calls receive again. Callers
 * reach PDFium through the returned table, so LoadPdfium has to succeed before any of its
 * functions is used.
 */
#include "pdfium/pdfium_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/process.h"

#ifndef TARNWICK_PDFIUM_SOURCE_LIBRARY
#define TARNWICK_PDFIUM_SOURCE_LIBRARY ""
#endif

namespace tarnwick::pdfium {

namespace fs = std::filesystem;

namespace {

// Relative, so it is found only when joined to a directory; PdfiumLibraryPath joins it to the
// working directory.
constexpr const char* kNpmLibrary =
    "third_party/pdfium/node_modules/@craftlions/pdfium-rs-linux-x64-gnu/libpdfium.so";

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so the search can go on to the next candidate.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// F is deduced from the table's slot, so the symbol is cast to exactly the type declared there;
// dlsym cannot check that the declaration matches the library. A missing name is added to the list
// rather than stopping, so one failure reports them all.
template <class F>
bool Bind(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

core::Result<const PdfiumApi*> LoadOnce() {
  auto path = PdfiumLibraryPath();
  if (!path) return core::Fail(path.error());
  // RTLD_NOW makes unresolved functions fail here and not in the middle of a call; RTLD_LOCAL
  // keeps the library's symbols out of the lookups of libraries loaded later.
  void* lib = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return core::Fail("load pdfium library " + path->string() + ": " + (why ? why : "unknown error"));
  }
  // Static because callers keep the returned pointer. On success the library is left open, which
  // keeps the bound addresses valid.
  static PdfiumApi api;
  std::string missing;
// One name serves as both the symbol string and the table member, so the two cannot drift apart. A
// function added to PdfiumApi needs a line here too, or its pointer stays null.
#define TW_BIND(name) Bind(lib, #name, api.name, missing)
  TW_BIND(FPDF_InitLibrary);
  TW_BIND(FPDF_GetLastError);
  TW_BIND(FPDF_LoadCustomDocument);
  TW_BIND(FPDF_LoadMemDocument);
  TW_BIND(FPDF_CloseDocument);
  TW_BIND(FPDF_GetPageCount);
  TW_BIND(FPDF_LoadPage);
  TW_BIND(FPDF_ClosePage);
  TW_BIND(FPDF_GetPageWidth);
  TW_BIND(FPDF_GetPageHeight);
  TW_BIND(FPDFBookmark_GetFirstChild);
  TW_BIND(FPDFBookmark_GetNextSibling);
  TW_BIND(FPDFBookmark_GetTitle);
  TW_BIND(FPDFBookmark_GetDest);
  TW_BIND(FPDFBookmark_GetAction);
  TW_BIND(FPDFAction_GetDest);
  TW_BIND(FPDFDest_GetDestPageIndex);
  TW_BIND(FPDFText_LoadPage);
  TW_BIND(FPDFText_ClosePage);
  TW_BIND(FPDFText_CountChars);
  TW_BIND(FPDFText_GetUnicode);
  TW_BIND(FPDFText_GetCharBox);
  TW_BIND(FPDFText_GetCharAngle);
  TW_BIND(FPDFText_GetFontSize);
  TW_BIND(FPDFText_GetFontInfo);
  TW_BIND(FPDFText_GetFontWeight);
  TW_BIND(FPDFText_GetMatrix);
  TW_BIND(FPDFText_GetFillColor);
  TW_BIND(FPDFText_IsGenerated);
  TW_BIND(FPDFText_GetLooseCharBox);
  TW_BIND(FPDFPage_GetRotation);
  TW_BIND(FPDFPage_HasTransparency);
  TW_BIND(FPDFBitmap_CreateEx);
  TW_BIND(FPDFBitmap_FillRect);
  TW_BIND(FPDFBitmap_Destroy);
  TW_BIND(FPDF_RenderPageBitmap);
  TW_BIND(FPDFPage_CountObjects);
  TW_BIND(FPDFPage_GetObject);
  TW_BIND(FPDFPageObj_GetType);
  TW_BIND(FPDFPageObj_GetBounds);
  TW_BIND(FPDFImageObj_GetImagePixelSize);
  TW_BIND(FPDFFormObj_CountObjects);
  TW_BIND(FPDFFormObj_GetObject);
  TW_BIND(FPDFPage_GetAnnotCount);
  TW_BIND(FPDFPage_GetAnnot);
  TW_BIND(FPDFAnnot_GetRect);
  TW_BIND(FPDFPage_CloseAnnot);
  TW_BIND(FPDF_CreateNewDocument);
  TW_BIND(FPDFPage_New);
  TW_BIND(FPDFPage_SetRotation);
  TW_BIND(FPDFPageObj_NewTextObj);
  TW_BIND(FPDFText_SetText);
  TW_BIND(FPDFPageObj_Transform);
  TW_BIND(FPDFPageObj_SetFillColor);
  TW_BIND(FPDFPageObj_CreateNewRect);
  TW_BIND(FPDFPath_SetDrawMode);
  TW_BIND(FPDFPage_InsertObject);
  TW_BIND(FPDFPage_GenerateContent);
  TW_BIND(FPDF_SaveAsCopy);
#undef TW_BIND
  if (!missing.empty()) {
    ::dlclose(lib);
    return core::Fail("pdfium library " + path->string() + " lacks " + missing);
  }
  api.FPDF_InitLibrary();
  return &api;
}

}  // namespace

core::Result<fs::path> PdfiumLibraryPath() {
  // An empty variable counts as unset. One that names no regular file is an error, with no fall
  // back to the other places, so a mistyped override is noticed.
  if (const char* env = std::getenv("TARNWICK_PDFIUM_LIBRARY"); env && *env) {
    if (IsFile(env)) return fs::path(env);
    return core::Fail(std::string("pdfium library not found: ") + env, std::string(core::kNotExist));
  }
  std::vector<fs::path> candidates;
  if (auto exe = core::ExecutablePath()) candidates.push_back(exe->parent_path() / "libpdfium.so");
  candidates.push_back(fs::current_path() / kNpmLibrary);
  if (*TARNWICK_PDFIUM_SOURCE_LIBRARY) candidates.emplace_back(TARNWICK_PDFIUM_SOURCE_LIBRARY);
  for (const auto& c : candidates) {
    if (IsFile(c)) return c;
  }
  return core::Fail("pdfium library not found (run scripts/setup or set TARNWICK_PDFIUM_LIBRARY)",
                    std::string(core::kNotExist));
}

core::Result<const PdfiumApi*> LoadPdfium() {
  static std::once_flag once;
  // The failure is only a starting value that LoadOnce's result replaces. Errors are kept as well:
  // correcting the environment later has no effect in this process. If LoadOnce throws, the once
  // flag stays unset and the next call tries again.
  static core::Result<const PdfiumApi*> result = core::Fail("pdfium not loaded");
  std::call_once(once, [] { result = LoadOnce(); });
  return result;
}

std::string PdfiumErrorText(unsigned long code) {
  switch (code) {
    case 0: return "success";
    case 2: return "file not found or could not be opened";
    case 3: return "file not in pdf format or corrupted";
    case 4: return "password required or incorrect password";
    case 5: return "unsupported security scheme";
    case 6: return "page not found or content error";
    default: return "unknown error";
  }
}

}  // namespace tarnwick::pdfium
