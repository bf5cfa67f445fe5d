#include "markdown/reader.h"

#include <algorithm>
#include <string>

#include "core/ids.h"
#include "model/block_tree.h"

namespace tarnwick::markdown {

namespace {

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool isFence(std::string_view line) {
  const auto start = line.find_first_not_of(' ');
  return start != std::string_view::npos && start <= 3 && line.substr(start).starts_with("```");
}

std::string joinLines(const std::vector<std::string_view>& lines, std::size_t from,
                      std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

model::Block blockFor(const std::vector<std::string_view>& lines, bool fenced) {
  model::Block b;
  b.ID = core::GenerateID();
  b.Properties = model::EmptyProperties();
  b.Markdown = joinLines(lines, 0, lines.size());
  std::string text;
  if (fenced) {
    b.Type = "code";
    // The lines between the fences; an unclosed fence runs to the end of the text.
    const std::size_t end =
        lines.size() > 1 && isFence(lines.back()) ? lines.size() - 1 : lines.size();
    text = joinLines(lines, 1, end);
  } else {
    std::string_view first = lines.front();
    std::size_t hashes = 0;
    while (hashes < first.size() && first[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < first.size() &&
        (first[hashes] == ' ' || first[hashes] == '\t')) {
      b.Type = "heading";
      b.Subtype = "h" + std::to_string(hashes);
      std::string_view rest = first.substr(hashes);
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      text = std::string(rest);
      if (lines.size() > 1) text += "\n" + joinLines(lines, 1, lines.size());
    } else {
      b.Type = "paragraph";
      text = b.Markdown;
    }
  }
  b.Content = model::TextContent(text);
  return b;
}

}  // namespace

std::vector<model::Block> ParseMarkdownBlocks(std::string_view text) {
  std::vector<std::string_view> all;
  for (std::size_t pos = 0; pos <= text.size();) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    pos = nl + 1;
  }

  std::vector<model::Block> out;
  std::vector<std::string_view> chunk;
  bool in_fence = false;
  auto flush = [&](bool fenced) {
    if (!chunk.empty()) out.push_back(blockFor(chunk, fenced));
    chunk.clear();
  };
  for (std::string_view line : all) {
    if (in_fence) {
      chunk.push_back(line);
      if (isFence(line)) {
        in_fence = false;
        flush(true);
      }
    } else if (isFence(line)) {
      // A fence opens its own block even without a blank line before it.
      flush(false);
      chunk.push_back(line);
      in_fence = true;
    } else if (isBlank(line)) {
      flush(false);
    } else {
      chunk.push_back(line);
    }
  }
  flush(in_fence);
  return out;
}

}  // namespace tarnwick::markdown
