// inflate_vs_zlib FILE: deflates FILE with zlib (level 6) in memory, then decodes it
// with our inflate and with zlib's, best of five each; prints MB/s of output.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "plugins/xzip/decoders.h"

namespace {
struct Count : plugin::ByteSink {
  size_t n = 0;
  bool Put(const uint8_t*, size_t size) override {
    n += size;
    return true;
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  z_stream z = {};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> packed(deflateBound(&z, uLong(data.size())));
  z.next_in = data.data();
  z.avail_in = uInt(data.size());
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);

  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    for (int which = 0; which < 2; ++which) {
      Count sink;
      auto t0 = std::chrono::steady_clock::now();
      xzip::SpanSource src(packed.data(), packed.size());
      xzip::DecodeResult r = which == 0 ? xzip::Inflate(src, sink, false) : xzip::InflateZlib(src, sink);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (r.status != xzip::DecodeStatus::kOk || sink.n != data.size()) return 1;
      if (s < best[which]) best[which] = s;
    }
  }
  std::printf("%.1f %.1f\n", data.size() / 1e6 / best[0], data.size() / 1e6 / best[1]);
  return 0;
}
