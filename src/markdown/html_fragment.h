// An HTML5 fragment parsed in the context of a body element.
//
// The parser's memory comes from an arena owned by this object and is released in one
// piece: the library's own release walks the tree recursively and would overflow the
// stack on deeply nested markup.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::markdown {

class HTMLFragment {
 public:
  // The text must outlive the fragment: parsed nodes point into it.
  explicit HTMLFragment(std::string_view html);
  ~HTMLFragment();
  HTMLFragment(const HTMLFragment&) = delete;
  HTMLFragment& operator=(const HTMLFragment&) = delete;

  // The element whose children are the fragment's top-level nodes; null when the parser
  // failed (it records errors for malformed markup but still builds a tree).
  const GumboNode* Root() const;

 private:
  static void* allocate(void* self, std::size_t size);
  static void release(void* self, void* ptr);

  struct Block {
    std::unique_ptr<std::max_align_t[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 128 << 10;
  GumboOutput* output_ = nullptr;
};

// An upper bound on how deep the fragment's elements nest, from its tags alone (void and
// self-closing tags do not count). The parser's work grows with the square of the depth,
// so callers refuse deep fragments before parsing them.
int EstimatedMarkupDepth(std::string_view html);

// Element children (for elements and templates), else none.
const GumboVector* ChildrenOf(const GumboNode* node);
bool IsElement(const GumboNode* node);
bool IsTextLike(const GumboNode* node);
// The attribute's value, empty when absent.
std::string_view AttributeOf(const GumboNode* element, const char* name);

// The addresses an HTML fragment's elements carry ("src", "href" and "data-href", as the
// parser reads them: references decoded, any quoting), in document order. A fragment
// nested too deeply to parse whole is read one start tag at a time, so that no address is
// missed.
std::vector<std::string> HTMLAddressAttributes(std::string_view html);

}  // namespace tarnwick::markdown
