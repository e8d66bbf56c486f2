// The query of a report to the web site, and upload page ids.
#pragma once

#include <optional>
#include <string>

#include "service/store/records.h"

namespace chunkup::service {

using store::ReportRecord;

// Checks the query of a report; the problem, or nothing when `report` holds
// it. The name is checked as a path is (at most 4096 bytes of UTF-8, no NUL) and
// a URL must be UTF-8: both reach pages and JSON documents.
std::optional<std::string> CheckReportQuery(const std::string& query, ReportRecord& report);

// 8-4-4-4-12 hexadecimal digits.
bool IsPageUuid(const std::string& text);
// Page ids are compared in lower case, the way the library writes them.
std::string LowerCase(std::string text);

}  // namespace chunkup::service
