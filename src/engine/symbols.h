// Symbol names of this process's code addresses, from the ELF symbol tables
// of the program and its libraries as they are loaded (the full table where
// the file has one, the dynamic one otherwise), demangled. They answer the
// profiling symbol route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::engine {

// The function whose code holds the address, or empty when none is known.
std::string SymbolName(uintptr_t address);

// The symbol route's answer: "num_symbols: 1" for an empty request, else one
// line "0x<address> <name>" per known address of the "+"-separated list
// (hexadecimal, with or without "0x"); unknown ones are left out.
std::string SymbolAnswer(std::string_view addresses);

}  // namespace velkor::engine
