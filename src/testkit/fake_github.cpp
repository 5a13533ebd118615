#include "testkit/fake_github.h"

#include <nlohmann/json.hpp>

namespace oru::testkit {

std::unique_ptr<FakeHttpServer> StartFakeGitHub(FakeGitHubOptions o) {
  auto started = FakeHttpServer::Start();
  if (!started) return nullptr;
  auto server = std::move(*started);
  (void)server->OnHandler(
      "POST", "/gists", [o](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
        auto fail = [&](int status, const std::string& message) {
          w.SetStatus(status);
          w.Headers().Set("Content-Type", "application/json");
          (void)w.Write(nlohmann::json{{"message", message},
                                       {"documentation_url", "https://docs.github.com/rest"}}
                            .dump());
        };
        if (req.headers.Get("Authorization") != "Bearer " + o.token) {
          return fail(401, "Bad credentials");
        }
        if (req.headers.Get("User-Agent").empty()) {
          return fail(403, "Request forbidden by administrative rules.");
        }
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
        if (o.on_create) o.on_create(req);
        w.SetStatus(201);
        w.Headers().Set("Content-Type", "application/json");
        nlohmann::json answer = {{"id", "aa5a315d61ae9438b18d"},
                                 {"public", body.value("public", true)}};
        if (!o.omit_url) answer["html_url"] = std::string(kFakeGistURL);
        (void)w.Write(answer.dump());
      });
  return server;
}

}  // namespace oru::testkit
