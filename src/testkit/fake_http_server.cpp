#include "testkit/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <variant>

#include <fmt/format.h>

namespace oru::testkit {

using base::HttpResponseWriter;
using base::HttpServerRequest;

SseScript& SseScript::Event(const base::SseEvent& event, base::Duration delay) {
  return Raw(base::FormatSseEvent(event), delay);
}

SseScript& SseScript::Comment(std::string_view text, base::Duration delay) {
  return Raw(base::FormatSseComment(text), delay);
}

SseScript& SseScript::Raw(std::string bytes, base::Duration delay) {
  steps.push_back(Step{delay, std::move(bytes)});
  return *this;
}

SseScript& SseScript::End(StreamEnd how) {
  end = how;
  return *this;
}

namespace {

struct Sequence {
  std::vector<CannedResponse> responses;
  size_t next = 0;
};
using Behavior = std::variant<Sequence, SseScript, base::HttpHandler>;

void Answer(HttpServerRequest& req, HttpResponseWriter& w, const CannedResponse& c) {
  if (c.stall) {
    req.ctx.Wait();
    return;
  }
  if (c.delay > base::Duration::zero() && req.ctx.WaitFor(c.delay)) return;
  w.SetStatus(c.status);
  for (const auto& [name, value] : c.headers.Fields()) w.Headers().Add(name, value);
  if (c.tear_after) {
    w.Headers().Set("Content-Length", std::to_string(c.body.size()));
    (void)w.Write(std::string_view(c.body).substr(0, *c.tear_after));
    (void)w.Flush();
    w.Abort();
    return;
  }
  (void)w.Write(c.body);
}

void Stream(HttpServerRequest& req, HttpResponseWriter& w, const SseScript& s) {
  w.SetStatus(s.status);
  for (const auto& [name, value] : s.headers.Fields()) w.Headers().Add(name, value);
  if (!base::StartSse(w)) return;
  for (const auto& step : s.steps) {
    if (step.delay > base::Duration::zero() && req.ctx.WaitFor(step.delay)) return;
    if (!w.Write(step.bytes) || !w.Flush()) return;
  }
  switch (s.end) {
    case StreamEnd::kFinish: return;
    case StreamEnd::kTear: w.Abort(); return;
    case StreamEnd::kStall: req.ctx.Wait(); return;
  }
}

}  // namespace

struct FakeHttpServer::Impl {
  base::HttpRouter router;
  std::unique_ptr<base::HttpServer> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Behavior>> routes;

  base::Result<void> Set(std::string_view method, std::string_view pattern, Behavior behavior) {
    std::pair<std::string, std::string> key{std::string(method), std::string(pattern)};
    {
      std::lock_guard lk(mu);
      if (auto it = routes.find(key); it != routes.end()) {
        it->second = std::make_shared<Behavior>(std::move(behavior));
        return base::Ok();
      }
    }
    ORU_TRY(router.Handle(
        method, pattern,
        [this, key](HttpServerRequest& req, HttpResponseWriter& w) { Run(key, req, w); }));
    std::lock_guard lk(mu);
    routes[key] = std::make_shared<Behavior>(std::move(behavior));
    return base::Ok();
  }

  void Run(const std::pair<std::string, std::string>& key, HttpServerRequest& req,
           HttpResponseWriter& w) {
    std::shared_ptr<Behavior> b;
    CannedResponse canned;
    {
      std::lock_guard lk(mu);
      b = routes[key];
      if (auto* seq = std::get_if<Sequence>(b.get())) {
        if (seq->responses.empty()) return;
        canned = seq->responses[std::min(seq->next, seq->responses.size() - 1)];
        ++seq->next;
      }
    }
    if (std::holds_alternative<Sequence>(*b)) {
      Answer(req, w, canned);
    } else if (auto* sse = std::get_if<SseScript>(b.get())) {
      Stream(req, w, *sse);
    } else {
      std::get<base::HttpHandler> (*b)(req, w);
    }
  }

  void Record(const HttpServerRequest& req) {
    std::lock_guard lk(mu);
    requests.push_back(
        RecordedRequest{req.method, req.target, req.path, req.raw_query, req.headers, req.body});
    cv.notify_all();
  }
};

FakeHttpServer::FakeHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeHttpServer::~FakeHttpServer() {
  if (impl_->server) (void)impl_->server->Shutdown(base::Duration::zero());
}

base::Result<std::unique_ptr<FakeHttpServer>> FakeHttpServer::Start(
    base::HttpServerOptions options) {
  options.address = "127.0.0.1";
  options.allow_escaped_separators = true;  // the services it stands in for take "%2F"
  auto impl = std::make_shared<Impl>();
  Impl* p = impl.get();
  impl->router.Use(
      [p](HttpServerRequest& req, HttpResponseWriter& w, const base::HttpHandler& next) {
        p->Record(req);
        next(req, w);
      });
  impl->server = ORU_TRY(base::HttpServer::Start(
      std::move(options),
      [p](HttpServerRequest& req, HttpResponseWriter& w) { p->router.Serve(req, w); }));
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(impl)));
}

uint16_t FakeHttpServer::Port() const { return impl_->server->Port(); }
std::string FakeHttpServer::URL() const { return impl_->server->URL(); }
std::string FakeHttpServer::Url(std::string_view path) const { return URL() + std::string(path); }

base::Result<void> FakeHttpServer::On(std::string_view method, std::string_view pattern,
                                      CannedResponse response) {
  return OnSequence(method, pattern, {std::move(response)});
}

base::Result<void> FakeHttpServer::OnSequence(std::string_view method, std::string_view pattern,
                                              std::vector<CannedResponse> responses) {
  return impl_->Set(method, pattern, Sequence{std::move(responses)});
}

base::Result<void> FakeHttpServer::OnSse(std::string_view method, std::string_view pattern,
                                         SseScript script) {
  return impl_->Set(method, pattern, std::move(script));
}

base::Result<void> FakeHttpServer::OnHandler(std::string_view method, std::string_view pattern,
                                             base::HttpHandler handler) {
  if (!handler) return base::Error::New("testkit: no handler");
  return impl_->Set(method, pattern, std::move(handler));
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool FakeHttpServer::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

base::Result<void> FakeHttpServer::Shutdown(base::Duration drain) {
  return impl_->server->Shutdown(drain);
}

// ---- SilentServer

base::Result<std::unique_ptr<SilentServer>> SilentServer::Start() {
  std::unique_ptr<SilentServer> s(new SilentServer());
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Error::New("testkit: socket failed");
  // Inherited by accepted sockets: a peer writing a body fills it quickly.
  int small = 4096;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 64) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error::New("testkit: cannot listen on 127.0.0.1");
  }
  s->port_ = ntohs(addr.sin_port);
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->stop_fd_ < 0) return base::Error::New("testkit: eventfd failed");
  s->thread_ = std::jthread([p = s.get()] { p->Loop(); });
  return s;
}

SilentServer::~SilentServer() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  thread_ = std::jthread();
  for (int fd : conns_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string SilentServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

size_t SilentServer::Accepted() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void SilentServer::Loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
  }
}

}  // namespace oru::testkit
