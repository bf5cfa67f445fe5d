// A tag's rename as the PDFs' reading states take it: annotations hold tags by name.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tarnwick::api {

// Renames the tag in the annotations of every PDF that carries it. Each such PDF is saved
// once through the revision-checked state transaction under its state lock, so its
// revision rises (a client holding the state from before gets 409) and annotations saved
// meanwhile stay; PDFs whose live annotations do not carry it are not written. Core files
// of the older full form, which hold annotations of their own, follow. The first failure
// ends it; the PDFs renamed before it stay renamed.
core::Status RenamePDFTagReferences(const core::Context& ctx, std::string_view old_name, std::string_view new_name);

}  // namespace tarnwick::api
