/*
 * Answers the auth commands by opening the configured database, making an account service over it
 * and turning its results into printed lines. RegisterAuth binds a handler for each command; its
 * run function gets an openedAuth from openAuthService and gives everything back when that object
 * goes out of scope. The two commands that change the account hold the data-folder lock while they
 * do so; status and setup-token go without it. A password comes from the option or from
 * readPassword, which picks a quiet terminal read or a plain stream read. Errors pass up through
 * ORU_TRY, so a failed step ends the command.
 */
#include "cmd/manage/auth.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "cmd/manage/internal/line.h"
#include "foundation/config/load.h"
#include "foundation/orupath/orupath.h"
#include "store/database/datadir_lock.h"

namespace oru::cmd::manage {

namespace db = store::database;

const base::Error& ErrSetupCompleted() {
  // One object for the whole process, made on first use, so callers can test an error with Is even
  // after it was wrapped with more text.
  static const base::Error kErr = base::Error::Sentinel("setup already completed");
  return kErr;
}

base::Result<app::StorageLocation> authStorePaths() {
  // The same folder loads the configuration and resolves relative locations, so "data_dir: data"
  // lands under the folder whose settings named it.
  const std::string cwd = ORU_TRY(foundation::orupath::ResolveWorkspace(""));
  auto split = ORU_TRY(foundation::config::LoadEffectiveConfigSplit(cwd));
  return app::ResolveStorageLocation(cwd, foundation::orupath::getPaths().OruHome, split.effective);
}

void openedAuth::Close() {
  // The service goes first because the factory made it over *db_, and the lock goes last so that
  // no other process gets the folder while the database is still open. Each member is emptied as
  // it is handled, so the destructor can run after an explicit Close without doing anything twice.
  service_.reset();
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  if (release_) {
    (void)release_();
    release_ = nullptr;
  }
}

// Takes the lock, opens the database and makes the service, in that order; an early return
// destroys opened, which undoes the steps already taken. The lock and the factory may get
// different folders: with data in ~/acct and the database at elsewhere/x.db, elsewhere is locked
// and the factory is given ~/acct.
base::Result<openedAuth> openAuthService(const AccountServiceFactory& factory, bool lock) {
  const app::StorageLocation where = ORU_TRY(authStorePaths());
  openedAuth opened;
  if (lock) {
    // The folder the application's start-up maintenance locks: the database's own.
    auto release = db::AcquireDataDirLock(where.DatabaseDir);
    if (!release) {
      // Only a lock held by someone else gets the advice to stop the other process; other
      // failures, such as a folder that can't be used, keep their own text.
      if (release.error().Is(db::ErrDataDirLocked())) {
        return base::Errorf("another oru process owns {}; stop oru serve or the TUI first",
                            where.DatabaseDir);
      }
      return release.error();
    }
    opened.release_ = *release;
  }
  const foundation::log::BaseLogger logger = foundation::log::Default();
  auto database = app::OpenStorageDatabase(where, logger);
  if (!database) return database.error();  // the lock goes with opened
  opened.db_ = *database;
  auto service = factory(*opened.db_, where.DataDir, logger);
  if (!service) return service.error();
  opened.service_ = std::move(*service);
  return opened;
}

namespace {

// Zeroes a text that held a password before it is dropped.
struct wiped {
  // A reference, so the guard must be declared after its text, and it wipes whatever the text
  // holds at scope end, including a value assigned later.
  std::string& text;
  ~wiped() {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
  }
};

// One line from a terminal with echo off; the modes are put back on every way out.
base::Result<std::string> readConsoleLine(const base::Context& ctx, int fd) {
  // Kept unchanged as the state to return to. A descriptor that is no terminal fails here, before
  // any mode was touched.
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::Errorf("read password: {}", std::strerror(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode lets the terminal handle backspace itself and hand over finished lines, even if it
  // was in another mode before.
  quiet.c_lflag |= ICANON;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return base::Errorf("read password: {}", std::strerror(errno));
  }
  // Set up right after the modes change, so a failing pipe2 below also turns echo back on.
  struct restore {
    int fd;
    const termios& modes;
    ~restore() { tcsetattr(fd, TCSANOW, &modes); }
  } restore_modes{fd, saved};

  // poll can't wait for a context, so cancelling writes a byte to this pipe to wake it.
  // Non-blocking ends keep the cancelling thread from getting stuck in that write.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("read password: {}", std::strerror(errno));
  }
  struct closer {
    int* fds;
    ~closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_wake{wake};
  // Declared after close_wake and so destroyed before it, while the pipe's descriptors are still
  // open.
  auto registration = ctx.OnCancel([w = wake[1]] {
    const char b = 1;
    (void)!::write(w, &b, 1);
  });

  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read password: {}", std::strerror(errno));
    }
    // Checked before the terminal, so cancelling wins when both are ready, and the part already
    // typed is wiped.
    if (ctx.Done() || fds[1].revents != 0) {
      std::fill(line.begin(), line.end(), '\0');
      return ctx.Err().value_or(base::Error::New("read password: cancelled"));
    }
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errorf("read password: {}", std::strerror(errno));
    }
    if (n == 0) break;
    // A line longer than buf arrives in pieces, so the loop gathers them until a line end or end
    // of input. The buffer is zeroed after each piece because it held part of the password.
    line.append(buf, static_cast<size_t>(n));
    std::fill(buf, buf + n, '\0');
    if (line.find('\n') != std::string::npos) break;
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal behind the streams, or -1: only the process's own standard input is one.
int consoleFd(const cli::IOStreams& io) {
  // Comparing stream addresses means a caller that passes another input stream gets the plain path
  // even if the process has a terminal.
  return io.in == &std::cin && ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
}

}  // namespace

base::Result<std::string> readPassword(const base::Context& ctx, std::istream& in, int console_fd,
                                       std::ostream& err, std::string_view prompt) {
  err << prompt;
  err.flush();
  if (console_fd >= 0) {
    auto read = readConsoleLine(ctx, console_fd);
    // The user's own Enter was not echoed, so the cursor still stands after the prompt; this runs
    // on failure too, which puts the error text on a fresh line.
    err << "\n";
    err.flush();
    return read;
  }
  std::string text;
  // Only input with nothing left is an error. An empty line gives an empty password, and a last
  // line without a line end is accepted.
  if (!std::getline(in, text) && text.empty()) return base::Error::New("EOF");
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string formatAccountTime(base::TimePoint t) {
  // to_time_t takes only the system clock's own duration, hence the cast.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

base::Result<void> runAuthStatus(const base::Context& ctx, const AccountServiceFactory& factory,
                                 std::ostream& out) {
  // No lock, so status works beside a running server. Opening still creates and updates the
  // database when it is missing or old.
  openedAuth opened = ORU_TRY(openAuthService(factory, false));
  const bool required = ORU_TRY(opened.Service().SetupRequired(ctx));
  if (required) {
    line(out, "not initialized: run oru serve and complete /setup");
    return base::Ok();
  }
  const AccountUser user = ORU_TRY(opened.Service().Me(ctx));
  out << fmt::format("username: {}\ndisplay name: {}\ncreated: {}\n", user.Username,
                     user.DisplayName, formatAccountTime(user.CreatedAt));
  if (user.LastLoginAt)
    out << fmt::format("last login: {}\n", formatAccountTime(*user.LastLoginAt));
  out.flush();
  return base::Ok();
}

base::Result<void> runAuthSetupToken(const base::Context& ctx, const AccountServiceFactory& factory,
                                     std::ostream& out) {
  // A token file answers without opening the database or asking the service. If it can't be
  // opened, the service makes a token or reports that setup is done.
  const app::StorageLocation where = ORU_TRY(authStorePaths());
  std::ifstream file(foundation::orupath::Join(where.DataDir, "setup-token"));
  if (file) {
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string token((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.bad()) {
      line(out, "{}", base::ascii::TrimSpace(token));
      return base::Ok();
    }
  }
  openedAuth opened = ORU_TRY(openAuthService(factory, false));
  auto token = opened.Service().EnsureSetupToken(ctx);
  if (!token) {
    // A finished setup is a normal answer here, so the command succeeds.
    if (token.error().Is(ErrSetupCompleted())) {
      line(out, "already initialized; setup token is no longer valid");
      return base::Ok();
    }
    return token.error();
  }
  line(out, "{}", *token);
  return base::Ok();
}

base::Result<void> runAuthResetPassword(const base::Context& ctx,
                                        const AccountServiceFactory& factory,
                                        const std::string& password, cli::IOStreams io) {
  // Opened before the prompts, so a held lock is reported before the user types anything, and it
  // stays held until the change is stored.
  openedAuth opened = ORU_TRY(openAuthService(factory, true));
  std::string chosen = password;
  wiped wipe_chosen{chosen};
  // An empty option counts as not given and leads to the two prompts.
  if (chosen.empty()) {
    const int console = consoleFd(io);
    chosen = ORU_TRY(readPassword(ctx, *io.in, console, *io.err, "New password: "));
    std::string again = ORU_TRY(readPassword(ctx, *io.in, console, *io.err, "Repeat password: "));
    wiped wipe_again{again};
    if (again != chosen) return base::Error::New("passwords do not match");
  }
  ORU_TRY(opened.Service().ResetPasswordByHost(ctx, chosen));
  line(*io.out, "password updated; all web sessions were revoked");
  return base::Ok();
}

base::Result<void> runAuthReset(const base::Context& ctx, const AccountServiceFactory& factory,
                                bool yes, cli::IOStreams io) {
  if (!yes) {
    *io.err << "This deletes the account, sessions and recovery codes. Workspaces and "
               "conversations are kept.\nType \"reset\" to continue: ";
    io.err->flush();
    std::string answer;
    std::getline(*io.in, answer);
    // The match is exact after trimming: "  reset " goes on, while "RESET", "reset!" and end of
    // input cancel with a successful exit. The lock is not taken until the answer is in.
    if (base::ascii::TrimSpace(answer) != "reset") {
      line(*io.out, "cancelled");
      return base::Ok();
    }
  }
  openedAuth opened = ORU_TRY(openAuthService(factory, true));
  ORU_TRY(opened.Service().ResetAll(ctx));
  line(*io.out, "authentication data deleted; restart oru serve and complete /setup again");
  return base::Ok();
}

void RegisterAuth(cli::Handlers& handlers, AccountServiceFactory factory) {
  using IO = cli::IOStreams;
  auto& m = handlers.management;
  if (!factory) {
    for (const char* key :
         {"auth status", "auth setup-token", "auth reset-password", "auth reset"}) {
      // Capturing the bare pointer works because the keys are string literals, which live as long
      // as the program.
      m[key] = [key](const base::Context&, const cli::CLI&, IO) -> base::Result<void> {
        return base::Errorf("{}: the web UI account service is not available in this build", key);
      };
    }
    return;
  }
  m["auth status"] = [factory](const base::Context& ctx, const cli::CLI&, IO io) {
    return runAuthStatus(ctx, factory, *io.out);
  };
  m["auth setup-token"] = [factory](const base::Context& ctx, const cli::CLI&, IO io) {
    return runAuthSetupToken(ctx, factory, *io.out);
  };
  m["auth reset-password"] = [factory](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runAuthResetPassword(ctx, factory, c.auth.password, io);
  };
  m["auth reset"] = [factory](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runAuthReset(ctx, factory, c.auth.yes, io);
  };
}

}  // namespace oru::cmd::manage
