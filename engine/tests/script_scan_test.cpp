// Text files and executables end to end over the socket: script and HTML pieces carved
// into a work folder and scanned like any container, the script heuristics, and
// executables named by the listings that the disassembly plug-in writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"
#include "plugins/xpeek/tests/pe_writer.h"

namespace {

using testing_support::CommandResult;
using testing_support::EngineHarness;
using testing_support::RunCommand;
using testing_support::WriteFile;

class ScriptScan : public ::testing::Test {
 protected:
  // Adds the records of `sample` (written beside the engine) to the engine's database.
  void AddRecord(const std::string& name, const std::string& sample, const std::vector<std::string>& options = {}) {
    const std::string path = engine_.root() + "/record-" + std::to_string(records_++);
    WriteFile(path, sample);
    std::vector<std::string> argv = {engine_.dataFolder() + "/avdb", "-d", engine_.dataFolder() + "/database",
                                     "add"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--name", name, path});
    CommandResult r = RunCommand(argv);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  // Scans the content as a file of its own; the work root must be empty afterwards.
  std::string Scan(const std::string& name, const std::string& content) {
    const std::string path = engine_.root() + "/" + name;
    WriteFile(path, content);
    bool ok = false;
    std::string reply = engine_.Request(path, &ok);
    EXPECT_TRUE(ok) << name << ": no reply";
    std::vector<platform::FolderEntry> left;
    engine_.SettleWorkRoot();
    platform::ListFolder(engine_.workRoot(), left);
    EXPECT_TRUE(left.empty()) << name << ": work root not emptied";
    return reply;
  }
  std::string Settings(int huristiclevel, int huristicrange1 = 512) {
    return "[huristiclevel]\n" + std::to_string(huristiclevel) + "\n[huristicrange1]\n" +
           std::to_string(huristicrange1) + "\n[extractlimit]\n1024\n";
  }

  EngineHarness engine_;
  int records_ = 0;
};

TEST_F(ScriptScan, CarvedPiecesAreScannedAndHeuristicsName) {
  engine_.UseSampleDatabase();
  const std::string writer =
      "<script>\r\n  document.write(unescape('%3Cb%3Ehello%3C/b%3E'));\r\n</script>";
  const std::string link = "<p>Get it <a href=\"http://dl.example.net/get/tool.exe\">here</a></p>\n";
  const std::string bytes = std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10);
  AddRecord("Trojan.JS/Writer", writer);
  AddRecord("Trojan.HTML/Lure", "://dl.example.net/get/tool.exe");
  AddRecord("Trojan.JS/Bytes", bytes);
  AddRecord("Trojan.Text/Trailer", "an ordinary line of text");
  engine_.SetSettings(Settings(0));
  ASSERT_TRUE(engine_.Start());
  const std::string gzipped = RunCommand({"/usr/bin/gzip", "-c"}, {}, link).out;

  const std::string reg =
      "Set s = CreateObject(\"WScript.Shell\")\r\n"
      "s.RegWrite \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\up\", \"w.vbs\"\r\n";
  const std::string run = "Set s = CreateObject(\"WScript.Shell\")\r\ns.Run \"cmd /c del /q c:\\*.*\", 0\r\n";
  const std::string piped = "Set s = CreateObject(\"WScript.Shell\")\r\ns.Run \"cmd /c dir | more\", 0\r\n";
  const std::string redirect =
      "<html><script>\r\nvar u = \"http:/\" + \"/Evil.Example.com/\" + \"zzpage.html\".substr(2,9);\r\n"
      "document.location = u;\r\n</script></html>\r\n";
  const std::string cleanPage = "<html><a href=\"https://www.example.com/\">home</a></html>\n";

  struct Case {
    const char* name;
    std::string content;
    int huristiclevel;
    const char* reply;
  } cases[] = {
      // A carved script block, an anchor address, and bytes of a numeric array.
      {"page.html", "<html><body>\r\n" + writer + "\r\n</body></html>\r\n", 0, "TROJAN.JS/WRITER"},
      {"lure.html", "<html>" + link + "</html>", 0, "TROJAN.HTML/LURE"},
      {"lure.html.gz", gzipped, 0, "TROJAN.HTML/LURE"},
      {"array.js", "var a = new Array(77,90,144,0,3,0,0,0,4,0);\n", 0, "TROJAN.JS/BYTES"},
      // The heuristics, and the bits that switch each off.
      {"reg.vbs", reg, 0, "VIRUS.SCRIPT/DUDA-REG"},
      {"reg.vbs", reg, 0x02, ""},
      {"run.vbs", run, 0, "VIRUS.SCRIPT/DUDA-RUN"},
      {"run.vbs", run, 0x08, ""},
      {"piped.vbs", piped, 0, ""},
      {"redirect.html", redirect, 0, "VIRUS.HTML/DUDA-REDIRECT"},
      {"redirect.html", redirect, 0x04, ""},
      // Carved but clean, and nothing to carve.
      {"home.html", cleanPage, 0, ""},
      {"letter.txt", "Dear customer,\r\nyour order has shipped.\r\n", 0, ""},
      // Known text under any number of trailing line ends.
      {"trailer.txt", "an ordinary line of text\r\n\n\r\n\r\r\n", 0, "TROJAN.TEXT/TRAILER"},
      {"trailer.txt", "an ordinary line of text" + std::string(5000, '\n'), 0, "TROJAN.TEXT/TRAILER"},
  };
  for (const Case& c : cases) {
    engine_.SetSettings(Settings(c.huristiclevel));
    EXPECT_EQ(Scan(c.name, c.content), c.reply) << c.name << " level " << c.huristiclevel;
  }
}

TEST_F(ScriptScan, ARebuiltExecutableIsNamedByItsListings) {
  engine_.UseSampleDatabase();
  // Sample and copy are padded to the start of a wide size bucket, so the tolerance
  // cases below stay within the bucket the records were filed under.
  const size_t kPadded = 0x4000;
  auto padded = [&](std::string pe, size_t extra) {
    pe.resize(kPadded + extra, '\0');
    return pe;
  };
  pe_test::Build sample, rebuilt, other;
  rebuilt.seed = 7, rebuilt.padding = 2, rebuilt.wideImmediates = true, rebuilt.dataAddress = 0x10008000;
  other.otherProgram = true;
  pe_test::Layout relocated;
  relocated.imageBase = 0x10000000, relocated.timeStamp = 0x61234567;
  AddRecord("Virus.Win32/Foo", padded(pe_test::Program(sample, {}), 0), {"--listing"});
  ASSERT_TRUE(engine_.Start());
  const std::string copy = pe_test::Program(rebuilt, relocated);
  ASSERT_NE(padded(copy, 0), padded(pe_test::Program(sample, {}), 0));

  struct Case {
    std::string content;
    int huristiclevel;
    int huristicrange1;
    const char* reply;
  } cases[] = {
      {padded(copy, 0), 0, 512, "VIRUS.WIN32/DUDA-FOO"},
      {padded(copy, 300), 0, 512, "VIRUS.WIN32/DUDA-FOO"},
      {padded(copy, 600), 0, 512, ""},
      {padded(copy, 600), 0, -1, "VIRUS.WIN32/DUDA-FOO"},
      {padded(copy, 0), 0x80, 512, ""},  // disassembly switched off
      {padded(pe_test::Program(other, {}), 0), 0, 512, ""},
  };
  for (const Case& c : cases) {
    engine_.SetSettings(Settings(c.huristiclevel, c.huristicrange1));
    EXPECT_EQ(Scan("copy.exe", c.content), c.reply)
        << "size " << c.content.size() << " level " << c.huristiclevel << " range " << c.huristicrange1;
  }
}

}  // namespace
