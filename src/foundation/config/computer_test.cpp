#include "foundation/config/computer.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace oru::foundation::config::computer {
namespace {

Config Decoded(const char* text) {
  Config c;
  auto r = c.UnmarshalYAML(YAML::Load(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return c;
}

TEST(ComputerConfigYaml, PresenceTracksTheFourSwitches) {
  struct Case {
    const char* text;
    Presence want;
    bool named;
  };
  const Case cases[] = {
      {"backend: auto", {}, false},
      {"enabled: false", {.enabled = true}, true},
      {"vision: {enabled: false}", {.vision_enabled = true}, true},
      {"safety: {approval_for_clipboard_write: true}", {.approval_for_clipboard = true}, true},
      {"safety: {approval_for_consequential: false}", {.approval_for_consequential = true}, true},
      {"vision: {coordinate_actions: on}", {}, false},
  };
  for (const auto& tc : cases) {
    Config c = Decoded(tc.text);
    EXPECT_EQ(c.presence, tc.want) << tc.text;
    EXPECT_EQ(c.Named(), tc.named) << tc.text;
  }
}

TEST(ComputerConfigYaml, UnnamedKeysStayZero) {
  Config c = Decoded("vision: {coordinate_actions: off}");
  EXPECT_EQ(c.vision.coordinate_actions, "off");
  EXPECT_EQ(c.helper.timeout_seconds, 0);
  EXPECT_EQ(c.backend, "");
  EXPECT_FALSE(c.safety.approval_for_consequential);
}

TEST(ComputerConfigYaml, WrongKindFailsAndLeavesTargetUnchanged) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.UnmarshalYAML(YAML::Load("enabled: maybe")));
  EXPECT_FALSE(c.UnmarshalYAML(YAML::Load("helper: {timeout_seconds: soon}")));
  EXPECT_EQ(c, DefaultConfig());
}

TEST(ComputerConfigValidate, Table) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* want;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"native_helper", [](Config& c) { c.backend = "native_helper"; }, ""},
      {"Auto", [](Config& c) { c.backend = "Auto"; }, R"(computer: unknown backend "Auto")"},
      {"empty coordinate_actions", [](Config& c) { c.vision.coordinate_actions = ""; },
       R"(computer: policy switch "" must be on/off/ask)"},
      {"bad allow_coordinate_actions", [](Config& c) { c.safety.allow_coordinate_actions = "yes"; },
       R"(computer: policy switch "yes" must be on/off/ask)"},
      {"PNG", [](Config& c) { c.vision.screenshot_format = "PNG"; },
       R"(computer: unsupported screenshot_format "PNG")"},
      {"timeout 0", [](Config& c) { c.helper.timeout_seconds = 0; },
       "computer: helper timeout_seconds must be > 0"},
      {"backend before format",
       [](Config& c) {
         c.backend = "x";
         c.vision.screenshot_format = "jpeg";
       },
       R"(computer: unknown backend "x")"},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    tc.edit(c);
    auto r = c.Validate();
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(ComputerPatch, ApplyWritesPresentMembersOnly) {
  Config base = DefaultConfig();
  base.presence.enabled = true;
  EXPECT_EQ(Patch{}.Apply(base), base);

  Patch p = nlohmann::json::parse(R"({"helper":{"timeout_seconds":0},"backend":""})").get<Patch>();
  Config got = p.Apply(base);
  EXPECT_EQ(got.helper.timeout_seconds, 0);
  EXPECT_EQ(got.backend, "");
  EXPECT_TRUE(got.presence.enabled);
  ASSERT_FALSE(got.Validate());
  EXPECT_EQ(got.Validate().error().Message(), R"(computer: unknown backend "")");
}

TEST(ComputerConfigJson, ExecLeftOutWhenEmpty) {
  nlohmann::json j = DefaultConfig();
  EXPECT_FALSE(j["helper"].contains("exec"));
  Config c = DefaultConfig();
  c.helper.exec = "/opt/helper";
  EXPECT_EQ(nlohmann::json(c).get<Config>(), c);
}

TEST(ComputerConfig, HelperTimeoutSaturates) {
  Config c = DefaultConfig();
  c.helper.timeout_seconds = 10'000'000'000;  // past what nanoseconds hold
  EXPECT_EQ(c.HelperTimeout(), base::Duration::max());
}

}  // namespace
}  // namespace oru::foundation::config::computer
