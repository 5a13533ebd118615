// Globs over slash-separated relative paths: "**" spans folders, "*" and "?" stay inside one
// path element, every other character stands for itself. Each glob becomes one anchored
// linear-time regular expression.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace oru::foundation::pathglob {

// "syntax error in pattern": the glob is blank.
const base::Error& ErrBadPattern();

// Immutable once compiled; safe to share between threads. A default-constructed Matcher is
// absent: it matches nothing and has an empty pattern.
class Matcher {
 public:
  Matcher() = default;
  // Whether the whole path (one leading "./" removed) matches.
  bool Match(std::string_view path) const;
  // The glob text, trimmed.
  const std::string& Pattern() const;

 private:
  friend base::Result<Matcher> Compile(std::string_view glob);
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

// Fails with ErrBadPattern for a blank glob, and for one that is not valid UTF-8.
base::Result<Matcher> Compile(std::string_view glob);
// Compiles each glob anew, skips those that fail, true at the first match.
bool MatchAny(const std::vector<std::string>& globs, std::string_view path);

}  // namespace oru::foundation::pathglob
