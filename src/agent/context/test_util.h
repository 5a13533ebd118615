// Builders of history nodes for this package's tests.
#pragma once

#include <string>
#include <vector>

#include "foundation/standard/session.h"

namespace oru::agent::context::testing {

namespace sd = foundation::standard;

inline sd::Node MakeNode(std::string id, sd::Role role, std::vector<sd::Content> content,
                         std::string turn = "") {
  sd::Node n;
  n.id = sd::NodeID(id);
  n.turn_id = sd::TurnID(turn);
  sd::Message m;
  m.id = sd::MessageID("m-" + id);
  m.role = std::move(role);
  m.content = std::move(content);
  n.message = std::move(m);
  return n;
}

inline sd::Node User(std::string id, std::string text, std::string turn = "") {
  return MakeNode(std::move(id), sd::kRoleUser, {sd::NewTextContent(std::move(text))},
                  std::move(turn));
}

inline sd::Node Assistant(std::string id, std::string text, std::string turn = "") {
  return MakeNode(std::move(id), sd::kRoleAssistant, {sd::NewTextContent(std::move(text))},
                  std::move(turn));
}

inline sd::Content Call(std::string id, std::string name, std::string args = "{}",
                        int index = 0) {
  return sd::NewToolCallContent(std::move(id), std::move(name),
                                base::RawJson::Unchecked(std::move(args)), index);
}

inline sd::Node Calls(std::string id, std::vector<sd::Content> calls, std::string turn = "") {
  return MakeNode(std::move(id), sd::kRoleAssistant, std::move(calls), std::move(turn));
}

inline sd::Content Result(std::string call_id, std::string name, std::string text,
                          bool is_error = false) {
  return sd::NewToolResultContent(std::move(call_id), std::move(name),
                                  {sd::NewTextContent(std::move(text))}, is_error, std::nullopt,
                                  0);
}

inline sd::Node Tool(std::string id, std::string call_id, std::string name, std::string text,
                     std::string turn = "", bool is_error = false) {
  return MakeNode(std::move(id), sd::kRoleTool,
                  {Result(std::move(call_id), std::move(name), std::move(text), is_error)},
                  std::move(turn));
}

}  // namespace oru::agent::context::testing
