#include <gtest/gtest.h>

#include <map>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xpeek/listing.h"
#include "plugins/xpeek/pe.h"
#include "plugins/xpeek/tests/pe_writer.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

// Runs the plug-in as the engine does and returns the listing files it wrote.
Files Peek(const std::string& executable, int32_t* result = nullptr) {
  TempDir dir;
  const std::string input = dir / "sample.exe", folder = dir / "work";
  WriteFile(input, executable);
  std::filesystem::create_directory(folder);
  int32_t r = plugin_test::CallEntry("xpeek.dll", "XPEEK_Start", {"-s", "-o" + folder, input});
  if (result) *result = r;
  Files files;
  for (const std::string& name : plugin_test::ListTree(folder)) files[name] = ReadFile(folder + "/" + name);
  return files;
}

std::string List(bool x64, const std::string& code, xpeek::ListingBudget budget = {},
                 xpeek::ListingResult* result = nullptr) {
  plugin::VectorSink sink;
  xpeek::ListingResult r;
  EXPECT_TRUE(xpeek::ListCode(x64 ? xpeek::kMachineAmd64 : xpeek::kMachineI386,
                              reinterpret_cast<const uint8_t*>(code.data()), code.size(), budget, sink, &r));
  if (result) *result = r;
  return std::string(sink.data.begin(), sink.data.end());
}

const char* ReadPe(const std::string& file, xpeek::PeImage* image) {
  return xpeek::ReadPe(reinterpret_cast<const uint8_t*>(file.data()), file.size(), image);
}

TEST(Listing, PlaceholdersForEveryNumber) {
  struct Case { bool x64; std::string code; const char* text; };
  const Case cases[] = {
      {false, "\x8B\x45\x08"s, "mov eax, dword ptr [ebp + disp]\n"},
      {false, "\x8B\x45\xF8"s, "mov eax, dword ptr [ebp + disp]\n"},
      {false, "\x8B\x06"s, "mov eax, dword ptr [esi + disp]\n"},
      {false, "\x89\x45\x00"s, "mov dword ptr [ebp + disp], eax\n"},
      {false, "\xA1\x00\x20\x40\x00"s, "mov eax, dword ptr [disp]\n"},
      {false, "\x64\xA1\x30\x00\x00\x00"s, "mov eax, dword ptr fs:[disp]\n"},
      {false, "\x8B\x04\x8D\x00\x10\x40\x00"s, "mov eax, dword ptr [ecx*4 + disp]\n"},
      {false, "\x8B\x04\x0E"s, "mov eax, dword ptr [esi + ecx + disp]\n"},
      {false, "\x83\xC0\x10"s, "add eax, imm\n"},
      {false, "\x05\x00\x01\x00\x00"s, "add eax, imm\n"},
      {false, "\xE8\x10\x00\x00\x00"s, "call rel\n"},
      {false, "\xEB\x00"s, "jmp rel\n"},
      {false, "\x0F\x84\x00\x01\x00\x00"s, "je rel\n"},
      {false, "\xFF\x15\x00\x10\x40\x00"s, "call dword ptr [disp]\n"},
      {false, "\xC7\x45\xFC\x00\x00\x00\x00"s, "mov dword ptr [ebp + disp], imm\n"},
      {false, "\x8D\x44\x24\x04"s, "lea eax, [esp + disp]\n"},
      {false, "\xC2\x08\x00"s, "ret imm\n"},
      {false, "\xF3\xA5"s, "rep movsd dword ptr es:[edi], dword ptr [esi]\n"},
      {true, "\x48\x8B\x05\x00\x10\x00\x00"s, "mov rax, qword ptr [rip + disp]\n"},
      {true, "\x48\x89\x5C\x24\x08"s, "mov qword ptr [rsp + disp], rbx\n"},
      {true, "\x48\xB8\x01\x02\x03\x04\x05\x06\x07\x08"s, "movabs rax, imm\n"},
      // Alignment padding leaves no line.
      {false, "\x90\xCC\x66\x90"s, ""},
      {false, "\x8D\x74\x26\x00\x8D\xB6\x00\x00\x00\x00"s, ""},
      {true, "\x66\x2E\x0F\x1F\x84\x00\x00\x00\x00\x00\x0F\x1F\x40\x00"s, ""},
      // A jump over nothing but padding is filler too; a real jump stays.
      {false, "\xEB\x02\x90\x90\xC3"s, "ret\n"},
      {false, "\xEB\x07\x8D\xB4\x26\x00\x00\x00\x00\xC3"s, "ret\n"},
      {false, "\xEB\x00\xC3"s, "jmp rel\nret\n"},
      {false, "\xEB\x02\x90\xC3\xC3"s, "jmp rel\nret\nret\n"},
      {false, "\xEB\xFE\x90\xC3"s, "jmp rel\nret\n"},
      {false, "\xEB\x01\x90"s, ""},
      // What does not decode is skipped byte by byte.
      {true, "\x06\xC3"s, "ret\n"},
      {true, "\x06\x07\x27\xC3"s, "ret\n"},
      {false, "\x0F"s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(List(c.x64, c.code), c.text) << c.text;
}

TEST(Listing, LimitsEndTheListingAtALineEnd) {
  const std::string code = pe_test::Code({});
  xpeek::ListingResult r;
  const std::string full = List(false, code, {}, &r);
  EXPECT_FALSE(r.truncated);
  ASSERT_GT(r.lines, 50u);

  xpeek::ListingBudget budget;
  budget.bytes = 200;
  const std::string cut = List(false, code, budget, &r);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_GT(cut.size(), 150u);
  EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
  EXPECT_EQ(cut.back(), '\n');

  budget = {};
  budget.steps = 10;
  List(false, code, budget, &r);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.lines, 10u);
}

TEST(Listing, HeaderSummaryOmitsWhatABuildChanges) {
  xpeek::PeImage image;
  ASSERT_EQ(ReadPe(pe_test::Program({}, {}), &image), nullptr);
  EXPECT_EQ(xpeek::HeaderSummary(image),
            "machine i386\n"
            "format pe32\n"
            "image executable 32bit\n"
            "subsystem 3\n"
            "sections 4\n"
            "section 1 code r-x\n"
            "section 2 data r--\n"
            "section 3 data rw-\n"
            "section 4 bss rw-\n"
            "entry 1\n");
}

// Builds of one program that differ in every byte a linker or compiler may change.
struct Rebuild { const char* what; pe_test::Build build; pe_test::Layout layout; };

std::vector<Rebuild> Rebuilds(bool x64) {
  pe_test::Build b;
  b.x64 = x64;
  pe_test::Layout relocated;
  relocated.imageBase = 0x10000000;
  relocated.timeStamp = 0x65A0B1C2;
  pe_test::Build moved = b;
  moved.dataAddress = 0x10007000;
  pe_test::Build recompiled = b;
  recompiled.seed = 77, recompiled.padding = 4, recompiled.wideImmediates = true;
  pe_test::Layout relinked;
  relinked.sectionAlignment = 0x2000, relinked.fileAlignment = 0x1000, relinked.peOffset = 0xF0;
  relinked.characteristics = 0x010E;
  return {{"relocated", moved, relocated}, {"recompiled", recompiled, {}}, {"relinked", recompiled, relinked}};
}

TEST(Xpeek, RebuiltCopiesGiveTheSameListings) {
  for (bool x64 : {false, true}) {
    pe_test::Build b;
    b.x64 = x64;
    const std::string original = pe_test::Program(b, {});
    const Files listings = Peek(original);
    ASSERT_EQ(listings.size(), 2u) << x64;
    ASSERT_EQ(listings.count("00.phd"), 1u);
    ASSERT_EQ(listings.count("01.asm"), 1u);
    const std::string& asmText = listings.at("01.asm");
    // Long enough that the engine matches it with its default minimum of 512 bytes.
    EXPECT_GT(asmText.size(), 1000u);
    EXPECT_EQ(asmText.find("0x"), std::string::npos);
    EXPECT_NE(asmText.find("call rel\n"), std::string::npos);
    EXPECT_EQ(Peek(original), listings) << "the same file, the same listings";

    for (const Rebuild& r : Rebuilds(x64)) {
      const std::string copy = pe_test::Program(r.build, r.layout);
      EXPECT_NE(copy, original);
      EXPECT_EQ(Peek(copy), listings) << r.what << " x64=" << x64;
    }
  }
}

TEST(Xpeek, ADifferentProgramGivesADifferentListing) {
  for (bool x64 : {false, true}) {
    pe_test::Build b, other;
    b.x64 = other.x64 = x64;
    other.otherProgram = true;
    const Files a = Peek(pe_test::Program(b, {})), c = Peek(pe_test::Program(other, {}));
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(a.at("00.phd"), c.at("00.phd"));
    EXPECT_NE(a.at("01.asm"), c.at("01.asm"));
  }
  // 32-bit and 64-bit builds of the same bytes differ in their header and code.
  pe_test::Build b32, b64;
  b64.x64 = true;
  const Files a = Peek(pe_test::Program(b32, {})), c = Peek(pe_test::Program(b64, {}));
  EXPECT_NE(a.at("00.phd"), c.at("00.phd"));
  EXPECT_NE(a.at("01.asm"), c.at("01.asm"));
}

// A compiled program: the host compiler and GNU ld's PE emulations build it.
std::string Compiled(const std::string& args, const std::string& cflags = "") {
  TempDir dir;
  const std::string out = dir / "p.exe";
  const std::string script = std::string(AVCORE_SOURCE_DIR) + "/plugins/xpeek/tests/make_pe.sh";
  if (!plugin_test::Shell(script + " " + args + " " + out + " '" + cflags + "' >/dev/null 2>&1")) return "";
  return ReadFile(out);
}

TEST(Xpeek, CompiledProgramRebuiltAndRelinked) {
  for (const char* bits : {"32", "64"}) {
    const std::string b = bits;
    const std::string original = Compiled(b + " 64 16 0x400000 0x200");
    if (original.empty()) GTEST_SKIP() << "no compiler or linker for PE executables";
    const std::string rebuilt = Compiled(b + " 1000 64 0x10000000 0x1000");
    const std::string other = Compiled(b + " 64 16 0x400000 0x200", "-DOTHER");
    ASSERT_NE(rebuilt, original);
    ASSERT_FALSE(other.empty());
    const Files a = Peek(original);
    ASSERT_EQ(a.size(), 2u) << bits;
    EXPECT_GT(a.at("01.asm").size(), 512u);
    EXPECT_EQ(Peek(rebuilt), a) << bits;
    const Files c = Peek(other);
    EXPECT_EQ(c.at("00.phd"), a.at("00.phd"));
    EXPECT_NE(c.at("01.asm"), a.at("01.asm"));
  }
}

TEST(Xpeek, EveryCodeSectionHasItsListing) {
  const std::string code = pe_test::Code({});
  const std::string program = pe_test::WritePe(
      {}, {{".text", code, pe_test::kCode},
           {".data", std::string(64, 'd'), pe_test::kData},
           {"INIT", code.substr(0, 40), 0xE0000020},
           {".empty", "", pe_test::kCode, 0x100},
           {"CODE2", code, 0x20000000}});
  const Files files = Peek(program);
  std::vector<std::string> names;
  for (const auto& [name, text] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"00.phd", "01.asm", "03.asm", "05.asm"}));
  EXPECT_EQ(files.at("05.asm"), files.at("01.asm"));
  // A listing this short is one the engine does not match.
  EXPECT_LE(files.at("03.asm").size(), 512u);
}

TEST(Xpeek, WhatIsNotAListableExecutableLeavesNothing) {
  pe_test::Layout arm;
  std::string armPe = pe_test::Program({}, arm);
  pe_test::Put16(armPe, 0x84, 0xAA64);
  const std::string cases[] = {"", "MZ", std::string(4096, 'M'), "plain text\n", armPe};
  for (const std::string& c : cases) {
    int32_t result = 0;
    EXPECT_TRUE(Peek(c, &result).empty()) << c.size();
    EXPECT_EQ(result, 1);
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "work");
  EXPECT_EQ(plugin_test::CallEntry("xpeek.dll", "XPEEK_Start", {"-s", "-o" + (dir / "work"), dir / "missing.exe"}), 1);
  EXPECT_EQ(plugin_test::CallEntry("xpeek.dll", "XPEEK_Start", {"-s", dir / "missing.exe"}), 1);
  EXPECT_TRUE(plugin_test::ListTree(dir.path()) == std::vector<std::string>{"work"});

  // A file too large to hold is not read at all (sparse: it takes no disk space).
  const std::string big = dir / "big.exe";
  WriteFile(big, pe_test::Program({}, {}));
  std::filesystem::resize_file(big, (uint64_t(256) << 20) + 1);
  EXPECT_EQ(plugin_test::CallEntry("xpeek.dll", "XPEEK_Start", {"-s", "-o" + (dir / "work"), big}), 1);
  EXPECT_TRUE(plugin_test::ListTree(dir / "work").empty());
}

TEST(Xpeek, HostileHeaders) {
  const std::string good = pe_test::Program({}, {});
  xpeek::PeImage image;
  ASSERT_EQ(ReadPe(good, &image), nullptr);
  const size_t pe = 0x80, opt = pe + 24, table = opt + 224;

  // Every cut inside the headers is refused, never read past.
  for (size_t n = 0; n < table + 4 * 40; ++n)
    EXPECT_NE(ReadPe(good.substr(0, n), &image), nullptr) << n;
  EXPECT_EQ(ReadPe(good.substr(0, table + 4 * 40), &image), nullptr);

  struct Case { const char* what; size_t at; int width; uint32_t value; const char* reason; };
  const Case cases[] = {
      {"PE offset past the end", 0x3C, 4, 0xFFFFFFF0u, "PE header outside the file"},
      {"PE offset at the last bytes", 0x3C, 4, uint32_t(good.size() - 8), "PE header outside the file"},
      {"no PE signature", pe, 4, 0x00004550u + 1, "not a PE executable"},
      {"65535 sections", pe + 6, 2, 0xFFFF, "too many sections"},
      {"97 sections", pe + 6, 2, 97, "too many sections"},
      {"96 sections", pe + 6, 2, 96, "section table outside the file"},
      {"huge optional header", pe + 20, 2, 0xFFFF, "optional header outside the file"},
      {"tiny optional header", pe + 20, 2, 8, "optional header too small"},
      {"no sections", pe + 6, 2, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string f = good;
    if (c.width == 2) pe_test::Put16(f, c.at, c.value);
    else pe_test::Put32(f, c.at, c.value);
    const char* reason = ReadPe(f, &image);
    if (c.reason) EXPECT_STREQ(reason, c.reason) << c.what;
    else EXPECT_EQ(reason, nullptr) << c.what;
    Peek(f);  // must neither crash nor hang
  }

  // Section data that lies outside the file, or claims more than it holds.
  struct Raw { uint32_t pointer, size, virtualSize; size_t length; };
  const uint32_t codeAt = pe_test::AlignUp(uint32_t(table + 4 * 40), 0x200);
  const Raw raws[] = {
      {0xFFFFFFFFu, 0x200, 0, 0},
      {uint32_t(good.size()), 0x200, 0, 0},
      {codeAt, 0xFFFFFFFFu, 0, 0},  // runs to the end of the file, then loses its zero tail
      {codeAt, 0xFFFFFFFFu, 0x10, 0x10},
      {uint32_t(good.size() - 1), 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  for (const Raw& r : raws) {
    std::string f = good;
    pe_test::Put32(f, table + 20, r.pointer);
    pe_test::Put32(f, table + 16, r.size);
    pe_test::Put32(f, table + 8, r.virtualSize);
    ASSERT_EQ(ReadPe(f, &image), nullptr);
    const xpeek::ByteRange range =
        xpeek::SectionBytes(image.sections[0], reinterpret_cast<const uint8_t*>(f.data()), f.size());
    EXPECT_LE(range.offset + range.length, f.size());
    if (r.size == 0xFFFFFFFFu && r.virtualSize == 0 && r.pointer == codeAt) {
      // The code, the data sections behind it, up to the last nonzero byte.
      EXPECT_GT(range.length, 0x200u);
      EXPECT_NE(f[range.offset + range.length - 1], 0);
    } else {
      EXPECT_EQ(range.length, r.length) << r.pointer;
    }
    const Files files = Peek(f);
    EXPECT_EQ(files.count("01.asm"), range.length ? 1u : 0u);
  }
}

TEST(Xpeek, OutputStaysWithinTheExtractionBudget) {
  const std::string program = pe_test::Program({}, {});
  const Files full = Peek(program);
  plugin_test::ScopedLimit limit(300);
  const Files cut = Peek(program);
  size_t total = 0;
  for (const auto& [name, text] : cut) total += text.size();
  EXPECT_LE(total, 300u);
  EXPECT_EQ(cut.at("00.phd"), full.at("00.phd"));
}

}  // namespace
