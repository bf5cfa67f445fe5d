/*
 * Turns Markdown into an HTML string through the cmark-gfm tree: the text is parsed with four
 * extensions attached, the tree is edited in place, and the result is rendered. Both edits have to
 * happen between parsing and rendering, since they swap nodes or addresses that the renderer then
 * reads. A missing extension or a null result from the library ends the call with an error instead
 * of partial output.
 */
#include "markdown/html_render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>
#include <mutex>

namespace tarnwick::markdown {

namespace {

void rewriteImageAddresses(cmark_node* doc, const ImageAddressRewrite& rewrite) {
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc), &cmark_iter_free);
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    // An image has children (its alt text), so the iterator reports it on entry and on exit;
    // taking only the entry calls the rewrite once per image.
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    if (auto replaced = rewrite(url != nullptr ? url : "")) cmark_node_set_url(node, replaced->c_str());
  }
}

// The dialect writes a line break inside a block as "<br>"; the safe mode would drop it
// as raw HTML, so it becomes the renderer's own hard break.
void lineBreaksFromHTML(cmark_node* doc) {
  // Matches are gathered first and replaced after the walk, because freeing a node the iterator
  // still stands on would leave it with a dangling pointer.
  std::vector<cmark_node*> breaks;
  {
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc), &cmark_iter_free);
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(it.get());
      if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HTML_INLINE) continue;
      const char* literal = cmark_node_get_literal(node);
      std::string tag = literal != nullptr ? literal : "";
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only these exact spellings count, in any case: "<BR />" matches, while "<br class='x'>"
      // stays raw HTML.
      if (tag == "<br>" || tag == "<br/>" || tag == "<br />") breaks.push_back(node);
    }
  }
  for (cmark_node* node : breaks) {
    cmark_node* hard = cmark_node_new(CMARK_NODE_LINEBREAK);
    if (hard && cmark_node_replace(node, hard)) {
      // A successful replace only unlinks the old node, so it is freed here; after a failed one
      // the new node is still ours.
      cmark_node_free(node);
    } else if (hard) {
      cmark_node_free(hard);
    }
  }
}

}  // namespace

core::Result<std::string> RenderMarkdownHTML(std::string_view markdown, const ImageAddressRewrite& image_address) {
  // The extension registry is process-wide and filled once.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                     &cmark_parser_free);
  if (!parser) return core::Fail("markdown parser could not be created");
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return core::Fail(std::string("markdown extension ") + name + " is not available");
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), &cmark_node_free);
  if (!doc) return core::Fail("markdown could not be parsed");
  lineBreaksFromHTML(doc.get());
  if (image_address) rewriteImageAddresses(doc.get(), image_address);
  // The extension list belongs to the parser, which must therefore outlive this call.
  char* html = cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return core::Fail("markdown could not be rendered");
  std::string out(html);
  // The buffer came from cmark's allocator, so it goes back there once copied.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace tarnwick::markdown
