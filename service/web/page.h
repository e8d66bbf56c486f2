// The web pages of the service: a short home page and the upload page that
// follows one upload through its reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>


namespace chunkup::service {

std::string RenderHomePage();
// What the list of stored files (GET /f/) shows: files newest first, the
// total in the store, and where this page starts.
struct FileListView {
  struct File {
    std::string name;  // as shown (see DisplayName)
    std::string url;
    std::string linkId;
    int64_t size = 0;
    int64_t createdMs = 0;
  };
  std::vector<File> files;
  int64_t total = 0;
  int64_t offset = 0;
  int64_t limit = 0;
};
std::string RenderFileList(const FileListView& view);

// What the page shows for a list of reports; also used by tests.
struct PageState {
  enum Kind { kUnknown, kUploading, kDone, kFailed } kind = kUnknown;
  std::string name;  // as shown (see DisplayName)
  int64_t fileSize = 0;
  int64_t uploaded = 0;
  int64_t speed = 0;  // bytes per second
  int percent = 0;
  std::string resultUrl;
  // How a failed upload ended, when its last report says ("state=" of
  // cancelled, refused, failed, timeout, transfer-failed); "" otherwise.
  std::string ending;
};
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
