// Code-page helpers. The system ANSI code page is UTF-8; Japanese texts that the
// Windows programs kept in code page 932 are converted with iconv.
#pragma once

#include <string>
#include <string_view>

namespace platform {

bool IsValidUtf8(std::string_view text);
// The name as the ANSI code page can hold it: every byte that is not part of a valid
// UTF-8 sequence becomes "?", as a character without an ANSI form does on Windows.
std::string AnsiForm(std::string_view name);
// Conversions between UTF-8 and code page 932 (Shift-JIS); false when a character has
// no form in the target.
bool Utf8ToCp932(std::string_view utf8, std::string& out);
bool Cp932ToUtf8(std::string_view cp932, std::string& out);
// Converts UTF-16LE bytes (as archives store wide names) to UTF-8; unpaired surrogates
// become U+FFFD.
std::string Utf16leToUtf8(std::string_view utf16le);
// Language of the user interface: 1041 (Japanese) when LC_ALL, LC_MESSAGES or LANG (the
// first that is set) starts with "ja", else 1033 (English).
int UiLanguage();

}  // namespace platform
