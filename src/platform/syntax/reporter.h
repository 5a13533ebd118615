// The note on a freshly written file's syntax problems, for the model.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/syntax/syntax.h"

namespace oru::platform::syntax {

// Files above this many bytes get no note.
inline constexpr int64_t kReportMaxBytes = 1048576;

class Reporter {
 public:
  explicit Reporter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  // "" when the file is of no known language, not a readable regular file, too large, or
  // parses cleanly; an error only when reading it fails. text is not used. Lists at most limit
  // problems when limit is above 0.
  base::Result<std::string> DiagnosticsReport(const base::Context& ctx, std::string_view path,
                                              std::string_view text, int64_t limit) const;

 private:
  std::shared_ptr<Engine> engine_;
};

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<Engine> engine);

// The note for an outline's diagnostics under the file's base name ("" when there are none).
std::string FormatReport(std::string_view base_name, const std::vector<Diagnostic>& diagnostics,
                         int64_t limit);

}  // namespace oru::platform::syntax
