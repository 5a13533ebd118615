// Helpers for this package's tests: a temporary data folder with its own HOME, a database
// opened in it, and a logger that keeps its records.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/base_logger.h"
#include "foundation/log/handler.h"
#include "foundation/standard/envelope.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::store::database::testing {

namespace log = foundation::log;

// Keeps every record it is handed.
class CaptureHandler : public log::Handler {
 public:
  bool Enabled(const base::Context&, log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, log::Record record) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(record));
    return base::Ok();
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) override { return shared_from_this(); }

  std::vector<log::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  // The first record with this message.
  std::optional<log::Record> Find(std::string_view message) const {
    for (const auto& r : Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

inline const log::Value* AttrValue(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A temporary folder holding the data folder and the user's home, with HOME and ORU_HOME
// pointing into it for the test's duration.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("oru-db-test-");
    root_ = dir_->Path().string();
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/data");
    env_.Set("HOME", root_ + "/home");
    env_.Set("ORU_HOME", root_ + "/home/.oru");
    capture_ = std::make_shared<CaptureHandler>();
  }
  void TearDown() override {
    dbs_.clear();
    env_.Restore();
    dir_.reset();
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string DataDir() const { return root_ + "/data"; }
  std::string DBPath() const { return DataDir() + "/oru.db"; }
  log::BaseLogger Logger() const { return log::BaseLogger(capture_); }

  // The database at DBPath, opened (and migrated when asked); kept open until the test ends.
  Database& OpenDB(bool migrate = true) {
    auto db = Database::Open("", DBPath(), Logger());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    if (!db) std::abort();
    if (migrate) {
      auto m = Migrate(**db);
      EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    }
    dbs_.push_back(std::move(*db));
    return *dbs_.back();
  }

  int64_t Count(Handle& db, const std::string& sql, ArgList args = {}) {
    auto row = db.QueryRow(Bg(), sql, args);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Message());
    return row && *row ? (**row).Int(0) : -1;
  }

  std::string root_;
  std::shared_ptr<CaptureHandler> capture_;
  std::vector<std::unique_ptr<Database>> dbs_;
  std::optional<testkit::TempDir> dir_;
  testkit::EnvRestore env_;
};

// Runs fn in a forked child that exits with fn's status; the parent gets the child's pid.
// Children must not touch the parent's connections: they open their own.
template <typename F>
pid_t ForkChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = fn();
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  return pid;
}

inline int WaitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A durable event ready to append.
inline foundation::standard::EventEnvelope Event(std::string session, uint64_t seq,
                                                 std::string type, std::string payload,
                                                 std::string id = "") {
  namespace standard = foundation::standard;
  standard::EventEnvelope e;
  e.version = 1;
  e.id = standard::EventID(id.empty() ? "evt_" + session + "_" + std::to_string(seq) : id);
  e.session_id = standard::SessionID(session);
  e.seq = seq;
  e.type = standard::EventType(type);
  e.durability = standard::kEventDurabilityDurable;
  e.timestamp = base::Now();
  e.payload = base::RawJson::Unchecked(std::move(payload));
  return e;
}

}  // namespace oru::store::database::testing
