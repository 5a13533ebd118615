// The engine's inner steps, visible to its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fssearch/fssearch.h"

namespace re2 {
class RE2;
}

namespace oru::tools::fssearch::internal {

// --- Walker and ignore rules ---

// The 25 folder names never entered, in ascending byte order.
const std::vector<std::string>& skippedDirectoryNames();

struct IgnoreRule {
  std::shared_ptr<const re2::RE2> pattern;
  bool negated = false;
  bool dir_only = false;
  std::string base_dir;
  std::string original;
  std::string literal;  // text every matching path holds; checked before the expression
};

// One ignore-file line as a rule; none for blanks, comments and lines that do not compile.
std::optional<IgnoreRule> compileIgnoreRule(std::string_view line, std::string_view base_dir);
std::string ignoreGlobExpression(std::string_view glob);

class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(std::string root);
  // Pushes a frame for dir with the rules of its ".gitignore", then its ".ignore".
  void enterWith(const std::string& dir, std::vector<IgnoreRule> rules);
  // Pops the newest frame and its rules: the walk has left that folder.
  void leave();
  bool ignored(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Frame {
    std::string dir;
    size_t mark = 0;
  };
  std::string root_;
  std::vector<IgnoreRule> rules_;
  std::vector<Frame> frames_;
};

struct WalkResult {
  int64_t visited = 0;
  bool stopped = false;
};

class WorkPool;

// Regular files below root in depth-first ascending name order, links never followed, skipped
// names and ignored entries left out; visit returns false to stop. budget 0 or less: none.
// With a pool, folders are listed ahead of the walk on its threads; the order stays the same.
base::Result<WalkResult> walkFiles(const std::string& root, int64_t budget,
                                   const std::function<bool(const std::string&)>& visit,
                                   WorkPool* pool = nullptr);

// --- Shared by Glob and Grep ---

bool matchGlob(std::string_view pattern, std::string_view path);
// matchGlob with the pattern prepared once.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  bool Match(std::string_view path) const;

 private:
  std::vector<std::string> alternatives_;
};
std::vector<std::string> expandBraces(std::string_view pattern);
bool matchSegment(std::string_view pattern, std::string_view name);
std::string displayPath(std::string_view base, std::string_view path);
// No empty, "." or ".." element and no trailing slash.
bool isClean(std::string_view path);

struct Spilled {
  bool stored = false;
  std::optional<sd::ArtifactRef> ref;
};
Spilled spill(const base::Context& ctx, SpillSink* sink, std::string_view name,
              std::string_view payload);
Spilled spill(const base::Context& ctx, SpillSink* sink, std::string_view name,
              const std::vector<std::string>& payload);
std::string recovery(const Spilled& spilled);
std::string scanNote(bool incomplete);

struct Sample {
  std::vector<std::string> paths;
  int64_t sampled_entries = 0;
  int64_t top_level_entries = 0;
};
Sample sampleAcrossTopLevel(const std::vector<std::string>& paths, size_t limit);
std::string topLevelSegment(std::string_view display_path);

// --- Grep ---

bool matchesFileType(std::string_view path, std::string_view type);
std::string previewLine(std::string_view text);
std::string renderMatches(const std::vector<GrepMatch>& matches);

// Scans one file's content (already read) for matches of re; multiline takes whole-text matches.
struct ScanSpec {
  const re2::RE2* re = nullptr;
  // Compiled with multi-line anchors, for finding candidate lines in the whole text; absent when
  // the pattern's anchors would read differently there.
  const re2::RE2* candidate = nullptr;
  bool multiline = false;
  int64_t before = 0;
  int64_t after = 0;
};
void scanContent(std::string_view content, const std::string& display, const ScanSpec& spec,
                 std::vector<GrepMatch>& out);

// --- ripgrep ---

inline constexpr size_t kRipgrepOutputLimit = 67108864;

// The ripgrep program, looked up once per process; empty when there is none.
const std::string& ripgrepPath();
bool ripgrepAllowed(bool disabled, std::string_view engine, const Sandbox& sandbox);
base::Result<std::string> runRipgrep(const base::Context& ctx, const Sandbox& sandbox,
                                     const std::string& dir, std::vector<std::string> args);
std::vector<std::string> globArgs();
std::vector<std::string> grepArgs(std::string_view pattern, bool case_sensitive);
// Absolute paths of ripgrep's file list (readable ones only), as display paths sorted by path.
std::vector<std::string> parseGlobOutput(std::string_view out, std::string_view base,
                                         std::string_view root, const ReadFilter* readable);
base::Result<std::vector<GrepMatch>> parseGrepOutput(std::string_view out, std::string_view root,
                                                     std::string_view base,
                                                     const ReadFilter* readable);
std::string firstLine(std::string_view text);

}  // namespace oru::tools::fssearch::internal
