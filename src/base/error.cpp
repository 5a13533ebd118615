#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace oru::base {

struct Error::Node {
  std::string message;
  std::vector<std::shared_ptr<const Node>> causes;
  std::type_index payload_type = std::type_index(typeid(void));
  std::shared_ptr<const void> payload;
};

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Formatted(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  for (auto& c : causes) {
    if (c.node_) n->causes.push_back(std::move(c.node_));
  }
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errors) {
    if (!e.node_) continue;
    if (!n->message.empty()) n->message += '\n';
    n->message += e.node_->message;
    n->causes.push_back(e.node_);
  }
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view step) const {
  std::string msg;
  msg.reserve(step.size() + 2 + Message().size());
  msg.append(step).append(": ").append(Message());
  return WrapAs(std::move(msg));
}

Error Error::WrapAs(std::string message) const {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (node_) n->causes.push_back(node_);
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

namespace {
template <typename F>
const Error::Node* Walk(const Error::Node* n, const F& pred) {
  if (n == nullptr) return nullptr;
  if (pred(n)) return n;
  for (const auto& c : n->causes) {
    if (const auto* hit = Walk(c.get(), pred)) return hit;
  }
  return nullptr;
}
}  // namespace

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  const Node* t = target.node_.get();
  return Walk(node_.get(), [t](const Node* n) { return n == t; }) != nullptr;
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& c : node_->causes) out.push_back(Error(c));
  }
  return out;
}

Error Error::AttachPayload(std::type_index type, std::shared_ptr<const void> payload) const {
  auto n = std::make_shared<Node>();
  n->message = Message();
  if (node_) n->causes.push_back(node_);
  n->payload_type = type;
  n->payload = std::move(payload);
  return Error(std::move(n));
}

const void* Error::FindPayload(std::type_index type) const {
  const Node* hit =
      Walk(node_.get(), [type](const Node* n) { return n->payload && n->payload_type == type; });
  return hit ? hit->payload.get() : nullptr;
}

namespace detail {

void MustFailed(const Error& error, const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: ORU_MUST(%s) failed: %s\n", file, line, expr,
               error.Message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace oru::base
