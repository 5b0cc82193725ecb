// How the console's list, password and name values are laid out in their bytes. The
// mail services read the same bytes, so these forms are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Binary list (DomainNamesAreLocal, MailInCopy): every entry followed by one NUL, no
// list terminator; an empty list is zero bytes. Decoding stops at the first empty entry,
// as a reader of a zero-filled buffer does.
std::string EncodeBinaryList(const std::vector<std::string>& entries);
std::vector<std::string> DecodeBinaryList(std::string_view bytes);

// Listen list (ListenIP): entries "address port" separated by one NUL, with neither a
// NUL after the last entry nor a list terminator; an empty list is zero bytes.
struct ListenEntry {
  std::string address;
  std::string port;
  bool operator==(const ListenEntry&) const = default;
};
std::string EncodeListenList(const std::vector<ListenEntry>& entries);
// Each entry is split at its first blank; an entry without one gets `defaultPort`.
std::vector<ListenEntry> DecodeListenList(std::string_view bytes, std::string_view defaultPort);

// Password scramble (SysPassword, the domains' operation passwords): empty text is
// stored empty; otherwise 0xFF, a key byte K, then two lowercase hex digits of
// (byte XOR K) for every byte. A text that already starts with 0xFF is stored as it is.
std::string ScramblePassword(std::string_view text, uint8_t key);
// The key byte from the clock's milliseconds: 1 to 254, never 0 or 0xFF.
uint8_t ScrambleKeyFromMilliseconds(int milliseconds);
// Scrambles with a key byte from the current time.
std::string ScramblePassword(std::string_view text);
// Bytes that do not start with 0xFF are plain text; a character that is not a hex digit
// counts as 0. The text ends at the first NUL.
std::string UnscramblePassword(std::string_view stored);

// Device names that cannot be file or folder names: CON, PRN, AUX, CLOCK$, NUL, COM0-9,
// LPT0-9, letter case ignored. A name is reserved when, cut at its first "@", it is one
// of them, starts with one followed by ".", or is one followed by a single blank.
bool IsReservedName(std::string_view name);
// The name as stored: `prefix` + name when it is reserved, else the name itself.
std::string MapReservedName(std::string_view name, std::string_view prefix);

}  // namespace store
