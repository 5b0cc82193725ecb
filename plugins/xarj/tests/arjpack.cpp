// arjpack METHOD ARCHIVE FILE...: writes an ARJ archive with the test-only writer.
// METHOD is 0 to 4. Each FILE is stored under the name given on the command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "plugins/xarj/tests/arj_writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: arjpack METHOD ARCHIVE FILE...\n");
    return 2;
  }
  char* end = nullptr;
  long method = std::strtol(argv[1], &end, 10);
  if (*end || method < 0 || method > 4) {
    std::fprintf(stderr, "arjpack: bad method\n");
    return 2;
  }
  std::vector<arjtest::Entry> entries;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "arjpack: cannot read %s\n", argv[i]);
      return 1;
    }
    arjtest::Entry e;
    e.name = argv[i];
    e.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    e.method = int(method);
    entries.push_back(std::move(e));
  }
  std::string name = argv[2];
  size_t slash = name.rfind('/');
  arjtest::Bytes out = arjtest::Archive(entries, slash == std::string::npos ? name : name.substr(slash + 1));
  std::ofstream f(argv[2], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return f ? 0 : 1;
}
