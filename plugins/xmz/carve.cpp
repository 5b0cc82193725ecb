#include "plugins/xmz/carve.h"

#include <cstring>

namespace xmz {

std::vector<size_t> PieceStarts(const uint8_t* data, size_t size) {
  std::vector<size_t> starts;
  size_t k = 2;
  while (k + 1 < size) {
    const void* m = std::memchr(data + k, 'M', size - 1 - k);
    if (!m) break;
    k = size_t(static_cast<const uint8_t*>(m) - data);
    if (data[k + 1] == 'Z') {
      if (starts.empty()) starts.push_back(0);
      starts.push_back(k);
      k += 2;
    } else {
      ++k;
    }
  }
  return starts;
}

}  // namespace xmz
