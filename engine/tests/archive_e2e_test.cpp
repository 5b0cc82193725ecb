// Archive plug-ins end to end: avcore on its socket takes each archive format to its
// handler, the plug-in unpacks it, the engine scans what came out and answers with the
// detection name, and its work root is empty again afterwards. One table per family.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/test_data.h"
#include "platform/fs.h"
#include "plugins/xarj/tests/arj_writer.h"
#include "plugins/xlha/tests/lzh_writer.h"
#include "plugins/xmail/tests/mail_text.h"
#include "plugins/xzip/tests/zipbuilder.h"

#ifndef PYTHON3
#define PYTHON3 "/usr/bin/python3"
#endif

namespace {

using testing_support::CommandResult;
using testing_support::EngineHarness;
using testing_support::RunCommand;
using testing_support::Gzip;
using testing_support::kEicar;
using testing_support::kEicarName;
using testing_support::WriteFile;
using Bytes = std::vector<uint8_t>;

const std::string kClean = "Nothing to see here, just a few words of plain text.\n";

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- archive makers ------------------------------------------------------------------

// ustar: a name ending in "/" is a folder.
struct TarMember {
  std::string name, data;
};

std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    bool folder = !m.name.empty() && m.name.back() == '/';
    std::string h(512, '\0');
    h.replace(0, m.name.size(), m.name);
    std::snprintf(&h[100], 8, "%07o", folder ? 0755 : 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011o", unsigned(m.data.size()));
    std::snprintf(&h[136], 12, "%011o", 1700000000u);
    h.replace(148, 8, 8, ' ');
    h[156] = folder ? '5' : '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    unsigned sum = 0;
    for (char c : h) sum += uint8_t(c);
    std::snprintf(&h[148], 8, "%06o", sum);  // NUL, then the space already there
    out += h + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

std::string Zip(const std::vector<testzip::Member>& members) { return ToString(testzip::Build(members)); }

testzip::Member ZipMember(const std::string& name, const std::string& data, uint16_t method = 8,
                          uint16_t flags = 0) {
  testzip::Member m(name, ToBytes(data));
  m.method = method;
  m.flags = flags;
  return m;
}

// A 7z archive from the x7z tests' writer: (name, data) pairs, a name ending in "/" is a
// folder; the contents go to the writer on standard input, one after the other.
std::string SevenZip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& layout, bool encodeHeader = false) {
  std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import sevenzip_writer as w\n"
      "raw = sys.stdin.buffer.read()\n"
      "entries = []\n"
      "for spec in sys.argv[4:]:\n"
      "    name, size = spec.rsplit(':', 1)\n"
      "    if name.endswith('/'):\n"
      "        entries.append(w.Entry(name[:-1], None))\n"
      "    else:\n"
      "        entries.append(w.Entry(name, raw[:int(size)]))\n"
      "        raw = raw[int(size):]\n"
      "sys.stdout.buffer.write(w.build(entries, sys.argv[2], encode_header=sys.argv[3] == '1'))\n";
  std::vector<std::string> argv = {PYTHON3[0] ? PYTHON3 : "/usr/bin/python3", "-c", script,
                                   std::string(AVCORE_SOURCE_DIR) + "/plugins/x7z/tests", layout,
                                   encodeHeader ? "1" : "0"};
  std::string input;
  for (const auto& [name, data] : entries) {
    argv.push_back(name + ":" + std::to_string(data.size()));
    input += data;
  }
  CommandResult r = RunCommand(argv, {}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string Lha(const std::vector<lzhtest::Member>& members) { return ToString(lzhtest::Archive(members)); }

lzhtest::Member LhaMember(const std::string& name, const std::string& data, lzhtest::Method method,
                          int level, const std::string& folder = "") {
  lzhtest::Member m;
  m.name = name;
  m.folder = folder;
  m.data = ToBytes(data);
  m.method = method;
  m.level = level;
  return m;
}

std::string Arj(const std::vector<arjtest::Entry>& entries) { return ToString(arjtest::Archive(entries)); }

arjtest::Entry ArjEntry(const std::string& name, const std::string& data, int method) {
  arjtest::Entry e;
  e.name = name;
  e.data = ToBytes(data);
  e.method = method;
  return e;
}

// Some bytes that compress, so the archive methods have matches to code.
std::string Filler(size_t size) {
  std::string out;
  for (unsigned i = 0; out.size() < size; ++i) out += "line " + std::to_string(i % 97) + " of the filler\n";
  out.resize(size);
  return out;
}

// ---- mail makers ---------------------------------------------------------------------

std::string Headers(const std::string& contentType) {
  return "From: sender@example.com\nTo: rcpt@example.com\nSubject: report\nMIME-Version: 1.0\n"
         "Content-Type: " +
         contentType + "\n";
}

std::string Attachment(const std::string& boundary, const std::string& name, const std::string& data) {
  return "--" + boundary + "\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"" + name +
         "\"\n\n" + mail_test::Base64Lines(data, 76, "\n");
}

std::string TextPart(const std::string& boundary, const std::string& text) {
  return "--" + boundary + "\nContent-Type: text/plain; charset=us-ascii\n\n" + text;
}

std::string MailWithAttachment(const std::string& name, const std::string& data) {
  return Headers("multipart/mixed; boundary=\"outer\"") + "\nThis is a MIME message.\n\n" +
         TextPart("outer", "See the attachment.\n") + Attachment("outer", name, data) + "--outer--\n";
}

std::string ForwardedMail() {
  std::string inner = MailWithAttachment("eicar.com", kEicar);
  return Headers("multipart/mixed; boundary=\"fwd\"") + "\n" + TextPart("fwd", "Forwarded below.\n") +
         "--fwd\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=\"fwd.eml\"\n\n" +
         inner + "--fwd--\n";
}

std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// ---- the table and its runner ---------------------------------------------------------

struct Case {
  const char* label;          // test name
  const char* file;           // the requested file's name
  std::string (*make)();      // its content
  std::string reply;          // expected answer
  std::vector<std::string> trace;  // verbose lines expected in this order
};

std::string Start(const char* handler) { return std::string("GetCommpressType() ") + handler + " Start\n"; }

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

// One engine per family; verbose, so the handler lines of every request can be checked.
class ArchiveScan : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<EngineHarness>();
    engine_->UseSampleDatabase();
    engine_->SetSettings("[analyze]\n5\n[size]\n3145728\n[virlongname]\n1\n");
    ASSERT_TRUE(engine_->Start({"-w"}));
  }
  static void TearDownTestSuite() { engine_.reset(); }

  void Run(const Case& c) {
    ASSERT_TRUE(engine_ && engine_->running());
    std::string path = engine_->root() + "/" + c.file;
    WriteFile(path, c.make());
    size_t before = engine_->Stdout().size();
    bool ok = false;
    EXPECT_EQ(engine_->Request(path, &ok), c.reply);
    EXPECT_TRUE(ok);
    std::string out = engine_->Stdout().substr(before);
    size_t at = 0;
    for (const std::string& line : c.trace) {
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << out;
      if (found != std::string::npos) at = found + line.size();
    }
    std::vector<platform::FolderEntry> left;
    engine_->SettleWorkRoot();
    platform::ListFolder(engine_->workRoot(), left);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << left[0].name;
    platform::DeleteFileOnce(path);
  }

  static std::unique_ptr<EngineHarness> engine_;
};
std::unique_ptr<EngineHarness> ArchiveScan::engine_;

// ---- 7z ------------------------------------------------------------------------------

class SevenZipScan : public ArchiveScan {};
TEST_P(SevenZipScan, Answers) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Archives, SevenZipScan,
    ::testing::Values(
        Case{"Copy", "eicar.7z", [] { return SevenZip({{"eicar.com", kEicar}}, "copy"); }, kEicarName,
             {Start("Un7z")}},
        Case{"Lzma", "eicar.7z", [] { return SevenZip({{"eicar.com", kEicar}}, "lzma"); }, kEicarName,
             {Start("Un7z")}},
        Case{"BcjLzmaAfterAProgram", "setup.7z",
             [] { return SevenZip({{"prog.exe", Filler(20000)}, {"eicar.com", kEicar}}, "bcj_lzma"); },
             kEicarName, {Start("Un7z")}},
        Case{"Bcj2InAFolderPackedHeader", "tree.7z",
             [] {
               return SevenZip({{"dir/", ""}, {"dir/prog.exe", Filler(20000)}, {"dir/eicar.com", kEicar}},
                               "bcj2_lzma", true);
             },
             kEicarName, {Start("Un7z")}},
        Case{"InsideZip", "outer.zip",
             [] { return Zip({ZipMember("inner.7z", SevenZip({{"eicar.com", kEicar}}, "lzma"))}); },
             kEicarName, {Start("UnZIP"), Start("Un7z")}},
        Case{"Clean", "clean.7z", [] { return SevenZip({{"readme.txt", kClean}}, "lzma"); }, "",
             {Start("Un7z")}}),
    CaseName);

// ---- mail ----------------------------------------------------------------------------

class MailScan : public ArchiveScan {};
TEST_P(MailScan, Answers) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Messages, MailScan,
    ::testing::Values(
        Case{"Base64Attachment", "attached.eml", [] { return MailWithAttachment("eicar.com", kEicar); },
             kEicarName, {"GetCommpressType() XMail Start\n"}},
        Case{"Base64AttachmentCrlf", "attached-crlf.eml",
             [] { return WithCrlf(MailWithAttachment("eicar.com", kEicar)); }, kEicarName,
             {"GetCommpressType() XMail Start\n"}},
        Case{"ZipAttachment", "zipped.eml",
             [] { return MailWithAttachment("docs.zip", Zip({ZipMember("docs/eicar.com", kEicar)})); },
             kEicarName, {"GetCommpressType() XMail Start\n", Start("UnZIP")}},
        Case{"ForwardedMessage", "forwarded.eml", ForwardedMail, kEicarName,
             {"GetCommpressType() XMail Start\n", "GetCommpressType() XMail Start\n"}},
        Case{"PlainCleanMessage", "clean.eml",
             [] { return Headers("text/plain; charset=us-ascii") + "\n" + kClean; }, "",
             {"GetCommpressType() XMail Start\n"}},
        Case{"CleanAttachment", "clean-attached.eml", [] { return MailWithAttachment("notes.bin", kClean); },
             "", {"GetCommpressType() XMail Start\n"}}),
    CaseName);

// ---- tar and zip ---------------------------------------------------------------------

// An Office document as a word processor writes it: version 20 and flags 6 in the first
// local header, the content types first.
std::string OfficeDocument(const std::string& embedded) {
  const std::string types = "<?xml version=\"1.0\"?><Types/>";
  const std::string document = "<?xml version=\"1.0\"?><w:document/>";
  return Zip({ZipMember("[Content_Types].xml", types, 8, 6), ZipMember("word/document.xml", document, 8, 6),
              ZipMember("word/embeddings/oleObject1.bin", embedded, 8, 6)});
}

class TarZipScan : public ArchiveScan {};
TEST_P(TarZipScan, Answers) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Archives, TarZipScan,
    ::testing::Values(
        Case{"Tar", "eicar.tar", [] { return Tar({{"readme.txt", kClean}, {"eicar.com", kEicar}}); },
             kEicarName, {Start("UnTar")}},
        Case{"TarFolders", "tree.tar",
             [] { return Tar({{"a/", ""}, {"a/b/", ""}, {"a/b/eicar.com", kEicar}}); }, kEicarName,
             {Start("UnTar")}},
        Case{"CleanTar", "clean.tar", [] { return Tar({{"readme.txt", kClean}}); }, "", {Start("UnTar")}},
        Case{"ZipStored", "stored.zip", [] { return Zip({ZipMember("eicar.com", kEicar, 0)}); }, kEicarName,
             {Start("UnZIP")}},
        Case{"ZipShrunk", "shrunk.zip", [] { return Zip({ZipMember("eicar.com", kEicar, 1)}); }, kEicarName,
             {Start("UnZIP")}},
        Case{"ZipImploded4kTwoTrees", "imploded0.zip",
             [] { return Zip({ZipMember("eicar.com", kEicar, 6, 0)}); }, kEicarName, {Start("UnZIP")}},
        Case{"ZipImploded8kThreeTrees", "imploded6.zip",
             [] { return Zip({ZipMember("eicar.com", kEicar, 6, 6)}); }, kEicarName, {Start("UnZIP")}},
        Case{"ZipDeflated", "deflated.zip",
             [] { return Zip({ZipMember("readme.txt", kClean), ZipMember("sub/eicar.com", kEicar, 8)}); },
             kEicarName, {Start("UnZIP")}},
        Case{"ZipDeflate64", "deflate64.zip", [] { return Zip({ZipMember("eicar.com", kEicar, 9)}); },
             kEicarName, {Start("UnZIP")}},
        Case{"ZipInZip", "outer.zip",
             [] { return Zip({ZipMember("inner.zip", Zip({ZipMember("eicar.com", kEicar, 1)}), 0)}); },
             kEicarName, {Start("UnZIP"), Start("UnZIP")}},
        Case{"ZipInTarInGzip", "bundle.tar.gz",
             [] {
               return Gzip(Tar({{"readme.txt", kClean},
                                {"docs/", ""},
                                {"docs/archive.zip", Zip({ZipMember("eicar.com", kEicar)})}}));
             },
             kEicarName, {Start("UnGZIP"), Start("UnTar"), Start("UnZIP")}},
        Case{"OfficeDocument", "report.docx", [] { return OfficeDocument(kEicar); }, kEicarName,
             {Start("UnZIP")}},
        Case{"CleanZip", "clean.zip", [] { return Zip({ZipMember("readme.txt", kClean)}); }, "",
             {Start("UnZIP")}}),
    CaseName);

// ---- LHA and ARJ ---------------------------------------------------------------------

class LhaArjScan : public ArchiveScan {};
TEST_P(LhaArjScan, Answers) { Run(GetParam()); }

using lzhtest::Method;

INSTANTIATE_TEST_SUITE_P(
    Archives, LhaArjScan,
    ::testing::Values(
        Case{"LhaLevel0", "level0.lzh",
             [] { return Lha({LhaMember("eicar.com", kEicar, Method::kLh5, 0)}); }, kEicarName,
             {Start("UnLHA")}},
        Case{"LhaLevel0Stored", "level0s.lzh",
             [] { return Lha({LhaMember("eicar.com", kEicar, Method::kLh0, 0)}); }, kEicarName,
             {Start("UnLHA")}},
        Case{"LhaLevel1", "level1.lzh",
             [] {
               return Lha({LhaMember("readme.txt", Filler(5000), Method::kLh6, 1),
                           LhaMember("eicar.com", kEicar, Method::kLh6, 1, "dir")});
             },
             kEicarName, {Start("UnLHA")}},
        Case{"LhaLevel2", "level2.lzh",
             [] { return Lha({LhaMember("eicar.com", kEicar, Method::kLh7, 2, "a/b")}); }, kEicarName,
             {Start("UnLHA")}},
        Case{"LhaLevel2Lh1", "level2lh1.lzh",
             [] { return Lha({LhaMember("eicar.com", kEicar, Method::kLh1, 2)}); }, kEicarName,
             {Start("UnLHA")}},
        Case{"CleanLha", "clean.lzh",
             [] { return Lha({LhaMember("readme.txt", kClean, Method::kLh5, 2)}); }, "", {Start("UnLHA")}},
        Case{"ArjStored", "m0.arj", [] { return Arj({ArjEntry("eicar.com", kEicar, 0)}); }, kEicarName,
             {Start("UnARJ")}},
        Case{"ArjMethod1", "m1.arj", [] { return Arj({ArjEntry("eicar.com", kEicar, 1)}); }, kEicarName,
             {Start("UnARJ")}},
        Case{"ArjMethod2", "m2.arj",
             [] { return Arj({ArjEntry("readme.txt", Filler(5000), 2), ArjEntry("dir/eicar.com", kEicar, 2)}); },
             kEicarName, {Start("UnARJ")}},
        Case{"ArjMethod3", "m3.arj", [] { return Arj({ArjEntry("eicar.com", kEicar, 3)}); }, kEicarName,
             {Start("UnARJ")}},
        Case{"ArjMethod4", "m4.arj", [] { return Arj({ArjEntry("eicar.com", kEicar, 4)}); }, kEicarName,
             {Start("UnARJ")}},
        Case{"CleanArj", "clean.arj", [] { return Arj({ArjEntry("readme.txt", kClean, 1)}); }, "",
             {Start("UnARJ")}}),
    CaseName);

// Every family in one tar, in result-list mode: one line per finding, each member's path
// relative to the work folder it was found in.
TEST(ArchiveResultList, EveryFamilyInOneTar) {
  EngineHarness engine;
  engine.UseSampleDatabase();
  engine.SetSettings("[archivescan]\n0\n");
  ASSERT_TRUE(engine.Start());
  std::string tar = Tar({{"a.7z", SevenZip({{"in7z.com", kEicar}}, "lzma")},
                         {"b.lzh", Lha({LhaMember("inlzh.com", kEicar, Method::kLh5, 2)})},
                         {"c.arj", Arj({ArjEntry("inarj.com", kEicar, 1)})},
                         {"d.zip", Zip({ZipMember("inzip.com", kEicar)})},
                         {"e.eml", MailWithAttachment("inmail.com", kEicar)},
                         {"f/", ""},
                         {"f/plain.com", kEicar},
                         {"g.txt", kClean}});
  std::string path = engine.root() + "/all.tar";
  WriteFile(path, tar);
  std::string reply = engine.Request(path + "\t1");
  ASSERT_EQ(reply.substr(0, 1), "?") << reply;
  std::string list;
  for (const char* name : {"in7z.com", "inlzh.com", "inarj.com", "inzip.com", "inmail.com", "f/plain.com"})
    list += kEicarName + "\t" + name + "\n";
  EXPECT_EQ(testing_support::ReadFile(reply.substr(1)), list);
  // Only the list of the request is left in the work root.
  std::vector<platform::FolderEntry> left;
  engine.SettleWorkRoot();
  platform::ListFolder(engine.workRoot(), left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(engine.workRoot() + "/" + left[0].name, reply.substr(1));
}

}  // namespace
