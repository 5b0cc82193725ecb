// Test-only writer of small PE32 and PE32+ executables, and a generator of x86 code
// whose addresses, immediates, displacements and padding change with a "build" while its
// instructions stay the same: what a rebuilt or relocated program looks like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_test {

inline void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v), s[at + 1] = char(v >> 8);
}
inline void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}
inline void Put64(std::string& s, size_t at, uint64_t v) {
  Put32(s, at, uint32_t(v)), Put32(s, at + 4, uint32_t(v >> 32));
}

struct Section {
  std::string name;
  std::string data;
  uint32_t characteristics = 0;
  uint32_t virtualSize = 0;  // 0: the size of data
};

constexpr uint32_t kCode = 0x60000020;    // code, execute, read
constexpr uint32_t kData = 0xC0000040;    // initialized data, read, write
constexpr uint32_t kRdata = 0x40000040;   // initialized data, read
constexpr uint32_t kBss = 0xC0000080;     // uninitialized data, read, write

struct Layout {
  bool pe32plus = false;
  uint64_t imageBase = 0x400000;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  uint32_t timeStamp = 0x5F000000;
  uint16_t characteristics = 0x0103;  // relocations stripped, executable, 32-bit
  uint16_t subsystem = 3;
  uint32_t peOffset = 0x80;
  uint32_t entryOffset = 0;  // inside the first section
};

inline uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline std::string WritePe(const Layout& l, const std::vector<Section>& sections) {
  const uint32_t optionalSize = l.pe32plus ? 240 : 224;
  const uint32_t tableAt = l.peOffset + 24 + optionalSize;
  const uint32_t headers = AlignUp(tableAt + 40 * uint32_t(sections.size()), l.fileAlignment);
  std::string f(headers, '\0');
  f[0] = 'M', f[1] = 'Z';
  Put32(f, 0x3C, l.peOffset);
  f.replace(l.peOffset, 4, std::string("PE\0\0", 4));
  const size_t fh = l.peOffset + 4;
  Put16(f, fh, l.pe32plus ? 0x8664 : 0x014C);
  Put16(f, fh + 2, uint32_t(sections.size()));
  Put32(f, fh + 4, l.timeStamp);
  Put16(f, fh + 16, optionalSize);
  Put16(f, fh + 18, l.characteristics);

  const size_t oh = fh + 20;
  Put16(f, oh, l.pe32plus ? 0x20B : 0x10B);
  Put32(f, oh + 16, l.sectionAlignment + l.entryOffset);
  if (l.pe32plus) Put64(f, oh + 24, l.imageBase);
  else Put32(f, oh + 28, uint32_t(l.imageBase));
  Put32(f, oh + 32, l.sectionAlignment);
  Put32(f, oh + 36, l.fileAlignment);
  Put16(f, oh + 40, 4);  // operating system version
  Put16(f, oh + 48, 4);  // subsystem version
  Put32(f, oh + 60, headers);
  Put16(f, oh + 68, l.subsystem);
  Put32(f, oh + (l.pe32plus ? 108 : 92), 16);  // data directories

  uint32_t rva = l.sectionAlignment;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const size_t sh = tableAt + 40 * i;
    f.replace(sh, s.name.size() < 8 ? s.name.size() : 8, s.name.substr(0, 8));
    const uint32_t raw = AlignUp(uint32_t(s.data.size()), l.fileAlignment);
    const uint32_t virtualSize = s.virtualSize ? s.virtualSize : uint32_t(s.data.size());
    Put32(f, sh + 8, virtualSize);
    Put32(f, sh + 12, rva);
    Put32(f, sh + 16, raw);
    Put32(f, sh + 20, raw ? uint32_t(f.size()) : 0);
    Put32(f, sh + 36, s.characteristics);
    std::string padded = s.data;
    padded.resize(raw, '\0');
    f += padded;
    rva += AlignUp(virtualSize ? virtualSize : 1, l.sectionAlignment);
  }
  Put32(f, oh + 56, rva);  // size of image
  return f;
}

// What changes between two builds of the same program.
struct Build {
  bool x64 = false;
  uint32_t dataAddress = 0x403000;  // where the globals live (absolute, or rip-relative)
  uint32_t seed = 1;                // immediates and displacements
  unsigned padding = 1;             // int3 bytes between functions, plus the function index
  bool wideImmediates = false;      // 32-bit forms where 8-bit ones would do
  bool otherProgram = false;        // a different instruction sequence
};

// A few functions of ordinary compiled code.
inline std::string Code(const Build& b) {
  std::string c;
  auto bytes = [&](std::initializer_list<int> v) { for (int x : v) c += char(x); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) c += char(v >> (8 * i)); };
  uint32_t x = b.seed * 2654435761u + 7;
  auto next = [&]() { x ^= x << 13, x ^= x >> 17, x ^= x << 5; return x; };
  const int rex = b.x64 ? 0x48 : -1;
  auto rexw = [&]() { if (rex >= 0) c += char(rex); };

  for (unsigned fn = 0; fn < 6; ++fn) {
    const size_t start = c.size();
    bytes({0x55});                        // push ebp/rbp
    rexw(), bytes({0x89, 0xE5});          // mov ebp, esp
    rexw(), bytes({0x83, 0xEC, int(8 + (next() & 0x70))});  // sub esp, imm8
    bytes({0x8B, 0x45, int(8 + (next() & 0x3C))});          // mov eax, [ebp+disp8]
    // mov ecx, [abs32] (rip-relative in 64-bit code)
    bytes({0x8B, 0x0D}), u32(b.x64 ? b.dataAddress - 0x1000 - uint32_t(c.size()) - 4 : b.dataAddress + 4 * fn);
    if (b.wideImmediates) bytes({0x05}), u32(0x100 + (next() & 0xFFFF));  // add eax, imm32
    else bytes({0x83, 0xC0, int(1 + (next() & 0x3F))});                   // add eax, imm8
    if (b.otherProgram) bytes({0x29, 0xC8});      // sub eax, ecx
    else bytes({0x01, 0xC8});                     // add eax, ecx
    bytes({0x83, 0xF8, int(next() & 0x7F)});      // cmp eax, imm8
    bytes({0x75, 0x02});                          // jne +2
    bytes({0x31, 0xC0});                          // xor eax, eax
    bytes({0xE8}), u32(uint32_t(-int32_t(c.size() - start) - 4));  // call the function's start
    bytes({0x89, 0x45, int(0x80 - 4 * (1 + (next() & 0x1F)))});    // mov [ebp-disp8], eax
    bytes({0x8B, 0x04, 0x8D}), u32(b.dataAddress + 0x100 + (next() & 0xFF) * 4);  // mov eax, [ecx*4+abs]
    bytes({0xC7, 0x05}), u32(b.dataAddress + 8), u32(next());  // mov dword [abs], imm32
    bytes({0x0F, 0xB6, 0x4D, int(0x10 + (next() & 0x0F))});    // movzx ecx, byte [ebp+disp8]
    bytes({0xC1, 0xE1, int(1 + (next() & 3))});                // shl ecx, imm8
    bytes({0xC9, 0xC3});                                       // leave; ret
    c.append(b.padding + fn, char(0xCC));                      // int3 alignment filler
  }
  return c;
}

// A small executable of the build: code, read-only data, data and bss.
inline std::string Program(const Build& b, const Layout& layout) {
  std::vector<Section> sections = {
      {".text", Code(b), kCode},
      {".rdata", std::string(100 + b.seed % 50, 'r'), kRdata},
      {".data", std::string(64, 'd'), kData},
      {".bss", "", kBss, 0x400},
  };
  Layout l = layout;
  l.pe32plus = b.x64;
  if (b.x64) l.characteristics = 0x0023;  // relocations stripped, executable, large addresses
  return WritePe(l, sections);
}

}  // namespace pe_test
