// The log export bridge: a sink of the program's logger that turns each record into an
// OpenTelemetry log record for the exporting logger. It is attached below the logger's level
// gate, redaction and context stages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/handler.h"
#include "foundation/observability/logs.h"

namespace oru::foundation::observability {

class otelLogHandler : public log::Handler {
 public:
  otelLogHandler(OtelLogger logger, std::vector<log::Attr> attrs = {},
                 std::vector<std::string> groups = {})
      : logger_(std::move(logger)), attrs_(std::move(attrs)), groups_(std::move(groups)) {}

  // Filtering by level is the logger's level gate.
  bool Enabled(const base::Context&, log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context& ctx, log::Record record) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) override;

 private:
  OtelLogger logger_;
  std::vector<log::Attr> attrs_;
  std::vector<std::string> groups_;
};

// Severity number and text of a level: DEBUG 5, INFO 9, WARN 13, ERROR 17, with the offset
// from the band's base level in the text ("INFO+2", "DEBUG-2").
int SeverityNumber(log::Level level);
std::string SeverityText(log::Level level);

// The exported form of one value.
AttrValue logValue(const log::Value& value);

}  // namespace oru::foundation::observability
