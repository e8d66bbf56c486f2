// Reads the two XML answers the chunk store needs (a page of ListObjectsV2 and
// an error's code) without an XML library: the answers are small, flat and
// bounded in size by the caller, and anything this reader does not expect
// makes it fail rather than guess.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chunkup::service::store {

struct ListPage {
  std::vector<std::string> names;  // every <Contents><Key>, entities decoded
  bool truncated = false;
  std::string nextToken;           // set when truncated
};

// False with a message when the text is not a ListBucketResult, an entity is
// unknown or malformed, an element is left open, or a truncated page names no
// token to go on from.
bool ParseListPage(std::string_view xml, ListPage* page, std::string* error);

// The <Code> of an S3 error answer ("" when there is none or it is malformed).
std::string S3ErrorCode(std::string_view xml);

}  // namespace chunkup::service::store
