#include "foundation/log/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace oru::foundation::log {

namespace {

// The program's own function symbols, read once from its file and kept mapped.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols table;
    return table;
  }

  std::optional<Symbol> Lookup(uintptr_t address) const {
    if (funcs_.empty() || address < bias_) return std::nullopt;
    uintptr_t rel = address - bias_;
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), rel,
                               [](uintptr_t a, const Func& f) { return a < f.value; });
    if (it == funcs_.begin()) return std::nullopt;
    --it;
    if (rel >= it->value + std::max<uint64_t>(it->size, 1)) return std::nullopt;
    return Symbol{Demangle(strtab_ + it->name), rel - it->value, path_};
  }

 private:
  struct Func {
    uint64_t value;
    uint64_t size;
    uint32_t name;
  };

  ProgramSymbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          // The first object listed is the program itself.
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;
        },
        &bias_);
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    path_.assign(buf, static_cast<size_t>(n));
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const char*>(map);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > size) {
      ::munmap(map, size);
      return;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sh = sections[i];
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > size || str.sh_offset + str.sh_size > size) continue;
      strtab_ = base + str.sh_offset;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
      size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; ++k) {
        const Elf64_Sym& s = syms[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= str.sh_size) {
          continue;
        }
        funcs_.push_back(Func{s.st_value, s.st_size, s.st_name});
      }
      break;
    }
    if (funcs_.empty()) {
      ::munmap(map, size);
      strtab_ = nullptr;
      return;
    }
    std::sort(funcs_.begin(), funcs_.end(),
              [](const Func& a, const Func& b) { return a.value < b.value; });
  }

  uintptr_t bias_ = 0;
  std::string path_;
  const char* strtab_ = nullptr;
  std::vector<Func> funcs_;
};

}  // namespace

std::string Demangle(const char* name) {
  if (name == nullptr) return "<nil>";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::optional<Symbol> Symbolize(uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return Symbol{Demangle(info.dli_sname), address - reinterpret_cast<uintptr_t>(info.dli_saddr),
                  info.dli_fname ? info.dli_fname : ""};
  }
  return ProgramSymbols::Get().Lookup(address);
}

}  // namespace oru::foundation::log
