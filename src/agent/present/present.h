// Tool-call cards: the short record (title, status, blocks, footer, next tools) a user interface
// shows for one tool call, built once from the tool's name, the call's raw arguments and the final
// result. A tool may build its own card; every other tool gets the card of its name's family.
// Nothing here fails or keeps state: any arguments and any result give a bounded card.
#pragma once

#include <string_view>

#include "foundation/standard/presentation.h"
#include "foundation/standard/tool.h"

namespace oru::agent::present {

namespace st = foundation::standard;

// The result with its card set: the tool's own card when it is a Presenter that gives one,
// else the family card of the result's name. tool may be null.
st::ToolResult Attach(const st::Tool* tool, const st::ToolRequest& request, st::ToolResult result);

// The family card of a call; never empty.
st::Presentation Build(std::string_view name, std::string_view arguments,
                       const st::ToolResult& result);

// Bounds the card in place: block texts, item lists and the card's total size.
// Null in, null out.
st::Presentation* Cap(st::Presentation* card);

}  // namespace oru::agent::present
