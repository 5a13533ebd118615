// A local stand-in for the GitHub REST API's gist creation. POST /gists is answered as GitHub
// answers it: the bearer token and a user agent are required, the body needs a files object
// whose entries carry content, and refusals come in GitHub's error body.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "testkit/fake_http_server.h"

namespace oru::testkit {

struct FakeGitHubOptions {
  std::string token = "tok";
  // Answer without html_url, as a broken proxy might.
  bool omit_url = false;
  // Runs for each accepted request before the answer goes out.
  std::function<void(const base::HttpServerRequest&)> on_create;
};

inline constexpr std::string_view kFakeGistURL = "https://gist.github.com/aa5a315d61ae9438b18d";

std::unique_ptr<FakeHttpServer> StartFakeGitHub(FakeGitHubOptions options = {});

}  // namespace oru::testkit
