// Fakes for this package's tests: providers that record what reached them and streams that
// replay a script, and a log sink that keeps warnings.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/handler.h"
#include "foundation/standard/model_request.h"
#include "model/registry/providers/protocol.h"

namespace oru::model::registry::providers::testing {

// One scripted item of a stream: an event, or an error that ends it. advance moves the test
// clock before the item is delivered.
struct Step {
  std::optional<standard::ModelEvent> event;
  std::optional<base::Error> error;
  base::Duration advance{0};
};

inline Step Delta(standard::ModelEventType type, std::string text, base::Duration advance = {}) {
  standard::ModelEvent ev;
  ev.type = std::move(type);
  ev.data.text = std::move(text);
  return Step{.event = std::move(ev), .advance = advance};
}

class FakeStream : public standard::ModelStream {
 public:
  FakeStream(std::vector<Step> steps, base::ManualClock* clock)
      : steps_(std::move(steps)), clock_(clock) {}
  void Events(const standard::ModelEventYield& yield) override {
    for (const auto& s : steps_) {
      if (clock_ && s.advance.count() > 0) clock_->Advance(s.advance);
      if (!yield(s.event.value_or(standard::ModelEvent{}), s.error)) return;
    }
  }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  std::vector<Step> steps_;
  base::ManualClock* clock_;
};

// A client that records each request and answers with a script.
class FakeClient : public standard::Provider {
 public:
  FakeClient(std::string tag, ProtocolFactoryOptions options)
      : tag(std::move(tag)), options(std::move(options)) {}

  standard::ProviderID ID() const override { return options.provider_id; }
  std::string Name() const override { return options.name; }
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context&, const standard::ModelRequest& request) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (start_error) return *start_error;
    return std::make_unique<FakeStream>(steps, clock);
  }

  std::string tag;
  ProtocolFactoryOptions options;
  std::vector<Step> steps;
  base::ManualClock* clock = nullptr;
  std::optional<base::Error> start_error;
  std::mutex mu;
  std::vector<standard::ModelRequest> requests;
};

class CaptureHandler : public foundation::log::Handler {
 public:
  struct Line {
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  bool Enabled(const base::Context&, foundation::log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, foundation::log::Record record) override {
    Line line{.message = record.message, .attrs = {}};
    for (const auto& a : record.attrs) {
      line.attrs.emplace_back(a.key, foundation::log::ValueText(a.value));
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return base::Ok();
  }
  std::shared_ptr<foundation::log::Handler> WithAttrs(std::vector<foundation::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<foundation::log::Handler> WithGroup(std::string_view) override {
    return shared_from_this();
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Sends the process-wide default log to a capture for the object's life.
class LogCapture {
 public:
  LogCapture() : saved_(foundation::log::Default()) {
    foundation::log::SetDefault(foundation::log::BaseLogger(handler_));
  }
  ~LogCapture() { foundation::log::SetDefault(saved_); }
  std::vector<CaptureHandler::Line> Lines() const { return handler_->Lines(); }

 private:
  std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>();
  foundation::log::BaseLogger saved_;
};

}  // namespace oru::model::registry::providers::testing
