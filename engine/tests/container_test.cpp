// Containers end to end: avcore on its socket unpacks with the real plug-ins, scans
// what comes out, answers with the detection name or a result list, and leaves its work
// root empty.
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/test_data.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/lzexpand.h"
#include "platform/unrar/tests/rar_writer.h"
#include "plugins/xgca/tests/gca_writer.h"
#include "plugins/xuue/tests/text_encoder.h"

namespace {

using testing_support::CommandResult;
using testing_support::EngineHarness;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::Gzip;
using testing_support::kEicar;
using testing_support::kEicarName;
using testing_support::WriteFile;


// Output of an outside tool that reads standard input.
std::string Tool(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult r = RunCommand(argv, {}, input);
  EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
  return r.out;
}

std::string Uuencode(const std::string& name, const std::string& data) {
  return Tool({"/usr/bin/uuencode", name}, data);
}

std::string UuBlock(const std::string& name, const std::string& data) {
  return textblocks_test::Block("begin 644 " + name, data, textblocks_test::kUuAlphabet);
}

std::string XxBlock(const std::string& name, const std::string& data) {
  return textblocks_test::Block("begin 644 " + name, data, textblocks_test::kXxAlphabet);
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(folder, entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
  return names;
}

std::string LogText(const EngineHarness& e) {
  platform::LocalTime t = platform::NowLocal();
  char name[32];
  std::snprintf(name, sizeof(name), "/avslog/%04d%02d%02d.log", t.year, t.month, t.day);
  return std::regex_replace(ReadFile(e.dataFolder() + name),
                            std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] )"), "");
}

class Containers : public ::testing::Test {
 protected:
  void StartEngine(const std::string& ini = "", const std::vector<std::string>& options = {}) {
    engine_.UseSampleDatabase();
    if (!ini.empty()) engine_.SetSettings(ini);
    ASSERT_TRUE(engine_.Start(options));
  }
  // Writes the sample beside the engine's folders and asks for a scan of it.
  std::string Scan(const std::string& name, const std::string& content, const std::string& tab = "") {
    std::string path = engine_.root() + "/" + name;
    WriteFile(path, content);
    bool ok = false;
    std::string reply = engine_.Request(path + tab, &ok);
    EXPECT_TRUE(ok) << name << ": no reply";
    return reply;
  }
  std::vector<std::string> WorkRoot() const {
    engine_.SettleWorkRoot();
    return Entries(engine_.workRoot());
  }

  EngineHarness engine_;
};

TEST_F(Containers, TestFileInStreamsAndTextEncodingsIsNamed) {
  StartEngine();
  const std::string gz = Gzip(kEicar);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"eicar.com.gz", Tool({"/usr/bin/gzip", "-c"}, kEicar)},
      {"eicar.com.bz2", Tool({"/usr/bin/bzip2", "-c"}, kEicar)},
      {"eicar.com.Z", Tool({"/usr/bin/compress", "-c", "-f"}, kEicar)},
      {"body.uue", "See the attachment.\n\n" + Uuencode("eicar.com", kEicar)},
      {"body.xxe", "See the attachment.\n\n" + XxBlock("eicar.com", kEicar)},
      {"gzip-in-uu.txt", Uuencode("eicar.com.gz", gz)},
      {"plain.com", kEicar},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan(c.name, c.content), kEicarName) << c.name;
    EXPECT_EQ(WorkRoot(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(Scan("clean.gz", Gzip("nothing to see\n")), "");
  EXPECT_EQ(WorkRoot(), std::vector<std::string>{});
}

TEST_F(Containers, SeveralFindingsComeBackAsAResultList) {
  StartEngine("[archivescan]\n0\n[log]\n1\n", {"-w"});
  // A file of its own, the same file name found in two nested work folders (listed
  // once), and a clean member.
  std::string text = UuBlock("eicar.com", kEicar) + UuBlock("eicar.gz", Gzip(kEicar)) +
                     UuBlock("eicar.bz2", Tool({"/usr/bin/bzip2", "-c"}, kEicar)) +
                     UuBlock("readme.txt", "hello\n");
  std::string reply = Scan("mail-body.txt", text, "\t1");
  ASSERT_EQ(reply.substr(0, 1), "?") << reply;
  std::string list = reply.substr(1);
  EXPECT_EQ(ReadFile(list), kEicarName + "\teicar\n" + kEicarName + "\teicar.com\n");
  // The list is the top-level work folder's, in the work root; nothing else is left.
  EXPECT_EQ(list.substr(0, engine_.workRoot().size() + 1), engine_.workRoot() + "/");
  EXPECT_EQ(WorkRoot(), std::vector<std::string>{list.substr(engine_.workRoot().size() + 1)});

  // Without the TAB the first finding is the answer.
  EXPECT_EQ(Scan("mail-body.txt", text), kEicarName);
  // The log line of a request follows its reply; the next reply comes after it.
  EXPECT_NE(LogText(engine_).find("] MARTENAV-infected: " + kEicarName + " etc...\n"),
            std::string::npos);

  // The short form of the names drops the category.
  engine_.SetSettings("[archivescan]\n0\n[virlongname]\n0\n");
  reply = Scan("mail-body.txt", UuBlock("eicar.com", kEicar), "\t1");
  ASSERT_EQ(reply.substr(0, 1), "?") << reply;
  EXPECT_EQ(ReadFile(reply.substr(1)), "DOS/EICAR-TEST-FILE\teicar.com\n");
}

TEST_F(Containers, HandlerTraceLines) {
  StartEngine("[log]\n1\n", {"-w"});
  std::string path = engine_.root() + "/eicar.com.gz";
  WriteFile(path, Gzip(kEicar));
  EXPECT_EQ(engine_.Request(path), kEicarName);
  std::string out = engine_.Stdout();
  std::string log = LogText(engine_);
  for (const char* line : {"GetCommpressType() Scan File = ", "GetCommpressType() UnGZIP Start\n",
                           "ScanFolder() -> GetCommpressType(", "ScanFolder() -> GetCommpressType() end\n",
                           "GetCommpressType() End\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  size_t start = log.find("UnGZIP() -> ScanFolder() start(1).\n");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("UnGZIP() -> ScanFolder() end(1).\n", start), std::string::npos) << log;
  // The output file is the source's name without its extension.
  EXPECT_NE(out.find("/eicar.com) start\n"), std::string::npos) << out;
}

TEST_F(Containers, HostileInputIsAnsweredAndNothingLeavesTheWorkFolder) {
  StartEngine("[archivescan]\n0\n");
  std::string outside = engine_.root() + "/escaped.com";
  std::string gz = Gzip(kEicar);
  struct Case {
    const char* name;
    std::string content;
    std::string reply;
  } cases[] = {
      {"truncated.gz", gz.substr(0, gz.size() / 2), ""},
      {"corrupt.bz2", "BZh91AY&SY" + std::string(200, '\x55'), ""},
      {"wrong-magic.Z", std::string("\x1f\x9d\x90", 3) + std::string(100, '\xff'), ""},
      {"empty.gz", std::string("\x1f\x8b", 2), ""},
      {"dots.uue", UuBlock("../../escaped.com", kEicar), kEicarName},
      {"absolute.uue", UuBlock(outside, kEicar), kEicarName},
      {"backslash.uue", UuBlock("..\\..\\escaped.com", kEicar), kEicarName},
      {"invalid-utf8.uue", UuBlock("\xff\xfe" "bad.com", kEicar), kEicarName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan(c.name, c.content), c.reply) << c.name;
    EXPECT_EQ(WorkRoot(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_FALSE(platform::Exists(outside));
  EXPECT_FALSE(platform::Exists(engine_.profile() + "/escaped.com"));

  // A name without a form in the code page is scanned, and listed, with "_" in place;
  // where that name is taken, with a number as well.
  std::string reply = Scan("renamed.uue",
                           UuBlock("\xff\xfe" "bad.com", kEicar) + UuBlock("a?.com", kEicar) +
                               UuBlock("a_.com", kEicar),
                           "\t1");
  ASSERT_EQ(reply.substr(0, 1), "?") << reply;
  EXPECT_EQ(ReadFile(reply.substr(1)),
            kEicarName + "\ta_~1.com\n" + kEicarName + "\ta_.com\n" + kEicarName + "\t__bad.com\n");

  // Still serving.
  EXPECT_EQ(Scan("plain.com", kEicar), kEicarName);
}

TEST_F(Containers, DeepNestingIsFollowedToItsBound) {
  StartEngine();
  std::string nested = kEicar;
  for (int level = 0; level < 50; ++level) nested = Gzip(nested);
  EXPECT_EQ(Scan("deep50.gz", nested), kEicarName);
  // Far deeper than the engine opens: answered (clean), and serving goes on.
  for (int level = 50; level < 130; ++level) nested = Gzip(nested);
  EXPECT_EQ(Scan("deep130.gz", nested), "");
  EXPECT_EQ(WorkRoot(), std::vector<std::string>{});
  EXPECT_EQ(Scan("eicar.gz", Gzip(kEicar)), kEicarName);
}

TEST_F(Containers, ABombIsCutAtTheExtractionLimitAndStillScanned) {
  engine_.UseSampleDatabase();
  // What a 1 MiB limit leaves of 16 MiB of zeros is known in advance: 1 MiB of zeros.
  std::string cut = engine_.root() + "/cut";
  WriteFile(cut, std::string(1 << 20, '\0'));
  CommandResult add = RunCommand({engine_.dataFolder() + "/avdb", "-d", engine_.dataFolder() + "/database",
                                  "add", "--name", "Trojan.Win32/ZeroBomb", cut});
  ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
  engine_.SetSettings("[extractlimit]\n1\n");
  ASSERT_TRUE(engine_.Start());
  EXPECT_EQ(Scan("bomb.gz", Gzip(std::string(16 << 20, '\0'))), "TROJAN.WIN32/ZEROBOMB");
  EXPECT_EQ(WorkRoot(), std::vector<std::string>{});
  // Each request has the whole limit again.
  EXPECT_EQ(Scan("bomb.bz2", Tool({"/usr/bin/bzip2", "-c"}, std::string(16 << 20, '\0'))),
            "TROJAN.WIN32/ZEROBOMB");
}

TEST_F(Containers, StoredZipMemberWithAnExecutableIsCarvedOut) {
  engine_.UseSampleDatabase();
  // A stored first member that is an executable; no central directory follows. Carved
  // out from its "MZ" or extracted by a zip reader, it is the same bytes.
  std::string payload = "MZ" + std::string("\x90\x01\x02 carved payload", 18);
  std::string carved = engine_.root() + "/carved";
  WriteFile(carved, payload);
  CommandResult add = RunCommand({engine_.dataFolder() + "/avdb", "-d", engine_.dataFolder() + "/database",
                                  "add", "--name", "Trojan.Win32/Carved", carved});
  ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
  ASSERT_TRUE(engine_.Start());
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
    return s;
  };
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size())));
  std::string zip = std::string("PK\x03\x04", 4) + le(10, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                    le(uint32_t(payload.size()), 4) + le(uint32_t(payload.size()), 4) + le(5, 2) + le(0, 2) +
                    "a.exe" + payload;
  EXPECT_EQ(Scan("sfx.zip", zip), "TROJAN.WIN32/CARVED");
  EXPECT_EQ(WorkRoot(), std::vector<std::string>{});
}

// The other plug-ins on the same road.
TEST_F(Containers, TestFileInCabinetSzddRarAndGca) {
  StartEngine();
  std::vector<std::pair<std::string, std::string>> samples;

  std::string member = engine_.root() + "/eicar.com";
  WriteFile(member, kEicar);
  std::string cab = engine_.root() + "/made.cab";
  CommandResult gcab = RunCommand({"/usr/bin/gcab", "-c", "-z", "-n", cab, member});
  ASSERT_EQ(gcab.exitCode, 0) << gcab.err;
  samples.emplace_back("eicar.cab", ReadFile(cab));

  std::vector<uint8_t> szdd =
      platform::SzddCompress(reinterpret_cast<const uint8_t*>(kEicar.data()), kEicar.size(), 'm');
  samples.emplace_back("eicar.co_", std::string(szdd.begin(), szdd.end()));

  samples.emplace_back("eicar4.rar", rartest::MakeRar({{"docs", "", true}, {"docs\\eicar.com", kEicar}}, 4));
  samples.emplace_back("eicar5.rar", rartest::MakeRar({{"eicar.com", kEicar}}, 5));

  using gcatest::Version;
  using gcatest::WriterOptions;
  std::vector<gcatest::WriterEntry> entries = {{"docs", "", 0x10}, {"docs\\eicar.com", kEicar}};
  std::vector<std::pair<std::string, WriterOptions>> gca(4);
  gca[0].first = "plain.gca";
  gca[1].first = "wrapped.gca";
  gca[1].second.version = Version::k3;
  gca[1].second.tableCompressed = true;
  gca[2].first = "solid.gca";
  gca[2].second.version = Version::k1;
  gca[2].second.blockCoded = gca[2].second.tableCompressed = true;
  gca[3].first = "encrypted.gca";
  gca[3].second.wrapped = true;
  gca[3].second.blockCoded = gca[3].second.dataEncrypted = gca[3].second.dataCrc = true;
  for (const auto& [name, options] : gca) {
    std::vector<uint8_t> bytes = gcatest::WriteGca(entries, options);
    samples.emplace_back(name, std::string(bytes.begin(), bytes.end()));
  }

  for (const auto& [name, content] : samples) {
    EXPECT_EQ(Scan(name, content), kEicarName) << name;
    EXPECT_EQ(WorkRoot(), std::vector<std::string>{}) << name;
  }
}

}  // namespace
