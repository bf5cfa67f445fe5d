// The resource library's routes: upload, list, the stored file, rename, move and delete of
// resources, and the library's folders. Names follow the workspace's unique sibling names
// under the naming lock; deletes go through the trash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "index/resources.h"

namespace tarnwick::api {

// The catalogue row of the route's ":id"; nothing after it has answered 404 "resource not
// found" (also for an id that is no safe resource id, which no row may have).
std::optional<index::Resource> getResourceOrFail(http::Context& c);

// "pdf" or "ppt" from the form's kind and the uploaded file's extension; empty when they
// do not give one (the upload is refused).
std::string normalizeUploadKind(std::string_view form_kind, std::string_view file_name);

void handleResourceList(http::Context& c);
void handleResourceUpload(http::Context& c);
void handleResourceFile(http::Context& c);
void handleResourceUpdate(http::Context& c);
void handleResourceMove(http::Context& c);
void handleResourceDelete(http::Context& c);
void handleFolderList(http::Context& c);
void handleFolderCreate(http::Context& c);
void handleFolderUpdate(http::Context& c);
void handleFolderDelete(http::Context& c);

}  // namespace tarnwick::api
