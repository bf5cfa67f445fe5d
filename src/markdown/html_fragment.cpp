/*
 * Parses pieces of HTML with Gumbo into trees held in memory the fragment owns, and offers helpers
 * to read them. The constructor runs the whole parse, with Gumbo's allocations served from the
 * fragment's blocks, so nodes and attribute views are valid only while the fragment lives. Blocks
 * of one size are recycled through a per-thread list. A plain text scan estimates nesting without
 * a parse, and HTMLAddressAttributes uses it to choose between one whole parse and one small parse
 * for each start tag.
 */
#include "markdown/html_fragment.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::markdown {

HTMLFragment::HTMLFragment(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo hands userdata back as the first argument of both functions, which is how these static
  // functions reach this object's blocks.
  options.allocator = &HTMLFragment::allocate;
  options.deallocator = &HTMLFragment::release;
  options.userdata = this;
  // Parsed as if found inside a body, so a piece of a page needs no html or body tags of its own.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Errors are expected for hand-written markup; recording them only costs memory.
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

namespace {

// Blocks kept per thread between parses: most fragments are small, and fresh memory for
// each one costs more than the parse.
constexpr std::size_t kSpareBlockSize = 128 << 10;
// At most 4 blocks of 128 KiB, that is 512 KiB, stay with each thread; being thread-local, the
// list needs no lock.
constexpr std::size_t kMaxSpareBlocks = 4;
thread_local std::vector<std::unique_ptr<std::max_align_t[]>> spare_blocks;

std::unique_ptr<std::max_align_t[]> newBlock(std::size_t size) {
  // Only an exact size match is reused, since the list does not record sizes. A reused block still
  // holds old bytes, so callers must treat the memory as uninitialised.
  if (size == kSpareBlockSize && !spare_blocks.empty()) {
    auto b = std::move(spare_blocks.back());
    spare_blocks.pop_back();
    return b;
  }
  // The extra element covers the remainder when the size is not a multiple of the element size.
  return std::unique_ptr<std::max_align_t[]>(new std::max_align_t[size / sizeof(std::max_align_t) + 1]);
}

}  // namespace

// The whole tree goes at once, without a walk over its nodes. Blocks of the standard size return
// to the current thread's list while it has room; the others are freed with blocks_.
HTMLFragment::~HTMLFragment() {
  for (Block& b : blocks_) {
    if (b.size == kSpareBlockSize && spare_blocks.size() < kMaxSpareBlocks) {
      spare_blocks.push_back(std::move(b.data));
    }
  }
}

const GumboNode* HTMLFragment::Root() const { return output_ ? output_->root : nullptr; }

void* HTMLFragment::allocate(void* self, std::size_t size) {
  auto* f = static_cast<HTMLFragment*>(self);
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Rounds up to a multiple of the alignment, so next_ stays aligned for any type: with an
  // alignment of 16, 1 becomes 16 and 17 becomes 32. A request for zero bytes still gets its own
  // address.
  size = (std::max<std::size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
  if (size > f->left_) {
    // The rest of the current block is abandoned. A request above the usual size gets a block of
    // its own size, while the usual size doubles up to 1 MiB: 300 KiB asked at 256 KiB takes a 300
    // KiB block and sets the next size to 512 KiB.
    const std::size_t block = std::max(size, f->block_size_);
    f->block_size_ = std::min<std::size_t>(f->block_size_ * 2, 1 << 20);
    f->blocks_.push_back(Block{newBlock(block), block});
    f->next_ = reinterpret_cast<char*>(f->blocks_.back().data.get());
    f->left_ = block;
  }
  void* p = f->next_;
  f->next_ += size;
  f->left_ -= size;
  return p;
}

// Single allocations are not given back; their memory stays in use until the fragment is
// destroyed.
void HTMLFragment::release(void*, void*) {}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Void elements never nest; elements whose end tag may be left out close each other
// (a new "<p>" or "<li>" ends the open one), so they are not counted either.
bool nestsNot(std::string_view name) {
  // Names here must be lower case: the comparison folds only the tag's letters, by setting bit
  // 0x20, which digits already have.
  static constexpr std::string_view kNames[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
      "source", "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup",
      "rt", "rp", "tbody", "thead", "tfoot", "colgroup", "caption"};
  for (std::string_view v : kNames) {
    if (name.size() == v.size() &&
        std::equal(name.begin(), name.end(), v.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return true;
    }
  }
  return false;
}

std::string_view tagName(std::string_view html, std::size_t from) {
  std::size_t end = from;
  while (end < html.size() && (isAlpha(html[end]) || (html[end] >= '0' && html[end] <= '9'))) ++end;
  return html.substr(from, end - from);
}

}  // namespace

// Counts open tags without building a tree and returns the highest count. For
// "<div><p><b></b></div>" div makes 1, p is not counted and b makes 2, so the result is 2.
int EstimatedMarkupDepth(std::string_view html) {
  int depth = 0, deepest = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size()) break;
    if (html[i + 1] == '/') {
      // A stray end tag at depth 0 is ignored, so the count does not go negative.
      if (i + 2 < html.size() && isAlpha(html[i + 2]) && depth > 0 && !nestsNot(tagName(html, i + 2))) {
        --depth;
      }
      continue;
    }
    if (!isAlpha(html[i + 1])) continue;
    const std::string_view name = tagName(html, i + 1);
    if (nestsNot(name)) continue;
    const std::size_t end = i + 1 + name.size();
    const std::size_t close = html.find('>', end);
    if (close != std::string_view::npos && close > 0 && html[close - 1] == '/') continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

// Null means a node that cannot have children; an element without any gives an empty vector.
const GumboVector* ChildrenOf(const GumboNode* node) {
  if (IsElement(node)) return &node->v.element.children;
  return nullptr;
}

// Gumbo gives template elements a node type of their own, but they use the same element member.
bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool IsTextLike(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// The node must be an element. A missing attribute and an empty one both give an empty view, and
// the view points into the tree, so copy it if it must outlast the fragment.
std::string_view AttributeOf(const GumboNode* element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, name);
  return a && a->value ? std::string_view(a->value) : std::string_view();
}

namespace {

// Beyond this depth a whole parse costs too much (see EstimatedMarkupDepth).
constexpr int kMaxAddressScanDepth = 400;

void collectAddresses(const GumboNode* root, std::vector<std::string>& out) {
  // An explicit stack replaces recursion, so deep trees do not use up the call stack.
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!IsElement(n)) continue;
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      if (a->value && (!std::strcmp(a->name, "src") || !std::strcmp(a->name, "href") ||
                       !std::strcmp(a->name, "data-href"))) {
        out.emplace_back(a->value);
      }
    }
    const GumboVector* kids = ChildrenOf(n);
    // Pushed last to first so that the first child is popped first, which keeps the addresses in
    // document order.
    for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
}

// The ">" that ends the start tag opened at `from`, past quoted attribute values as the
// tokenizer reads them.
std::size_t startTagEnd(std::string_view html, std::size_t from) {
  char quote = 0;
  bool value_next = false;
  for (std::size_t k = from; k < html.size(); ++k) {
    const char c = html[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '>') {
      return k;
    } else if (c == '=') {
      // A quote mark opens a quoted value only when it follows "=", with or without blanks
      // between.
      value_next = true;
    } else if (value_next && (c == '"' || c == '\'')) {
      quote = c;
      value_next = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      // Another character here starts an unquoted value or a name, so a later quote mark is
      // ordinary: in a=b"c> the tag ends at that ">".
      value_next = false;
    }
  }
  return std::string_view::npos;
}

void collectFragmentAddresses(std::string_view html, std::vector<std::string>& out) {
  // The addresses are copied into `out` as strings, so they outlive this short-lived tree.
  HTMLFragment fragment(html);
  if (fragment.Root()) collectAddresses(fragment.Root(), out);
}

}  // namespace

std::vector<std::string> HTMLAddressAttributes(std::string_view html) {
  std::vector<std::string> out;
  if (html.find('<') == std::string_view::npos) return out;
  if (EstimatedMarkupDepth(html) <= kMaxAddressScanDepth) {
    collectFragmentAddresses(html, out);
    return out;
  }
  // Each start tag alone: its attributes are read as in the whole parse, nothing nests.
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size() || !isAlpha(html[i + 1])) continue;
    const std::size_t end = startTagEnd(html, i + 1);
    if (end == std::string_view::npos) break;
    collectFragmentAddresses(html.substr(i, end - i + 1), out);
    // Resumes after the whole tag, so a "<" inside one of its quoted values is not taken for
    // another tag.
    i = end;
  }
  return out;
}

}  // namespace tarnwick::markdown
