// Script and HTML carving over text in memory: the checks, the extractors, the
// evaluators, their limits and hostile input.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "engine/unscript.h"

namespace {

using avcore::ScriptCarver;

// Keeps the objects by name.
class MapSink : public avcore::ScriptObjectSink {
 public:
  // A name given twice is reported as a failure without stopping the test, and the later bytes
  // replace the earlier ones. The bytes are copied because the carver passes views into strings
  // that it changes or drops after the call.
  void Object(const std::string& name, std::string_view bytes) override {
    EXPECT_EQ(objects.count(name), 0u) << "written twice: " << name;
    objects[name] = std::string(bytes);
  }
  // Adds one for each name that begins with the prefix. A short prefix can cover several kinds:
  // "un_plain" counts both "un_plainlink0" and "un_plain2link0", while "un_script" leaves out
  // "un_stringscript0_0".
  size_t CountPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& [name, bytes] : objects) n += name.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Indexing with [] adds an empty entry for a missing name, so tests that expect an object to be
  // absent use count() or CountPrefix instead.
  std::map<std::string, std::string> objects;
};

constexpr uint64_t kNoLimit = UINT64_MAX;

avcore::ScriptFindings Unpack(const std::string& text, MapSink& sink, uint64_t limit = kNoLimit) {
  return avcore::UnpackScriptText(text, sink, limit);
}

// The check reads the text between the call and its first comma and looks for key parts in lower
// case. "HKCR\exefile\shell\open\command\" hits through "shell\", "open\" and "command\", while
// the same key under VBSFile is exempt. Six pieces need five "+", which is over the allowed four.
TEST(ScriptChecks, RegistryWrite) {
  struct Case {
    const char* text;
    bool hit;
  } cases[] = {
      {"s.RegWrite \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x\", \"c:\\a.exe\"", true},
      {"s.regwrite \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\x\",1", true},
      {"s.RegWrite \"HKCU\\Software\\Microsoft\\Internet Settings\\Zones\\\",1", true},
      {"s.RegWrite \"HKCU\\Software\\Microsoft\\Windows Scripting Host\\Settings\\Timeout\",0", true},
      {"s.RegWrite \"HKCR\\Microsoft\\Shell\\Explorer\\x\",1", true},
      {"s.RegWrite \"HKCR\\exefile\\shell\\open\\command\\\",\"x\"", true},
      {"s.RegWrite \"HKCR\\VBSFile\\shell\\open\\command\\\",\"x\"", false},
      {"s.RegWrite \"HKCU\\Software\\Acme\\Settings\\x\",1", false},
      {"s.RegWrite k+k+k+k+k+k, 1", true},  // a key built from six pieces
      {"s.RegWrite k+k+k+k+k, 1", false},
      // The call must be followed by CR, LF, a space or a double quote.
      {"s.RegWrite(\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x\",1)", false},
      // Without the "," there is no argument.
      {"s.RegWrite \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x\"", false},
      // The first call is harmless; the search goes on to the second.
      {"a.regwrite \"HKCU\\x\",1\nb.regwrite\n\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\y\",2", true},
      {".regwrite", false},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::RegistryWriteCheck(avcore::ScriptText(c.text)), c.hit) << c.text;
}

// The argument ends at the first ",", ";", ")" or ">", and a text with none of these gives no hit.
// A shell name counts only together with "/c " and without " | ", but "format " is enough by
// itself. In "sh.Runner" the letter after ".run" opens no argument.
TEST(ScriptChecks, RunCommand) {
  struct Case {
    const char* text;
    bool hit;
  } cases[] = {
      {"sh.Run \"cmd /c del c:\\*.*\", 0", true},
      {"sh.Run \"cmd /c dir c:\\ | more\", 0", false},
      {"sh.Run(\"COMMAND /C deltree /y c:\\\")", true},
      {"sh.run 'command.com /c echo y'; ", true},
      {"sh.Run \"cmd /k dir\", 0", false},
      {"sh.Run \"format c: /q\";", true},
      {"sh.Run a+b+c+d+e+f;", true},
      {"sh.Runner \"cmd /c del x\";", false},
      {"sh.Run \"cmd /c del x\"", false},  // no terminator
      {"x.run", false},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::RunCommandCheck(avcore::ScriptText(c.text)), c.hit) << c.text;
}

// The third piece loses its opening quote and then gives nine characters from offset 2, so
// "zzpage.html" becomes "page.html". A redirect needs both the "://" in the joined value and a
// ".substr(" somewhere in the block.
TEST(ScriptExtractor, RedirectAssembledWithSubstr) {
  const std::string page =
      "<html><SCRIPT language=javascript>\r\n"
      "var u = \"http:/\" + \"/Evil.Example.com/\" + \"zzpage.html\".substr(2,9);\r\n"
      "document.location = u;\r\n"
      "</script></html>";
  MapSink sink;
  avcore::ScriptFindings f = Unpack(page, sink);
  EXPECT_TRUE(f.redirect);
  EXPECT_TRUE(f.carved);
  EXPECT_FALSE(f.registry);
  // Drops the six characters of "<html>" and the seven of "</html>", which leaves the block from
  // its opening tag through "</script>".
  const std::string block = page.substr(6, page.size() - 6 - 7);
  EXPECT_EQ(sink.objects["un_script0"], block);  // as stored
  EXPECT_EQ(sink.objects["un_wspscript0"],
            "<SCRIPT language=javascript>var u = \"http:/\" + \"/Evil.Example.com/\" + "
            "\"zzpage.html\".substr(2,9);document.location = u;</script>");
  // The evaluators read a lower-case copy.
  EXPECT_EQ(sink.objects["un_varscript0_0"], "://evil.example.com/page.html");
  // The source splits the address between ":/" and "/", so the plain link extractor finds no "://"
  // and adds no fourth object.
  EXPECT_EQ(sink.objects.size(), 3u);
}

// Each row takes one path through the joining of pieces. In the row with 999, the piece without
// its opening quote is shorter than 999 characters, so it is copied to its end with the closing
// quote and the call, and the second piece adds nothing because its start is -1.
TEST(ScriptExtractor, AssemblerPieces) {
  struct Case {
    const char* script;
    const char* object;  // the first un_varscript object
    bool redirect;
  } cases[] = {
      // No ".substr(" in the block: the address is written, but no redirect.
      {"<script>function f(){var a = \"ht\" + \"tp:/\" + \"/x.example/\";}</script>", "://x.example/", false},
      // Pieces that are not quoted contribute themselves.
      {"<script>function f(){var a=b+\":/\"+\"/c\";}</script>", "://c", false},
      // No "://": an empty object.
      {"<script>function f(){var a = \"abc\";}</script>", "", false},
      // substr counts in the piece itself, the call included, and is clipped at its end;
      // a negative start gives nothing.
      {"<script>var a=\"http://e.example/\".substr(0,999)+\"x\".substr(-1,2);</script>",
       "://e.example/\".substr(0,999)", true},
      // No second number: nothing from the piece.
      {"<script>var a=\"http://e.example/\"+\"q\".substr(0);</script>", "://e.example/", true},
  };
  for (const Case& c : cases) {
    MapSink sink;
    avcore::ScriptFindings f = Unpack(c.script, sink);
    EXPECT_EQ(sink.objects["un_varscript0_0"], c.object) << c.script;
    EXPECT_EQ(f.redirect, c.redirect) << c.script;
  }
}

// The first statement joins "http:/" and "/a.example" and is stored from its "://" on. The second
// joins to an empty string and stops the loop, so the third is never read although it would give
// an address.
TEST(ScriptExtractor, StringAssemblerAndEmptyValueEnds) {
  MapSink sink;
  Unpack("<script>function f(){x=String(\"http:/\"+\"/a.example\");y=String(\"\");z=String(\":/\"+\"/b\");}</script>",
         sink);
  // String("") assembles nothing, which ends the assembler for this block.
  EXPECT_EQ(sink.objects["un_stringscript0_0"], "://a.example");
  EXPECT_EQ(sink.CountPrefix("un_stringscript"), 1u);
}

// The characters between the slashes form a set to remove, or to swap for one character. With "q"
// in the set, the lower-case value loses each "q" up to the end of the statement, also the one
// inside the call, which is why "//g" is left in the result.
TEST(ScriptExtractor, ReplaceEvaluator) {
  MapSink sink;
  avcore::ScriptFindings f = Unpack(
      "<script>var u='hQtQtQp:Q/Q/evil.example/'.replace(/Q/g,'');"
      "var v='h*t*t*p:/*/b.example/'.replace(/*/g,'');"
      "var w='aYb'.replace(/Y/g,'-');</script>",
      sink);
  EXPECT_TRUE(f.redirect);
  // The value runs to the end of the statement, the call included.
  EXPECT_EQ(sink.objects["un_repscript0_0"], "://evil.example/'.replace(//g,'')");
  EXPECT_EQ(sink.objects["un_repscript0_1"], "://b.example/'.replace(//g,'')");
  EXPECT_EQ(sink.objects["un_repscript0_2"], "");  // replaced, but no "://"
}

// Statements opening with a single quote are handled first, then those with a double quote, and
// the numbers run on from one pass to the next. That makes the second statement _1.
TEST(ScriptExtractor, UnescapeEvaluator) {
  MapSink sink;
  const std::string page =
      "<p>x</p><script>document.write(unescape('%3Ciframe%20src%3D%22http%3A%2F%2Fevil.example%2Fx%22%3E'));"
      "document.write(unescape(\"%64ocument%2ewrite(1)\"));</script>";
  avcore::ScriptFindings f = Unpack(page, sink);
  // The eight characters of "<p>x</p>" stand before the block.
  EXPECT_EQ(sink.objects["un_script0"], page.substr(8));
  // The decoded text goes on after the address with a double quote and ">", and the address is cut
  // at that quote.
  EXPECT_EQ(sink.objects["un_escscript0_0"], "://evil.example/x");
  // The second marker form: the text writes into the document, so a redirect.
  EXPECT_EQ(sink.objects["un_escscript0_1"], "");
  EXPECT_TRUE(f.redirect);
}

// ".substr(", ".replace(" and "src=" decide for carving before anything else is looked at. After
// them "://" or "navigator." rules a block out even when it holds a word such as "function" or
// "execute", and a block with none of the words is left alone.
TEST(ScriptExtractor, WhichBlocksAreCarved) {
  struct Case {
    const char* block;
    bool carved;
  } cases[] = {
      {"<script>function f(){}</script>", true},
      {"<script src=x.js></script>", true},
      {"<script>a.replace(1)</script>", true},
      {"<script>function f(){location='http://x/'}</script>", false},  // has "://"
      {"<script>if (navigator.userAgent) execute()</script>", false},
      {"<script>x = 1</script>", false},
      {"<script>EXECUTE y</script>", true},
  };
  for (const Case& c : cases) {
    MapSink sink;
    Unpack(c.block, sink);
    // Looks at un_script0 alone, because the block with "://" still yields a plain link object
    // from the link extractor.
    EXPECT_EQ(sink.objects.count("un_script0"), c.carved ? 1u : 0u) << c.block;
  }
}

// The number is the block's place in the page, while the limit counts carved blocks. Block 0 uses
// up a number but no slot, so blocks 1 to 16 fill the sixteen slots and block 17 is not reached.
TEST(ScriptExtractor, CounterCountsEveryBlockAndStopsAfterSixteen) {
  std::string page = "<script>x=1</script>";  // block 0, not carved
  for (int i = 0; i < 20; ++i) page += "<script>function f" + std::to_string(i) + "(){}</script>";
  MapSink sink;
  Unpack(page, sink);
  EXPECT_EQ(sink.objects.count("un_script0"), 0u);
  EXPECT_EQ(sink.objects["un_script1"], "<script>function f0(){}</script>");
  EXPECT_EQ(sink.CountPrefix("un_script"), 16u);
  EXPECT_EQ(sink.objects.count("un_script16"), 1u);
  EXPECT_EQ(sink.objects.count("un_script17"), 0u);
  // One line each: no joined form.
  EXPECT_EQ(sink.CountPrefix("un_wspscript"), 0u);
}

// Blanks go only when a line break follows them. In the first text the two blanks after "a" and
// the tab after "b" disappear with their breaks, while the blanks in front of "b" and at the very
// end stay.
TEST(ScriptExtractor, JoinedLines) {
  EXPECT_EQ(avcore::JoinScriptLines("a  \r\n  b\t\nc \t"), "a  bc \t");
  EXPECT_EQ(avcore::JoinScriptLines("\n\n"), "");
  EXPECT_EQ(avcore::JoinScriptLines(" x "), " x ");
}

// An element whose closing mark is missing ends its extractor without an object, so nothing may be
// written that runs on to the end of the text by mistake.
TEST(ScriptExtractor, UnterminatedInputEndsTheSearch) {
  const char* texts[] = {
      "<script>function f(){}",                  // no </script>
      "<script>var a=\"http://x\"</script>",     // statement without ";"
      "<iframe src=http://x.example/>",          // no </iframe>
      "<a href=\"http://x.example/\"",           // no ">"
      "<map name=m><area href=http://x/>",       // no "/map>"
      "<object data=\"http://x/\"",              // no ">"
      "<script>unescape('%41%4",                 // and "%" at the end of the text
  };
  for (const char* t : texts) {
    MapSink sink;
    // Where no anchor yields an address, the link extractor falls back to plain addresses. These
    // need no closing tag, so their names are accepted below.
    Unpack(t, sink);
    for (const auto& [name, bytes] : sink.objects)
      EXPECT_TRUE(name.rfind("un_plainlink", 0) == 0 || name.rfind("un_plain2link", 0) == 0 ||
                  name.rfind("un_array", 0) == 0)
          << t << " gave " << name;
  }
}

// A "%" without two hex digits behind it is dropped and the text after it is read normally. In
// "a%%41" the first "%" is followed by "%4" and vanishes, and then "%41" gives "A".
TEST(ScriptUnescape, Percent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"%41%62c", "Abc"}, {"%4a%4A", "JJ"}, {"%zz", "zz"}, {"%4", "4"}, {"%", ""},
               {"a%%41", "aA"}, {"%3a//", "://"}};
  for (const Case& c : cases) EXPECT_EQ(avcore::UnescapePercent(c.in), c.out) << c.in;
}

// Each number is read as atoi would read it and cut to its low eight bits: -191 gives 65, 256
// gives 0 and "x" gives 0. An empty place between commas or after the last one is a zero byte, so
// "1,,2," makes four bytes.
TEST(ScriptArrays, BytesOfNumbers) {
  struct Case {
    const char* text;
    // A std::string with a given length, because several expected values hold zero bytes that
    // would end a plain literal.
    std::string bytes;
  } cases[] = {
      {"new Array(104,116,116,112)", "http"},
      {"Array( 65 , -191,256,x)", std::string("A") + "A" + std::string(1, '\0') + std::string(1, '\0')},
      {"array(1,,2,)", std::string("\x01\x00\x02\x00", 4)},
      {"array()", ""},
      {"array(99999999999999999999999,-99999999999999999999999)", std::string("\xff\x00", 2)},
      {"array(4294967361", "A"},  // 2^32 + 65, no ")": up to the end
  };
  for (const Case& c : cases) {
    MapSink sink;
    Unpack(c.text, sink);
    EXPECT_EQ(sink.objects["un_array0"], c.bytes) << c.text;
  }
}

// The twenty arrays hold the codes 65 to 84. The last one written is number 15, with code 80,
// which is "P".
TEST(ScriptArrays, SixteenAtMost) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Array(" + std::to_string(65 + i) + ");";
  MapSink sink;
  Unpack(text, sink);
  EXPECT_EQ(sink.CountPrefix("un_array"), 16u);
  EXPECT_EQ(sink.objects["un_array15"], "P");
}

// The empty element takes number 0 without an object, so the next one is number 1. It is stored
// with the upper and lower case of the source.
TEST(ScriptIframes, EmptyElementsCountButAreNotWritten) {
  MapSink sink;
  Unpack("<IFRAME></iframe><iframe src=x width=0></IFRAME>", sink);
  EXPECT_EQ(sink.objects.count("un_iframe0"), 0u);
  EXPECT_EQ(sink.objects["un_iframe1"], "<iframe src=x width=0></IFRAME>");
}

TEST(ScriptLinks, TwentyAnchorsGiveSixteen) {
  std::string page;
  for (int i = 0; i < 20; ++i)
    page += "<a href=\"http://www.a.b.example.com/p" + std::to_string(i) + ".exe?x=1\">link</a>\n";
  MapSink sink;
  Unpack(page, sink);
  EXPECT_EQ(sink.CountPrefix("un_alink"), 16u);
  EXPECT_EQ(sink.CountPrefix("un_a2link"), 16u);
  EXPECT_EQ(sink.objects["un_alink0"], "://www.a.b.example.com/p0.exe");
  EXPECT_EQ(sink.objects["un_a2link15"], "://www.a.b./p15.exe");
  EXPECT_EQ(sink.CountPrefix("un_plain"), 0u);  // anchors were written
}

// A tag opener counts when a line break or a space follows it, which rules out "<abbr". The stored
// address keeps the case of the source and ends at the space after "/x".
TEST(ScriptLinks, AnchorsAndTheirNames) {
  MapSink sink;
  Unpack("<abbr>x</abbr><a name=top><A\nHREF='http://Two.Dots.example/x y'>", sink);
  // "<abbr" is no anchor; "<a name=top>" counts but has no address.
  EXPECT_EQ(sink.objects.count("un_alink0"), 0u);
  EXPECT_EQ(sink.objects["un_alink1"], "://Two.Dots.example/x");
  EXPECT_EQ(sink.objects.count("un_a2link1"), 0u);  // two "." only
}

// The anchor without an address does not prevent the fallback. The first address runs to the TAB
// and is then cut at "?", and the second ends at the double quote. Host "h" has no dots and so
// gets no shortened form.
TEST(ScriptLinks, PlainLinksWhenNoAnchorHasAnAddress) {
  MapSink sink;
  Unpack("see http://dl.x.y.example.net/a.exe?id=3\tand ftp://h/\"q\" <a name=n>", sink);
  EXPECT_EQ(sink.objects["un_plainlink0"], "://dl.x.y.example.net/a.exe");
  EXPECT_EQ(sink.objects["un_plain2link0"], "://dl.x.y./a.exe");
  EXPECT_EQ(sink.objects["un_plainlink1"], "://h/");
  EXPECT_EQ(sink.objects.size(), 3u);
}

// The loop stops after sixteen written links, so the rest of the long page is not walked tag by
// tag. These hosts have one dot each, so no shortened forms add to the sixteen.
TEST(ScriptLinks, HundredThousandLinks) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<a href=http://h" + std::to_string(i) + ".example/>x</a>";
  MapSink sink;
  Unpack(page, sink);
  EXPECT_EQ(sink.objects.size(), 16u);
  EXPECT_EQ(sink.objects["un_alink15"], "://h15.example/");
}

// A map or object tag gives one address at most. The first map yields its first area and the
// second takes number 1 without an object.
TEST(ScriptMapsAndObjects, FirstAddress) {
  MapSink sink;
  Unpack("<map name=a><area href=\"http://m.example/1\"><area href=http://m2/></map>"
         "<map\nname=b></map>"
         "<object data=\"http://o.example/x.swf\" type=y><object\tdata=http://no/>",
         sink);
  EXPECT_EQ(sink.objects["un_maplink0"], "://m.example/1");
  EXPECT_EQ(sink.objects.count("un_maplink1"), 0u);
  EXPECT_EQ(sink.objects["un_objlink0"], "://o.example/x.swf");
  EXPECT_EQ(sink.CountPrefix("un_objlink"), 1u);  // a TAB does not open a tag
}

// The block is 131 bytes long and over the limit of 100. Its spaces stand before "}" and not
// before a line break, so the joined form is just as long and is not offered either.
TEST(ScriptLimits, LargeObjectsAreCarvedButNotWritten) {
  const std::string block = "<script>function f(){" + std::string(100, ' ') + "}</script>";
  MapSink sink;
  avcore::ScriptFindings f = Unpack(block, sink, 100);
  EXPECT_TRUE(f.carved);
  EXPECT_TRUE(sink.objects.empty());
  // The same block is written once the limit is one above its size.
  MapSink all;
  Unpack(block, all, block.size() + 1);
  EXPECT_EQ(all.objects.count("un_script0"), 1u);
}

TEST(ScriptLimits, FiftyMegabyteScript) {
  // One block of three million statements: each evaluator writes 16 objects at most.
  std::string page = "<script>\n";
  // Leaves a megabyte beyond the fifty, so that appending the lines and the closing tag does not
  // move the string again and again.
  page.reserve(51u << 20);
  while (page.size() < (50u << 20))
    page += "var a=\"http://x\"+1;String(\"://s\");v='ab'.replace(/a/g,'');unescape('%41');\n";
  page += "</script>";
  MapSink sink;
  uint64_t limit = 3u << 20;
  avcore::ScriptFindings f = Unpack(page, sink, limit);
  EXPECT_TRUE(f.carved);
  EXPECT_EQ(sink.CountPrefix("un_varscript0_"), 16u);
  EXPECT_EQ(sink.CountPrefix("un_stringscript0_"), 16u);
  EXPECT_EQ(sink.CountPrefix("un_repscript0_"), 16u);
  EXPECT_EQ(sink.CountPrefix("un_escscript0_"), 16u);
  EXPECT_EQ(sink.objects.count("un_script0"), 0u);  // beyond the object limit
  // The page has no "<a" at all, so the addresses inside the script are also reported as plain
  // links, again sixteen at most.
  EXPECT_EQ(sink.CountPrefix("un_plainlink"), 16u);
  for (const auto& [name, bytes] : sink.objects) EXPECT_LT(bytes.size(), limit) << name;
}

TEST(ScriptObjects, WhichAreNotCarvedAgain) {
  const std::string root = "/var/lib/daviduv/wct";
  // A slash, 27 characters and a slash make the 29 characters that IsUncarvableObject steps over
  // after the root. A name one folder deeper therefore starts with "sub/" at that place and does
  // not match.
  const std::string folder = root + "/" + std::string(27, '2') + "/";
  struct Case {
    std::string path;
    bool skip;
  } cases[] = {
      {folder + "un_script3", true},
      {folder + "un_array0", true},
      {folder + "un_iframe1", true},
      {folder + "un_alink2", true},
      {folder + "un_plainlink0", true},
      {folder + "un_maparea0", true},
      {folder + "un_wspscript3", false},
      {folder + "un_maplink0", false},
      {folder + "un_stringscript0_0", false},
      {"/VAR/lib/daviduv/WCT/" + std::string(27, '2') + "/un_script0", true},
      {folder + "sub/un_script0", false},
      {"/tmp/un_script0", false},
      {root, false},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::IsUncarvableObject(c.path, root), c.skip) << c.path;
}

// Values are kept to their low 32 bits: 4294967296 is 2^32 and gives 0. Numbers beyond 64 bits
// stop at the 64-bit limits first, whose low halves read as -1 for the largest value and 0 for the
// smallest.
TEST(ScriptHelpers, Atoi) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"42", 42},   {"  -7x", -7},        {"+3", 3},       {"", 0},
               {"x1", 0},    {"\n\t12", 12},       {"4294967296", 0}, {"2147483648", INT32_MIN},
               {"99999999999999999999", -1}, {"-99999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(avcore::AtoiOf(c.text), c.value) << c.text;
}

TEST(ScriptHelpers, LowerCaseCopy) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(char(c));
  // Adds mixed case and the neighbours of both letter ranges. The 265 bytes make 33 steps of eight
  // and a tail of one, so the fast loop and the byte loop both run.
  all += "MiXeD@[`{";
  const avcore::ScriptText t(all);
  ASSERT_EQ(t.Lower().size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(all[i]);
    EXPECT_EQ(static_cast<unsigned char>(t.Lower()[i]), c >= 'A' && c <= 'Z' ? c + 32 : c) << i;
  }
}

// With an end of 5 the second "abc", at 3 to 5, no longer fits. A start beyond the end of the text
// finds nothing.
TEST(ScriptHelpers, FindIn) {
  EXPECT_EQ(avcore::FindIn("xx<script", "<script"), 2u);
  EXPECT_EQ(avcore::FindIn("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(avcore::FindIn("abcabc", "abc", 1), 3u);
  EXPECT_EQ(avcore::FindIn("abcabc", "abc", 1, 5), std::string_view::npos);
  EXPECT_EQ(avcore::FindIn("abc", "c", 4), std::string_view::npos);
}

// The one-pass word search against a plain search, with every word planted at every place
// around the sixteen-byte steps and the tail, in upper case, cut short and overlapping.
TEST(ScriptHelpers, WordsFoundInOnePassAsBySearching) {
  std::vector<std::string> texts;
  // Full of false starts such as "ar", "arr", "beg" and ".r", so that the search meets places that
  // look like a word's beginning and turn out not to be one.
  const std::string filler = "plain text with ar, arr, be, beg; .r <x : / ";
  for (int w = 0; w < avcore::kScriptWords; ++w) {
    const std::string word(avcore::ScriptWordText(avcore::ScriptWord(w)));
    std::string upper = word;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (size_t at = 0; at < 40; ++at) {
      for (size_t tail : {0, 1, 5, 17}) {
        // The filler has 44 characters, so for places 0 to 39 this is its first `at` characters
        // and the word starts exactly at `at`.
        std::string base = filler.substr(0, at % filler.size()) + std::string(at / filler.size(), 'z');
        // The second copy of the word lies beyond the recorded first place, so it is found through
        // the lower-case copy.
        texts.push_back(base + word + std::string(tail, 'q') + word);
        texts.push_back(base + upper + std::string(tail, 'q'));
        texts.push_back(base + word.substr(0, word.size() - 1));  // cut short at the end
      }
    }
  }
  texts.push_back("<a<script<a<iframe begin-base64 begin array(array( .run.regwrite :// <map<object");
  texts.push_back("");
  for (const std::string& text : texts) {
    const avcore::ScriptText t(text);
    for (int w = 0; w < avcore::kScriptWords; ++w) {
      const std::string_view word = avcore::ScriptWordText(avcore::ScriptWord(w));
      // Goes one past the end of the text, where both searches have to report nothing.
      for (size_t from = 0; from <= text.size() + 1; ++from)
        ASSERT_EQ(t.Find(avcore::ScriptWord(w), from), avcore::FindIn(t.Lower(), word, from))
            << "word " << word << " from " << from << " in \"" << text << "\"";
    }
  }
}

}  // namespace

// Fourteen alphabet characters in a row are enough for the base64 hint and thirteen are not. In
// the "begin-base64" row the data is too short for a run, so the word alone sets the hint, and its
// "-" keeps it from counting as "begin ".
TEST(ScriptHints, WhatTheTextDecodersCouldFind) {
  struct Case {
    const char* text;
    bool base64, beginLine;
  } cases[] = {
      {"Plain words, short lines.\r\nNothing encoded here: see https://example.com/a.", false, false},
      {"thirteen abcdefghijklm letters", false, false},
      {"fourteen abcdefghijklmn letters", true, false},
      {"QUJDREVGR0hJSktMTU5PUA==\n", true, false},
      {"<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg\">", true, false},
      {"begin-base64 644 a.bin\nQQ==\n====\n", true, false},
      {"BEGIN 644 a.com\n#0V%T\n`\nend\n", false, true},
      {"text\nBegin 644 xx.bin\nhEl+\n+\nend\n", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const avcore::ScriptText t(c.text);
    const avcore::TextDecoderHints h = avcore::HintsForText(t);
    EXPECT_EQ(h.base64, c.base64) << c.text;
    EXPECT_EQ(h.beginLine, c.beginLine) << c.text;
  }
}

TEST(ScriptHints, RunsOfTheAlphabetAnywhere) {
  // A run of 13 or 14 alphabet bytes at every offset of texts up to 200 bytes long, so
  // runs start and end on both sides of every 64-byte boundary.
  for (size_t length : {13u, 14u, 63u, 64u, 65u, 130u, 200u}) {
    for (size_t run : {13u, 14u}) {
      for (size_t at = 0; at + run <= length; ++at) {
        std::string text(length, ' ');
        // Cycles through the edges of the alphabet's ranges, "/" and "9" among them, so a range
        // that is one too narrow breaks the run.
        for (size_t i = 0; i < run; ++i) text[at + i] = "aZ09+/"[i % 6];
        const avcore::ScriptText t(text);
        EXPECT_EQ(avcore::HintsForText(t).base64, run == 14) << length << " " << run << " " << at;
      }
    }
  }
  // Characters next to the alphabet's ranges break a run.
  for (char c : {'.', ':', '@', '[', '`', '{', '=', '-', '\x80', '\xff'}) {
    std::string text = "abcdefg" + std::string(1, c) + "hijklmn";
    // The run starts at byte 60, so four of the first seven letters lie before the 64-byte
    // boundary and three after it. Seven letters on each side are too few alone, but fourteen if
    // the byte between them were skipped.
    text = std::string(60, '*') + text + std::string(60, '*');
    const avcore::ScriptText t(text);
    EXPECT_FALSE(avcore::HintsForText(t).base64) << int(static_cast<unsigned char>(c));
  }
}
