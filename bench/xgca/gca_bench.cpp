// xgca_bench <corpus> <model>: encodes the corpus into 1 MiB GCA blocks with the test
// encoder, then times decoding them from memory (CPU time of this process, best of three
// runs, so other load on the machine does not count) and checks the result. Prints one line: "<MB/s> <encoded bytes> <corpus bytes>".
// Models: gcf1 (move-to-front, run lengths, order-0), mixed (GCF2 with order-1 mixing).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/xgca/gca_block.h"
#include "plugins/xgca/tests/gca_encoder.h"

namespace {

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xgca_bench <corpus> gcf1|mixed\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> corpus((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (corpus.empty()) return 2;
  gcatest::BlockOptions options;
  if (std::strcmp(argv[2], "mixed") == 0) {
    options.kind = gcatest::BlockKind::kGcf2;
    options.model = gcatest::ModelWord(false, true, true, 2, 2, 5, 6, 5, 6);
  }
  gcatest::LzpEncoder lzp(true);
  std::vector<uint8_t> blocks = gcatest::EncodeBlocks(corpus.data(), corpus.size(), options, lzp);

  gca::GcaBlockDecoder decoder;
  if (!decoder.Allocate()) return 1;
  std::vector<uint8_t> out(corpus.size());
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    decoder.ResetLzpTable();
    gca::GcaMemoryStream in(blocks.data(), blocks.size());
    size_t pos = 0;
    double start = CpuSeconds();
    try {
      while (in.Position() < blocks.size()) {
        uint32_t m = decoder.DecodeBlock(in);
        if (m > out.size() - pos) return 1;
        std::memcpy(out.data() + pos, decoder.output(), m);
        pos += m;
      }
    } catch (const gca::GflException& e) {
      std::fprintf(stderr, "decode failed: code %d\n", e.code());
      return 1;
    }
    double s = CpuSeconds() - start;
    if (pos != corpus.size() || out != corpus) {
      std::fprintf(stderr, "decoded data differ\n");
      return 1;
    }
    if (s < best) best = s;
  }
  std::printf("%.1f %zu %zu\n", corpus.size() / 1e6 / best, blocks.size(), corpus.size());
  return 0;
}
