// JSON event-stream mode: runs one prompt in a new session and writes the session header and
// the pi events of the run as JSON lines.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/session.h"
#include "wire/piwire/wire.h"

namespace oru::ui::jsonmode {

namespace standard = foundation::standard;

struct CreatedSession {
  standard::SessionID id;
  standard::Time created_at = base::ZeroTime();
  // The open session handle's live runtime view.
  std::function<standard::RuntimeProjection()> projection;
};

// What JSON mode needs of the built application.
class App {
 public:
  virtual ~App() = default;
  // A new session with the title and no parent.
  virtual base::Result<CreatedSession> CreateSession(const base::Context& ctx,
                                                     const std::string& title) = 0;
  virtual base::Result<void> BindLaunchWorkspace(const standard::SessionID& session) = 0;
  // The runtime's launch working directory.
  virtual std::string WorkingDirectory() = 0;
  virtual standard::CommandService& Commands() = 0;
  virtual standard::QueryService& Queries() = 0;
  virtual standard::EventSubscriber& Events() = 0;
};

// Exit codes of a run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;

struct RunOptions {
  std::string prompt;
  std::string title;
  // Delivers SIGTERM while the run waits; may be null.
  std::shared_ptr<base::Channel<int>> terminate;
};

// out carries only protocol lines; err takes the error messages.
int Run(const base::Context& ctx, App& app, const RunOptions& options, wire::piwire::Output& out,
        wire::piwire::Output& err);

}  // namespace oru::ui::jsonmode
