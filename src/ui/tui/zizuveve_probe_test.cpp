#include "ui/tui/zizuveve_probe.h"

#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

class FakeProbe : public SettingsService, public ZizuVeveProbeService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
  base::Result<ZizuVeveProbe> ProbeZizuVeve(const base::Context&) override { return answer; }
  base::Result<ZizuVeveProbe> answer = ZizuVeveProbe{};
};

TEST(ZizuVeveProbeTest, EveryAnswerIsASystemLineAndNoError) {
  ModelFixture f;
  auto feed = [&] {
    for (const auto& m : testing::Run(f.m->ProbeZizuVeve())) f.m->Update(m);
    EXPECT_FALSE(f.m->last_error);
    EXPECT_EQ(f.m->timeline.blocks.back().type, "system");
    return f.m->timeline.blocks.back().content;
  };
  EXPECT_EQ(feed(), "✗ ZizuVeve connection failed: ZizuVeve probe service is unavailable");

  FakeProbe probe;
  f.m->settings = &probe;
  probe.answer = ZizuVeveProbe{"jev-2", {"jev-1", "jev-2"}};
  EXPECT_EQ(feed(), "✓ ZizuVeve connection ok: 2 models, default jev-2");
  probe.answer = ZizuVeveProbe{"jev-latest", {}};
  EXPECT_EQ(feed(),
            "✓ ZizuVeve connection ok: the endpoint reported no models, default jev-latest");
  probe.answer = base::Error::New("zizuveve: list models: HTTP 401: bad key");
  EXPECT_EQ(feed(), "✗ ZizuVeve connection failed: zizuveve: list models: HTTP 401: bad key");
}

}  // namespace
}  // namespace oru::ui::tui
