#include "model/provider/openai/apiclient/apiclient.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "foundation/httpx/httpx.h"
#include "model/provider/endpoint.h"
#include "model/provider/errors.h"

namespace oru::model::provider::openai::apiclient {

namespace {

constexpr size_t kErrorTextBytes = 4096;
constexpr base::Duration kRequestTimeout = std::chrono::minutes(10);

base::Result<void> CheckHeaders(const base::HttpHeaders& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (!base::ValidHttpToken(name)) {
      return base::Error::New(fmt::format("invalid header name {:?}", name));
    }
    if (!base::ValidHttpHeaderValue(value)) {
      return base::Error::New(fmt::format("invalid value for header {:?}", name));
    }
  }
  return base::Ok();
}

std::shared_ptr<base::HttpClient> MakeClient(base::Duration timeout, base::Duration header) {
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = timeout;
  t.header_timeout = header;
  return std::make_shared<base::HttpClient>(t);
}

// The body of an answer with an error status, then closed.
std::string ReadErrorBody(transport::ReadCloser& body) {
  std::string text;
  char buf[8192];
  while (text.size() < kMaxErrorBodyBytes) {
    size_t want = std::min(sizeof buf, kMaxErrorBodyBytes - text.size());
    auto n = body.Read(std::span<char>(buf, want));
    if (!n) break;
    text.append(buf, *n);
  }
  (void)body.Close();  // the text is read; a failed close changes nothing
  return text;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// --- APIError ---------------------------------------------------------------------------------

std::string APIError::Error() const {
  std::string text = fmt::format("{} {:?}: {} {}", method, url, status, StatusText(status));
  std::string_view trimmed = TrimSpace(body);
  if (!trimmed.empty()) {
    text += ' ';
    text += trimmed.substr(0, kErrorTextBytes);
  }
  return text;
}

base::Error APIError::ToError() const { return base::Error::New(Error()).WithPayload(*this); }

const APIError* AsAPIError(const base::Error& err) { return err.As<APIError>(); }

// --- multipart --------------------------------------------------------------------------------

Form BuildForm(const std::vector<FormPart>& parts) {
  const std::string boundary = base::RandomHex(16);
  const auto quote = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c == '\r' || c == '\n') continue;
      out.push_back(c);
    }
    return out;
  };
  Form form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  for (const FormPart& p : parts) {
    form.body += "--" + boundary + "\r\n";
    form.body += "Content-Disposition: form-data; name=\"" + quote(p.name) + "\"";
    if (!p.file_name.empty()) {
      form.body += "; filename=\"" + quote(p.file_name) + "\"\r\n";
      form.body += "Content-Type: " +
                   (p.content_type.empty() ? std::string("application/octet-stream")
                                           : quote(p.content_type)) +
                   "\r\n";
    } else {
      form.body += "\r\n";
    }
    form.body += "\r\n";
    form.body += p.data;
    form.body += "\r\n";
  }
  form.body += "--" + boundary + "--\r\n";
  return form;
}

// --- Client -----------------------------------------------------------------------------------

Client::Client(ClientOptions options) {
  std::string base = options.base_url.empty() ? std::string(kDefaultBaseURL) : options.base_url;
  while (base.ends_with('/')) base.pop_back();
  base_url_ = base + "/";
  if (!options.api_key.empty()) {
    if (options.credential_header.empty()) {
      headers_.Set("Authorization", "Bearer " + options.api_key);
    } else {
      headers_.Set(options.credential_header,
                   options.bearer_prefix ? "Bearer " + options.api_key : options.api_key);
    }
  }
  for (const auto& [name, value] : options.headers) headers_.Set(name, value);
  stream_idle_ = options.stream_idle;
  if (options.http) {
    http_ = options.http;
    stream_http_ = options.http;
  } else {
    http_ = MakeClient(kRequestTimeout, base::Duration::zero());
    stream_http_ =
        MakeClient(base::Duration::zero(),
                   stream_idle_ > base::Duration::zero() ? stream_idle_ : base::Duration::zero());
  }
}

base::Result<base::HttpRequest> Client::NewRequest(std::string_view method, std::string_view path,
                                                   std::string body, std::string_view content_type,
                                                   const base::HttpHeaders& extra) const {
  // The base address ends in "/", so a relative path stays under it, and so does the key.
  if (!HttpOrigin(base_url_)) {
    return base::Error::New(
        fmt::format("base URL {:?} is not an http or https address", base::RedactUrl(base_url_)));
  }
  std::string url = base_url_ + std::string(path);
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.Set("Accept", "application/json");
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  for (const auto& [name, value] : headers_.Fields()) req.headers.Set(name, value);
  for (const auto& [name, value] : extra.Fields()) req.headers.Set(name, value);
  ORU_TRY(CheckHeaders(req.headers));
  return req;
}

base::Result<transport::StreamingResponse> Client::PostStream(
    const base::Context& ctx, std::string_view path, std::string body,
    const base::HttpHeaders& extra) const {
  base::HttpRequest req =
      ORU_TRY(NewRequest("POST", path, std::move(body), "application/json", extra));
  const std::string url = base::RedactUrl(req.url);
  auto resp = transport::OpenStream(ctx, stream_http_, std::move(req));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    APIError e;
    e.status = resp->status;
    e.method = "POST";
    e.url = url;
    e.headers = resp->headers;
    e.body = ReadErrorBody(*resp->body);
    return e.ToError();
  }
  transport::WrapStreamingResponse(&*resp, stream_idle_);
  return std::move(*resp);
}

base::Result<base::HttpResponse> Client::Do(const base::Context& ctx, std::string_view method,
                                            std::string_view path, std::string body,
                                            std::string_view content_type,
                                            const base::HttpHeaders& extra, size_t max_body,
                                            bool check_status) const {
  base::HttpRequest req = ORU_TRY(NewRequest(method, path, std::move(body), content_type, extra));
  const std::string url = base::RedactUrl(req.url);
  base::HttpResponse out;
  base::HttpStreamCallbacks cbs;
  cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
    size_t room = max_body - std::min(max_body, out.body.size());
    out.body.append(chunk.substr(0, room));
    if (chunk.size() >= room) return base::ErrHttpStopped();
    return base::Ok();
  };
  auto head = http_->Stream(ctx, req, cbs);
  if (!head) return head.error();
  out.status = head->status;
  out.headers = head->headers;
  out.url = head->url;
  if (check_status && (out.status < 200 || out.status > 299)) {
    APIError e;
    e.status = out.status;
    e.method = std::string(method);
    e.url = url;
    e.headers = out.headers;
    e.body = out.body.substr(0, kMaxErrorBodyBytes);
    return e.ToError();
  }
  return out;
}

// --- EventStream ------------------------------------------------------------------------------

}  // namespace oru::model::provider::openai::apiclient
