#include "base/http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/url.h"

namespace oru::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

const Error& ErrClientGone() {
  static const Error e = Error::Sentinel("http: client went away");
  return e;
}

// One I/O operation a handler thread waits for. The I/O side always completes it: socket
// operations carry deadlines and a closed socket fails them at once.
struct IoWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;

  void Complete(beast::error_code e) {
    std::lock_guard lk(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  beast::error_code Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return ec;
  }
};

// Handler threads: grows up to max when every thread is busy, so blocking handlers (streams,
// WebSockets) do not starve the others. At most max_queued requests wait for a thread.
class WorkerPool {
 public:
  WorkerPool(size_t max, size_t max_queued) : max_(max == 0 ? 1 : max), max_queued_(max_queued) {}
  ~WorkerPool() { Close(); }

  // False when every thread is busy and the queue is full.
  bool Submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (queue_.size() >= idle_ + (max_ - threads_.size()) + max_queued_) return false;
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Runs what is queued, then joins every thread.
  void Close() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
      threads = std::move(threads_);
    }
    threads.clear();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a request target into raw path and query, decodes the path. Refuses bad escapes, NUL,
// escaped "/" or "\\" unless allowed, and "." or ".." segments of the decoded path (split at
// both separators), so no handler sees a path that climbs.
bool ParseTarget(std::string_view target, bool allow_escaped_separators, std::string& raw_path,
                 std::string& path, std::string& raw_query) {
  // The absolute form ("GET http://host/path") carries the same path and query.
  std::string origin_form;
  if (!target.starts_with("/")) {
    auto u = Url::Parse(target);
    if (!u || !u->HasAuthority()) return false;
    origin_form = u->Path().empty() ? "/" : u->Path();
    if (u->RawQuery()) origin_form += "?" + *u->RawQuery();
    target = origin_form;
  }
  if (!target.starts_with("/")) return false;
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path.clear();
  for (size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c == '%') {
      if (i + 2 >= raw_path.size() || HexDigit(raw_path[i + 1]) < 0 ||
          HexDigit(raw_path[i + 2]) < 0) {
        return false;
      }
      c = static_cast<char>(HexDigit(raw_path[i + 1]) * 16 + HexDigit(raw_path[i + 2]));
      i += 2;
      if (c == '\0') return false;
      if ((c == '/' || c == '\\') && !allow_escaped_separators) return false;
    }
    path.push_back(c);
  }
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string StatusLine(int status) {
  std::string_view reason = SV(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason == "<unknown-status>") reason = "";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

std::optional<std::string> HeaderBlock(int status, const HttpHeaders& headers) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : headers.Fields()) {
    if (!ValidHttpToken(name) || !ValidHttpHeaderValue(value)) return std::nullopt;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()).append(data).append("\r\n");
}

std::string PlainResponse(int status, std::string_view text) {
  return StatusLine(status) +
         fmt::format(
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
             "Connection: close\r\n\r\n{}",
             text.size(), text);
}

void ReportCrash(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "oru: unexpected exception in %.*s: %.*s\n", static_cast<int>(where.size()),
               where.data(), static_cast<int>(what.size()), what.data());
}

class Conn;

}  // namespace

const Error& ErrWebSocketClosed() {
  static const Error e = Error::Sentinel("http: websocket closed");
  return e;
}

struct HttpServer::Impl {
  // Declared first so it is destroyed last: sockets and handlers refer to it.
  net::io_context io{1};
  HttpServerOptions opts;
  HttpHandler handler;
  tcp::acceptor acceptor{io};
  net::steady_timer accept_retry{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::jthread io_thread;
  WorkerPool pool;
  Context base_ctx = Context::Background();
  Canceler base_cancel;
  uint16_t port = 0;
  std::atomic<bool> shutting_down{false};

  // Requests being read, handled or answered; shut-down drains them.
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
  bool io_done = false;

  std::mutex shutdown_mu;
  bool stopped = false;

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
  size_t body_bytes_in_flight = 0;
  std::vector<std::weak_ptr<WebSocketConn::Impl>> sockets;

  Impl(HttpServerOptions o, HttpHandler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        pool(opts.max_handler_threads, opts.max_queued_requests) {
    std::tie(base_ctx, base_cancel) = WithCancel(Context::Background());
  }

  void SetActive(bool on) {
    std::lock_guard lk(mu);
    if (on) {
      ++active;
    } else if (active > 0) {
      --active;
    }
    cv.notify_all();
  }

  void Accept();
  void RunIo();
  Result<void> Shutdown(Duration drain);
};

struct WebSocketConn::Impl : std::enable_shared_from_this<WebSocketConn::Impl> {
  HttpServer::Impl* srv;
  WebSocketOptions opts;
  Duration write_timeout;
  std::optional<websocket::stream<beast::tcp_stream>> ws;  // I/O thread only
  net::steady_timer timer;
  beast::flat_buffer rbuf;

  std::mutex mu;  // the fields below
  std::condition_variable cv;
  bool finished = false;  // the handler returned: no more operations
  bool read_pending = false;
  std::optional<WebSocketMessage> message;
  std::optional<Error> read_error;

  std::mutex write_mu;  // one write-side operation at a time

  Impl(HttpServer::Impl* s, WebSocketOptions o, Duration wt)
      : srv(s), opts(o), write_timeout(wt), timer(s->io) {}

  Error Closed() {
    WebSocketCloseStatus st;
    if (ws) {
      st.code = ws->reason().code;
      st.reason = std::string(ws->reason().reason.c_str());
    }
    if (st.code == 0) return ErrWebSocketClosed();
    return ErrWebSocketClosed()
        .WrapAs(fmt::format("http: websocket closed by the peer ({} {})", st.code, st.reason))
        .WithPayload(st);
  }

  void StartRead() {
    if (!ws || !ws->is_open()) {
      std::lock_guard lk(mu);
      read_pending = false;
      read_error = ErrWebSocketClosed();
      cv.notify_all();
      return;
    }
    ws->async_read(rbuf, [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lk(self->mu);
      self->read_pending = false;
      if (ec == websocket::error::closed) {
        self->read_error = self->Closed();
      } else if (ec) {
        self->read_error = ErrWebSocketClosed().WrapAs("http: websocket read: " + ec.message());
      } else {
        self->message =
            WebSocketMessage{!self->ws->got_text(), beast::buffers_to_string(self->rbuf.data())};
        self->rbuf.consume(self->rbuf.size());
      }
      self->cv.notify_all();
    });
  }

  enum class Op { kWrite, kPing, kClose };

  // Runs one write-side operation on the I/O thread under the write deadline.
  Result<void> Run(Op op, std::string data, bool binary, int code) {
    std::lock_guard wl(write_mu);
    {
      std::lock_guard lk(mu);
      if (finished) return ErrWebSocketClosed();
    }
    auto wait = std::make_shared<IoWait>();
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(srv->io, [self = shared_from_this(), wait, buf, op, binary, code] {
      if (!self->ws || !self->ws->is_open()) {
        wait->Complete(websocket::error::closed);
        return;
      }
      auto done = std::make_shared<bool>(false);
      self->timer.expires_after(self->write_timeout);
      self->timer.async_wait([self, done](beast::error_code ec) {
        if (ec || *done) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws).socket().close(ignored);
      });
      auto complete = [self, wait, buf, done](beast::error_code ec, size_t = 0) {
        *done = true;
        self->timer.cancel();
        wait->Complete(ec);
      };
      switch (op) {
        case Op::kWrite:
          self->ws->binary(binary);
          self->ws->async_write(net::buffer(*buf), complete);
          break;
        case Op::kPing: {
          // (static_string's assign(ptr, n) drops the text in this Boost; the constructor works.)
          websocket::ping_data payload(buf->data(), std::min<size_t>(buf->size(), 125));
          self->ws->async_ping(payload, [complete](beast::error_code ec) { complete(ec); });
          break;
        }
        case Op::kClose: {
          websocket::close_reason reason;
          reason.code = static_cast<uint16_t>(code);
          reason.reason = websocket::reason_string(buf->data(), std::min<size_t>(buf->size(), 123));
          self->ws->async_close(reason, [complete](beast::error_code ec) { complete(ec); });
          break;
        }
      }
    });
    beast::error_code ec = wait->Wait();
    if (!ec) return Ok();
    if (ec == websocket::error::closed) return ErrWebSocketClosed();
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return ErrWebSocketClosed().WrapAs("http: websocket write: deadline exceeded");
    }
    return ErrWebSocketClosed().WrapAs("http: websocket write: " + ec.message());
  }
};

struct HttpResponseWriter::Impl {
  std::shared_ptr<Conn> conn;
  HttpServerRequest req;
  Canceler cancel;
  bool head = false;
  bool keep_alive = true;

  mutable std::mutex mu;
  int status = 200;
  HttpHeaders headers;
  std::string buf;  // body not yet sent
  bool started = false;
  bool chunked = false;
  bool aborted = false;
  bool hijacked = false;
  std::optional<Error> failed;
  Duration write_timeout;
  std::shared_ptr<WebSocketConn::Impl> ws;
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl* srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {}

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    stream_.socket().non_blocking(true, ec);
    stream_.socket().set_option(tcp::no_delay(true), ec);  // streamed events go out at once
    WaitForRequest();
  }

  bool Idle() const { return idle_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    monitoring_ = false;
    beast::error_code ec;
    if (ws_) {
      ws_->timer.cancel();
      if (ws_->ws) {
        auto& s = beast::get_lowest_layer(*ws_->ws).socket();
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
      }
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.close();
    }
    SetActive(false);
    ReleaseBody();
    srv_->conns.erase(shared_from_this());
  }

  // From a handler thread: writes and waits; the write deadline bounds the wait.
  beast::error_code WriteFromHandler(std::string data, Duration timeout) {
    auto wait = std::make_shared<IoWait>();
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(srv_->io, [self = shared_from_this(), wait, buf, timeout] {
      if (self->closed_) {
        wait->Complete(net::error::not_connected);
        return;
      }
      self->stream_.expires_after(timeout);
      net::async_write(self->stream_, net::buffer(*buf),
                       [self, wait, buf](beast::error_code ec, size_t) {
                         if (ec) self->Close();
                         wait->Complete(ec);
                       });
    });
    return wait->Wait();
  }

  // From a handler thread.
  Result<std::shared_ptr<WebSocketConn::Impl>> AcceptWebSocket(const WebSocketOptions& options,
                                                               Duration write_timeout) {
    auto ws = std::make_shared<WebSocketConn::Impl>(srv_, options, write_timeout);
    auto wait = std::make_shared<IoWait>();
    net::post(srv_->io, [self = shared_from_this(), ws, wait] {
      if (self->closed_) {
        wait->Complete(net::error::not_connected);
        return;
      }
      self->StopMonitor();
      self->ws_ = ws;
      self->srv_->sockets.push_back(ws);
      ws->ws.emplace(std::move(self->stream_));
      beast::get_lowest_layer(*ws->ws).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = ws->write_timeout;
      if (ws->opts.idle_timeout > Duration::zero()) {
        t.idle_timeout =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(ws->opts.idle_timeout);
        t.keep_alive_pings = true;
      } else {
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
      }
      ws->ws->set_option(t);
      ws->ws->read_message_max(ws->opts.max_message_bytes);
      ws->ws->async_accept(self->request_, [wait](beast::error_code ec) { wait->Complete(ec); });
    });
    beast::error_code ec = wait->Wait();
    if (ec) return Error::New("http: websocket handshake: " + ec.message());
    return ws;
  }

  // I/O thread, after the handler returned.
  void Finish(const std::shared_ptr<HttpResponseWriter::Impl>& ex) {
    StopMonitor();
    ReleaseBody();
    if (ex->hijacked) return FinishWebSocket(ex);
    if (closed_ || ex->aborted || ex->failed) return Close();
    bool keep = ex->keep_alive && !srv_->shutting_down;
    std::string out;
    {
      std::lock_guard lk(ex->mu);
      if (!ex->started) {
        HttpHeaders& h = ex->headers;
        if (!keep) h.Set("Connection", "close");
        if (BodyAllowed(ex->status)) {
          if (!ex->head || !h.Has("Content-Length"))
            h.Set("Content-Length", std::to_string(ex->buf.size()));
        } else {
          h.Del("Content-Length");
          h.Del("Transfer-Encoding");
        }
        std::optional<std::string> block = HeaderBlock(ex->status, h);
        if (!block) {
          out = PlainResponse(500, "invalid response header\n");
          keep = false;
        } else {
          out = std::move(*block);
          if (!ex->head && BodyAllowed(ex->status)) out += ex->buf;
        }
      } else {
        if (!ex->buf.empty() && !ex->head && BodyAllowed(ex->status)) {
          out = ex->chunked ? Chunk(ex->buf) : ex->buf;
        }
        if (ex->chunked) out += "0\r\n\r\n";
        keep = keep && ex->keep_alive;
      }
    }
    auto data = std::make_shared<std::string>(std::move(out));
    stream_.expires_after(srv_->opts.write_timeout);
    net::async_write(stream_, net::buffer(*data),
                     [self = shared_from_this(), data, keep](beast::error_code ec, size_t) {
                       if (ec || !keep) return self->Close();
                       self->SetActive(false);
                       self->WaitForRequest();
                     });
  }

 private:
  bool ReserveBody(size_t n) {
    if (n == 0) return true;
    if (srv_->body_bytes_in_flight + n > srv_->opts.max_body_bytes_in_flight) return false;
    srv_->body_bytes_in_flight += n;
    reserved_ += n;
    return true;
  }

  void ReleaseBody() {
    srv_->body_bytes_in_flight -= reserved_;
    reserved_ = 0;
  }

  void SetActive(bool on) {
    if (counted_ == on) return;
    counted_ = on;
    srv_->SetActive(on);
  }

  void WaitForRequest() {
    if (closed_) return;
    if (srv_->shutting_down) return Close();
    if (buf_.size() > 0) return ReadHeader();
    idle_ = true;
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_ = false;
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    SetActive(true);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    stream_.expires_after(srv_->opts.header_timeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto len = parser_->content_length();
    if (len && *len > srv_->opts.max_body_bytes) return Reject(413, "request body too large\n");
    if (!ReserveBody(len ? *len : parser_->chunked() ? srv_->opts.max_body_bytes : 0)) {
      return Reject(503, "server busy\n");
    }
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    stream_.expires_after(srv_->opts.read_timeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reject(413, "request body too large\n");
    if (ec == http::error::header_limit) return Reject(431, "request header fields too large\n");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return Close();
    }
    Reject(400, "bad request\n");
  }

  // Answers and closes without reading the rest of the request. The socket lingers, reading
  // what the client still sends, so the answer is not lost to a reset.
  void Reject(int status, std::string_view text) {
    auto data = std::make_shared<std::string>(PlainResponse(status, text));
    stream_.expires_after(srv_->opts.write_timeout);
    net::async_write(stream_, net::buffer(*data),
                     [self = shared_from_this(), data](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       beast::error_code ignored;
                       self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->stream_.expires_after(std::chrono::seconds(2));
                       self->Drain(0);
                     });
  }

  void Drain(size_t drained) {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch, drained](
                                                       beast::error_code ec, size_t n) {
      if (ec || drained + n > (64u << 20)) return self->Close();
      self->Drain(drained + n);
    });
  }

  void OnRequest() {
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    auto ex = std::make_shared<HttpResponseWriter::Impl>();
    ex->conn = shared_from_this();
    HttpServerRequest& r = ex->req;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    if (!ParseTarget(r.target, srv_->opts.allow_escaped_separators, r.raw_path, r.path,
                     r.raw_query))
      return Reject(400, "bad request path\n");
    r.version = static_cast<int>(msg.version());
    for (const auto& f : msg) r.headers.Add(SV(f.name_string()), SV(f.value()));
    r.body = std::move(msg.body());
    r.remote_address = remote_;
    msg.body().clear();
    ex->head = msg.method() == http::verb::head;
    ex->keep_alive = msg.keep_alive();
    ex->write_timeout = srv_->opts.write_timeout;
    request_ = std::move(msg);
    auto [ctx, cancel] = WithCancel(srv_->base_ctx);
    r.ctx = ctx;
    ex->cancel = cancel;
    HttpServer::Impl* srv = srv_;
    bool queued = srv_->pool.Submit([srv, ex] {
      HttpResponseWriter w(ex.get());
      try {
        srv->handler(ex->req, w);
      } catch (const std::exception& e) {
        ReportCrash("an HTTP handler", e.what());
        Fail(*ex);
      } catch (...) {
        ReportCrash("an HTTP handler", "unknown exception");
        Fail(*ex);
      }
      if (ex->ws) {
        std::lock_guard lk(ex->ws->mu);
        ex->ws->finished = true;
        ex->ws->cv.notify_all();
      }
      ex->cancel();
      net::post(srv->io, [ex] { ex->conn->Finish(ex); });
    });
    if (!queued) {
      ex->cancel();
      return Reject(503, "server busy\n");
    }
    StartMonitor(ex);
  }

  static void Fail(HttpResponseWriter::Impl& ex) {
    std::lock_guard lk(ex.mu);
    if (ex.started || ex.hijacked) {
      ex.aborted = true;
      return;
    }
    ex.status = 500;
    ex.headers.Clear();
    ex.headers.Set("Content-Type", "text/plain; charset=utf-8");
    ex.buf = "internal server error\n";
  }

  // Watches for the client going away while its handler runs: a readable socket with nothing
  // to read is a closed one. Bytes of a next request end the watch.
  void StartMonitor(const std::shared_ptr<HttpResponseWriter::Impl>& ex) {
    if (buf_.size() > 0) return;
    monitoring_ = true;
    uint64_t gen = ++monitor_gen_;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), gen,
         weak = std::weak_ptr<HttpResponseWriter::Impl>(ex)](beast::error_code ec) {
          if (!self->monitoring_ || gen != self->monitor_gen_ ||
              ec == net::error::operation_aborted)
            return;
          size_t n = 0;
          char c;
          if (!ec)
            n = self->stream_.socket().receive(net::buffer(&c, 1), tcp::socket::message_peek, ec);
          if (ec == net::error::would_block || ec == net::error::try_again) {
            if (auto ex = weak.lock()) self->StartMonitor(ex);
            return;
          }
          self->monitoring_ = false;
          if (!ec && n > 0) return;
          if (auto ex = weak.lock()) ex->cancel.Cancel(ErrClientGone());
        });
  }

  void StopMonitor() {
    if (!monitoring_) return;
    monitoring_ = false;
    ++monitor_gen_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void FinishWebSocket(const std::shared_ptr<HttpResponseWriter::Impl>& ex) {
    auto ws = ex->ws;
    if (closed_ || !ws || !ws->ws || !ws->ws->is_open()) return Close();
    auto done = std::make_shared<bool>(false);
    ws->timer.expires_after(srv_->opts.write_timeout);
    ws->timer.async_wait([self = shared_from_this(), done](beast::error_code ec) {
      if (!ec && !*done) self->Close();
    });
    ws->ws->async_close(websocket::close_code::normal,
                        [self = shared_from_this(), ws, done](beast::error_code) {
                          *done = true;
                          ws->timer.cancel();
                          self->Close();
                        });
  }

  HttpServer::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;  // the last request's head, for WebSocket accept
  std::shared_ptr<WebSocketConn::Impl> ws_;
  std::string remote_;
  bool closed_ = false;
  bool idle_ = false;
  bool counted_ = false;
  size_t reserved_ = 0;  // of the server's body bytes in flight
  bool monitoring_ = false;
  uint64_t monitor_gen_ = 0;
};

}  // namespace

// ---- HttpResponseWriter

HttpHeaders& HttpResponseWriter::Headers() { return impl_->headers; }

void HttpResponseWriter::SetStatus(int status) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->started) impl_->status = (status >= 100 && status <= 999) ? status : 500;
}

int HttpResponseWriter::Status() const {
  std::lock_guard lk(impl_->mu);
  return impl_->status;
}

Result<void> HttpResponseWriter::Write(std::string_view data) {
  std::lock_guard lk(impl_->mu);
  if (impl_->failed) return *impl_->failed;
  if (impl_->aborted || impl_->hijacked) return Error::New("http: response no longer writable");
  impl_->buf.append(data);
  return Ok();
}

Result<void> HttpResponseWriter::Flush() {
  auto& ex = *impl_;
  std::lock_guard lk(ex.mu);
  if (ex.failed) return *ex.failed;
  if (ex.aborted || ex.hijacked) return Error::New("http: response no longer writable");
  std::string out;
  const bool body_allowed = BodyAllowed(ex.status) && !ex.head;
  if (!ex.started) {
    bool has_length = ex.headers.Has("Content-Length");
    ex.chunked = !has_length && ex.req.version >= 11 && body_allowed;
    if (!has_length && !ex.chunked && body_allowed)
      ex.keep_alive = false;  // the body ends with the connection
    if (ex.chunked) ex.headers.Set("Transfer-Encoding", "chunked");
    if (!ex.keep_alive || ex.conn == nullptr) ex.headers.Set("Connection", "close");
    std::optional<std::string> block = HeaderBlock(ex.status, ex.headers);
    if (!block) {
      ex.failed = Error::New("http: invalid response header");
      ex.aborted = true;
      return *ex.failed;
    }
    out = std::move(*block);
    ex.started = true;
  }
  if (!ex.buf.empty() && body_allowed) out += ex.chunked ? Chunk(ex.buf) : ex.buf;
  ex.buf.clear();
  if (out.empty()) return Ok();
  beast::error_code ec = ex.conn->WriteFromHandler(std::move(out), ex.write_timeout);
  if (ec) {
    ex.failed =
        Error::New(ec == beast::error::timeout ? std::string("http: write deadline exceeded")
                                               : "http: write: " + ec.message());
    ex.cancel.Cancel(*ex.failed);
    return *ex.failed;
  }
  return Ok();
}

void HttpResponseWriter::Reply(int status, std::string_view content_type, std::string_view body) {
  SetStatus(status);
  std::lock_guard lk(impl_->mu);
  if (impl_->started) {
    impl_->buf.append(body);
    return;
  }
  if (!content_type.empty()) impl_->headers.Set("Content-Type", content_type);
  impl_->buf.assign(body);
}

void HttpResponseWriter::SetWriteTimeout(Duration d) {
  std::lock_guard lk(impl_->mu);
  impl_->write_timeout = d;
}

bool HttpResponseWriter::Started() const {
  std::lock_guard lk(impl_->mu);
  return impl_->started;
}

void HttpResponseWriter::Abort() {
  std::lock_guard lk(impl_->mu);
  impl_->aborted = true;
}

Result<std::unique_ptr<WebSocketConn>> HttpResponseWriter::AcceptWebSocket(
    const WebSocketOptions& options) {
  auto& ex = *impl_;
  std::lock_guard lk(ex.mu);
  if (ex.started || ex.hijacked || ex.aborted || ex.failed) {
    return Error::New("http: websocket: the response has already begun");
  }
  if (!EqualFold(ex.req.headers.Get("Upgrade"), "websocket")) {
    return Error::New("http: websocket: not an upgrade request");
  }
  ex.hijacked = true;
  auto ws = ex.conn->AcceptWebSocket(options, ex.write_timeout);
  if (!ws) {
    ex.aborted = true;
    return ws.error();
  }
  ex.ws = *ws;
  return std::make_unique<WebSocketConn>(std::move(*ws));
}

// ---- WebSocketConn

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConn::~WebSocketConn() = default;

Result<WebSocketMessage> WebSocketConn::Read(const Context& ctx) {
  auto& s = *impl_;
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  if (!s.message && !s.read_error && !s.read_pending && !s.finished) {
    s.read_pending = true;
    net::post(s.srv->io, [p = impl_] { p->StartRead(); });
  }
  s.cv.wait(lk, [&] { return s.message || s.read_error || s.finished || ctx.Done(); });
  if (s.message) {
    WebSocketMessage m = std::move(*s.message);
    s.message.reset();
    return m;
  }
  if (s.read_error) return *s.read_error;
  if (s.finished) return ErrWebSocketClosed();
  return Errorf("http: websocket read: {}", *ctx.Err());
}

Result<void> WebSocketConn::Write(std::string_view data, bool binary) {
  return impl_->Run(Impl::Op::kWrite, std::string(data), binary, 0);
}

Result<void> WebSocketConn::Ping(std::string_view payload) {
  return impl_->Run(Impl::Op::kPing, std::string(payload), false, 0);
}

Result<void> WebSocketConn::Close(int code, std::string_view reason) {
  return impl_->Run(Impl::Op::kClose, std::string(reason), false, code);
}

// ---- HttpServer

void HttpServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    if (shutting_down) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (conns.size() >= opts.max_connections) {
      // Best effort and without waiting: a flood must not tie up the I/O thread.
      static const std::string kBusy = PlainResponse(503, "server busy\n");
      beast::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.send(net::buffer(kBusy), 0, ignored);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      // Unread request bytes would turn the close into a reset that loses the answer.
      std::array<char, 4096> scratch;
      socket.receive(net::buffer(scratch), 0, ignored);
      socket.close(ignored);
      Accept();
      return;
    }
    auto c = std::make_shared<Conn>(this, std::move(socket));
    conns.insert(c);
    c->Start();
    Accept();
  });
}

void HttpServer::Impl::RunIo() {
  while (true) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      ReportCrash("the HTTP server's I/O thread", e.what());
    } catch (...) {
      ReportCrash("the HTTP server's I/O thread", "unknown exception");
    }
  }
  std::lock_guard lk(mu);
  io_done = true;
  cv.notify_all();
}

Result<void> HttpServer::Impl::Shutdown(Duration drain) {
  std::lock_guard slk(shutdown_mu);
  if (stopped) return Ok();
  shutting_down = true;
  net::post(io, [this] {
    beast::error_code ignored;
    accept_retry.cancel();
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (c->Idle()) c->Close();
    }
  });
  size_t cut = 0;
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, drain, [&] { return active == 0; })) cut = active;
  }
  auto close_all = [this] {
    std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
    for (auto& c : all) c->Close();
  };
  if (cut > 0) {
    // Cut first, then tell the handlers: a cut stream must look torn to its client, not ended.
    auto closed = std::make_shared<IoWait>();
    net::post(io, [close_all, closed] {
      close_all();
      closed->Complete({});
    });
    closed->Wait();
  }
  base_cancel.Cancel(Error::New("http: server shut down"));
  pool.Close();  // handlers return once their contexts are done
  net::post(io, close_all);
  work.reset();
  {
    // Everything pending fails fast on closed sockets; a stuck timer must not hold us.
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return io_done; })) io.stop();
  }
  io_thread = std::jthread();
  // A WebSocketConn kept past its handler must not hold a socket of this io_context.
  for (auto& weak : sockets) {
    if (auto s = weak.lock()) s->ws.reset();
  }
  sockets.clear();
  conns.clear();
  stopped = true;
  if (cut > 0) {
    return Error::New(
        fmt::format("http: shut-down drain time ran out with {} requests in progress", cut));
  }
  return Ok();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_) (void)impl_->Shutdown(Duration::zero());
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options,
                                                      HttpHandler handler) {
  if (!handler) return Error::New("http: server needs a handler");
  auto impl = std::make_shared<Impl>(std::move(options), std::move(handler));
  beast::error_code ec;
  auto addr = net::ip::make_address(impl->opts.address, ec);
  if (ec)
    return Error::New(
        fmt::format("http: listen address {:?}: {}", impl->opts.address, ec.message()));
  tcp::endpoint ep(addr, impl->opts.port);
  std::string where = fmt::format("{}:{}", impl->opts.address, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(fmt::format("http: listen on {}: {}", where, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->Accept();
  impl->io_thread = std::jthread([p = impl.get()] { p->RunIo(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const {
  return JoinHostPort(impl_->opts.address, std::to_string(impl_->port));
}

std::string HttpServer::URL() const { return "http://" + Address(); }

Result<void> HttpServer::Shutdown(Duration drain) { return impl_->Shutdown(drain); }

// ---- SSE

Result<void> StartSse(HttpResponseWriter& w) {
  if (!w.Headers().Has("Content-Type")) w.Headers().Set("Content-Type", "text/event-stream");
  if (!w.Headers().Has("Cache-Control")) w.Headers().Set("Cache-Control", "no-cache");
  return w.Flush();
}

Result<void> WriteSse(HttpResponseWriter& w, const SseEvent& event) {
  ORU_TRY(w.Write(FormatSseEvent(event)));
  return w.Flush();
}

Result<void> WriteSseComment(HttpResponseWriter& w, std::string_view text) {
  ORU_TRY(w.Write(FormatSseComment(text)));
  return w.Flush();
}

}  // namespace oru::base
