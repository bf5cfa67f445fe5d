#include "api/ocr/ocr.h"

#include "api/ai/speech.h"

namespace tarnwick::api {

core::Result<std::string> decodeOCRImage(std::string_view image) {
  return decodeBase64Payload(image, kMaxOCRImageBytes, "image");
}

}  // namespace tarnwick::api
