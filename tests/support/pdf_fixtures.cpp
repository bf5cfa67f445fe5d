/*
 * Builds small PDF documents in memory, by two routes. One goes through PDFium's editing calls and
 * saves into a string; the other writes the objects as text and has `assemble` add the
 * cross-reference table and trailer. ScannedPage joins them: it prints a page with the first
 * route, renders it to grey pixels, and returns a page description for the second, with that
 * picture and optionally an invisible text layer. The PDFium calls run under one mutex that does
 * not recurse, so a function holding it must not call MakePDF.
 */
#include "support/pdf_fixtures.h"

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/unicode.h"
#include "pdfium/engine_process.h"
#include "pdfium/pdfium_api.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

using namespace pdfium;

namespace {

// The write callback receives only the base pointer. Deriving from the PDFium struct lets it cast
// back and reach the output string, which must outlive the save.
struct StringWriter : FPDF_FILEWRITE {
  std::string* out;
};

// PDFium may deliver the file in many blocks, so each is appended. A return of 0 would make the
// save fail.
int writeBlock(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  static_cast<StringWriter*>(self)->out->append(static_cast<const char*>(data), size);
  return 1;
}

// The result ends in a zero unit because FPDFText_SetText takes a pointer without a length.
std::vector<unsigned short> utf16(const std::string& s) {
  std::vector<unsigned short> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = core::DecodeRune(s, i, &len);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of 0.
    i += len ? len : 1;
    if (c >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600, whose
      // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(c));
    }
  }
  out.push_back(0);
  return out;
}

// Writes a PDF literal string. Parentheses and backslashes are escaped because they delimit and
// escape such strings: a(b) becomes (a\(b\)). Other bytes pass through unchanged.
std::string literal(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + ")";
}

// Objects numbered from 1 (objs[n - 1]), with the cross-reference table and trailer.
std::string assemble(const std::vector<std::string>& objs, int catalog) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // The table needs the byte position where each object starts, so it is noted before the object
    // is appended. The header takes 9 bytes, which puts object 1 at 0000000009.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 heads the free list, hence one entry more than there are objects. Each entry must be
  // exactly 20 bytes long, and the space before the newline makes up the last of them.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (std::size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, catalog, xref);
  return out;
}

// PDFium is not thread-safe: every use here holds this.
std::mutex& pdfiumMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string MakePDF(const std::vector<PageSpec>& pages) {
  std::lock_guard lock(pdfiumMutex());
  auto loaded = LoadPdfium();
  if (!loaded) throw std::runtime_error(loaded.error().text());
  const PdfiumApi& api = **loaded;
  FPDF_DOCUMENT doc = api.FPDF_CreateNewDocument();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageSpec& spec = pages[i];
    FPDF_PAGE page = api.FPDFPage_New(doc, static_cast<int>(i), spec.width, spec.height);
    // PDFium counts this rotation in quarter turns, whereas RawPage's `rotate` is written to the
    // file in degrees.
    if (spec.rotate) api.FPDFPage_SetRotation(page, spec.rotate);
    for (const auto& run : spec.runs) {
      FPDF_PAGEOBJECT obj = api.FPDFPageObj_NewTextObj(doc, run.font.c_str(), run.size);
      auto text = utf16(run.text);
      api.FPDFText_SetText(obj, text.data());
      api.FPDFPageObj_SetFillColor(obj, run.r, run.g, run.b, run.a);
      // Whole-number tables keep quarter turns exact, where computed sines and cosines would leave
      // tiny remainders in the matrix. One turn gives cosine 0 and sine 1, a quarter turn
      // counterclockwise.
      static constexpr int kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
      // The remainder of a negative number is negative in C++, so 4 is added before the second
      // remainder: -1 becomes 3, and 5 becomes 1.
      const int t = ((run.turns % 4) + 4) % 4;
      api.FPDFPageObj_Transform(obj, run.scale * kCos[t], run.scale * kSin[t], -run.scale * kSin[t],
                                run.scale * kCos[t], run.x, run.y);
      // The page owns the text object from here on, so it is not destroyed separately.
      api.FPDFPage_InsertObject(page, obj);
    }
    // Writes the inserted objects into the page's content stream; without this call the saved page
    // would lack them.
    api.FPDFPage_GenerateContent(page);
    api.FPDF_ClosePage(page);
  }
  std::string out;
  StringWriter w{};
  w.version = 1;
  w.WriteBlock = writeBlock;
  w.out = &out;
  // The result is kept so that the document is closed before a failure throws.
  const bool ok = api.FPDF_SaveAsCopy(doc, &w, 0);
  api.FPDF_CloseDocument(doc);
  if (!ok) throw std::runtime_error("pdfium could not save the test document");
  return out;
}

std::string MakeOutlinePDF(int pages, const std::vector<Bookmark>& marks, bool transparent) {
  std::vector<std::string> objs;  // object n is objs[n - 1]
  // Hands out an object number with an empty body to be filled in later, because objects refer to
  // others that are not written yet. Bodies are stored by index, since a later reservation may
  // move the vector's elements.
  auto reserve = [&] {
    objs.emplace_back();
    return static_cast<int>(objs.size());
  };
  const int catalog = reserve(), page_tree = reserve(), outlines = reserve();
  std::vector<int> page_ids;
  for (int i = 0; i < pages; ++i) page_ids.push_back(reserve());
  std::string kids;
  int content = 0;
  if (transparent) {
    // One content stream serves all pages; each page refers to the same object.
    content = reserve();
    const std::string ops = "q /GS0 gs 0 0 1 rg 100 100 200 200 re f Q";
    objs[content - 1] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", ops.size(), ops);
  }
  for (int id : page_ids) {
    kids += fmt::format("{} 0 R ", id);
    std::string extra;
    if (transparent) {
      extra = fmt::format(" /Group << /S /Transparency /CS /DeviceRGB >> /Contents {} 0 R"
                          " /Resources << /ExtGState << /GS0 << /ca 0.5 /BM /Darken >> >> >>", content);
    }
    objs[id - 1] = fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792]{} >>", page_tree, extra);
  }
  objs[catalog - 1] = fmt::format("<< /Type /Catalog /Pages {} 0 R /Outlines {} 0 R >>", page_tree, outlines);
  objs[page_tree - 1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  // A page index in range becomes a reference to that page's object, any other a bare number. With
  // 3 pages and no transparency the pages are objects 4 to 6, so 0 gives "4 0 R" while 7 gives
  // "7". This lets a test make bookmarks that point at no existing page.
  auto target = [&](int page) {
    return page >= 0 && page < pages ? fmt::format("{} 0 R", page_ids[page]) : fmt::format("{}", page);
  };
  // Lays out one level of siblings under `parent`; the first and last ids.
  std::function<std::pair<int, int>(const std::vector<Bookmark>&, int)> level =
      [&](const std::vector<Bookmark>& list, int parent) -> std::pair<int, int> {
    std::vector<int> ids;
    // All siblings get their numbers first, because /Next names one whose body is not written yet.
    // Children are numbered during the recursion: with one plain page and two bookmarks, the
    // bookmarks are 5 and 6 and a child of the first is 7.
    for (std::size_t i = 0; i < list.size(); ++i) ids.push_back(reserve());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Bookmark& m = list[i];
      std::string o = fmt::format("<< /Title {} /Parent {} 0 R", literal(m.title), parent);
      if (i > 0) o += fmt::format(" /Prev {} 0 R", ids[i - 1]);
      if (i + 1 < list.size()) o += fmt::format(" /Next {} 0 R", ids[i + 1]);
      if (!m.kids.empty()) {
        auto [first, last] = level(m.kids, ids[i]);
        o += fmt::format(" /First {} 0 R /Last {} 0 R /Count {}", first, last, m.kids.size());
      }
      // A bookmark whose `how` is neither of these two values gets no target at all.
      if (m.how == "dest") o += fmt::format(" /Dest [{} /Fit]", target(m.page));
      if (m.how == "action") o += fmt::format(" /A << /S /GoTo /D [{} /Fit] >>", target(m.page));
      objs[ids[i] - 1] = o + " >>";
    }
    return {ids.empty() ? 0 : ids.front(), ids.empty() ? 0 : ids.back()};
  };
  auto [first, last] = level(marks, outlines);
  // An empty outline must not name first and last items, since `level` returns 0 for both and
  // object 0 is never a real object.
  objs[outlines - 1] = marks.empty() ? std::string("<< /Type /Outlines /Count 0 >>")
                                     : fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>",
                                                   first, last, marks.size());
  return assemble(objs, catalog);
}

namespace {

// The length is taken from the data itself and leaves out the line break before "endstream".
std::string stream(const std::string& dict, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
}

}  // namespace

std::string MakeRawPDF(const std::vector<RawPage>& pages) {
  std::vector<std::string> objs;
  auto add = [&](std::string body) {
    objs.push_back(std::move(body));
    return static_cast<int>(objs.size());
  };
  // The catalog and page tree take numbers 1 and 2 as blanks and are filled in last, once the
  // pages are known. Everything else is added after the objects it refers to, except that pages
  // name the tree as their parent.
  const int catalog = add(""), tree = add("");
  auto wrap = [](const std::string& entries) { return entries.empty() ? entries : " /Resources << " + entries + " >>"; };
  // "/XObject << /Name n 0 R … >>" with each XObject an object of its own.
  std::function<std::string(const std::vector<std::pair<std::string, XObject>>&)> resources =
      [&](const std::vector<std::pair<std::string, XObject>>& list) -> std::string {
    if (list.empty()) return {};
    std::string d = "/XObject << ";
    for (const auto& [name, x] : list) {
      std::string body;
      if (x.form) {
        // The nested resources are built first, so a form's inner XObjects get lower numbers than
        // the form. The very wide box keeps ordinary content from being clipped.
        body = stream("/Type /XObject /Subtype /Form /BBox [-10000 -10000 10000 10000]" + wrap(resources(x.xobjects)),
                      x.content);
      } else {
        // One byte per pixel with no padding between rows, so given pixels must number exactly w *
        // h. Without any, the image is a uniform mid grey: 3 by 2 gives six bytes of 0x80.
        body = stream(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                                  "/BitsPerComponent 8",
                                  x.w, x.h),
                      x.pixels.empty() ? std::string(static_cast<std::size_t>(x.w) * x.h, '\x80') : x.pixels);
      }
      d += fmt::format("/{} {} 0 R ", name, add(std::move(body)));
    }
    return d + ">>";
  };
  std::string kids;
  for (const auto& p : pages) {
    const int content = add(stream("", p.content));
    std::string annots;
    for (const auto& a : p.annots) {
      annots += fmt::format("{} 0 R ", add(fmt::format("<< /Type /Annot /Subtype /Square /Rect [{} {} {} {}] >>", a[0],
                                                       a[1], a[2], a[3])));
    }
    std::string res = resources(p.xobjects);
    // Fonts are added to the same entries as the XObjects, so that the page ends up with a single
    // /Resources dictionary.
    if (!p.fonts.empty()) {
      res += " /Font << ";
      for (const auto& [name, font] : p.fonts) {
        res += fmt::format("/{} << /Type /Font /Subtype /Type1 /BaseFont /{} >> ", name, font);
      }
      res += ">>";
    }
    res = wrap(res);
    std::string extra = annots.empty() ? "" : " /Annots [" + annots + "]";
    if (p.rotate) extra += fmt::format(" /Rotate {}", p.rotate);
    const int page = add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R{}{} >>",
                                     tree, p.width, p.height, content, res, extra));
    kids += fmt::format("{} 0 R ", page);
  }
  objs[catalog - 1] = fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree);
  objs[tree - 1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return assemble(objs, catalog);
}

namespace {

// The page drawn in grey, rows from the top, `ppp` pixels to a point.
std::string greyPixels(const PageSpec& page, int ppp) {
  // MakePDF takes the same mutex, so it has to return before the lock below; the other order would
  // deadlock.
  const std::string pdf = MakePDF({page});
  std::lock_guard lock(pdfiumMutex());
  const PdfiumApi& api = **LoadPdfium();
  // PDFium reads from these bytes for as long as the document is open, so `pdf` must outlive it.
  FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument(pdf.data(), static_cast<int>(pdf.size()), nullptr);
  if (!doc) throw std::runtime_error("pdfium could not read the printed page");
  FPDF_PAGE p = api.FPDF_LoadPage(doc, 0);
  // Fractions of a pixel are cut off. ScannedPage repeats this calculation to index the result, so
  // the two must stay the same.
  const int w = static_cast<int>(page.width * ppp), h = static_cast<int>(page.height * ppp);
  std::vector<unsigned char> bgra(static_cast<std::size_t>(w) * h * 4);
  // The bitmap draws straight into `bgra`, which therefore remains valid after the bitmap is
  // destroyed.
  FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(w, h, kBitmapBGRA, bgra.data(), w * 4);
  // The buffer starts as transparent black, and the page paints no paper of its own, so white has
  // to be laid down first.
  api.FPDFBitmap_FillRect(bitmap, 0, 0, w, h, 0xFFFFFFFFul);
  api.FPDF_RenderPageBitmap(bitmap, p, 0, 0, w, h, 0, 0);
  api.FPDFBitmap_Destroy(bitmap);
  api.FPDF_ClosePage(p);
  api.FPDF_CloseDocument(doc);
  std::string grey(static_cast<std::size_t>(w) * h, '\0');
  for (std::size_t i = 0; i < grey.size(); ++i) {
    // A plain average of the three colours, leaving out alpha: pure red comes out as 255 / 3 = 85.
    grey[i] = static_cast<char>((bgra[i * 4] + bgra[i * 4 + 1] + bgra[i * 4 + 2]) / 3);
  }
  return grey;
}

}  // namespace

// The picture is stored turned the opposite way, so that a viewer applying `rotate` shows the
// print upright. `rotate` is in degrees, and values other than 90, 180 and 270 are mapped as if
// the page were not turned.
RawPage ScannedPage(const PageSpec& printed, int ppp, int rotate, bool text_layer) {
  const bool sideways = rotate == 90 || rotate == 270;
  // The stored (unrotated) page; `shown` maps a point of it to the page as shown.
  const double W = sideways ? printed.height : printed.width, H = sideways ? printed.width : printed.height;
  // Points are measured from the bottom left. For a 612 by 792 print turned by 90, the stored page
  // is 792 by 612, and its corner (0, 0) appears at (0, 792), the top left.
  auto shown = [&](double u, double v) -> std::pair<double, double> {
    if (rotate == 90) return {v, W - u};
    if (rotate == 180) return {W - u, H - v};
    if (rotate == 270) return {H - v, u};
    return {u, v};
  };
  // The inverse of `shown`: in the same example (0, 792) goes back to (792 - 792, 0) = (0, 0). A
  // change to one mapping needs the matching change in the other.
  auto stored = [&](double x, double y) -> std::pair<double, double> {
    if (rotate == 90) return {W - y, x};
    if (rotate == 180) return {W - x, H - y};
    if (rotate == 270) return {y, H - x};
    return {x, y};
  };
  const std::string print = greyPixels(printed, ppp);
  const int pw = static_cast<int>(printed.width * ppp), ph = static_cast<int>(printed.height * ppp);
  XObject scan = ImageXObject(static_cast<int>(W * ppp), static_cast<int>(H * ppp));
  scan.pixels.resize(static_cast<std::size_t>(scan.w) * scan.h);
  for (int j = 0; j < scan.h; ++j) {
    for (int i = 0; i < scan.w; ++i) {
      // Each stored pixel takes the printed pixel under its centre.
      const auto [x, y] = shown((i + 0.5) / ppp, H - (j + 0.5) / ppp);
      // The clamps keep a point on the far edge inside the print when a fractional page size was
      // cut to whole pixels.
      const int px = std::clamp(static_cast<int>(x * ppp), 0, pw - 1);
      // Pixel rows run from the top while page coordinates run from the bottom, hence the
      // subtraction.
      const int py = std::clamp(static_cast<int>((printed.height - y) * ppp), 0, ph - 1);
      scan.pixels[static_cast<std::size_t>(j) * scan.w + i] = print[static_cast<std::size_t>(py) * pw + px];
    }
  }
  RawPage page;
  page.width = W;
  page.height = H;
  page.rotate = rotate;
  // An image fills the unit square, so this matrix stretches it over the whole stored page.
  page.content = fmt::format("q {} 0 0 {} 0 0 cm /Scan Do Q\n", W, H);
  page.xobjects = {{"Scan", std::move(scan)}};
  if (!text_layer) return page;
  for (const TextRun& run : printed.runs) {
    // Each run gets a font entry of its own, F0, F1 and so on, even when two runs use the same
    // font.
    const std::string name = fmt::format("F{}", page.fonts.size());
    page.fonts.push_back({name, run.font});
    // The run's direction and its up on the stored page.
    const auto [u, v] = stored(run.x, run.y);
    // Mapping points one unit to the right and one unit up, then subtracting the origin, gives the
    // two axes of the text matrix. At 90 degrees right becomes (0, 1) and up becomes (-1, 0), so
    // the text follows the turned picture.
    const auto [ax, ay] = stored(run.x + 1, run.y);
    const auto [bx, by] = stored(run.x, run.y + 1);
    // Rendering mode 3 draws nothing: the words can be extracted and searched, but only the
    // picture is seen.
    page.content += fmt::format("BT 3 Tr /{} {} Tf {} {} {} {} {} {} Tm {} Tj ET\n", name, run.size,
                                (ax - u) * run.scale, (ay - v) * run.scale, (bx - u) * run.scale,
                                (by - v) * run.scale, u, v, literal(run.text));
  }
  return page;
}

// Returns the path so that a test can write the file and pass it on in one expression.
std::filesystem::path WritePDF(const std::filesystem::path& p, const std::string& bytes) {
  WriteFile(p, bytes);
  return p;
}

// The path follows TARNWICK_BUILD_DIR, or the current directory when that is unset.
void UseBuiltEngine() { SetEngineExecutableForTest(BuildPath("tarnwick-backend")); }

}  // namespace tarnwick::testing
