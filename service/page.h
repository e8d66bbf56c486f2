// The web pages of the service: a short home page and the upload page that
// follows one upload through its reports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "service/store.h"

namespace chunkup::service {

std::string RenderHomePage();
// The list of stored files (GET /f/): files newest first with their URLs,
// total in the store, and where this page starts.
std::string RenderFileList(const std::vector<FileRecord>& files, const std::vector<std::string>& urls, int64_t total,
                           int64_t offset, int64_t limit);

// What the page shows for a list of reports; also used by tests.
struct PageState {
  enum Kind { kUnknown, kUploading, kDone, kFailed } kind = kUnknown;
  std::string name;
  int64_t fileSize = 0;
  int64_t uploaded = 0;
  int64_t speed = 0;  // bytes per second
  int percent = 0;
  std::string resultUrl;
  // How a failed upload ended, when its last report says ("state=" of
  // cancelled, refused, failed, timeout, transfer-failed); "" otherwise.
  std::string ending;
};
// Anyone who knows a page's id can report to it, so the page takes its name
// and size from the first report only, and shows a result URL only when
// isOwnFile accepts it (one of this service's files); any other URL counts as
// none.
PageState StateOf(const std::vector<ReportRecord>& reports, const std::function<bool(const std::string&)>& isOwnFile);
// validId false: the id is not an upload page id at all.
std::string RenderUploadPage(const std::string& uuid, const PageState& state, bool validId);
// The page a browser gets for the address of a file the service does not
// hold (deleted, or never stored).
std::string RenderMissingFilePage();
// Whether a request's Accept header asks for a page rather than data.
bool BrowserAsks(const std::string& accept);
// The state as the page script reads it from the status document.
Json::Value PageStateJson(const PageState& state);

}  // namespace chunkup::service
