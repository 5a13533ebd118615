/*
 * Checks the footer, the sandbox report and the indexing bar as finished strings. Most layout
 * checks strip the escape codes first and compare plain text, while the colour checks look for a
 * slot's escape sequence right before the number it should colour. The models are built by hand
 * with only the fields the footer reads.
 */
#include "ui/tui/footer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "platform/termui/style.h"

namespace oru::ui::tui {
namespace {

namespace termui = platform::termui;

AdapterModel WithModel(int64_t window) {
  AdapterModel m;
  standard::Model model;
  model.ref.provider_id = standard::ProviderID("acme");
  model.ref.model_id = standard::ModelID("big-1");
  model.context_window = window;
  m.projection.model = model;
  return m;
}

std::string Plain(const std::string& s) { return termui::StripEscapes(s); }

TEST(MetricsFooter, Items) {
  FooterSettings s;
  AdapterModel none;
  // The two sides are pushed to the edges of the width: 7 cells on the left, 21 spaces and 12
  // cells on the right make 40.
  EXPECT_EQ(Plain(RenderMetricsFooter(none, s, 40, DarkTheme())),
            "0.0%/--" + std::string(21, ' ') + "unconfigured");
  s.sandbox.sandbox_reason = "bwrap missing";
  EXPECT_THAT(Plain(RenderMetricsFooter(none, s, 60, DarkTheme())),
              ::testing::StartsWith("⚠ unsandboxed 0.0%/--"));
  s = {};
  s.auto_compact = true;
  AdapterModel m = WithModel(200000);
  EXPECT_THAT(Plain(RenderMetricsFooter(m, s, 60, DarkTheme())),
              ::testing::StartsWith("0.0%/200k (auto) "));
  m.cumulative_usage = {.input_tokens = 12345, .output_tokens = 678, .cache_read = 40000};
  // A cost given here keeps the footer from pricing the usage itself. It is above zero, so the
  // item appears although it rounds to $0.000.
  m.cumulative_usage.cost = standard::Cost{.total_cost = 0.0004};
  s.auto_compact = false;
  s.reasoning_effort = "high";
  std::string line = Plain(RenderMetricsFooter(m, s, 100, DarkTheme()));
  // The fill counts input, output and cache reads: 12345 + 678 + 40000 = 53023, which is 26.5% of
  // 200000.
  EXPECT_THAT(line, ::testing::StartsWith("↑12k ↓678 cache 76.42% R40k $0.000 26.5%/200k"));
  EXPECT_THAT(line, ::testing::EndsWith("(acme) big-1 • high"));
  EXPECT_EQ(line.find(" W"), std::string::npos);
}

TEST(MetricsFooter, ContextFillColours) {
  auto st = FooterStyles(DarkTheme());
  FooterSettings s;
  auto fill_style = [&](int64_t tokens) {
    AdapterModel m = WithModel(1000);
    m.latest_usage = standard::Usage{.input_tokens = tokens};
    return RenderMetricsFooter(m, s, 80, DarkTheme());
  };
  // Twice the window is capped at 100.0%. The next two values sit exactly on the limits of 90 and
  // 70 and must still get the lower slot.
  EXPECT_NE(fill_style(2000).find(termui::SgrFor(st[9]) + "100.0%/1k"), std::string::npos);
  EXPECT_NE(fill_style(900).find(termui::SgrFor(st[8]) + "90.0%/1k"), std::string::npos);
  EXPECT_NE(fill_style(700).find(termui::SgrFor(st[7]) + "70.0%/1k"), std::string::npos);
}

TEST(MetricsFooter, LightColoursReachContrast) {
  EXPECT_FALSE(FooterNeedsLift(DarkTheme()));
  ASSERT_TRUE(FooterNeedsLift(LightTheme()));
  auto st = FooterStyles(LightTheme());
  // These slots hold lifted colours, slot 1 being the start of the ramp. The remaining ones are
  // later ramp steps or plain theme colours, for which no contrast is promised.
  for (int slot : {0, 1, 6, 8, 9}) {
    const auto& c = st[static_cast<size_t>(slot)].fg;
    // The colour value is packed as red, green and blue from the high byte down; each cast keeps
    // the low 8 bits after the shift.
    termui::Rgb rgb{static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 8),
                    static_cast<uint8_t>(c.value)};
    // Equality with the text colour also passes, because Lift falls back to it when no blend
    // reaches 4.5.
    EXPECT_TRUE(ContrastOnLuminance(rgb, 1.0) >= 4.5 || rgb == LightTheme().text) << slot;
  }
  EXPECT_NEAR(ContrastOnLuminance({0, 0, 0}, 1.0), 21.0, 1e-9);
}

TEST(SandboxStatus, Reports) {
  SandboxSettings s;
  s.execution_preset = "auto";
  s.workspace_execution_preset = "full-access";
  EXPECT_EQ(SandboxStatusText(s),
            "Sandbox: OFF (full access) — no path or network isolation\n"
            "  Change:  /settings → Execution Permissions");
  auto st = FooterStyles(DarkTheme());
  EXPECT_EQ(Plain(SandboxFooterMarker(s, st)), "⚠ full access");
  s = {};
  s.sandbox_type = "bwrap";
  s.workspace_permission_profile = "workspace";  // the workspace group wins, type empty
  s.workspace_approval_policy = "on-request";
  EXPECT_EQ(SandboxStatusText(s),
            "Sandbox: policy-only — this platform has no OS sandbox\n"
            "  Still:   workspace paths, approvals and the network allowlist apply\n"
            "  Mode:    request approval — asks before going beyond these limits\n"
            "  Change:  /settings → Execution Permissions");
  // With no workspace profile the general group applies, so the type "bwrap" now selects the
  // report with the Files and Network rows.
  s = {};
  s.sandbox_type = "bwrap";
  s.filesystem = "Custom";
  s.network = "Restricted";
  s.approval_policy = "never";
  std::string on = SandboxStatusText(s);
  EXPECT_THAT(on, ::testing::HasSubstr("  Files:   Custom\n"));
  EXPECT_THAT(on, ::testing::HasSubstr("  Network: only configured hosts pass (through oru's proxy)\n"));
  EXPECT_FALSE(on.ends_with("\n"));
  // Adding a reason to the same settings must replace the "on" report, since that branch is tested
  // first.
  s.sandbox_reason = "no user namespaces";
  EXPECT_THAT(SandboxStatusText(s), ::testing::HasSubstr("  Why:     no user namespaces\n"));
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

TEST(CodeGraphProgress, Forms) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  standard::CodeGraphStatus s;
  EXPECT_EQ(RenderCodeGraphProgress(s, st), "");
  s.enabled = s.scanning = true;
  EXPECT_EQ(Plain(RenderCodeGraphProgress(s, st)), "code index " + [] {
    std::string e;
    for (int i = 0; i < 24; ++i) e += "░";
    return e;
  }() + " scanning");
  s.done = 50;
  s.total = 200;
  std::string line = Plain(RenderCodeGraphProgress(s, st));
  // The prefix "code index " is 11 bytes and a block character takes 3 in UTF-8; 50 of 200 fills a
  // quarter of 24 cells, which is 6.
  EXPECT_EQ(line.substr(0, 11 + 6 * 3), "code index ██████");
  EXPECT_TRUE(line.ends_with("░ 50/200"));
  s.phase = "resolving";
  EXPECT_TRUE(Plain(RenderCodeGraphProgress(s, st)).ends_with("█ resolving"));
}

}  // namespace
}  // namespace oru::ui::tui
