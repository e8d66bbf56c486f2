// Text in names: well-formed UTF-8, names as people see them and as URLs
// carry them.
#pragma once

#include <string>
#include <string_view>

namespace chunkup::service {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The name as a page or a listing shows it: control characters (C0, DEL, C1)
// and the invisible marks and overrides that reorder text (U+200E/F, U+061C,
// U+202A-U+202E, U+2066-U+2069) become U+FFFD, so "invoice<U+202E>gpj.exe"
// cannot pass for "invoiceexe.jpg"; bytes that are not UTF-8 become U+FFFD too.
std::string DisplayName(std::string_view name);

// The name (the last part of a path: no '/' or '\') as the last part of a
// result URL: DisplayName, and "file" for a name a browser would take as "."
// or ".." (the real name travels in Content-Disposition).
std::string UrlName(std::string_view name);

}  // namespace chunkup::service
