// The document of a prepare or commit request, and its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chunkup::service {

struct FileDocument {
  std::string path;
  std::vector<std::string> keys;
  int64_t fileSize = 0;
  std::string editTime, mimeType;
};
// Checks a prepare (commit false) or commit body; the problem, or nothing when
// the document is good and `doc` holds it.
std::optional<std::string> CheckFileDocument(const std::string& body, bool commit, FileDocument& doc);

}  // namespace chunkup::service
