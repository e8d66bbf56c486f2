// Shows an upload page in the user's browser.
#pragma once

#include <string>

namespace chunkup::cli {

// xdg-open with an argv, never through a shell, its output thrown away; it
// does not wait for the browser.
void OpenInBrowser(const std::string& url);

}  // namespace chunkup::cli
