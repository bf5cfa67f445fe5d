/*
 * Turns calls on an already opened PDFium document into plain values: bookmarks, character tables,
 * object lists and encoded page images. A caller first gets a LoadedPage, whose constructor
 * captures size and rotation, and hands it to the readers and to DrawPage. The readers pass each
 * box they get through ShowBox, so their coordinates match the image that DrawPage makes. Object
 * lists also have a JSON form, and its encoder and decoder must agree on the position of each
 * value. PDFium handles opened here are closed here, while the document handle stays the caller's.
 */
#include "pdfium/engine_ops.h"

#include <sys/mman.h>

#include <cmath>
#include <csetjmp>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>
#include <png.h>
#include <turbojpeg.h>

#include "core/unicode.h"
#include "pdfium/rules.h"

namespace tarnwick::pdfium {

namespace {

std::string lastError(const PdfiumApi& api) { return PdfiumErrorText(api.FPDF_GetLastError()); }

// Converts by code unit and stops at the first zero unit, so a terminator counted in `bytes` never
// reaches the result. A surrogate pair is joined into one code point: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. An odd last byte is ignored.
std::string fromUTF16LE(const unsigned char* p, std::size_t bytes) {
  std::string out;
  const std::size_t n = bytes / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = p[2 * i] | (p[2 * i + 1] << 8);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    // A surrogate still here had no partner. It has no valid UTF-8 form, so U+FFFD takes its place
    // and the text after it is kept.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    core::AppendRune(out, c);
  }
  return out;
}

// Anonymous pages for the bitmap: given back to the system as soon as the draw is done,
// whatever the allocator would keep.
struct PixelBuffer {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  explicit PixelBuffer(std::size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null. It is mapped to nullptr so that
    // callers can test `data` and the destructor knows there is nothing to unmap.
    data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~PixelBuffer() {
    if (data) ::munmap(data, size);
  }
};

// libpng hands over the output in pieces. The io pointer is the std::string that EncodePNG
// registered, and each piece is appended to it.
void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Takes over the page handle, which the destructor closes. The double modulo brings a negative
// rotation into 0..3 as well: -1 % 4 is -1, and (-1 + 4) % 4 is 3.
LoadedPage::LoadedPage(const PdfiumApi& api, FPDF_PAGE page, int index)
    : api_(api), page_(page), index_(index), width_(api.FPDF_GetPageWidth(page)),
      height_(api.FPDF_GetPageHeight(page)), quarter_turns_(((api.FPDFPage_GetRotation(page) % 4) + 4) % 4) {}

// Turns two opposite corners and rebuilds the box from them. Example: an unrotated 200 x 300 page
// with one quarter turn is shown as 300 x 200, so w0 is 200 and h0 is 300. The box 10, 20, 50, 60
// (left, bottom, right, top) has corners that go to (20, 190) and (60, 150), which gives 20, 150,
// 60, 190.
void LoadedPage::ShowBox(double& left, double& bottom, double& right, double& top) const {
  if (quarter_turns_ == 0) return;
  // The unrotated page's size: a quarter turn swaps the shown width and height.
  const double w0 = quarter_turns_ == 2 ? width_ : height_;
  const double h0 = quarter_turns_ == 2 ? height_ : width_;
  auto show = [&](double x, double y) -> std::pair<double, double> {
    switch (quarter_turns_) {
      case 1: return {y, w0 - x};
      case 2: return {w0 - x, h0 - y};
      default: return {h0 - y, x};
    }
  };
  const auto [x1, y1] = show(left, bottom);
  const auto [x2, y2] = show(right, top);
  // After a turn the old lower left corner may lie above or to the right of the other one, so the
  // edges are sorted again to keep left <= right and bottom <= top.
  left = std::min(x1, x2);
  right = std::max(x1, x2);
  bottom = std::min(y1, y2);
  top = std::max(y1, y2);
}

LoadedPage::~LoadedPage() { api_.FPDF_ClosePage(page_); }

core::Result<std::unique_ptr<LoadedPage>> LoadedPage::Load(const PdfiumApi& api, FPDF_DOCUMENT doc, int index) {
  FPDF_PAGE page = api.FPDF_LoadPage(doc, index);
  // Indexes are zero-based throughout, while messages show the page number counted from 1. The
  // error text is fetched before any other PDFium call could replace it.
  if (!page) return core::Fail(fmt::format("load page {}: {}", index + 1, lastError(api)));
  return std::unique_ptr<LoadedPage>(new LoadedPage(api, page, index));
}

std::vector<RawBookmark> ReadBookmarks(const PdfiumApi& api, FPDF_DOCUMENT doc) {
  std::vector<RawBookmark> out;
  // Shared by all levels, so a bookmark reached a second time, as a sibling or as a child, ends
  // that chain. This is what makes the walk finish on a cyclic tree.
  std::unordered_set<FPDF_BOOKMARK> seen;
  // Explicit stack of (bookmark, depth): deep trees cost no native stack.
  std::vector<std::pair<FPDF_BOOKMARK, int>> stack;
  auto pushSiblings = [&](FPDF_BOOKMARK first, int depth) {
    std::vector<FPDF_BOOKMARK> level;
    for (FPDF_BOOKMARK b = first; b && seen.insert(b).second; b = api.FPDFBookmark_GetNextSibling(doc, b)) {
      level.push_back(b);
    }
    // Pushed in reverse so that the first sibling is popped first. With siblings A and B the stack
    // holds B, A; A is popped, its children go on top of B, and the output is A, A's children, B.
    for (auto it = level.rbegin(); it != level.rend(); ++it) stack.emplace_back(*it, depth);
  };
  pushSiblings(api.FPDFBookmark_GetFirstChild(doc, nullptr), 1);
  std::vector<unsigned char> buf;
  while (!stack.empty()) {
    auto [b, depth] = stack.back();
    stack.pop_back();
    RawBookmark item;
    item.Level = depth;
    // The first call only asks for the size in bytes, the second fills the buffer. A title of 16
    // MiB or more is not read: the entry is still listed, with an empty title, and its children
    // are still visited.
    const unsigned long need = api.FPDFBookmark_GetTitle(b, nullptr, 0);
    if (need > 0 && need < (16u << 20)) {
      buf.assign(need, 0);
      api.FPDFBookmark_GetTitle(b, buf.data(), need);
      item.Title = fromUTF16LE(buf.data(), need);
    }
    FPDF_DEST dest = api.FPDFBookmark_GetDest(doc, b);
    // A bookmark may carry its target directly or through an action. With neither, PageIndex stays
    // unset, which differs from pointing at page 0.
    if (!dest) {
      if (FPDF_ACTION action = api.FPDFBookmark_GetAction(b)) dest = api.FPDFAction_GetDest(doc, action);
    }
    if (dest) item.PageIndex = api.FPDFDest_GetDestPageIndex(doc, dest);
    out.push_back(std::move(item));
    pushSiblings(api.FPDFBookmark_GetFirstChild(doc, b), depth + 1);
  }
  return out;
}

core::Result<CharTable> ReadPageChars(const PdfiumApi& api, const LoadedPage& page, int w, int h) {
  const int index = page.index();
  const double pw = page.width(), ph = page.height();
  FPDF_TEXTPAGE text = api.FPDFText_LoadPage(page.page());
  if (!text) return core::Fail(fmt::format("load text of page {}: {}", index + 1, lastError(api)));
  // Closes the text page on every way out, including the early return for a negative count below.
  struct Closer {
    const PdfiumApi& api;
    FPDF_TEXTPAGE t;
    ~Closer() { api.FPDFText_ClosePage(t); }
  } closer{api, text};
  const int count = api.FPDFText_CountChars(text);
  if (count < 0) return core::Fail(fmt::format("count characters of page {}", index + 1));
  CharTable table;
  // The same fit and the same division as in DrawPage, so that boxes scaled by this ratio line up
  // with an image drawn for the same w and h. A page without width keeps the ratio 0.
  if (pw > 0) table.ratio = fitPageIntoPixels(pw, ph, w, h).first / pw;
  table.chars.resize(static_cast<std::size_t>(count));
  std::unordered_map<std::string, uint32_t> fonts;
  std::vector<char> name(256);
  for (int i = 0; i < count; ++i) {
    engine::CharWire& c = table.chars[static_cast<std::size_t>(i)];
    c.code_point = api.FPDFText_GetUnicode(text, i);
    // The flag tells a reader whether the box fields mean anything, since a failed query leaves
    // the flag clear. Mind the order: PDFium fills left, right, bottom, top, while ShowBox takes
    // left, bottom, right, top.
    if (api.FPDFText_GetCharBox(text, i, &c.left, &c.right, &c.bottom, &c.top)) {
      c.flags |= engine::kCharHasBox;
      page.ShowBox(c.left, c.bottom, c.right, c.top);
    }
    FS_RECTF loose{};
    if (api.FPDFText_GetLooseCharBox(text, i, &loose)) {
      c.flags |= engine::kCharHasLooseBox;
      c.loose_left = loose.left;
      c.loose_right = loose.right;
      c.loose_bottom = loose.bottom;
      c.loose_top = loose.top;
      page.ShowBox(c.loose_left, c.loose_bottom, c.loose_right, c.loose_top);
    }
    c.angle = api.FPDFText_GetCharAngle(text, i);
    int font_flags = 0;
    unsigned long need = api.FPDFText_GetFontInfo(text, i, name.data(), name.size(), &font_flags);
    // The call returns the length it needs even when the buffer is too small, so one retry after
    // growing is enough. The buffer keeps its new size for the characters that follow.
    if (need > name.size()) {
      name.resize(need);
      need = api.FPDFText_GetFontInfo(text, i, name.data(), name.size(), &font_flags);
    }
    if (need > 0) {
      c.flags |= engine::kCharHasFont;
      c.font_size = api.FPDFText_GetFontSize(text, i);
      c.weight = api.FPDFText_GetFontWeight(text, i);
      // `need` counts the terminator, so the name is cut at the first zero byte, and the search
      // never goes past the buffer.
      std::string n(name.data(), strnlen(name.data(), std::min<std::size_t>(need, name.size())));
      // Each distinct name is stored once, and characters refer to it by offset and length because
      // the names are joined without separators. If "Arial" comes first it gets offset 0 and
      // length 5, and a following "Times" gets offset 5. The offset has to be taken before the
      // name is appended.
      auto [it, fresh] = fonts.emplace(n, static_cast<uint32_t>(table.font_names.size()));
      if (fresh) table.font_names += n;
      c.font_offset = it->second;
      c.font_length = static_cast<uint32_t>(n.size());
      FS_MATRIX m{};
      if (api.FPDFText_GetMatrix(text, i, &m)) {
        c.flags |= engine::kCharHasMatrix;
        c.matrix_c = m.c;
        c.matrix_d = m.d;
      }
    }
    // A character the engine generated (a space, a line break) has no colour of its
    // own; its failing query leaves only that character without one.
    if (api.FPDFText_GetFillColor(text, i, &c.r, &c.g, &c.b, &c.a)) c.flags |= engine::kCharHasColor;
    if (api.FPDFText_IsGenerated(text, i) == 1) c.flags |= engine::kCharGenerated;
  }
  return table;
}

namespace {

// Appends the object and then its children, depth first. Each record's Children counts only the
// direct children that were appended, and ObjectWalk relies on this count to find where a subtree
// ends.
void walkObject(const PdfiumApi& api, const LoadedPage& page, FPDF_PAGEOBJECT obj, int index, int depth,
                std::vector<RawPageObject>& out) {
  RawPageObject o;
  o.Type = api.FPDFPageObj_GetType(obj);
  o.Index = index;
  float l = 0, b = 0, r = 0, t = 0;
  if (api.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) {
    o.HasBounds = true;
    o.Left = l;
    o.Bottom = b;
    o.Right = r;
    o.Top = t;
    page.ShowBox(o.Left, o.Bottom, o.Right, o.Top);
  }
  if (o.Type == kPageObjImage) {
    // Widened before the multiplication: 70000 x 70000 is 4,900,000,000, more than 32 bits hold.
    unsigned int w = 0, h = 0;
    if (api.FPDFImageObj_GetImagePixelSize(obj, &w, &h)) o.Pixels = static_cast<int64_t>(w) * h;
  }
  // A position, not a reference: the recursive calls append to `out` and may move its storage, so
  // the record is looked up again when the child count is known.
  const std::size_t at = out.size();
  out.push_back(o);
  // A form without bounds is listed but not entered, so its Children must stay at the default and
  // no child records may follow it.
  if (o.Type != kPageObjForm || !o.HasBounds) return;
  const int n = api.FPDFFormObj_CountObjects(obj);
  if (n < 0) return;
  int children = 0;
  // Bounds the recursion on deeply nested forms. A form at the limit itself is still recorded,
  // with 0 children.
  if (depth + 1 <= kMaxFormDepth) {
    for (int i = 0; i < n; ++i) {
      FPDF_PAGEOBJECT child = api.FPDFFormObj_GetObject(obj, static_cast<unsigned long>(i));
      // A child that cannot be fetched is neither listed nor counted. The others keep their
      // original index, so indexes can have gaps.
      if (!child) continue;
      walkObject(api, page, child, i, depth + 1, out);
      ++children;
    }
  }
  out[at].Children = children;
}

}  // namespace

core::Result<RawPageObjects> ReadPageObjects(const PdfiumApi& api, const LoadedPage& page) {
  RawPageObjects raw;
  raw.Width = page.width();
  raw.Height = page.height();
  raw.ObjectCount = api.FPDFPage_CountObjects(page.page());
  if (raw.ObjectCount < 0) return core::Fail(fmt::format("count objects of page {}", page.index() + 1));
  for (int i = 0; i < raw.ObjectCount; ++i) {
    if (FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page.page(), i)) walkObject(api, page, obj, i, 0, raw.Objects);
  }
  // A count of zero or below simply skips the loop, so annotations can be missing without failing
  // the whole read.
  const int annots = api.FPDFPage_GetAnnotCount(page.page());
  for (int i = 0; i < annots; ++i) {
    FPDF_ANNOTATION a = api.FPDFPage_GetAnnot(page.page(), i);
    if (!a) continue;
    FS_RECTF rect{};
    if (api.FPDFAnnot_GetRect(a, &rect)) {
      double l = rect.left, b = rect.bottom, r = rect.right, t = rect.top;
      page.ShowBox(l, b, r, t);
      raw.Annotations.push_back({l, b, r, t});
    }
    // Runs whether or not the rectangle could be read, because each annotation handle obtained
    // above must be closed.
    api.FPDFPage_CloseAnnot(a);
  }
  return raw;
}

// Each object becomes an array of nine values without keys, and each annotation an array of four,
// which keeps long lists short. DecodePageObjects reads them by position, so a change of order or
// number must be made in both.
std::string EncodePageObjects(const RawPageObjects& raw) {
  core::Json objs = core::Json::array();
  for (const auto& o : raw.Objects) {
    objs.push_back({o.Type, o.Index, o.HasBounds, o.Left, o.Bottom, o.Right, o.Top, o.Pixels, o.Children});
  }
  core::Json annots = core::Json::array();
  for (const auto& a : raw.Annotations) annots.push_back({a.Left, a.Bottom, a.Right, a.Top});
  core::Json j = {{"pageCount", raw.PageCount}, {"width", raw.Width},   {"height", raw.Height},
                  {"objectCount", raw.ObjectCount}, {"objects", std::move(objs)}, {"annotations", std::move(annots)}};
  return j.dump();
}

core::Result<RawPageObjects> DecodePageObjects(std::string_view payload) {
  // With exceptions switched off, malformed text yields a discarded value. That is not an object
  // either, so one test covers both cases.
  auto j = core::Json::parse(payload, nullptr, false);
  if (!j.is_object()) return core::Fail("pdf engine sent a bad object list");
  try {
    RawPageObjects raw;
    raw.PageCount = j.value("pageCount", 0);
    raw.Width = j.value("width", 0.0);
    raw.Height = j.value("height", 0.0);
    raw.ObjectCount = j.value("objectCount", 0);
    for (const auto& o : j.value("objects", core::Json::array())) {
      // The size is checked before indexing because reading past the end of a const JSON array is
      // undefined, not an exception.
      if (!o.is_array() || o.size() != 9) return core::Fail("pdf engine sent a bad object list");
      RawPageObject r;
      r.Type = o[0].get<int>();
      r.Index = o[1].get<int>();
      r.HasBounds = o[2].get<bool>();
      r.Left = o[3].get<double>();
      r.Bottom = o[4].get<double>();
      r.Right = o[5].get<double>();
      r.Top = o[6].get<double>();
      r.Pixels = o[7].get<int64_t>();
      r.Children = o[8].get<int>();
      raw.Objects.push_back(r);
    }
    for (const auto& a : j.value("annotations", core::Json::array())) {
      if (!a.is_array() || a.size() != 4) return core::Fail("pdf engine sent a bad object list");
      raw.Annotations.push_back({a[0].get<double>(), a[1].get<double>(), a[2].get<double>(), a[3].get<double>()});
    }
    return raw;
  } catch (const std::exception&) {
    // A value of the wrong type, such as a string for a coordinate, throws inside the block and
    // ends here, so no half-filled list is returned. Missing top-level keys do not throw; they
    // take their defaults.
    return core::Fail("pdf engine sent a bad object list");
  }
}

// Takes four bytes per pixel and ignores the fourth, so transparency has to be settled before the
// call. The encoder allocates the output itself, which is why it is copied into a string and
// released with tjFree.
core::Result<std::string> EncodeJPEG(const unsigned char* rgbx, int w, int h, int stride, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return core::Fail("start jpeg encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgbx, w, stride, h, TJPF_RGBX, &out, &size, TJSAMP_420, quality, 0);
  std::string bytes;
  // The message is copied while the handle still exists, because it must not be read from the
  // handle after tjDestroy.
  std::string err = rc != 0 ? std::string(tjGetErrorStr2(tj)) : std::string();
  if (rc == 0) bytes.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) return core::Fail("encode jpeg: " + err);
  return bytes;
}

core::Result<std::string> EncodePNG(const unsigned char* rgb, int w, int h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return core::Fail("start png encoder");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports an error by jumping back to this point, so a failure in any of the calls below
  // lands in this branch as well, which frees both structs.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return core::Fail("encode png");
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding, three bytes per pixel. The cast comes first so that the
  // offset is computed in size_t and not in int.
  for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rgb + static_cast<std::size_t>(y) * w * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

core::Result<RenderedPage> DrawPage(const PdfiumApi& api, const LoadedPage& page, int w, int h) {
  const double pw = page.width(), ph = page.height();
  const auto [fw, fh] = fitPageIntoPixels(pw, ph, w, h);
  // Rounded up so that a fractional edge still gets a pixel, and at least 1 so that a very thin
  // page stays drawable: 595.2 gives 596, and 0 gives 1.
  const int bw = std::max(1, static_cast<int>(std::ceil(fw)));
  const int bh = std::max(1, static_cast<int>(std::ceil(fh)));
  const int stride = bw * 4;
  PixelBuffer pixels(static_cast<std::size_t>(stride) * bh);
  if (!pixels.data) return core::Fail(fmt::format("no memory for a {}x{} page", bw, bh));
  // The bitmap draws straight into `pixels` and does not own that memory, so the buffer must
  // outlive it. Destroying the bitmap later leaves the pixels in place for the encoders.
  FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(bw, bh, kBitmapBGRA, pixels.data, stride);
  if (!bitmap) return core::Fail(fmt::format("create {}x{} bitmap", bw, bh));
  const bool transparent = api.FPDFPage_HasTransparency(page.page()) != 0;
  api.FPDFBitmap_FillRect(bitmap, 0, 0, bw, bh, transparent ? 0x00000000ul : 0xFFFFFFFFul);
  // The reversed byte order puts red first in memory, which is what both the RGBX encoder and the
  // blending loop below expect.
  api.FPDF_RenderPageBitmap(bitmap, page.page(), 0, 0, bw, bh, 0, kRenderReverseByteOrder);
  api.FPDFBitmap_Destroy(bitmap);

  RenderedPage out;
  out.Width = bw;
  out.Height = bh;
  // Uses the fitted width before rounding up, so the ratio is the true scale of the page and not
  // that of the enlarged bitmap.
  out.PointToPixelRatio = pw > 0 ? fw / pw : 0;
  if (transparent) {
    // Over opaque white: transparent areas come out white, nothing stays see-through.
    std::string rgb(static_cast<std::size_t>(bw) * bh * 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(rgb.data());
    const unsigned char* src = pixels.data;
    for (std::size_t i = 0, n = static_cast<std::size_t>(bw) * bh; i < n; ++i, src += 4, dst += 3) {
      // Blends each channel over white, and the 127 makes the division round to nearest. Black at
      // alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127; alpha 0 gives 255, and alpha 255 leaves
      // the channel unchanged.
      const unsigned a = src[3];
      for (int k = 0; k < 3; ++k) dst[k] = static_cast<unsigned char>((src[k] * a + 255u * (255u - a) + 127u) / 255u);
    }
    auto png = EncodePNG(reinterpret_cast<const unsigned char*>(rgb.data()), bw, bh);
    if (!png) return core::Fail(png.error());
    out.ContentType = "image/png";
    out.Bytes = std::move(*png);
  } else {
    // The bitmap was filled with opaque white before drawing, so the fourth byte carries nothing
    // and the pixels can go to the encoder without a copy.
    auto jpeg = EncodeJPEG(pixels.data, bw, bh, stride, 92);
    if (!jpeg) return core::Fail(jpeg.error());
    out.ContentType = "image/jpeg";
    out.Bytes = std::move(*jpeg);
  }
  return out;
}

}  // namespace tarnwick::pdfium
