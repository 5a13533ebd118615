// Shared by the cycle-overhead benchmarks: the baseline read of a streamed answer straight from
// a fake, and a cycle's own time taken from the durable log.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "foundation/standard/envelope.h"
#include "foundation/standard/model_request.h"
#include "testkit/fake_openai_chat.h"

namespace oru::bench {

namespace st = foundation::standard;

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The time the answer takes read straight from fake through provider (the fake's own time plus
// the transfer): the part of a cycle that is not the harness's.
inline double DirectRead(testkit::FakeOpenAIChat& fake, st::Provider& provider,
                         const testkit::ChatReply& reply, const st::ModelID& model) {
  fake.Reply(reply);  // the latest reply answers the next request
  st::ModelRequest req;
  req.model.ref = {provider.ID(), model};
  st::Message m;
  m.role = st::kRoleUser;
  m.content.push_back(st::NewTextContent("go"));
  req.messages.push_back(m);
  auto start = std::chrono::steady_clock::now();
  auto s = provider.Stream(base::Context::Background(), req).value();
  s->Events([](const st::ModelEvent&, const std::optional<base::Error>&) { return true; });
  (void)s->Close();
  return Ms(std::chrono::steady_clock::now() - start);
}

// For the first two cycles of the turn in events: the cycle's wall time (from the event before
// it, the turn's start or the previous cycle's end, to its "cycle_completed") minus direct[i]
// is appended to overhead; returns the sum of the two wall times.
inline double CycleOverheads(const std::vector<st::EventEnvelope>& events, const double direct[2],
                             std::vector<double>& overhead) {
  std::optional<base::TimePoint> from;
  int cycle = 0;
  double wall = 0;
  for (const auto& e : events) {
    auto type = e.type.String();
    if (type == "turn_started") from = e.timestamp;
    if (type == "cycle_completed" && from && cycle < 2) {
      double ms = std::chrono::duration<double, std::milli>(e.timestamp - *from).count();
      overhead.push_back(ms - direct[cycle++]);
      wall += ms;
      from = e.timestamp;
    }
  }
  return wall;
}

}  // namespace oru::bench
