#include "agent/context/prefix_probe.h"

#include <gtest/gtest.h>

#include "foundation/log/handler.h"

namespace oru::agent::context {
namespace {

namespace lg = foundation::log;

class Capture : public lg::Handler {
 public:
  bool Enabled(const base::Context&, lg::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, lg::Record r) override {
    records.push_back(std::move(r));
    return base::Ok();
  }
  std::shared_ptr<lg::Handler> WithAttrs(std::vector<lg::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<lg::Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::string Attr(size_t i, const std::string& key) const {
    for (const auto& a : records[i].attrs) {
      if (a.key == key) return lg::ValueText(a.value);
    }
    return "<missing>";
  }
  std::vector<lg::Record> records;
};

sd::Message Msg(std::string id, std::string text, bool transient = false) {
  sd::Message m;
  m.id = sd::MessageID(std::move(id));
  m.role = sd::kRoleUser;
  m.content = {sd::NewTextContent(std::move(text))};
  m.transient = transient;
  return m;
}

sd::ModelRequest Request(std::string id, std::vector<sd::Message> messages) {
  sd::ModelRequest r;
  r.request_id = sd::RequestID(std::move(id));
  r.session_id = sd::SessionID("s1");
  r.cycle_id = sd::CycleID("c1");
  r.model.ref = sd::ModelRef{sd::ProviderID("p"), sd::ModelID("m")};
  r.system = {sd::NewTextContent("You are oru.\nMore")};
  r.messages = std::move(messages);
  return r;
}

struct Fixture {
  base::ManualClock clock{base::TimePoint(std::chrono::hours(1000))};
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  PrefixProbe probe{clock, lg::BaseLogger(capture)};
  base::Context ctx = base::Context::Background();
};

TEST(PrefixProbeTest, BaselineIntactAndChanged) {
  Fixture f;
  f.probe.Observe(f.ctx, Request("r1", {Msg("a", "hello")}));
  ASSERT_EQ(f.capture->records.size(), 1u);
  EXPECT_EQ(f.capture->records[0].message, "prefix baseline");
  EXPECT_EQ(f.capture->records[0].level, lg::Level::kDebug);
  EXPECT_EQ(f.capture->Attr(0, "shared_components"), "2");
  EXPECT_EQ(f.capture->Attr(0, "component"), "context");
  f.probe.ObserveUsage(f.ctx, sd::RequestID("r1"), 100, 1000);  // a baseline is not judged
  EXPECT_EQ(f.capture->records.size(), 1u);

  // Appending keeps the prefix; a new id with the same content too.
  f.probe.Observe(f.ctx, Request("r2", {Msg("other-id", "hello"), Msg("b", "more")}));
  EXPECT_EQ(f.capture->records[1].message, "prefix intact");

  auto changed = Request("r3", {Msg("a", "hello"), Msg("b", "edited")});
  changed.messages[0].content[0].cache_hint = sd::CacheHint("stable");  // not fingerprinted
  f.probe.Observe(f.ctx, changed);
  EXPECT_EQ(f.capture->records[2].message, "prefix changed");
  EXPECT_EQ(f.capture->records[2].level, lg::Level::kInfo);
  EXPECT_EQ(f.capture->Attr(2, "break_index"), "2");
  EXPECT_EQ(f.capture->Attr(2, "break_component"), "msg[1]:b");
  EXPECT_EQ(f.capture->Attr(2, "break_kind"), "history");

  // Shorter than before: breaks at its own length with an empty component.
  f.probe.Observe(f.ctx, Request("r4", {Msg("a", "hello")}));
  EXPECT_EQ(f.capture->Attr(3, "break_index"), "2");
  EXPECT_EQ(f.capture->Attr(3, "break_component"), "");

  // A tool comes first, so adding one breaks at 0.
  auto with_tool = Request("r5", {Msg("a", "hello")});
  sd::ToolDefinition tool;
  tool.name = "read";
  with_tool.tools = {tool};
  f.probe.Observe(f.ctx, with_tool);
  EXPECT_EQ(f.capture->Attr(4, "break_index"), "0");
  EXPECT_EQ(f.capture->Attr(4, "break_kind"), "tool block");
}

TEST(PrefixProbeTest, TransientStopsTheComparison) {
  Fixture f;
  f.probe.Observe(f.ctx, Request("r1", {Msg("a", "x"), Msg("t", "tail", true), Msg("c", "y")}));
  f.probe.Observe(f.ctx, Request("r2", {Msg("a", "x"), Msg("t", "changed", true)}));
  EXPECT_EQ(f.capture->records[1].message, "prefix intact");
}

TEST(PrefixProbeTest, UsageVerdicts) {
  Fixture f;
  f.probe.Observe(f.ctx, Request("r1", {Msg("a", "x")}));
  f.probe.Observe(f.ctx, Request("r2", {Msg("a", "x"), Msg("b", "y")}));
  f.clock.Advance(std::chrono::milliseconds(1500));
  f.probe.ObserveUsage(f.ctx, sd::RequestID("r2"), 600, 1000);
  ASSERT_EQ(f.capture->records.size(), 3u);
  EXPECT_EQ(f.capture->records[2].message, "prefix reuse billed");
  EXPECT_EQ(f.capture->Attr(2, "hit_percent"), "60");
  EXPECT_EQ(f.capture->Attr(2, "model"), "p/m");
  EXPECT_EQ(f.capture->Attr(2, "seconds_since_previous"), "1.5");
  EXPECT_EQ(f.capture->Attr(2, "prefix_changed"), "false");
  f.probe.ObserveUsage(f.ctx, sd::RequestID("r2"), 600, 1000);  // judged once
  EXPECT_EQ(f.capture->records.size(), 3u);

  f.probe.Observe(f.ctx, Request("r3", {Msg("a", "x"), Msg("b", "y"), Msg("c", "z")}));
  f.probe.ObserveUsage(f.ctx, sd::RequestID("r3"), 499, 1000);
  EXPECT_EQ(f.capture->records[4].message, "cache miss on an unchanged prefix");
  EXPECT_EQ(f.capture->records[4].level, lg::Level::kWarn);
  EXPECT_EQ(f.capture->Attr(4, "hit_percent"), "49");

  f.probe.Observe(f.ctx, Request("r4", {Msg("a", "changed")}));
  f.probe.ObserveUsage(f.ctx, sd::RequestID("r4"), 900, 1000);
  EXPECT_EQ(f.capture->records[6].message, "cache miss follows a prefix change");
  f.probe.ObserveUsage(f.ctx, sd::RequestID(""), 1, 1);
  f.probe.ObserveUsage(f.ctx, sd::RequestID("unknown"), 1, 1);
  EXPECT_EQ(f.capture->records.size(), 7u);

  // After two hours a session is forgotten: the next request is a baseline again.
  f.clock.Advance(std::chrono::hours(3));
  f.probe.Observe(f.ctx, Request("r5", {Msg("a", "changed")}));
  f.probe.Observe(f.ctx, Request("r6", {Msg("a", "changed")}));
  EXPECT_EQ(f.capture->records[8].message, "prefix intact");
}

TEST(PrefixProbeTest, ComponentKeys) {
  auto r = Request("r1", {Msg("a", "x")});
  r.system.push_back(sd::NewTextContent("  " + std::string(40, 'k') + "\nrest"));
  r.system.push_back(sd::NewTextContent("   "));
  auto components = BuildPrefixComponents(r);
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[0].key, "system[0]:You are oru.");
  EXPECT_EQ(components[1].key, "system[1]:" + std::string(32, 'k') + "\u2026");
  EXPECT_EQ(components[2].key, "system[2]");
  EXPECT_EQ(components[3].key, "msg[0]:a");
  EXPECT_EQ(components[3].tokens, 1 + 4);
}

}  // namespace
}  // namespace oru::agent::context
