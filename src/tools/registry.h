// The process-wide set of built-in tools by name, with hidden and deferred names and a revision
// that tells caches when the set or its visibility changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/standard/model.h"
#include "foundation/standard/tool.h"
#include "model/capability/capability.h"

namespace oru::tools {

namespace sd = foundation::standard;

class Registry : public model::capability::ToolCatalog,
                 public model::capability::modelAwareToolCatalog,
                 public model::capability::deferredModelToolCatalog {
 public:
  base::Result<void> Register(std::shared_ptr<sd::Tool> tool);
  bool Unregister(std::string_view name);
  void Hide(std::string_view name);
  void Show(std::string_view name);
  void Defer(std::string_view name);
  void Invalidate();

  std::shared_ptr<sd::Tool> Get(std::string_view name) const;
  bool Registered(std::string_view name) const;
  bool Hidden(std::string_view name) const;
  bool IsDeferred(std::string_view name) const;
  uint64_t Revision() override;

  std::vector<sd::ToolDefinition> Definitions() override;
  std::vector<sd::ToolDefinition> DefinitionsForModel(const sd::Model& model) override;
  std::vector<sd::ToolDefinition> DeferredDefinitions();
  std::vector<sd::ToolDefinition> DeferredDefinitionsForModel(const sd::Model& model) override;
  // A visible tool's name for a name as a model wrote it: exact, else case-insensitive.
  std::optional<std::string> AvailableName(std::string_view name) const;

 private:
  bool visibleLocked(const std::string& name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<sd::Tool>, std::less<>> tools_;
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> deferred_;
  uint64_t rev_ = 1;
};

std::shared_ptr<Registry> NewRegistry();

// Lower case of each character (Unicode), for case-insensitive tool names.
std::string LowerText(std::string_view s);

// The tool's definition for the model when it is model-aware, else its plain definition.
sd::ToolDefinition DefinitionFor(const sd::Tool& tool, const sd::Model& model);

}  // namespace oru::tools
