// A background task that fails with an exception must not take the program down: the exception
// is stopped at the top of the task, logged with its type, running number and stack, and
// written as a crash report under the home folder (at most three per process).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "foundation/log/base_logger.h"

namespace oru::foundation::log {

// Call inside catch (...) at the top of a task: reports the exception being handled. Does
// nothing outside a handler. An empty logger means the default logger.
void RecoverPanic(const BaseLogger& logger, std::string_view component) noexcept;

// Reports an exception the caller has already stopped.
void ReportPanic(const BaseLogger& logger, std::string_view component,
                 std::exception_ptr value) noexcept;

// Runs body; an exception escaping it is reported and the call returns normally.
template <typename F>
void RunRecovered(const BaseLogger& logger, std::string_view component, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    RecoverPanic(logger, component);
  }
}

namespace internal {

struct PanicInfo {
  std::string value;  // the exception's text
  std::string type;   // its dynamic type's name
};
PanicInfo DescribePanic(std::exception_ptr value);

// The crash file's path; nothing when three files were already written; an error when the file
// could not be written (its slot is given back).
base::Result<std::optional<std::string>> writeCrashReport(std::string_view component,
                                                          int64_t number, const PanicInfo& info,
                                                          std::string_view stack);
std::string sanitizeCrashComponent(std::string_view name);
// The calling thread's stack as text, innermost frame first, skipping `skip` frames.
std::string CaptureStack(int skip);
// Counters start again from 0 (tests only).
void ResetPanicCounters();

}  // namespace internal

}  // namespace oru::foundation::log
