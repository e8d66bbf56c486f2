// The Content-Type a download is served with, from the file's name.
#pragma once

#include <string>
#include <string_view>

namespace chunkup::service {

// The Content-Type for a file name, from its extension (case-insensitive);
// application/octet-stream when the extension is unknown or missing.
std::string ContentTypeForName(std::string_view name);

}  // namespace chunkup::service
