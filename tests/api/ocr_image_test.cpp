// The image payload of the OCR routes.
#include <gtest/gtest.h>

#include "api/ocr/ocr.h"
#include "core/base64.h"

namespace tarnwick::api {
namespace {

// Runs decodeOCRImage over a table of inputs and then on both sides of its size limit.
TEST(OCRImageTest, Decode) {
  const std::string b64 = core::Base64Encode("jpeg bytes");
  // A data URL needs the ";base64" mark, and one with nothing after the comma counts as a missing
  // image, not as bad base64.
  struct Case {
    std::string in;
    std::string want;  // the bytes, or the error
    bool ok;
  } cases[] = {
      {" " + b64 + " ", "jpeg bytes", true},
      {"data:image/jpeg;base64," + b64, "jpeg bytes", true},
      {"data:image/jpeg," + b64, "invalid base64 image", false},
      {"", "image is required", false},
      {"data:image/png;base64,", "image is required", false},
      {"%%%", "invalid base64 image", false},
  };
  for (const auto& c : cases) {
    auto got = decodeOCRImage(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.in;
  }
  // The limit applies to decoded bytes and is inclusive: 20 * 1024 * 1024 = 20971520 pass, one
  // more is refused.
  EXPECT_TRUE(decodeOCRImage(core::Base64Encode(std::string(kMaxOCRImageBytes, 'a'))));
  EXPECT_EQ(decodeOCRImage(core::Base64Encode(std::string(kMaxOCRImageBytes + 1, 'a'))).error().text(),
            "image is too large: 20971521 bytes");
}

}  // namespace
}  // namespace tarnwick::api
