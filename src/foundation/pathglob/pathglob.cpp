#include "foundation/pathglob/pathglob.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace oru::foundation::pathglob {
namespace {

using base::ascii::TrimSpace;

// Length of the UTF-8 sequence that starts with byte c (1 for anything unexpected).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

std::string Translate(std::string_view glob) {
  std::string re = "^";
  size_t i = 0;
  while (i < glob.size()) {
    if (glob.substr(i).starts_with("**/")) {
      re += "(?:.*/)?";
      i += 3;
    } else if (glob.substr(i).starts_with("**")) {
      re += ".*";
      i += 2;
    } else if (glob[i] == '*') {
      re += "[^/]*";
      i += 1;
    } else if (glob[i] == '?') {
      re += "[^/]";
      i += 1;
    } else {
      // A whole character, so a letter of several bytes stands for itself.
      size_t n = std::min(SequenceLength(static_cast<unsigned char>(glob[i])), glob.size() - i);
      re += RE2::QuoteMeta(glob.substr(i, n));
      i += n;
    }
  }
  re += "$";
  return re;
}

// Each byte that is not part of a valid character becomes U+FFFD, so "*" and "**" still cover
// file names that are not UTF-8 instead of silently failing to match them.
std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    if (r == 0xFFFD && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace

const base::Error& ErrBadPattern() {
  static const base::Error e = base::Error::Sentinel("syntax error in pattern");
  return e;
}

base::Result<Matcher> Compile(std::string_view glob) {
  std::string_view trimmed = TrimSpace(glob);
  if (trimmed.empty() || !base::ValidUtf8(trimmed)) return ErrBadPattern();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(Translate(trimmed), options);
  if (!re->ok()) return base::Errorf("{}: {}", ErrBadPattern(), re->error());
  Matcher m;
  m.pattern_ = std::string(trimmed);
  m.re_ = std::move(re);
  return m;
}

bool Matcher::Match(std::string_view path) const {
  if (!re_) return false;
  if (path.starts_with("./")) path.remove_prefix(2);
  if (!base::ValidUtf8(path)) return RE2::FullMatch(ReplaceInvalid(path), *re_);
  return RE2::FullMatch(path, *re_);
}

const std::string& Matcher::Pattern() const { return pattern_; }

bool MatchAny(const std::vector<std::string>& globs, std::string_view path) {
  for (const std::string& g : globs) {
    auto m = Compile(g);
    if (m && m->Match(path)) return true;
  }
  return false;
}

}  // namespace oru::foundation::pathglob
