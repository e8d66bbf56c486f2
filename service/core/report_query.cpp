/*
 * Checks the query string of a progress report for an upload page and fills a ReportRecord from
 * it, beside a check of the page identifier and an ASCII lower-casing helper.
 */
#include "service/core/report_query.h"

#include <cctype>

#include "service/text/names.h"
#include "service/text/form.h"
#include "service/text/numbers.h"

namespace chunkup::service {

// Accepts only the 8-4-4-4-12 layout: hyphens at positions 8, 13, 18 and 23, hex digits of either
// case everywhere else.
bool IsPageUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Only ASCII A to Z change; every other byte, UTF-8 included, passes through.
std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::optional<std::string> CheckReportQuery(const std::string& query, ReportRecord& report) {
  report.query = query;
  auto pairs = ParseQuery(report.query);
  if (!pairs) return "malformed query escape";
  bool haveSize = false, haveUploaded = false, haveSpeed = false, haveName = false;
  // Unknown keys are ignored, and a repeated key keeps its last value.
  for (auto& [k, v] : *pairs) {
    if (k == "filesize") report.filesize = v, haveSize = true;
    else if (k == "uploaded") report.uploaded = v, haveUploaded = true;
    else if (k == "speed") report.speed = v, haveSpeed = true;
    else if (k == "name") report.name = v, haveName = true;
    else if (k == "url") report.url = v;
  }
  // The numbers are kept as text once ParseSignedDecimal accepts them; the checks run in a fixed
  // order and the first failure is returned.
  if (!haveSize || !ParseSignedDecimal(report.filesize)) return "\"filesize\" must be a decimal number";
  if (!haveUploaded || !ParseSignedDecimal(report.uploaded)) return "\"uploaded\" must be a decimal number";
  if (!haveSpeed || !ParseSignedDecimal(report.speed)) return "\"speed\" must be a decimal number";
  if (!haveName) return "\"name\" is missing";
  if (report.name.size() > 4096) return "\"name\" must hold at most 4096 bytes";
  if (report.name.find('\0') != std::string::npos) return "\"name\" must not contain NUL";
  if (!IsValidUtf8(report.name)) return "\"name\" must be UTF-8";
  if (report.url && (!IsValidUtf8(*report.url) || report.url->find('\0') != std::string::npos))
    return "\"url\" must be UTF-8 without NUL";
  // The raw query is kept too, and shown to tools as a JSON string.
  if (!IsValidUtf8(report.query)) return "the query must be UTF-8";
  return std::nullopt;
}

}  // namespace chunkup::service
