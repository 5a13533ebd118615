#include "platform/syntax/syntax.h"

#include <utility>

#include "base/ascii.h"

namespace oru::platform::syntax {

namespace {
int64_t CountAll(const std::vector<Symbol>& symbols) {
  int64_t n = 0;
  for (const auto& s : symbols) n += 1 + CountAll(s.children);
  return n;
}
}  // namespace

int64_t Outline::Count() const { return CountAll(symbols); }

Bounds Bounds::WithDefaults() const {
  Bounds b = *this;
  if (b.max_source_bytes < 1) b.max_source_bytes = kDefaultMaxSourceBytes;
  if (b.timeout <= base::Duration::zero()) b.timeout = kDefaultTimeout;
  if (b.drain_every == 0) b.drain_every = kDefaultDrainEvery;
  return b;
}

std::string LanguageOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".go", "go"},         {".py", "python"},       {".pyi", "python"},
      {".js", "javascript"}, {".mjs", "javascript"},  {".cjs", "javascript"},
      {".ts", "typescript"}, {".mts", "typescript"},  {".cts", "typescript"},
      {".java", "java"},     {".rs", "rust"},         {".rb", "ruby"},
      {".c", "c"},           {".h", "c"},             {".cc", "cpp"},
      {".cpp", "cpp"},       {".cxx", "cpp"},         {".hh", "cpp"},
      {".hpp", "cpp"},       {".hxx", "cpp"},         {".sh", "bash"},
      {".bash", "bash"},
  };
  std::string lower = base::ascii::Lower(path);
  std::string_view base = lower;
  if (size_t sep = base.find_last_of("/\\"); sep != std::string_view::npos) {
    base = base.substr(sep + 1);
  }
  if (base.ends_with(".tsx")) return "tsx";
  if (base.ends_with(".jsx")) return "javascript";
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = base.substr(dot);
  for (const auto& [e, lang] : kByExtension) {
    if (ext == e) return std::string(lang);
  }
  return "";
}

}  // namespace oru::platform::syntax
