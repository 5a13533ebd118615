#include "model/provider/openai/apiclient/apiclient.h"
#include "model/provider/stream.h"

#include <gtest/gtest.h>

#include "testkit/fake_http_server.h"

namespace oru::model::provider::openai::apiclient {
namespace {

using namespace std::chrono_literals;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::SseScript;
using testkit::StreamEnd;

std::unique_ptr<FakeHttpServer> StartServer() {
  auto s = FakeHttpServer::Start();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

Client NewClient(const FakeHttpServer& server, std::string key = "sk-1") {
  ClientOptions o;
  o.base_url = server.Url("/v1///");
  o.api_key = std::move(key);
  o.stream_idle = 5s;
  return Client(std::move(o));
}

TEST(ClientTest, BaseURLKeepsOneTrailingSlash) {
  ClientOptions o;
  o.base_url = "http://127.0.0.1:1/v1///";
  EXPECT_EQ(Client(o).BaseURL(), "http://127.0.0.1:1/v1/");
  EXPECT_EQ(Client(ClientOptions{}).BaseURL(), kDefaultBaseURL);
}

TEST(ClientTest, RedirectIsNotFollowedSoTheKeyStaysHome) {
  auto home = StartServer();
  auto elsewhere = StartServer();
  CannedResponse moved;
  moved.status = 307;
  moved.headers.Set("Location", elsewhere->Url("/v1/chat/completions"));
  ASSERT_TRUE(home->On("POST", "/v1/chat/completions", moved));
  ASSERT_TRUE(elsewhere->On("POST", "/v1/chat/completions", CannedResponse{.body = "{}"}));

  auto got = NewClient(*home).PostStream(base::Context::Background(), "chat/completions", "{}", {});
  ASSERT_FALSE(got.has_value());
  const APIError* api = AsAPIError(got.error());
  ASSERT_NE(api, nullptr) << got.error().Message();
  EXPECT_EQ(api->status, 307);
  EXPECT_TRUE(elsewhere->Requests().empty());
  ASSERT_EQ(home->Requests().size(), 1u);
  EXPECT_EQ(home->Requests()[0].headers.Get("Authorization"), "Bearer sk-1");
}

TEST(ClientTest, ErrorStatusKeepsStatusBodyAndHeaders) {
  auto server = StartServer();
  CannedResponse r;
  r.status = 429;
  r.headers.Set("Retry-After", "3");
  r.body = "  {\"error\":{\"message\":\"slow down\"}}\n";
  ASSERT_TRUE(server->On("POST", "/v1/responses", r));
  auto got = NewClient(*server).PostStream(base::Context::Background(), "responses", "{}", {});
  ASSERT_FALSE(got.has_value());
  const APIError* api = AsAPIError(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 429);
  EXPECT_EQ(api->headers.Get("Retry-After"), "3");
  EXPECT_EQ(api->body, r.body);
  EXPECT_EQ(api->Error(), "POST \"" + server->Url("/v1/responses") +
                              "\": 429 Too Many Requests {\"error\":{\"message\":\"slow down\"}}");
}

TEST(ClientTest, DoReadsAtMostTheLimit) {
  auto server = StartServer();
  ASSERT_TRUE(server->On("GET", "/v1/big", CannedResponse{.body = std::string(100000, 'x')}));
  auto got = NewClient(*server).Do(base::Context::Background(), "GET", "big", "", "", {}, 10);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->body, std::string(10, 'x'));
}

// Events of a scripted stream, and how the stream ended.
struct Read {
  std::vector<std::string> data;
  std::optional<base::Error> error;
};

Read ReadAll(FakeHttpServer& server, SseScript script) {
  EXPECT_TRUE(server.OnSse("POST", "/v1/s", std::move(script)));
  auto resp = NewClient(server).PostStream(base::Context::Background(), "s", "{}", {});
  EXPECT_TRUE(resp.has_value());
  SseEvents events(*resp->body);
  Read out;
  while (true) {
    auto ev = events.Next();
    if (!ev) {
      out.error = ev.error();
      break;
    }
    if (!*ev) break;
    out.data.push_back((*ev)->data);
  }
  return out;
}

TEST(EventStreamTest, Ends) {
  struct Case {
    const char* name;
    std::string bytes;
    StreamEnd end;
    std::vector<std::string> want;
    bool torn;
  } cases[] = {
      {"clean end", "data: a\n\ndata: b\n\n", StreamEnd::kFinish, {"a", "b"}, false},
      {"last event without blank line",
       "data: a\n\ndata: b\n",
       StreamEnd::kFinish,
       {"a", "b"},
       false},
      {"cut inside a line", "data: a\n\ndata: {\"x", StreamEnd::kFinish, {"a"}, true},
      {"connection torn", "data: a\n\n", StreamEnd::kTear, {"a"}, false},
  };
  for (const auto& c : cases) {
    auto server = StartServer();
    SseScript s;
    s.Raw(c.bytes).End(c.end);
    Read got = ReadAll(*server, s);
    EXPECT_EQ(got.data, c.want) << c.name;
    if (c.end == StreamEnd::kTear) {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_NE(transport::AsNetworkError(*got.error), nullptr) << got.error->Message();
    } else if (c.torn) {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_TRUE(got.error->Is(transport::ErrEOF())) << c.name;
    } else {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error->Message();
    }
  }
}

TEST(FormTest, FieldsAndFiles) {
  Form f = BuildForm(
      {{.name = "model", .data = "whisper-1"},
       {.name = "file", .file_name = "a\"b.wav", .content_type = "audio/wav", .data = "RIFF"}});
  std::string boundary = f.content_type.substr(f.content_type.find("boundary=") + 9);
  ASSERT_EQ(f.content_type, "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(f.body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"a\\\"b.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n--" +
                boundary + "--\r\n");
}

}  // namespace
}  // namespace oru::model::provider::openai::apiclient
