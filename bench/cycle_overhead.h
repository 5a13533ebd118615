// Shared by the cycle-overhead benchmarks: the baselines (a cycle's own request posted again
// straight to a fake, or a small request read from it), and a cycle's own time taken from the
// durable log.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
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

// The time the very request a cycle sent takes when posted straight to fake with reply as its
// answer (the fake's own time for that request plus the transfer both ways): the part of that
// cycle that is not the harness's. A request read from a small one would leave the fake's
// reading of the real, larger request in the harness's share.
inline double DirectReplay(testkit::FakeOpenAIChat& fake, const std::string& body,
                           const testkit::ChatReply& reply) {
  fake.Reply(reply);
  base::HttpRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  auto start = std::chrono::steady_clock::now();
  auto r = base::DefaultHttpClient().Do(base::Context::Background(), req);
  const double ms = Ms(std::chrono::steady_clock::now() - start);
  return r && r->status == 200 ? ms : -1;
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

// The two cycles of a measured turn, whose requests served recorded last (and then forgets), less
// the replays of those requests on direct with the same replies (overhead) and less the small
// requests' reads taken before the turn (small_overhead); returns the sum of the two wall times.
inline double TurnOverheads(const std::vector<st::EventEnvelope>& events,
                            testkit::FakeOpenAIChat& served, testkit::FakeOpenAIChat& direct,
                            const testkit::ChatReply (&replies)[2], const double (&small)[2],
                            std::vector<double>& overhead, std::vector<double>& small_overhead) {
  auto sent = served.ChatRequests();
  // Each turn's requests are read once, not again with every later turn's.
  served.ClearRequests();
  direct.ClearRequests();
  if (sent.size() < 2) return -1;
  double replayed[2] = {DirectReplay(direct, sent[sent.size() - 2].body, replies[0]),
                        DirectReplay(direct, sent.back().body, replies[1])};
  if (replayed[0] < 0 || replayed[1] < 0) return -1;
  CycleOverheads(events, small, small_overhead);
  return CycleOverheads(events, replayed, overhead);
}

}  // namespace oru::bench
