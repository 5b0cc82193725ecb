// Times a thousand reads and writes through the settings store, on the registry hive
// and on the clustering file tree, and prints a markdown table. There is no peer tool
// that keeps these formats, so the peer columns stay empty.
//   store_bench [COUNT]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "console/store/layout.h"
#include "console/store/settings_store.h"
#include "platform/fs.h"
#include "platform/tests/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

void Row(const char* what, int count, const std::function<void(int)>& op) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) op(i);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  printf("| %s | %d | %.1f | %.1f | no peer tool | - |\n", what, count, ms, ms * 1000.0 / count);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1000;
  if (count <= 0) count = 1000;
  const scratch::TempFolder folder("store-bench-");
  const std::string& dir = folder.path();
  std::string spool = dir + "/spool";
  platform::MakeFolder(spool);

  store::SettingsStore settings;
  if (!settings.Open(dir + "/registry.db")) {
    fprintf(stderr, "%s\n", settings.LastError().c_str());
    return 1;
  }
  const std::string key = store::ServiceKey("KRVADS");
  settings.CreateKey(key);
  store::FileTreeStore tree(spool);
  tree.CreateKey(store::kOrnelRoz);
  uint64_t sink = 0;

  printf("| Operation | Count | Total ms | us per op | Peer | Ratio |\n");
  printf("|---|---|---|---|---|---|\n");
  Row("hive: WriteDword", count, [&](int i) { settings.WriteDword(key, "V" + std::to_string(i % 50), uint32_t(i)); });
  Row("hive: ReadDword", count, [&](int i) { sink += settings.ReadDword(key, "V" + std::to_string(i % 50), 0); });
  Row("hive: WriteString", count, [&](int i) { settings.WriteString(key, "S" + std::to_string(i % 50), "mail.example"); });
  Row("hive: ReadString", count, [&](int i) { sink += settings.ReadString(key, "S" + std::to_string(i % 50), "", 256).size(); });
  Row("hive: ReadDword, missing value (default)", count, [&](int i) { sink += settings.ReadDword(key, "Missing", 1); });
  Row("file tree: WriteDword", count, [&](int i) { tree.WriteDword(store::kOrnelRoz, "V" + std::to_string(i % 50), uint32_t(i)); });
  Row("file tree: ReadDword", count, [&](int i) { sink += tree.ReadDword(store::kOrnelRoz, "V" + std::to_string(i % 50), 0); });
  Row("file tree: WriteString", count, [&](int i) { tree.WriteString(store::kOrnelRoz, "S" + std::to_string(i % 50), "mail.example"); });
  Row("file tree: ReadString", count, [&](int i) { sink += tree.ReadString(store::kOrnelRoz, "S" + std::to_string(i % 50), "", 256).size(); });
  printf("\nNo peer tool reads or writes this hive or the clustering file tree (checksum %llu).\n",
         static_cast<unsigned long long>(sink));
  settings.hive().Close();
  return 0;
}
