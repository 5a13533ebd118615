// Node lists that borrow the nodes instead of copying them.
#pragma once

#include <vector>

#include "foundation/standard/session.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

// A node list without copies of the nodes; whoever made it keeps the nodes alive.
using NodeList = std::vector<const sd::Node*>;
NodeList ListNodes(const std::vector<sd::Node>& nodes);

}  // namespace oru::agent::context
