// The upload page of a file: shown in the user's browser, and told how a
// failed upload ended.
#pragma once

#include <cstdint>
#include <string>

namespace chunkup::cli {

// xdg-open with an argv, never through a shell, its output thrown away; it
// does not wait for the browser.
void OpenInBrowser(const std::string& url);

// One more report to the page's receive address (".../g/receive/ID", from the
// request log) saying how the upload ended ("cancelled", "refused", "failed",
// "timeout", "transfer-failed"), so the page can say which; the library's
// reports carry no state. Best effort: a report that fails changes nothing.
void ReportEnding(const std::string& receiveUrl, const std::string& name, uint64_t fileSize,
                  const std::string& ending);

}  // namespace chunkup::cli
