// The pieces of the card builders: name families, argument lookups, text helpers and one
// builder per family.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/standard/presentation.h"
#include "foundation/standard/tool.h"

namespace oru::agent::present {

namespace st = foundation::standard;

// Counted in code points, not bytes. The notice truncateText appends comes on top of the limit, so
// a cut text ends up slightly longer than 4096.
inline constexpr size_t kBlockTextLimit = 4096;
inline constexpr size_t kBlockItemLimit = 200;
// Compared with Presentation::Size(). Cap drops blocks from the end to get under it but keeps the
// first one, so a long title or a single big block can still exceed it.
inline constexpr int64_t kCardSizeLimit = 32768;
// Checked before each content item, and a nested result adds its whole count at once. Seven images
// followed by a nested result of five therefore give twelve blocks, not eight.
inline constexpr int kMediaBlocksPerLevel = 8;
// Depth starts at 0 and the limit is inclusive, so the result's own contents and two levels of
// nested results are read.
inline constexpr int kMediaDepthLimit = 2;
// Cap adds it only when the size limit is exceeded, not for shortened texts or item lists. It is
// found again by exact comparison, which keeps it from being added twice.
inline constexpr std::string_view kAbbreviatedFooter =
    "card abbreviated; the full result is in the tool output";

// A call's arguments decoded as one JSON object; empty when they are not one.
class argsMap {
 public:
  argsMap() = default;
  // Does not check that the value is an object; decodeArgs and objectList test that before they
  // call it.
  explicit argsMap(nlohmann::json object) : m_(std::move(object)) {}

  // True for an empty object too, although json() gives an empty string for that case.
  bool Has() const { return m_.has_value(); }
  // The member's value, or null when it is missing or there is no map.
  const nlohmann::json* Get(std::string_view name) const;

  // The first name that yields non-empty text wins, so names are listed in order of preference.
  std::string str(std::initializer_list<std::string_view> names) const;
  // Returns 0 when no name yields a number, so a missing member and a real zero look alike.
  int64_t num(std::initializer_list<std::string_view> names) const;
  std::string json() const;
  std::string salient() const;

 private:
  // Unset means the arguments did not decode; a set but empty object means the call had no
  // members.
  std::optional<nlohmann::json> m_;
};

argsMap decodeArgs(std::string_view arguments);
// The JSON-object elements of a list member, as maps; none when the member is not a list.
std::vector<argsMap> objectList(const argsMap& args, std::string_view name);

// Text of a number in plain notation with the fewest digits that identify it.
std::string plainNumber(double v);

std::string family(std::string_view name);
std::string resultText(const st::ToolResult& result);
st::Presentation base(std::string_view name, const st::ToolResult& result);
// Reads the card's status, footer and next list, so it has to run after the builder has filled
// them in.
void appendChainHint(st::Presentation* card, const st::ToolResult& result);
// Call it with depth 0. Returns the number of blocks appended, nested ones included.
int appendImages(st::Presentation* card, const std::vector<st::Content>& contents, int depth);

// The second value tells whether the text was cut.
std::pair<std::string, bool> truncateText(std::string_view text, size_t limit);
std::string firstLine(std::string_view text);
std::string humanize(std::string_view name);
std::string languageOf(std::string_view path);

// ok says only that a known prefix was found; server may still be empty, as for
// "docker_mcp_fetch".
struct mcpName {
  std::string server;
  std::string tool;
  bool ok = false;
};
mcpName splitMCPName(std::string_view name);

// The builders.
st::Presentation buildFor(std::string_view family, std::string_view name, const argsMap& args,
                          std::string_view text, const st::ToolResult& result);
st::Presentation buildRead(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result);
st::Presentation buildWrite(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result);
st::Presentation buildEdit(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result);
st::Presentation buildShell(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result);
st::Presentation buildSearch(std::string_view name, const argsMap& args, std::string_view text,
                             const st::ToolResult& result);
st::Presentation buildProcess(std::string_view name, const argsMap& args, std::string_view text,
                              const st::ToolResult& result);
st::Presentation buildAction(std::string_view name, std::string_view family, const argsMap& args,
                             std::string_view text, const st::ToolResult& result);
st::Presentation buildTodo(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result);
st::Presentation buildFiles(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result);
st::Presentation buildAsk(std::string_view name, const argsMap& args, std::string_view text,
                          const st::ToolResult& result);
st::Presentation buildTask(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result);
st::Presentation buildMCP(std::string_view name, const argsMap& args, std::string_view text,
                          const st::ToolResult& result);
st::Presentation buildGeneric(std::string_view name, const argsMap& args, std::string_view text,
                              const st::ToolResult& result);

struct identity {
  std::string title;
  std::string subject;
};
identity readIdentity(std::string_view name, const argsMap& args);
identity writeIdentity(std::string_view name, const argsMap& args);
std::string editDiffText(std::string_view diff);
std::vector<std::string> diffTextLines(std::string_view text);
std::string searchTitle(std::string_view name);
std::string todoMarker(std::string_view status);

}  // namespace oru::agent::present
