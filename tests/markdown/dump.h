// A compact text form of block trees and inline runs for case files.
//
// Runs: a text run is its JSON string; "code(..)", "image(src, alt)", "math(..)" and "br";
// marks as "bold(children)"; "link(href, children)" and "blockref(id, children)".
// Blocks: one line each, two blanks of indentation per level: the type, "#id" when the
// id is not a generated one, the properties as JSON when there are any, and ": " with
// the runs when there is content. A document starts with a "title: " line.
#pragma once

#include <re2/re2.h>

#include <string>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::markdown::testing {

inline std::string q(const core::Json& s) { return s.is_string() ? s.dump() : "?"; }

std::string DumpRuns(const core::Json& runs);

inline std::string DumpRun(const core::Json& r) {
  const std::string type = r.value("type", "");
  auto kids = [&] { return r.contains("children") ? DumpRuns(r["children"]) : std::string(); };
  auto join = [](std::string a, const std::string& b) { return b.empty() ? a : a + ", " + b; };
  if (type == "text") return q(r["text"]);
  if (type == "code") return "code(" + q(r["text"]) + ")";
  if (type == "image") return "image(" + q(r["src"]) + ", " + q(r["alt"]) + ")";
  if (type == "inline_math") return "math(" + q(r["formula"]) + ")";
  if (type == "break") return "br";
  if (type == "link") return "link(" + join(q(r["href"]), kids()) + ")";
  if (type == "blockref") return "blockref(" + join(q(r["refId"]), kids()) + ")";
  return type + "(" + kids() + ")";
}

inline std::string DumpRuns(const core::Json& runs) {
  std::string out;
  for (const core::Json& r : runs) out += (out.empty() ? "" : ", ") + DumpRun(r);
  return out;
}

inline std::string DumpContent(const model::InlineContent& content) {
  return DumpRuns(core::Json(content));
}

inline void DumpBlock(const model::Block& b, int depth, std::string& out) {
  static const RE2 generated(R"(^\d{14}-[a-z0-9]{7}$)");
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + b.Type;
  if (!RE2::FullMatch(b.ID, generated)) out += " #" + b.ID;
  if (b.Properties.is_object() && !b.Properties.empty()) out += " " + b.Properties.dump();
  if (!b.Content.empty()) out += ": " + DumpContent(b.Content);
  out += "\n";
  for (const model::Block& c : b.Children) DumpBlock(c, depth + 1, out);
}

// The document's title line and its blocks.
inline std::string DumpDoc(const model::Block& doc) {
  std::string out = "title: " + doc.Properties.value("title", "") + "\n";
  for (const model::Block& c : doc.Children) DumpBlock(c, 0, out);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace tarnwick::markdown::testing
