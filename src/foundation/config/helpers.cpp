#include "foundation/config/internal/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/gofmt.h"
#include "foundation/config/yaml_doc.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::config::internal {
namespace {

using base::Error;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Error URLError(std::string_view text, std::string reason) {
  return Error::New(fmt::format("parse {}: {}", base::Quote(text), reason));
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<bool> ParseIPLoopback(std::string_view text) {
  std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoop, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return URLError(text, "net/url: invalid control character in URL");
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) {
      return URLError(
          text, fmt::format("invalid URL escape {}",
                            base::Quote(text.substr(i, std::min<size_t>(3, text.size() - i)))));
    }
  }
  URL url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return URLError(text, "missing protocol scheme");
      url.scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return URLError(text, "missing ']' in host");
      std::string_view port = authority.substr(close + 1);
      if (!ValidOptionalPort(port)) {
        return URLError(text, fmt::format("invalid port {} after host", base::Quote(port)));
      }
      url.host = std::string(authority.substr(1, close - 1));
    } else {
      std::string_view host = authority;
      if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon);
        if (!ValidOptionalPort(port)) {
          return URLError(text, fmt::format("invalid port {} after host", base::Quote(port)));
        }
        host = authority.substr(0, colon);
      }
      url.host = std::string(host);
    }
  } else if (url.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return URLError(text, "first path segment in URL cannot contain colon");
    }
  }
  return url;
}

std::string CleanBothSeparators(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return orupath::Clean(p);
}

bool IsAbsoluteAnyPlatform(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

bool ClimbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  return ReadConfigFileIfExists(path);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  auto data = ORU_TRY(ReadConfigFileIfExists(path));
  if (!data) return Error::New(fmt::format("open {}: {}", path, std::strerror(ENOENT)));
  return std::move(*data);
}

}  // namespace oru::foundation::config::internal
