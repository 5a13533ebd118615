#include "foundation/orupath/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace oru::foundation::orupath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kSeparator;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(kSeparator, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += kSeparator;
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += kSeparator;
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == kSeparator; }

base::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Errorf("getwd: {}", std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return Join(std::string_view(buf.data()), path);
}

base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base.front() == kSeparator;
  const bool targ_slashed = !targ.empty() && targ.front() == kSeparator;
  if (base_slashed != targ_slashed) {
    return base::Errorf("Rel: can't make {} relative to {}", target_path, base_path);
  }
  // Step over the leading elements the two have in common.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return base::Errorf("Rel: can't make {} relative to {}", target_path, base_path);
  }
  if (b0 != bl) {
    std::string result = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == kSeparator) result += "/..";
    }
    if (t0 != tl) {
      result += kSeparator;
      result += targ.substr(t0);
    }
    return result;
  }
  return targ.substr(t0);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind(kSeparator);
  if (i == std::string_view::npos) return ".";
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == kSeparator) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind(kSeparator);
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

}  // namespace oru::foundation::orupath
