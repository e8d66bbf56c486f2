// Text that reaches a terminal or a JSON reader: made safe, measured in
// terminal columns and cut to fit. Every byte sequence a file name or a
// service reply may hold gives a well-defined result.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chunkup::cli {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or 0
// when the bytes there are not well-formed.
size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code);

// `text` as a JSON string literal, quotes included. Bytes that do not form
// valid UTF-8 become U+FFFD so the output is always valid JSON.
std::string JsonQuote(const std::string& text);

// `text` safe to print on a terminal: control characters (C0, DEL and C1,
// which a file name or a service reply may hold) become '?', so neither can
// move the cursor or send escape sequences. Ill-formed UTF-8 bytes become '?'.
std::string Printable(const std::string& text);

// Terminal columns `text` takes: East Asian wide characters and emoji take
// two, combining marks none, everything else one. Text passed through
// Printable first, so there are no control characters to count.
int DisplayWidth(const std::string& text);

// `text` cut to at most `columns` terminal columns, keeping its end. A cut
// text starts with "...".
std::string FitLeft(const std::string& text, int columns);
// `text` cut to at most `columns` terminal columns, keeping its start.
std::string FitRight(const std::string& text, int columns);
// `text` cut to at most `columns` columns in its middle: names that share a
// folder or an extension stay told apart ("photos/2024-...-final.jpg").
std::string FitMiddle(const std::string& text, int columns);
// `text` broken into lines of at most `columns` columns, at spaces where it
// can; nothing is left out.
std::vector<std::string> Wrap(const std::string& text, int columns);
// `text` padded with spaces to `width` columns, on the right or the left.
std::string PadRight(std::string text, int width);
std::string PadLeft(const std::string& text, int width);

// Reads a double-quoted text at text[*i] with backslash escapes (\n, \xHH,
// and a backslash before any other character standing for it), as the
// library's request log and the service's JSON errors write them; advances
// *i past the closing quote. False when the quotes do not close.
bool ReadQuoted(const std::string& text, size_t* i, std::string* out);

// The message a refused request carries: the "error" member of a JSON reply,
// else the reply's text; made printable, at most about 200 columns.
std::string ServiceMessage(const std::string& reply);

}  // namespace chunkup::cli
