// The layout-kind vocabulary: one normal form for the kind words of every layout source,
// the sets they fall into and the priority between overlapping regions.
#include <gtest/gtest.h>

#include "outline/layout_kinds.h"

namespace tarnwick::outline {
namespace {

TEST(LayoutKinds, NormalFormPriorityAndSets) {
  struct Case {
    const char* kind;
    const char* normalized;
    int priority;
    bool suppressed, title, heading, toc;
  } cases[] = {
      {"  Layout-Paragraph Title ", "paragraph_title", 90, false, false, true, false},
      {"Layout-Section Header", "section_header", 90, false, false, true, false},
      {"layout_title", "layout_title", 40, false, false, false, false},  // only "layout-" is a prefix
      {"", "", 0, false, false, false, false},
      {"   ", "", 0, false, false, false, false},
      {"Doc-Title", "doc_title", 100, false, true, false, false},
      {"layout-document_title", "document_title", 100, false, true, false, false},
      {"abstract", "abstract", 70, false, false, false, false},
      {"Aside Text", "aside_text", 50, false, false, false, false},
      {"figure_caption", "figure_caption", 20, true, false, false, false},
      {"Footer_Image", "footer_image", 20, true, false, false, false},
      {"layout-page-number", "page_number", 20, true, false, false, false},
      {"text_block", "text_block", 10, false, false, false, false},
      {"text-block", "text_block", 10, false, false, false, false},
      {"column", "column", 10, false, false, false, false},
      {"Table of Contents", "table_of_contents", 40, false, false, false, true},
      {"formula", "formula", 40, false, false, false, false},
      {"figure", "figure", 40, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string n = normalizeAutoOutlineLayoutKind(c.kind);
    EXPECT_EQ(n, c.normalized);
    EXPECT_EQ(autoOutlineLayoutKindPriority(c.kind), c.priority);
    EXPECT_EQ(autoOutlineLayoutKindIsSuppressed(c.kind), c.suppressed);
    EXPECT_EQ(autoOutlineLayoutKindIsMajorTitle(n), c.title);
    EXPECT_EQ(autoOutlineLayoutKindIsSectionTitle(n), c.heading);
    EXPECT_EQ(autoOutlineLayoutKindIsTOC(n), c.toc);
  }
  // The set tests take the normal form as given.
  EXPECT_FALSE(autoOutlineLayoutKindIsMajorTitle("Doc-Title"));
}

}  // namespace
}  // namespace tarnwick::outline
