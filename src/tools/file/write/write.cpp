/*
 * Creates or replaces a whole file, and refuses to replace one that the session has not read in
 * its current state. Execute and WriteFile both end in Core::Write, which resolves the path,
 * obtains approval, takes a lock, inspects the existing file, writes, and records the new
 * snapshot. The file tracker links this to Read: the id recorded for the session must equal the id
 * of the bytes now on disk.
 */
#include "tools/file/write/write.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.h"
#include "foundation/fsstore/fsstore.h"
#include "tools/arguments.h"
#include "tools/file/read/fileio.h"
#include "tools/file/read/read.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/write_lock.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::file::write {

namespace fsstore = foundation::fsstore;

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("Write");
  d.name = "Write";
  d.description =
      "Writes a file. To overwrite an existing file, read it first in this session. Use edit to "
      "change an existing file.";
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.effect = sd::kToolEffectIdempotentWrite;
  d.effects = sd::ToolEffectWrite;
  d.idempotency = sd::kToolIdempotencyIdempotent;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyResourceLocked;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = Clock::now();
  const std::string& raw = request.arguments.Bytes();
  // Runs before decoding, so a call that uses one of these names gets an error about that very
  // name.
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) {
    return writekit::Failure(start, aliases.error(), tctx_, request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return writekit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()),
                             tctx_, request);
  }
  // Trimming serves only this check; Core receives the path as the caller gave it.
  if (base::utf8::TrimSpace(args->file_path).empty()) {
    return writekit::Failure(start, RequiredArg("file_path"), tctx_, request);
  }
  Call call{request.session_id, request.turn_id,  tctx_.work_dir,
            request.execution_id, request.call_id, request};
  auto text = Core(tctx_).Write(ctx, args->file_path, args->content, call);
  if (!text) return writekit::Failure(start, text.error(), tctx_, request);
  return writekit::Complete(start, tctx_, request, *text, std::nullopt, std::nullopt);
}

base::Result<std::string> WriteFile(const base::Context& ctx, std::string_view path,
                                    std::string_view content, const ToolContext& tctx,
                                    const sd::ToolRequest& request) {
  Call call{request.session_id, request.turn_id, "", request.execution_id, request.call_id,
            request};
  return Core(tctx).Write(ctx, path, content, call);
}

base::Result<std::string> Core::Write(const base::Context& ctx, std::string_view path,
                                      std::string_view content, const Call& call) const {
  ToolContext tctx = tctx_.InWorkspace(call.workspace);
  std::string resolved = ORU_TRY(tctx.ResolveWritePath(ctx, path));
  ORU_TRY(tctx.RequireOutsideWorkspaceApproval(ctx, call.request, path, resolved));
  // Held from before the inspection until the function returns, so another writer using the same
  // lock cannot change the file between the snapshot check and the write.
  auto unlock = LockWriteTarget(ctx, resolved);
  if (!unlock) return base::Errorf("failed to lock {} for writing: {}", path, unlock.error());
  // Releases the lock on each return below, refusals included. It refers to the function inside
  // unlock, which is declared earlier and so outlives it.
  struct Release {
    ReleaseFunc& fn;
    ~Release() { fn(); }
  } release{*unlock};

  // Without a tracker or a session id, both the read-first check and the recording are skipped.
  bool tracked = tctx.file_tracker && !call.session_id.Empty();
  // Only ENOENT means a new file is to be created. Other failures, such as a file above the read
  // limit, stop here with nothing written.
  auto existing = read::ReadRegularFile(resolved, read::kMaxFileBytes);
  if (!existing && read::ErrnoOf(existing.error()) != ENOENT) {
    return base::Errorf("failed to inspect {}: {}", path, existing.error());
  }
  if (existing) {
    std::string current = resource::Snapshot(resolved, existing->bytes).id;
    if (tracked) {
      auto seen = tctx.file_tracker->Revision(call.session_id, resolved);
      if (!seen) {
        return base::Errorf(
            "refusing to overwrite {}: this session has not read it. Read the file first, then "
            "write (snapshot {}).",
            path, current);
      }
      if (*seen != current) {
        return base::Errorf(
            "refusing to overwrite {}: it has changed since this session last read it (snapshot "
            "{}). Read the file again, then write.",
            path, current);
      }
    }
    // Placed after the tracker check, so identical content still needs an earlier read, and before
    // the read-only check, so it succeeds on a read-only file. Nothing is recorded, since a
    // tracked session already holds this id.
    if (existing->bytes == content) {
      return fmt::format("{} already contains exactly this content; no changes were written",
                         path);
    }
    if (fsstore::IsReadOnlyFile(resolved)) {
      return base::Errorf(
          "refusing to overwrite {}: it is read-only (mode {}). Change the permissions first if "
          "the change is intended.",
          path, fsstore::FileModeString(resolved));
    }
  }
  if (auto written = fsstore::WriteFileAtomicPreservingMode(resolved, content, 0644); !written) {
    return base::Errorf("failed to write file: {}", written.error());
  }
  if (tracked) {
    // Puts the session's record level with its own write. Otherwise the next Write to this file
    // would be refused as changed or never read.
    tctx.file_tracker->Record(call.session_id, resolved, resource::Snapshot(resolved, content).id);
  }
  return fmt::format("Successfully wrote {} bytes to {}", content.size(), path);
}

}  // namespace oru::tools::file::write
