// MIME header field values: the main token with its parameters, parameter values split
// and encoded after RFC 2231, and encoded words after RFC 2047, all decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mime {

struct Param {
  std::string name;   // lower case, as written ("filename*0*")
  std::string value;  // unquoted
};

struct FieldValue {
  std::string token;  // lower case, blanks removed ("multipart/mixed", "attachment")
  std::vector<Param> params;
};

// Splits a field value ("type/subtype; name=value; ...") leniently: values may be
// quoted or not, unquoted values run to the next ";", a backslash in a quoted value
// escapes only a quote or a backslash (senders rarely escape Windows paths).
FieldValue ParseFieldValue(std::string_view value);

// The value of parameter `name` (lower case) as UTF-8: RFC 2231 sections joined in
// order and percent-decoded in the character set of the first; otherwise the plain
// value with its encoded words decoded (many senders put them there). False when the
// parameter is absent.
bool GetParam(const FieldValue& field, std::string_view name, std::string& out);

// Decodes the RFC 2047 encoded words of a header text to UTF-8; the blanks between two
// adjacent words go, and text outside words is read in a guessed character set.
std::string DecodeWords(std::string_view text);

}  // namespace mime
