/*
 * Turns an argument vector into a process exit code: declares the flags and commands, parses them
 * into one CLI record, checks the combination and hands over to a bound handler. Grammar gives the
 * parser pointers into that record, so parsing fills it in place and the later checks read it
 * directly. RunCLIWithIO sets the order: browser host, parse, --version, then either a management
 * command or a start mode, each with its own validator before its handler. Usage errors end with 2
 * and failed runs with 1, unless the error carries a code of its own.
 */
#include "cmd/cli/cli.h"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/signal.h"
#include "foundation/log/base_logger.h"

namespace oru::cmd::cli {
namespace {

using base::Errorf;

// Shared by the --format flags below; the parser turns down a value outside this list, so the
// command runners need not check for a third format.
const std::vector<std::string> kFormats{"text", "json"};

// Declares no default: when the flag is absent, target keeps what the record was initialised with,
// "text" for the format fields in cli.h.
FlagSpec Format(std::string* target) {
  return FlagSpec{
      .name = "format", .help = "输出格式 (text, json)", .values = kFormats, .target = target};
}

// Takes its arguments by value and moves them on, so a caller that needs a string again must pass
// a copy, as with_default does.
CommandSpec Leaf(std::string name, std::string help, std::vector<FlagSpec> flags = {},
                 std::vector<ArgSpec> args = {}) {
  return CommandSpec{.name = std::move(name),
                     .help = std::move(help),
                     .flags = std::move(flags),
                     .args = std::move(args)};
}

// "a", "a and b", "a, b, and c".
std::string JoinNames(const std::vector<std::string>& names) {
  // The list must not be empty: with no names the last return would call back() on an empty
  // vector. Both callers test bad.empty() first.
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string head;
  // Stops one short of the end because the last name gets ", and " instead of a plain comma. For
  // a, b, c the loop builds "a, b" and the return adds ", and c".
  for (size_t i = 0; i + 1 < names.size(); ++i) head += (i ? ", " : "") + names[i];
  return head + ", and " + names.back();
}

// An empty string counts as not given, so --model "" behaves like no --model at all. Flags where
// that difference matters, such as --run and the ports, are held in std::optional and tested for
// presence instead.
bool Given(const std::string& s) { return !s.empty(); }

}  // namespace

const char kExtensionOrigin[] = "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";

// Each target points into c, so c must stay alive and in place for as long as a parser built from
// the result is in use. Defaults are not declared here: they are the initial values of the
// record's fields, for example 30 for the probe timeout.
CommandSpec Grammar(CLI& c) {
  auto& m = c.mode;
  auto& a = c.agent;
  auto& w = c.web;
  CommandSpec root;
  // Flags in the "runtime-mode" group exclude one another, which the parser enforces: --web --rpc
  // fails before any validator runs. --mode is outside the group, so its clash with them is left
  // to ResolveStartMode. A new flag here also needs a decision in ValidateCLI, in
  // ValidateManagementCLI and in the --version checks of RunCLIWithIO, because each of them names
  // its flags one by one.
  root.flags = {
      {.name = "version", .short_name = 'V', .help = "显示版本信息", .target = &c.show_version},
      {.name = "web", .help = "启动 Web Server", .group = "runtime-mode", .target = &m.web},
      {.name = "rpc", .help = "启动 RPC stdio 模式", .group = "runtime-mode", .target = &m.rpc},
      {.name = "json", .help = "启动 JSON 模式", .group = "runtime-mode", .target = &m.json},
      {.name = "acp",
       .help = "启动 ACP over stdio 模式（Zed 等编辑器）",
       .group = "runtime-mode",
       .target = &m.acp},
      {.name = "run",
       .help = "Headless 执行 Agent 任务",
       .placeholder = "PROMPT",
       .group = "runtime-mode",
       .target = &m.run},
      {.name = "mode",
       .help = "兼容启动模式 (rpc, json, web, acp, tui)",
       .hidden = true,
       .target = &m.mode},
      {.name = "model",
       .short_name = 'm',
       .help = "覆盖当前模型 (id 或 provider/id)",
       .target = &a.model},
      {.name = "provider", .short_name = 'p', .help = "覆盖 Provider", .target = &a.provider},
      {.name = "session", .short_name = 's', .help = "指定或恢复 Session", .target = &a.session},
      {.name = "continue",
       .short_name = 'c',
       .help = "恢复最近一次 Session（仅 TUI）",
       .target = &a.continue_},
      {.name = "resume", .help = "启动后打开 Session 选择器（仅 TUI）", .target = &a.resume},
      {.name = "cwd", .help = "工作目录", .path = true, .target = &a.cwd},
      {.name = "workspace",
       .help = "在指定目录的工作区里启动（TUI 只在该工作区内工作）",
       .path = true,
       .target = &a.workspace},
      {.name = "config", .help = "配置文件路径", .path = true, .target = &a.config},
      {.name = "execution-preset",
       .help = "安全执行预设 (request-approval, auto-approve, full-access)",
       .target = &a.execution_preset},
      {.name = "reasoning",
       .help = "思考程度设置 (off, minimal, low, medium, high, xhigh, max)",
       .target = &a.reasoning},
      {.name = "branch", .help = "Git/Session 分支", .target = &a.branch},
      {.name = "session-dir", .help = "Session 存储目录", .path = true, .target = &a.session_dir},
      {.name = "name", .short_name = 'n', .help = "Session 显示名称", .target = &a.name},
      {.name = "prompt", .help = "附加提示词", .hidden = true, .target = &a.prompt},
      {.name = "verbose", .short_name = 'v', .help = "开启详细日志", .target = &a.verbose},
      {.name = "sandbox",
       .help = "兼容参数：等价于 --execution-preset auto-approve",
       .hidden = true,
       .target = &a.sandbox},
      {.name = "no-session", .help = "不持久化 Session (临时目录)", .target = &a.no_session},
      {.name = "web-host", .help = "Web Server 监听地址", .target = &w.web_host},
      {.name = "web-port", .help = "Web Server 监听端口", .target = &w.web_port},
      {.name = "web-open", .help = "是否自动打开浏览器", .negatable = true, .target = &w.web_open},
      {.name = "host", .help = "Web Server 监听地址 (别名)", .hidden = true, .target = &w.host},
      {.name = "port", .help = "Web Server 监听端口 (别名)", .hidden = true, .target = &w.port},
      {.name = "no-open", .help = "不自动打开浏览器 (别名)", .hidden = true, .target = &w.no_open},
  };

  // The format flag sits on the parent command and is stored once, for list and platforms alike. A
  // bare "providers" selects list.
  auto& p = c.providers;
  CommandSpec providers{.name = "providers",
                        .help = "列出已支持和已配置的 Provider 与模型",
                        .flags = {Format(&p.format)},
                        .default_command = "list"};
  // --format-json sets a bool of its own and leaves p.format alone, so whoever runs platforms has
  // to look at both fields.
  providers.commands = {
      Leaf("list", "列出已支持和已配置的 Provider 与模型"),
      Leaf("platforms", "查询所有平台的官方文档、API 独特性与适配方式",
           {{.name = "detail",
             .short_name = 'd',
             .help = "展示完整适配细节：鉴权、令牌字段、思考参数、必需请求头",
             .target = &p.detail},
            {.name = "adapted", .help = "仅显示文档中存在差异适配的平台", .target = &p.adapted},
            {.name = "format-json",
             .help = "已弃用：等价于 --format json",
             .hidden = true,
             .target = &p.format_json}},
           {{.name = "query",
             .help = "按平台名、ID、文档地址或独特性关键词过滤",
             .target = &p.query}}),
  };

  // Builds a command with a single subcommand that is also its default, so "model" and "model
  // list" select the same thing and reach the handler under the key "model list".
  auto with_default = [](std::string name, std::string help, std::vector<FlagSpec> flags,
                         std::string sub) {
    // help and sub are copied rather than moved because the leaf built next needs them again.
    CommandSpec cmd{
        .name = std::move(name), .help = help, .flags = std::move(flags), .default_command = sub};
    cmd.commands = {Leaf(sub, help)};
    return cmd;
  };

  // Has no default command, so a bare "a2a" is a usage error that lists the subcommands. Several
  // leaves write to the same x.format, which works because one parse selects one command.
  auto& x = c.a2a;
  CommandSpec a2a{.name = "a2a", .help = "A2A 入站网关与节点身份"};
  a2a.commands = {
      Leaf("serve", "启动入站 A2A 网关（唯一监听网络的入口）",
           {{.name = "listen", .help = "覆盖 a2a.server.listen", .target = &x.listen},
            {.name = "token-file",
             .help = "开发令牌文件；默认 ~/.oru/a2a/token (0600)",
             .path = true,
             .target = &x.token_file},
            {.name = "force",
             .help = "a2a.server.enabled=false 时仍启动（仅限回环地址）",
             .target = &x.force}}),
      Leaf("identity", "打印 node id、公钥指纹与密钥来源", {Format(&x.format)}),
      Leaf("status", "打印本机 A2A 状态", {Format(&x.format)}),
      Leaf("peers", "列出 ACL 对端与注册中心视图", {Format(&x.format)}),
      Leaf("probe", "拉取并校验对端 AgentCard", {Format(&x.format)},
           {{.name = "target",
             .help = "node id 或 http(s) 端点",
             .required = true,
             .target = &x.target}}),
      Leaf("tasks", "列出本机 a2a_tasks 记录",
           {{.name = "limit", .help = "最多显示多少条（0=全部）", .target = &x.limit},
            Format(&x.format)}),
  };

  // A bare "auth" runs the harmless status command; the resets have to be spelled out.
  CommandSpec auth{.name = "auth", .help = "账户与密码管理", .default_command = "status"};
  auth.commands = {
      Leaf("status", "显示账户初始化状态"),
      Leaf("setup-token", "打印或重新生成设置令牌"),
      Leaf("reset-password", "重置所有者密码（数据目录被占用时会拒绝）",
           {{.name = "password", .help = "新密码；省略时交互式输入", .target = &c.auth.password}}),
      Leaf("reset", "删除认证数据并重新初始化（数据目录被占用时会拒绝）",
           {{.name = "yes", .help = "跳过确认", .target = &c.auth.yes}}),
  };

  // The first word of each command should also have a row in ManagementPolicies:
  // ValidateManagementCLI lets a command without one through with no flag checks.
  root.commands = {
      Leaf("version", "显示版本信息"),
      providers,
      Leaf("probe", "探测 Provider 连通性与性能",
           {{.name = "timeout", .help = "探测超时时间 (秒)", .target = &c.probe.timeout}},
           {{.name = "target", .help = "目标 Provider ID", .target = &c.probe.target}}),
      with_default("model", "显示当前生效的模型及能力配置", {}, "list"),
      with_default("config", "输出当前生效的完整配置",
                   {{.name = "show-secrets",
                     .help = "输出内联密钥（默认脱敏）",
                     .target = &c.config.show_secrets}},
                   "show"),
      with_default("skill", "列出当前发现的 Skills", {Format(&c.skill.format)}, "list"),
      with_default("mcp", "列出已注册的 MCP 工具", {Format(&c.mcp.format)}, "list"),
      a2a,
      auth,
      Leaf("update-check", "检查是否有新版本发布", {Format(&c.update_check.format)}),
  };
  return root;
}

// The names match what --mode accepts, apart from "run", which can be reached through --run alone.
std::string ToString(StartMode m) {
  switch (m) {
    case StartMode::kTUI: return "tui";
    case StartMode::kWeb: return "web";
    case StartMode::kRPC: return "rpc";
    case StartMode::kJSON: return "json";
    case StartMode::kACP: return "acp";
    case StartMode::kRun: return "run";
  }
  // Reached for a value outside the enumerators, which a cast can produce: 9 gives "unknown(9)".
  // The cast to int is needed because a scoped enum does not convert by itself.
  return fmt::format("unknown({})", static_cast<int>(m));
}

// Picks the mode from the legacy --mode or from the canonical flags, refusing a mix of both even
// when they agree, as in --mode web --web. With neither, the answer is the TUI.
base::Result<StartMode> ResolveStartMode(const ModeFlags& f) {
  // run is tested for presence, not content, so --run "" still selects run mode and ValidateCLI
  // can then complain about the empty prompt.
  bool canonical = f.web || f.rpc || f.json || f.acp || f.run.has_value();
  if (!f.mode.empty()) {
    if (canonical) {
      return base::Error::New(
          "cannot combine legacy --mode with canonical mode flags (--web, --rpc, --json, --acp, "
          "--run)");
    }
    // Matching ignores case, so "JSON" works, while the error below quotes f.mode as it was typed.
    // "run" is refused here since this form has no place for a prompt.
    std::string m = base::ascii::Lower(f.mode);
    if (m == "tui") return StartMode::kTUI;
    if (m == "web") return StartMode::kWeb;
    if (m == "rpc") return StartMode::kRPC;
    if (m == "json") return StartMode::kJSON;
    if (m == "acp") return StartMode::kACP;
    return Errorf("unsupported mode: {} (supported: web, rpc, json, acp, tui)", f.mode);
  }
  // The order of these tests matters for a ModeFlags filled by hand with several flags set; after
  // a parse the flag group leaves at most one.
  if (f.web) return StartMode::kWeb;
  if (f.rpc) return StartMode::kRPC;
  if (f.json) return StartMode::kJSON;
  if (f.acp) return StartMode::kACP;
  if (f.run) return StartMode::kRun;
  return StartMode::kTUI;
}

// Checks a parsed record against the chosen mode and returns the first problem in section order.
// That order decides which message the user sees: --web-host a --host b without --web reports the
// clash of the two names, not the missing --web. The result of resolveModelOverride is dropped
// here; the call is made for its conflict error.
base::Result<void> ValidateCLI(StartMode mode, const CLI& cli) {
  const auto& a = cli.agent;
  const auto& w = cli.web;
  // 1. aliases and twins
  if (Given(w.web_host) && Given(w.host))
    return base::Error::New("cannot combine --web-host with --host");
  // Tests presence, not value: a port of 0 counts as given and is left for the range check.
  if (w.web_port && w.port) return base::Error::New("cannot combine --web-port with --port");
  // web_open holds a value for --no-web-open too, so that flag together with --no-open is also
  // refused.
  if (w.web_open && w.no_open) return base::Error::New("cannot combine --web-open with --no-open");
  if (Given(a.cwd) && Given(a.workspace))
    return base::Error::New("cannot combine --cwd with --workspace");
  if (Given(a.execution_preset) && a.sandbox) {
    // --sandbox is an alias for one preset, so the pair is refused even when both ask for
    // auto-approve.
    return base::Error::New("cannot combine --execution-preset with --sandbox");
  }

  // 2. web scope
  if (mode == StartMode::kWeb) {
    // Gathers the offending flags so that one message names them together. They appear in the
    // order of the calls below, not in the order typed. --continue and --resume are absent from
    // the list because section 3 refuses them outside the TUI.
    std::vector<std::string> bad;
    auto add = [&](bool given, const char* name) {
      if (given) bad.emplace_back(name);
    };
    add(Given(a.model), "--model");
    add(Given(a.provider), "--provider");
    add(Given(a.session), "--session");
    add(Given(a.cwd), "--cwd");
    add(Given(a.workspace), "--workspace");
    add(Given(a.config), "--config");
    add(a.verbose, "--verbose");
    add(Given(a.reasoning), "--reasoning");
    add(Given(a.branch), "--branch");
    add(a.no_session, "--no-session");
    add(Given(a.session_dir), "--session-dir");
    add(Given(a.name), "--name");
    add(Given(a.prompt), "--prompt");
    add(Given(a.execution_preset), "--execution-preset");
    add(a.sandbox, "--sandbox");
    if (!bad.empty()) {
      // The verb follows the count: "--model is not valid", but "--model and --verbose are not
      // valid".
      return Errorf("{} {} not valid in --web mode", JoinNames(bad),
                    bad.size() == 1 ? "is" : "are");
    }
    // Both ends are allowed: 1 and 65535 pass, 0 and 70000 do not. The integer is 64 bits wide, so
    // a large number gets here unwrapped and can be quoted in the error.
    if (w.web_port && (*w.web_port < 1 || *w.web_port > 65535)) {
      return Errorf("invalid --web-port: {} (must be 1-65535)", *w.web_port);
    }
    // Checked apart from web_port so that the error names the spelling the user typed; section 1
    // has already ruled out both being set.
    if (w.port && (*w.port < 1 || *w.port > 65535)) {
      return Errorf("invalid --port: {} (must be 1-65535)", *w.port);
    }
  } else {
    // The reverse of the list above: outside web mode the web flags have no meaning, and being
    // ignored silently would hide the missing --web.
    std::vector<std::string> bad;
    if (Given(w.web_host)) bad.emplace_back("--web-host");
    if (w.web_port) bad.emplace_back("--web-port");
    if (w.web_open) bad.emplace_back("--web-open");
    if (Given(w.host)) bad.emplace_back("--host");
    if (w.port) bad.emplace_back("--port");
    if (w.no_open) bad.emplace_back("--no-open");
    if (!bad.empty())
      return Errorf("{} {} --web", JoinNames(bad), bad.size() == 1 ? "requires" : "require");
  }

  // 3. agent flags per mode
  auto fail = [](const char* msg) { return base::Result<void>(base::Error::New(msg)); };
  // TUI rules stand here rather than in the switch because the else branch covers the other modes,
  // web included, with one shared rule.
  if (mode == StartMode::kTUI) {
    if (Given(a.prompt))
      return fail("--prompt is not valid in interactive TUI mode (use --run or type in TUI)");
    if (Given(a.name)) return fail("--name is not valid in TUI mode");
    if (a.no_session) return fail("--no-session is not valid in TUI mode");
    if (Given(a.session_dir)) return fail("--session-dir is not valid in TUI mode");
    // --session names one session, while the other two flags choose one by other means, so the
    // request would be ambiguous.
    if (Given(a.session) && (a.continue_ || a.resume)) {
      return fail("--session cannot be combined with --continue or --resume");
    }
  } else {
    if (a.continue_ || a.resume) return fail("--continue and --resume are only valid in TUI mode");
  }
  // Lists what each mode refuses; a flag not named is accepted. So --prompt passes in JSON mode,
  // --name and --no-session pass in RPC mode, and --session and --branch pass in run mode. TUI and
  // web land in default because they were dealt with above.
  switch (mode) {
    case StartMode::kRPC:
      if (Given(a.session)) return fail("--session is not valid in RPC mode");
      if (Given(a.branch)) return fail("--branch is not valid in RPC mode");
      if (Given(a.prompt))
        return fail("--prompt is not valid in RPC mode (send prompt via RPC command)");
      break;
    case StartMode::kJSON:
      if (Given(a.session)) return fail("--session is not valid in JSON mode");
      if (Given(a.branch)) return fail("--branch is not valid in JSON mode");
      break;
    case StartMode::kACP:
      if (Given(a.session)) return fail("--session is not valid in ACP mode");
      if (Given(a.branch)) return fail("--branch is not valid in ACP mode");
      if (Given(a.prompt))
        return fail("--prompt is not valid in ACP mode (send prompts through the client)");
      if (Given(a.name)) return fail("--name is not valid in ACP mode");
      if (a.no_session) return fail("--no-session is not valid in ACP mode");
      if (Given(a.session_dir)) return fail("--session-dir is not valid in ACP mode");
      break;
    case StartMode::kRun:
      // The missing case guards a direct caller that passes kRun without a prompt;
      // ResolveStartMode would not pick kRun then. Blanks are trimmed for the test, so "   " is
      // refused as well.
      if (!cli.mode.run || base::ascii::TrimSpace(*cli.mode.run).empty())
        return fail("--run requires a non-empty prompt");
      if (Given(a.name)) return fail("--name is not valid in Run mode");
      if (Given(a.prompt))
        return fail("--prompt is not valid in Run mode (provide prompt to --run)");
      break;
    default: break;
  }

  // 4. model override
  if (auto r = resolveModelOverride(a.provider, a.model); !r) return r.error();

  // 5. execution values
  if (Given(a.execution_preset) && a.execution_preset != "request-approval" &&
      a.execution_preset != "auto-approve" && a.execution_preset != "full-access") {
    // Preset names are compared exactly, unlike --mode: "Auto-Approve" ends up here.
    return Errorf("invalid --execution-preset: {}", a.execution_preset);
  }
  // The error text below repeats these values by hand, as does the flag's help, so a new level has
  // to be added in three places.
  static const std::vector<std::string> kReasoning{"off",  "minimal", "low", "medium",
                                                   "high", "xhigh",   "max"};
  if (Given(a.reasoning) &&
      std::find(kReasoning.begin(), kReasoning.end(), a.reasoning) == kReasoning.end()) {
    return Errorf("invalid --reasoning: {} (must be off, minimal, low, medium, high, xhigh, max)",
                  a.reasoning);
  }
  return base::Ok();
}

// Combines --provider and --model into a provider and a full "provider/id". With provider
// "openai", both "gpt-x" and "openai/gpt-x" give the model "openai/gpt-x". Both inputs are trimmed
// first, so a value of blanks counts as absent.
base::Result<ModelOverride> resolveModelOverride(std::string provider, std::string model) {
  provider = std::string(base::ascii::TrimSpace(provider));
  model = std::string(base::ascii::TrimSpace(model));
  // A provider alone is a valid override; the empty model leaves the choice of model open.
  if (model.empty()) return ModelOverride{provider, ""};
  auto slash = model.find('/');
  // Only the first slash splits off a provider, so "a/b/c" has provider "a" and the model keeps
  // its full text. A slash at position 0 has no name before it, so "/x" is treated as a plain id.
  if (slash != std::string::npos && slash > 0) {
    std::string part = model.substr(0, slash);
    // Case is ignored in the comparison, and the model's spelling wins: "OpenAI" with
    // "openai/gpt-x" gives provider "openai".
    if (provider.empty() || base::ascii::Lower(provider) == base::ascii::Lower(part))
      return ModelOverride{part, model};
    // A model id that itself contains a slash must carry its provider in front: with provider q,
    // "a/b" fails here while "q/a/b" passes.
    return Errorf("provider conflict: --provider {} contradicts model {}", base::Quote(provider),
                  base::Quote(model));
  }
  // With no provider on either side the id is passed on bare.
  if (provider.empty()) return ModelOverride{"", model};
  return ModelOverride{provider, provider + "/" + model};
}

// Says which of --config and --verbose a management command tolerates, in that order within the
// braces: {true, false} allows --config and refuses --verbose. The key is the first command word,
// so subcommands share a row. The table is built on the first call and the reference stays valid
// afterwards.
const std::map<std::string, ManagementPolicy>& ManagementPolicies() {
  static const std::map<std::string, ManagementPolicy> kTable{
      {"version", {false, false}}, {"providers", {true, false}},    {"model", {true, false}},
      {"config", {true, false}},   {"skill", {true, false}},        {"mcp", {true, false}},
      {"probe", {true, true}},     {"update-check", {false, true}}, {"auth", {false, false}},
      {"a2a", {true, false}},
  };
  return kTable;
}

// Refuses start-up flags beside a management command, where they would have no effect.
// command_path is the parser's path and may include a placeholder, as in "probe <target>".
base::Result<void> ValidateManagementCLI(const std::string& command_path, const CLI& cli) {
  // Without a blank, find returns npos and substr takes the whole path; "auth status" gives
  // "auth".
  std::string first = command_path.substr(0, command_path.find(' '));
  auto it = ManagementPolicies().find(first);
  // This return has to stay ahead of the array, whose last rows read it->second.
  if (it == ManagementPolicies().end()) return base::Ok();
  const auto& m = cli.mode;
  const auto& a = cli.agent;
  const auto& w = cli.web;
  // The order of the rows decides which flag is reported when several are given. Optional values
  // are tested for presence, so --no-web-open is reported as --web-open. --version has no row
  // because RunCLIWithIO handles it before calling here.
  const std::pair<bool, const char*> checks[] = {
      {m.web, "--web"},
      {m.rpc, "--rpc"},
      {m.json, "--json"},
      {m.acp, "--acp"},
      {m.run.has_value(), "--run"},
      {Given(m.mode), "--mode"},
      {Given(w.web_host), "--web-host"},
      {w.web_port.has_value(), "--web-port"},
      {w.web_open.has_value(), "--web-open"},
      {Given(w.host), "--host"},
      {w.port.has_value(), "--port"},
      {w.no_open, "--no-open"},
      {Given(a.model), "--model"},
      {Given(a.provider), "--provider"},
      {Given(a.session), "--session"},
      {a.continue_, "--continue"},
      {a.resume, "--resume"},
      {Given(a.branch), "--branch"},
      {a.no_session, "--no-session"},
      {Given(a.session_dir), "--session-dir"},
      {Given(a.name), "--name"},
      {Given(a.prompt), "--prompt"},
      {Given(a.reasoning), "--reasoning"},
      {Given(a.execution_preset), "--execution-preset"},
      {a.sandbox, "--sandbox"},
      {Given(a.cwd), "--cwd"},
      {Given(a.workspace), "--workspace"},
      {Given(a.config) && !it->second.allow_config, "--config"},
      {a.verbose && !it->second.allow_verbose, "--verbose"},
  };
  // Stops at the first hit, unlike ValidateCLI, which names several web-mode offenders together.
  for (const auto& [given, name] : checks) {
    if (given) return Errorf("cannot combine {} with {}", command_path, name);
  }
  return base::Ok();
}

// The code travels as a payload, not in the text, so wrapping the error with more context does not
// lose it.
base::Error NewExitCodeError(int code) {
  return base::Error::New(fmt::format("exit code {}", code)).WithPayload(ExitCodeError{code});
}

// Empty means the error has no code of its own; RunCLIWithIO then prints it and ends with 1.
std::optional<int> ExitCodeOf(const base::Error& err) {
  if (const auto* e = err.As<ExitCodeError>()) return e->code;
  return std::nullopt;
}

// A SIGTERM, number 15, gives 143.
int exitCodeForContext(const base::Context& ctx) {
  if (auto cause = ctx.Cause()) {
    if (const auto* s = cause->As<base::SignalError>()) return base::SignalExitCode(*s);
  }
  // Also the answer for a context that has no cause yet, or one that was cancelled without a
  // signal.
  return 130;
}

namespace {
// A template because json and ordered_json are different types with the same dump(); converting
// one to the other would lose the member order.
template <typename J>
base::Result<void> PrintJSON(std::ostream& out, const J& value) {
  try {
    // dump throws on a string that is not valid UTF-8. It builds the complete text before the
    // first write, so in that case nothing has been printed.
    out << value.dump(2) << "\n";
  } catch (const std::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
  // The flush comes before the test so that an error held back by buffering, such as a full disk,
  // shows up here rather than after success was reported.
  out.flush();
  if (!out) return base::Error::New("write json: output failed");
  return base::Ok();
}
}  // namespace

base::Result<void> FprintJSON(std::ostream& out, const nlohmann::json& value) {
  return PrintJSON(out, value);
}
base::Result<void> FprintJSON(std::ostream& out, const nlohmann::ordered_json& value) {
  return PrintJSON(out, value);
}

// Each path returns its exit code instead of ending the process, which lets tests run it with
// string streams.
int RunCLIWithIO(const base::Context& ctx, const std::vector<std::string>& args, std::istream* in,
                 std::ostream* out, std::ostream* err, const Handlers& handlers) {
  // Null stands for the standard stream. This must happen before io is built, since handlers get
  // the pointers from there.
  if (in == nullptr) in = &std::cin;
  if (out == nullptr) out = &std::cout;
  if (err == nullptr) err = &std::cerr;
  IOStreams io{in, out, err};

  // Without a bound native host the origin is just another argument for the grammar.
  if (!args.empty() && args[0] == kExtensionOrigin && handlers.native_host) {
    // Arguments after the origin are not looked at, and the grammar is never consulted on this
    // path.
    base::Result<void> served = handlers.native_host(ctx, io);
    if (served) return 0;
    *err << fmt::format("Oru browser native host failed: {}\n", served.error());
    return 1;
  }

  // Declared before the parser because the parser's grammar points into it; locals are destroyed
  // in reverse order, so the record outlives those pointers.
  CLI cli;
  // -1 means the parser did not ask to exit. Real codes are zero or above, so help's 0 can be told
  // apart.
  int exit_code = -1;
  Parser parser("oru", "Oru Agent Harness", Grammar(cli), *out, *err,
                [&exit_code](int code) { exit_code = code; });
  auto parsed = parser.Parse(args);
  // Comes before the look at parsed: after --help the run must end with the requested code,
  // whatever the parse returned.
  if (exit_code >= 0) return exit_code;
  if (!parsed) {
    *err << fmt::format("error: {}\n", parsed.error());
    return 2;
  }
  const Selection& sel = *parsed;

  // --version is a flag, so the parser accepts it beside others; the checks below allow it alone
  // or with the version command. Doing this first keeps the two validators free of a version case.
  if (cli.show_version) {
    const auto& m = cli.mode;
    const auto& w = cli.web;
    const auto& a = cli.agent;
    if (!sel.words.empty() && sel.words[0] != "version") {
      *err << fmt::format("error: cannot combine --version with {}\n", sel.path);
      return 2;
    }
    // m.run is tested for presence, so --version --run "" is refused too.
    if (m.web || m.rpc || m.json || m.acp || m.run || Given(m.mode)) {
      *err << "error: cannot combine --version with mode flags\n";
      return 2;
    }
    if (Given(w.web_host) || w.web_port || w.web_open || Given(w.host) || w.port || w.no_open) {
      *err << "error: cannot combine --version with web flags\n";
      return 2;
    }
    if (Given(a.model) || Given(a.provider) || Given(a.session) || a.continue_ || a.resume ||
        Given(a.cwd) || Given(a.workspace) || Given(a.config) || a.verbose ||
        Given(a.execution_preset) || a.sandbox || Given(a.reasoning) || Given(a.branch) ||
        a.no_session || Given(a.session_dir) || Given(a.name) || Given(a.prompt)) {
      *err << "error: cannot combine --version with agent flags\n";
      return 2;
    }
    // Without a version handler nothing is printed and the run still counts as a success.
    return handlers.version ? handlers.version(*out) : 0;
  }

  if (!sel.words.empty()) {
    if (auto v = ValidateManagementCLI(sel.path, cli); !v) {
      *err << fmt::format("error: {}\n", v.error());
      return 2;
    }
    // Built from words rather than sel.path, because the path can hold placeholders: "probe
    // openai" has the path "probe <target>" but must find the handler "probe".
    std::string key;
    for (const auto& word : sel.words) key += (key.empty() ? "" : " ") + word;
    base::Result<void> ran;
    // The version command shares the handler of --version. If none is bound, the name is looked up
    // in the management table like the rest.
    if (key == "version" && handlers.version) {
      int code = handlers.version(*out);
      // A non-zero code is wrapped as an error so that it leaves through the same ExitCodeOf step
      // as the other commands; for 0, ran keeps its initial success.
      if (code != 0) ran = NewExitCodeError(code);
    } else if (auto it = handlers.management.find(key); it != handlers.management.end()) {
      ran = it->second(ctx, cli, io);
    } else {
      ran = Errorf("{}: not available in this build", key);
    }
    if (ran) return 0;
    // An error that carries a code ends the run without a message, so a runner that wants text
    // shown must print it itself.
    if (auto code = ExitCodeOf(ran.error())) return *code;
    *err << fmt::format("error: {}\n", ran.error());
    return 1;
  }

  // No command word was given, so this is a normal start. The mode has to be settled first because
  // ValidateCLI's rules depend on it.
  auto mode = ResolveStartMode(cli.mode);
  if (!mode) {
    *err << fmt::format("error: {}\n", mode.error());
    return 2;
  }
  if (auto v = ValidateCLI(*mode, cli); !v) {
    *err << fmt::format("error: {}\n", v.error());
    return 2;
  }
  // Logging is not configured yet: this goes to the process's default logger.
  foundation::log::Default().Debug("application starting",
                                   foundation::log::String("component", "bootstrap"),
                                   foundation::log::String("mode", ToString(*mode)));
  // From here on the front end's return value is the exit code.
  if (handlers.runtime) return handlers.runtime(ctx, *mode, io, cli);
  *err << fmt::format("unsupported start mode: {}\n", ToString(*mode));
  return 1;
}

}  // namespace oru::cmd::cli
