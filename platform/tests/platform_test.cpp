#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/tests/temp_folder.h"

namespace {

std::string TempFolder() { return scratch::NewTempFolder("platform-test-"); }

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
  // Far past and far future times saturate instead of overflowing.
  EXPECT_EQ(platform::FileTimeToUnixNs(116444736000000000ULL + uint64_t(INT64_MAX / 100) + 1),
            (INT64_MAX / 100) * 100);
  EXPECT_EQ(platform::FileTimeToUnixNs(0), (INT64_MIN / 100) * 100);
  EXPECT_EQ(platform::FileTimeToUnixNs(UINT64_MAX), (INT64_MIN / 100) * 100);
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

TEST(LibraryCache, KeepsALibraryUntilItsFileChanges) {
  std::string dir = TempFolder();
  auto install = [&](int version) {  // a new file renamed into place, as installers do
    std::string from = std::string(AVCORE_TEST_DIR) + "/cache_probe_v" + std::to_string(version) + ".so";
    std::string next = dir + "/probe.so.new";
    ASSERT_EQ(std::system(("cp '" + from + "' '" + next + "'").c_str()), 0);
    ASSERT_EQ(std::rename(next.c_str(), (dir + "/probe.so").c_str()), 0);
  };
  auto version = [](platform::Library* lib) {
    using Fn = int (*)();
    return lib ? reinterpret_cast<Fn>(lib->Symbol("ProbeVersion"))() : 0;
  };
  platform::LibraryCache cache;
  EXPECT_EQ(cache.Get(dir, "probe.dll"), nullptr);
  install(1);
  platform::Library* first = cache.Get(dir, "probe.dll");
  EXPECT_EQ(version(first), 1);
  EXPECT_EQ(cache.Get(dir, "probe.dll"), first);
  install(2);
  EXPECT_EQ(version(cache.Get(dir, "probe.dll")), 2);
  std::remove((dir + "/probe.so").c_str());
  EXPECT_EQ(cache.Get(dir, "probe.dll"), nullptr);
  install(1);
  EXPECT_EQ(version(cache.Get(dir, "probe.dll")), 1);
  cache.Clear();
  platform::DeleteTreeRetry(dir, 1, 0);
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

// The expander written the plain way, one byte at a time through the 4096-byte window.
std::vector<uint8_t> ReferenceExpand(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  platform::SzddHeader h = platform::ReadSzddHeader(in.data(), in.size());
  uint8_t window[4096];
  std::memset(window, ' ', sizeof(window));
  unsigned pos = 4080;
  uint64_t left = h.length;
  size_t i = platform::kSzddHeaderSize, size = in.size();
  auto emit = [&](uint8_t b) {
    window[pos] = b;
    pos = (pos + 1) & 4095;
    out.push_back(b);
    --left;
  };
  while (left > 0 && i < size) {
    unsigned flags = in[i++];
    for (int bit = 0; bit < 8 && left > 0 && i < size; ++bit, flags >>= 1) {
      if (flags & 1) {
        emit(in[i++]);
      } else {
        if (i + 1 >= size) {
          i = size;
          break;
        }
        unsigned from = in[i] | ((in[i + 1] & 0xF0u) << 4);
        unsigned len = (in[i + 1] & 0x0Fu) + 3;
        i += 2;
        for (unsigned k = 0; k < len && left > 0; ++k, from = (from + 1) & 4095) emit(window[from]);
      }
    }
  }
  return out;
}

std::vector<uint8_t> SzddOf(uint32_t length, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> v = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 0};
  for (int k = 0; k < 4; ++k) v.push_back(uint8_t(length >> (8 * k)));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST(LzExpand, SameOutputAsTheByteByByteExpander) {
  std::mt19937 rng(7);
  auto bytes = [&](size_t n, int alphabet) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(rng() % unsigned(alphabet));
    return v;
  };
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "0\t0\t" + std::to_string(rng() % 5000) + "\t0\t0\tabc" + std::to_string(i % 13) + "\n";
  std::vector<uint8_t> textBytes(text.begin(), text.end());
  std::vector<uint8_t> packedText = platform::SzddCompress(textBytes.data(), textBytes.size());
  std::vector<uint8_t> packedRuns = platform::SzddCompress(bytes(200000, 2).data(), 200000);
  std::vector<std::vector<uint8_t>> cases = {
      SzddOf(0, {}),
      SzddOf(5, {0xFF, 'a', 'b'}),                       // input ends before the length
      SzddOf(2, {0xFF, 'a', 'b', 'c', 'd'}),             // length ends before the input
      SzddOf(100, {0x00, 0x10, 0x0F}),                   // match into the preset spaces
      SzddOf(100, {0x00, 0x10}),                         // match cut after its first byte
      SzddOf(100, {0x01, 'x', 0xF0, 0xFF, 0xF1, 0xFF}),  // matches that overlap what they write
      SzddOf(1000, {0x00, 0xEF, 0xF2, 0x00, 0xF0, 0xFF, 0xF0, 0xF2}),  // at the write position
      packedText,
      packedRuns,
      SzddOf(0xFFFFFFFFu, std::vector<uint8_t>(packedText.begin() + 14, packedText.end())),
      std::vector<uint8_t>(packedText.begin(), packedText.begin() + 70001),  // cut mid-stream
  };
  for (int k = 0; k < 40; ++k) {
    // Random streams: every mix of literals and matches, odd lengths and cut ends.
    size_t n = size_t(rng() % 3000) + (k % 4 == 0 ? 100000 : 0);
    cases.push_back(SzddOf(k % 3 == 0 ? uint32_t(rng() % 200000) : 0xFFFFFFFFu, bytes(n, 256)));
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    EXPECT_EQ(Expand(cases[c]), ReferenceExpand(cases[c])) << "case " << c;
    // A sink that refuses more output stops the expansion; what it took is the start.
    std::vector<uint8_t> taken;
    platform::SzddExpand(cases[c].data(), cases[c].size(), [&](const uint8_t* p, size_t n) {
      taken.insert(taken.end(), p, p + n);
      return false;
    });
    std::vector<uint8_t> whole = ReferenceExpand(cases[c]);
    EXPECT_LE(taken.size(), whole.size());
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), whole.begin())) << "case " << c;
  }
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
  // Expanded to a callback alone: the same bytes, and a refusal stops it.
  for (const char* name : {"/plain", "/packed"}) {
    std::string got;
    auto put = [&](const uint8_t* p, size_t n) {
      got.append(reinterpret_cast<const char*>(p), n);
      return true;
    };
    EXPECT_EQ(platform::LzExpandFile(dir + name, put), int64_t(plain.size())) << name;
    EXPECT_EQ(got, plain) << name;
    EXPECT_EQ(platform::LzExpandFile(dir + name, [](const uint8_t*, size_t) { return false; }), platform::kLzWrite);
  }
  EXPECT_EQ(platform::LzExpandFile(dir + "/missing", [](const uint8_t*, size_t) { return true; }),
            platform::kLzBadInHandle);
  platform::DeleteTreeRetry(dir, 1, 0);
}

}  // namespace
