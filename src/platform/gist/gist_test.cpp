#include "platform/gist/gist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/fake_http_server.h"

namespace oru::platform::gist {
namespace {

const base::Context bg = base::Context::Background();

// Answers POST /gists as the GitHub API does: authentication, the media type, and a body with
// a files object whose entries carry content; refusals in GitHub's error body.
std::unique_ptr<testkit::FakeHttpServer> FakeGitHub(bool omit_url = false) {
  auto server = std::move(*testkit::FakeHttpServer::Start());
  (void)server->OnHandler(
      "POST", "/gists", [omit_url](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
        auto fail = [&](int status, const std::string& message) {
          w.SetStatus(status);
          w.Headers().Set("Content-Type", "application/json");
          (void)w.Write(nlohmann::json{{"message", message},
                                       {"documentation_url", "https://docs.github.com/rest"}}
                            .dump());
        };
        if (req.headers.Get("Authorization") != "Bearer tok") return fail(401, "Bad credentials");
        if (req.headers.Get("User-Agent").empty())
          return fail(403, "Request forbidden by administrative rules.");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("files") || !body["files"].is_object() ||
            body["files"].empty()) {
          return fail(422, "Validation Failed");
        }
        for (const auto& [name, file] : body["files"].items()) {
          if (!file.is_object() || !file.contains("content") || !file["content"].is_string()) {
            return fail(422, "Validation Failed");
          }
        }
        w.SetStatus(201);
        w.Headers().Set("Content-Type", "application/json");
        nlohmann::json answer = {{"id", "aa5a315d61ae9438b18d"},
                                 {"public", body.value("public", true)}};
        if (!omit_url) answer["html_url"] = "https://gist.github.com/aa5a315d61ae9438b18d";
        (void)w.Write(answer.dump());
      });
  return server;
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
