// The six pruners that the shake runs over the units older than the protected tail. Each
// recognises one kind of tool result that lost its value for the model and rewrites it into a
// short fixed-form text.
#pragma once

#include <string>
#include <string_view>

#include "agent/context/shake.h"

namespace oru::agent::context {

#define ORU_CONTEXT_PRUNER(Class, name)                                                        \
  class Class : public ContextPruner {                                                         \
   public:                                                                                     \
    std::string_view Name() const override { return name; }                                    \
    base::Result<PruneOutput> Prune(const base::Context& ctx, std::vector<SemanticUnit> units, \
                                    const PruneContext& pc) const override;                    \
  }

ORU_CONTEXT_PRUNER(ArtifactPayloadPruner, "artifact_payload");
ORU_CONTEXT_PRUNER(SupersededReadPruner, "superseded_read");
ORU_CONTEXT_PRUNER(GitStatePruner, "git_state");
ORU_CONTEXT_PRUNER(UselessResultPruner, "useless_result");
ORU_CONTEXT_PRUNER(RepeatedErrorPruner, "repeated_error");
ORU_CONTEXT_PRUNER(LargeToolOutputPruner, "large_tool_output");

#undef ORU_CONTEXT_PRUNER

// "file_path" when non-empty, else "path"; empty for arguments of another shape.
std::string ExtractReadPath(std::string_view arguments);
// "command" trimmed when non-empty, else "cmd" trimmed.
std::string ExtractCommandFromArgs(std::string_view arguments);
// The value of the first "snapshot=" or "revision=" line.
std::string ExtractSnapshotRevision(std::string_view text);
bool IsUneventfulOutput(std::string_view text);

struct ReadScaffold {
  std::string path;  // empty when the text is no read scaffold
  std::string body;
};
// Recognises the file-read tool's output and strips its line anchors.
ReadScaffold SplitReadScaffold(std::string_view text);
// The declaration outline of a large file read, or nothing.
std::optional<std::string> StructuralDigest(const base::Context& ctx, syntax::Engine* engine,
                                            std::string_view text);

}  // namespace oru::agent::context
