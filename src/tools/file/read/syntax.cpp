/*
 * Counts the declarations in an outline and derives a language from a file's name alone, without
 * looking at its content.
 */
#include "tools/file/read/syntax.h"

#include <utility>

#include "base/ascii.h"
#include "foundation/orupath/path.h"

namespace oru::tools::file::read {

namespace {
// Adds one for each symbol plus all its descendants, so a type with one method counts 2 and an
// empty list 0.
int CountAll(const std::vector<Symbol>& symbols) {
  int n = 0;
  for (const auto& s : symbols) n += 1 + CountAll(s.children);
  return n;
}
}  // namespace

int Outline::Count() const { return CountAll(symbols); }

std::string LanguageOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".go", "go"},           {".py", "python"},     {".pyi", "python"},  {".js", "javascript"},
      {".mjs", "javascript"},  {".cjs", "javascript"}, {".jsx", "javascript"},
      {".ts", "typescript"},   {".mts", "typescript"}, {".cts", "typescript"}, {".tsx", "tsx"},
      {".java", "java"},       {".rs", "rust"},       {".rb", "ruby"},     {".c", "c"},
      {".h", "c"},             {".cc", "cpp"},        {".cpp", "cpp"},     {".cxx", "cpp"},
      {".hh", "cpp"},          {".hpp", "cpp"},       {".hxx", "cpp"},     {".sh", "bash"},
      {".bash", "bash"},
  };
  // Only the last path component is searched, so a dot in a folder name is not taken for an
  // extension.
  std::string base = foundation::orupath::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  // Lowercased to match the table: "A.PY" gives python.
  std::string ext = base::ascii::Lower(std::string_view(base).substr(dot));
  for (const auto& [e, lang] : kByExtension) {
    if (ext == e) return std::string(lang);
  }
  return "";
}

}  // namespace oru::tools::file::read
