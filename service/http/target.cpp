/*
 * Decodes percent-escaped text and splits a query string into decoded pairs: ParseParams cuts at
 * each '&', then at '=', and runs both sides through Decode with '+' read as a space.
 */
#include "service/http/target.h"

namespace chunkup::service::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits must be there and valid, so a trailing "%4" or "%zz" is copied as it stands.
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void ParseParams(std::string_view query, httplib::Params& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The value starts after the last '=', so "a=b=c" gives a="c"; a pair with no '=' gets an
    // empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(pair.rfind('=') + 1);
    if (!key.empty()) params.emplace(Decode(key, true), Decode(value, true));
  }
}

}  // namespace chunkup::service::http
