#include "plugins/xmail/names.h"

#include "plugins/common/safepath.h"

namespace mailcodec {
namespace {

// Start of the UTF-8 character that holds byte `i` (or `i` itself for stray bytes).
size_t CharStart(std::string_view s, size_t i) {
  size_t j = i;
  while (j > 0 && i - j < 3 && (uint8_t(s[j]) & 0xc0) == 0x80) --j;
  return (uint8_t(s[j]) & 0xc0) == 0x80 ? i : j;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string CleanFileName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  size_t slash = name.find_last_of("/\\");
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : base)
    if (uint8_t(c) < 0x20 || c == 0x7f) c = '_';
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
  if (base.size() > kMaxNameBytes) {
    const size_t head = CharStart(base, 64);
    size_t from = base.size() - (kMaxNameBytes - head);
    while (from < base.size() && (uint8_t(base[from]) & 0xc0) == 0x80) ++from;
    base = base.substr(0, head) + base.substr(from);
  }
  // The shared rule has the last word on what may be a name (drive prefixes, "..").
  return plugin::SafeRelativeName(base, false);
}

std::string UniqueNames::Take(const std::string& name) {
  std::string candidate = name;
  for (unsigned n = 2; !taken_.insert(Lower(candidate)).second; ++n)
    candidate = std::to_string(n) + "_" + name;
  return candidate;
}

}  // namespace mailcodec
