/*
 * Expands the token list into a constant table of names and parents, which the lookups index by
 * kind or scan by name.
 */
#include "ui/tui/xchroma/token.h"

#include <array>

namespace oru::ui::tui::xchroma {
namespace {

struct Info {
  std::string_view name;
  TokenType parent;
};

// Rows expand in the enum's order, so a kind's number is its index here.
constexpr std::array<Info, kTokenTypes> kInfo = {{
#define ORU_X(id, name, parent) {name, TokenType::k##parent},
    ORU_XCHROMA_TOKENS(ORU_X)
#undef ORU_X
}};

}  // namespace

std::string_view TypeName(TokenType t) { return kInfo[static_cast<size_t>(t)].name; }

TokenType Parent(TokenType t) { return kInfo[static_cast<size_t>(t)].parent; }

std::optional<TokenType> TypeByName(std::string_view name) {
  for (size_t i = 0; i < kTokenTypes; ++i) {
    if (kInfo[i].name == name) return static_cast<TokenType>(i);
  }
  return std::nullopt;
}

}  // namespace oru::ui::tui::xchroma
