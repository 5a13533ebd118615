// The question the CodeGraph tool puts to a code graph, and the interface that answers it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace oru::platform::codegraph {

struct Query {
  std::string operation;
  std::string target;
  std::string path;
  int64_t line = 0;
  std::string from;
  std::string to;
  int64_t limit = 0;
  bool operator==(const Query&) const = default;
};

// The reader of one repository's code graph.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<std::string> Query(const base::Context& ctx, const codegraph::Query& query) = 0;
};

}  // namespace oru::platform::codegraph
