#pragma once
// The code of an entry program as the loader hands it to the kernel: its own
// instructions followed by every sub-program it calls or passes as a
// callback, joined through the object's relocations, and the names of the
// kernel functions it calls. Read from the ELF bytes themselves, since the
// loader shows an entry program's own instructions only until it loads.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "bpfcap/bpfcap.h"

namespace quorvance::bpfcap {

inline constexpr uint8_t kLdImm64 = 0x18;  // BPF_LD | BPF_IMM | BPF_DW, two slots
// Source-register values of calls and 64-bit loads: an eBPF function, a
// kernel function, the address of an eBPF function (a callback).
inline constexpr uint8_t kPseudoCall = 1;
inline constexpr uint8_t kPseudoKfuncCall = 2;
inline constexpr uint8_t kPseudoFunc = 4;

// Bounds on what one object may expand to: the kernel takes no program
// longer than a million instructions, and all programs together are held in
// memory at once.
inline constexpr size_t kMaxLinkedInsns = 1'000'000;
inline constexpr size_t kMaxObjectInsns = 8'000'000;

class ElfCode {
 public:
  // The sections, symbols and code relocations of an object; the error
  // names what could not be read.
  static base::Result<ElfCode> Parse(std::string_view bytes);

  // The entry program <name> of section <section>, linked: its own
  // instructions as the object holds them (to compare with the loader's
  // view), and the linked code with the kernel functions it calls. The
  // error names the call or relocation that could not be followed.
  struct Linked {
    std::vector<Insn> own;
    std::vector<Insn> insns;
    std::vector<std::string> kfuncs;
  };
  base::Result<Linked> Link(const std::string& name, const std::string& section) const;

  // Lookups of functions and code sections in Parse and every Link so far:
  // a fixed number per symbol, relocation and call, so that classifying an
  // object costs in proportion to its size. Tests hold it to that.
  size_t Lookups() const { return lookups_; }

 private:
  struct Func {
    size_t start = 0;  // in instructions from the section's start
    size_t end = 0;
    std::string name;
  };
  static constexpr uint32_t kNoReloc = UINT32_MAX;
  struct Code {
    size_t index = 0;  // of the section
    std::string name;
    std::vector<Insn> insns;
    std::vector<uint32_t> relocs;  // by instruction: its symbol or kNoReloc; empty if none has one
    std::vector<Func> funcs;       // by start
  };
  struct Sym {
    std::string name;
    uint8_t type = 0;
    uint8_t bind = 0;
    uint16_t shndx = 0;
    uint64_t value = 0;
    uint64_t size = 0;
  };

  // Where in code_ an ELF section's code is; SIZE_MAX for none.
  size_t codeAt(size_t section) const;
  const Code* codeOf(size_t section) const;

  struct FuncAt {
    size_t code = 0;  // in code_
    size_t func = 0;  // in its funcs
    bool again = false;  // the name is defined more than once in the section
  };

  std::vector<Code> code_;
  std::vector<size_t> code_at_;  // by ELF section index
  // Every function by its section's name and its own, joined by a NUL
  // (which neither can hold): what Link starts from.
  std::unordered_map<std::string, FuncAt> funcs_;
  std::vector<Sym> syms_;
  size_t text_ = SIZE_MAX;  // index in code_ of ".text"
  mutable size_t lookups_ = 0;
};

}  // namespace quorvance::bpfcap
