// Collects what a model stream delivers, for provider tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/structured_error.h"

namespace oru::testkit {

struct StreamOutcome {
  std::vector<foundation::standard::ModelEvent> events;
  std::optional<base::Error> error;

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type.String());
    return out;
  }
  bool Complete() const {
    return !events.empty() && events.back().type == foundation::standard::kModelEventComplete;
  }
  // The final message, when the stream completed.
  const foundation::standard::AssistantMessage* Message() const {
    return Complete() ? &*events.back().data.message : nullptr;
  }
  const foundation::standard::StructuredError* Structured() const {
    return error ? foundation::standard::AsStructured(*error) : nullptr;
  }
  std::vector<foundation::standard::ModelEvent> OfType(
      const foundation::standard::ModelEventType& t) const {
    std::vector<foundation::standard::ModelEvent> out;
    for (const auto& e : events) {
      if (e.type == t) out.push_back(e);
    }
    return out;
  }
};

// Reads the stream to its end; an error must be the last thing it delivers.
inline StreamOutcome DrainStream(foundation::standard::ModelStream& s) {
  StreamOutcome out;
  s.Events([&](const foundation::standard::ModelEvent& e, const std::optional<base::Error>& err) {
    EXPECT_FALSE(out.error) << "an event after the error";
    if (err) {
      out.error = err;
    } else {
      out.events.push_back(e);
    }
    return true;
  });
  return out;
}

}  // namespace oru::testkit
