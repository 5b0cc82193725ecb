// Text of mail headers in whatever character set the sender used, as UTF-8 (the code
// page of file names here).
#pragma once

#include <string>
#include <string_view>

namespace mailcodec {

// Converts `bytes` from the named character set (a MIME charset label, any case) to
// UTF-8. A sequence that has no form in the set becomes "_". An empty or unknown label
// means the set is to be guessed: text with ESC sequences is read as ISO-2022-JP,
// valid UTF-8 is kept, then Shift-JIS (CP932) and EUC-JP are tried, and what is left is
// read as Windows-1252, which maps every byte.
std::string ToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace mailcodec
