// The stored form of a page file: the same record as the replies, with boxes rounded to
// hundredths of a point, a line's characters as columns (one value where all agree, ids
// and x positions as differences) and the whole gzipped. Page files are derived data;
// files of the earlier plain form read the same.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

// Rounded to hundredths of a point: far below a pixel at any render scale of the index.
double roundPoint(double v);

core::OrderedJson pageItemsStorageJSON(const PageItems& p);
// Reads the stored form and the plain form alike.
core::Result<PageItems> pageItemsFromStorageJSON(const core::Json& j);

// A "merged" file that only names its page's "native" file, written when the two are the
// same lines: {"page": N, "sameAs": "native", "updatedAt": T}.
core::OrderedJson sameAsNativeJSON(int page, int64_t updated_at);
bool isSameAsNative(const core::Json& j);

}  // namespace tarnwick::pdfindex
