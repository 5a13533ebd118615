/*
 * Draws the cards of shell commands and of background processes. The shell card puts command,
 * directory and timeout in the header and shows the end of the output. The process card tries the
 * result as a read with state and output, then as a table of process records, then as plain lines,
 * and a form that does not fit hands on to the next. StateOf serves both JSON forms and rejects a
 * record with a wrongly typed member, so no half-read record is drawn. Table cells are cleaned
 * first, then measured, and painted last.
 */
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/termui/text.h"
#include "ui/tui/chat/internal/families.h"
#include "ui/tui/common/format.h"

namespace oru::ui::tui::chat::internal {
namespace {

namespace termui = platform::termui;

struct ProcessState {
  std::string id, command, cwd, status, started_at, ended_at;
  // Zero means that no pid was given.
  int64_t pid = 0;
  // Optional because 0 is a real exit code and must differ from a process that has none yet.
  std::optional<int64_t> exit_code;
};

// A JSON object read strictly, as a typed record would be: a member of the wrong type fails.
std::optional<ProcessState> StateOf(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  ProcessState s;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &s.id}, {"command", &s.command},
                            {"cwd", &s.cwd}, {"status", &s.status}, {"started_at", &s.started_at},
                            {"ended_at", &s.ended_at}}) {
    auto it = j.find(key);
    // An absent or null member keeps its default; only a value of another type rejects the record.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (const char* key : {"pid", "exit_code"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    // Compares the text; comparing two const char pointers with == would compare addresses.
    if (std::string_view(key) == "pid") {
      s.pid = it->get<int64_t>();
    } else {
      s.exit_code = it->get<int64_t>();
    }
  }
  return s;
}

// Shows the most telling fact there is: the exit code, else the run time, else the pid. A process
// with a pid but no readable end time therefore shows "pid=".
std::string Detail(const ProcessState& s) {
  if (s.exit_code) return "exit=" + std::to_string(*s.exit_code);
  auto start = base::ParseRFC3339(s.started_at);
  auto end = base::ParseRFC3339(s.ended_at);
  if (start && end && *end >= *start) return common::FormatDuration(*end - *start);
  if (s.pid != 0) return "pid=" + std::to_string(s.pid);
  return "";
}

std::string StateSummary(const ProcessState& s) {
  // A default record ends here, so a read without a state gets no footer line.
  if (s.id.empty() && s.status.empty()) return "";
  return joinParams({blank(s.status) ? "" : "state=" + s.status, Detail(s)});
}

std::string ProcessSummary(const ArgReader& a) {
  std::string job = a.Text("job_id");
  // A job id settles the summary by itself; the action is then not looked at.
  if (!job.empty()) return joinParams({"job", job, a.Bool("wait") ? "wait" : ""});
  std::string action = base::utf8::Lower(base::utf8::TrimSpace(a.Text("action")));
  std::string pid = a.Text("process_id");
  if (action == "read") {
    int64_t offset = a.Int("offset"), limit = a.Int("limit");
    // An offset or limit of 0 cannot be told from an unset one and is left out.
    return joinParams({action, pid, offset ? "offset=" + std::to_string(offset) : "",
                       limit ? "limit=" + std::to_string(limit) : ""});
  }
  if (action == "start") {
    std::string command = a.Text("command"), cwd = a.Text("cwd");
    if (command.empty()) return action;
    return joinParams({action, "$ " + command, blank(cwd) ? "" : "cwd=" + cwd});
  }
  return joinParams({action, pid});
}

int ColumnWidth(const std::vector<ProcessRow>& rows, std::string ProcessRow::*column) {
  int w = 0;
  for (const auto& r : rows) w = std::max(w, termui::StringWidth(r.*column));
  return w;
}

// Cuts or pads to the column's width in cells, so that the next column starts at the same place in
// each row.
std::string Cell(std::string_view text, int width) {
  return padRight(termui::StringWidth(text) > width ? termui::Truncate(text, width, "…") : std::string(text), width);
}

}  // namespace

// Nullopt means that the result is no process data, while an empty array gives an empty list. The
// caller relies on the difference: "[]" draws an empty body instead of the raw text.
std::optional<std::vector<ProcessRow>> processRows(std::string_view result) {
  std::string_view t = base::utf8::TrimSpace(result);
  if (!t.starts_with("[") && !t.starts_with("{")) return std::nullopt;
  auto j = base::ParseJson(t);
  if (!j) return std::nullopt;
  std::vector<base::Json> items;
  if (j->is_array()) {
    items.assign(j->begin(), j->end());
  } else if (j->is_object()) {
    items.push_back(*j);
  } else {
    return std::nullopt;
  }
  std::vector<ProcessRow> rows;
  for (const auto& item : items) {
    auto s = StateOf(item);
    // One unreadable item rejects the whole list, so the caller shows the full text and not a
    // table with gaps.
    if (!s) return std::nullopt;
    rows.push_back({oneLine(s->id), oneLine(s->command), oneLine(s->status), oneLine(Detail(*s))});
  }
  return rows;
}

const styles::TermStyle& processStateStyle(const styles::Styles& st, const ProcessRow& row) {
  // Must come before the general "exit=" test. Numbers are written without leading zeros, so
  // "exit=0" matches code 0 only.
  if (row.state == "exited" && row.detail.starts_with("exit=0")) return st.Success;
  if (row.detail.starts_with("exit=") || row.state == "failed") return st.Error;
  if (row.state == "running" || row.state == "starting" || row.state == "terminating") return st.Accent;
  return st.Muted;
}

std::vector<Line> processTable(const styles::Styles& st, const std::vector<ProcessRow>& rows, int width) {
  int id_w = std::min(ColumnWidth(rows, &ProcessRow::id), 14);
  int state_w = std::min(ColumnWidth(rows, &ProcessRow::state), 12);
  int detail_w = ColumnWidth(rows, &ProcessRow::detail);
  // The 6 is three gaps of two blanks between four columns. With id 4, state 7 and detail 6, a
  // width of 28 leaves 5 for the command; that is under 8, so the details go and the command gets
  // 28 - 4 - 7 - 4 = 13.
  int command_w = width - id_w - state_w - detail_w - 6;
  bool details = command_w >= 8;
  if (!details) command_w = width - id_w - state_w - 4;
  std::vector<Line> out;
  for (const auto& r : rows) {
    std::string line = paint(st.Dim, Cell(r.id, id_w));
    // Tested again because the width may still be too small without details: at 20 the same
    // columns leave 5, and only id and state are drawn.
    if (command_w >= 8) line += "  " + paint(st.Tool.Output, Cell(r.command, command_w));
    line += "  " + paint(processStateStyle(st, r), Cell(r.state, state_w));
    if (details) line += "  " + paint(st.Muted, padRight(r.detail, detail_w));
    // The cells already carry their colours, so the line is marked prestyled.
    out.push_back({std::move(line), nullptr, true});
  }
  return out;
}

std::string ShellRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  // Keeps a view into the argument text, so the options must outlive the reader.
  ArgReader a(v.opts->Args);
  std::string command, cwd;
  int64_t timeout = 0;
  if (a.ok()) {
    command = a.First({"command", "cmd", "CommandLine", "command_line"});
    cwd = a.First({"cwd", "working_directory", "WorkingDirectory"});
    for (auto key : {"timeout", "timeout_seconds", "TimeoutSeconds"}) {
      // Stops at the first key with a value other than zero; if none has one, timeout ends as 0
      // and is not shown.
      if ((timeout = a.Int(key)) != 0) break;
    }
  }
  v.header = headerText(v, toolLabel(v.opts->ToolName), command);
  std::string params = joinParams({blank(cwd) ? "" : "cwd=" + cwd, timeout > 0 ? fmt::format("timeout={}s", timeout) : ""});
  // A card with a title leaves this second header line out.
  if (!params.empty() && blank(v.opts->Title)) v.header += "\n" + renderLine(v, {oneLine(params), &v.st->Tool.Param});
  if (Waiting(*v.opts)) return v.render();
  if (v.opts->IsError) {
    v.footer.push_back({"failed", &v.st->Error});
    return v.render();
  }
  v.tail = true;
  v.limit = 5;
  auto lines = splitBody(v.opts->Result);
  // Counted before the cut below, so the total still includes the dropped lines.
  v.bodyTotal = static_cast<int>(lines.size());
  // Seven lines lose their first two, while six pass through whole. Cutting here also avoids
  // building a Line for each row of a long output.
  if (!v.opts->Expanded && lines.size() > 6) lines.erase(lines.begin(), lines.end() - 5);
  v.body = plainLines(std::move(lines));
  artifactFooter(v, "output offloaded: ");
  return v.render();
}

std::string ProcessRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  v.header = headerLine(v, toolLabel(v.opts->ToolName), ProcessSummary(a));
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();
  std::string action = base::utf8::Lower(base::utf8::TrimSpace(a.Text("action")));
  if (action == "read" || !a.Text("job_id").empty()) {
    std::optional<base::Json> read = decodeArgs(v.opts->Result);
    if (read) {
      // Starts as a default record, so a missing or null state is accepted. A malformed one makes
      // it nullopt, and the result moves on to the table attempt.
      std::optional<ProcessState> state = ProcessState{};
      auto s = read->find("state");
      if (s != read->end() && !s->is_null()) state = StateOf(*s);
      auto out = read->find("output");
      // Output may be absent or null, but a value of any other type than text means that this is
      // not a read result.
      bool output_ok = out == read->end() || out->is_null() || out->is_string();
      if (state && output_ok) {
        if (out != read->end() && out->is_string()) v.body = plainLines(splitBody(out->get<std::string>()));
        v.tail = true;
        v.limit = 5;
        if (std::string sum = StateSummary(*state); !sum.empty()) v.footer.push_back({oneLine(sum), &v.st->Muted});
        return v.render();
      }
    }
  }
  if (auto rows = processRows(v.opts->Result)) {
    // An empty list is still a valid answer and leaves the body empty.
    if (!rows->empty()) v.body = processTable(*v.st, *rows, std::max(1, v.width - 2));
    artifactFooter(v, "output offloaded: ");
    return v.render();
  }
  // The last resort for results that are neither a read nor process records, such as a plain
  // message.
  v.body = plainLines(splitBody(v.opts->Result));
  return v.render();
}

}  // namespace oru::ui::tui::chat::internal
