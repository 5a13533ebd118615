#include "platform/termui/style.h"

#include <algorithm>
#include <cmath>

#include "platform/termui/text.h"

namespace oru::platform::termui {
namespace {

struct Lab {
  double l, a, b;
};

double Linear(uint8_t c) {
  double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

uint8_t Gamma(double v) {
  v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L));
}

// D65 white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double F(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double FInv(double t) {
  return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27);
}

Lab ToLab(Rgb c) {
  double r = Linear(c.r), g = Linear(c.g), b = Linear(c.b);
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / kXn;
  double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / kYn;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / kZn;
  double fx = F(x), fy = F(y), fz = F(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Rgb FromLab(Lab l) {
  double fy = (l.l + 16) / 116, fx = fy + l.a / 500, fz = fy - l.b / 200;
  double x = FInv(fx) * kXn, y = FInv(fy) * kYn, z = FInv(fz) * kZn;
  double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
  return {Gamma(r), Gamma(g), Gamma(b)};
}

// The xterm palette.
Rgb Palette(uint32_t i) {
  static constexpr Rgb kAnsi[16] = {
      {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238}, {205, 0, 205},
      {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
      {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
  };
  if (i < 16) return kAnsi[i];
  if (i < 232) {
    i -= 16;
    auto level = [](uint32_t v) { return static_cast<uint8_t>(v == 0 ? 0 : 55 + v * 40); };
    return {level(i / 36), level((i / 6) % 6), level(i % 6)};
  }
  auto g = static_cast<uint8_t>(8 + (i - 232) * 10);
  return {g, g, g};
}

double Distance(Rgb a, Rgb b) {
  Lab x = ToLab(a), y = ToLab(b);
  return (x.l - y.l) * (x.l - y.l) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

uint8_t Nearest(Rgb c, uint32_t from, uint32_t to) {
  uint32_t best = from;
  double best_d = 1e18;
  for (uint32_t i = from; i < to; ++i) {
    double d = Distance(c, Palette(i));
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

Rgb RgbOf(Color c) {
  if (c.kind == Color::Kind::kIndexed) return Palette(c.value);
  return {static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 8),
          static_cast<uint8_t>(c.value)};
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

Color Downsample(Color c, Profile p) {
  if (c.kind == Color::Kind::kDefault) return c;
  switch (p) {
    case Profile::kTrueColor:
    case Profile::kUnknown: return c;
    case Profile::kAnsi256:
      if (c.kind == Color::Kind::kIndexed) return c;
      return Color::Indexed(Nearest(RgbOf(c), 16, 256));
    case Profile::kAnsi16:
      if (c.kind == Color::Kind::kIndexed && c.value < 16) return c;
      return Color::Indexed(Nearest(RgbOf(c), 0, 16));
    case Profile::kAscii:
    case Profile::kNoTty: return Color{};
  }
  return c;
}

Style Downsample(const Style& s, Profile p) {
  if (p == Profile::kNoTty) return Style{};
  return {Downsample(s.fg, p), Downsample(s.bg, p), s.attrs};
}

Rgb Blend(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  Lab x = ToLab(a), y = ToLab(b);
  return FromLab({x.l + (y.l - x.l) * t, x.a + (y.a - x.a) * t, x.b + (y.b - x.b) * t});
}

std::vector<Rgb> Gradient(const std::vector<Rgb>& stops, int n) {
  std::vector<Rgb> out;
  if (stops.empty() || n <= 0) return out;
  for (int i = 0; i < n; ++i) {
    if (stops.size() == 1 || n == 1) {
      out.push_back(stops[0]);
      continue;
    }
    double pos = static_cast<double>(i) / (n - 1) * static_cast<double>(stops.size() - 1);
    auto seg = std::min(static_cast<size_t>(pos), stops.size() - 2);
    out.push_back(Blend(stops[seg], stops[seg + 1], pos - static_cast<double>(seg)));
  }
  return out;
}

Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }

std::string Styled(const Style& s, std::string_view text) {
  if (s == Style{}) return std::string(text);
  std::string sgr = SgrFor(s);
  std::string out = sgr;
  Token tok;
  while (!text.empty()) {
    size_t n = ScanToken(text, true, tok);
    out.append(tok.raw);
    if (tok.kind == TokenKind::kCsi && tok.final == 'm' && tok.prefix == 0) {
      Style after;
      ApplySgr(after, tok);
      if (after == Style{}) out += sgr;
    }
    text.remove_prefix(n);
  }
  return out + "\x1b[0m";
}

int BlockStyle::FrameWidth() const { return pad_[1] + pad_[3] + (border_ ? 2 : 0); }
int BlockStyle::FrameHeight() const { return pad_[0] + pad_[2] + (border_ ? 2 : 0); }

std::string BlockStyle::Render(std::string_view text) const {
  std::vector<std::string> lines;
  int inner = 0;
  if (width_ > 0) {
    inner = std::max(width_ - FrameWidth(), 1);
    for (auto& l : Lines(text)) {
      for (auto& w : Wrap(l, inner)) lines.push_back(std::move(w));
    }
  } else {
    lines = Lines(text);
    for (auto& l : lines) inner = std::max(inner, StringWidth(l));
  }
  int box = inner + pad_[1] + pad_[3];
  auto fill = [&](int n) { return Styled(s_, std::string(static_cast<size_t>(n), ' ')); };
  std::vector<std::string> body;
  for (int i = 0; i < pad_[0]; ++i) body.push_back(fill(box));
  for (auto& l : lines) {
    int w = StringWidth(l);
    body.push_back(Styled(s_, std::string(static_cast<size_t>(pad_[3]), ' ') + l +
                                  std::string(static_cast<size_t>(box - pad_[3] - w), ' ')));
  }
  for (int i = 0; i < pad_[2]; ++i) body.push_back(fill(box));
  if (!border_) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) out += (i ? "\n" : "") + body[i];
    return out;
  }
  // Border colours by column: one colour, a gradient, or none.
  int total = box + 2;
  std::vector<Color> cols(static_cast<size_t>(total));
  if (!border_stops_.empty()) {
    auto g = Gradient(border_stops_, total);
    for (int x = 0; x < total; ++x)
      cols[static_cast<size_t>(x)] = ToColor(g[static_cast<size_t>(x)]);
  } else if (!border_colors_.empty()) {
    std::fill(cols.begin(), cols.end(), border_colors_[0]);
  }
  auto cell = [&](const std::string& glyph, int x) {
    Style st;
    st.fg = cols[static_cast<size_t>(x)];
    return Styled(st, glyph);
  };
  const Border& b = *border_;
  std::string top = cell(b.top_left, 0), bottom = cell(b.bottom_left, 0);
  for (int x = 1; x <= box; ++x) {
    top += cell(b.top, x);
    bottom += cell(b.bottom, x);
  }
  top += cell(b.top_right, total - 1);
  bottom += cell(b.bottom_right, total - 1);
  // The side cells are the same on every row: styled once, not once per row.
  const std::string left = "\n" + cell(b.left, 0), right = cell(b.right, total - 1);
  size_t size = top.size() + bottom.size() + 1;
  for (auto& l : body) size += left.size() + l.size() + right.size();
  std::string out;
  out.reserve(size);
  out += top;
  for (auto& l : body) out.append(left).append(l).append(right);
  return out.append("\n").append(bottom);
}

std::string JoinHorizontal(double pos, const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> all;
  std::vector<int> widths;
  size_t height = 0;
  for (auto& b : blocks) {
    all.push_back(Lines(b));
    int w = 0;
    for (auto& l : all.back()) w = std::max(w, StringWidth(l));
    widths.push_back(w);
    height = std::max(height, all.back().size());
  }
  std::vector<std::string> rows(height);
  for (size_t i = 0; i < all.size(); ++i) {
    size_t extra = height - all[i].size();
    auto above =
        static_cast<size_t>(std::lround(static_cast<double>(extra) * std::clamp(pos, 0.0, 1.0)));
    for (size_t r = 0; r < height; ++r) {
      std::string line;
      if (r >= above && r - above < all[i].size()) line = all[i][r - above];
      int w = StringWidth(line);
      rows[r] += line + std::string(static_cast<size_t>(widths[i] - w), ' ');
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) out += (r ? "\n" : "") + rows[r];
  return out;
}

std::string JoinVertical(double pos, const std::vector<std::string>& blocks) {
  std::vector<std::string> lines;
  int width = 0;
  for (auto& b : blocks) {
    for (auto& l : Lines(b)) {
      width = std::max(width, StringWidth(l));
      lines.push_back(std::move(l));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    int gap = width - StringWidth(lines[i]);
    auto left = static_cast<int>(std::lround(gap * std::clamp(pos, 0.0, 1.0)));
    out += (i ? "\n" : "") + std::string(static_cast<size_t>(left), ' ') + lines[i] +
           std::string(static_cast<size_t>(gap - left), ' ');
  }
  return out;
}

}  // namespace oru::platform::termui
