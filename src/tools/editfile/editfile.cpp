/*
 * Changes an existing file in answer to a tool call, either by line anchors or by an older form
 * that swaps one unique piece of text. Execute decodes the JSON and turns failures into error
 * results. apply works under a write lock: it reads the file, compares the caller's snapshot or
 * digest with those bytes, checks the edits and builds the new content in memory. Both forms end
 * in WriteEdited, so the file is written once, after the checks have passed.
 */
#include "tools/editfile/editfile.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/fsstore/fsstore.h"
#include "tools/arguments.h"
#include "tools/envelope.h"
#include "tools/file/read/fileio.h"
#include "tools/file/read/read.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/write_lock.h"

namespace oru::tools::editfile {

namespace fsstore = foundation::fsstore;

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("edit");
  d.name = "edit";
  d.description =
      "Edits an existing file with the snapshot and line anchors that read returned. Apply all "
      "edits or none. Use edit for indentation-only changes too. Put the exact leading "
      "whitespace in `replacement`. Do not use a shell or script workaround. If the snapshot is "
      "stale, the tool answers \"stale snapshot\". Read the file again, then retry.";
  // The schema comes from Args, not WireArgs, so Execute accepts the older old_content form but
  // callers are not offered it here.
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.effect = sd::kToolEffectIdempotentWrite;
  d.effects = sd::ToolEffectWrite;
  d.idempotency = sd::kToolIdempotencyNonIdempotent;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyResourceLocked;
  return d;
}

namespace {

const base::Error& ErrStaleSnapshot() {
  static const base::Error e = base::Error::Sentinel("stale snapshot");
  return e;
}

// The limit counts bytes, so a cut can fall inside a UTF-8 character, and DiffJson has to cope
// with that. Only the diff is shortened, not the text written to the file.
std::string CutForDiff(std::string_view text) {
  if (text.size() <= kMaxHunkText) return std::string(text);
  return std::string(text.substr(0, kMaxHunkText)) + "\n… (diff truncated)";
}

std::string DiffJson(const std::vector<Hunk>& hunks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& h : hunks) {
    list.push_back({{"start_line", h.start_line},
                    {"end_line", h.end_line},
                    {"removed", h.removed},
                    {"added", h.added}});
  }
  // The replace handler puts U+FFFD where bytes are not valid UTF-8. The default strict handler
  // would throw, for example on a character split by CutForDiff.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Line boundaries without hashes: an edit hashes only the lines it names.
struct LineSpan {
  size_t start = 0;
  size_t end = 0;   // end of the text, before the line ending
  size_t next = 0;  // first byte of the following line, or the content's size
};

std::vector<LineSpan> SplitSpans(std::string_view content) {
  std::vector<LineSpan> lines;
  if (content.empty()) return {LineSpan{}};
  size_t s = 0;
  for (size_t i = content.find('\n'); i != std::string_view::npos; i = content.find('\n', s)) {
    // For an empty line i equals s, and looking back would leave the line, or the content itself
    // when i is 0.
    size_t end = (i > s && content[i - 1] == '\r') ? i - 1 : i;
    lines.push_back({s, end, i + 1});
    s = i + 1;
  }
  if (s < content.size()) lines.push_back({s, content.size(), content.size()});
  return lines;
}

struct Span {
  size_t start = 0;
  size_t end = 0;
  int first_line = 0;
  int last_line = 0;
  std::string_view replacement;
};

base::Result<std::string> WriteEdited(const ToolContext& tctx, const sd::ToolRequest& request,
                                      std::string_view path, const std::string& resolved,
                                      std::string_view content) {
  if (auto w = fsstore::WriteFileAtomicPreservingMode(resolved, content, 0644); !w) {
    return base::Errorf("failed to save edited file: {}", w.error());
  }
  // Taken from the new bytes, so the caller can edit again with the returned snapshot and no new
  // read.
  std::string snapshot = resource::Snapshot(resolved, content).id;
  if (tctx.file_tracker && !request.session_id.Empty()) {
    tctx.file_tracker->Record(request.session_id, resolved, snapshot);
  }
  return fmt::format("Successfully edited {}\nsnapshot: {}", path, snapshot);
}

// Needs a non-empty old_content, which apply checks before the call: an empty one would match at
// the same offset without end. The match must be unique, because the call does not say which of
// several places it means.
base::Result<std::string> applyLegacy(const ToolContext& tctx, const sd::ToolRequest& request,
                                      const WireArgs& args, const std::string& resolved,
                                      std::string_view content) {
  if (args.expected_sha.empty()) {
    return base::Error::New(
        "legacy edit requires expected_sha; read and use snapshot/anchors for new calls");
  }
  std::string actual = base::Sha256Hex(content);
  if (base::ascii::Lower(args.expected_sha) != actual) {
    return base::Errorf("{}\nexpected: {}\nactual: {}", ErrStaleSnapshot(), args.expected_sha,
                        actual);
  }
  int count = 0;
  size_t found = std::string_view::npos;
  for (size_t at = content.find(args.old_content); at != std::string_view::npos;
       at = content.find(args.old_content, at + args.old_content.size())) {
    if (count++ == 0) found = at;
  }
  if (count != 1) {
    return base::Errorf("legacy old_content matched {} times in {}", count, args.path);
  }
  std::string next;
  next.reserve(content.size() + args.new_content.size());
  next.append(content.substr(0, found));
  next.append(args.new_content);
  next.append(content.substr(found + args.old_content.size()));
  return WriteEdited(tctx, request, args.path, resolved, next);
}

}  // namespace

base::Result<std::string> apply(const base::Context& ctx, const ToolContext& tctx,
                                const sd::ToolRequest& request, const WireArgs& args,
                                std::vector<Hunk>& hunks) {
  const std::string& path = args.path;
  if (path.empty()) return base::Error::New("path is required");
  std::string resolved = ORU_TRY(tctx.ResolveWritePath(ctx, path));
  ORU_TRY(tctx.RequireOutsideWorkspaceApproval(ctx, request, path, resolved));
  // Locked before the read and held until after the write, so that another edit taking the same
  // lock cannot change the file between the snapshot check and the save.
  auto unlock = LockWriteTarget(ctx, resolved);
  if (!unlock) return base::Errorf("failed to lock {} for editing: {}", path, unlock.error());
  struct Release {
    ReleaseFunc& fn;
    ~Release() { fn(); }
  } release{*unlock};

  auto data = file::read::ReadRegularFile(resolved, file::read::kMaxFileBytes);
  if (!data) return base::Errorf("failed to read file {}: {}", path, data.error());
  std::string_view content = data->bytes;
  if (fsstore::IsReadOnlyFile(resolved)) {
    return base::Errorf(
        "refusing to edit {}: it is read-only (mode {}). Change the permissions first if the "
        "change is intended.",
        path, fsstore::FileModeString(resolved));
  }
  if (args.snapshot.empty()) {
    // old_content counts only when there is neither a snapshot nor an edit; with a snapshot
    // present the older fields are ignored.
    if (args.edits.empty() && !args.old_content.empty()) {
      return applyLegacy(tctx, request, args, resolved, content);
    }
    return base::Error::New("snapshot is required; read the file before editing");
  }
  std::string current = resource::Snapshot(resolved, content).id;
  if (current != args.snapshot) {
    return base::Errorf("{}\nexpected: {}\nactual: {}", ErrStaleSnapshot(), args.snapshot,
                        current);
  }
  if (args.edits.empty()) return base::Error::New("edits must contain at least one anchored edit");

  std::vector<LineSpan> lines = SplitSpans(content);
  int n = static_cast<int>(lines.size());
  std::optional<std::vector<resource::Line>> hashed;  // only for bare-hash anchors
  // A full line#hash anchor is only parsed here and is checked against the file below. A bare hash
  // has to be looked up, which needs the hash of every line; those are computed at the first such
  // anchor and reused by later ones.
  auto resolve = [&](std::string_view text) -> base::Result<resource::LineAnchor> {
    if (auto full = resource::ParseAnchor(text)) return *full;
    if (!hashed) hashed = resource::SplitLines(content);
    return resource::ResolveAnchor(text, *hashed);
  };
  // line is 1-based and indexes the vector unchecked, so call this only after the check against n.
  auto anchor_of = [&](int line) {
    const LineSpan& l = lines[static_cast<size_t>(line - 1)];
    return resource::Anchor(line, content.substr(l.start, l.end - l.start));
  };

  std::vector<Span> spans;
  spans.reserve(args.edits.size());
  for (size_t i = 0; i < args.edits.size(); ++i) {
    const WireEdit& e = args.edits[i];
    size_t number = i + 1;
    auto start = resolve(e.start);
    if (!start) return base::Errorf("edit {} start: {}", number, start.error());
    auto end = resolve(e.end);
    if (!end) return base::Errorf("edit {} end: {}", number, end.error());
    if (end->line < start->line || end->line > n) {
      return base::Errorf("edit {} anchor range is outside current file", number);
    }
    resource::LineAnchor now_start = anchor_of(start->line);
    resource::LineAnchor now_end = anchor_of(end->line);
    // With the snapshot already matched, a wrong hash means the anchor itself is wrong, so the
    // message supplies the current one.
    if (now_start.hash != start->hash || now_end.hash != end->hash) {
      if (start->line == end->line) {
        return base::Errorf("edit {} anchor mismatch; the current anchor for line {} is {}", number,
                            start->line, now_start.String());
      }
      return base::Errorf("edit {} anchor mismatch; the current anchors are {} (start) and {} (end)",
                          number, now_start.String(), now_end.String());
    }
    std::string_view replacement = e.replacement ? std::string_view(*e.replacement) : "";
    const LineSpan& last = lines[static_cast<size_t>(end->line - 1)];
    Span s{lines[static_cast<size_t>(start->line - 1)].start,
           replacement.empty() ? last.next : last.end, start->line, end->line, replacement};
    spans.push_back(s);
  }
  // Edits may come in any order, but the rebuild below copies forward through the content and
  // needs them by offset.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i + 1 < spans.size(); ++i) {
    if (spans[i].last_line >= spans[i + 1].first_line) {
      return base::Errorf("edits {} and {} overlap; no changes committed", i + 1, i + 2);
    }
  }
  std::string next;
  size_t grow = 0;
  for (const auto& s : spans) grow += s.replacement.size();
  next.reserve(content.size() + grow);
  size_t at = 0;
  for (const auto& s : spans) {
    hunks.push_back({s.first_line, s.last_line,
                     CutForDiff(content.substr(s.start, s.end - s.start)),
                     CutForDiff(s.replacement)});
    next.append(content.substr(at, s.start - at));
    next.append(s.replacement);
    at = s.end;
  }
  next.append(content.substr(at));
  return WriteEdited(tctx, request, path, resolved, next);
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = Clock::now();
  // A failure is reported as an ordinary result with is_error set, so the caller receives the text
  // and not a failed Result.
  auto fail = [&](const base::Error& err) {
    sd::ToolResult r = ResultFor(request, start);
    r.is_error = true;
    r.content = {sd::NewTextContent(base::ToValidUtf8("Tool error: " + err.Message()))};
    return r;
  };
  const std::string& raw = request.arguments.Bytes();
  auto args = DecodeArguments<WireArgs>(raw);
  if (!args) {
    static const std::map<std::string, std::string> kExamples = {{"end", "\"19#9C31AB22\""},
                                                                 {"start", "\"19#9C31AB22\""}};
    return fail(base::Errorf("invalid arguments JSON: {}",
                             ArgumentDecodeError(args.error(), raw, kExamples)));
  }
  // apply reads a missing replacement as empty, which deletes lines, so this check must come
  // first: only an explicit empty string may delete.
  for (size_t i = 0; i < args->edits.size(); ++i) {
    if (!args->edits[i].replacement) {
      return fail(base::Errorf(
          "edit {}: \"replacement\" is required; pass an explicit empty string to delete lines",
          i + 1));
    }
  }
  std::vector<Hunk> hunks;
  auto text = apply(ctx, tctx_, request, *args, hunks);
  if (!text) return fail(text.error());
  sd::ToolResult r = ResultFor(request, start);
  r.content = {sd::NewTextContent(base::ToValidUtf8(*text))};
  if (!hunks.empty()) r.metadata["diff"] = DiffJson(hunks);
  return r;
}

}  // namespace oru::tools::editfile
