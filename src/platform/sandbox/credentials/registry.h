// Secrets a sandboxed command only sees as placeholders: configured variables are masked with
// random sentinels (or withheld), and the real values go back only into requests to the inject
// hosts, inside TLS the proxy has opened; responses are masked again before the child reads
// them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oru::platform::sandbox::credentials {

inline constexpr std::string_view kModeMask = "mask";
inline constexpr std::string_view kModeDeny = "deny";

struct Sources {
  std::map<std::string, std::string> env_vars;  // name -> "mask" or "deny"
  std::vector<std::string> extract;             // RE2 patterns
};

// How the request reached the proxy: plain HTTP is readable by anyone on the path, so real
// values never go into it.
enum class Channel { kPlainHTTP, kInterceptedTLS };

class Registry {
 public:
  std::map<std::string, std::string> MaskEnvironment(const std::map<std::string, std::string>& env,
                                                     const Sources& sources,
                                                     const std::vector<std::string>& inject_hosts);
  bool Masked(std::string_view value) const;
  std::optional<std::string> Real(std::string_view sentinel) const;

  std::vector<std::string> RestoreInHeaders(std::string_view host, Channel channel,
                                            std::vector<std::string> lines) const;
  std::string RestoreInBody(std::string_view host, Channel channel, std::string body) const;
  // Response side: real values become their displays again, in header lines and bodies.
  std::vector<std::string> MaskInHeaders(std::string_view host,
                                         std::vector<std::string> lines) const;
  std::string MaskInBody(std::string_view host, std::string body) const;

  // Masks a response body that arrives in pieces (chunked or longer than one buffer): a real
  // value split across two pieces is still found. Feed returns what may be passed on now.
  class BodyMasker {
   public:
    std::string Feed(std::string_view piece);
    std::string Finish();

   private:
    friend class Registry;
    std::vector<std::pair<std::string, std::string>> pairs_;  // real -> display
    size_t keep_ = 0;
    std::string pending_;
  };
  BodyMasker MaskerFor(std::string_view host) const;

  // A request signed with a masked AWS key pair, to an inject host, signed again with the real
  // pair; the proxy's last hook. Foreign or unmasked signatures pass unchanged; a request that
  // cannot be signed again leaves without Authorization.
  std::vector<std::string> ResignSigV4(std::string_view host, std::string_view method,
                                       std::string_view target, std::vector<std::string> lines,
                                       std::string_view body) const;

 private:
  struct Entry {
    std::string sentinel, display, real, env_name;
    std::set<std::string> hosts;
  };
  std::string maskValue(const std::string& name, const std::string& value,
                        const std::vector<std::string>& extract,
                        const std::vector<std::string>& hosts);
  std::string registerValue(const std::string& key, const std::string& real,
                            const std::vector<std::string>& hosts);
  std::vector<std::shared_ptr<const Entry>> entriesFor(std::string_view host) const;

  struct SigV4Pair {
    std::string access_key_id, secret_access_key, session_token;
  };
  void discoverSigV4Pairs(const std::map<std::string, std::string>& masked,
                          const std::map<std::string, std::string>& real);
  std::optional<SigV4Pair> sigv4PairFor(const std::string& access_key_id,
                                        std::string_view host) const;

  mutable std::mutex mu_;
  std::map<std::string, SigV4Pair> sigv4_;
  std::map<std::string, std::shared_ptr<const Entry>> by_value_;
  std::map<std::string, std::shared_ptr<const Entry>> by_env_;
};

}  // namespace oru::platform::sandbox::credentials
