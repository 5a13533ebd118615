#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "foundation/log/panic.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {

namespace {

// Bytes the transfer may run ahead of the consumer before it waits.
constexpr size_t kMaxQueuedBytes = 1u << 20;

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  size_t front_offset = 0;
  size_t queued = 0;
  bool head_done = false;
  base::HttpResponse head;
  bool finished = false;
  std::optional<base::Error> end;  // ErrEOF or the failure, once finished
  bool closed = false;
};

// Failures of the exchange are network errors, unless the caller or a Close ended it.
base::Error Mark(const base::Error& err, const base::Context& ctx) {
  if (ctx.Done() || err.Is(base::ErrHttpTooLarge())) return err;
  return err.WithPayload(NetworkError{err.Is(base::ErrHttpTimeout()), true});
}

class httpBody final : public ReadCloser {
 public:
  httpBody(std::shared_ptr<Shared> shared, base::Canceler cancel, std::thread transfer)
      : shared_(std::move(shared)), cancel_(std::move(cancel)), transfer_(std::move(transfer)) {}

  ~httpBody() override {
    (void)Close();
    if (transfer_.joinable()) transfer_.join();
  }

  base::Result<size_t> Read(std::span<char> dst) override {
    if (dst.empty()) return size_t{0};
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] {
      return shared_->closed || !shared_->chunks.empty() || shared_->finished;
    });
    if (shared_->closed) return ErrClosedPipe();
    if (!shared_->chunks.empty()) {
      const std::string& front = shared_->chunks.front();
      size_t n = std::min(dst.size(), front.size() - shared_->front_offset);
      std::memcpy(dst.data(), front.data() + shared_->front_offset, n);
      shared_->front_offset += n;
      if (shared_->front_offset == front.size()) {
        shared_->queued -= front.size();
        shared_->chunks.pop_front();
        shared_->front_offset = 0;
        shared_->cv.notify_all();
      }
      return n;
    }
    return *shared_->end;
  }

  base::Result<void> Close() override {
    {
      std::lock_guard lk(shared_->mu);
      shared_->closed = true;
      shared_->cv.notify_all();
    }
    cancel_();
    return base::Ok();
  }

 private:
  std::shared_ptr<Shared> shared_;
  base::Canceler cancel_;
  std::thread transfer_;
};

}  // namespace

base::Result<StreamingResponse> OpenStream(const base::Context& ctx,
                                           std::shared_ptr<base::HttpClient> client,
                                           base::HttpRequest req) {
  if (!req.connect_timeout) req.connect_timeout = kConnectTimeout;
  if (!req.idle_timeout) req.idle_timeout = base::Duration::zero();
  auto shared = std::make_shared<Shared>();
  auto [tctx, cancel] = base::WithCancel(ctx);
  std::thread transfer([shared, tctx, client = std::move(client), req = std::move(req)] {
    base::HttpStreamCallbacks cbs;
    cbs.on_head = [&](const base::HttpResponse& head) -> base::Result<void> {
      std::lock_guard lk(shared->mu);
      shared->head = head;
      shared->head_done = true;
      shared->cv.notify_all();
      return base::Ok();
    };
    cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
      std::unique_lock lk(shared->mu);
      shared->cv.wait(lk, [&] { return shared->closed || shared->queued < kMaxQueuedBytes; });
      if (shared->closed) return base::ErrHttpStopped();
      shared->chunks.emplace_back(chunk);
      shared->queued += chunk.size();
      shared->cv.notify_all();
      return base::Ok();
    };
    std::optional<base::Error> end;
    try {
      auto r = client->Stream(tctx, req, cbs);
      end = r ? ErrEOF() : Mark(r.error(), tctx);
    } catch (...) {
      foundation::log::RecoverPanic({}, "transport");
      end = base::Error::New("transport: transfer failed");
    }
    std::lock_guard lk(shared->mu);
    shared->finished = true;
    shared->end = std::move(end);
    shared->cv.notify_all();
  });

  StreamingResponse resp;
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->head_done || shared->finished; });
    if (shared->head_done) {
      resp.status = shared->head.status;
      resp.headers = shared->head.headers;
      resp.url = shared->head.url;
    }
  }
  if (resp.status == 0) {
    transfer.join();
    return *shared->end;
  }
  resp.body = std::make_unique<httpBody>(shared, cancel, std::move(transfer));
  return resp;
}

}  // namespace oru::model::provider::transport
