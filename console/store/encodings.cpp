#include "console/store/encodings.h"

#include <array>

#include "platform/clock.h"
#include "platform/registry/registry.h"

namespace store {

std::string EncodeBinaryList(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    out += e;
    out += '\0';
  }
  return out;
}

std::vector<std::string> DecodeBinaryList(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    size_t cut = bytes.find('\0');
    std::string_view entry = bytes.substr(0, cut);
    if (entry.empty()) break;
    out.emplace_back(entry);
    if (cut == std::string_view::npos) break;
    bytes.remove_prefix(cut + 1);
  }
  return out;
}

std::string EncodeListenList(const std::vector<ListenEntry>& entries) {
  std::string out;
  for (const ListenEntry& e : entries) {
    if (!out.empty()) out += '\0';
    out += e.address + " " + e.port;
  }
  return out;
}

std::vector<ListenEntry> DecodeListenList(std::string_view bytes, std::string_view defaultPort) {
  std::vector<ListenEntry> out;
  for (const std::string& entry : DecodeBinaryList(bytes)) {
    size_t blank = entry.find(' ');
    if (blank == std::string::npos)
      out.push_back({entry, std::string(defaultPort)});
    else
      out.push_back({entry.substr(0, blank), entry.substr(blank + 1)});
  }
  return out;
}

std::string ScramblePassword(std::string_view text, uint8_t key) {
  if (text.empty() || uint8_t(text[0]) == 0xFF) return std::string(text);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out += char(0xFF);
  out += char(key);
  for (char c : text) {
    uint8_t b = uint8_t(c) ^ key;
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

uint8_t ScrambleKeyFromMilliseconds(int milliseconds) {
  return uint8_t(1 + unsigned(milliseconds) % 254);
}

std::string ScramblePassword(std::string_view text) {
  return ScramblePassword(text, ScrambleKeyFromMilliseconds(platform::NowLocal().millisecond));
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
}  // namespace

std::string UnscramblePassword(std::string_view stored) {
  stored = stored.substr(0, stored.find('\0'));
  if (stored.empty() || uint8_t(stored[0]) != 0xFF) return std::string(stored);
  if (stored.size() < 2) return "";
  uint8_t key = uint8_t(stored[1]);
  std::string out;
  for (size_t i = 2; i + 1 < stored.size(); i += 2) {
    char c = char((HexValue(stored[i]) << 4 | HexValue(stored[i + 1])) ^ key);
    if (c == '\0') break;
    out += c;
  }
  return out;
}

bool IsReservedName(std::string_view name) {
  static const std::array<std::string_view, 25> kDevices = {
      "CON",  "PRN",  "AUX",  "CLOCK$", "NUL",  "COM0", "COM1", "COM2", "COM3",
      "COM4", "COM5", "COM6", "COM7",   "COM8", "COM9", "LPT0", "LPT1", "LPT2",
      "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7", "LPT8", "LPT9"};
  std::string cut = platform::registry::FoldName(name.substr(0, name.find('@')));
  for (std::string_view device : kDevices) {
    if (cut.compare(0, device.size(), device) != 0) continue;
    std::string_view rest = std::string_view(cut).substr(device.size());
    if (rest.empty() || rest[0] == '.' || rest == " ") return true;
  }
  return false;
}

std::string MapReservedName(std::string_view name, std::string_view prefix) {
  if (!IsReservedName(name)) return std::string(name);
  return std::string(prefix) + std::string(name);
}

}  // namespace store
