// The completion popup's model: candidate items filtered and ordered for a query, a moving
// selection, key answers as selection and close messages, and rows with the matched characters
// highlighted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/termui/cell.h"
#include "platform/termui/msg.h"
#include "ui/tui/list/list.h"

namespace oru::ui::tui::completions {

class Value {
 public:
  virtual ~Value() = default;
  virtual std::string Label() const = 0;
  virtual std::string Insert() const = 0;
  virtual std::string Detail() const = 0;
};

class FileValue : public Value {
 public:
  explicit FileValue(std::string path) : Path(std::move(path)) {}
  std::string Label() const override { return Path; }
  std::string Insert() const override { return Path; }
  std::string Detail() const override { return {}; }
  std::string Path;
};

struct Item {
  std::shared_ptr<const Value> value;
  list::Match match;
};

struct SelectionMsg {
  std::shared_ptr<const Value> value;
  bool keep_open = false;
};
struct ClosedMsg {};

struct Styles {
  platform::termui::Style Normal, Focused, Detail, Match;
};

inline constexpr int kMaxRows = 10;

// tier 0: base name or stem equals the query; 1: base name begins with it; 2: a path segment
// equals it; 3: anything else. The query is trimmed and lower-cased already.
int NamePriorityTier(std::string_view label, std::string_view query);

// Cell ranges [start, end) of the label that the matched rune positions cover, cut at limit.
std::vector<std::pair<int, int>> MatchedCellRanges(std::string_view label,
                                                   const std::vector<int>& positions, int limit);

class Model {
 public:
  void SetStyles(const Styles* styles);
  void Open(std::string query);
  void Close() { open_ = false; }
  bool IsOpen() const { return open_; }
  void SetItems(std::vector<Item> items);
  const std::vector<Item>& Items() const { return filtered_; }
  void Filter(std::string query);
  int Selected() const { return filtered_.empty() ? -1 : selected_; }
  void SetSize(int width) { width_ = width; }
  int Height() const;
  // The message the key gives (empty when none) and whether the key was used.
  std::pair<platform::termui::Msg, bool> Update(const platform::termui::Msg& msg);
  std::string Render(int width);

 private:
  void Bump();
  void SelectNext();
  void SelectPrev();
  platform::termui::Msg SelectCurrent(bool keep_open) const;
  const std::vector<std::string>& RenderRows(int width);

  Styles styles_;
  bool open_ = false;
  std::string query_;
  std::vector<Item> items_;
  std::vector<Item> filtered_;
  int selected_ = 0;
  int width_ = 0;
  uint64_t version_ = 0;
  std::map<int, std::vector<std::string>> rows_;
  uint64_t rows_for_ = 0;
  bool rows_valid_ = false;
};

// One popup row: the label (and detail) padded to width, the matched cells underlined.
std::string RenderRow(const Styles& styles, const std::vector<int>& positions,
                      std::string_view label, std::string_view detail, bool selected, int width);

}  // namespace oru::ui::tui::completions
