// Names of code addresses, for stack traces in crash reports and for the profiler's symbol
// lookup. Shared libraries answer through the dynamic linker; the program's own functions,
// which it does not export, come from its ELF symbol table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace oru::foundation::log {

struct Symbol {
  std::string name;      // demangled
  uintptr_t offset = 0;  // of the address within the function
  std::string module;    // the file the code was loaded from
};

std::optional<Symbol> Symbolize(uintptr_t address);

// The readable form of a mangled C++ name; the name itself when it does not demangle, "<nil>"
// for none.
std::string Demangle(const char* name);

}  // namespace oru::foundation::log
