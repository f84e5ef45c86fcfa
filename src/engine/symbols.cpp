/*
 * Turns code addresses of the running process into function names. SymbolName walks the loaded
 * objects to find the one whose segment holds the address, takes that object's sorted function
 * table and searches it by the offset from the load base. A table is read from the object's ELF
 * file on first use and then kept in a map under a mutex, so later lookups only search.
 * SymbolAnswer splits a request into addresses and asks SymbolName for those that parse.
 */
#include "engine/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velkor::engine {

namespace {

struct Symbol {
  uint64_t value = 0;  // relative to the object's load base
  uint64_t size = 0;
  std::string name;
};

// One object's functions, sorted by value.
using Table = std::vector<Symbol>;

// pread may return fewer bytes than asked, so the loop goes on until all n are in. End of file or
// an error gives false, with out perhaps partly filled.
bool ReadAt(int fd, void* out, size_t n, uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The demangler allocates its result with malloc, hence the free deleter. A name it cannot
// demangle is returned as it is.
std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The functions of one symbol table section (and its string table).
void ReadSection(int fd, const Elf64_Shdr& symtab, const Elf64_Shdr& strtab, Table& out) {
  // Bounds for a damaged file: a table of a few million entries at most.
  if (symtab.sh_entsize != sizeof(Elf64_Sym) || symtab.sh_size > (512u << 20) || strtab.sh_size > (512u << 20)) return;
  std::vector<Elf64_Sym> syms(symtab.sh_size / sizeof(Elf64_Sym));
  std::string names(strtab.sh_size, '\0');
  if (!ReadAt(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), symtab.sh_offset) ||
      !ReadAt(fd, names.data(), names.size(), strtab.sh_offset)) {
    return;
  }
  for (const auto& s : syms) {
    // Undefined symbols are imports whose code lies in another object, so they say nothing about
    // addresses in this one.
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
    if (s.st_name >= names.size()) continue;
    // names is a std::string, so even a last name without its own NUL ends at the string's
    // terminator.
    out.push_back({s.st_value, s.st_size, Demangled(names.c_str() + s.st_name)});
  }
}

Table ReadTable(const std::string& path) {
  Table out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  Elf64_Ehdr eh{};
  if (ReadAt(fd, &eh, sizeof eh, 0) && std::equal(eh.e_ident, eh.e_ident + SELFMAG, ELFMAG) &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum < 4096) {
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      // The full table where there is one, else the dynamic one.
      for (uint32_t kind : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (const auto& s : sections) {
          // For a symbol table, sh_link is the section index of its string table; it comes from
          // the file, so it is checked before use.
          if (s.sh_type == kind && s.sh_link < sections.size()) ReadSection(fd, s, sections[s.sh_link], out);
        }
        if (!out.empty()) break;
      }
    }
  }
  ::close(fd);
  // SymbolName searches by halves and needs this order.
  std::sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
  return out;
}

// The loaded object whose segments hold an address.
struct Found {
  std::string path;
  uintptr_t base = 0;
  bool found = false;
};

// Called once per loaded object; data carries the address in and the Found out. A nonzero return
// ends the walk.
int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<std::pair<uintptr_t, Found>*>(data);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (f->first >= start && f->first < start + ph.p_memsz) {
      // The program itself has no name here.
      f->second.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
      f->second.base = info->dlpi_addr;
      f->second.found = true;
      return 1;
    }
  }
  return 0;
}

std::mutex tables_mu;
std::map<std::string, std::shared_ptr<const Table>>& Tables() {
  static std::map<std::string, std::shared_ptr<const Table>> tables;
  return tables;
}

std::shared_ptr<const Table> TableOf(const std::string& path) {
  {
    std::lock_guard lock(tables_mu);
    if (auto it = Tables().find(path); it != Tables().end()) return it->second;
  }
  // The file is read without the lock, so a slow read does not hold up other lookups. Two threads
  // may read the same file at once; emplace keeps the first table and both return that one.
  auto table = std::make_shared<const Table>(ReadTable(path));
  std::lock_guard lock(tables_mu);
  return Tables().emplace(path, std::move(table)).first->second;
}

}  // namespace

std::string SymbolName(uintptr_t address) {
  std::pair<uintptr_t, Found> search{address, {}};
  ::dl_iterate_phdr(FindObject, &search);
  if (!search.second.found) return {};
  auto table = TableOf(search.second.path);
  uint64_t offset = address - search.second.base;
  // Finds the first symbol that starts past the offset; the one before it is the last that starts
  // at or below it.
  auto it = std::upper_bound(table->begin(), table->end(), offset,
                             [](uint64_t v, const Symbol& s) { return v < s.value; });
  if (it == table->begin()) return {};
  --it;
  // With value 0x1000 and size 0x20, offset 0x101f still matches and 0x1020 lies in a gap. A
  // symbol of size 0 matches its first byte only.
  if (offset >= it->value + std::max<uint64_t>(it->size, 1)) return {};
  return it->name;
}

std::string SymbolAnswer(std::string_view addresses) {
  if (addresses.empty()) return "num_symbols: 1\n";
  std::string out;
  // At most a few thousand addresses: pprof asks in batches.
  for (int i = 0; i < 100000 && !addresses.empty(); i++) {
    size_t plus = addresses.find('+');
    std::string_view one = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    if (one.substr(0, 2) == "0x" || one.substr(0, 2) == "0X") one.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), address, 16);
    // The whole piece must be hexadecimal: "12g" stops short and is skipped, as is a number too
    // large for an address.
    if (ec != std::errc() || end != one.data() + one.size() || one.empty()) continue;
    std::string name = SymbolName(address);
    if (name.empty()) continue;
    // A 64-bit address takes at most 16 digits, so this has room. to_chars writes no terminator,
    // which is why the append stops at p.
    char hex[24];
    auto [p, _] = std::to_chars(hex, hex + sizeof hex, address, 16);
    out.append("0x").append(hex, p).append(" ").append(name).append("\n");
  }
  return out;
}

}  // namespace velkor::engine
