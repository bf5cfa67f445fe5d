/*
 * Decides whether a stored PDF index identity still fits a file or a fresh identity, and turns
 * that identity and a page's status into JSON. Optional texts are left out of the JSON when empty,
 * and the scanned flag when false.
 */
#include "pdfindex/text_index_contract.h"

namespace tarnwick::pdfindex {

bool Meta::MatchesFile(std::string_view hash, int64_t size, int64_t mtime_ns, int index_version, int dpi) const {
  return PDFHash == hash && FileSize == size && ModifiedTime == mtime_ns && IndexVersion == index_version &&
         DPI == dpi && CoordSystem == kCoordSystem;
}

// Size, modification time and coordinate system are not compared, so a file that was only touched
// keeps its index: a new ModifiedTime with the same hash, version, DPI and page count matches
// here, while MatchesFile says no.
bool Meta::Matches(const Meta& fresh) const {
  return PDFHash == fresh.PDFHash && IndexVersion == fresh.IndexVersion && DPI == fresh.DPI &&
         PageCount == fresh.PageCount;
}

core::OrderedJson ToJSON(const Meta& m) {
  core::OrderedJson o;
  o["indexVersion"] = m.IndexVersion;
  o["pdfHash"] = m.PDFHash;
  if (!m.FullHash.empty()) o["fullHash"] = m.FullHash;
  o["fileSize"] = m.FileSize;
  o["modifiedTime"] = m.ModifiedTime;
  o["pageCount"] = m.PageCount;
  o["dpi"] = m.DPI;
  o["coordSystem"] = m.CoordSystem;
  o["createdAt"] = m.CreatedAt;
  o["updatedAt"] = m.UpdatedAt;
  return o;
}

core::OrderedJson ToJSON(const PageStatus& s) {
  core::OrderedJson o;
  o["page"] = s.Page;
  o["width"] = s.Width;
  o["height"] = s.Height;
  o["status"] = s.Status;
  o["hasNativeText"] = s.HasNativeText;
  if (s.ScannedPage) o["scannedPage"] = true;
  if (!s.NativeTextStatus.empty()) o["nativeTextStatus"] = s.NativeTextStatus;
  if (!s.OCRStatus.empty()) o["ocrStatus"] = s.OCRStatus;
  if (!s.FinalTextSource.empty()) o["finalTextSource"] = s.FinalTextSource;
  if (!s.Reason.empty()) o["reason"] = s.Reason;
  o["updatedAt"] = s.UpdatedAt;
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

}  // namespace tarnwick::pdfindex
