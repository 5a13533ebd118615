#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/curl_api.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/url.h"

namespace oru::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct CurlUrl {
  CURLU* h = curl::Lib().url();
  ~CurlUrl() { curl::Lib().url_cleanup(h); }
  bool Set(std::string_view url) {
    std::string s(url);
    return h != nullptr && curl::Lib().url_set(h, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK;
  }
  std::string Get(CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl::Lib().url_get(h, part, &out, flags) != CURLUE_OK) return {};
    std::string s = out != nullptr ? out : "";
    curl::Lib().free(out);
    return s;
  }
};

bool IsLoopbackHost(std::string host) {
  host = base::ascii::Lower(std::move(host));
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Scheme, host and port: the unit that credentials belong to. A URL that does not parse shares
// an origin with nothing.
bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = Url::Parse(a);
  auto ub = Url::Parse(b);
  return ua && ub && ua->SameOrigin(*ub);
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// State of one hop, shared with curl's callbacks.
struct Transfer {
  const HttpStreamCallbacks* stream = nullptr;  // null: buffer the body
  const HttpAddressGuard* guard = nullptr;
  bool may_follow = false;
  std::optional<size_t> cap;
  std::string prefix;  // "http: GET <url>"

  HttpResponse resp;
  int block_status = 0;
  HttpHeaders block_headers;
  bool headers_done = false;
  bool redirecting = false;  // this hop is a redirect that will be followed
  size_t received = 0;
  std::optional<Error> abort;    // why a callback ended the transfer
  std::optional<Error> refused;  // the guard's last refusal
  bool stopped = false;          // the stream callback asked to stop
  // When the last body byte arrived (or the headers did); time in a stream callback is the
  // consumer's, not a pause of the peer. Kept only under an idle limit.
  SteadyClock::time_point last_byte{};
  bool track_idle = false;

  Error TooLarge() const {
    return ErrHttpTooLarge().WrapAs(
        fmt::format("{}: response body exceeds the limit of {} bytes", prefix, *cap));
  }
};

// Callbacks run inside curl's C frames, which an exception must not unwind.
template <typename Fn>
Result<void> Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Error::New(std::string("http: stream callback threw: ") + e.what());
  } catch (...) {
    return Error::New("http: stream callback threw");
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->block_headers.Clear();
    t->block_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->block_status);
    }
    return len;
  }
  line = base::ascii::TrimBlanks(base::ascii::TrimTrailingLineEnds(line));
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->block_headers.Add(base::ascii::TrimBlanks(line.substr(0, colon)),
                           base::ascii::TrimBlanks(line.substr(colon + 1)));
    }
    return len;
  }
  // End of a header block; 1xx blocks are interim.
  if (t->block_status >= 100 && t->block_status < 200) return len;
  t->headers_done = true;
  t->resp.status = t->block_status;
  t->resp.headers = std::move(t->block_headers);
  t->block_headers.Clear();
  t->redirecting =
      t->may_follow && IsRedirectStatus(t->resp.status) && t->resp.headers.Has("Location");
  if (t->redirecting) return len;
  if (t->cap && !t->resp.headers.Has("Content-Encoding")) {
    uint64_t declared = 0;
    std::string cl = t->resp.headers.Get("Content-Length");
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (ec == std::errc() && p == cl.data() + cl.size() && !cl.empty() && declared > *t->cap) {
      t->abort = t->TooLarge();
      return 0;
    }
  }
  if (t->stream && t->stream->on_head) {
    auto r = Guarded([&] { return t->stream->on_head(t->resp); });
    if (!r) {
      t->abort = r.error();
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->track_idle) t->last_byte = SteadyClock::now();
  t->received += len;
  if (t->cap && t->received > *t->cap) {
    t->abort = t->TooLarge();
    return 0;
  }
  if (t->redirecting) return len;  // the body of a hop we leave
  if (t->stream) {
    if (!t->stream->on_chunk) return len;
    auto r = Guarded([&] { return t->stream->on_chunk(std::string_view(data, len)); });
    if (t->track_idle) t->last_byte = SteadyClock::now();
    if (!r) {
      if (r.error().Is(ErrHttpStopped())) {
        t->stopped = true;
      } else {
        t->abort = r.error();
      }
      return 0;
    }
    return len;
  }
  t->resp.body.append(data, len);
  return len;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  HttpPeerAddress peer;
  char ip[INET6_ADDRSTRLEN] = {0};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    peer.port = ntohs(in->sin_port);
  } else if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    peer.port = ntohs(in6->sin6_port);
  } else {
    t->refused =
        Error::New("http: refusing a socket of address family " + std::to_string(addr->family));
    return CURL_SOCKET_BAD;
  }
  peer.ip = ip;
  auto ok = Guarded([&] { return (*t->guard)(peer); });
  if (!ok) {
    t->refused = ok.error();
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The pin as curl's resolve list wants it, or an error: curl skips a malformed entry and would
// then resolve the name through DNS after all.
Result<std::string> ResolveEntry(const HttpPin& pin) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("http: invalid pin for {:?}: {}", pin.host, why));
  };
  if (pin.host.empty() || pin.host.find_first_of(":,[] \t\r\n") != std::string::npos)
    return bad("bad host");
  if (pin.port <= 0 || pin.port > 65535) return bad("bad port");
  if (pin.addresses.empty()) return bad("no address");
  std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
  for (size_t i = 0; i < pin.addresses.size(); ++i) {
    const std::string& a = pin.addresses[i];
    unsigned char buf[sizeof(in6_addr)];
    if (i > 0) entry += ",";
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      entry += a;
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      entry += "[" + a + "]";
    } else {
      return bad(fmt::format("{:?} is not an IP address", a));
    }
  }
  return entry;
}

// A later pin for the same host and port replaces the earlier one.
void AddPins(std::vector<HttpPin>& pins, std::vector<HttpPin> more) {
  for (HttpPin& p : more) {
    std::erase_if(pins, [&](const HttpPin& q) {
      return q.port == p.port && base::ascii::Lower(q.host) == base::ascii::Lower(p.host);
    });
    pins.push_back(std::move(p));
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl::Lib().easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::Lib().slist_free_all(l); }
};

}  // namespace

const Error& ErrHttpTimeout() {
  static const Error e = Error::Sentinel("http: timeout");
  return e;
}

const Error& ErrHttpTooLarge() {
  static const Error e = Error::Sentinel("http: body too large");
  return e;
}

const Error& ErrHttpStopped() {
  static const Error e = Error::Sentinel("http: stream stopped by the reader");
  return e;
}

std::string RedactUrl(std::string_view url) {
  CurlUrl u;
  if (u.Set(url)) {
    curl::Lib().url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl::Lib().url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    curl::Lib().url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl::Lib().url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    std::string s = u.Get(CURLUPART_URL);
    if (!s.empty()) return s;
  }
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  size_t scheme = s.find("://");
  size_t at = s.find('@', scheme == std::string_view::npos ? 0 : scheme);
  size_t slash = s.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    return std::string(s.substr(0, scheme == std::string_view::npos ? 0 : scheme + 3)) +
           std::string(s.substr(at + 1));
  }
  return std::string(s);
}

// What the next hop sends, and where.
struct HopPlan {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* body = nullptr;
  std::vector<HttpPin> pins;
  std::optional<SteadyClock::time_point> total_deadline;
  Duration header_timeout{0};
  Duration connect_timeout{0};
  Duration idle_timeout{0};
};

// Interrupts a transfer's wait from any thread: for a cancelled context or a closed body.
struct Waker {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> closed{false};

  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Wake() {
    const uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  }
  void Drain() {
    uint64_t n = 0;
    if (fd >= 0) (void)!read(fd, &n, sizeof n);
  }
};

// A multi handle driven through curl's socket interface: curl names the sockets it waits on and
// when it next needs a call, and the pumping thread polls exactly those, so a transfer costs one
// wake-up per arrival and no scan of idle handles. The records follow the handle, which keeps
// its connection cache (and the sockets curl watches on it) between transfers.
struct CurlMulti {
  struct Watch {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, _OUT or _INOUT
  };
  CURLM* m = curl::Lib().multi_init();
  std::vector<Watch> watches;
  std::optional<SteadyClock::time_point> timer;  // when curl wants to be called, if at all

  CurlMulti() {
    if (m == nullptr) return;
    curl::Lib().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl::Lib().multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl::Lib().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl::Lib().multi_setopt(m, CURLMOPT_TIMERDATA, this);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  ~CurlMulti() {
    if (m != nullptr) curl::Lib().multi_cleanup(m);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* ud, void*) {
    auto& watches = static_cast<CurlMulti*>(ud)->watches;
    auto it =
        std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != watches.end()) watches.erase(it);
    } else if (it != watches.end()) {
      it->what = what;
    } else {
      watches.push_back({fd, what});
    }
    return 0;
  }
  static int OnTimer(CURLM*, long ms, void* ud) {
    auto* self = static_cast<CurlMulti*>(ud);
    if (ms < 0) {
      self->timer.reset();
    } else {
      self->timer = SteadyClock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // Lets curl act on a socket that poll reported ready (CURL_CSELECT_* bits).
  CURLMcode Act(curl_socket_t fd, int bits) {
    int running = 0;
    return curl::Lib().multi_socket_action(m, fd, bits, &running);
  }
  CURLMcode RunTimer() {
    // The timer is single-shot; curl reports the next one only when it differs from the last it
    // reported, so ask for the truth when it stays silent.
    timer.reset();
    CURLMcode mc = Act(CURL_SOCKET_TIMEOUT, 0);
    if (mc == CURLM_OK && !timer) {
      long ms = -1;
      if (curl::Lib().multi_timeout(m, &ms) == CURLM_OK && ms >= 0) {
        timer = SteadyClock::now() + std::chrono::milliseconds(ms);
      }
    }
    return mc;
  }
};

struct HttpClient::Impl {
  HttpClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<CurlMulti>> idle;

  explicit Impl(HttpClientOptions o) : opts(o) {
    static const bool init = [] { return curl::Lib().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)init;
    // DNS and TLS sessions are safe to share across threads; connections are not (curl's
    // documented limit), hence the pool of multi handles with their own connection caches.
    share = curl::Lib().share_init();
    curl::Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl::Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl::Lib().share_setopt(share, CURLSHOPT_USERDATA, this);
    curl::Lib().share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* ud) {
          static_cast<Impl*>(ud)->share_mu[data].lock();
        });
    curl::Lib().share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* ud) {
          static_cast<Impl*>(ud)->share_mu[data].unlock();
        });
  }

  ~Impl() {
    idle.clear();
    curl::Lib().share_cleanup(share);
  }

  std::unique_ptr<CurlMulti> TakeMulti() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        auto m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return std::make_unique<CurlMulti>();
  }

  void GiveBack(std::unique_ptr<CurlMulti> m) {
    std::lock_guard lk(pool_mu);
    if (idle.size() < opts.max_idle_caches) idle.push_back(std::move(m));
  }

  // Checks req and returns the first hop's plan.
  Result<HopPlan> Prepare(const Context& ctx, const HttpRequest& req,
                          const std::string& prefix) const;
  Transfer NewTransfer(const HttpRequest& req, const HopPlan& plan, const HttpStreamCallbacks* cbs,
                       bool pull) const;
  Result<HttpResponse> Run(const Context& ctx, const HttpRequest& req,
                           const HttpStreamCallbacks* cbs);
  Result<HttpBodyStream> Open(const Context& ctx, HttpRequest req);
};

// One hop's curl transfer, advanced by whichever thread calls Pump.
class Exchange {
 public:
  Exchange(HttpClient::Impl& impl, Transfer& t, Waker& waker) : impl_(impl), t_(t), waker_(waker) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (multi_ == nullptr) return;
    curl::Lib().multi_remove_handle(multi_->m, easy_.get());
    if (!isolated_) impl_.GiveBack(std::move(multi_));
  }

  Result<void> Start(const HttpRequest& req, const HopPlan& plan);
  // Runs the transfer until it is over or ready() holds after curl has handed over what it had.
  // Ok at the successful end (see Done) or when ready.
  template <typename Ready>
  Result<void> Pump(const Context& ctx, Ready&& ready);
  bool Done() const { return done_.has_value(); }
  // After a successful end: where a followed redirect points.
  const std::string& RedirectUrl() const { return redirect_url_; }

 private:
  Result<void> Finish();

  HttpClient::Impl& impl_;
  Transfer& t_;
  Waker& waker_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> list_;
  std::unique_ptr<curl_slist, ListDeleter> resolve_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CurlMulti> multi_;
  bool isolated_ = false;
  std::optional<SteadyClock::time_point> header_deadline_;
  std::optional<SteadyClock::time_point> total_deadline_;
  Duration idle_timeout_{0};
  std::optional<CURLcode> done_;
  std::optional<Error> failed_;
  std::vector<pollfd> fds_;  // the poll set, kept between pumps
  std::string redirect_url_;
};

Result<HopPlan> HttpClient::Impl::Prepare(const Context& ctx, const HttpRequest& req,
                                          const std::string& prefix) const {
  if (!ValidHttpToken(req.method)) {
    return Error::New(fmt::format("http: invalid method {:?}", req.method));
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!ValidHttpToken(name) || !ValidHttpHeaderValue(value)) {
      return Error::New(fmt::format("{}: invalid header field {:?}", prefix, name));
    }
  }
  if (req.body.size() > opts.max_request_bytes) {
    return ErrHttpTooLarge().WrapAs(
        fmt::format("{}: request body of {} bytes exceeds the limit of {} bytes", prefix,
                    req.body.size(), opts.max_request_bytes));
  }
  for (const HttpPin& pin : req.pins) ORU_TRY(ResolveEntry(pin));
  if (ctx.Done()) return Errorf("{}: {}", prefix, *ctx.Err());

  HopPlan plan;
  const Duration total = req.timeout.value_or(opts.timeout);
  plan.header_timeout = req.header_timeout.value_or(opts.header_timeout);
  plan.connect_timeout = req.connect_timeout.value_or(opts.connect_timeout);
  plan.idle_timeout = req.idle_timeout.value_or(opts.idle_timeout);
  if (total > Duration::zero()) plan.total_deadline = SteadyClock::now() + total;
  plan.method = req.method;
  plan.url = req.url;
  plan.headers = req.headers;
  plan.body = &req.body;
  plan.pins = req.pins;
  return plan;
}

Transfer HttpClient::Impl::NewTransfer(const HttpRequest& req, const HopPlan& plan,
                                       const HttpStreamCallbacks* cbs, bool pull) const {
  Transfer t;
  t.stream = cbs;
  if (req.address_guard) t.guard = &req.address_guard;
  t.may_follow = static_cast<bool>(req.redirect);
  if (req.max_response_bytes) {
    t.cap = req.max_response_bytes;
  } else if (cbs == nullptr && !pull) {
    t.cap = opts.max_response_bytes;
  }
  t.prefix = fmt::format("http: {} {}", plan.method, RedactUrl(plan.url));
  t.resp.url = plan.url;
  return t;
}

namespace {

const std::string& NoBody() {
  static const std::string empty;
  return empty;
}

// Turns plan into the hop that follows t's redirect to next, or fails.
Result<void> FollowRedirect(const HttpRequest& req, const std::string& prefix, int hop,
                            const Transfer& t, std::string next, HopPlan& plan) {
  if (hop + 1 > req.max_redirects) {
    return Error::New(fmt::format("{}: stopped after {} redirects", prefix, req.max_redirects));
  }
  HttpRedirect r{t.resp.status, plan.url, next, hop + 1};
  if (auto ok = req.redirect(r); !ok) {
    return Errorf("{}: redirect to {} refused: {}", t.prefix, RedactUrl(next), ok.error());
  }
  for (const HttpPin& pin : r.pins) {
    if (auto ok = ResolveEntry(pin); !ok) {
      return Errorf("{}: redirect to {}: {}", t.prefix, RedactUrl(next), ok.error());
    }
  }
  AddPins(plan.pins, std::move(r.pins));
  // As browsers do: 303 turns into GET, and so do 301/302 after a POST; 307/308 keep all.
  if ((t.resp.status == 303 && plan.method != "HEAD") ||
      ((t.resp.status == 301 || t.resp.status == 302) && plan.method == "POST")) {
    plan.method = "GET";
    plan.body = &NoBody();
    plan.headers.Del("Content-Type");
    plan.headers.Del("Content-Length");
  }
  // Credentials stay with the origin they were given for.
  if (!SameOrigin(next, plan.url)) {
    for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"}) {
      plan.headers.Del(h);
    }
  }
  plan.url = std::move(next);
  return Ok();
}

}  // namespace

Result<HttpResponse> HttpClient::Impl::Run(const Context& ctx, const HttpRequest& req,
                                           const HttpStreamCallbacks* cbs) {
  const std::string prefix = fmt::format("http: {} {}", req.method, RedactUrl(req.url));
  HopPlan plan = ORU_TRY(Prepare(ctx, req, prefix));
  auto waker = std::make_shared<Waker>();
  auto reg = ctx.OnCancel([waker] { waker->Wake(); });
  for (int hop = 0;; ++hop) {
    Transfer t = NewTransfer(req, plan, cbs, false);
    std::string next;
    {
      Exchange ex(*this, t, *waker);
      ORU_TRY(ex.Start(req, plan));
      ORU_TRY(ex.Pump(ctx, [] { return false; }));
      next = ex.RedirectUrl();
    }
    if (!t.redirecting) return std::move(t.resp);
    ORU_TRY(FollowRedirect(req, prefix, hop, t, std::move(next), plan));
  }
}

Result<void> Exchange::Start(const HttpRequest& req, const HopPlan& plan) {
  const std::string& method = plan.method;
  const std::string& url = plan.url;
  const HttpHeaders& headers = plan.headers;
  const std::string& body = *plan.body;
  easy_.reset(curl::Lib().easy_init());
  if (!easy_) return Error::New(t_.prefix + ": cannot create a transfer");
  CURL* e = easy_.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.Fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl::Lib().slist_append(list, line.c_str());
  }
  // curl would add a form Content-Type and "Expect: 100-continue" on its own.
  if (!headers.Has("Content-Type")) list = curl::Lib().slist_append(list, "Content-Type:");
  if (!headers.Has("Expect")) list = curl::Lib().slist_append(list, "Expect:");
  list_.reset(list);

  // Pinned or guarded transfers share no DNS cache and no connection with other requests:
  // a pin would outlive the request there, and a reused connection opens no socket to guard.
  isolated_ = !plan.pins.empty() || t_.guard != nullptr;
  for (const HttpPin& pin : plan.pins) {
    std::string entry = ORU_TRY(ResolveEntry(pin));
    curl_slist* next = curl::Lib().slist_append(resolve_.get(), entry.c_str());
    if (next == nullptr) return Error::New(t_.prefix + ": cannot pin " + pin.host);
    (void)resolve_.release();
    resolve_.reset(next);
  }
  curl_slist* resolve = resolve_.get();

  curl::Lib().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl::Lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl::Lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::Lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl::Lib().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::Lib().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::Lib().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (plan.connect_timeout > Duration::zero()) {
    // TCP and TLS set-up of each connection; curl's own default is five minutes.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(plan.connect_timeout).count();
    curl::Lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (!isolated_) curl::Lib().easy_setopt(e, CURLOPT_SHARE, impl_.share);
  if (resolve != nullptr) curl::Lib().easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (t_.guard != nullptr) {
    curl::Lib().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl::Lib().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t_);
  }
  if (!req.ca_file.empty()) curl::Lib().easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.client_cert_file.empty())
    curl::Lib().easy_setopt(e, CURLOPT_SSLCERT, req.client_cert_file.c_str());
  if (!req.client_key_file.empty())
    curl::Lib().easy_setopt(e, CURLOPT_SSLKEY, req.client_key_file.c_str());
  curl::Lib().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl::Lib().easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl::Lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl::Lib().easy_setopt(e, CURLOPT_HEADERDATA, &t_);
  curl::Lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl::Lib().easy_setopt(e, CURLOPT_WRITEDATA, &t_);
  if (!headers.Has("Accept-Encoding")) curl::Lib().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (req.no_proxy) {
    curl::Lib().easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    CurlUrl u;
    if (u.Set(url) && IsLoopbackHost(u.Get(CURLUPART_HOST))) {
      curl::Lib().easy_setopt(e, CURLOPT_PROXY, "");  // also overrides the environment
    }
  }
  const bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl::Lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !send_body) {
    curl::Lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl::Lib().easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl::Lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      curl::Lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl::Lib().easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }

  if (waker_.fd < 0) return Error::New(t_.prefix + ": cannot create a transfer");
  multi_ = isolated_ ? std::make_unique<CurlMulti>() : impl_.TakeMulti();
  if (multi_->m == nullptr) return Error::New(t_.prefix + ": cannot create a transfer");
  if (curl::Lib().multi_add_handle(multi_->m, e) != CURLM_OK) {
    multi_.reset();
    return Error::New(t_.prefix + ": cannot create a transfer");
  }

  if (plan.header_timeout > Duration::zero())
    header_deadline_ = SteadyClock::now() + plan.header_timeout;
  total_deadline_ = plan.total_deadline;
  idle_timeout_ = plan.idle_timeout;
  t_.track_idle = idle_timeout_ > Duration::zero();
  return Ok();
}

template <typename Ready>
Result<void> Exchange::Pump(const Context& ctx, Ready&& ready) {
  if (done_) return failed_ ? Result<void>(*failed_) : Ok();
  // A reader pulling the body pauses between calls; that is not a pause of the peer.
  if (t_.track_idle && t_.headers_done && t_.last_byte != SteadyClock::time_point{}) {
    t_.last_byte = std::max(t_.last_byte, SteadyClock::now());
  }
  CurlMulti& mu = *multi_;
  // Without limits of our own the clock is read only for curl's timer.
  const bool limited = header_deadline_ || total_deadline_ || t_.track_idle;
  std::vector<pollfd>& fds = fds_;
  while (true) {
    if (mu.timer && SteadyClock::now() >= *mu.timer) {
      CURLMcode mc = mu.RunTimer();
      if (mc != CURLM_OK)
        return Error::New(fmt::format("{}: {}", t_.prefix, curl::Lib().multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl::Lib().multi_info_read(mu.m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) done_ = msg->data.result;
    }
    if (done_) {
      auto r = Finish();
      // What arrived before the failure is handed over first; the failure comes next time.
      if (!r && ready()) {
        failed_ = r.error();
        return Ok();
      }
      return r;
    }
    if (ready()) return Ok();
    if (waker_.closed) return ErrHttpStopped().WrapAs(t_.prefix + ": body closed by the reader");
    if (ctx.Done()) return Errorf("{}: {}", t_.prefix, *ctx.Err());
    // Cancellation and Close arrive through the waker; the cap only bounds a missed wake-up.
    auto wait = std::chrono::milliseconds(1000);
    if (limited || mu.timer) {
      const auto now = SteadyClock::now();
      if (header_deadline_ && !t_.headers_done && now >= *header_deadline_) {
        return ErrHttpTimeout().WrapAs(t_.prefix + ": timeout awaiting response headers");
      }
      if (total_deadline_ && now >= *total_deadline_) {
        return ErrHttpTimeout().WrapAs(t_.prefix + ": request timed out");
      }
      std::optional<SteadyClock::time_point> idle_deadline;
      if (t_.track_idle && t_.headers_done) {
        if (t_.last_byte == SteadyClock::time_point{}) t_.last_byte = now;
        idle_deadline = t_.last_byte + idle_timeout_;
        if (now >= *idle_deadline) {
          return ErrHttpTimeout().WrapAs(
              fmt::format("{}: no body data for {}", t_.prefix, FormatDuration(idle_timeout_)));
        }
      }
      for (auto d : {header_deadline_, total_deadline_, idle_deadline, mu.timer}) {
        if (!d) continue;
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
        wait = std::clamp(left_ms, std::chrono::milliseconds(0), wait);
      }
    }
    fds.clear();
    for (const CurlMulti::Watch& w : mu.watches) {
      short events = 0;
      if (w.what & CURL_POLL_IN) events |= POLLIN;
      if (w.what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({w.fd, events, 0});
    }
    fds.push_back({waker_.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
      return Error::New(fmt::format("{}: poll: {}", t_.prefix, std::strerror(errno)));
    }
    if (n <= 0) continue;
    if (fds.back().revents != 0) waker_.Drain();
    fds.pop_back();
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.revents & POLLNVAL) {
        // Not a socket any more: curl closed it without saying so; never poll it again.
        std::erase_if(mu.watches, [&](const CurlMulti::Watch& w) { return w.fd == p.fd; });
        continue;
      }
      int bits = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
      if (p.revents & (POLLOUT | POLLERR)) bits |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
      CURLMcode mc = mu.Act(p.fd, bits);
      if (mc != CURLM_OK)
        return Error::New(fmt::format("{}: {}", t_.prefix, curl::Lib().multi_strerror(mc)));
    }
  }
}

Result<void> Exchange::Finish() {
  CURL* e = easy_.get();
  if (t_.stopped) return Ok();
  if (t_.abort) return *t_.abort;
  if (*done_ != CURLE_OK && t_.refused) return Errorf("{}: {}", t_.prefix, *t_.refused);
  if (*done_ != CURLE_OK) {
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl::Lib().easy_strerror(*done_);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (*done_ == CURLE_OPERATION_TIMEDOUT) {
      return ErrHttpTimeout().WrapAs(fmt::format("{}: {}", t_.prefix, detail));
    }
    return Error::New(fmt::format("{}: {}", t_.prefix, detail));
  }
  if (!t_.headers_done) {
    long code = 0;
    curl::Lib().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t_.resp.status = static_cast<int>(code);
  }
  if (t_.redirecting) {
    char* next = nullptr;
    curl::Lib().easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      t_.redirecting = false;  // nothing curl can follow: hand the 3xx back
    } else {
      redirect_url_ = next;
    }
  }
  return Ok();
}

// The state behind an HttpBodyStream: the request (curl reads its body and headers in place),
// the final hop's transfer, and what wakes it.
struct HttpBody::State {
  explicit State(const Context& c) : ctx(c) {}
  Context ctx;
  HttpRequest req;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  CancelRegistration reg;
  HopPlan plan;
  Transfer t;
  std::unique_ptr<Exchange> ex;
  size_t pos = 0;            // of t.resp.body, the bytes received and not yet read
  std::optional<Error> end;  // the failure that ended the body
  bool finished = false;     // the transfer ended well

  ~State() {
    ex.reset();  // before the request it points into
  }
};

Result<HttpBodyStream> HttpClient::Impl::Open(const Context& ctx, HttpRequest req) {
  auto st = std::make_unique<HttpBody::State>(ctx);
  st->req = std::move(req);
  const HttpRequest& r = st->req;
  const std::string prefix = fmt::format("http: {} {}", r.method, RedactUrl(r.url));
  st->plan = ORU_TRY(Prepare(ctx, r, prefix));
  st->reg = ctx.OnCancel([w = st->waker] { w->Wake(); });
  for (int hop = 0;; ++hop) {
    st->t = NewTransfer(r, st->plan, nullptr, true);
    st->ex = std::make_unique<Exchange>(*this, st->t, *st->waker);
    ORU_TRY(st->ex->Start(r, st->plan));
    Transfer& t = st->t;
    ORU_TRY(st->ex->Pump(ctx, [&t] { return t.headers_done && !t.redirecting; }));
    if (!t.redirecting) break;
    // The body of a redirect is not wanted; its end tells where to go.
    ORU_TRY(st->ex->Pump(ctx, [] { return false; }));
    if (!t.redirecting) break;
    std::string next = st->ex->RedirectUrl();
    st->ex.reset();
    ORU_TRY(FollowRedirect(r, prefix, hop, t, std::move(next), st->plan));
  }
  HttpBodyStream out;
  out.status = st->t.resp.status;
  out.headers = st->t.resp.headers;
  out.url = st->t.resp.url;
  out.body = HttpBody(std::move(st));
  return out;
}

HttpBody::HttpBody(std::unique_ptr<HttpBody::State> state) : state_(std::move(state)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

Result<size_t> HttpBody::Read(std::span<char> dst) {
  if (!state_) return size_t{0};
  auto& st = *state_;
  std::string& buf = st.t.resp.body;
  if (st.pos == buf.size() && !st.finished && !st.end) {
    buf.clear();
    st.pos = 0;
    auto r = st.ex->Pump(st.ctx, [&] { return !buf.empty(); });
    if (!r) {
      st.end = r.error();
    } else if (st.ex->Done() && buf.empty()) {
      auto failed = st.ex->Pump(st.ctx, [] { return false; });
      if (failed) {
        st.finished = true;
      } else {
        st.end = failed.error();
      }
    }
    // The connection goes back to the pool as soon as the body is over.
    if (st.end || st.finished) st.ex.reset();
  }
  if (st.pos < buf.size()) {
    size_t n = std::min(dst.size(), buf.size() - st.pos);
    std::memcpy(dst.data(), buf.data() + st.pos, n);
    st.pos += n;
    return n;
  }
  if (st.end) return *st.end;
  return size_t{0};
}

void HttpBody::Close() {
  if (!state_) return;
  state_->waker->closed = true;
  state_->waker->Wake();
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(options)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  return impl_->Run(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const HttpStreamCallbacks& callbacks) {
  return impl_->Run(ctx, req, &callbacks);
}

Result<HttpBodyStream> HttpClient::Open(const Context& ctx, HttpRequest req) {
  return impl_->Open(ctx, std::move(req));
}

HttpClient& DefaultHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace oru::base
