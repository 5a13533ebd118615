// The file-search engine under the Glob and Grep tools: which paths match a glob, which lines
// match a regular expression. Paths come from ripgrep run in the command sandbox or from the
// engine's own walker with ignore rules; callers get the same kind of page either way, sorted,
// capped, paged, and with the full result stored as an artifact when a page holds only part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/sandbox.h"
#include "foundation/standard/session.h"

namespace oru::tools::fssearch {

namespace sd = foundation::standard;

// "" automatic (ripgrep when it may serve, else the walker), "go" the walker only, "ripgrep"
// the same as automatic.
using Engine = std::string;
inline constexpr std::string_view kEngineAuto = "";
inline constexpr std::string_view kEngineWalker = "go";
inline constexpr std::string_view kEngineRipgrep = "ripgrep";

// Trimmed and lower-cased: "go" and "ripgrep" name themselves, anything else is automatic.
Engine ParseEngine(std::string_view setting);

// How ripgrep may run; without an execution service it never does.
struct Sandbox {
  std::shared_ptr<sd::SandboxManager> exec;
  sd::ExecutionPolicySnapshot policy;
};

// Where a full result goes when a page holds only part of it.
using SpillSink = sd::ArtifactStore;

// Whether the session may read a file the search found. Searches leave out what it refuses,
// whichever back end found the file.
class ReadFilter {
 public:
  virtual ~ReadFilter() = default;
  virtual bool MayRead(std::string_view abs_path) const = 0;
};

// A filter for the files below root: exact is asked only about paths that one of the
// deny_roots (the profile's read denials) may cover, since below a readable folder nothing
// else is refused; with a glob among the denials every path is asked.
std::shared_ptr<const ReadFilter> NewReadFilter(std::function<bool(std::string_view)> exact,
                                                const std::vector<std::string>& deny_roots,
                                                std::string_view root);

struct GlobOptions {
  std::string root;
  std::string work_dir;  // base of display paths; empty: root
  std::string pattern;
  int64_t limit = 0;   // below 1: 150
  int64_t offset = 0;  // 0 or less: none skipped
  std::string sort;    // "mtime": newest first; else by path
  std::shared_ptr<SpillSink> sink;
  std::string spill_name;  // blank: "search-results"
  Sandbox sandbox;
  bool disable_ripgrep = false;
  Engine engine;
  std::shared_ptr<const ReadFilter> readable;  // absent: every file
};

struct ContextLine {
  int64_t line = 0;
  std::string text;
  bool operator==(const ContextLine&) const = default;
};

struct GrepMatch {
  std::string path;
  int64_t line = 0;
  std::string text;
  std::vector<ContextLine> before;
  std::vector<ContextLine> after;
  bool operator==(const GrepMatch&) const = default;
};

struct GrepOptions {
  std::string root;
  std::string work_dir;
  std::string pattern;
  std::string glob;
  bool case_sensitive = false;
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t before = 0;
  int64_t after = 0;
  int64_t context = 0;  // 1 or more: both widths
  bool multiline = false;
  std::string file_type;
  bool files_only = false;
  bool count = false;  // wins over files_only
  std::shared_ptr<SpillSink> sink;
  std::string spill_name;
  Sandbox sandbox;
  bool disable_ripgrep = false;
  Engine engine;
  std::shared_ptr<const ReadFilter> readable;
};

struct SearchPage {
  std::string output;
  int64_t total = 0;
  int64_t shown = 0;
  std::optional<sd::ArtifactRef> artifact;
  bool paged = false;
  bool incomplete = false;
  int64_t sampled_entries = 0;
  int64_t top_level_entries = 0;
};

inline constexpr int64_t kDefaultPageSize = 150;
inline constexpr size_t kMaxPaths = 50000;
inline constexpr size_t kMaxMatches = 50000;
inline constexpr int64_t kWalkBudget = 200000;
inline constexpr int64_t kMaxScanBytes = 5 * 1024 * 1024;
inline constexpr size_t kBinaryProbeBytes = 8192;
inline constexpr size_t kPreviewBytes = 400;
inline constexpr int kMaxScanThreads = 8;

base::Result<SearchPage> Glob(const base::Context& ctx, const GlobOptions& opts);
base::Result<SearchPage> Grep(const base::Context& ctx, const GrepOptions& opts);

}  // namespace oru::tools::fssearch
