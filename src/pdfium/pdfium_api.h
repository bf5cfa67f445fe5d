// Our declarations of the PDFium C functions this backend calls, loaded from the shared
// library at run time. Handles are opaque; the two callback records are laid out as the
// library's documented ABI expects. Only what the engine, its tests and its benchmark
// use is declared.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tarnwick::pdfium {

using FPDF_DOCUMENT = struct fpdf_document_opaque*;
using FPDF_PAGE = struct fpdf_page_opaque*;
using FPDF_TEXTPAGE = struct fpdf_textpage_opaque*;
using FPDF_BITMAP = struct fpdf_bitmap_opaque*;
using FPDF_BOOKMARK = struct fpdf_bookmark_opaque*;
using FPDF_DEST = struct fpdf_dest_opaque*;
using FPDF_ACTION = struct fpdf_action_opaque*;
using FPDF_PAGEOBJECT = struct fpdf_pageobject_opaque*;
using FPDF_ANNOTATION = struct fpdf_annotation_opaque*;
using FPDF_BOOL = int;

// The reader the library pulls document bytes through.
struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
  void* m_Param;
};

// The writer a save pushes bytes through (version 1).
struct FPDF_FILEWRITE {
  int version;
  int (*WriteBlock)(FPDF_FILEWRITE* self, const void* data, unsigned long size);
};

struct FS_MATRIX {
  float a, b, c, d, e, f;
};

// A rectangle in page space, in the field order the library documents.
struct FS_RECTF {
  float left, top, right, bottom;
};

// Page object types as the library numbers them.
inline constexpr int kPageObjText = 1;
inline constexpr int kPageObjPath = 2;
inline constexpr int kPageObjImage = 3;
inline constexpr int kPageObjShading = 4;
inline constexpr int kPageObjForm = 5;

inline constexpr int kBitmapBGRA = 4;
inline constexpr int kRenderReverseByteOrder = 0x10;  // bytes in red, green, blue, alpha order

struct PdfiumApi {
  void (*FPDF_InitLibrary)();
  unsigned long (*FPDF_GetLastError)();
  FPDF_DOCUMENT (*FPDF_LoadCustomDocument)(FPDF_FILEACCESS*, const char* password);
  FPDF_DOCUMENT (*FPDF_LoadMemDocument)(const void* data, int size, const char* password);
  void (*FPDF_CloseDocument)(FPDF_DOCUMENT);
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT);
  FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT, int index);
  void (*FPDF_ClosePage)(FPDF_PAGE);
  double (*FPDF_GetPageWidth)(FPDF_PAGE);
  double (*FPDF_GetPageHeight)(FPDF_PAGE);

  FPDF_BOOKMARK (*FPDFBookmark_GetFirstChild)(FPDF_DOCUMENT, FPDF_BOOKMARK);
  FPDF_BOOKMARK (*FPDFBookmark_GetNextSibling)(FPDF_DOCUMENT, FPDF_BOOKMARK);
  unsigned long (*FPDFBookmark_GetTitle)(FPDF_BOOKMARK, void* buffer, unsigned long buflen);
  FPDF_DEST (*FPDFBookmark_GetDest)(FPDF_DOCUMENT, FPDF_BOOKMARK);
  FPDF_ACTION (*FPDFBookmark_GetAction)(FPDF_BOOKMARK);
  FPDF_DEST (*FPDFAction_GetDest)(FPDF_DOCUMENT, FPDF_ACTION);
  int (*FPDFDest_GetDestPageIndex)(FPDF_DOCUMENT, FPDF_DEST);

  FPDF_TEXTPAGE (*FPDFText_LoadPage)(FPDF_PAGE);
  void (*FPDFText_ClosePage)(FPDF_TEXTPAGE);
  int (*FPDFText_CountChars)(FPDF_TEXTPAGE);
  unsigned int (*FPDFText_GetUnicode)(FPDF_TEXTPAGE, int index);
  FPDF_BOOL (*FPDFText_GetCharBox)(FPDF_TEXTPAGE, int index, double* left, double* right,
                                   double* bottom, double* top);
  float (*FPDFText_GetCharAngle)(FPDF_TEXTPAGE, int index);
  double (*FPDFText_GetFontSize)(FPDF_TEXTPAGE, int index);
  unsigned long (*FPDFText_GetFontInfo)(FPDF_TEXTPAGE, int index, void* buffer,
                                        unsigned long buflen, int* flags);
  int (*FPDFText_GetFontWeight)(FPDF_TEXTPAGE, int index);
  FPDF_BOOL (*FPDFText_GetMatrix)(FPDF_TEXTPAGE, int index, FS_MATRIX* matrix);
  FPDF_BOOL (*FPDFText_GetFillColor)(FPDF_TEXTPAGE, int index, unsigned int* r, unsigned int* g,
                                     unsigned int* b, unsigned int* a);
  int (*FPDFText_IsGenerated)(FPDF_TEXTPAGE, int index);
  // The box of the character's advance and the font's ascent and descent.
  FPDF_BOOL (*FPDFText_GetLooseCharBox)(FPDF_TEXTPAGE, int index, FS_RECTF* rect);
  // Quarter turns clockwise (0..3) the page is shown at.
  int (*FPDFPage_GetRotation)(FPDF_PAGE);

  FPDF_BOOL (*FPDFPage_HasTransparency)(FPDF_PAGE);
  FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
  FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP, int left, int top, int width, int height,
                                   unsigned long color);
  void (*FPDFBitmap_Destroy)(FPDF_BITMAP);
  void (*FPDF_RenderPageBitmap)(FPDF_BITMAP, FPDF_PAGE, int start_x, int start_y, int size_x,
                                int size_y, int rotate, int flags);

  // The page's object tree and annotation rectangles, for page analysis.
  int (*FPDFPage_CountObjects)(FPDF_PAGE);
  FPDF_PAGEOBJECT (*FPDFPage_GetObject)(FPDF_PAGE, int index);
  int (*FPDFPageObj_GetType)(FPDF_PAGEOBJECT);
  FPDF_BOOL (*FPDFPageObj_GetBounds)(FPDF_PAGEOBJECT, float* left, float* bottom, float* right, float* top);
  FPDF_BOOL (*FPDFImageObj_GetImagePixelSize)(FPDF_PAGEOBJECT, unsigned int* width, unsigned int* height);
  int (*FPDFFormObj_CountObjects)(FPDF_PAGEOBJECT);
  FPDF_PAGEOBJECT (*FPDFFormObj_GetObject)(FPDF_PAGEOBJECT, unsigned long index);
  int (*FPDFPage_GetAnnotCount)(FPDF_PAGE);
  FPDF_ANNOTATION (*FPDFPage_GetAnnot)(FPDF_PAGE, int index);
  FPDF_BOOL (*FPDFAnnot_GetRect)(FPDF_ANNOTATION, FS_RECTF* rect);
  void (*FPDFPage_CloseAnnot)(FPDF_ANNOTATION);

  // Document creation, for tests and benchmarks that make their own PDFs.
  FPDF_DOCUMENT (*FPDF_CreateNewDocument)();
  FPDF_PAGE (*FPDFPage_New)(FPDF_DOCUMENT, int index, double width, double height);
  void (*FPDFPage_SetRotation)(FPDF_PAGE, int rotate);
  FPDF_PAGEOBJECT (*FPDFPageObj_NewTextObj)(FPDF_DOCUMENT, const char* font, float size);
  FPDF_BOOL (*FPDFText_SetText)(FPDF_PAGEOBJECT, const unsigned short* utf16);
  void (*FPDFPageObj_Transform)(FPDF_PAGEOBJECT, double a, double b, double c, double d, double e,
                                double f);
  FPDF_BOOL (*FPDFPageObj_SetFillColor)(FPDF_PAGEOBJECT, unsigned int r, unsigned int g,
                                        unsigned int b, unsigned int a);
  FPDF_PAGEOBJECT (*FPDFPageObj_CreateNewRect)(float x, float y, float w, float h);
  FPDF_BOOL (*FPDFPath_SetDrawMode)(FPDF_PAGEOBJECT, int fill_mode, FPDF_BOOL stroke);
  void (*FPDFPage_InsertObject)(FPDF_PAGE, FPDF_PAGEOBJECT);
  FPDF_BOOL (*FPDFPage_GenerateContent)(FPDF_PAGE);
  FPDF_BOOL (*FPDF_SaveAsCopy)(FPDF_DOCUMENT, FPDF_FILEWRITE*, unsigned long flags);
};

// Where the library is looked for: TARNWICK_PDFIUM_LIBRARY when set, else "libpdfium.so"
// beside the executable, else the pinned npm package under third_party/pdfium of the
// working directory and of the source tree this binary was built from.
core::Result<std::filesystem::path> PdfiumLibraryPath();

// Loads the library once per process (later calls give the same table or the same error)
// and initialises it. Not thread-safe beyond the first call: PDFium itself is not.
core::Result<const PdfiumApi*> LoadPdfium();

// "unknown error", "file not found", … for FPDF_GetLastError's codes.
std::string PdfiumErrorText(unsigned long code);

}  // namespace tarnwick::pdfium
