// Ids that become file and folder names. Every document, block-store and notebook path
// is built only from ids that pass these tests.
#pragma once

#include <string_view>

namespace tarnwick::filesys {

// model::IsSafeID: ^[a-zA-Z0-9][a-zA-Z0-9_-]*$
bool IsSafeDocumentID(std::string_view id);
// Block ids name the block files of the per-block store: the same rule.
bool IsSafeBlockID(std::string_view id);
// Resource ids begin the stored file names of resources/<kind> and name the PDF state
// files: the same rule, at every entry point that takes one.
bool IsSafeResourceID(std::string_view id);
// A folder name the data directory itself uses ("storage", "notes", "pdf", ...),
// compared without regard to ASCII letter case.
bool IsReservedDataFolderName(std::string_view name);
// Notebook ids name folders directly under the data directory that a delete removes
// whole: a safe id that is no reserved folder name.
bool IsSafeNotebookID(std::string_view id);

}  // namespace tarnwick::filesys
