// Small helpers of this package's tests (and of tests that store secrets): a private temporary
// folder, variables restored when the test ends, and a key ring held in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/credentials/keyring.h"

namespace oru::store::credentials::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oru-cred-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or unsets variables for the life of the guard.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A key ring in memory.
class MapKeyring final : public KeyringBackend {
 public:
  base::Result<SecretValue> Get(const std::string& s, const std::string& a) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({s, a});
    if (it == entries_.end()) return ErrKeyringNotFound();
    return SecretValue(it->second);
  }
  base::Result<void> Set(const std::string& s, const std::string& a, std::string_view v) override {
    std::lock_guard lock(mu_);
    entries_[{s, a}] = std::string(v);
    return base::Ok();
  }
  base::Result<void> Delete(const std::string& s, const std::string& a) override {
    std::lock_guard lock(mu_);
    if (entries_.erase({s, a}) == 0) return ErrKeyringNotFound();
    return base::Ok();
  }
  std::string Stored(const std::string& s, const std::string& a) {
    std::lock_guard lock(mu_);
    return entries_[{s, a}];
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace oru::store::credentials::testing
