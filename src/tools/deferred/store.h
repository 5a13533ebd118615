// Which tools are offered by name only, whether deferral applies to a model, and which deferred
// tools each session has loaded. Activations live in memory only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/tool.h"
#include "model/capability/capability.h"
#include "tools/registry.h"

namespace oru::tools::deferred {

namespace sd = foundation::standard;

// The MCP catalogue: the definitions the connected servers offer.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual std::vector<sd::ToolDefinition> Definitions() = 0;
};

// Optional: a catalogue that can tell which servers are still connecting.
class ServerStatusCatalog {
 public:
  virtual ~ServerStatusCatalog() = default;
  virtual std::map<std::string, sd::MCPServerStatus> ServerStatuses() = 0;
};

enum class Mode { kOff = 0, kAlways = 1, kAuto = 2 };

struct ModeSetting {
  Mode mode = Mode::kAlways;
  double auto_ratio = 0;
};
// Reads a value of ENABLE_TOOL_SEARCH.
ModeSetting ParseMode(std::string_view value);

class Store : public model::capability::DeferredToolProvider {
 public:
  // Reads ENABLE_TOOL_SEARCH once.
  Store(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp);
  Store(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp, ModeSetting mode);

  bool Enabled(const sd::Model& model) override;
  std::vector<sd::ToolDefinition> DeferredDefinitions() override;
  void Activate(const sd::SessionID& session, const std::vector<std::string>& names);
  std::vector<sd::ToolDefinition> Activated(const sd::SessionID& session) override;
  void Reset(const sd::SessionID& session);
  std::optional<std::string> AvailableName(std::string_view name) const;
  std::vector<std::string> PendingServers() const;

 private:
  std::shared_ptr<Registry> native_;
  std::shared_ptr<Catalog> mcp_;
  ModeSetting mode_;
  mutable std::shared_mutex mu_;
  std::map<sd::SessionID, std::set<std::string>> activated_;
  std::map<sd::SessionID, std::vector<std::string>> order_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp);

}  // namespace oru::tools::deferred
