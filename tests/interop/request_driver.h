// What the interop drivers share: the test conversation's pieces, sending requests through
// oru's own client, and printing the last recorded request as JSON for the comparison.
#pragma once

#include <cctype>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "foundation/standard/model_request.h"
#include "testkit/fake_http_server.h"

namespace oru::interop {

namespace standard = foundation::standard;

// A 1x1 red PNG, the image of every conversation.
inline std::string PngBytes() {
  return *base::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/"
      "iZk9HQAAAABJRU5ErkJggg==");
}

inline standard::Message Msg(const standard::Role& role, std::vector<standard::Content> content) {
  standard::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A request for model with one user text.
inline standard::ModelRequest Base(standard::ModelRef ref) {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-interop");
  r.model.ref = std::move(ref);
  r.model.capabilities.reasoning = true;
  r.model.capabilities.image_input = true;
  r.messages = {Msg(standard::kRoleUser, {standard::NewTextContent("hi")})};
  return r;
}

// The conversation every client sends: text and an image; the assistant's reasoning (when the
// service replays it as a block), text and a call to describe; the call's result. The system
// text, the describe tool with this schema and 4096 tokens at most.
inline standard::ModelRequest Conversation(standard::ModelRequest r,
                                           std::optional<standard::Content> reasoning,
                                           standard::Content call, std::string_view schema) {
  r.system = {standard::NewTextContent("You are terse.")};
  std::vector<standard::Content> reply;
  if (reasoning) reply.push_back(std::move(*reasoning));
  reply.push_back(standard::NewTextContent("Let me look closer."));
  const std::string id = call.tool_call->id;
  reply.push_back(std::move(call));
  r.messages = {
      Msg(standard::kRoleUser, {standard::NewTextContent("What is in this picture?"),
                                standard::NewImageContent("image/png", PngBytes(), std::nullopt)}),
      Msg(standard::kRoleAssistant, std::move(reply)),
      Msg(standard::kRoleTool,
          {standard::NewToolResultContent(id, "describe", {standard::NewTextContent("a red pixel")},
                                          false, std::nullopt, 0)}),
  };
  standard::ToolDefinition tool;
  tool.name = "describe";
  tool.description = "Describes the picture";
  tool.parameters = base::RawJson::Unchecked(std::string(schema));
  r.tools = {tool};
  r.max_tokens = 4096;
  return r;
}

inline standard::Content DescribeCall(std::string id) {
  return standard::NewToolCallContent(std::move(id), "describe",
                                      base::RawJson::Unchecked(R"({"detail":"high"})"), 0);
}

inline constexpr std::string_view kDescribeSchema =
    R"({"type":"object","properties":{"detail":{"type":"string"}},"required":["detail"]})";

// Sends each request and reads its stream to the end; false (with a word on stderr) when a
// request fails, which for the fakes means they refused it as the service would.
inline bool SendAll(standard::Provider& provider,
                    const std::vector<standard::ModelRequest>& requests) {
  for (const auto& r : requests) {
    auto s = provider.Stream(base::Context::Background(), r);
    if (!s) {
      std::cerr << "the fake refused the request: " << s.error().Message() << "\n";
      return false;
    }
    std::optional<base::Error> failure;
    (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
      if (err) failure = err;
      return true;
    });
    if (failure) {
      std::cerr << "the fake refused the request: " << failure->Message() << "\n";
      return false;
    }
  }
  return true;
}

// Path, query, headers (names lower-cased) and the parsed body.
inline void PrintRequest(const testkit::RecordedRequest& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : r.headers.Fields()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  std::cout << nlohmann::json{{"path", r.path},
                              {"query", r.raw_query},
                              {"headers", headers},
                              {"body", nlohmann::json::parse(r.body)}}
                   .dump()
            << std::endl;
}

}  // namespace oru::interop
