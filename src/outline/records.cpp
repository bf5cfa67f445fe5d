/*
 * Converts the outline records to ordered JSON and back, and prepares a request for use. The
 * to_json functions write keys in a fixed order and leave out some empty or zero values; the
 * readers give a missing key that same empty or zero value, so leaving it out loses nothing. The
 * public readers go through readRecord, which runs a fill function made of field calls and turns a
 * JSON exception into an error value. A key name stands both in a writer and in a reader, and the
 * two must change together. Two further functions bring a request into its normal form and decide
 * whether its AI endpoint can be called.
 */
#include "outline/records.h"

#include <cstdint>
#include <limits>
#include <string>

#include "ai/agent_relay.h"
#include "core/unicode.h"

namespace tarnwick::outline {

namespace {

using core::Json;
using core::OrderedJson;

// Reads j[key] into out when present and not null; a value of another type throws
// nlohmann's type error, which the read functions turn into an error value.
template <class T>
void field(const Json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, int>) {
    // nlohmann's get<int> casts without a range check, so 4294967297 would arrive as 1, and it
    // would also take 2.7 or true. The unsigned case is tested first because a value above the
    // int64_t maximum would turn negative if read as int64_t. 2147483647 passes, 2147483648 fails.
    const bool in_range = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                          : it->is_number_integer() && it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                it->get<int64_t>() <= std::numeric_limits<int>::max();
    if (!in_range) throw Json::type_error::create(302, std::string("\"") + key + "\" must be an integer", &*it);
  } else if constexpr (std::is_same_v<T, double>) {
    // An integer such as 12 counts as a number and is accepted for a double; a string or a boolean
    // is not.
    if (!it->is_number()) throw Json::type_error::create(302, std::string("\"") + key + "\" must be a number", &*it);
  }
  out = it->get<T>();
}

// More specialised than the template above, so overload resolution picks it for optional fields. A
// missing or null key leaves the optional untouched, which keeps "not given" apart from a given 0.
template <class T>
void field(const Json& j, const char* key, std::optional<T>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  // The plain overload does the reading, so an optional int gets the same range test as an
  // ordinary one. If it throws, out has not been changed yet.
  field(j, key, v);
  out = v;
}

// Fills a fresh T and returns it only when fill ran to its end, so a caller never sees a half-read
// record. fill takes no JSON: the callers capture the same j that is checked here.
template <class T, class Fn>
core::Result<T> readRecord(const Json& j, Fn fill) {
  // This test is needed because find on a non-object returns end(): a reply that is a list or a
  // string would otherwise read as a record of default values.
  if (!j.is_object()) return core::Fail("invalid json: an object is expected", std::string(core::kInvalid));
  try {
    T out;
    fill(out);
    // The conversion to Result happens inside the try block, but only JSON exceptions are caught;
    // others, such as an allocation failure, pass through to the caller.
    return out;
  } catch (const Json::exception& e) {
    return core::Fail(std::string("invalid json: ") + e.what(), std::string(core::kInvalid));
  }
}

void fillCandidate(const Json& j, pdfAutoOutlineCandidateLine& c) {
  field(j, "lineIndex", c.LineIndex);
  field(j, "rawText", c.RawText);
  field(j, "cleanTitle", c.CleanTitle);
  field(j, "printedPage", c.PrintedPage);
  field(j, "sourcePdfPageIndex", c.SourcePdfPageIndex);
  field(j, "x", c.X);
  field(j, "y", c.Y);
  field(j, "indent", c.Indent);
  field(j, "fontSize", c.FontSize);
  field(j, "fontName", c.FontName);
  field(j, "fontWeight", c.FontWeight);
  field(j, "color", c.Color);
  field(j, "rotationAngle", c.RotationAngle);
  field(j, "lineSpacing", c.LineSpacing);
  field(j, "paragraphSpacing", c.ParagraphSpacing);
  field(j, "pagePosition", c.PagePosition);
  field(j, "layoutKind", c.LayoutKind);
  field(j, "layoutRegionId", c.LayoutRegionID);
  field(j, "layoutColumnId", c.LayoutColumnID);
  field(j, "isBold", c.IsBold);
  field(j, "source", c.Source);
  field(j, "levelHint", c.LevelHint);
  field(j, "score", c.Score);
  field(j, "pageWidth", c.PageWidth);
  field(j, "pageHeight", c.PageHeight);
  field(j, "warnings", c.Warnings);
}

// Shared by the single-item reader and the draft's item list, so both accept the same form. It
// expects an object; its callers check that first.
void fillDraftItem(const Json& j, pdfAutoOutlineDraftItem& d) {
  field(j, "id", d.ID);
  field(j, "title", d.Title);
  field(j, "level", d.Level);
  field(j, "printedPage", d.PrintedPage);
  field(j, "pdfPageIndex", d.PDFPageIndex);
  field(j, "pageNumber", d.PageNumber);
  field(j, "y", d.Y);
  field(j, "confidence", d.Confidence);
  field(j, "locateConfidence", d.LocateConfidence);
  field(j, "source", d.Source);
  field(j, "sourceLineIndex", d.SourceLineIndex);
  field(j, "locked", d.Locked);
  field(j, "summary", d.Summary);
  field(j, "keywords", d.Keywords);
}

// True for the empty string only. A value of spaces is not blank here and is written out.
bool blank(std::string_view s) { return s.empty(); }

}  // namespace

// Trimming comes before the tests for empty, so a mode of spaces also becomes "toc-first". The
// mode word itself is not checked against a list.
pdfAutoOutlineGenerateRequest normalizePDFAutoOutlineRequest(pdfAutoOutlineGenerateRequest r) {
  r.Mode = std::string(core::TrimSpace(r.Mode));
  if (r.Mode.empty()) r.Mode = "toc-first";
  // An out-of-range level is replaced, not clamped to the nearest bound: 0, -1 and 7 all become 4,
  // while 1 to 4 stay.
  if (r.MaxLevel < 1 || r.MaxLevel > 4) r.MaxLevel = 4;
  r.Language = std::string(core::TrimSpace(r.Language));
  if (r.Language.empty()) r.Language = "auto";
  r.AI.Provider = ai::normalizeAgentProvider(r.AI.Provider);
  r.AI.BaseURL = std::string(core::TrimSpace(r.AI.BaseURL));
  r.AI.APIKey = std::string(core::TrimSpace(r.AI.APIKey));
  r.AI.Model = std::string(core::TrimSpace(r.AI.Model));
  return r;
}

// Trims for itself, so it gives the same answer for a request that has not been normalised.
bool pdfAutoOutlineAIConfigured(const pdfAutoOutlineAIConfig& config) {
  const std::string_view base = core::TrimSpace(config.BaseURL);
  if (base.empty() || core::TrimSpace(config.Model).empty()) return false;
  // Host names ignore case, so the search runs on a lower-case copy. The match is by substring, so
  // a scheme, port or path around the host makes no difference.
  const std::string lower = core::ToLower(base);
  const bool vendor = lower.find("api.openai.com") != std::string::npos ||
                      lower.find("api.anthropic.com") != std::string::npos;
  // An endpoint on another host, such as a local server, passes without a key.
  return !vendor || !core::TrimSpace(config.APIKey).empty();
}

void to_json(OrderedJson& j, const pdfAutoOutlineCandidateLine& c) {
  j = OrderedJson::object();
  j["lineIndex"] = c.LineIndex;
  j["rawText"] = c.RawText;
  j["cleanTitle"] = c.CleanTitle;
  // Tested for presence, not for zero: a printed page given as 0 is still written, unlike a
  // LevelHint of 0 below.
  if (c.PrintedPage) j["printedPage"] = *c.PrintedPage;
  j["sourcePdfPageIndex"] = c.SourcePdfPageIndex;
  j["x"] = c.X;
  j["y"] = c.Y;
  j["indent"] = c.Indent;
  j["fontSize"] = c.FontSize;
  if (!blank(c.FontName)) j["fontName"] = c.FontName;
  if (c.FontWeight != 0) j["fontWeight"] = c.FontWeight;
  if (!blank(c.Color)) j["color"] = c.Color;
  if (c.RotationAngle != 0) j["rotationAngle"] = c.RotationAngle;
  if (c.LineSpacing != 0) j["lineSpacing"] = c.LineSpacing;
  if (c.ParagraphSpacing != 0) j["paragraphSpacing"] = c.ParagraphSpacing;
  if (!blank(c.PagePosition)) j["pagePosition"] = c.PagePosition;
  if (!blank(c.LayoutKind)) j["layoutKind"] = c.LayoutKind;
  if (!blank(c.LayoutRegionID)) j["layoutRegionId"] = c.LayoutRegionID;
  if (!blank(c.LayoutColumnID)) j["layoutColumnId"] = c.LayoutColumnID;
  j["isBold"] = c.IsBold;
  j["source"] = c.Source;
  if (c.LevelHint != 0) j["levelHint"] = c.LevelHint;
  if (c.Score != 0) j["score"] = c.Score;
  if (c.PageWidth != 0) j["pageWidth"] = c.PageWidth;
  if (c.PageHeight != 0) j["pageHeight"] = c.PageHeight;
  if (!c.Warnings.empty()) j["warnings"] = c.Warnings;
}

void to_json(OrderedJson& j, const pdfAutoOutlineAIItem& item) {
  j = OrderedJson::object();
  j["title"] = item.Title;
  j["page"] = item.Page;
  j["level"] = item.Level;
  j["sourceLineIndex"] = item.SourceLineIndex;
  j["confidence"] = item.Confidence;
  if (!blank(item.Source)) j["source"] = item.Source;
  if (item.RangeStart != 0) j["rangeStartLineIndex"] = item.RangeStart;
  if (item.RangeEnd != 0) j["rangeEndLineIndex"] = item.RangeEnd;
}

void to_json(OrderedJson& j, const pdfAutoOutlineDraftItem& d) {
  j = OrderedJson::object();
  j["id"] = d.ID;
  j["title"] = d.Title;
  j["level"] = d.Level;
  if (d.PrintedPage != 0) j["printedPage"] = d.PrintedPage;
  // Index 0 is the first page, so the index is always written. The page number counts from 1, so 0
  // means unset and is left out.
  j["pdfPageIndex"] = d.PDFPageIndex;
  if (d.PageNumber != 0) j["pageNumber"] = d.PageNumber;
  if (d.Y != 0) j["y"] = d.Y;
  j["confidence"] = d.Confidence;
  j["locateConfidence"] = d.LocateConfidence;
  j["source"] = d.Source;
  j["sourceLineIndex"] = d.SourceLineIndex;
  if (d.Locked) j["locked"] = true;
  if (!blank(d.Summary)) j["summary"] = d.Summary;
  if (!d.Keywords.empty()) j["keywords"] = d.Keywords;
}

void to_json(OrderedJson& j, const pdfAutoOutlineDraft& d) {
  j = OrderedJson::object();
  j["cacheKey"] = d.CacheKey;
  j["resourceId"] = d.ResourceID;
  j["docHash"] = d.DocHash;
  j["pdfRevision"] = d.PDFRevision;
  j["pageCount"] = d.PageCount;
  j["detectorVersion"] = d.DetectorVersion;
  j["aiPromptVersion"] = d.AIPromptVersion;
  j["ocrVersion"] = d.OCRVersion;
  if (d.NeedOCR) j["needOCR"] = true;
  if (!blank(d.Source)) j["source"] = d.Source;
  if (d.Confidence != 0) j["confidence"] = d.Confidence;
  if (d.LowConfidenceNodeCount != 0) j["lowConfidenceNodeCount"] = d.LowConfidenceNodeCount;
  OrderedJson items = OrderedJson::array();
  // push_back converts the item through the to_json overload for draft items, found by
  // argument-dependent lookup.
  for (const auto& item : d.Items) items.push_back(item);
  j["items"] = std::move(items);
  // Written as [] when there are none, so the key is always there for the reader of the draft; a
  // candidate leaves out its empty warnings instead.
  j["warnings"] = d.Warnings.empty() ? OrderedJson::array() : OrderedJson(d.Warnings);
  j["createdAt"] = d.CreatedAt;
}

// AIInput is skipped, and the reader does not ask for it either, so a summary read back from a
// work file has it empty.
void to_json(OrderedJson& j, const pdfAutoOutlinePageSummary& s) {
  j = OrderedJson::object();
  j["page"] = s.Page;
  j["summary"] = s.Summary;
  j["keywords"] = s.Keywords.empty() ? OrderedJson::array() : OrderedJson(s.Keywords);
  if (!blank(s.PossibleTitle)) j["possibleTitle"] = s.PossibleTitle;
  j["startsNewTopic"] = s.StartsNewTopic;
  j["continuesPreviousPage"] = s.ContinuesPreviousPage;
  j["topicShiftScore"] = s.TopicShiftScore;
  j["evidence"] = s.Evidence.empty() ? OrderedJson::array() : OrderedJson(s.Evidence);
  j["source"] = s.Source;
}

// Since the key is not written, a request that is written and read back has no key, and
// pdfAutoOutlineAIConfigured then refuses it for the two vendor hosts.
void to_json(OrderedJson& j, const pdfAutoOutlineAIConfig& c) {
  j = OrderedJson::object();
  if (!blank(c.Provider)) j["provider"] = c.Provider;
  if (!blank(c.BaseURL)) j["baseUrl"] = c.BaseURL;
  if (!blank(c.Model)) j["model"] = c.Model;
}

void to_json(OrderedJson& j, const pdfAutoOutlinePageCalibration& c) {
  j = OrderedJson::object();
  j["printedPage"] = c.PrintedPage;
  if (c.PDFPageIndex) j["pdfPageIndex"] = *c.PDFPageIndex;
  if (c.PDFPageNumber) j["pdfPageNumber"] = *c.PDFPageNumber;
}

void to_json(OrderedJson& j, const pdfAutoOutlineGenerateRequest& r) {
  j = OrderedJson::object();
  j["mode"] = r.Mode;
  j["maxLevel"] = r.MaxLevel;
  j["useAI"] = r.UseAI;
  j["useOCRIfNeeded"] = r.UseOCRIfNeeded;
  j["language"] = r.Language;
  OrderedJson ai = r.AI;
  // This tests the converted object, not the config: a config that holds nothing but a key
  // converts to {} and "ai" is left out.
  if (!ai.empty()) j["ai"] = std::move(ai);
  if (r.PageCalibration) j["pageCalibration"] = *r.PageCalibration;
}

core::Result<pdfAutoOutlineCandidateLine> readPDFAutoOutlineCandidateLine(const Json& j) {
  return readRecord<pdfAutoOutlineCandidateLine>(j, [&](auto& c) { fillCandidate(j, c); });
}

// Missing keys give 0 or an empty string without an error, so success here says only that the
// types fit, not that the item has a title or a valid page.
core::Result<pdfAutoOutlineAIItem> readPDFAutoOutlineAIItem(const Json& j) {
  return readRecord<pdfAutoOutlineAIItem>(j, [&](pdfAutoOutlineAIItem& i) {
    field(j, "title", i.Title);
    field(j, "page", i.Page);
    field(j, "level", i.Level);
    field(j, "sourceLineIndex", i.SourceLineIndex);
    field(j, "confidence", i.Confidence);
    field(j, "source", i.Source);
    field(j, "rangeStartLineIndex", i.RangeStart);
    field(j, "rangeEndLineIndex", i.RangeEnd);
  });
}

core::Result<pdfAutoOutlineDraftItem> readPDFAutoOutlineDraftItem(const Json& j) {
  return readRecord<pdfAutoOutlineDraftItem>(j, [&](auto& d) { fillDraftItem(j, d); });
}

core::Result<pdfAutoOutlineDraft> readPDFAutoOutlineDraft(const Json& j) {
  return readRecord<pdfAutoOutlineDraft>(j, [&](pdfAutoOutlineDraft& d) {
    field(j, "cacheKey", d.CacheKey);
    field(j, "resourceId", d.ResourceID);
    field(j, "docHash", d.DocHash);
    field(j, "pdfRevision", d.PDFRevision);
    field(j, "pageCount", d.PageCount);
    // A file without versions is from no known detector.
    d.DetectorVersion.clear();
    d.AIPromptVersion.clear();
    d.OCRVersion.clear();
    field(j, "detectorVersion", d.DetectorVersion);
    field(j, "aiPromptVersion", d.AIPromptVersion);
    field(j, "ocrVersion", d.OCRVersion);
    field(j, "needOCR", d.NeedOCR);
    field(j, "source", d.Source);
    field(j, "confidence", d.Confidence);
    field(j, "lowConfidenceNodeCount", d.LowConfidenceNodeCount);
    if (const auto it = j.find("items"); it != j.end() && !it->is_null()) {
      // Iterating a JSON object would visit its values, so without this test {"a": {...}} would
      // pass as a list of one item.
      if (!it->is_array()) throw Json::type_error::create(302, "\"items\" must be a list", &*it);
      for (const Json& item : *it) {
        // One bad entry fails the whole draft; entries are not skipped. Without the test a string
        // in the list would become an item with default fields.
        if (!item.is_object()) throw Json::type_error::create(302, "an item must be an object", &item);
        pdfAutoOutlineDraftItem di;
        fillDraftItem(item, di);
        d.Items.push_back(std::move(di));
      }
    }
    field(j, "warnings", d.Warnings);
    field(j, "createdAt", d.CreatedAt);
  });
}

core::Result<pdfAutoOutlinePageSummary> readPDFAutoOutlinePageSummary(const Json& j) {
  return readRecord<pdfAutoOutlinePageSummary>(j, [&](pdfAutoOutlinePageSummary& s) {
    field(j, "page", s.Page);
    field(j, "summary", s.Summary);
    field(j, "keywords", s.Keywords);
    field(j, "possibleTitle", s.PossibleTitle);
    field(j, "startsNewTopic", s.StartsNewTopic);
    field(j, "continuesPreviousPage", s.ContinuesPreviousPage);
    field(j, "topicShiftScore", s.TopicShiftScore);
    field(j, "evidence", s.Evidence);
    field(j, "source", s.Source);
  });
}

// Returns the request as sent, without defaults. A body of {} gives an empty mode and a MaxLevel
// of 0, which normalizePDFAutoOutlineRequest turns into "toc-first" and 4.
core::Result<pdfAutoOutlineGenerateRequest> readPDFAutoOutlineGenerateRequest(const Json& j) {
  return readRecord<pdfAutoOutlineGenerateRequest>(j, [&](pdfAutoOutlineGenerateRequest& r) {
    field(j, "mode", r.Mode);
    field(j, "maxLevel", r.MaxLevel);
    field(j, "useAI", r.UseAI);
    field(j, "useOCRIfNeeded", r.UseOCRIfNeeded);
    field(j, "language", r.Language);
    if (const auto it = j.find("ai"); it != j.end() && !it->is_null()) {
      // field finds nothing in a non-object, so without this test "ai": "x" would be ignored
      // silently.
      if (!it->is_object()) throw Json::type_error::create(302, "\"ai\" must be an object", &*it);
      field(*it, "provider", r.AI.Provider);
      field(*it, "baseUrl", r.AI.BaseURL);
      field(*it, "apiKey", r.AI.APIKey);
      field(*it, "model", r.AI.Model);
    }
    if (const auto it = j.find("pageCalibration"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw Json::type_error::create(302, "\"pageCalibration\" must be an object", &*it);
      pdfAutoOutlinePageCalibration c;
      field(*it, "printedPage", c.PrintedPage);
      field(*it, "pdfPageIndex", c.PDFPageIndex);
      field(*it, "pdfPageNumber", c.PDFPageNumber);
      // The calibration is set whenever the object is present, even as {}; its PrintedPage is then
      // 0.
      r.PageCalibration = c;
    }
  });
}

}  // namespace tarnwick::outline
