// The stored form of a page file: the same record as the replies, with boxes rounded to
// hundredths of a point, a line's characters as columns (one value where all agree, ids
// and x positions as differences) and the whole gzipped. A native line's characters are
// left out: the engine gives them again. Page files are derived data; files of the
// earlier plain form read the same.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

// Rounded to hundredths of a point: far below a pixel at any render scale of the index.
double roundPoint(double v);
// The same in whole hundredths, as the index rows keep boxes.
int64_t centiPoints(double v);

core::OrderedJson pageItemsStorageJSON(const PageItems& p);
// Reads the stored form and the plain form alike.
core::Result<PageItems> pageItemsFromStorageJSON(const core::Json& j);

// A line's character as the stored form keeps it: box in hundredths of a point,
// confidence to six places.
TextItem storedCharForm(TextItem c);

// A line's fields other than those its index row holds (page, text, box, source and
// confidence), in the stored form, and the line back from them.
core::OrderedJson lineDetailsJSON(const TextItem& line);
core::Result<TextItem> lineFromDetailsJSON(const core::Json& j);

// A page file whose lines are its page's index rows (text_index_db.h): the page's own
// fields and {"itemsIn": "index"}.
core::OrderedJson pageInIndexJSON(const PageItems& p);
bool isPageInIndex(const core::Json& j);

// A "merged" file that only names its page's "native" file, written when the two are the
// same lines: {"page": N, "sameAs": "native", "updatedAt": T}.
core::OrderedJson sameAsNativeJSON(int page, int64_t updated_at);
bool isSameAsNative(const core::Json& j);

}  // namespace tarnwick::pdfindex
