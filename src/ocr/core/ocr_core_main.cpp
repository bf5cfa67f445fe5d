// The OCR core of this platform: reads one image with tesseract and prints the text
// lines it found as one JSON line, {"blocks": [{"text", "confidence", "box"}]}, with
// boxes as the four corners in image pixels.
//
//   ocr-core --image <path> --lang <language> --json
//
// Language "en"/"eng" reads English only; anything else ("ch" by default) reads
// simplified Chinese and English.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

std::string tesseractLanguages(std::string lang) {
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lang == "en" || lang == "eng" || lang == "english") return "eng";
  return "chi_sim+eng";
}

bool isHan(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// The code point starting at s[i] (UTF-8), and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
  if (b < 0x80) return {b, 1};
  if ((b >> 5) == 6) return {((b & 0x1F) << 6) | cont(1), 2};
  if ((b >> 4) == 14) return {((b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The line trimmed, with the blanks the recogniser puts between Chinese characters taken
// out (Chinese is written without them); blanks elsewhere stay.
std::string tidyLine(std::string_view text) {
  std::string out;
  char32_t last = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = decode(text, i);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank && !(isHan(last) && isHan(c))) out += ' ';
    pending_blank = false;
    out.append(text.substr(i, n));
    last = c;
    i += n;
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: ocr-core --image <path> [--lang <language>] --json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The recogniser's OpenMP threads spin while they wait for each other; on a busy machine
  // (several OCR workers, other programs) that turns seconds into minutes. One thread
  // each: the runtime reads its limit from the environment as it loads, so start again
  // with the limit set.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
  }
  std::string image, lang = "ch";
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--image" && i + 1 < argc) image = argv[++i];
    else if (a == "--lang" && i + 1 < argc) lang = argv[++i];
    else if (a == "--json") json = true;
    else return usage();
  }
  if (image.empty() || !json) return usage();

  setMsgSeverity(L_SEVERITY_NONE);
  Pix* pix = pixRead(image.c_str());
  if (!pix) {
    std::fprintf(stderr, "ocr-core: cannot read image %s\n", image.c_str());
    return 1;
  }
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, tesseractLanguages(lang).c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    std::fprintf(stderr, "ocr-core: cannot load the language data for %s\n", lang.c_str());
    pixDestroy(&pix);
    return 1;
  }
  // Its progress notes would only fill the runner's error texts.
  api.SetVariable("debug_file", "/dev/null");
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pix);
  // Page images come rendered at about this resolution; telling it spares the guess.
  api.SetSourceResolution(300);
  if (api.Recognize(nullptr) != 0) {
    std::fprintf(stderr, "ocr-core: recognition failed\n");
    pixDestroy(&pix);
    return 1;
  }
  nlohmann::json blocks = nlohmann::json::array();
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      const std::string text = tidyLine(raw.get());
      if (text.empty()) continue;
      int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) continue;
      blocks.push_back({{"text", text},
                        {"confidence", it->Confidence(tesseract::RIL_TEXTLINE) / 100.0},
                        {"box", {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}}});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.End();
  pixDestroy(&pix);
  std::printf("%s\n", nlohmann::json{{"blocks", blocks}}.dump().c_str());
  return 0;
}
