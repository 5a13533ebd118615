#include "ui/tui/view.h"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/termui/text.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

std::string Truncate(std::string_view s, int width) {
  if (width < 1) return "";
  int total = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = termui::NextGrapheme(s, i);
    total += termui::GraphemeWidth(s.substr(i, j - i));
    i = j;
  }
  if (total <= width) return std::string(s);
  if (width == 1) return "…";
  std::string out;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = termui::NextGrapheme(s, i);
    int w = termui::GraphemeWidth(s.substr(i, j - i));
    if (used + w > width - 1) break;
    out.append(s.substr(i, j - i));
    used += w;
    i = j;
  }
  return out + "…";
}

std::string OneLine(std::string_view s, int width) {
  std::string joined;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    w = std::max<size_t>(w, 1);
    if (base::utf8::IsSpace(r)) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(s.substr(i, w));
    }
    i += w;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return Truncate(joined, width);
}

std::string FitSides(std::string_view left, std::string_view right, int width) {
  if (width < 1) return "";
  int lw = termui::StringWidth(left), rw = termui::StringWidth(right);
  int gap = width - lw - rw;
  if (gap >= 1) return std::string(left) + std::string(static_cast<size_t>(gap), ' ') + std::string(right);
  std::string cut = termui::Truncate(left, std::max(width - rw - 1, 0), "…");
  gap = std::max(width - termui::StringWidth(cut) - rw, 1);
  return cut + std::string(static_cast<size_t>(gap), ' ') + std::string(right);
}

namespace {
bool Whole(double q) { return q == std::floor(q); }
}  // namespace

std::string FormatTokenCount(int64_t n) {
  if (n < 1) return "0";
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) {
    double q = static_cast<double>(n) / 1000;
    return Whole(q) ? fmt::format("{}k", static_cast<int64_t>(q)) : fmt::format("{:.1f}k", q);
  }
  if (n < 1000000) return fmt::format("{}k", n / 1000);
  double q = static_cast<double>(n) / 1e6;
  return Whole(q) ? fmt::format("{}m", static_cast<int64_t>(q)) : fmt::format("{:.1f}m", q);
}

std::string FormatTokenCapacity(int64_t n) {
  if (n < 1) return "--";
  if (n % 1000000 == 0) return fmt::format("{}m", n / 1000000);
  if (n > 1000000) return fmt::format("{:.1f}m", static_cast<double>(n) / 1e6);
  if (n % 1000 == 0) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

std::string FormatToolDuration(int64_t v) {
  auto pair = [](int64_t a, const char* ua, int64_t b, const char* ub) {
    return b == 0 ? fmt::format("{}{}", a, ua) : fmt::format("{}{} {}{}", a, ua, b, ub);
  };
  if (v < 1) return "0ms";
  if (v < 1000) return fmt::format("{}ms", v);
  if (v < 60000) return fmt::format("{:.1f}s", static_cast<double>(v) / 1000);
  if (v < 3600000) return pair(v / 60000, "m", v / 1000 % 60, "s");
  if (v < 86400000) return pair(v / 3600000, "h", v / 60000 % 60, "m");
  int64_t days = v / 86400000;
  if (v < 31536000000) return pair(days, "d", v / 3600000 % 24, "h");
  return pair(days / 365, "y", days % 365, "d");
}

}  // namespace oru::ui::tui
