// Writes the corpus containers that no independent tool on the machine makes, with the
// test-only writers of the plug-ins' own tests.
//
//   corpus_writer gca OUT FILE...   GCA archive ("GCAX" wrapper, block-coded data)
//   corpus_writer rar OUT FILE...   RAR 4 archive, stored members
//   corpus_writer rar5 OUT FILE...  RAR 5 archive, stored members
//   corpus_writer xxe OUT FILE      xxencoded text of one file
//
// Members are stored under the input files' base names.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/unrar/tests/rar_writer.h"
#include "plugins/xgca/tests/gca_writer.h"
#include "plugins/xuue/tests/text_encoder.h"

namespace {

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: corpus_writer gca|rar|rar5|xxe OUT FILE...\n");
    return 2;
  }
  std::string kind = argv[1], out = argv[2];
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 3; i < argc; ++i) {
    std::string data;
    if (!ReadAll(argv[i], data)) {
      std::fprintf(stderr, "corpus_writer: cannot read %s\n", argv[i]);
      return 1;
    }
    files.emplace_back(BaseName(argv[i]), std::move(data));
  }

  bool ok = false;
  if (kind == "gca") {
    std::vector<gcatest::WriterEntry> entries;
    for (auto& [name, data] : files) entries.emplace_back(name, data);
    gcatest::WriterOptions o;
    o.wrapped = true;
    o.blockCoded = true;
    o.dataCrc = true;
    auto image = gcatest::WriteGca(entries, o);
    ok = WriteAll(out, image.data(), image.size());
  } else if (kind == "rar" || kind == "rar5") {
    std::vector<rartest::Member> members;
    for (auto& [name, data] : files) members.push_back({name, data});
    std::string image = rartest::MakeRar(members, kind == "rar5" ? 5 : 4);
    ok = WriteAll(out, image.data(), image.size());
  } else if (kind == "xxe" && files.size() == 1) {
    std::string text = textblocks_test::Block("begin 644 " + files[0].first, files[0].second,
                                              textblocks_test::kXxAlphabet);
    ok = WriteAll(out, text.data(), text.size());
  } else {
    std::fprintf(stderr, "corpus_writer: unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (!ok) std::fprintf(stderr, "corpus_writer: cannot write %s\n", out.c_str());
  return ok ? 0 : 1;
}
