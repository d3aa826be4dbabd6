#pragma once
// Small text helpers shared by every package.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::base {

// A text in double quotes with Go-style escapes (%q).
std::string Quote(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// s with each ASCII control character (DEL included) replaced by '?': text
// from elsewhere that is about to reach a terminal.
std::string MaskControls(std::string s);
// s as a terminal may show it: every character that would steer the
// terminal or hide what it shows (C0 controls line breaks included, DEL,
// C1 controls, ESC, the bidirectional and zero-width marks) and every byte
// that is not UTF-8 becomes a visible escape (\x1b, \u202e); the rest is
// kept. Past max_bytes of result (0: no bound) the middle is cut and says
// how much: "head…[1234 bytes cut]…tail".
std::string TerminalText(std::string_view s, size_t max_bytes = 0);
// s percent-encoded for a URL's query: all but letters, digits and -_.~
std::string QueryEscape(std::string_view s);
bool ValidUtf8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] into *out and returns its length, or 0
// when the bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out);
// Appends cp (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// YAML documents must be printable text: invalid UTF-8, NUL and other
// control characters would come back changed after a save.
Status CheckYamlText(std::string_view in);
// CR LF and a lone CR become plain line feeds (the YAML parser does not
// always treat them as line breaks).
std::string NormaliseLineBreaks(std::string_view in);

}  // namespace quorvance::base
