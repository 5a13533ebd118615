#include <atomic>

#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {

namespace {

// Failures of the exchange are network errors, unless the caller or a Close ended it.
base::Error Mark(const base::Error& err, const base::Context& ctx) {
  if (ctx.Done() || err.Is(base::ErrHttpTooLarge())) return err;
  return err.WithPayload(NetworkError{err.Is(base::ErrHttpTimeout()), true});
}

// The HTTP body as a ReadCloser: the reader's Read advances the transfer itself.
class httpBody final : public ReadCloser {
 public:
  httpBody(std::shared_ptr<base::HttpClient> client, base::HttpBody body, base::Context ctx)
      : client_(std::move(client)), body_(std::move(body)), ctx_(std::move(ctx)) {}

  base::Result<size_t> Read(std::span<char> dst) override {
    if (dst.empty()) return size_t{0};
    if (closed_) return ErrClosedPipe();
    auto n = body_.Read(dst);
    if (n && *n > 0) return n;
    if (closed_) return ErrClosedPipe();
    if (n) return ErrEOF();
    return Mark(n.error(), ctx_);
  }

  base::Result<void> Close() override {
    closed_ = true;
    body_.Close();
    return base::Ok();
  }

 private:
  std::shared_ptr<base::HttpClient> client_;  // outlives the body's transfer
  base::HttpBody body_;
  base::Context ctx_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<StreamingResponse> OpenStream(const base::Context& ctx,
                                           std::shared_ptr<base::HttpClient> client,
                                           base::HttpRequest req) {
  if (!req.connect_timeout) req.connect_timeout = kConnectTimeout;
  if (!req.idle_timeout) req.idle_timeout = base::Duration::zero();
  auto opened = client->Open(ctx, std::move(req));
  if (!opened) return Mark(opened.error(), ctx);
  StreamingResponse resp;
  resp.status = opened->status;
  resp.headers = std::move(opened->headers);
  resp.url = std::move(opened->url);
  resp.body = std::make_unique<httpBody>(std::move(client), std::move(opened->body), ctx);
  return resp;
}

}  // namespace oru::model::provider::transport
