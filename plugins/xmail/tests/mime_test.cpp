// The mail decoders and the MIME walk, from memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/xmail/charset.h"
#include "plugins/xmail/codec.h"
#include "plugins/xmail/fields.h"
#include "plugins/xmail/mime.h"
#include "plugins/xmail/names.h"
#include "plugins/xmail/tests/mail_text.h"

namespace {

using mail_test::Base64Lines;

std::string Bytes(const plugin::VectorSink& sink) { return std::string(sink.data.begin(), sink.data.end()); }

std::string Base64(const std::string& text) {
  plugin::VectorSink sink;
  EXPECT_TRUE(mailcodec::DecodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sink));
  return Bytes(sink);
}

std::string Qp(const std::string& text) {
  plugin::VectorSink sink;
  EXPECT_TRUE(mailcodec::DecodeQuotedPrintable(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sink));
  return Bytes(sink);
}

TEST(Codec, Base64AsReadersShowIt) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8", "Hello"},               // padding missing
      {"SGVsbG8===", "Hello"},            // too much padding
      {"SGVs\r\nbG8=\r\n", "Hello"},      // line ends
      {"SGVs bG8\t=", "Hello"},           // blanks
      {"SGVsbG8=V29ybGQ=", "HelloWorld"}, // two encodings back to back
      {"S!G@V#s", "Hel"},                 // junk between characters
      {"QQ", "A"},
      {"QUI", "AB"},
      {"Q", ""},                          // one character holds no byte
      {"=QUJD", "ABC"},                   // padding before any data is noise
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
  std::string data = mail_test::Noise(100000, 7);
  EXPECT_EQ(Base64(Base64Lines(data, 76, "\r\n")), data);
  EXPECT_EQ(Base64(Base64Lines(data, 64, "\n")), data);
}

TEST(Codec, QuotedPrintable) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"a=3Db", "a=b"},
      {"=4a=4A", "JJ"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},  // blanks after the soft break
      {"trail  \r\nx", "trail\r\nx"},       // transport padding dropped
      {"lf\nonly", "lf\nonly"},
      {"bad=zz=4", "bad=zz=4"},
      {"end=", "end"},
      {"caf=E9", "caf\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Qp(c.in), c.out) << c.in;
}

TEST(Codec, SinkRefusalStopsDecoding) {
  std::string text = Base64Lines(std::string(300000, 'x'), 76, "\r\n");
  plugin::VectorSink small(1000);
  EXPECT_FALSE(mailcodec::DecodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), small));
  EXPECT_EQ(small.data.size(), 1000u);
}

TEST(Fields, EncodedWords) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"=?UTF-8?B?w6k=?=", "\xc3\xa9"},
      {"=?iso-8859-1?Q?caf=E9?=.txt", "caf\xc3\xa9.txt"},
      {"=?us-ascii?Q?a_b?=", "a b"},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},                  // blank between words goes
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},              // other text stays
      {"=?UTF-8?B?4g==?= =?UTF-8?B?gqw=?=", "\xe2\x82\xac"},   // a character split across words
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=.doc", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.doc"},
      {"=?ISO-2022-JP?B?GyRCLSEbKEI=?=", "\xe2\x91\xa0"},      // circled 1, a CP932 extension
      {"=?Shift_JIS?B?g2WDWINn?=", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"},
      {"=?utf-8*en?Q?x?=", "x"},                               // language suffix
      {"a=?b", "a=?b"},
      {"=?x?Z?abc?=", "=?x?Z?abc?="},                          // unknown encoding
      {"\x83\x65\x83\x58\x83\x67.txt", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt"},  // raw Shift-JIS
      {"\xc3\xa9", "\xc3\xa9"},                                // raw UTF-8
      {"\x1b$B%F%9%H\x1b(B", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"},               // raw ISO-2022-JP
  };
  for (const Case& c : cases) EXPECT_EQ(mime::DecodeWords(c.in), c.out) << c.in;
  // A text full of starts of words without ends is still read in one pass.
  std::string many;
  for (int i = 0; i < 30000; ++i) many += "=?x?b?A ";
  EXPECT_TRUE(mime::DecodeWords(many) == many);
}

TEST(Fields, Parameters) {
  struct Case { const char* field; const char* param; bool found; const char* value; };
  const Case cases[] = {
      {"attachment; filename=\"a b.txt\"", "filename", true, "a b.txt"},
      {"attachment; filename=my file.exe ; size=3", "filename", true, "my file.exe"},
      {"attachment; FILENAME=\"x\\\"y\"", "filename", true, "x\"y"},
      {"attachment; filename=\"C:\\dir\\x.exe\"", "filename", true, "C:\\dir\\x.exe"},
      {"attachment; filename*=UTF-8''%E2%82%AC.exe", "filename", true, "\xe2\x82\xac.exe"},
      {"attachment; filename*=iso-8859-1'en'caf%E9", "filename", true, "caf\xc3\xa9"},
      {"attachment; filename*1*=%AC; filename*0*=UTF-8''%E2%82; filename*2=\".exe\"", "filename", true,
       "\xe2\x82\xac.exe"},
      {"attachment; filename*0=\"a\"; filename*2=\"c\"", "filename", true, "a"},  // a gap ends it
      {"attachment; filename=\"plain\"; filename*=UTF-8''ext", "filename", true, "ext"},
      {"application/octet-stream; name=\"=?UTF-8?B?w6kuZXhl?=\"", "name", true, "\xc3\xa9.exe"},
      {"inline", "filename", false, ""},
      {"attachment; filename", "filename", true, ""},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(mime::GetParam(mime::ParseFieldValue(c.field), c.param, value), c.found) << c.field;
    EXPECT_EQ(value, c.value) << c.field;
  }
  mime::FieldValue type = mime::ParseFieldValue(" Multipart/Mixed ;\r\n\tboundary=\"=_a;b\"");
  EXPECT_EQ(type.token, "multipart/mixed");
  ASSERT_EQ(type.params.size(), 1u);
  EXPECT_EQ(type.params[0].value, "=_a;b");
}

TEST(Names, CleanFileName) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\x.exe", "x.exe"},
      {"C:evil.exe", "evil.exe"},
      {"x.exe. . ", "x.exe"},
      {"..", ""},
      {"dir/", ""},
      {"", ""},
      {"a\tb\x7f.txt", "a_b_.txt"},
      {std::string("cut\0here", 8), "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(mailcodec::CleanFileName(c.in), c.out) << c.in;

  // Long names keep their start and their end, whole characters only.
  std::string name = mailcodec::CleanFileName(std::string(10000, 'a') + "  .exe");
  EXPECT_EQ(name.size(), mailcodec::kMaxNameBytes);
  EXPECT_EQ(name.substr(name.size() - 8), "aa  .exe");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xe3\x81\x82";  // 300 bytes
  name = mailcodec::CleanFileName(wide + ".txt");
  EXPECT_LE(name.size(), mailcodec::kMaxNameBytes);
  EXPECT_EQ(name.substr(0, 3), "\xe3\x81\x82");
  EXPECT_EQ(name.substr(name.size() - 7), "\xe3\x81\x82.txt");
  EXPECT_TRUE(mail_test::IsUtf8(name));
}

TEST(Names, UniqueKeepsTheEnd) {
  mailcodec::UniqueNames names;
  EXPECT_EQ(names.Take("a.txt"), "a.txt");
  EXPECT_EQ(names.Take("A.TXT"), "2_A.TXT");
  EXPECT_EQ(names.Take("a.txt"), "3_a.txt");
  EXPECT_EQ(names.Take("2_a.txt"), "2_2_a.txt");
  EXPECT_EQ(names.Take("b"), "b");
}

// What the walk handed out, part by part.
struct Seen {
  mime::PartKind kind;
  mime::Transfer transfer;
  std::string type, name, body;
};

class Collect : public mime::PartHandler {
 public:
  bool OnPart(const mime::Part& p) override {
    parts.push_back({p.kind, p.transfer, p.type, p.name, std::string(reinterpret_cast<const char*>(p.data), p.size)});
    return true;
  }
  std::vector<Seen> parts;
};

std::vector<Seen> WalkText(const std::string& text, mime::WalkResult* result = nullptr) {
  Collect c;
  mime::WalkResult r = mime::Walk(reinterpret_cast<const uint8_t*>(text.data()), text.size(), c);
  if (result) *result = r;
  return c.parts;
}

// Bodies of the parts handed out, "|"-separated, for compact expectations.
std::string Bodies(const std::vector<Seen>& parts) {
  std::string out;
  for (const Seen& s : parts) out += (out.empty() ? "" : "|") + s.body;
  return out;
}

TEST(Walk, StructureCases) {
  struct Case { const char* what; std::string text; const char* bodies; };
  const std::string head = "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n";
  const Case cases[] = {
      {"plain message", "Subject: x\r\n\r\nhello\r\n", "hello\r\n"},
      {"two parts", head + "preamble\r\n--XX\r\n\r\none\r\n--XX\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--XX--\r\nepilogue\r\n",
       "one|two"},
      {"LF line ends", "Content-Type: multipart/mixed; boundary=XX\n\n--XX\n\none\n--XX\n\ntwo\n--XX--\n", "one|two"},
      {"CR line ends", "Content-Type: multipart/mixed; boundary=XX\r\r--XX\r\rone\r--XX\r\rtwo\r--XX--\r", "one|two"},
      {"no final boundary", head + "--XX\r\n\r\none\r\n--XX\r\n\r\nlast\r\n", "one|last\r\n"},
      {"longer line is no delimiter", head + "--XX\r\n\r\n--XXY\r\n--XX--x\r\n", "--XXY"},
      {"blanks after a delimiter", head + "--XX \t\r\n\r\none\r\n--XX--", "one"},
      {"boundary never appears", head + "--YY\r\n\r\nbody\r\n", "--YY\r\n\r\nbody\r\n"},
      {"headers only", head + "--XX\r\nContent-Type: text/plain\r\n--XX\r\n\r\nb\r\n--XX--\r\n", "b"},
      {"no blank line after headers", head + "--XX\r\nContent-Type: text/plain\r\nbody\r\n--XX--\r\n", "body"},
      {"nested", head + "--XX\r\nContent-Type: multipart/alternative; boundary=YY\r\n\r\n--YY\r\n\r\nalt1\r\n"
                 "--YY\r\n\r\nalt2\r\n--YY--\r\n--XX\r\n\r\nafter\r\n--XX--\r\n", "alt1|alt2|after"},
      {"inner part ended by outer boundary", head + "--XX\r\nContent-Type: multipart/alternative; boundary=YY\r\n\r\n"
                 "--YY\r\n\r\ncut\r\n--XX\r\n\r\nnext\r\n--XX--\r\n", "cut|next"},
      {"HTTP request line", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=--WB\r\n\r\n"
                 "----WB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\nDATA\r\n----WB--\r\n", "DATA"},
      {"mbox separator", "From a@b Mon Jan  1 00:00:00 2024\nSubject: s\n\nbody", "body"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bodies(WalkText(c.text)), c.bodies) << c.what;
}

TEST(Walk, PartDetails) {
  const std::string text =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nq\r\n"
      "--B\r\nContent-Type: application/octet-stream; name=\"by-type.bin\"\r\n"
      "Content-Disposition: attachment;\r\n filename=\"by-disposition.exe\"\r\nContent-Transfer-Encoding: BASE64 \r\n\r\nQQ==\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
      "--B\r\ncontent-type: application/x-stuff; name=n.uu\r\ncontent-transfer-encoding: x-uuencode\r\n\r\nbegin 644 n\r\n"
      "--B--\r\n";
  std::vector<Seen> parts = WalkText(text);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].type, "text/plain");
  EXPECT_EQ(parts[0].transfer, mime::Transfer::kQuotedPrintable);
  EXPECT_EQ(parts[0].name, "");
  EXPECT_EQ(parts[1].name, "by-disposition.exe");
  EXPECT_EQ(parts[1].transfer, mime::Transfer::kBase64);
  EXPECT_EQ(parts[2].kind, mime::PartKind::kMessage);
  EXPECT_EQ(parts[2].body, "Subject: inner\r\n\r\ninner body");
  EXPECT_EQ(parts[3].transfer, mime::Transfer::kUuencode);
  EXPECT_EQ(parts[3].name, "n.uu");
}

TEST(Walk, DeepNestingIsHandedOutWhole) {
  const int levels = 1000;
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  text += "\r\nleaf\r\n";
  std::vector<Seen> parts = WalkText(text);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].kind, mime::PartKind::kTooDeep);
  // The part starts with the headers of the first multipart that was too deep.
  const std::string first = "Content-Type: multipart/mixed; boundary=b" + std::to_string(mime::kMaxDepth) + "\r\n";
  EXPECT_EQ(parts[0].body.substr(0, first.size()), first);
  EXPECT_EQ(parts[0].body.substr(parts[0].body.size() - 6), "leaf\r\n");
}

TEST(Walk, EntityLimit) {
  std::string text = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
  for (size_t i = 0; i < mime::kMaxEntities + 100; ++i) text += "--B\r\n\r\nx\r\n";
  mime::WalkResult result;
  std::vector<Seen> parts = WalkText(text, &result);
  EXPECT_TRUE(result.entityLimit);
  EXPECT_EQ(parts.size(), mime::kMaxEntities - 1);  // the multipart itself is one entity
  EXPECT_EQ(result.parts, parts.size());
}

TEST(Walk, Garbage) {
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    std::string text = mail_test::Noise(20000, seed);
    // Sprinkle structure so the walk gets somewhere.
    text.insert(0, "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n");
    for (size_t pos = 500; pos < text.size(); pos += 700) text.insert(pos, "\r\n--a\r\n");
    std::vector<Seen> parts = WalkText(text);
    for (const Seen& s : parts) EXPECT_LE(s.body.size(), text.size());
  }
}

}  // namespace
