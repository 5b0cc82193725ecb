#include "plugins/xpeek/listing.h"

#include <capstone/capstone.h>

#include <cstdio>

namespace xpeek {

namespace {

// Placeholders. A relative branch target gets its own, so a call and a jump through a
// constant stay apart.
constexpr const char* kImmediate = "imm";
constexpr const char* kBranchTarget = "rel";
constexpr const char* kDisplacement = "disp";

constexpr size_t kFlushSize = 64 * 1024;

const char* MachineName(uint16_t machine) {
  switch (machine) {
    case kMachineI386: return "i386";
    case kMachineAmd64: return "amd64";
    default: return "other";
  }
}

const char* SectionKind(const PeSection& s) {
  if (s.isCode()) return "code";
  if (s.characteristics & kSectionData) return "data";
  if (s.characteristics & kSectionUninitializedData) return "bss";
  return "other";
}

const char* SizeName(unsigned size) {
  switch (size) {
    case 1: return "byte ptr ";
    case 2: return "word ptr ";
    case 4: return "dword ptr ";
    case 6: return "fword ptr ";
    case 8: return "qword ptr ";
    case 10: return "xword ptr ";
    case 16: return "xmmword ptr ";
    case 32: return "ymmword ptr ";
    case 64: return "zmmword ptr ";
    default: return "";
  }
}

void AppendRegister(csh handle, unsigned reg, std::string& out) {
  const char* name = cs_reg_name(handle, reg);
  out += name ? name : "?";
}

// Alignment filler between functions, whose amount changes with every rebuild.
bool IsPadding(const cs_insn& insn) {
  if (insn.id == X86_INS_NOP || insn.id == X86_INS_INT3) return true;
  if (insn.id != X86_INS_LEA) return false;
  const cs_x86& x = insn.detail->x86;
  if (x.op_count != 2 || x.operands[0].type != X86_OP_REG || x.operands[1].type != X86_OP_MEM) return false;
  const x86_op_mem& m = x.operands[1].mem;
  return m.base == x.operands[0].reg && m.index == X86_REG_INVALID && m.disp == 0 &&
         m.segment == X86_REG_INVALID;
}

void AppendOperand(csh handle, const cs_insn& insn, const cs_x86_op& op, bool branch, std::string& out) {
  switch (op.type) {
    case X86_OP_REG:
      AppendRegister(handle, op.reg, out);
      break;
    case X86_OP_IMM:
      out += branch ? kBranchTarget : kImmediate;
      break;
    case X86_OP_MEM: {
      if (insn.id != X86_INS_LEA) out += SizeName(op.size);
      if (op.mem.segment != X86_REG_INVALID) {
        AppendRegister(handle, op.mem.segment, out);
        out += ':';
      }
      out += '[';
      bool any = false;
      if (op.mem.base != X86_REG_INVALID) {
        AppendRegister(handle, op.mem.base, out);
        any = true;
      }
      if (op.mem.index != X86_REG_INVALID) {
        if (any) out += " + ";
        AppendRegister(handle, op.mem.index, out);
        if (op.mem.scale != 1) out += "*" + std::to_string(op.mem.scale);
        any = true;
      }
      // Whatever is addressed through a ModR/M byte may carry a displacement, and a
      // rebuild may move it to or from 0; only the fixed operands of string
      // instructions have none.
      if (op.mem.disp != 0 || !any || insn.detail->x86.encoding.modrm_offset != 0) {
        if (any) out += " + ";
        out += kDisplacement;
      }
      out += ']';
      break;
    }
    default:
      out += '?';
      break;
  }
}

void AppendInstruction(csh handle, const cs_insn& insn, std::string& out) {
  out += insn.mnemonic;
  const cs_x86& x = insn.detail->x86;
  const bool branch = cs_insn_group(handle, &insn, X86_GRP_BRANCH_RELATIVE);
  for (unsigned i = 0; i < x.op_count; ++i) {
    out += i == 0 ? " " : ", ";
    AppendOperand(handle, insn, x.operands[i], branch, out);
  }
  out += '\n';
}

class Disassembler {
 public:
  ~Disassembler() {
    if (insn_) cs_free(insn_, 1);
    if (open_) cs_close(&handle_);
  }
  bool Open(uint16_t machine) {
    cs_mode mode;
    if (machine == kMachineI386) mode = CS_MODE_32;
    else if (machine == kMachineAmd64) mode = CS_MODE_64;
    else return false;
    if (cs_open(CS_ARCH_X86, mode, &handle_) != CS_ERR_OK) return false;
    open_ = true;
    if (cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) return false;
    insn_ = cs_malloc(handle_);
    return insn_ != nullptr;
  }
  csh handle() const { return handle_; }
  cs_insn* insn() const { return insn_; }

 private:
  csh handle_ = 0;
  bool open_ = false;
  cs_insn* insn_ = nullptr;
};

}  // namespace

std::string HeaderSummary(const PeImage& image) {
  std::string out;
  char line[96];
  std::snprintf(line, sizeof line, "machine %s\n", MachineName(image.machine));
  out += line;
  const char* kind = image.magic == 0x10B ? "pe32" : image.magic == 0x20B ? "pe32+" : "other";
  std::snprintf(line, sizeof line, "format %s\n", kind);
  out += line;
  // The "stripped" flags and the relocation flag depend on the linker's options, not
  // on the program.
  static const struct { uint16_t bit; const char* word; } kFlags[] = {
      {0x0002, "executable"}, {0x0020, "large-address-aware"}, {0x0100, "32bit"},
      {0x1000, "system"},     {0x2000, "dll"},
  };
  out += "image";
  for (const auto& f : kFlags)
    if (image.characteristics & f.bit) (out += ' ') += f.word;
  out += '\n';
  std::snprintf(line, sizeof line, "subsystem %u\n", unsigned(image.subsystem));
  out += line;
  std::snprintf(line, sizeof line, "sections %zu\n", image.sections.size());
  out += line;
  unsigned entry = 0;
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const PeSection& s = image.sections[i];
    std::snprintf(line, sizeof line, "section %zu %s %c%c%c\n", i + 1, SectionKind(s),
                  (s.characteristics & kSectionRead) ? 'r' : '-',
                  (s.characteristics & kSectionWrite) ? 'w' : '-',
                  (s.characteristics & kSectionExecute) ? 'x' : '-');
    out += line;
    const uint64_t extent = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (entry == 0 && image.entryPoint != 0 && image.entryPoint >= s.virtualAddress &&
        image.entryPoint < uint64_t(s.virtualAddress) + extent)
      entry = unsigned(i + 1);
  }
  std::snprintf(line, sizeof line, "entry %u\n", entry);
  out += line;
  return out;
}

bool ListCode(uint16_t machine, const uint8_t* code, size_t size, ListingBudget& budget,
              plugin::ByteSink& sink, ListingResult* result) {
  *result = ListingResult{};
  Disassembler d;
  if (!d.Open(machine)) return false;

  std::string text, line;
  auto flush = [&]() {
    if (!text.empty() && !sink.Put(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      result->sinkFailed = true;
    text.clear();
    return !result->sinkFailed;
  };

  // A jump whose target is the end of the padding right behind it only steps over
  // filler (assemblers write one before long padding); it waits here until the next
  // instruction shows whether that is so.
  bool pendingJump = false, paddingSinceJump = false;
  uint64_t jumpTarget = 0;
  std::string jumpLine;
  auto emit = [&](const std::string& l) {
    if (l.size() > budget.bytes) {
      result->truncated = true;
      return false;
    }
    budget.bytes -= l.size();
    text += l;
    ++result->lines;
    return text.size() < kFlushSize || flush();
  };
  // Settles the waiting jump given where the code goes on; false when output must stop.
  auto settleJump = [&](bool reachable, uint64_t next) {
    if (!pendingJump) return true;
    pendingJump = false;
    if (reachable && paddingSinceJump && next == jumpTarget) return true;
    return emit(jumpLine);
  };

  const uint8_t* p = code;
  size_t left = size;
  uint64_t address = 0;
  uint64_t instructions = 0;
  bool going = true;
  while (going && left > 0) {
    if (budget.steps == 0 || instructions == kMaxInstructionsPerSection) {
      result->truncated = true;
      break;
    }
    --budget.steps;
    if (!cs_disasm_iter(d.handle(), &p, &left, &address, d.insn())) {
      going = settleJump(false, 0);
      ++p, --left, ++address;
      continue;
    }
    ++instructions;
    const cs_insn& insn = *d.insn();
    if (IsPadding(insn)) {
      paddingSinceJump = true;
      continue;
    }
    if (!settleJump(true, insn.address)) break;
    line.clear();
    AppendInstruction(d.handle(), insn, line);
    const cs_x86& x = insn.detail->x86;
    if (insn.id == X86_INS_JMP && x.op_count == 1 && x.operands[0].type == X86_OP_IMM &&
        cs_insn_group(d.handle(), &insn, X86_GRP_BRANCH_RELATIVE)) {
      pendingJump = true;
      paddingSinceJump = false;
      jumpTarget = uint64_t(x.operands[0].imm);
      jumpLine = line;
      continue;
    }
    going = emit(line);
  }
  if (going && !result->truncated) settleJump(true, address);
  else if (going) settleJump(false, 0);
  flush();
  return true;
}

}  // namespace xpeek
