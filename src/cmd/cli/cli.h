// The command line of oru: the parsed record, start modes, and the checks that run after parsing
// and before anything is built.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cmd/cli/parser.h"

namespace oru::cmd::cli {

struct ModeFlags {
  bool web = false;
  bool rpc = false;
  bool json = false;
  bool acp = false;
  std::optional<std::string> run;
  std::string mode;
};

struct AgentFlags {
  std::string model;
  std::string provider;
  std::string session;
  bool continue_ = false;
  bool resume = false;
  std::string cwd;
  std::string workspace;
  std::string config;
  std::string execution_preset;
  std::string reasoning;
  std::string branch;
  std::string session_dir;
  std::string name;
  std::string prompt;
  bool verbose = false;
  bool sandbox = false;
  bool no_session = false;
};

struct WebFlags {
  std::string web_host;
  std::optional<int64_t> web_port;
  std::optional<bool> web_open;
  std::string host;
  std::optional<int64_t> port;
  bool no_open = false;
};

struct ProvidersCmd {
  std::string format = "text";
  std::optional<std::string> query;  // platforms
  bool detail = false;
  bool adapted = false;
  bool format_json = false;
};
struct ProbeCmd {
  std::optional<std::string> target;
  int64_t timeout = 30;
};
struct ConfigCmd {
  bool show_secrets = false;
};
struct FormatCmd {
  std::string format = "text";
};
struct A2ACmd {
  std::string listen;
  std::string token_file;
  bool force = false;
  std::string format = "text";
  std::optional<std::string> target;
  int64_t limit = 20;
};
struct AuthCmd {
  std::string password;
  bool yes = false;
};

struct CLI {
  bool show_version = false;
  ModeFlags mode;
  AgentFlags agent;
  WebFlags web;
  ProvidersCmd providers;
  ProbeCmd probe;
  ConfigCmd config;
  FormatCmd skill;
  FormatCmd mcp;
  A2ACmd a2a;
  AuthCmd auth;
  FormatCmd update_check;
};

// The declarations of the whole command line, bound to cli's fields.
CommandSpec Grammar(CLI& cli);

enum class StartMode : uint8_t { kTUI = 0, kWeb = 1, kRPC = 2, kJSON = 3, kACP = 4, kRun = 5 };
std::string ToString(StartMode m);

base::Result<StartMode> ResolveStartMode(const ModeFlags& flags);
base::Result<void> ValidateCLI(StartMode mode, const CLI& cli);

struct ModelOverride {
  std::string provider;
  std::string model;
};
base::Result<ModelOverride> resolveModelOverride(std::string provider, std::string model);

struct ManagementPolicy {
  bool allow_config = false;
  bool allow_verbose = false;
};
const std::map<std::string, ManagementPolicy>& ManagementPolicies();
base::Result<void> ValidateManagementCLI(const std::string& command_path, const CLI& cli);

// An exit code carried by an error: attach with WithPayload; ExitCodeOf finds it through wraps.
struct ExitCodeError {
  int code = 0;
};
// "exit code %d", carrying code.
base::Error NewExitCodeError(int code);
std::optional<int> ExitCodeOf(const base::Error& err);

// The code for a context ended by a signal (a base::SignalError cause): 128 plus its number,
// else 130.
int exitCodeForContext(const base::Context& ctx);

struct IOStreams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Two-blank indented JSON and one line end.
base::Result<void> FprintJSON(std::ostream& out, const nlohmann::json& value);
// The same for members kept in the order they were set.
base::Result<void> FprintJSON(std::ostream& out, const nlohmann::ordered_json& value);

// The companion browser extension's origin; a first argument equal to it makes this process
// the browser's native-messaging host when one is bound, and is an ordinary argument otherwise.
extern const char kExtensionOrigin[];

// What the entry hands over to. A management command without a runner is not available in
// this build; a start mode without a front end ends with "unsupported start mode".
struct Handlers {
  std::function<base::Result<void>(const base::Context&, IOStreams)> native_host;
  std::function<int(std::ostream& out)> version;
  // Keyed by the command words joined by blanks ("providers list").
  std::map<std::string,
           std::function<base::Result<void>(const base::Context&, const CLI&, IOStreams)>>
      management;
  std::function<int(const base::Context&, StartMode, IOStreams, const CLI&)> runtime;
};

int RunCLIWithIO(const base::Context& ctx, const std::vector<std::string>& args, std::istream* in,
                 std::ostream* out, std::ostream* err, const Handlers& handlers);

}  // namespace oru::cmd::cli
