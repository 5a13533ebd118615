// How a tool result is shown to the user: title, status, kind, typed blocks, footer notes and
// suggested next tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

struct ToolRequest;
struct ToolResult;

using PresentationStatus = TypedString<struct PresentationStatusTag>;
inline constexpr PresentationStatus::Literal kPresentationStatusOK{"ok"};
inline constexpr PresentationStatus::Literal kPresentationStatusError{"error"};
inline constexpr PresentationStatus::Literal kPresentationStatusWarning{"warning"};

using PresentationKind = TypedString<struct PresentationKindTag>;
inline constexpr PresentationKind::Literal kPresentationKindRead{"read"};
inline constexpr PresentationKind::Literal kPresentationKindWrite{"write"};
inline constexpr PresentationKind::Literal kPresentationKindEdit{"edit"};
inline constexpr PresentationKind::Literal kPresentationKindExecute{"execute"};
inline constexpr PresentationKind::Literal kPresentationKindSearch{"search"};
inline constexpr PresentationKind::Literal kPresentationKindOther{"other"};

using PresentationBlockKind = TypedString<struct PresentationBlockKindTag>;
inline constexpr PresentationBlockKind::Literal kPresentationBlockText{"text"};
inline constexpr PresentationBlockKind::Literal kPresentationBlockCode{"code"};
inline constexpr PresentationBlockKind::Literal kPresentationBlockDiff{"diff"};
inline constexpr PresentationBlockKind::Literal kPresentationBlockList{"list"};
inline constexpr PresentationBlockKind::Literal kPresentationBlockImage{"image"};
inline constexpr PresentationBlockKind::Literal kPresentationBlockKeyValue{"key_value"};

// Empty is the normal tone.
using PresentationTone = TypedString<struct PresentationToneTag>;
inline constexpr PresentationTone::Literal kPresentationToneMuted{"muted"};
inline constexpr PresentationTone::Literal kPresentationToneDanger{"danger"};
inline constexpr PresentationTone::Literal kPresentationToneSuccess{"success"};
inline constexpr PresentationTone::Literal kPresentationToneWarning{"warning"};

struct PresentationItem {
  std::string text;
  std::string detail;
  std::string marker;  // bullet or status mark
  std::string ref;

  bool operator==(const PresentationItem&) const = default;
};

struct PresentationBlock {
  PresentationBlockKind kind;
  std::string label;
  std::string text;
  std::string language;
  std::string path;
  int64_t start_line = 0;
  int64_t collapsed_lines = 0;
  PresentationTone tone;
  std::vector<PresentationItem> items;
  std::vector<std::vector<std::string>> rows;
  std::string ref;

  bool operator==(const PresentationBlock&) const = default;
};

struct PresentationNext {
  std::string tool;
  std::string reason;

  bool operator==(const PresentationNext&) const = default;
};

struct Presentation {
  std::string title;
  std::string subtitle;
  PresentationStatus status;
  PresentationKind kind;
  std::vector<PresentationBlock> blocks;
  std::vector<std::string> footer;
  std::vector<PresentationNext> next;
  bool truncated = false;

  // True when a suggested next tool equals the name, ignoring case.
  bool NextIncludes(std::string_view tool) const;
  // Total bytes of the presentation's texts (markers, kinds, statuses, tones and numbers aside).
  int64_t Size() const;
  Presentation Clone() const { return *this; }
  bool operator==(const Presentation&) const = default;
};

// A tool that builds its own presentation; nothing means "use the generic builder".
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual std::optional<Presentation> Present(const ToolRequest& request,
                                              const ToolResult& result) const = 0;
};

void to_json(nlohmann::json& j, const PresentationItem& v);
void from_json(const nlohmann::json& j, PresentationItem& v);
void to_json(nlohmann::json& j, const PresentationBlock& v);
void from_json(const nlohmann::json& j, PresentationBlock& v);
void to_json(nlohmann::json& j, const PresentationNext& v);
void from_json(const nlohmann::json& j, PresentationNext& v);
void to_json(nlohmann::json& j, const Presentation& v);
void from_json(const nlohmann::json& j, Presentation& v);

}  // namespace oru::foundation::standard
