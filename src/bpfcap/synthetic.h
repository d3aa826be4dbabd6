#pragma once
// eBPF objects of any number of programs, written directly as ELF bytes for
// tests and benchmarks of the classifier's cost: compiling tens of thousands
// of programs with clang would take longer than what is measured.

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvance::bpfcap::testing {

// <programs> kprobe programs "p0", "p1", ..., <per_section> to a section
// ("kprobe/s0", "kprobe/s1", ...); each calls one shared sub-program of
// .text through a relocation, as compiled code does, and returns.
inline std::string ManyPrograms(size_t programs, size_t per_section) {
  if (per_section == 0) per_section = 1;
  const size_t sections = (programs + per_section - 1) / per_section;
  struct Sec {
    std::string name, data;
    Elf64_Shdr h{};
  };
  std::vector<Sec> secs(1);  // the null section
  auto add = [&](std::string name, uint32_t type, std::string data) {
    Sec s;
    s.name = std::move(name);
    s.data = std::move(data);
    s.h.sh_type = type;
    s.h.sh_addralign = 8;
    secs.push_back(std::move(s));
    return secs.size() - 1;
  };
  auto bytes = [](const auto& v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };

  std::string strtab(1, '\0');
  auto str = [&](const std::string& s) {
    auto at = static_cast<uint32_t>(strtab.size());
    strtab += s;
    strtab += '\0';
    return at;
  };
  const uint8_t kRet0[8] = {0xb7, 0, 0, 0, 0, 0, 0, 0};       // r0 = 0
  const uint8_t kExit[8] = {0x95, 0, 0, 0, 0, 0, 0, 0};       // exit
  const uint8_t kCall[8] = {0x85, 0x10, 0, 0, 0xff, 0xff, 0xff, 0xff};  // call to the relocation's function
  const std::string ret0(reinterpret_cast<const char*>(kRet0), 8), exit(reinterpret_cast<const char*>(kExit), 8),
      call(reinterpret_cast<const char*>(kCall), 8);

  const size_t text = add(".text", SHT_PROGBITS, ret0 + exit);
  secs[text].h.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  std::vector<size_t> code(sections), rels(sections);
  for (size_t k = 0; k < sections; ++k) {
    size_t n = std::min(per_section, programs - k * per_section);
    std::string d;
    for (size_t j = 0; j < n; ++j) d += call + exit;
    code[k] = add("kprobe/s" + std::to_string(k), SHT_PROGBITS, d);
    secs[code[k]].h.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  }
  const size_t symtab = add(".symtab", SHT_SYMTAB, "");
  const size_t strs = add(".strtab", SHT_STRTAB, "");
  // Symbols: the null one, the local sub-program, then every program.
  std::string syms = bytes(Elf64_Sym{});
  Elf64_Sym sub{};
  sub.st_name = str("sub");
  sub.st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
  sub.st_shndx = static_cast<uint16_t>(text);
  sub.st_size = 16;
  syms += bytes(sub);
  for (size_t i = 0; i < programs; ++i) {
    Elf64_Sym p{};
    std::string name = "p";  // appended: g++ 12 warns falsely on "p" + ...
    name += std::to_string(i);
    p.st_name = str(name);
    p.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    p.st_shndx = static_cast<uint16_t>(code[i / per_section]);
    p.st_value = (i % per_section) * 16;
    p.st_size = 16;
    syms += bytes(p);
  }
  for (size_t k = 0; k < sections; ++k) {
    std::string d;
    for (size_t j = 0; j * 16 < secs[code[k]].data.size(); ++j) {
      Elf64_Rel r{};
      r.r_offset = j * 16;
      r.r_info = ELF64_R_INFO(1, 10);  // the sub-program; R_BPF_64_32
      d += bytes(r);
    }
    rels[k] = add(".rel" + secs[code[k]].name, SHT_REL, d);
    secs[rels[k]].h.sh_link = static_cast<uint32_t>(symtab);
    secs[rels[k]].h.sh_info = static_cast<uint32_t>(code[k]);
    secs[rels[k]].h.sh_entsize = sizeof(Elf64_Rel);
  }
  secs[symtab].data = syms;
  secs[symtab].h.sh_link = static_cast<uint32_t>(strs);
  secs[symtab].h.sh_info = 2;  // the first global symbol
  secs[symtab].h.sh_entsize = sizeof(Elf64_Sym);
  secs[strs].data = strtab;
  const size_t shstrtab = add(".shstrtab", SHT_STRTAB, "");
  std::string names(1, '\0');
  for (size_t i = 1; i < secs.size(); ++i) {
    secs[i].h.sh_name = static_cast<uint32_t>(names.size());
    names += secs[i].name;
    names += '\0';
  }
  secs[shstrtab].data = names;

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_REL;
  eh.e_machine = EM_BPF;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<uint16_t>(secs.size());
  eh.e_shstrndx = static_cast<uint16_t>(shstrtab);
  std::string out(sizeof eh, '\0');
  for (size_t i = 1; i < secs.size(); ++i) {
    out.resize((out.size() + 7) / 8 * 8, '\0');
    secs[i].h.sh_offset = out.size();
    secs[i].h.sh_size = secs[i].data.size();
    out += secs[i].data;
  }
  out.resize((out.size() + 7) / 8 * 8, '\0');
  eh.e_shoff = out.size();
  for (const auto& s : secs) out += bytes(s.h);
  std::memcpy(out.data(), &eh, sizeof eh);
  return out;
}

}  // namespace quorvance::bpfcap::testing
