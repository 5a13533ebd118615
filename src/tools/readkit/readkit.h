// The shared envelope of every reading tool: what it knows about the call, how a read becomes a
// tool result (joined, spilled with a preview when large) and how a failure does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/message.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/envelope.h"
#include "tools/modelcap/modelcap.h"

namespace oru::tools::readkit {

namespace sd = foundation::standard;
using Clock = tools::Clock;

struct Call {
  sd::SessionID session_id;
  sd::TurnID turn_id;
  std::string workspace;
  modelcap::Set capabilities;
  sd::ExecutionPolicySnapshot policy;
  uint64_t skill_revision = 0;
  sd::ToolExecutionID execution_id;
  std::string tool_call_id;
  base::RawJson arguments;
  sd::ToolRequest tool_request;
};

using Kind = std::string;

struct Metadata {
  int64_t size = 0;
  int width = 0;
  int height = 0;
  double duration = 0;
  std::map<std::string, std::string> attributes;
};

struct Result {
  std::string source;
  Kind kind;
  std::string mime_type;
  std::vector<sd::Content> content;
  Metadata metadata;
  int64_t offset = 0;
  bool eof = false;
};

// A whole plain-text read: kind "text", invalid UTF-8 replaced.
Result TextResult(std::string source, std::string_view text);

Call CallFor(const base::Context& ctx, const ToolContext& tctx, const sd::ToolRequest& request);

// Never fails; a spill that cannot be stored leaves the content whole.
sd::ToolResult Complete(const base::Context& ctx, const ToolContext& tctx,
                        const sd::ToolRequest& request, Clock::time_point start,
                        const Result& result, bool skip_output_policy, std::string_view page_with);
sd::ToolResult Failure(Clock::time_point start, const base::Error& err,
                       const sd::ToolRequest& request);
sd::ToolResult FailureWithAttributes(Clock::time_point start, const base::Error& err,
                                     const sd::ToolRequest& request,
                                     const std::map<std::string, std::string>& attributes);

// The result naming the call, shared with the write envelope.
sd::ToolResult Envelope(const sd::ToolRequest& request, Clock::time_point start);

// The definition the read-only reading tools share: native, pure, low risk, parallel, with the
// context's inline limit.
sd::ToolDefinition ReadOnlyDefinition(std::string name, std::string description,
                                      std::string parameters, const ToolContext& tctx);

}  // namespace oru::tools::readkit
