// The model-facing tool that loads deferred tools: exact names or keywords in, full
// definitions out as a <functions> block, and the tools activated for the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/standard/tool.h"
#include "tools/deferred/store.h"

namespace oru::tools::toolsearch {

namespace sd = foundation::standard;

class Source {
 public:
  virtual ~Source() = default;
  virtual void Activate(const sd::SessionID& session, const std::vector<std::string>& names) = 0;
  virtual std::vector<sd::ToolDefinition> DeferredDefinitions() = 0;
};

// Optional operations of a source; without them the notes they feed are left out.
class availabilitySource {
 public:
  virtual ~availabilitySource() = default;
  virtual std::optional<std::string> AvailableName(std::string_view name) = 0;
};
class pendingSource {
 public:
  virtual ~pendingSource() = default;
  virtual std::vector<std::string> PendingServers() = 0;
};

// The deferred tool store as a source, with both optional operations.
std::shared_ptr<Source> StoreSource(std::shared_ptr<deferred::Store> store);

class Tool : public sd::Tool {
 public:
  explicit Tool(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  sd::ToolDefinition Definition() const override;
  // Never an error: failures are error results.
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;

 private:
  std::shared_ptr<Source> source_;
};

// The best matches of query among defs (sorted by name), at most limit for keyword queries.
std::vector<sd::ToolDefinition> Search(const std::vector<sd::ToolDefinition>& defs,
                                       std::string_view query, int limit);

}  // namespace oru::tools::toolsearch
