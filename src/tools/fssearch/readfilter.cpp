/*
 * Builds a filter that asks the exact read check only about paths that a denied root could affect.
 * NewReadFilter sorts the denied roots once: a pattern, or a denial that holds the search root,
 * sends each path to the exact check, while denials below the root are kept in a list. MayRead
 * then compares a path's real location with that list and lets paths outside it through.
 */
#include <algorithm>

#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"
#include "tools/fssearch/fssearch.h"

namespace oru::tools::fssearch {

namespace fsstore = foundation::fsstore;
namespace orupath = foundation::orupath;

namespace {

bool Within(std::string_view dir, std::string_view path) {
  if (dir == "/") return true;
  // The slash test keeps siblings apart: /a/bc starts with /a/b, but the character at index 4 is
  // 'c', so it is not within.
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

bool IsPattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

class Filter final : public ReadFilter {
 public:
  Filter(std::function<bool(std::string_view)> exact, std::string root, std::string canonical_root,
         std::vector<std::string> covering, bool ask_all)
      : exact_(std::move(exact)),
        root_(std::move(root)),
        canonical_root_(std::move(canonical_root)),
        covering_(std::move(covering)),
        ask_all_(ask_all) {}

  bool MayRead(std::string_view path) const override {
    if (ask_all_) return exact_(path);
    if (covering_.empty()) return true;
    // Found files are reached without following links, so their real path is the root's real
    // path and the rest.
    std::string real;
    if (Within(root_, path)) {
      // With root /l resolving to /data, /l/x.txt becomes /data/x.txt by text alone, with no
      // lookup for each file.
      real = canonical_root_;
      real += path.substr(root_.size());
    } else {
      real = fsstore::ResolveExisting(path);
    }
    for (const auto& d : covering_) {
      if (Within(d, real)) return exact_(path);
    }
    return true;
  }

 private:
  std::function<bool(std::string_view)> exact_;
  std::string root_;
  std::string canonical_root_;
  std::vector<std::string> covering_;
  bool ask_all_;
};

}  // namespace

std::shared_ptr<const ReadFilter> NewReadFilter(std::function<bool(std::string_view)> exact,
                                                const std::vector<std::string>& deny_roots,
                                                std::string_view root) {
  std::string clean_root = orupath::Clean(root);
  std::string canonical_root = fsstore::ResolveExisting(clean_root);
  std::vector<std::string> covering;
  bool ask_all = false;
  for (const auto& d : deny_roots) {
    if (IsPattern(d)) {
      ask_all = true;
      break;
    }
    std::string c = fsstore::ResolveExisting(d);
    if (Within(c, canonical_root)) {
      ask_all = true;  // the root itself lies under a denial: only a grant can open parts of it
      break;
    }
    // A denial neither above nor below the root cannot cover a file under it and is dropped.
    if (Within(canonical_root, c)) covering.push_back(std::move(c));
  }
  return std::make_shared<Filter>(std::move(exact), std::move(clean_root),
                                  std::move(canonical_root), std::move(covering), ask_all);
}

}  // namespace oru::tools::fssearch
