#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/http_server.h"
#include "base/url.h"

namespace oru::base {

namespace {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
}

// A path segment with its escapes decoded; the server refused malformed ones already, so one that
// is still malformed here is kept as written.
std::string DecodeSegment(std::string_view s) {
  auto out = PathUnescape(s);
  return out ? std::move(*out) : std::string(s);
}

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

void DefaultNotFound(HttpServerRequest&, HttpResponseWriter& w) {
  w.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
}

}  // namespace

std::string HttpServerRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> HttpServerRequest::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // A pair with a malformed escape is skipped.
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    if (auto value = QueryUnescape(pair.substr(eq + 1))) return std::move(*value);
  }
  return std::nullopt;
}

struct HttpRouter::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    HttpHandler handler;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::string rest_name;
    std::vector<Route> rest_routes;  // "{name...}" routes ending here
    std::vector<Route> routes;       // routes ending exactly here
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allowed;
  };

  mutable std::shared_mutex mu;
  Node root;
  std::vector<HttpMiddleware> middleware;
  HttpHandler not_found = DefaultNotFound;

  static const Route* Pick(const std::vector<Route>& routes, std::string_view method,
                           std::vector<std::string>& allowed) {
    const Route* any = nullptr;
    const Route* get = nullptr;
    for (const auto& r : routes) {
      if (r.method == method) return &r;
      if (r.method.empty()) any = &r;
      if (r.method == "GET") get = &r;
      allowed.push_back(r.method);
    }
    if (method == "HEAD" && get) return get;
    return any;
  }

  // Depth first, literals before parameters before the rest-of-path form.
  bool Walk(const Node& n, const std::vector<std::string_view>& segs, size_t i,
            std::string_view method, Match& m) const {
    if (i == segs.size()) {
      if (const Route* r = Pick(n.routes, method, m.allowed)) {
        m.route = r;
        return true;
      }
    } else {
      if (auto it = n.literal.find(DecodeSegment(segs[i])); it != n.literal.end()) {
        if (Walk(*it->second, segs, i + 1, method, m)) return true;
      }
      if (n.param && !segs[i].empty()) {
        m.params.emplace_back(n.param_name, DecodeSegment(segs[i]));
        if (Walk(*n.param, segs, i + 1, method, m)) return true;
        m.params.pop_back();
      }
    }
    if (!n.rest_routes.empty()) {
      if (const Route* r = Pick(n.rest_routes, method, m.allowed)) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += DecodeSegment(segs[j]);
        }
        m.params.emplace_back(n.rest_name, std::move(rest));
        m.route = r;
        return true;
      }
    }
    return false;
  }
};

HttpRouter::HttpRouter() : impl_(std::make_unique<Impl>()) {}
HttpRouter::~HttpRouter() = default;

Result<void> HttpRouter::Handle(std::string_view method, std::string_view pattern,
                                HttpHandler handler) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("http: route {} {:?}: {}", method, pattern, why));
  };
  if (!pattern.starts_with("/")) return bad("pattern must begin with '/'");
  if (!method.empty() && !ValidHttpToken(method)) return bad("invalid method");
  if (!handler) return bad("no handler");
  std::unique_lock lk(impl_->mu);
  Impl::Node* n = &impl_->root;
  auto segs = Segments(pattern);
  std::vector<Impl::Route>* routes = nullptr;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.starts_with("{") && s.ends_with("...}")) {
      std::string_view name = s.substr(1, s.size() - 5);
      if (i + 1 != segs.size()) return bad("{name...} must be the last segment");
      if (!ValidName(name)) return bad("invalid parameter name");
      if (!n->rest_name.empty() && n->rest_name != name) return bad("conflicting parameter names");
      n->rest_name = name;
      routes = &n->rest_routes;
      break;
    }
    if (s.starts_with("{") && s.ends_with("}")) {
      std::string_view name = s.substr(1, s.size() - 2);
      if (!ValidName(name)) return bad("invalid parameter name");
      if (!n->param) {
        n->param = std::make_unique<Impl::Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return bad("conflicting parameter names");
      }
      n = n->param.get();
    } else {
      if (s.find_first_of("{}") != std::string_view::npos)
        return bad("braces must wrap a whole segment");
      auto& child = n->literal[std::string(s)];
      if (!child) child = std::make_unique<Impl::Node>();
      n = child.get();
    }
  }
  if (routes == nullptr) routes = &n->routes;
  for (const auto& r : *routes) {
    if (r.method == method) return bad("already registered");
  }
  routes->push_back(Impl::Route{std::string(method), std::string(pattern), std::move(handler)});
  return Ok();
}

void HttpRouter::Use(HttpMiddleware middleware) {
  std::unique_lock lk(impl_->mu);
  impl_->middleware.push_back(std::move(middleware));
}

void HttpRouter::SetNotFound(HttpHandler handler) {
  std::unique_lock lk(impl_->mu);
  impl_->not_found = std::move(handler);
}

void HttpRouter::Serve(HttpServerRequest& req, HttpResponseWriter& w) const {
  HttpHandler final_handler;
  std::vector<HttpMiddleware> chain;
  {
    std::shared_lock lk(impl_->mu);
    Impl::Match m;
    if (impl_->Walk(impl_->root, Segments(req.raw_path), 0, req.method, m)) {
      req.pattern = m.route->pattern;
      req.params = std::move(m.params);
      final_handler = m.route->handler;
    } else if (!m.allowed.empty()) {
      std::sort(m.allowed.begin(), m.allowed.end());
      m.allowed.erase(std::unique(m.allowed.begin(), m.allowed.end()), m.allowed.end());
      std::string allow;
      bool has_get = std::find(m.allowed.begin(), m.allowed.end(), "GET") != m.allowed.end();
      if (has_get && std::find(m.allowed.begin(), m.allowed.end(), "HEAD") == m.allowed.end()) {
        m.allowed.push_back("HEAD");
        std::sort(m.allowed.begin(), m.allowed.end());
      }
      for (const auto& a : m.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += a;
      }
      final_handler = [allow](HttpServerRequest&, HttpResponseWriter& w) {
        w.Headers().Set("Allow", allow);
        w.Reply(405, "text/plain; charset=utf-8", "405 method not allowed\n");
      };
    } else {
      final_handler = impl_->not_found;
    }
    chain = impl_->middleware;
  }
  HttpHandler h = std::move(final_handler);
  for (size_t i = chain.size(); i-- > 0;) {
    h = [mw = std::move(chain[i]), next = std::move(h)](HttpServerRequest& r,
                                                        HttpResponseWriter& w) { mw(r, w, next); };
  }
  h(req, w);
}

}  // namespace oru::base
