// Builders of history nodes for this package's tests.
#pragma once

#include <string>
#include <vector>

#include "agent/context/node_list.h"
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

inline sd::Content Call(std::string id, std::string name, std::string args = "{}", int index = 0) {
  return sd::NewToolCallContent(std::move(id), std::move(name),
                                base::RawJson::Unchecked(std::move(args)), index);
}

inline sd::Node Calls(std::string id, std::vector<sd::Content> calls, std::string turn = "") {
  return MakeNode(std::move(id), sd::kRoleAssistant, std::move(calls), std::move(turn));
}

inline sd::Content Result(std::string call_id, std::string name, std::string text,
                          bool is_error = false) {
  return sd::NewToolResultContent(std::move(call_id), std::move(name),
                                  {sd::NewTextContent(std::move(text))}, is_error, std::nullopt, 0);
}

inline sd::Node Tool(std::string id, std::string call_id, std::string name, std::string text,
                     std::string turn = "", bool is_error = false) {
  return MakeNode(std::move(id), sd::kRoleTool,
                  {Result(std::move(call_id), std::move(name), std::move(text), is_error)},
                  std::move(turn));
}

}  // namespace oru::agent::context::testing

#include <map>
#include <mutex>

#include "agent/context/shake.h"
#include "base/crypto.h"

namespace oru::agent::context::testing {

// Keeps artifacts in memory; can be told to fail.
class FakeArtifactStore : public ArtifactStore {
 public:
  base::Result<sd::ArtifactRef> PutArtifact(const base::Context&, std::string_view name,
                                            std::string_view media_type,
                                            std::string_view data) override {
    std::lock_guard lk(mu_);
    ++puts;
    if (fail) return base::Error::New("disk full");
    sd::ArtifactRef ref;
    ref.id = sd::ArtifactID("art_" + base::Sha256Hex(data).substr(0, 16));
    ref.name = std::string(name);
    ref.media_type = std::string(media_type);
    ref.size = static_cast<int64_t>(data.size());
    names.push_back(std::string(name));
    data_[ref.id.String()] = std::string(data);
    return ref;
  }
  base::Result<std::string> ReadArtifact(const base::Context&, std::string_view id, int64_t,
                                         int64_t) override {
    std::lock_guard lk(mu_);
    auto it = data_.find(std::string(id));
    if (it == data_.end()) return base::Error::New("not found");
    return it->second;
  }
  int puts = 0;
  bool fail = false;
  std::vector<std::string> names;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

// Outlines ".go" files as one symbol per line that starts with "func ".
class FakeSyntax : public syntax::Engine {
 public:
  std::optional<syntax::Outline> OutlineOf(const base::Context&, std::string_view,
                                           std::string_view source, bool) override {
    ++calls;
    syntax::Outline o;
    o.language = "go";
    int64_t line = 0;
    size_t start = 0;
    while (start < source.size()) {
      size_t end = source.find('\n', start);
      if (end == std::string_view::npos) end = source.size();
      ++line;
      std::string_view l = source.substr(start, end - start);
      if (l.starts_with("func "))
        o.symbols.push_back({"function", std::string(l.substr(5)), line, {}});
      start = end + 1;
    }
    return o;
  }
  std::string LanguageOf(std::string_view path) const override {
    return path.ends_with(".go") ? "go" : "";
  }
  int calls = 0;
};

inline std::vector<std::string> Ids(const std::vector<sd::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id.String());
  return out;
}
inline std::vector<std::string> Ids(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->id.String());
  return out;
}

// A text of about that many tokens.
inline std::string Words(int tokens) { return std::string(static_cast<size_t>(tokens) * 7 / 2, 'w'); }

}  // namespace oru::agent::context::testing
