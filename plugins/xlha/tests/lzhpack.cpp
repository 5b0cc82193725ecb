// lzhpack METHOD LEVEL ARCHIVE FILE...: writes an LHA archive with the test-only writer.
// METHOD is lh0, lh1, lh4, lh5, lh6, lh7, lzs or lz5; LEVEL 0, 1 or 2. Each FILE is
// stored under the name given on the command line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "plugins/xlha/tests/lzh_writer.h"

int main(int argc, char** argv) {
  using lzhtest::Method;
  if (argc < 5) {
    std::fprintf(stderr, "usage: lzhpack METHOD LEVEL ARCHIVE FILE...\n");
    return 2;
  }
  static const struct {
    const char* name;
    Method method;
  } kMethods[] = {{"lh0", Method::kLh0}, {"lh1", Method::kLh1}, {"lh4", Method::kLh4},
                  {"lh5", Method::kLh5}, {"lh6", Method::kLh6}, {"lh7", Method::kLh7},
                  {"lzs", Method::kLzs}, {"lz5", Method::kLz5}};
  const Method* method = nullptr;
  for (const auto& m : kMethods)
    if (std::strcmp(argv[1], m.name) == 0) method = &m.method;
  int level = std::atoi(argv[2]);
  if (!method || level < 0 || level > 2) {
    std::fprintf(stderr, "lzhpack: bad method or level\n");
    return 2;
  }
  std::vector<lzhtest::Member> members;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "lzhpack: cannot read %s\n", argv[i]);
      return 1;
    }
    lzhtest::Member m;
    std::string name = argv[i];
    size_t slash = name.rfind('/');
    if (level == 0) {
      m.name = name;
    } else {
      m.name = slash == std::string::npos ? name : name.substr(slash + 1);
      if (slash != std::string::npos) m.folder = name.substr(0, slash);
    }
    m.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    m.method = *method;
    m.level = level;
    m.os = level == 0 ? 'M' : 'U';
    members.push_back(std::move(m));
  }
  lzhtest::Bytes out = lzhtest::Archive(members);
  std::ofstream f(argv[3], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return f ? 0 : 1;
}
