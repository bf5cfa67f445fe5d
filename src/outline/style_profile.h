// The style profile of a job's final candidates: which typographic styles occur, how
// often, and the level each suggests; the numbering patterns the titles use; the sources
// the candidates came from. Written for inspection only; no stage reads it back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlineStyleCluster {
  std::string Key;  // "%.1f|%s|%t|%.0f": size, font, bold, indentation bucket
  double FontSize = 0;
  std::string FontName;
  bool Bold = false;
  double Indent = 0;
  int Count = 0;
  int Level = 0;
};

struct pdfAutoOutlineStyleProfile {
  std::string ResourceID;
  std::string Version{kAutoOutlineDetectorVersion};
  double BodyFontSize = 0;
  std::vector<pdfAutoOutlineStyleCluster> Styles;
  std::map<std::string, int> LevelByStyle;
  std::map<std::string, int> NumberPatterns;
  std::map<std::string, int> SourceCounts;
  std::vector<std::string> Warnings;
};

pdfAutoOutlineStyleProfile buildPDFAutoOutlineStyleProfile(std::string_view resource_id,
                                                           const std::vector<pdfAutoOutlineCandidateLine>& candidates);
// "decimal_h3", "cjk_chapter", "latin_alpha" ...; empty when the title uses none.
std::string classifyPDFAutoOutlineNumberPattern(std::string_view title);
// The style key of one candidate.
std::string autoOutlineStyleKey(const pdfAutoOutlineCandidateLine& candidate);

void to_json(core::OrderedJson& j, const pdfAutoOutlineStyleCluster& s);
void to_json(core::OrderedJson& j, const pdfAutoOutlineStyleProfile& p);

}  // namespace tarnwick::outline
