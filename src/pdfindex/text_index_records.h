// The pieces of a page text index: blocks of lines, lines of words, words of characters,
// each with a normalised box (x1, y1 the smaller corner) in the index's page points and
// the ids the pieces use to point at each other.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

struct TextIndexBlock {
  std::string ID;
  int PageIndex = 0;
  std::string Text;
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  std::vector<std::string> LineIDs;
  std::string RegionID, ColumnID;
};

struct TextIndexLine {
  std::string ID;
  int PageIndex = 0;
  std::string Text;
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Confidence = 0;
  std::vector<std::string> WordIDs;
  std::string BlockID;
  std::string RegionID, ColumnID;
  std::optional<CropOffset> Crop;
};

struct TextIndexWord {
  std::string ID;
  int PageIndex = 0;
  std::string Text;
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Confidence = 0;
  std::string LineID, BlockID;
  std::vector<std::string> CharIDs;
  std::string RegionID, ColumnID;
  std::optional<CropOffset> Crop;
};

struct TextIndexChar {
  std::string ID;
  int PageIndex = 0;
  std::string Char;  // one code point
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Confidence = 0;
  std::string LineID, BlockID;
  std::string WordID;  // empty for characters of no word (spaces)
  bool Generated = false;
  std::string RegionID, ColumnID;
  std::optional<CropOffset> Crop;
};

}  // namespace tarnwick::pdfindex
