// The owner-account commands: auth status, setup-token, reset-password and reset. They open the
// data folder's database the way the application's storage stage does and work through the
// web UI's account service, which its own package binds here.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/storage_location.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/cli/cli.h"
#include "foundation/log/base_logger.h"
#include "store/database/database.h"

namespace oru::cmd::manage {

struct AccountUser {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
  std::optional<base::TimePoint> LastLoginAt;
};

// The web UI's single owner account.
class AccountService {
 public:
  virtual ~AccountService() = default;
  // True while no owner exists.
  virtual base::Result<bool> SetupRequired(const base::Context& ctx) = 0;
  virtual base::Result<AccountUser> Me(const base::Context& ctx) = 0;
  // The one-time setup token, made and written to the data folder when needed; once an owner
  // exists an error that Is ErrSetupCompleted.
  virtual base::Result<std::string> EnsureSetupToken(const base::Context& ctx) = 0;
  // Checks the password rules, stores its hash and revokes every login session.
  virtual base::Result<void> ResetPasswordByHost(const base::Context& ctx,
                                                 std::string_view password) = 0;
  // Deletes the owner, login sessions, recovery codes, account settings and the token file.
  virtual base::Result<void> ResetAll(const base::Context& ctx) = 0;
};

// "setup already completed"
const base::Error& ErrSetupCompleted();

// Makes the account service over an open database and its data folder.
using AccountServiceFactory = std::function<base::Result<std::unique_ptr<AccountService>>(
    store::database::Database& db, const std::string& data_dir,
    const foundation::log::BaseLogger& logger)>;

// The data folder and database of the current folder's effective configuration.
base::Result<app::StorageLocation> authStorePaths();

// An open account service; Close (or the destructor) closes the database and then releases the
// data-folder lock when one was taken.
class openedAuth {
 public:
  openedAuth() = default;
  openedAuth(openedAuth&& o) noexcept
      : service_(std::move(o.service_)),
        db_(std::move(o.db_)),
        release_(std::exchange(o.release_, nullptr)) {}
  openedAuth& operator=(openedAuth&&) = delete;
  ~openedAuth() { Close(); }

  AccountService& Service() { return *service_; }
  void Close();

 private:
  friend base::Result<openedAuth> openAuthService(const AccountServiceFactory& factory, bool lock);
  std::unique_ptr<AccountService> service_;
  std::shared_ptr<store::database::Database> db_;
  std::function<base::Result<void>()> release_;
};

base::Result<openedAuth> openAuthService(const AccountServiceFactory& factory, bool lock);

// Writes prompt to err and reads one line: from console_fd with echo off when it is not -1
// (then a line end goes to err), else from in without its trailing line ends. Ends early with
// the context's error when ctx is cancelled during a console read.
base::Result<std::string> readPassword(const base::Context& ctx, std::istream& in, int console_fd,
                                       std::ostream& err, std::string_view prompt);

// "2006-01-02 15:04:05 MST" in the local zone.
std::string formatAccountTime(base::TimePoint t);

base::Result<void> runAuthStatus(const base::Context& ctx, const AccountServiceFactory& factory,
                                 std::ostream& out);
base::Result<void> runAuthSetupToken(const base::Context& ctx, const AccountServiceFactory& factory,
                                     std::ostream& out);
base::Result<void> runAuthResetPassword(const base::Context& ctx,
                                        const AccountServiceFactory& factory,
                                        const std::string& password, cli::IOStreams io);
base::Result<void> runAuthReset(const base::Context& ctx, const AccountServiceFactory& factory,
                                bool yes, cli::IOStreams io);

// Binds the four auth commands; without a factory each ends with the missing service's name.
void RegisterAuth(cli::Handlers& handlers, AccountServiceFactory factory);

}  // namespace oru::cmd::manage
