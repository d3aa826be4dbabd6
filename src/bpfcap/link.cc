// Reading an object's code sections, symbols and code relocations, and
// joining an entry program with the sub-programs it reaches, the way the
// loader does before the kernel sees it.

#include "bpfcap/link.h"

#include <elf.h>
#include <fmt/format.h>
#include <linux/bpf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace quorvance::bpfcap {
namespace {

#ifndef EM_BPF
// Turns the bytes of a relocatable eBPF object into one self-contained instruction list per entry
// function. Parse checks the ELF structure and builds tables of symbols, code sections, functions
// and relocations, in that order because each step looks things up in the earlier ones. Link then
// copies the entry function, appends each .text sub-program it reaches once, and points calls and
// callbacks at the copies. It indexes the tables without checking again, relying on the bounds
// Parse has enforced. A call or code address that cannot be followed is an error, so that
// classification does not run on code with parts left out.
#define EM_BPF 247
#endif

constexpr uint8_t kCall = 0x85;     // BPF_JMP | BPF_CALL
constexpr uint8_t kHelperCall = 0;

uint8_t srcReg(const Insn& in) { return static_cast<uint8_t>(in.regs >> 4); }
// Replaces the high four bits and keeps the destination register in the low four: 0x01 with source
// 2 becomes 0x21.
void setSrcReg(Insn& in, uint8_t src) { in.regs = static_cast<uint8_t>((in.regs & 0x0f) | (src << 4)); }

// Copies with memcpy because the offset may not be aligned for T, which therefore has to be
// trivially copyable.
template <class T>
bool readAt(std::string_view bytes, uint64_t off, T* out) {
  // Subtracting after the first test avoids computing off + sizeof(T), which could wrap for a huge
  // offset from the file.
  if (off > bytes.size() || bytes.size() - off < sizeof(T)) return false;
  std::memcpy(static_cast<void*>(out), bytes.data() + off, sizeof(T));
  return true;
}

// The name must end in a NUL inside the table; otherwise the result is nullopt. An offset that
// points at a NUL is valid and gives an empty name.
std::optional<std::string> nameAt(std::string_view table, uint64_t off) {
  if (off >= table.size()) return std::nullopt;
  auto end = table.find('\0', off);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(table.substr(off, end - off));
}

// A 64-bit load's source register, by what it names.
std::string pseudoKind(uint8_t src) {
  switch (src) {
    case BPF_PSEUDO_MAP_FD: return "a map by descriptor";
    case BPF_PSEUDO_MAP_VALUE: return "a map value by descriptor";
    case BPF_PSEUDO_BTF_ID: return "a kernel object by BTF id";
    case kPseudoFunc: return "a function's address";
    case BPF_PSEUDO_MAP_IDX: return "a map by index";
    case BPF_PSEUDO_MAP_IDX_VALUE: return "a map value by index";
    default: return fmt::format("pseudo kind {}", src);
  }
}

std::string funcKey(std::string_view section, std::string_view name) {
  std::string key(section);
  // The NUL keeps "a" + "bc" apart from "ab" + "c". Names read by nameAt stop at the first NUL, so
  // they cannot contain the separator.
  key += '\0';
  key += name;
  return key;
}

}  // namespace

// Maps an ELF section number to a position in code_. SIZE_MAX means the section holds no code,
// which covers number 0, used by undefined symbols, and numbers past the table.
size_t ElfCode::codeAt(size_t section) const {
  ++lookups_;
  return section < code_at_.size() ? code_at_[section] : SIZE_MAX;
}

// The pointer is borrowed from code_, and null means that the section is not code.
const ElfCode::Code* ElfCode::codeOf(size_t section) const {
  size_t at = codeAt(section);
  return at == SIZE_MAX ? nullptr : &code_[at];
}

base::Result<ElfCode> ElfCode::Parse(std::string_view b) {
  Elf64_Ehdr eh{};
  if (!readAt(b, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return base::Fail("not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64) return base::Fail("not a 64-bit ELF object");
  // Headers and instructions are copied straight into structs with no byte swapping, so the object
  // must have the host's byte order.
  const uint8_t native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (eh.e_ident[EI_DATA] != native) return base::Fail("ELF object of the other byte order");
  if (eh.e_type != ET_REL || (eh.e_machine != EM_NONE && eh.e_machine != EM_BPF)) {
    return base::Fail("not a relocatable eBPF object");
  }
  // Bounding the table offset by the file size also keeps the offset computed for each header
  // below from overflowing.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      eh.e_shoff > b.size()) {
    return base::Fail("unreadable section table");
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  for (size_t i = 0; i < sh.size(); ++i) {
    if (!readAt(b, eh.e_shoff + i * sizeof(Elf64_Shdr), &sh[i])) return base::Fail("unreadable section table");
  }
  // Gives a section's bytes, or nullopt if they lie outside the file: in a 100-byte file, offset
  // 90 with size 20 fails because only 10 bytes remain. A NOBITS section occupies no file space,
  // so its size is not tested.
  auto data = [&](size_t i) -> std::optional<std::string_view> {
    const Elf64_Shdr& s = sh[i];
    if (s.sh_type == SHT_NOBITS) return std::string_view{};
    if (s.sh_offset > b.size() || s.sh_size > b.size() - s.sh_offset) return std::nullopt;
    return b.substr(s.sh_offset, s.sh_size);
  };
  auto shstr = data(eh.e_shstrndx);
  if (!shstr) return base::Fail("unreadable section names");
  std::vector<std::string> names(sh.size());
  // Section 0 is the reserved null entry and is skipped, here and in the loops below.
  for (size_t i = 1; i < sh.size(); ++i) {
    auto n = nameAt(*shstr, sh[i].sh_name);
    if (!n) return base::Fail(fmt::format("section {} has no readable name", i));
    names[i] = std::move(*n);
  }

  ElfCode out;
  size_t symtab = 0;
  for (size_t i = 1; i < sh.size(); ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    // Zero stands for "none found yet", which works because section 0 is never considered.
    if (symtab) return base::Fail("more than one symbol table");
    symtab = i;
  }
  if (!symtab) return base::Fail("no symbol table");
  {
    auto syms = data(symtab);
    size_t strtab = sh[symtab].sh_link;
    // A whole number of entries is required here, so the reads in the loop below cannot run past
    // the end.
    if (!syms || sh[symtab].sh_entsize != sizeof(Elf64_Sym) || syms->size() % sizeof(Elf64_Sym) != 0 ||
        strtab == 0 || strtab >= sh.size() || sh[strtab].sh_type != SHT_STRTAB) {
      return base::Fail("unreadable symbol table");
    }
    auto strs = data(strtab);
    if (!strs) return base::Fail("unreadable symbol names");
    size_t n = syms->size() / sizeof(Elf64_Sym);
    out.syms_.reserve(n);
    // Symbol 0 is kept as well, so that positions in syms_ equal the symbol numbers used by
    // relocations.
    for (size_t i = 0; i < n; ++i) {
      Elf64_Sym s{};
      readAt(*syms, i * sizeof(Elf64_Sym), &s);
      Sym sym;
      // Name offset 0 means the symbol has no name; it stays empty and is not an error.
      if (s.st_name) {
        auto name = nameAt(*strs, s.st_name);
        if (!name) return base::Fail(fmt::format("symbol {} has no readable name", i));
        sym.name = std::move(*name);
      }
      sym.type = ELF64_ST_TYPE(s.st_info);
      sym.bind = ELF64_ST_BIND(s.st_info);
      sym.shndx = s.st_shndx;
      sym.value = s.st_value;
      sym.size = s.st_size;
      out.syms_.push_back(std::move(sym));
    }
  }

  // Code: executable sections with content, as the loader takes them.
  out.code_at_.assign(sh.size(), SIZE_MAX);
  for (size_t i = 1; i < sh.size(); ++i) {
    if (sh[i].sh_type != SHT_PROGBITS || !(sh[i].sh_flags & SHF_EXECINSTR) || sh[i].sh_size == 0) continue;
    auto d = data(i);
    if (!d) return base::Fail(fmt::format("section {} lies outside the file", names[i]));
    // Guarantees that the memcpy below fills the instruction vector exactly.
    if (d->size() % sizeof(Insn) != 0) return base::Fail(fmt::format("section {} is not whole instructions", names[i]));
    Code c;
    c.index = i;
    c.name = names[i];
    c.insns.resize(d->size() / sizeof(Insn));
    std::memcpy(static_cast<void*>(c.insns.data()), d->data(), d->size());
    if (c.name == ".text") {
      // Link resolves calls against a single .text, so a second one would make targets ambiguous.
      if (out.text_ != SIZE_MAX) return base::Fail("two .text sections");
      out.text_ = out.code_.size();
    }
    // Must come before the push_back, while the size is still the position the new entry will get.
    out.code_at_[i] = out.code_.size();
    out.code_.push_back(std::move(c));
  }
  // Functions: what the loader appends whole when code calls into it.
  for (size_t i = 0; i < out.syms_.size(); ++i) {
    const Sym& s = out.syms_[i];
    if (s.type != STT_FUNC) continue;
    size_t at = out.codeAt(s.shndx);
    if (at == SIZE_MAX) continue;
    Code& c = out.code_[at];
    uint64_t bytes = c.insns.size() * sizeof(Insn);
    // Checks the offset first and then compares the size with what remains, so that value + size
    // cannot wrap. Both must fall on instruction boundaries.
    if (s.value % sizeof(Insn) || s.size % sizeof(Insn) || s.value > bytes || s.size > bytes - s.value) {
      return base::Fail(fmt::format("function {} lies outside section {}", base::Quote(s.name), c.name));
    }
    if (s.size == 0) continue;
    // Bytes become a half-open range of instructions: with 8-byte instructions, value 16 and size
    // 24 give start 2 and end 5.
    c.funcs.push_back(Func{s.value / sizeof(Insn), (s.value + s.size) / sizeof(Insn), s.name});
  }
  for (size_t k = 0; k < out.code_.size(); ++k) {
    auto& funcs = out.code_[k].funcs;
    // Link finds the function holding an instruction by binary search, which needs this order. The
    // sort must also precede the filling of funcs_, which stores positions in the sorted list.
    std::sort(funcs.begin(), funcs.end(),
              [](const Func& a, const Func& x) { return a.start != x.start ? a.start < x.start : a.end < x.end; });
    for (size_t f = 0; f < funcs.size(); ++f) {
      auto [it, fresh] = out.funcs_.try_emplace(funcKey(out.code_[k].name, funcs[f].name), FuncAt{k, f});
      // A repeated section and name pair is only marked here. Link refuses it when that name is
      // asked for, so an unrelated duplicate does not fail the whole object.
      if (!fresh) it->second.again = true;
    }
  }
  // Relocations of code.
  for (size_t i = 1; i < sh.size(); ++i) {
    if (sh[i].sh_type != SHT_REL && sh[i].sh_type != SHT_RELA) continue;
    // sh_info names the section being patched. Relocations of data or debug sections end here,
    // before the stricter checks.
    size_t at = out.codeAt(sh[i].sh_info);
    if (at == SIZE_MAX) continue;
    Code* target = &out.code_[at];
    if (sh[i].sh_type == SHT_RELA) {
      return base::Fail(fmt::format("relocations with addends for section {} are not understood", target->name));
    }
    auto d = data(i);
    // The symbol numbers are used as positions in syms_, so the relocations must refer to the very
    // symbol table that was read above.
    if (!d || sh[i].sh_link != symtab || sh[i].sh_entsize != sizeof(Elf64_Rel) || d->size() % sizeof(Elf64_Rel)) {
      return base::Fail(fmt::format("unreadable relocations for section {}", target->name));
    }
    for (size_t k = 0; k < d->size() / sizeof(Elf64_Rel); ++k) {
      Elf64_Rel r{};
      readAt(*d, k * sizeof(Elf64_Rel), &r);
      uint64_t sym = ELF64_R_SYM(r.r_info);
      if (r.r_offset % sizeof(Insn) || r.r_offset / sizeof(Insn) >= target->insns.size() || sym >= out.syms_.size()) {
        return base::Fail(fmt::format("relocation {} of section {} lies outside it", k, target->name));
      }
      // From here "at" is an instruction index; it hides the section position of the same name.
      size_t at = r.r_offset / sizeof(Insn);
      // Parallel to insns, with one slot per instruction, and created on the first relocation.
      // Link reads an empty table as "no relocations".
      if (target->relocs.empty()) target->relocs.assign(target->insns.size(), kNoReloc);
      // Each slot holds one symbol, so a second relocation would silently replace the first.
      if (target->relocs[at] != kNoReloc) {
        return base::Fail(fmt::format("two relocations at instruction {} of {}", at, target->name));
      }
      target->relocs[at] = static_cast<uint32_t>(sym);
    }
  }
  return out;
}

// Works through a growing list of pieces: scanning one copy may add sub-programs, which are copied
// and scanned in turn. Branch targets are filled in last, once the place of each copy is known.
base::Result<ElfCode::Linked> ElfCode::Link(const std::string& name, const std::string& section) const {
  ++lookups_;
  auto found = funcs_.find(funcKey(section, name));
  if (found == funcs_.end()) return base::Fail(fmt::format("no code for it in section {}", section));
  if (found->second.again) return base::Fail(fmt::format("defined more than once in section {}", section));
  const Code* entry_code = &code_[found->second.code];
  const Func* entry = &entry_code->funcs[found->second.func];

  const Code* text = text_ == SIZE_MAX ? nullptr : &code_[text_];
  struct Piece {
    const Code* code;
    const Func* func;
    size_t at = 0;  // where its copy starts in the linked code
  };
  std::vector<Piece> pieces{{entry_code, entry}};
  // Maps a function to its piece. This is what makes shared sub-programs appear once and lets
  // recursive calls end instead of adding copies forever.
  std::map<std::pair<const Code*, const Func*>, size_t> placed{{{entry_code, entry}, 0}};
  std::vector<std::pair<size_t, size_t>> jumps;  // linked instruction -> piece it leads to
  Linked out;
  // The entry's instructions as they stand in the object, taken before anything is rewritten or
  // appended.
  out.own.assign(entry_code->insns.begin() + static_cast<ptrdiff_t>(entry->start),
                 entry_code->insns.begin() + static_cast<ptrdiff_t>(entry->end));

  // The sub-program holding .text instruction t, as the loader picks it:
  // the one starting last at or before t.
  auto subprogram = [&](int64_t t, const std::string& where) -> base::Result<size_t> {
    const Func* f = nullptr;
    ++lookups_;
    if (text && t >= 0 && static_cast<uint64_t>(t) < text->insns.size()) {
      // With functions starting at 0, 4 and 10, instruction 6 makes the search stop at 10, and the
      // one before it, 4, is the candidate. The test against its end rejects targets in a gap
      // between functions.
      auto it = std::upper_bound(text->funcs.begin(), text->funcs.end(), static_cast<size_t>(t),
                                 [](size_t v, const Func& g) { return v < g.start; });
      if (it != text->funcs.begin() && static_cast<size_t>(t) < std::prev(it)->end) f = &*std::prev(it);
    }
    if (!f) return base::Fail(fmt::format("{} leads to no function of .text", where));
    // The new piece's index is the list size before it is added, so a fresh entry must be followed
    // by the push_back.
    auto [it, fresh] = placed.try_emplace({text, f}, pieces.size());
    if (fresh) pieces.push_back(Piece{text, f});
    return it->second;
  };

  // Goes by index because subprogram may append to pieces during the loop, which would invalidate
  // iterators.
  for (size_t p = 0; p < pieces.size(); ++p) {
    // These references lead to the tables of the object and not into pieces, so they survive when
    // pieces grows and reallocates.
    const Code& c = *pieces[p].code;
    const Func& f = *pieces[p].func;
    const size_t first = out.insns.size();
    pieces[p].at = first;
    // Earlier pieces passed this test, so first is at most the limit and the subtraction cannot
    // wrap. Testing before the copy keeps the result bounded.
    if (f.end - f.start > kMaxLinkedInsns - first) {
      return base::Fail(fmt::format("longer than {} instructions with its sub-programs", kMaxLinkedInsns));
    }
    out.insns.insert(out.insns.end(), c.insns.begin() + static_cast<ptrdiff_t>(f.start),
                     c.insns.begin() + static_cast<ptrdiff_t>(f.end));
    for (size_t i = f.start; i < f.end; ++i) {
      // Rewrites happen in the copy. The reference stays valid because out.insns does not grow
      // while a piece is being scanned.
      Insn& in = out.insns[first + (i - f.start)];
      const Sym* sym = c.relocs.empty() || c.relocs[i] == kNoReloc ? nullptr : &syms_[c.relocs[i]];
      auto where = [&](std::string_view what) { return fmt::format("{} at instruction {} of {}", what, i, c.name); };
      if (in.code == kCall) {
        int64_t target = 0;
        if (sym && sym->shndx == SHN_UNDEF && (sym->bind == STB_GLOBAL || sym->bind == STB_WEAK)) {
          // A kernel function, resolved by the loader by this name.
          setSrcReg(in, kPseudoKfuncCall);
          in.imm = static_cast<int32_t>(out.kfuncs.size());
          // Each call gets its own entry, even for a name already present, so the index always
          // matches the call just rewritten.
          out.kfuncs.push_back(sym->name);
          continue;
        }
        if (sym) {
          if (srcReg(in) != kPseudoCall || !text || sym->shndx != text->index || sym->value % sizeof(Insn)) {
            return base::Fail(
                fmt::format("{} cannot be followed to {}", where("call"), base::Quote(sym->name)));
          }
          // The symbol's place and the immediate add up, in instructions. A function symbol at
          // byte 96 with immediate -1 gives 12 - 1 + 1 = 12; a section symbol at 0 with immediate
          // 11 gives 12 too.
          target = static_cast<int64_t>(sym->value / sizeof(Insn)) + in.imm + 1;
        } else if (srcReg(in) == kHelperCall) {
          continue;
        } else if (srcReg(in) == kPseudoKfuncCall) {
          // Already resolved to a kernel type id: no name to judge it by.
          in.imm = static_cast<int32_t>(out.kfuncs.size());
          // An empty name keeps the index valid, and classifyProgram reports it as an unnamed
          // kernel function.
          out.kfuncs.emplace_back();
          continue;
        } else if (srcReg(in) == kPseudoCall) {
          // Without a relocation the offset is relative to the call itself, so it can only lead to
          // a function in the same section, and sub-programs are taken from .text alone.
          if (&c != text) return base::Fail(fmt::format("{} has no relocation", where("call")));
          target = static_cast<int64_t>(i) + in.imm + 1;
        } else {
          return base::Fail(fmt::format("{} is of unknown kind {}", where("call"), srcReg(in)));
        }
        auto piece = subprogram(target, where("call"));
        if (!piece) return std::unexpected(piece.error());
        // Records the call's place in the linked code; the target piece may not have been copied
        // yet.
        jumps.emplace_back(first + (i - f.start), *piece);
      } else if (in.code == kLdImm64) {
        // The load needs a second slot within the function, and a relocation belongs to the first
        // slot only.
        if (i + 1 >= f.end || (!c.relocs.empty() && c.relocs[i + 1] != kNoReloc)) {
          return base::Fail(where("malformed 64-bit load"));
        }
        const Code* into = sym ? codeOf(sym->shndx) : nullptr;
        if (into) {
          // The address of a function: a callback the kernel runs as part
          // of this program (bpf_loop, timers, map iteration...).
          int64_t byte = static_cast<int64_t>(sym->value) + in.imm;
          // Here the immediate counts bytes, unlike in calls: a section symbol at 0 with immediate
          // 96 names instruction 12.
          if (into != text || byte < 0 || byte % static_cast<int64_t>(sizeof(Insn))) {
            return base::Fail(where("address of code outside .text"));
          }
          auto piece = subprogram(byte / static_cast<int64_t>(sizeof(Insn)), where("callback"));
          if (!piece) return std::unexpected(piece.error());
          // Marks the load as a function address, which classifyProgram then follows like a call.
          setSrcReg(in, kPseudoFunc);
          jumps.emplace_back(first + (i - f.start), *piece);
        } else if (!sym && srcReg(in) != 0) {
          // A map, a map value, a kernel object or code named by a number
          // the loader did not put there: the kernel would take it as the
          // loading process's own descriptor or slot, whatever the kind.
          return base::Fail(fmt::format(
              "{} has no relocation",
              where(fmt::format("64-bit load of {} (source {})", pseudoKind(srcReg(in)), srcReg(in)))));
        }
        // Passes over the load's second slot. A load relocated against a symbol outside the code
        // sections gets here with its copy unchanged.
        ++i;
      } else if (sym) {
        return base::Fail(where("relocation of an instruction that takes none"));
      }
    }
  }
  // Calls and callbacks lead to the start of the sub-program's copy, as the
  // loader rewrites them.
  for (auto [at, piece] : jumps) {
    // The offset counts from the next instruction: a call at 12 to a copy at 40 gets 40 - 12 - 1 =
    // 27. classifyProgram reverses this as 12 + 27 + 1 = 40.
    out.insns[at].imm = static_cast<int32_t>(static_cast<int64_t>(pieces[piece].at) - static_cast<int64_t>(at) - 1);
  }
  return out;
}

}  // namespace quorvance::bpfcap
