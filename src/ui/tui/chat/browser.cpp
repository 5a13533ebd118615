/*
 * Draws the cards for browser and computer calls, with a one-line summary of the call in the
 * header. Both renderers share one Render, where a flag picks the summary and the set of actions
 * whose output gets a lower line limit. The summaries are put together from small helpers that
 * return an empty string for an argument that is missing, blank or zero. compactRaw and
 * artifactNotice reduce loosely shaped values and saved files to short text.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat::internal {
namespace {

std::string Norm(std::string_view s) { return base::utf8::Lower(base::utf8::TrimSpace(s)); }

// An empty result means "leave this parameter out", the convention the other Param helpers follow.
// NumberParam treats 0 that way because ArgReader::Number also returns 0 for a missing number.
std::string Param(std::string_view key, std::string_view value) {
  return value.empty() ? "" : std::string(key) + "=" + std::string(value);
}

std::string ClippedParam(std::string_view key, std::string_view value) {
  std::string c = clip(value, 40);
  return blank(c) ? "" : Param(key, c);
}

std::string TextParam(std::string_view key, std::string_view value) {
  return blank(value) ? "" : Param(key, value);
}

std::string NumberParam(std::string_view key, double v) { return v == 0 ? "" : Param(key, formatNumber(v)); }

// Takes the first of these keys that holds a non-blank string, so a blank "query" falls through to
// "q".
std::string ParamsQuery(const base::Json* p) {
  if (!p || !p->is_object()) return "";
  for (const char* k : {"query", "q", "text"}) {
    auto it = p->find(k);
    if (it != p->end() && it->is_string() && !blank(it->get_ref<const std::string&>())) return it->get<std::string>();
  }
  return "";
}

// Words first, then " · " and the target, then the parameters in brackets.
std::string Summary(const std::vector<std::string>& words, std::string_view target,
                    const std::vector<std::string>& params) {
  std::string out = joinNonEmpty(words, " ");
  if (!target.empty()) out += " · " + std::string(target);
  std::string p = joinParams(params);
  if (!p.empty()) out += " (" + p + ")";
  return out;
}

// The kind is dropped when it only repeats the action.
std::vector<std::string> ActionWords(const ArgReader& a) {
  std::string action = Norm(a.Text("action")), kind = Norm(a.Text("kind")), ref = a.Text("ref");
  return {action, kind != action ? kind : "", ref.empty() ? "" : "#" + ref};
}

void Flags(const ArgReader& a, std::initializer_list<const char*> keys, std::vector<std::string>& params) {
  for (const char* k : keys) {
    if (a.Bool(k)) params.push_back(k);
  }
}

// The app comes first, with any title after it; without an app the title stands alone, and the
// window id is the last resort.
std::string ComputerTarget(const ArgReader& a) {
  std::string app = a.Text("app"), title = a.Text("title"), window = a.Text("window_id");
  if (!app.empty()) return title.empty() ? app : app + " · " + clip(title, 40);
  if (!title.empty()) return clip(title, 40);
  if (!window.empty()) return "window " + window;
  return "";
}

// One form is chosen: delta first, then x2 and y2, then x and y. A pair counts as given when
// either number is non-zero, so 0,5.5 is shown but 0,0 is not. With x=10.5, y=20.5 and the space
// "window" the result is "at=10.5,20.5 window".
std::string PointerSummary(const ArgReader& a) {
  auto pair = [](double x, double y) { return formatNumber(x) + "," + formatNumber(y); };
  double dx = a.Number("delta_x"), dy = a.Number("delta_y");
  if (dx != 0 || dy != 0) return "delta=" + pair(dx, dy);
  double x2 = a.Number("x2"), y2 = a.Number("y2");
  if (x2 != 0 || y2 != 0) return "to=" + pair(x2, y2);
  double x = a.Number("x"), y = a.Number("y");
  if (x == 0 && y == 0) return "";
  std::string space = a.Text("coordinate_space");
  return "at=" + pair(x, y) + (space.empty() ? "" : " " + space);
}

std::string Modifiers(const ArgReader& a) {
  const base::Json* m = a.Value("modifiers");
  if (!m || !m->is_array()) return "";
  std::string out;
  for (const auto& el : *m) {
    if (!el.is_string()) continue;
    if (!out.empty()) out += '+';
    out += el.get<std::string>();
  }
  return out;
}

bool IsBrowserDump(std::string_view action) {
  static constexpr std::string_view kDumps[] = {"aria", "logs", "text", "element", "eval_js", "extract",
                                                "console", "content", "evaluate", "markdown", "snapshot",
                                                "console_logs", "element_info", "aria_snapshot"};
  std::string a = Norm(action);
  return std::find(std::begin(kDumps), std::end(kDumps), a) != std::end(kDumps);
}

std::string Url(std::string url) {
  // At most one scheme is removed, and before clipping, so it does not use up any of the 60.
  if (url.starts_with("https://")) {
    url.erase(0, 8);
  } else if (url.starts_with("http://")) {
    url.erase(0, 7);
  }
  return clip(url, 60);
}

std::string Render(const styles::Styles* st, int width, const Opts* opts, bool browser) {
  // From here on v.opts is read, not opts, which may be null; newView supplies empty options then.
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  v.header = headerLine(v, toolLabel(v.opts->ToolName), browser ? browserSummary(a) : computerSummary(a));
  // A waiting or failed call keeps its header but gets no body or artifact line here; render draws
  // the state itself.
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();
  // The computer actions below are compared exactly, so the name must be in normal form first.
  std::string action = Norm(a.Text("action"));
  bool dump = browser ? IsBrowserDump(action)
                      : (action == "element" || action == "observe" || action == "element_at" ||
                         action == "focused_element");
  if (dump) v.limit = 5;
  v.body = plainLines(splitBody(v.opts->Result));
  if (std::string n = artifactNotice(action, v.opts->Artifact); !n.empty()) v.footer.push_back({oneLine(n), &v.st->Muted});
  return v.render();
}

}  // namespace

// A JSON string comes back whole, without clipping. An object becomes its string members, sorted:
// {"b":"2","a":"1"} gives "a=1 b=2". Anything else, including text that is not valid JSON, keeps
// its source form with each run of whitespace made one space.
std::string compactRaw(std::string_view raw) {
  std::string_view t = base::utf8::TrimSpace(raw);
  if (t.empty() || t == "null") return "";
  auto parsed = base::ParseJson(t);
  const base::Json* v = parsed ? &*parsed : nullptr;
  if (v && v->is_string()) return v->get<std::string>();
  if (v && v->is_object()) {
    std::vector<std::string> members;
    for (const auto& [k, val] : v->items()) {
      if (val.is_string()) members.push_back(k + "=" + val.get<std::string>());
    }
    // An object without string members, such as {"ms":500}, falls through and is shown as written.
    if (!members.empty()) {
      std::sort(members.begin(), members.end());
      return clip(joinNonEmpty(members, " "), 40);
    }
  }
  std::string collapsed;
  for (char c : t) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += space ? ' ' : c;
  }
  return clip(collapsed, 40);
}

std::string artifactNotice(std::string_view action, std::string_view artifact) {
  if (artifact.empty()) return "";
  std::string a = Norm(action);
  if (a == "pdf" || a == "print_to_pdf") return "pdf saved: " + std::string(artifact);
  if (a == "capture" || a == "screenshot") return "image saved: " + std::string(artifact);
  return "artifact: " + std::string(artifact);
}

std::string browserSummary(const ArgReader& a) {
  auto words = ActionWords(a);
  if (std::string url = a.Text("url"); !url.empty()) words.push_back(Url(url));
  if (std::string path = a.Text("path"); !path.empty()) words.push_back(clip(path, 60));
  // wait is read as raw text because it may be an object, which Text would turn into an empty
  // string.
  std::vector<std::string> p{TextParam("tab", a.Text("tab")), ClippedParam("value", a.Text("value")),
                             TextParam("key", a.Text("key")), TextParam("state", a.Text("state")),
                             Param("wait", compactRaw(a.Raw("wait"))), Param("q", ParamsQuery(a.Value("params"))),
                             TextParam("level", a.Text("level")), NumberParam("delta_y", a.Number("delta_y"))};
  if (int64_t n = a.Int("limit")) p.push_back("limit=" + std::to_string(n));
  if (int64_t n = a.Int("max_nodes")) p.push_back("max_nodes=" + std::to_string(n));
  Flags(a, {"full_page", "bypass_cache", "clear", "landscape"}, p);
  return Summary(words, "", p);
}

std::string computerSummary(const ArgReader& a) {
  std::vector<std::string> p{ClippedParam("text", a.Text("text")), ClippedParam("value", a.Text("value")),
                             TextParam("key", a.Text("key")), PointerSummary(a),
                             TextParam("frame", a.Text("frame_id")), TextParam("button", a.Text("button")),
                             Param("modifiers", Modifiers(a)), TextParam("delivery", a.Text("delivery"))};
  Flags(a, {"focused", "write", "sensitive", "attributes", "children", "parent"}, p);
  // With action "click", ref "e5" and app "Notes" the summary starts "click #e5 · Notes".
  return Summary(ActionWords(a), ComputerTarget(a), p);
}

std::string BrowserRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  // The qualifier is needed: inside this member, plain Render would find the member and hide the
  // free function.
  return internal::Render(st, width, opts, true);
}

std::string ComputerRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  return internal::Render(st, width, opts, false);
}

}  // namespace oru::ui::tui::chat::internal
