// The addresses an HTML fragment carries, as the parser reads them, also in markup too
// deep to parse whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/html_fragment.h"

namespace tarnwick::markdown {
namespace {

using Addresses = std::vector<std::string>;

// Addresses come back in document order with their references decoded, and an empty src still
// counts as an entry. The rows expect src, href and data-href values but not those of title or
// poster, and a tag spelled inside a quoted attribute value is not read as a tag.
TEST(HTMLAddresses, ReadAsTheParserReadsThem) {
  struct Case {
    std::string html;
    Addresses want;
  };
  const std::vector<Case> cases = {
      {"no markup /api/assets/a.png", {}},
      {R"(<img src="/a.png" alt="x">)", {"/a.png"}},
      {R"(<p>one <IMG SRC='/b.png'> two <a href=/c title="/t">c</a></p>)", {"/b.png", "/c"}},
      {R"(<a data-href="&#47;d&amp;e">x</a><img src="">)", {"/d&e", ""}},
      {R"(<table><tr><td><video poster="/p"><source src="/v.webm"></video></td></tr></table>)", {"/v.webm"}},
      {R"(<span title="<img src='/not'>">x</span>)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLAddressAttributes(c.html), c.want) << c.html;
}

TEST(HTMLAddresses, DeepMarkupIsReadTagByTag) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  // The alt value holds a greater-than sign, so a scan that ended the tag at the first one would
  // miss the src after it.
  deep += "<img alt='a>b' src='/deep.png'><a href=\"/x\">x</a>";
  EXPECT_EQ(HTMLAddressAttributes(deep), (Addresses{"/deep.png", "/x"}));
}

}  // namespace
}  // namespace tarnwick::markdown
