/*
 * Builds the retry notice from the status fields, reading the clock on each call so the countdown
 * moves; without an attempt it is empty.
 */
#include <fmt/format.h>

#include "base/utf8.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

std::string UIModel::ProviderRetryStatus() {
  if (status.retry_attempt < 1) return {};
  std::string out = status.retry_max >= 1
                        ? fmt::format("retrying {}/{}", status.retry_attempt, status.retry_max)
                        : fmt::format("retrying {}", status.retry_attempt);
  auto left = status.retry_until - Now();
  int64_t secs = 0;
  if (left > base::Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // Rounds up: 2200 ms gives 3199 / 1000 = 3.
    secs = (ms + 999) / 1000;
  }
  out += fmt::format(" · {}s", secs);
  std::string_view err = base::utf8::TrimSpace(status.retry_error);
  if (!err.empty()) out += " · " + std::string(err);
  return out;
}

}  // namespace oru::ui::tui
