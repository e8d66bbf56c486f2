// The time stamps of the logs, and event lines on stderr.
#pragma once

#include <string>

namespace chunkup::service {

// The time now in UTC, to the millisecond: "2026-12-13T10:20:05.123Z".
std::string Timestamp();
// Writes one line to stderr: "<Timestamp()> chunkup-service: text".
void LogEvent(const std::string& text);

}  // namespace chunkup::service
