#include "platform/gist/gist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/fake_github.h"

namespace oru::platform::gist {
namespace {

const base::Context bg = base::Context::Background();

std::unique_ptr<testkit::FakeHttpServer> FakeGitHub(bool omit_url = false) {
  return testkit::StartFakeGitHub({.omit_url = omit_url});
}

TEST(Gist, CreatesAPrivateGist) {
  auto server = FakeGitHub();
  auto client = Client::NewClient(server->URL() + "//", " tok ");
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->Host(), "127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_TRUE((*client)->Configured());
  auto url = (*client)->CreatePrivate(bg, "  session.html ", "<html>\xff</html>");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "https://gist.github.com/aa5a315d61ae9438b18d");
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["description"], "Oru session transcript");
  EXPECT_EQ(body["public"], false);
  EXPECT_TRUE(body["files"].contains("session.html"));
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/vnd.github+json");
}

TEST(Gist, RefusalsAndServiceErrors) {
  auto server = FakeGitHub();
  auto anonymous = *Client::NewClient(server->URL(), "  ");
  EXPECT_FALSE(anonymous->Configured());
  EXPECT_THAT(anonymous->CreatePrivate(bg, "a", "b").error().Message(),
              testing::StartsWith("GitHub token is not configured"));
  auto client = *Client::NewClient(server->URL(), "tok");
  EXPECT_EQ(client->CreatePrivate(bg, "   ", "b").error().Message(), "gist filename is required");
  EXPECT_TRUE(server->Requests().empty());

  auto wrong = *Client::NewClient(server->URL(), "other");
  EXPECT_EQ(wrong->CreatePrivate(bg, "a", "b").error().Message(),
            "github: POST " + server->URL() + "/gists: 401 Bad credentials");

  auto omitting = FakeGitHub(true);
  auto c2 = *Client::NewClient(omitting->URL(), "tok");
  EXPECT_EQ(c2->CreatePrivate(bg, "a", "b").error().Message(),
            "GitHub gist response omitted html_url");
}

TEST(Gist, BaseAddresses) {
  auto pub = *Client::NewClient("", "t");
  EXPECT_EQ(pub->Host(), "api.github.com");
  auto enterprise = *Client::NewClient("https://ghe.example.com:8443/api/v3/", "t");
  EXPECT_EQ(enterprise->Host(), "ghe.example.com:8443");
  // The token never goes out over plain http to another machine.
  EXPECT_THAT(Client::NewClient("http://ghe.example.com/api/v3", "t").error().Message(),
              testing::HasSubstr("use https"));
}

}  // namespace
}  // namespace oru::platform::gist
