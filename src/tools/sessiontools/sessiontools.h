// Tools that exist for one session only, subagent runs recorded as jobs, and stopping them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/tool.h"

namespace oru::tools::sessiontools {

namespace sd = foundation::standard;

using UnregisterFunc = std::function<void()>;

class Registry {
 public:
  // taken: true when the name is already used outside this registry (may be empty).
  explicit Registry(std::function<bool(std::string_view)> taken = nullptr)
      : state_(std::make_shared<State>()), taken_(std::move(taken)) {}

  base::Result<UnregisterFunc> Register(const sd::SessionID& session,
                                        std::shared_ptr<sd::Tool> tool);
  std::vector<sd::ToolDefinition> Definitions(const sd::SessionID& session) const;
  std::shared_ptr<sd::Tool> Resolve(const sd::SessionID& session, std::string_view name) const;

 private:
  struct State {
    std::mutex mu;
    std::map<sd::SessionID, std::map<std::string, std::shared_ptr<sd::Tool>, std::less<>>>
        by_session;
  };
  std::shared_ptr<State> state_;  // shared with unregister functions that outlive a call
  std::function<bool(std::string_view)> taken_;
};

// The process manager's operations for agent jobs.
class AgentJobManager {
 public:
  virtual ~AgentJobManager() = default;
  virtual base::Result<void> TrackAgent(const base::Context& ctx, const sd::ProcessState& state,
                                        std::string_view note) = 0;
  // The id of a live job tracking the child session, if any.
  virtual std::optional<std::string> AgentSession(const sd::SessionID& child) = 0;
  virtual void FinishAgent(const base::Context& ctx, std::string_view job_id,
                           std::string_view note) = 0;
};

class AgentJobs {
 public:
  explicit AgentJobs(std::shared_ptr<AgentJobManager> manager) : manager_(std::move(manager)) {}
  base::Result<std::string> TrackAgent(const base::Context& ctx, const sd::SessionID& parent,
                                       const sd::SessionID& child, std::string_view command);
  void FinishAgent(const base::Context& ctx, const sd::SessionID& child, std::string_view note);

 private:
  std::shared_ptr<AgentJobManager> manager_;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual base::Result<sd::CommandAck> Execute(const base::Context& ctx,
                                               const sd::CommandEnvelope& command) = 0;
};

class SubagentStopper {
 public:
  explicit SubagentStopper(std::shared_ptr<CommandExecutor> commands)
      : commands_(std::move(commands)) {}
  base::Result<void> StopAgent(const base::Context& ctx, const sd::SessionID& child);

 private:
  std::shared_ptr<CommandExecutor> commands_;
};

}  // namespace oru::tools::sessiontools
