// Page text over real engines: characters with boxes, fonts, sizes through the text
// matrix, colours and the verdict; page checks and the pixel ratio of the width.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace tarnwick::pdfium::testing {
namespace {

class PageTextTest : public EngineTest {
 protected:
  std::filesystem::path TextPDF() {
    PageSpec p;
    p.runs = {TextRun{"Hello", 72, 700, 12, "Helvetica", 255, 0, 0, 255},
              TextRun{"Big", 72, 600, 12, "Helvetica-Bold", 0, 0, 255, 128, 2}};
    return tarnwick::testing::WritePDF(tmp_ / "text.pdf", tarnwick::testing::MakePDF({p, PageSpec{}}));
  }
};

TEST_F(PageTextTest, CharactersCarryBoxesFontsSizesAndColours) {
  auto t = svc_->GetPageText("res", TextPDF(), 1, 0);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Engine, "pdfium-webassembly");
  EXPECT_EQ(t->ResourceID, "res");
  EXPECT_EQ(t->PageNumber, 1);
  EXPECT_EQ(t->Width, 612);
  EXPECT_EQ(t->Height, 792);
  EXPECT_NE(t->Text.find("Hello"), std::string::npos) << t->Text;
  EXPECT_NE(t->Text.find("Big"), std::string::npos) << t->Text;
  EXPECT_EQ(t->TextStatus, "native-ok");
  EXPECT_NEAR(t->PointToPixelRatio, 1863.0 / 792, 1e-6);

  const PageTextRect* h = nullptr;
  const PageTextRect* b = nullptr;
  for (const auto& r : t->Rects) {
    if (!h && r.Text == "H") h = &r;
    if (!b && r.Text == "B") b = &r;
  }
  ASSERT_TRUE(h && b);
  EXPECT_EQ(h->FontName, "Helvetica");
  EXPECT_NEAR(h->FontSize, 12, 0.01);
  EXPECT_EQ(h->TextColor, "#FF0000");
  EXPECT_FALSE(h->IsBold);
  EXPECT_FALSE(h->IsGenerated);
  ASSERT_TRUE(h->BBox);
  const auto& box = *h->BBox;
  EXPECT_LT(box[0], box[2]);
  EXPECT_LT(box[1], box[3]);
  EXPECT_GT(box[1], 690);  // PDF points from the bottom: the line sits near y 700
  EXPECT_LT(box[1], 712);
  EXPECT_EQ(box[0], std::min(h->PointRect.Left, h->PointRect.Right));

  // Drawn at twice its font size by the text matrix; bold by name; alpha kept last.
  EXPECT_NEAR(b->FontSize, 24, 0.01);
  EXPECT_TRUE(b->IsBold);
  EXPECT_EQ(b->TextColor, "#0000FF80");
}

TEST_F(PageTextTest, PageChecksBlankPagesAndTheWidthBehindTheRatio) {
  auto pdf = TextPDF();
  auto blank = svc_->GetPageText("res", pdf, 2, 0);
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(blank->TextStatus, "native-empty");
  EXPECT_TRUE(blank->Rects.empty());

  auto zero = svc_->GetPageText("res", pdf, 0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "pageNumber must be >= 1");
  auto beyond = svc_->GetPageText("res", pdf, 3, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "page 3 out of range");

  const double at1440 = svc_->GetPageText("res", pdf, 1, 1440)->PointToPixelRatio;
  EXPECT_EQ(svc_->GetPageText("res", pdf, 1, 0)->PointToPixelRatio, at1440);
  EXPECT_EQ(svc_->GetPageText("res", pdf, 1, 5000)->PointToPixelRatio,
            svc_->GetPageText("res", pdf, 1, 3600)->PointToPixelRatio);
  EXPECT_NE(svc_->GetPageText("res", pdf, 1, 3600)->PointToPixelRatio, at1440);
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
