// The mail plug-in as the engine calls it: loaded from the data folder, one call per load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xmail/tests/mail_text.h"

namespace {

using plugin_test::ListTree;
using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;

int32_t Xmail(const std::string& input, const std::string& folder) {
  return plugin_test::CallEntry("xmail.dll", "XMAIL_Start", {input, folder});
}

// Extracts `text` into a fresh folder of tmp; returns the result.
int32_t ExtractText(const TempDir& tmp, const std::string& text, const std::string& out = "out") {
  WriteFile(tmp / "mail.eml", text);
  std::filesystem::create_directories(tmp / out);
  return Xmail(tmp / "mail.eml", tmp / out);
}

const std::string kHead =
    "From: sender@example.com\r\nTo: rcpt@example.com\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\nThis is a multi-part message.\r\n";

std::string Attachment(const std::string& disposition, const std::string& data) {
  return "--=_b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: " + disposition + "\r\n\r\n" + mail_test::Base64Lines(data, 76, "\r\n");
}

TEST(Xmail, EveryPartUnderItsName) {
  TempDir tmp;
  const std::string binary = mail_test::Noise(5000, 3);
  const std::string text = kHead +
      "--=_b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=E9 soft=\r\nbreak\r\n" +
      Attachment("attachment; filename=\"report.exe\"", binary) +
      Attachment("attachment; filename*=UTF-8''%E8%B3%87%E6%96%99.doc", "doc") +
      Attachment("attachment; filename=\"REPORT.EXE\"", "again") +
      "--=_b\r\nContent-Type: message/rfc822; name=\"fwd\"\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
      "--=_b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"  // empty
      "--=_b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
      "--=_b--\r\n";
  EXPECT_EQ(ExtractText(tmp, text), 1);
  const std::string out = tmp / "out";
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"2_REPORT.EXE", "fwd.eml", "part1", "part7", "report.exe",
                                                     "\xe8\xb3\x87\xe6\x96\x99.doc"}));
  EXPECT_EQ(ReadFile(out + "/part1"), "caf\xe9 softbreak");
  EXPECT_EQ(ReadFile(out + "/report.exe"), binary);
  EXPECT_EQ(ReadFile(out + "/2_REPORT.EXE"), "again");
  EXPECT_EQ(ReadFile(out + "/fwd.eml"), "Subject: inner\r\n\r\ninner body");
  EXPECT_EQ(ReadFile(out + "/part7"), "<p>x</p>");
}

TEST(Xmail, PythonEmailMessages) {
  // Messages written by an independent encoder, checked against its own decoding.
  for (const char* crlf : {"1", "0"}) {
    TempDir tmp;
    ASSERT_TRUE(plugin_test::Shell("python3 " + std::string(AVCORE_SOURCE_DIR) +
                                   "/plugins/xmail/tests/make_mail.py " + tmp / "m.eml " + tmp / "expect 7 " + crlf));
    std::filesystem::create_directory(tmp / "out");
    EXPECT_EQ(Xmail(tmp / "m.eml", tmp / "out"), 1);
    // Each attached message is opened in turn, as the engine does.
    std::vector<std::string> got = ListTree(tmp / "out");
    for (const std::string& name : got) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") {
        std::filesystem::create_directory(tmp / ("out/" + name + ".d"));
        EXPECT_EQ(Xmail(tmp / ("out/" + name), tmp / ("out/" + name + ".d")), 1);
      }
    }
    const std::vector<std::string> expected = ListTree(tmp / "expect");
    got = ListTree(tmp / "out");
    std::erase_if(got, [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".eml"; });
    ASSERT_EQ(got, expected) << "line ends CRLF: " << crlf;
    for (const std::string& name : expected) {
      if (std::filesystem::is_regular_file(tmp / ("expect/" + name))) {
        EXPECT_EQ(ReadFile(tmp / ("out/" + name)), ReadFile(tmp / ("expect/" + name))) << name;
      }
    }
  }
}

TEST(Xmail, HttpPostCapture) {
  TempDir tmp;
  const std::string text =
      "POST /upload.cgi HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: 999\r\n"
      "Content-Type: multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk\r\n\r\n"
      "------WebKitFormBoundary7MA4YWxk\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nhello\r\n"
      "------WebKitFormBoundary7MA4YWxk\r\nContent-Disposition: form-data; name=\"file\"; filename=\"eicar.com\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + std::string(mail_test::kEicar) + "\r\n"
      "------WebKitFormBoundary7MA4YWxk--\r\n";
  EXPECT_EQ(ExtractText(tmp, text), 1);
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"eicar.com", "part1"}));
  EXPECT_EQ(ReadFile(tmp / "out/eicar.com"), mail_test::kEicar);
}

TEST(Xmail, UuencodedPart) {
  TempDir tmp;
  const std::string data = mail_test::Noise(1000, 5);
  WriteFile(tmp / "data", data);
  ASSERT_TRUE(plugin_test::Shell("uuencode " + tmp / "data" + " from-begin.bin > " + tmp / "uu"));
  const std::string text = kHead +
      "--=_b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" +
      ReadFile(tmp / "uu") + "--=_b--\r\n";
  EXPECT_EQ(ExtractText(tmp, text), 1);
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"from-begin.bin"});
  EXPECT_EQ(ReadFile(tmp / "out/from-begin.bin"), data);
}

TEST(Xmail, HostileNamesStayInside) {
  TempDir tmp;
  const std::string longName = std::string(10000, 'n') + ".exe";
  std::string text = kHead;
  for (const std::string& name : {std::string("../../escape.txt"), std::string("/etc/passwd"), std::string(".."),
                                  std::string("..\\..\\win.ini"), std::string("a/../../b.txt"), longName,
                                  std::string("=?UTF-8?B?Li4vLi4vZW5j?=")})
    text += Attachment("attachment; filename=\"" + name + "\"", "x");
  text += "--=_b--\r\n";
  EXPECT_EQ(ExtractText(tmp, text, "work/out"), 1);
  const std::vector<std::string> files = ListTree(tmp / "work/out");
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0], "b.txt");
  EXPECT_EQ(files[1], "enc");
  EXPECT_EQ(files[2], "escape.txt");
  EXPECT_EQ(files[3], std::string(196, 'n') + ".exe");  // start and end of the name
  EXPECT_EQ(files[4], "part3");
  EXPECT_EQ(files[5], "passwd");
  EXPECT_EQ(files[6], "win.ini");
  // Nothing landed beside the output folder.
  EXPECT_EQ(ListTree(tmp / "work"), [&] {
    std::vector<std::string> all{"out"};
    for (const std::string& f : files) all.push_back("out/" + f);
    return all;
  }());
}

TEST(Xmail, Results) {
  TempDir tmp;
  EXPECT_EQ(ExtractText(tmp, "Subject: plain\r\n\r\nJust text.\r\n"), 1);
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"part1"});
  EXPECT_EQ(ExtractText(tmp, "Subject: empty body\r\n\r\n", "empty"), 0);
  EXPECT_TRUE(ListTree(tmp / "empty").empty());
  EXPECT_EQ(ExtractText(tmp, "", "none"), 0);
  EXPECT_EQ(Xmail(tmp / "missing.eml", tmp / "none"), 0);
  EXPECT_EQ(plugin_test::CallEntry("xmail.dll", "XMAIL_Start", {tmp / "mail.eml"}), 0);
}

TEST(Xmail, BudgetCutsOutput) {
  TempDir tmp;
  plugin_test::ScopedLimit limit(100000);
  const std::string big = mail_test::Noise(300000, 9);
  EXPECT_EQ(ExtractText(tmp, kHead + Attachment("attachment; filename=a", big) +
                                 Attachment("attachment; filename=b", big) + "--=_b--\r\n"),
            1);
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFile(tmp / "out/a"), big.substr(0, 100000));
}

long CurrentRssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident size since the last ResetPeakRss, or -1 where the system keeps none.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

TEST(Xmail, LargeBase64BodyInBoundedMemory) {
  TempDir tmp;
  // 50 MB of base64 lines, written in pieces so the test itself holds little.
  const size_t lines = 50u * 1000 * 1000 / 78;
  const std::string line = mail_test::Base64Lines(mail_test::Noise(57, 11), 76, "\r\n");
  {
    std::ofstream f(tmp / "big.eml", std::ios::binary);
    f << kHead << "--=_b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
      << "Content-Transfer-Encoding: base64\r\n\r\n";
    for (size_t i = 0; i < lines; ++i) f << line;
    f << "--=_b--\r\n";
  }
  std::filesystem::create_directory(tmp / "out");
  if (!ResetPeakRss() || PeakRssKb() < 0) GTEST_SKIP() << "no peak resident size to measure";
  const long before = CurrentRssKb();
  EXPECT_EQ(Xmail(tmp / "big.eml", tmp / "out"), 1);
  const long grown = PeakRssKb() - before;
  EXPECT_EQ(std::filesystem::file_size(tmp / "out/big.bin"), lines * 57);
  // The input is held once; the decoded 37 MB go straight to the file.
  EXPECT_LT(grown, long(std::filesystem::file_size(tmp / "big.eml") / 1024) + 16 * 1024);
}

TEST(Xmail, GarbageStaysInside) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    TempDir tmp;
    std::string text = mail_test::Noise(50000, seed);
    for (size_t pos = 0; pos < text.size(); pos += 3000)
      text.insert(pos, seed % 2 ? "\r\n--=_b\r\nContent-Disposition: attachment; filename=\"../x\"\r\n\r\n"
                                : "\nContent-Type: multipart/mixed; boundary=\"=_b\"\n\n--=_b\n");
    ExtractText(tmp, kHead + text, "work/out");
    for (const std::string& f : ListTree(tmp / "work")) EXPECT_EQ(f.substr(0, 3), "out") << f;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(Xmail, ThousandsOfLoadsKeepMemoryFlat) {
  // AddressSanitizer keeps freed memory in quarantine, which looks like growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (kSanitized && !(asan && std::strstr(asan, "quarantine_size_mb=0")))
    GTEST_SKIP() << "run with ASAN_OPTIONS=quarantine_size_mb=0";
  TempDir tmp;
  WriteFile(tmp / "mail.eml", kHead + Attachment("attachment; filename*=iso-2022-jp''%1B%24B%25F%1B%28B.bin",
                                                 "payload") + "--=_b--\r\n");
  platform::Library lib;
  auto callOnce = [&] {
    EXPECT_TRUE(lib.Load(plugin_test::BinDir(), "xmail.dll"));
    auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol("XMAIL_Start"));
    ASSERT_NE(entry, nullptr);
    std::filesystem::create_directory(tmp / "out");
    std::string prog = plugin_test::BinDir() + "/avscan.exe", in = tmp / "mail.eml", out = tmp / "out";
    char* argv[] = {prog.data(), in.data(), out.data(), nullptr};
    EXPECT_EQ(entry(3, argv), 1);
    lib.Unload();
    std::filesystem::remove_all(tmp / "out");
  };
  for (int i = 0; i < 300; ++i) callOnce();
  const long settled = CurrentRssKb();
  for (int i = 0; i < 3000; ++i) callOnce();
  EXPECT_LT(CurrentRssKb() - settled, 1024);
}

}  // namespace
