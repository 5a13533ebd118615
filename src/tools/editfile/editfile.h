// edit: replaces whole line ranges named by the anchors Read printed, against the snapshot the
// caller saw; all edits of a call apply together in one atomic write, or none does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::editfile {

namespace sd = foundation::standard;

inline constexpr size_t kMaxHunkText = 16384;

// The schema the model sees; every member is required.
struct AnchoredEdit {
  std::string start;
  std::string end;
  std::string replacement;
  template <typename V>
  static void Fields(V& v, AnchoredEdit& e) {
    v("start", e.start, {.description = "First line anchor from read, for example 19#9C31AB22"});
    v("end", e.end, {.description = "Last line anchor from read. It can equal start"});
    v("replacement", e.replacement,
      {.description =
           "Exact text for the anchored lines. The result preserves leading whitespace and "
           "newlines exactly. The line break after the range stays, so usually omit a trailing "
           "newline. Pass an explicit empty string to delete the whole range"});
  }
};

struct Args {
  std::string path;
  std::string snapshot;
  std::vector<AnchoredEdit> edits;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("path", a.path, {.description = "Relative path to the file to edit"});
    v("snapshot", a.snapshot,
      {.description = "Snapshot revision that read returned for the whole file"});
    v("edits", a.edits,
      {.description = "One or more anchored edits. They do not overlap and apply together"});
  }
};

// What a call may carry: the schema's members (a replacement absent or null stays unset) plus
// the older single-replacement form.
struct WireEdit {
  std::string start;
  std::string end;
  std::optional<std::string> replacement;
  template <typename V>
  static void Fields(V& v, WireEdit& e) {
    v("start", e.start);
    v("end", e.end);
    v("replacement", e.replacement);
  }
};

struct WireArgs {
  std::string path;
  std::string snapshot;
  std::vector<WireEdit> edits;
  std::string old_content;
  std::string new_content;
  std::string expected_sha;
  template <typename V>
  static void Fields(V& v, WireArgs& a) {
    v("path", a.path);
    v("snapshot", a.snapshot);
    v("edits", a.edits);
    v("old_content", a.old_content);
    v("new_content", a.new_content);
    v("expected_sha", a.expected_sha);
  }
};

struct Hunk {
  int start_line = 0;
  int end_line = 0;
  std::string removed;
  std::string added;
};

class Tool : public sd::Tool, public Rebindable {
 public:
  explicit Tool(ToolContext tctx) : tctx_(std::move(tctx)) {}
  sd::ToolDefinition Definition() const override;
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
};

std::shared_ptr<Tool> New(ToolContext tctx);

// The success text, with the hunks of the anchored edits added to hunks.
base::Result<std::string> apply(const base::Context& ctx, const ToolContext& tctx,
                                const sd::ToolRequest& request, const WireArgs& args,
                                std::vector<Hunk>& hunks);

}  // namespace oru::tools::editfile
