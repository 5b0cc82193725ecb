// Base64 runs in text, and the plug-in as the engine calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xb64/runs.h"
#include "plugins/xmail/tests/mail_text.h"

namespace {

using mail_test::Base64Lines;
using plugin_test::ListTree;
using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;

// The runs of a text, as the text of each.
std::vector<std::string> Runs(const std::string& text) {
  std::vector<std::string> out;
  for (const b64::Run& r : b64::FindRuns(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 100))
    out.push_back(text.substr(r.begin, r.end - r.begin));
  return out;
}

TEST(Base64Runs, WhatCounts) {
  const std::string encoded = Base64Lines(mail_test::Noise(200, 1), 76, "\r\n");  // 3 lines, last short
  const std::string body = encoded.substr(0, encoded.size() - 2);                 // without the last line end
  struct Case { const char* what; std::string text; std::vector<std::string> runs; };
  const Case cases[] = {
      {"run in prose", "Dear user,\r\nsee below.\r\n\r\n" + encoded + "\r\nRegards\r\n", {body}},
      {"indented", "  " + body + "  \r\n", {body}},
      {"two runs", encoded + "--\r\n" + encoded, {body, body}},
      {"padded line ends a run", "QUJDREVGR0hJSktMTU5P\nQUJDREVGR0hJSktMTU4=\nQUJDREVGR0hJSktMTU5P\nQUJDREVGR0hJSktMTU5P\n",
       {"QUJDREVGR0hJSktMTU5P\nQUJDREVGR0hJSktMTU4=", "QUJDREVGR0hJSktMTU5P\nQUJDREVGR0hJSktMTU5P"}},
      {"short words", "Hello\nWorld\nabcd\nefgh\n", {}},
      {"width not a multiple of 4", "ABCDEFGHIJKLMNOPQ\nABCDEFGHIJKLMNOPQ\n", {}},
      {"single long line", std::string(64, 'A') + "\n\n" + std::string(63, 'B') + "\n", {std::string(64, 'A')}},
      {"begin-base64 block", "begin-base64 644 any.bin\nQUI=\n====\n", {"QUI="}},
      {"data URI", "<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==\">", {"iVBORw0KGgoAAAANSUhEUg=="}},
      {"short data URI", "data:text/plain;BASE64,QUJD\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Runs(c.text), c.runs) << c.what;
  EXPECT_EQ(b64::FindRuns(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), 100)[0].name, "");
  const std::string named = "begin-base64 600 my file.exe\nQUI=\n====\n";
  EXPECT_EQ(b64::FindRuns(reinterpret_cast<const uint8_t*>(named.data()), named.size(), 100)[0].name, "my file.exe");
}

int32_t Xb64(const std::string& input, const std::string& folder) {
  return plugin_test::CallEntry("xb64.dll", "UNB64_Start", {input, folder});
}

TEST(Xb64, DecodesEachRun) {
  TempDir tmp;
  const std::string a = mail_test::Noise(1000, 2), b = mail_test::kEicar;
  WriteFile(tmp / "text", "header text\n" + Base64Lines(a, 76, "\n") + "\nmiddle\n" + Base64Lines(b, 64, "\r\n") + "end\n");
  std::filesystem::create_directory(tmp / "out");
  EXPECT_EQ(Xb64(tmp / "text", tmp / "out"), 1);
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"b64_1", "b64_2"}));
  EXPECT_EQ(ReadFile(tmp / "out/b64_1"), a);
  EXPECT_EQ(ReadFile(tmp / "out/b64_2"), b);
}

TEST(Xb64, UuencodeBase64Output) {
  // sharutils writes the "begin-base64" form; its name is used, made safe.
  TempDir tmp;
  const std::string data = mail_test::Noise(3000, 4);
  WriteFile(tmp / "data", data);
  ASSERT_TRUE(plugin_test::Shell("uuencode -m " + tmp / "data" + " ../../evil.bin > " + tmp / "text"));
  std::filesystem::create_directory(tmp / "work");
  std::filesystem::create_directory(tmp / "work/out");
  EXPECT_EQ(Xb64(tmp / "text", tmp / "work/out"), 1);
  EXPECT_EQ(ListTree(tmp / "work"), (std::vector<std::string>{"out", "out/evil.bin"}));
  EXPECT_EQ(ReadFile(tmp / "work/out/evil.bin"), data);
}

TEST(Xb64, NothingToDecode) {
  TempDir tmp;
  WriteFile(tmp / "text", "An ordinary letter.\nNo encoded lines here at all.\n");
  std::filesystem::create_directory(tmp / "out");
  EXPECT_EQ(Xb64(tmp / "text", tmp / "out"), 0);
  EXPECT_TRUE(ListTree(tmp / "out").empty());
  EXPECT_EQ(Xb64(tmp / "missing", tmp / "out"), 0);
  EXPECT_EQ(plugin_test::CallEntry("xb64.dll", "UNB64_Start", {tmp / "text"}), 0);
}

TEST(Xb64, LongSingleLineUnderBudget) {
  TempDir tmp;
  plugin_test::ScopedLimit limit(1000000);
  const std::string data = mail_test::Noise(3000000, 6);
  std::string flat = Base64Lines(data, 4000000, "");
  WriteFile(tmp / "text", flat);
  std::filesystem::create_directory(tmp / "out");
  EXPECT_EQ(Xb64(tmp / "text", tmp / "out"), 1);
  EXPECT_EQ(ReadFile(tmp / "out/b64_1"), data.substr(0, 1000000));
}

TEST(Xb64, GarbageStaysInside) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    TempDir tmp;
    std::string text = plugin_test::MixedBytes(30000, seed);
    text += "\nbegin-base64 644 ../" + std::to_string(seed) + "\n" + Base64Lines(text.substr(0, 500), 60, "\n");
    WriteFile(tmp / "text", text);
    std::filesystem::create_directories(tmp / "work/out");
    Xb64(tmp / "text", tmp / "work/out");
    for (const std::string& f : ListTree(tmp / "work")) EXPECT_EQ(f.substr(0, 3), "out") << f;
  }
}

}  // namespace
