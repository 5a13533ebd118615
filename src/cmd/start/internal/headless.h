// The parts of the headless run behind RenderHeadlessEventTo and RunWithIO.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/ids.h"

namespace oru::cmd::start {

namespace standard = foundation::standard;

inline constexpr int kTurnCompletedCode = 0;
inline constexpr int kTurnFailedCode = 1;
inline constexpr int kTurnPausedCode = 3;
inline constexpr int kTurnAbortedCode = 130;

// A failed turn in one line: its error, with a hint for its recovery action when there is one.
std::string turnFailureDetail(const base::RawJson& payload);
// Why a turn paused; "unknown" when the payload says nothing.
std::string pauseReason(const base::RawJson& payload);

struct turnEventResult {
  int code = 0;
  std::optional<base::Error> err;
};

// Prints the events of one turn until it ends; events of other turns are skipped.
turnEventResult consumeTurnEvents(base::Channel<standard::EventEnvelope>& events,
                                  const standard::TurnID& turn, std::ostream& out,
                                  std::ostream& err, bool json);

}  // namespace oru::cmd::start
