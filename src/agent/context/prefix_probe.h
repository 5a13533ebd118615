// A diagnostic of providers' prompt caching: each request is fingerprinted part by part and
// compared with the session's previous one, and the reported cache reads are judged against it.
// It only writes log records.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/model_request.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

struct PrefixComponent {
  std::string key;
  uint64_t hash = 0;
  int64_t tokens = 0;
  bool transient = false;
};

// The parts of a request in order: the tool list, each system block, each message.
std::vector<PrefixComponent> BuildPrefixComponents(const sd::ModelRequest& request);

class PrefixProbe {
 public:
  // Without a logger, records go to the process's default logger.
  explicit PrefixProbe(base::Clock& clock = base::RealClock(),
                       foundation::log::BaseLogger logger = {})
      : clock_(clock), logger_(std::move(logger)) {}

  void Observe(const base::Context& ctx, const sd::ModelRequest& request);
  void ObserveUsage(const base::Context& ctx, const sd::RequestID& request_id, int64_t cache_read,
                    int64_t prompt_tokens);

 private:
  struct Manifest {
    sd::RequestID request_id;
    sd::CycleID cycle_id;
    sd::SessionID session_id;
    sd::ModelRef model;
    base::TimePoint at;
    std::vector<PrefixComponent> components;
    bool comparable = false;
    int break_index = -1;
  };
  void PruneLocked(base::TimePoint now);
  foundation::log::BaseLogger Logger() const;

  base::Clock& clock_;
  foundation::log::BaseLogger logger_;
  std::mutex mu_;
  std::map<sd::SessionID, Manifest> sessions_;
  std::map<sd::RequestID, Manifest> pending_;
};

// The process-wide probe.
PrefixProbe& DefaultPrefixProbe();
void ObservePrefix(const base::Context& ctx, const sd::ModelRequest& request);
void ObservePrefixUsage(const base::Context& ctx, const sd::RequestID& request_id,
                        int64_t cache_read, int64_t prompt_tokens);

}  // namespace oru::agent::context
