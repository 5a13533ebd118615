#include "cmd/manage/manage.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"

namespace oru::cmd::manage {
namespace {

using testing::HasSubstr;

struct Run {
  int code;
  std::string out, err;
};

Run UpdateCheck(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Handlers h;
  Register(h);
  args.insert(args.begin(), "update-check");
  int code = cli::RunCLIWithIO(base::Context::Background(), args, &in, &out, &err, h);
  return {code, out.str(), err.str()};
}

TEST(UpdateCheck, DisabledOutdatedAndUnavailable) {
  testkit::EnvGuard env;
  env.Set("ORU_NO_UPDATE_CHECK", "1");
  auto disabled = UpdateCheck({});
  EXPECT_EQ(disabled.code, 0);
  EXPECT_EQ(disabled.out, "Update check disabled by ORU_NO_UPDATE_CHECK.\n");
  auto disabled_json = UpdateCheck({"--format", "json"});
  auto j = nlohmann::json::parse(disabled_json.out);
  EXPECT_EQ(j["status"], "disabled");
  EXPECT_EQ(j["reason"], "ORU_NO_UPDATE_CHECK is set");
  EXPECT_FALSE(j.contains("latest_version"));
  env.Unset("ORU_NO_UPDATE_CHECK");

  auto server = std::move(*testkit::FakeHttpServer::Start());
  ASSERT_TRUE(
      server->On("GET", "/repos/halvorn/oru/releases/latest",
                 {.status = 200,
                  .body = R"({"tag_name":"v999.0.0","html_url":"https://example.com/r/999",)"
                          R"("body":"notes","published_at":"2026-01-02T03:04:05Z"})"}));
  env.Set("ORU_UPDATE_RELEASES_URL", server->Url("/repos/halvorn/oru/releases/latest"));
  auto outdated = UpdateCheck({"--verbose"});
  EXPECT_EQ(outdated.code, 0) << outdated.err;
  EXPECT_THAT(outdated.out,
              testing::StartsWith("A newer Oru release is available: 999.0.0 (running "));
  EXPECT_THAT(outdated.out, HasSubstr("Release page: https://example.com/r/999\n"));
  EXPECT_THAT(outdated.err,
              testing::StartsWith("checking " + server->Url("/repos/halvorn/oru/releases/latest") +
                                  " for releases newer than "));
  EXPECT_THAT(outdated.err, HasSubstr("\nchecked "));

  env.Set("ORU_UPDATE_RELEASES_URL", "http://127.0.0.1:1/none");
  auto down = UpdateCheck({});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.err, testing::StartsWith("Update check unavailable: "));
  auto down_json = UpdateCheck({"--format", "json"});
  EXPECT_EQ(down_json.code, 1);
  EXPECT_EQ(nlohmann::json::parse(down_json.out)["status"], "unavailable");
}

}  // namespace
}  // namespace oru::cmd::manage

namespace oru::cmd::manage {
namespace {

Run Oru(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Handlers h;
  Register(h);
  int code = cli::RunCLIWithIO(base::Context::Background(), args, &in, &out, &err, h);
  return {code, out.str(), err.str()};
}

TEST(Platforms, HeadingsFiltersAndJSON) {
  auto all = Oru({"providers", "platforms"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(all.out, testing::StartsWith("所有平台适配信息："));
  EXPECT_THAT(all.out, HasSubstr("  文档   "));
  EXPECT_THAT(all.out, testing::Not(HasSubstr("  鉴权   ")));

  auto adapted = Oru({"providers", "platforms", "--adapted", "--detail"});
  EXPECT_THAT(adapted.out, testing::StartsWith("有专用适配的平台："));
  EXPECT_THAT(adapted.out, HasSubstr("  鉴权   "));
  EXPECT_THAT(adapted.out, HasSubstr("  兼容   developer="));

  auto query = Oru({"providers", "platforms", "--adapted", "zzz-no-such-platform"});
  EXPECT_EQ(query.out, "匹配 \"zzz-no-such-platform\" 的平台：0 个\n\n");

  auto json1 = Oru({"providers", "platforms", "--format-json"});
  auto json2 = Oru({"providers", "--format", "json", "platforms"});
  EXPECT_EQ(json1.out, json2.out);
  auto parsed = nlohmann::json::parse(json1.out);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_FALSE(parsed.empty());
}

TEST(Platforms, PatchPaths) {
  EXPECT_EQ(patchPaths({}), "-");
  model::provider::platform::Patch a{"thinking.type", base::RawJson::Unchecked("\"enabled\"")};
  model::provider::platform::Patch b{"enable", base::RawJson::Unchecked("true")};
  EXPECT_EQ(patchPaths({a, b}), "thinking.type=enabled enable=true");
}

}  // namespace
}  // namespace oru::cmd::manage
