#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/pipe.h"

namespace {

std::string TempFolder() {
  char tmpl[] = "/tmp/platform-test-XXXXXX";
  return mkdtemp(tmpl);
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(Fs, ListingIsSortedAsNtfsSortsIt) {
  std::string dir = TempFolder();
  for (const char* n : {"b.db", "A.db", "a.db", "_x", "C", "aa"}) Touch(dir + "/" + n);
  mkdir((dir + "/B").c_str(), 0755);
  std::vector<platform::FolderEntry> entries;
  ASSERT_TRUE(platform::ListFolder(dir, entries));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
  // Upper-cased first (so '_' sorts after the letters), then byte-wise.
  EXPECT_EQ(names, (std::vector<std::string>{"A.db", "a.db", "aa", "B/", "b.db", "C", "_x"}));
  EXPECT_TRUE(platform::DeleteTreeRetry(dir, 3, 10));
  EXPECT_FALSE(platform::Exists(dir));
}

TEST(Fs, DeleteTreeRemovesReadOnlyContent) {
  std::string dir = TempFolder();
  mkdir((dir + "/sub").c_str(), 0755);
  Touch(dir + "/sub/f");
  ASSERT_TRUE(platform::SetReadOnly(dir + "/sub/f", true));
  EXPECT_TRUE(platform::IsReadOnly(dir + "/sub/f"));
  chmod((dir + "/sub").c_str(), 0555);
  EXPECT_TRUE(platform::DeleteTreeRetry(dir, 3, 10));
  EXPECT_FALSE(platform::Exists(dir));
}

TEST(Fs, RenameNeverReplacesAnExistingName) {
  std::string dir = TempFolder();
  std::ofstream(dir + "/a") << "first";
  std::ofstream(dir + "/b") << "second";
  EXPECT_FALSE(platform::RenameNoReplace(dir + "/a", dir + "/b"));
  std::ifstream kept(dir + "/b");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "second");
  EXPECT_TRUE(platform::RenameNoReplace(dir + "/a", dir + "/c"));
  EXPECT_FALSE(platform::Exists(dir + "/a"));
  EXPECT_TRUE(platform::IsFile(dir + "/c"));
  platform::DeleteTreeRetry(dir, 3, 10);
}

TEST(Fs, TimesConvertExactly) {
  EXPECT_EQ(platform::FileTimeToUnixNs(116444736000000000ULL), 0);
  EXPECT_EQ(platform::FileTimeToUnixNs(116444736000000001ULL), 100);
  EXPECT_EQ(platform::UnixNsToFileTime(1700000000LL * 1000000000LL), 133444736000000000ULL);
  // 2001-02-03 04:05:06 local time
  uint16_t date = uint16_t(((2001 - 1980) << 9) | (2 << 5) | 3);
  uint16_t time = uint16_t((4 << 11) | (5 << 5) | 3);
  int64_t t = platform::DosDateTimeToUnix(date, time);
  ASSERT_GT(t, 0);
  EXPECT_EQ(platform::UnixToDosDateTime(t), (uint32_t(date) << 16) | time);
  EXPECT_EQ(platform::DosDateTimeToUnix(uint16_t(13 << 5 | 1), 0), -1);  // month 13
}

TEST(Paths, Helpers) {
  EXPECT_EQ(platform::JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(platform::JoinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(platform::FolderOf("/x/y/z"), "/x/y");
  EXPECT_EQ(platform::FolderOf("z"), "");
  EXPECT_EQ(platform::BaseName("/x/y/z.gz"), "z.gz");
  EXPECT_EQ(platform::AbsolutePath("/a/./b/../c//d"), "/a/c/d");
  EXPECT_EQ(platform::PluginFileName("xzip.dll"), "xzip.so");
  EXPECT_EQ(platform::PluginFileName("XB64.DLL"), "XB64.so");
}

TEST(Codepage, AnsiFormMarksInvalidBytes) {
  EXPECT_TRUE(platform::IsValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(platform::IsValidUtf8("caf\xe9"));
  EXPECT_FALSE(platform::IsValidUtf8("\xc0\xaf"));  // overlong "/"
  EXPECT_EQ(platform::AnsiForm("a\xff" "b\xc3\xa9"), "a?b\xc3\xa9");
  std::string sjis, back;
  ASSERT_TRUE(platform::Utf8ToCp932("\xe6\x97\xa5\xe6\x9c\xac", sjis));  // 日本
  EXPECT_EQ(sjis, "\x93\xfa\x96\x7b");
  ASSERT_TRUE(platform::Cp932ToUtf8(sjis, back));
  EXPECT_EQ(back, "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(platform::Utf16leToUtf8(std::string("A\0\xe5\x65\x3d\xd8\x00\xde", 8)),
            "A\xe6\x97\xa5\xf0\x9f\x98\x80");
}

TEST(Codepage, UiLanguageFollowsLocale) {
  struct Case { const char* all; const char* lang; int want; };
  for (Case c : {Case{nullptr, "ja_JP.UTF-8", 1041}, Case{nullptr, "en_US.UTF-8", 1033},
                 Case{"C", "ja_JP.UTF-8", 1033}, Case{nullptr, nullptr, 1033}}) {
    c.all ? setenv("LC_ALL", c.all, 1) : unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    EXPECT_EQ(platform::UiLanguage(), c.want) << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(Mutex, SecondHolderSeesItExists) {
  std::string dir = TempFolder();
  platform::NamedMutex a, b;
  EXPECT_EQ(a.Create(dir, "daviduv"), platform::NamedMutex::Result::kOwned);
  EXPECT_EQ(b.Create(dir, "daviduv"), platform::NamedMutex::Result::kAlreadyExists);
  a.Release();
  EXPECT_EQ(b.Create(dir, "daviduv"), platform::NamedMutex::Result::kOwned);
  platform::DeleteTreeRetry(dir, 1, 0);
}

TEST(Pipe, OneMessageEachWayWithBoundaries) {
  std::string dir = TempFolder();
  setenv("AVCORE_PIPE_DIR", (dir + "/run").c_str(), 1);
  platform::PipeServer server;
  std::string error;
  ASSERT_TRUE(server.Create("testpipe", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(server.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::thread client([&] {
    for (const std::string reply : {"", "VIRUS.DOS/X"}) {
      int fd = -1;
      ASSERT_EQ(platform::ConnectPipe("testpipe", 1000, &fd, &error), platform::ConnectResult::kOk);
      std::string request(300, 'a');
      ASSERT_TRUE(platform::WriteMessage(fd, request.data(), request.size()));
      char buf[300];
      ssize_t n = platform::ReadReply(fd, buf, sizeof(buf), 5000);
      EXPECT_EQ(std::string(buf, size_t(n < 0 ? 0 : n)), reply);
      platform::CloseConnection(fd);
    }
  });
  for (const std::string reply : {"", "VIRUS.DOS/X"}) {
    platform::PeerIdentity peer;
    int c = server.Accept(&peer);
    ASSERT_GE(c, 0);
    EXPECT_EQ(peer.uid, geteuid());
    EXPECT_TRUE(server.PeerAllowed(peer));
    char buf[262] = {};
    // A longer message is cut to the buffer; the rest is dropped.
    EXPECT_EQ(platform::ReadMessage(c, buf, 261, 5000), 261);
    EXPECT_TRUE(platform::WriteMessage(c, reply.data(), reply.size()));
    platform::CloseConnection(c);
  }
  client.join();
  platform::PeerIdentity stranger{1, 4242, 4242};
  EXPECT_FALSE(server.PeerAllowed(stranger));
  server.Close();
  int fd;
  EXPECT_EQ(platform::ConnectPipe("testpipe", 100, &fd, &error), platform::ConnectResult::kNotRunning);
  platform::DeleteTreeRetry(dir, 1, 0);
}

TEST(Library, LoadsOnlyFromTheGivenFolder) {
  platform::Library lib;
  EXPECT_FALSE(lib.Load("/nonexistent", "xzip.dll"));
  EXPECT_EQ(lib.Symbol("UNZIP_Start"), nullptr);
}

}  // namespace

#include "platform/lzexpand.h"

namespace {

std::vector<uint8_t> Expand(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> out;
  EXPECT_EQ(platform::SzddExpand(packed.data(), packed.size(), [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  }), platform::kLzOk);
  return out;
}

TEST(LzExpand, HandMadeStreamUsesThePresetWindow) {
  // "   abcabcabc": a match into the space-filled window (position 4080 - 3 = 4077,
  // length 3), literals "abc", then a match of 6 at the position of "abc".
  std::vector<uint8_t> packed = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 'x', 12, 0, 0, 0,
                                 0x0E,                 // flags: match, 3 literals, match
                                 0xED, 0xF0,           // 0xFED, length 3
                                 'a', 'b', 'c',
                                 0xF3, 0xF3};          // 0xFF3 (4083), length 6
  std::vector<uint8_t> out = Expand(packed);
  EXPECT_EQ(std::string(out.begin(), out.end()), "   abcabcabc");
  platform::SzddHeader h = platform::ReadSzddHeader(packed.data(), packed.size());
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.missingChar, 'x');
}

TEST(LzExpand, RoundTripAndTruncation) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + "\tabcdef\n";
  std::vector<uint8_t> packed = platform::SzddCompress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_LT(packed.size(), text.size() / 3);
  std::vector<uint8_t> out = Expand(packed);
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  // Cut in the middle: what can be decoded is decoded, no read past the end.
  packed.resize(packed.size() / 2);
  out = Expand(packed);
  EXPECT_EQ(std::string(out.begin(), out.end()), text.substr(0, out.size()));
  EXPECT_GT(out.size(), 0u);
}

TEST(LzExpand, CopyFileExpandsOrCopies) {
  std::string dir = TempFolder();
  std::string plain = "not compressed\n";
  { std::ofstream(dir + "/plain") << plain; }
  std::vector<uint8_t> packed = platform::SzddCompress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  { std::ofstream(dir + "/packed", std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size())); }
  EXPECT_EQ(platform::LzCopyFile(dir + "/plain", dir + "/a"), int64_t(plain.size()));
  EXPECT_EQ(platform::LzCopyFile(dir + "/packed", dir + "/b"), int64_t(plain.size()));
  uint64_t sa = 0, sb = 0;
  platform::FileSize(dir + "/a", sa);
  platform::FileSize(dir + "/b", sb);
  EXPECT_EQ(sa, plain.size());
  EXPECT_EQ(sb, plain.size());
  EXPECT_EQ(platform::LzCopyFile(dir + "/missing", dir + "/c"), platform::kLzBadInHandle);
  EXPECT_EQ(platform::LzCopyFile(dir + "/plain", dir + "/no/such/folder/x"), platform::kLzBadOutHandle);
  platform::DeleteTreeRetry(dir, 1, 0);
}

}  // namespace
