// The x7z plug-in as the engine calls it: loaded from the data folder, entry called with
// an argument vector, output compared with what each archive holds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "plugins/common/plugin.h"
#include "plugins/x7z/tests/fixtures.h"

#ifndef BSDTAR
#define BSDTAR "/usr/bin/bsdtar"
#endif

namespace {

using testing_support::MakeTempFolder;
using testing_support::ReadFile;
using testing_support::RemoveTree;
using x7z_test::FixtureDir;

// The result stays -1 when the entry point could not be found, which no test takes for a real
// return value.
struct Call {
  int result = -1;
  std::string out;
};

// Loads x7z.so from the data folder and calls UN7z_Start with "prog" and `args`.
Call RunEntry(const std::vector<std::string>& args) {
  platform::Library lib;
  EXPECT_TRUE(lib.Load(AVCORE_BIN_DIR, "x7z.dll")) << lib.error();
  auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol("UN7z_Start"));
  EXPECT_NE(entry, nullptr);
  Call call;
  if (!entry) return call;
  std::vector<std::string> strings = {std::string(AVCORE_BIN_DIR) + "/avscan.exe"};
  strings.insert(strings.end(), args.begin(), args.end());
  // The pointers refer to the buffers in `strings`, so that vector must not change once this is
  // filled. The closing null follows the argv convention and is left out of the count passed to
  // the entry.
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // GoogleTest allows one capture of stdout at a time, so nothing may return between this line and
  // GetCapturedStdout.
  testing::internal::CaptureStdout();
  call.result = entry(int32_t(strings.size()), argv.data());
  call.out = testing::internal::GetCapturedStdout();
  return call;
}

// Every file below `root` (relative path -> content); folders end with "/" and map to "".
std::map<std::string, std::string> Tree(const std::string& root, bool withFolders = true) {
  std::map<std::string, std::string> tree;
  // Folders still to visit. Each is "" or ends with "/", so an entry's name can be appended
  // directly to form its relative path.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::vector<platform::FolderEntry> entries;
    platform::ListFolder(root + "/" + rel, entries);
    for (const auto& e : entries) {
      std::string path = rel + e.name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a folder is recorded as a plain entry
      // and the walk cannot leave `root` or go round in a loop.
      if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (withFolders) tree[path + "/"] = "";
        pending.push_back(path + "/");
      } else {
        tree[path] = ReadFile(root + "/" + path);
      }
    }
  }
  return tree;
}

// Gives each test a work folder of its own. Out() is only a path below it: the folder itself is
// not made here, so whatever appears there came from the plug-in or from the test.
class X7z : public ::testing::Test {
 protected:
  void SetUp() override { work_ = MakeTempFolder("x7z-test"); }
  void TearDown() override { RemoveTree(work_); }
  std::string Archive(const std::string& name) const { return FixtureDir() + "/" + name + ".7z"; }
  std::string Expect(const std::string& name) const { return FixtureDir() + "/" + name + ".expect"; }
  std::string Out() const { return work_ + "/out"; }
  std::string work_;
};

struct ArchiveCase {
  const char* name;
  int result;
  const char* message;  // the closing text
  bool expectTree;      // compare the output with NAME.expect; otherwise it must be empty
};

// The messages follow the switch at the end of UN7z_Start: codes with a text of their own print
// it, the rest print their number. bad_file_crc fails and still has a tree, because a file's CRC
// is checked before that file is created and the files ahead of it stay. With bad_folder_crc the
// check covers the whole decoded folder before its first file is written, so nothing appears.
const ArchiveCase kCases[] = {
    {"nonsolid_lzma", 0, "\nEverything is Ok\n", true},
    {"solid_lzma", 0, "\nEverything is Ok\n", true},
    {"layout_copy", 0, "\nEverything is Ok\n", true},
    {"layout_lzma", 0, "\nEverything is Ok\n", true},
    {"layout_bcj_lzma", 0, "\nEverything is Ok\n", true},
    {"layout_bcj_copy", 0, "\nEverything is Ok\n", true},
    {"layout_bcj_first", 0, "\nEverything is Ok\n", true},
    {"layout_bcj2_lzma", 0, "\nEverything is Ok\n", true},
    {"layout_bcj2_copy", 0, "\nEverything is Ok\n", true},
    {"layout_bcj2_main_first", 0, "\nEverything is Ok\n", true},
    {"empty_entries", 0, "\nEverything is Ok\n", true},
    {"unicode_names", 0, "\nEverything is Ok\n", true},
    {"traversal", 0, "\nEverything is Ok\n", true},
    {"dict_4g", 0, "\nEverything is Ok\n", true},
    {"empty_archive", 0, "\nEverything is Ok\n", false},
    {"bad_file_crc", 1, "\nERROR: CRC error\n", true},
    {"bad_folder_crc", 1, "\nERROR: CRC error\n", false},
    {"bad_start_crc", 1, "\nERROR: CRC error\n", false},
    {"bad_header_crc", 1, "\nERROR #16\n", false},
    {"major_version", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"method_ppmd", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"method_bzip2", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"method_aes", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"bad_props", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"nested_header", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"looped_header", 1, "\nERROR: decoder doesn't support this archive\n", false},
    {"truncated", 1, "\nERROR #6\n", false},
    {"not_7z", 1, "\nERROR #17\n", false},
    {"short", 1, "\nERROR #17\n", false},
    {"next_offset_overflow", 1, "\nERROR #17\n", false},
    {"over_4g", 1, "\nERROR: can not allocate memory\n", false},
    {"cut_stream", 1, "\nERROR #1\n", false},
    {"declared_huge", 1, "\nERROR #1\n", false},
    {"declared_huge_copy", 1, "\nERROR #1\n", false},
    {"bcj2_cut", 1, "\nERROR #1\n", false},
    {"pack_pos_overflow", 1, "\nERROR #16\n", false},
    {"substream_sizes", 1, "\nERROR #16\n", false},
    {"bad_name", 1, "\nERROR #16\n", false},
};

TEST_F(X7z, ExtractsEachArchiveAsTheEngineCallsIt) {
  for (const ArchiveCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one output folder, so it is cleared first; otherwise files from the previous
    // archive would be compared too.
    RemoveTree(Out());
    Call call = RunEntry({"e", Archive(c.name), Out()});
    EXPECT_EQ(call.result, c.result);
    // Must stop the test when the output is shorter than the message: the subtraction in the next
    // line would wrap round and make substr throw.
    ASSERT_GE(call.out.size(), std::string(c.message).size());
    EXPECT_EQ(call.out.substr(call.out.size() - std::string(c.message).size()), c.message) << call.out;
    // Stays empty for cases without a tree, so a stray output file counts as a failure.
    std::map<std::string, std::string> want;
    if (c.expectTree) want = Tree(Expect(c.name), false);
    EXPECT_EQ(Tree(Out(), false), want);
  }
}

TEST_F(X7z, WriterIsReadTheSameByBsdtar) {
  // An independent reader of 7z confirms the fixtures say what they are meant to.
  for (const char* name : {"nonsolid_lzma", "solid_lzma", "layout_copy", "layout_lzma", "layout_bcj_lzma",
                           "layout_bcj_copy", "layout_bcj2_lzma", "layout_bcj2_copy", "empty_entries",
                           "unicode_names", "dict_4g"}) {
    SCOPED_TRACE(name);
    // One folder per archive keeps the results of earlier names out of the comparison.
    std::string dir = work_ + "/" + name;
    platform::MakeFolderTree(dir);
    auto r = testing_support::RunCommand({BSDTAR, "-xf", Archive(name), "-C", dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Tree(dir, false), Tree(Expect(name), false));
  }
}

TEST_F(X7z, PrintsOneLinePerEntry) {
  Call call = RunEntry({"e", Archive("nonsolid_lzma"), Out()});
  // Each entry's text starts with a line end and the closing message supplies the last one, so
  // this single string checks both the order and that nothing is printed in between.
  EXPECT_NE(call.out.find("\nDirectory  dir\nDirectory  dir/sub\nExtracting a.txt\nExtracting dir/b.txt"
                          "\nExtracting dir/sub/c.bin\nEverything is Ok\n"),
            std::string::npos)
      << call.out;
  // A directory entry alone makes no folder; folders come from the files' paths.
  std::map<std::string, std::string> tree = Tree(Out());
  EXPECT_EQ(tree.count("dir/sub/"), 1u);
  RemoveTree(Out());
  RunEntry({"e", Archive("empty_entries"), Out()});
  EXPECT_EQ(Tree(Out()).count("only_dir/"), 0u);
}

TEST_F(X7z, TestsWithoutWriting) {
  Call call = RunEntry({"t", Archive("solid_lzma"), Out()});
  EXPECT_EQ(call.result, 0);
  // "Testing" is padded to the ten characters of "Extracting", and the separating space makes
  // four.
  EXPECT_NE(call.out.find("\nTesting    f00.txt"), std::string::npos);
  EXPECT_NE(call.out.find("\nEverything is Ok\n"), std::string::npos);
  EXPECT_TRUE(Tree(Out()).empty());
  call = RunEntry({"t", Archive("bad_file_crc"), Out()});
  EXPECT_EQ(call.result, 1);
  EXPECT_NE(call.out.find("\nERROR: CRC error\n"), std::string::npos);
  EXPECT_TRUE(Tree(Out()).empty());
}

TEST_F(X7z, ListsTimeSizeAndName) {
  Call call = RunEntry({"l", Archive("nonsolid_lzma")});
  EXPECT_EQ(call.result, 0);
  // The size is right-aligned in ten columns after one space, so "0" has ten spaces before it.
  EXPECT_NE(call.out.find("2020-01-01 00:00:00          0  dir\n"), std::string::npos) << call.out;
  EXPECT_NE(call.out.find("2020-01-01 00:00:00       3000  a.txt\n"), std::string::npos) << call.out;
  EXPECT_NE(call.out.find("2020-01-01 00:00:00      10240  dir/sub/c.bin\n"), std::string::npos) << call.out;
  call = RunEntry({"l", Archive("empty_entries")});
  // An entry without a time prints 19 blanks, the width of "2020-01-01 00:00:00", which keeps the
  // columns aligned.
  EXPECT_NE(call.out.find(std::string(19, ' ') + "          0  empty.txt\n"), std::string::npos) << call.out;
}

TEST_F(X7z, ChecksItsArguments) {
  // Without arguments the entry prints its usage and counts that as success.
  Call call = RunEntry({});
  EXPECT_EQ(call.result, 0);
  EXPECT_NE(call.out.find("e"), std::string::npos);
  // A command without an archive is refused before any file is opened.
  call = RunEntry({"e"});
  EXPECT_EQ(call.result, 1);
  EXPECT_NE(call.out.find("\nERROR: incorrect command\n"), std::string::npos);
  // The command word is looked at only after the archive has been read, so this needs a valid
  // archive. Run prints the text itself and returns a failure code, for which the entry then adds
  // the number; hence two messages.
  call = RunEntry({"x", Archive("layout_lzma"), Out()});
  EXPECT_EQ(call.result, 1);
  EXPECT_NE(call.out.find("\nERROR: incorrect command\n\nERROR #11\n"), std::string::npos) << call.out;
  // The path is used as given: quotes are part of it.
  call = RunEntry({"e", "\"" + Archive("layout_lzma") + "\"", Out()});
  EXPECT_EQ(call.result, 1);
  EXPECT_NE(call.out.find("\nERROR: can not open input file\n"), std::string::npos);
}

TEST_F(X7z, ExtractsIntoTheCurrentFolderWithoutAnOutputFolder) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(work_.c_str()), 0);
  // The archive is opened after the change of folder, so its path has to be absolute.
  Call call = RunEntry({"e", Archive("nonsolid_lzma")});
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before TearDown removes work_.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(Tree(work_, false), Tree(Expect("nonsolid_lzma"), false));
}

TEST_F(X7z, ReportsAnOutputFileThatCannotBeCreated) {
  platform::MakeFolderTree(Out() + "/a.txt");  // a folder where the first file goes
  Call call = RunEntry({"e", Archive("nonsolid_lzma"), Out()});
  EXPECT_EQ(call.result, 1);
  // The text comes from the extraction loop and the number from the entry's default case, as with
  // an unknown command.
  EXPECT_NE(call.out.find("\nERROR: can not open output file\n\nERROR #11\n"), std::string::npos) << call.out;
}

TEST_F(X7z, StopsAtTheExtractionBudget) {
  // The variable is set only around this one call, so that the budget does not reach later tests
  // in the same process.
  setenv("AVCORE_EXTRACT_LIMIT", "1000", 1);
  Call call = RunEntry({"e", Archive("solid_lzma"), Out()});
  unsetenv("AVCORE_EXTRACT_LIMIT");
  EXPECT_EQ(call.result, 1);
  EXPECT_NE(call.out.find("\nERROR: extraction limit reached\n"), std::string::npos) << call.out;
  size_t total = 0;
  for (const auto& [path, content] : Tree(Out(), false)) total += content.size();
  // The budget is shared by all files of the call: the whole files and the one that is cut add up
  // to exactly 1000 bytes.
  EXPECT_EQ(total, 1000u);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The latter sits in
// a nested #if because a preprocessor without it could not parse the call.
#define X7Z_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define X7Z_UNDER_ASAN 1
#endif
#endif

TEST_F(X7z, DeclaredSizesReserveNoMemory) {
#ifdef X7Z_UNDER_ASAN
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
  // Folders declaring nearly 4 GiB from a few hundred bytes fail in a child process whose
  // address space is far smaller than what the declared sizes would take.
  for (const char* name : {"declared_huge", "declared_huge_copy", "dict_4g"}) {
    SCOPED_TRACE(name);
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privileges and would bind all later tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // 256 << 20 is 268435456 bytes, or 256 MiB, for both the soft and the hard limit.
      struct rlimit lim = {256u << 20, 256u << 20};
      setrlimit(RLIMIT_AS, &lim);
      Call call = RunEntry({"t", Archive(name), Out()});
      // The child reports through its exit status alone, since the parent cannot see its failed
      // expectations. Looking for "allocate" is needed because running out of memory also returns
      // 1, as the expected data error does. _exit skips the GoogleTest teardown, which would
      // remove folders the parent still uses.
      _exit(call.result == (std::string(name) == "dict_4g" ? 0 : 1) &&
                    call.out.find("allocate") == std::string::npos
                ? 0
                : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, for example an abort after a failed allocation, does not satisfy
    // WIFEXITED and fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
#endif
}

}  // namespace
