// The card families of the tools that have their own look: reads, listings and searches, edits
// and writes, shell commands and processes, the browser and the desktop, and tools that attach a
// structured presentation.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/tui/chat/internal/chrome.h"

namespace oru::ui::tui::chat::internal {

// Readers of decoded arguments. Keys match exactly; a value of the wrong type reads as unset.
class ArgReader {
 public:
  explicit ArgReader(std::string_view args) : raw_(args), json_(decodeArgs(args)) {}
  bool ok() const { return json_.has_value(); }
  const base::Json* Value(std::string_view key) const;
  std::string Text(std::string_view key) const;
  // The first text whose trimmed form is not empty, untrimmed.
  std::string First(std::initializer_list<std::string_view> keys) const;
  int64_t Int(std::string_view key) const;
  bool Bool(std::string_view key) const;
  double Number(std::string_view key) const;
  // The member's JSON text as the model wrote it; empty when absent.
  std::string Raw(std::string_view key) const;

 private:
  std::string_view raw_;
  std::optional<base::Json> json_;
};

// The members of a JSON object in document order, each with its raw value text; nullopt when
// the text does not open an object or a member cannot be read. Text after the object is ignored.
std::optional<std::vector<std::pair<std::string, std::string>>> objectMembers(std::string_view text);
// The elements of a JSON array with their raw texts; nullopt when the text is no array.
std::optional<std::vector<std::string>> arrayElements(std::string_view text);
// Shortest plain decimal form: 120, -300, 2.5.
std::string formatNumber(double v);

// Reads, listings and searches.
std::string readTarget(const ArgReader& a);
std::string readParams(const ArgReader& a);
std::vector<std::string> stripReadEnvelope(std::vector<std::string> lines, std::string_view target);
bool isURIEcho(std::string_view line, std::string_view target);
bool looksLikeBareURI(std::string_view text);
std::vector<Line> listingLines(const styles::Styles& st, const std::vector<std::string>& lines);
std::vector<Line> anchoredLines(const styles::Styles& st, const std::vector<std::string>& lines, int width);
std::string anchorLabel(std::string_view anchor, int gutter);
struct Hit {
  std::string file, number, text;
};
std::optional<Hit> parseHit(std::string_view line);
std::vector<Line> searchLines(const styles::Styles& st, const std::vector<std::string>& lines);

// Edits and writes.
std::string anchorRange(std::string_view start, std::string_view end);
using ReportPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<ReportPairs> admissionReport(std::string_view result);
std::string reportValue(std::string_view raw, int allowance);

// Processes.
struct ProcessRow {
  std::string id, command, state, detail;
};
std::optional<std::vector<ProcessRow>> processRows(std::string_view result);
std::vector<Line> processTable(const styles::Styles& st, const std::vector<ProcessRow>& rows, int width);
const styles::TermStyle& processStateStyle(const styles::Styles& st, const ProcessRow& row);

// Browser and desktop.
std::string browserSummary(const ArgReader& a);
std::string computerSummary(const ArgReader& a);
std::string compactRaw(std::string_view raw);
std::string artifactNotice(std::string_view action, std::string_view artifact);

#define ORU_CARD_FAMILY(Name)                                                                \
  class Name : public Renderer {                                                             \
   public:                                                                                   \
    std::string Render(const styles::Styles* st, int width, const Opts* opts) const override; \
  };
ORU_CARD_FAMILY(PresentationRenderer)
ORU_CARD_FAMILY(ReadRenderer)
ORU_CARD_FAMILY(FsRenderer)
ORU_CARD_FAMILY(EditRenderer)
ORU_CARD_FAMILY(WriteRenderer)
ORU_CARD_FAMILY(ShellRenderer)
ORU_CARD_FAMILY(ProcessRenderer)
ORU_CARD_FAMILY(BrowserRenderer)
ORU_CARD_FAMILY(ComputerRenderer)
#undef ORU_CARD_FAMILY

}  // namespace oru::ui::tui::chat::internal
