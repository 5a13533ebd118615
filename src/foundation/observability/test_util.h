// Helpers for this package's tests: a local OTLP collector that records what it receives, and
// an environment that starts without any OpenTelemetry variable.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "foundation/log/handler.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::observability::testing {

struct Received {
  std::string path;
  base::HttpHeaders headers;
  std::string body;  // as sent (gzip when the request says so)

  nlohmann::json Json() const {
    std::string text = body;
    if (headers.Get("Content-Encoding") == "gzip") {
      z_stream zs{};
      inflateInit2(&zs, 15 + 16);
      std::string out(1 << 20, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(text.data());
      zs.avail_in = static_cast<uInt>(text.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      inflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      inflateEnd(&zs);
      text = out;
    }
    return nlohmann::json::parse(text);
  }
};

class LineWriter : public log::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Answers every POST with 200 and keeps it.
class FakeCollector {
 public:
  FakeCollector() {
    auto s = base::HttpServer::Start(
        {}, [this](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
          {
            std::lock_guard lk(mu_);
            received_.push_back(Received{req.path, req.headers, req.body});
          }
          w.Reply(status_, "application/json", "{}");
        });
    if (!s) ADD_FAILURE() << s.error().Message();
    if (s) server_ = std::move(*s);
  }
  std::string URL() const { return server_->URL(); }
  void SetStatus(int status) { status_ = status; }
  std::vector<Received> On(std::string_view path) const {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return received_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> status_{200};
  std::unique_ptr<base::HttpServer> server_;
};

// Clears the OpenTelemetry variables (and points HOME, ORU_HOME and TMPDIR at a fresh folder)
// for the test's duration.
class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("oru-obs-test-");
    root_ = dir_->Path().string();
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("OTEL_") || name.starts_with("ORU_PROFILE")) names.push_back(name);
    }
    for (const auto& name : names) env_.Unset(name);
    Set("HOME", root_);
    Set("ORU_HOME", root_ + "/.oru");
    Set("TMPDIR", root_);
  }
  void TearDown() override {
    env_.Restore();
    dir_.reset();
  }
  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }

  std::string root_;
  std::optional<testkit::TempDir> dir_;
  testkit::EnvRestore env_;
};

}  // namespace oru::foundation::observability::testing
