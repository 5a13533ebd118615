// Background job notices: when an armed job ends, its session is woken with a short notice of
// the outcome; the notice is withdrawn when the settlement is disarmed; and a job the user
// stopped from the web workbench is announced the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/session.h"
#include "platform/process/manager.h"
#include "tools/context.h"

namespace oru::app {

namespace st = foundation::standard;

// Reads a session's projection (the runtime's query service).
using SessionProjections =
    std::function<base::Result<st::RuntimeProjection>(const base::Context&, const st::SessionID&)>;

// The notifier the process manager calls once per armed job that exited or failed; the command
// id of the delivered notice, or "" when none was delivered.
platform::process::SettlementNotifier newJobSettlementNotifier(
    SessionProjections projections, foundation::log::BaseLogger logger,
    std::weak_ptr<platform::process::Manager> processes,
    std::shared_ptr<tools::ToolSecretRedactor> redactor, st::CommandService* commands);
void withdrawJobSettlementNotice(st::CommandService& commands, const st::SessionID& session,
                                 const st::CommandID& notice);
// True when the user-stop notice was delivered.
bool notifyProcessStopped(const base::Context& ctx, st::CommandService* commands,
                          const tools::ToolSecretRedactor* redactor,
                          const foundation::log::BaseLogger& logger, const st::ProcessState& state);

std::string jobSettlementNotice(std::string_view output_tail, const st::ProcessState& state);
std::string userStopNotice(const st::ProcessState& state);
std::string jobCommandLine(std::string_view command);
std::string neutralizeJobBoundary(std::string text);
std::string tailUTF8(std::string_view text, size_t count);
std::string jobWakeFailure(const std::optional<base::Error>& error,
                           const std::optional<st::CommandAck>& ack);
bool sessionTakesNotices(const st::RuntimeProjection& projection);

}  // namespace oru::app
