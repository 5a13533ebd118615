// The JSON form of the configuration, its revision, redaction, and the JSON forms of the a2a
// and bot sections.
#include <string.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/config/config.h"

namespace oru::foundation::config {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;
using OJ = nlohmann::ordered_json;

// ---------------------------------------------------------------- writing

OJ ToOrdered(const Json& j) {
  if (j.is_object()) {
    OJ o = OJ::object();
    for (const auto& [k, v] : j.items()) o[k] = ToOrdered(v);
    return o;
  }
  if (j.is_array()) {
    OJ a = OJ::array();
    for (const auto& v : j) a.push_back(ToOrdered(v));
    return a;
  }
  switch (j.type()) {
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<int64_t>();
    case Json::value_t::number_unsigned: return j.get<uint64_t>();
    case Json::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

void Str(OJ& o, const char* k, const std::string& v) {
  if (!v.empty()) o[k] = v;
}
template <typename Tag>
void Str(OJ& o, const char* k, const standard::TypedString<Tag>& v) {
  Str(o, k, v.String());
}
void Int(OJ& o, const char* k, int64_t v) {
  if (v != 0) o[k] = v;
}
void Bool(OJ& o, const char* k, bool v) {
  if (v) o[k] = true;
}
void Float(OJ& o, const char* k, double v) {
  if (v != 0) o[k] = v;
}
void Dur(OJ& o, const char* k, Duration v) {
  if (v != Duration::zero()) o[k] = v.count();
}
void List(OJ& o, const char* k, const StringList& v) {
  if (!v.empty()) o[k] = v;
}
void List(OJ& o, const char* k, const OptionalList& v) {
  if (v) List(o, k, *v);
}
void Map(OJ& o, const char* k, const StringMap& v) {
  if (v.empty()) return;
  OJ m = OJ::object();
  for (const auto& [key, val] : v) m[key] = val;
  o[k] = std::move(m);
}
template <typename T>
void Opt(OJ& o, const char* k, const std::optional<T>& v) {
  if (v) o[k] = *v;
}
void Sub(OJ& o, const char* k, OJ sub) {
  if (!sub.empty()) o[k] = std::move(sub);
}

OJ RefJSON(const SecretRef& r) {
  OJ o = OJ::object();
  o["source"] = r.Source.String();
  Str(o, "key", r.Key);
  Str(o, "service", r.Service);
  Str(o, "account", r.Account);
  Str(o, "command", r.Command);
  List(o, "args", r.Args);
  Str(o, "path", r.Path);
  return o;
}
void Ref(OJ& o, const char* k, const std::optional<SecretRef>& r) {
  if (r) o[k] = RefJSON(*r);
}
// A plain secret never leaves the record: "***" stands in for it.
OJ SecretJSON(const SecretSetting& s) { return s.ref ? RefJSON(*s.ref) : OJ("***"); }

OJ ModelJSON(const standard::ModelRef& m) {
  OJ o = OJ::object();
  o["provider_id"] = m.provider_id.String();
  o["model_id"] = m.model_id.String();
  return o;
}
void Model(OJ& o, const char* k, const standard::ModelRef& m) {
  if (!m.provider_id.Empty() || !m.model_id.Empty()) o[k] = ModelJSON(m);
}

OJ ProvidersJSON(const std::map<standard::ProviderID, ProviderConfig>& providers) {
  OJ out = OJ::object();
  for (const auto& [id, p] : providers) {
    OJ o = OJ::object();
    o["protocol"] = p.protocol.String();
    Str(o, "base_url", p.base_url);
    Ref(o, "credential", p.credential);
    Map(o, "headers", p.headers);
    Dur(o, "timeout", p.timeout);
    if (!p.models.empty()) {
      OJ models = OJ::object();
      for (const auto& [mid, mo] : p.models) models[mid] = ToOrdered(Json(mo));
      o["models"] = std::move(models);
    }
    out[id.String()] = std::move(o);
  }
  return out;
}

OJ ContextJSON(const ContextConfig& c) {
  const auto& s = c.shake;
  const auto& r = c.sticky_rules;
  return OJ{{"soft_threshold", c.soft_threshold},
            {"hard_threshold", c.hard_threshold},
            {"emergency_threshold", c.emergency_threshold},
            {"auto_compact", c.auto_compact},
            {"system_budget_tokens", c.system_budget_tokens},
            {"skill_budget_tokens", c.skill_budget_tokens},
            {"memory_budget_tokens", c.memory_budget_tokens},
            {"safety_margin_tokens", c.safety_margin_tokens},
            {"shake",
             {{"enabled", s.enabled},
              {"protected_recent_tool_tokens", s.protected_recent_tool_tokens},
              {"min_estimated_savings", s.min_estimated_savings},
              {"min_result_tokens", s.min_result_tokens},
              {"result_window_threshold_chars", s.result_window_threshold_chars},
              {"result_window_head_chars", s.result_window_head_chars},
              {"result_window_tail_chars", s.result_window_tail_chars}}},
            {"sticky_rules",
             {{"enabled", r.enabled}, {"max_rules", r.max_rules}, {"max_tokens", r.max_tokens}}}};
}

OJ RuntimeJSON(const RuntimeConfig& r) {
  OJ o = OJ::object();
  o["default_tool_timeout"] = r.default_tool_timeout.count();
  o["graceful_timeout"] = r.graceful_timeout.count();
  Dur(o, "compaction_timeout", r.compaction_timeout);
  o["max_cycles_per_turn"] = r.max_cycles_per_turn;
  Str(o, "reasoning_effort", r.reasoning_effort);
  Str(o, "steering_mode", r.steering_mode);
  Str(o, "follow_up_mode", r.follow_up_mode);
  o["provider_retry"] = OJ{{"max_attempts", r.provider_retry.max_attempts},
                           {"base_delay", r.provider_retry.base_delay.count()},
                           {"max_delay", r.provider_retry.max_delay.count()},
                           {"jitter", r.provider_retry.jitter}};
  const auto& l = r.long_task;
  OJ lt = OJ::object();
  lt["max_cycles"] = l.max_cycles;
  lt["max_wall_time"] = l.max_wall_time.count();
  Int(lt, "max_tool_calls", l.max_tool_calls);
  lt["stagnation_cycles"] = l.stagnation_cycles;
  lt["repeated_error_limit"] = l.repeated_error_limit;
  lt["finalization"] = l.finalization;
  o["long_task"] = std::move(lt);
  return o;
}

OJ SecurityJSON(const SecurityConfig& s) {
  OJ o = OJ::object();
  o["execution_preset"] = s.execution_preset.String();
  const auto& a = s.approval.auto_approve;
  OJ aa = OJ::object();
  Str(aa, "model", a.model);
  Float(aa, "threshold", a.threshold);
  Int(aa, "timeout_seconds", a.timeout_seconds);
  Int(aa, "max_consecutive_rejections", a.max_consecutive_rejections);
  o["approval"] = OJ{{"auto_approve", std::move(aa)}};
  if (!s.rules.empty()) {
    OJ rules = OJ::array();
    for (const auto& r : s.rules) {
      OJ rule = OJ::object();
      Str(rule, "name", r.name);
      OJ m = OJ::object();
      List(m, "tools", r.match.tools);
      List(m, "paths", r.match.paths);
      List(m, "commands", r.match.commands);
      Bool(m, "outside_workspace", r.match.outside_workspace);
      List(m, "risk", r.match.risk);
      List(m, "effect", r.match.effect);
      rule["match"] = std::move(m);
      rule["action"] = r.action;
      Str(rule, "reason", r.reason);
      rules.push_back(std::move(rule));
    }
    o["rules"] = std::move(rules);
  }
  return o;
}

OJ ToolsJSON(const ToolsConfig& t) {
  OJ o = OJ::object();
  o["bash_timeout"] = t.bash_timeout.count();
  o["auto_approve_read"] = t.auto_approve_read;
  List(o, "workspace_roots", t.workspace_roots);
  Str(o, "search_engine", t.search_engine);
  if (!t.overrides.empty()) {
    OJ ov = OJ::object();
    for (const auto& [name, p] : t.overrides) {
      OJ e = OJ::object();
      if (p.effect) e["effect"] = p.effect->String();
      if (p.risk) e["risk"] = p.risk->String();
      if (p.concurrency) e["concurrency"] = p.concurrency->String();
      ov[name] = std::move(e);
    }
    o["overrides"] = std::move(ov);
  }
  o["process"] = OJ{{"max_concurrent", t.process.max_concurrent}, {"enabled", t.process.enabled}};
  const auto& k = t.task;
  OJ task = OJ::object();
  task["max_depth"] = k.max_depth;
  task["max_live_subagents"] = k.max_live_subagents;
  task["max_live_total"] = k.max_live_total;
  Str(task, "model", k.model);
  List(task, "agent_dirs", k.agent_dirs);
  Str(task, "worktree_root", k.worktree_root);
  List(task, "merge_check", k.merge_check);
  Bool(task, "remote_enabled", k.remote_enabled);
  Dur(task, "teammate_idle_ttl", k.teammate_idle_ttl);
  Str(task, "subagent_thinking", k.subagent_thinking);
  Int(task, "max_frozen_tools_bytes", k.max_frozen_tools_bytes);
  Bool(task, "legacy_fork_turns", k.legacy_fork_turns);
  o["task"] = std::move(task);
  if (!t.hooks.empty()) {
    OJ hooks = OJ::array();
    for (const auto& h : t.hooks) {
      OJ e = OJ::object();
      e["name"] = h.name;
      Str(e, "event", h.event);
      Str(e, "matcher", h.matcher);
      e["command"] = h.command;
      Int(e, "timeout_seconds", h.timeout_seconds);
      hooks.push_back(std::move(e));
    }
    o["hooks"] = std::move(hooks);
  }
  return o;
}

OJ MemoryJSON(const MemoryConfig& m) {
  OJ o = OJ::object();
  Int(o, "worker_concurrency", m.worker_concurrency);
  Dur(o, "lease", m.lease);
  Int(o, "max_retries", m.max_retries);
  Dur(o, "phase2_cooldown", m.phase2_cooldown);
  Int(o, "summary_max_bytes", m.summary_max_bytes);
  Int(o, "phase2_input_limit", m.phase2_input_limit);
  Int(o, "backfill_limit", m.backfill_limit);
  Int(o, "recall_limit", m.recall_limit);
  o["enabled"] = m.enabled;
  o["generate_memories"] = m.generate_memories;
  o["use_memories"] = m.use_memories;
  OJ sr = OJ::object();
  Bool(sr, "disabled", m.search_ranking.disabled);
  Float(sr, "term_weight", m.search_ranking.term_weight);
  Float(sr, "recency_weight", m.search_ranking.recency_weight);
  Float(sr, "usage_weight", m.search_ranking.usage_weight);
  Dur(sr, "half_life", m.search_ranking.half_life);
  Sub(o, "search_ranking", std::move(sr));
  Bool(o, "query_expansion", m.query_expansion);
  return o;
}

bool SchedulesZero(const SchedulesConfig& s) {
  SchedulesConfig without = s;
  without.enabled_set = false;
  return without == SchedulesConfig{};
}

OJ SchedulesJSON(const SchedulesConfig& s) {
  OJ o = OJ::object();
  o["enabled"] = s.enabled;
  Int(o, "max_active", s.max_active);
  Int(o, "max_prompt_bytes", s.max_prompt_bytes);
  Int(o, "max_concurrent_runs", s.max_concurrent_runs);
  Dur(o, "min_cron_interval", s.min_cron_interval);
  Dur(o, "dispatch_grace", s.dispatch_grace);
  Dur(o, "run_timeout", s.run_timeout);
  Dur(o, "poll_interval", s.poll_interval);
  Dur(o, "history_retention", s.history_retention);
  Int(o, "history_per_schedule", s.history_per_schedule);
  Str(o, "default_timezone", s.default_timezone);
  Int(o, "context_brief_max_chars", s.context_brief_max_chars);
  return o;
}

OJ TUIJSON(const TUIConfig& t) {
  OJ o = OJ::object();
  Str(o, "theme", t.theme);
  o["mouse"] = t.mouse;
  Str(o, "scrollbar", t.scrollbar);
  Str(o, "motion", t.motion);
  o["show_reasoning"] = t.show_reasoning;
  o["show_images"] = t.show_images;
  o["hide_thinking"] = t.hide_thinking;
  o["confirm_on_quit"] = t.confirm_on_quit;
  o["auto_resize_images"] = t.auto_resize_images;
  Str(o, "send_key", t.send_key);
  o["timestamps"] = t.timestamps;
  Str(o, "notifications", t.notifications);
  List(o, "scoped_models", t.scoped_models);
  return o;
}

OJ SandboxJSON(const SandboxConfig& s) {
  OJ o = OJ::object();
  List(o, "allowed_domains", s.allowed_domains);
  List(o, "denied_domains", s.denied_domains);
  List(o, "denied_resolved_addresses", s.denied_resolved_addresses);
  List(o, "exclude_domains", s.exclude_domains);
  OJ cred = OJ::object();
  Map(cred, "env_vars", s.credentials.env_vars);
  Map(cred, "files", s.credentials.files);
  List(cred, "inject_hosts", s.credentials.inject_hosts);
  List(cred, "extract", s.credentials.extract);
  Sub(o, "credentials", std::move(cred));
  OJ compat = OJ::object();
  Opt(compat, "allow_pty", s.compat.allow_pty);
  Bool(compat, "allow_local_binding", s.compat.allow_local_binding);
  List(compat, "allow_unix_sockets", s.compat.allow_unix_sockets);
  Bool(compat, "allow_all_unix_sockets", s.compat.allow_all_unix_sockets);
  List(compat, "extra_mach_services", s.compat.extra_mach_services);
  Bool(compat, "allow_apple_events", s.compat.allow_apple_events);
  Sub(o, "compat", std::move(compat));
  OJ fs = OJ::object();
  List(fs, "denied_paths", s.filesystem.denied_paths);
  Sub(o, "filesystem", std::move(fs));
  Bool(o, "fail_if_unavailable", s.fail_if_unavailable);
  return o;
}

OJ A2AJSON(const A2AConfig& a) {
  OJ o = OJ::object();
  if (!(a.client == A2AClientConfig{})) {
    const auto& c = a.client;
    OJ co = OJ::object();
    co["enabled"] = c.enabled;
    Int(co, "timeout_ms", c.timeout_ms);
    Str(co, "default_trust", c.default_trust);
    Opt(co, "allow_http_loopback", c.allow_http_loopback);
    Bool(co, "allow_http_lan", c.allow_http_lan);
    Ref(co, "peer_token_ref", c.peer_token_ref);
    o["client"] = std::move(co);
  }
  if (!(a.server == A2AServerConfig{})) {
    const auto& s = a.server;
    OJ so = OJ::object();
    so["enabled"] = s.enabled;
    Str(so, "mode", s.mode);
    Str(so, "name", s.name);
    Str(so, "listen", s.listen);
    Str(so, "advertise_url", s.advertise_url);
    OJ tls = OJ::object();
    Str(tls, "mode", s.tls.mode);
    Ref(tls, "cert_ref", s.tls.cert_ref);
    Ref(tls, "key_ref", s.tls.key_ref);
    Ref(tls, "client_ca_ref", s.tls.client_ca);
    Sub(so, "tls", std::move(tls));
    List(so, "skills", s.skills);
    if (s.peers && !s.peers->empty()) {
      OJ peers = OJ::array();
      for (const auto& p : *s.peers) {
        OJ po = OJ::object();
        po["id"] = p.id;
        Str(po, "trust", p.trust);
        Str(po, "profile", p.profile);
        List(po, "skills", p.skills);
        OJ tools = OJ::object();
        List(tools, "allow", p.tools.allow);
        List(tools, "deny", p.tools.deny);
        Sub(po, "tools", std::move(tools));
        Str(po, "workspace", p.workspace);
        OJ lim = OJ::object();
        Int(lim, "rpm", p.limits.rpm);
        Int(lim, "concurrent", p.limits.concurrent);
        Int(lim, "tokens_per_day", p.limits.tokens_per_day);
        Sub(po, "limits", std::move(lim));
        peers.push_back(std::move(po));
      }
      so["peers"] = std::move(peers);
    }
    o["server"] = std::move(so);
  }
  if (!(a.registry == A2ARegistryConfig{})) {
    const auto& r = a.registry;
    OJ ro = OJ::object();
    ro["publish"] = r.publish;
    ro["discover"] = r.discover;
    List(ro, "urls", r.urls);
    List(ro, "discover_urls", r.discover_urls);
    List(ro, "publish_urls", r.publish_urls);
    Opt(ro, "probe_enabled", r.probe_enabled);
    Dur(ro, "cache_ttl", r.cache_ttl);
    Ref(ro, "token_ref", r.token_ref);
    Ref(ro, "discover_token_ref", r.discover_token_ref);
    Ref(ro, "publish_token_ref", r.publish_token_ref);
    Str(ro, "trace_query", r.trace_query);
    o["registry"] = std::move(ro);
  }
  OJ id = OJ::object();
  Ref(id, "key_ref", a.identity.key_ref);
  List(id, "revoked_keys", a.identity.revoked_keys);
  Sub(o, "identity", std::move(id));
  const auto& l = a.limits;
  OJ lim = OJ::object();
  Int(lim, "max_hops", l.max_hops);
  Int(lim, "max_delegations_per_task", l.max_delegations_per_task);
  Dur(lim, "task_ttl", l.task_ttl);
  Dur(lim, "max_task_ttl", l.max_task_ttl);
  Int(lim, "max_prompt_bytes", l.max_prompt_bytes);
  Int(lim, "max_response_bytes", l.max_response_bytes);
  Int(lim, "report_inline_bytes", l.report_inline_bytes);
  Int(lim, "inbound_concurrent", l.inbound_concurrent);
  Int(lim, "inbound_per_peer", l.inbound_per_peer);
  Int(lim, "untrusted_concurrent", l.untrusted_concurrent);
  Int(lim, "unauthenticated_rps", l.unauthenticated_rps);
  Int(lim, "unauthenticated_concurrent", l.unauthenticated_concurrent);
  Int(lim, "queue_depth", l.queue_depth);
  Int(lim, "peer_rpm", l.peer_rpm);
  Int(lim, "token_budget_per_task", l.token_budget_per_task);
  Int(lim, "circuit_breaker_failures", l.circuit_breaker_failures);
  Dur(lim, "circuit_breaker_window", l.circuit_breaker_window);
  Dur(lim, "circuit_breaker_open", l.circuit_breaker_open);
  Int(lim, "max_retries", l.max_retries);
  Sub(o, "limits", std::move(lim));
  if (!(a.trace == A2ATraceConfig{})) {
    OJ t = OJ::object();
    t["capture_bodies"] = a.trace.capture_bodies;
    Str(t, "trace_ui_url", a.trace.trace_ui_url);
    o["trace"] = std::move(t);
  }
  return o;
}

// Bot durations are duration texts; 0 or below is left out.
void BotDur(OJ& o, const char* k, Duration d) {
  if (d > Duration::zero()) o[k] = base::FormatDuration(d);
}

OJ BotJSON(const BotConfig& b) {
  OJ o = OJ::object();
  o["enabled"] = b.enabled;
  Str(o, "execution_preset", b.execution_preset);
  o["allow_full_access"] = b.allow_full_access;
  Model(o, "default_model", b.default_model);
  OJ auth = OJ::object();
  Str(auth, "mode", b.auth.mode);
  BotDur(auth, "pairing_ttl", b.auth.pairing_ttl);
  List(auth, "allow_users", b.auth.allow_users);
  Sub(o, "auth", std::move(auth));
  OJ lim = OJ::object();
  Int(lim, "max_prompt_bytes", b.limits.max_prompt_bytes);
  Int(lim, "max_attachments", b.limits.max_attachments);
  Int(lim, "max_attachment_bytes", b.limits.max_attachment_bytes);
  Int(lim, "max_concurrent_turns", b.limits.max_concurrent_turns);
  BotDur(lim, "turn_timeout", b.limits.turn_timeout);
  Sub(o, "limits", std::move(lim));
  const auto& f = b.feishu;
  OJ fo = OJ::object();
  Str(fo, "app_id", f.app_id);
  Ref(fo, "app_secret_ref", f.app_secret_ref);
  Str(fo, "domain", f.domain);
  Bool(fo, "require_mention", f.require_mention);
  Bool(fo, "streaming", f.streaming);
  BotDur(fo, "card_update_interval", f.card_update_interval);
  Model(fo, "default_model", f.default_model);
  Int(fo, "workspace_id", f.workspace_id);
  if (f.enabled || !fo.empty()) {
    OJ with = OJ{{"enabled", f.enabled}};
    with.update(fo);
    o["feishu"] = std::move(with);
  }
  const auto& c = b.clawbot;
  OJ co = OJ::object();
  Str(co, "channel_version", c.channel_version);
  Str(co, "bot_agent", c.bot_agent);
  Str(co, "base_url", c.base_url);
  Str(co, "cdn_base_url", c.cdn_base_url);
  Str(co, "account_file", c.account_file);
  BotDur(co, "long_poll_timeout", c.long_poll_timeout);
  Int(co, "media_max_bytes", c.media_max_bytes);
  Opt(co, "typing", c.typing);
  Str(co, "output_format", c.output_format);
  Bool(co, "voice_bubble", c.voice_bubble);
  Str(co, "voice_reply", c.voice_reply);
  Model(co, "default_model", c.default_model);
  Int(co, "workspace_id", c.workspace_id);
  if (c.enabled || !co.empty()) {
    OJ with = OJ{{"enabled", c.enabled}};
    with.update(co);
    o["clawbot"] = std::move(with);
  }
  return o;
}

OJ MediaModelRecord(bool enabled, const standard::ModelRef& model,
                    const standard::MediaProtocol& protocol, const std::string& base_url) {
  OJ o = OJ::object();
  Bool(o, "enabled", enabled);
  Model(o, "default_model", model);
  Str(o, "protocol", protocol);
  Str(o, "base_url", base_url);
  return o;
}

OJ MediaJSON(const MediaConfig& m) {
  OJ o = OJ::object();
  Bool(o, "enabled", m.enabled);
  Str(o, "output_dir", m.output_dir);
  OJ caps = OJ::object();
  const auto& img = m.capabilities.image;
  if (!img.IsZero()) {
    OJ io = MediaModelRecord(img.enabled, img.default_model, img.protocol, img.base_url);
    OJ d = OJ::object();
    Str(d, "size", img.defaults.size);
    Str(d, "quality", img.defaults.quality);
    Int(d, "count", img.defaults.count);
    Sub(io, "defaults", std::move(d));
    OJ l = OJ::object();
    Int(l, "max_count", img.limits.max_count);
    Int(l, "max_reference_images", img.limits.max_reference_images);
    Int(l, "max_reference_bytes", img.limits.max_reference_bytes);
    Int(l, "download_max_bytes", img.limits.download_max_bytes);
    Sub(io, "limits", std::move(l));
    Dur(io, "timeout", img.timeout);
    Opt(io, "auto_present", img.auto_present);
    Opt(io, "return_image_to_model", img.return_image_to_model);
    caps["image"] = std::move(io);
  }
  const auto& sp = m.capabilities.speech;
  if (!sp.IsZero()) {
    OJ so = MediaModelRecord(sp.enabled, sp.default_model, sp.protocol, sp.base_url);
    OJ d = OJ::object();
    Str(d, "voice", sp.defaults.voice);
    Str(d, "format", sp.defaults.format);
    Float(d, "speed", sp.defaults.speed);
    Sub(so, "defaults", std::move(d));
    Dur(so, "timeout", sp.timeout);
    Opt(so, "auto_present", sp.auto_present);
    caps["speech"] = std::move(so);
  }
  const auto& tr = m.capabilities.transcribe;
  if (!tr.IsZero()) {
    OJ to = MediaModelRecord(tr.enabled, tr.default_model, tr.protocol, tr.base_url);
    OJ d = OJ::object();
    Str(d, "language", tr.defaults.language);
    Sub(to, "defaults", std::move(d));
    Dur(to, "timeout", tr.timeout);
    if (!tr.decoder.IsZero()) {
      OJ dec = OJ::object();
      List(dec, "command", tr.decoder.command);
      Dur(dec, "timeout", tr.decoder.timeout);
      Int(dec, "max_output_bytes", tr.decoder.max_output_bytes);
      Int(dec, "sample_rate", tr.decoder.sample_rate);
      to["decoder"] = std::move(dec);
    }
    if (!tr.tencent.IsZero()) {
      OJ tc = OJ::object();
      Ref(tc, "secret_id_ref", tr.tencent.secret_id);
      Ref(tc, "secret_key_ref", tr.tencent.secret_key);
      Str(tc, "region", tr.tencent.region);
      Str(tc, "engine", tr.tencent.engine);
      to["tencent"] = std::move(tc);
    }
    caps["transcribe"] = std::move(to);
  }
  Sub(o, "capabilities", std::move(caps));
  return o;
}

OJ AppJSON(const AppConfig& c) {
  OJ o = OJ::object();
  o["default_model"] = ModelJSON(c.default_model);
  o["providers"] = ProvidersJSON(c.providers);
  o["context"] = ContextJSON(c.context);
  o["runtime"] = RuntimeJSON(c.runtime);
  o["security"] = SecurityJSON(c.security);
  o["tools"] = ToolsJSON(c.tools);
  OJ search = OJ::object();
  Str(search, "mode", c.search.mode);
  List(search, "providers", c.search.providers);
  if (!c.search.keys.empty()) {
    OJ keys = OJ::object();
    for (const auto& [id, key] : c.search.keys) keys[id] = SecretJSON(key);
    search["keys"] = std::move(keys);
  }
  o["search"] = std::move(search);
  OJ zv = OJ::object();
  if (!c.zizuveve.api_key.Empty()) zv["api_key"] = SecretJSON(c.zizuveve.api_key);
  Str(zv, "base_url", c.zizuveve.base_url);
  Str(zv, "model", c.zizuveve.model);
  o["zizuveve"] = std::move(zv);
  OJ mcp = OJ::object();
  List(mcp, "config_files", c.mcp.config_files);
  List(mcp, "disabled_servers", c.mcp.disabled_servers);
  o["mcp"] = std::move(mcp);
  o["memory"] = MemoryJSON(c.memory);
  if (!SchedulesZero(c.schedules)) o["schedules"] = SchedulesJSON(c.schedules);
  OJ skills = OJ::object();
  List(skills, "workspace_dirs", c.skills.workspace_dirs);
  List(skills, "global_dirs", c.skills.global_dirs);
  Str(skills, "hub_url", c.skills.hub_url);
  Str(skills, "github_api_url", c.skills.github_api_url);
  Opt(skills, "semantic_audit", c.skills.semantic_audit);
  o["skills"] = std::move(skills);
  OJ gh = OJ::object();
  Str(gh, "api_url", c.github.api_url);
  Ref(gh, "token", c.github.token);
  o["github"] = std::move(gh);
  o["browser"] = ToOrdered(Json(c.browser));
  o["computer"] = ToOrdered(Json(c.computer));
  o["tui"] = TUIJSON(c.tui);
  OJ storage = OJ::object();
  Str(storage, "data_dir", c.storage.data_dir);
  o["storage"] = std::move(storage);
  OJ db = OJ::object();
  Str(db, "driver", c.database.driver);
  Str(db, "dsn", c.database.dsn);
  o["database"] = std::move(db);
  const auto& l = c.logging;
  OJ lg = OJ::object();
  Str(lg, "level", l.level);
  Str(lg, "file_path", l.file_path);
  Str(lg, "format", l.format);
  if (l.max_size != 0) lg["max_size"] = l.max_size;
  Opt(lg, "rotate_daily", l.rotate_daily);
  Opt(lg, "compress", l.compress);
  Opt(lg, "max_backups", l.max_backups);
  Dur(lg, "max_age", l.max_age);
  o["logging"] = std::move(lg);
  OJ tr = OJ::object();
  tr["exporter"] = c.observability.tracing.exporter;
  Str(tr, "endpoint", c.observability.tracing.endpoint);
  tr["enabled"] = c.observability.tracing.enabled;
  o["observability"] = OJ{{"tracing", std::move(tr)}};
  if (!c.sandbox.IsZero()) o["sandbox"] = SandboxJSON(c.sandbox);
  if (!c.a2a.IsZero()) o["a2a"] = A2AJSON(c.a2a);
  if (!c.bot.IsZero()) o["bot"] = BotJSON(c.bot);
  if (!c.media.IsZero()) o["media"] = MediaJSON(c.media);
  return o;
}

// ---------------------------------------------------------------- reading

// Reads members with the configuration's rules: absent or null keeps the zero value, a value of
// the wrong kind is an error; the first error wins.
class In {
 public:
  std::optional<Error> err;

  const Json* Get(const Json& o, const char* k) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Json& Obj(const Json& o, const char* k) {
    static const Json kEmpty = Json::object();
    const Json* v = Get(o, k);
    if (!v) return kEmpty;
    if (!v->is_object()) {
      Fail(k, "an object");
      return kEmpty;
    }
    return *v;
  }

  bool Has(const Json& o, const char* k) { return Get(o, k) != nullptr; }

  void Str(const Json& o, const char* k, std::string& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (!v->is_string()) return Fail(k, "a string");
    out = v->get<std::string>();
  }
  template <typename Tag>
  void Str(const Json& o, const char* k, standard::TypedString<Tag>& out) {
    std::string s;
    Str(o, k, s);
    out = standard::TypedString<Tag>(std::move(s));
  }
  void Bool(const Json& o, const char* k, bool& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (!v->is_boolean()) return Fail(k, "a boolean");
    out = v->get<bool>();
  }
  void Int(const Json& o, const char* k, int64_t& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Fail(k, "a 64-bit integer");
    }
    if (!v->is_number_integer()) return Fail(k, "an integer");
    out = v->get<int64_t>();
  }
  void UInt(const Json& o, const char* k, uint64_t& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (!v->is_number_unsigned()) return Fail(k, "an unsigned integer");
    out = v->get<uint64_t>();
  }
  void Float(const Json& o, const char* k, double& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (!v->is_number()) return Fail(k, "a number");
    out = v->get<double>();
  }
  // Durations are integer nanoseconds; a text or fraction is refused.
  void Dur(const Json& o, const char* k, Duration& out) {
    int64_t n = out.count();
    Int(o, k, n);
    out = Duration(n);
  }
  void OptBool(const Json& o, const char* k, std::optional<bool>& out) {
    if (!Has(o, k)) return;
    bool b = false;
    Bool(o, k, b);
    out = b;
  }
  void OptInt(const Json& o, const char* k, std::optional<int64_t>& out) {
    if (!Has(o, k)) return;
    int64_t n = 0;
    Int(o, k, n);
    out = n;
  }
  void List(const Json& o, const char* k, StringList& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (!v->is_array()) return Fail(k, "an array of strings");
    StringList items;
    for (const auto& e : *v) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return Fail(k, "an array of strings");
      }
    }
    out = std::move(items);
  }
  void List(const Json& o, const char* k, OptionalList& out) {
    if (!Has(o, k)) return;
    StringList items;
    List(o, k, items);
    out = std::move(items);
  }
  void Map(const Json& o, const char* k, StringMap& out) {
    const Json& m = Obj(o, k);
    for (const auto& [key, v] : m.items()) {
      if (!v.is_string()) return Fail(k, "an object of strings");
      out[key] = v.get<std::string>();
    }
  }
  SecretRef RefOf(const Json& r) {
    SecretRef ref;
    Str(r, "source", ref.Source);
    Str(r, "key", ref.Key);
    Str(r, "service", ref.Service);
    Str(r, "account", ref.Account);
    Str(r, "command", ref.Command);
    List(r, "args", ref.Args);
    Str(r, "path", ref.Path);
    return ref;
  }
  void Ref(const Json& o, const char* k, std::optional<SecretRef>& out) {
    if (!Has(o, k)) return;
    out = RefOf(Obj(o, k));
  }
  // A reference object, or a text taken as a plain secret.
  void Secret(const Json& v, const char* k, SecretSetting& out) {
    if (v.is_string()) {
      out.plain = v.get<std::string>();
    } else if (v.is_object()) {
      out.ref = RefOf(v);
    } else {
      Fail(k, "a string or a secret reference");
    }
  }
  // The object form or the text form provider/model.
  void Model(const Json& o, const char* k, standard::ModelRef& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    if (v->is_string()) {
      out = standard::ParseModelRef(v->get<std::string>());
      return;
    }
    if (!v->is_object()) return Fail(k, "a model reference");
    Str(*v, "provider_id", out.provider_id);
    Str(*v, "model_id", out.model_id);
  }
  template <typename T>
  void Record(const Json& o, const char* k, T& out) {
    const Json* v = Get(o, k);
    if (!v) return;
    try {
      out = v->get<T>();
    } catch (const std::exception& e) {
      if (!err) err = Error::New(fmt::format("json: {}: {}", k, e.what()));
    }
  }
  // Bot durations: an empty or missing text is 0, anything else a duration text.
  void DurText(const Json& o, const char* k, const char* path, Duration& out) {
    std::string text;
    Str(o, k, text);
    if (err || text.empty()) return;
    auto d = base::ParseDuration(text);
    if (!d) {
      if (!err) err = base::Errorf("bot.{}: {}", path, d.error());
      return;
    }
    out = *d;
  }

  void Fail(const char* k, const char* want) {
    if (!err) err = Error::New(fmt::format("json: member {} must be {}", base::Quote(k), want));
  }
};

ProviderConfig ReadProvider(In& in, const Json& o) {
  ProviderConfig p;
  in.Str(o, "protocol", p.protocol);
  in.Str(o, "base_url", p.base_url);
  in.Ref(o, "credential", p.credential);
  in.Map(o, "headers", p.headers);
  in.Dur(o, "timeout", p.timeout);
  for (const auto& [mid, v] : in.Obj(o, "models").items()) {
    if (!v.is_object()) {
      in.Fail("models", "an object of model overrides");
      break;
    }
    Json holder = {{"m", v}};
    in.Record(holder, "m", p.models[mid]);
  }
  return p;
}

ContextConfig ReadContext(In& in, const Json& o) {
  ContextConfig c;
  in.Float(o, "soft_threshold", c.soft_threshold);
  in.Float(o, "hard_threshold", c.hard_threshold);
  in.Float(o, "emergency_threshold", c.emergency_threshold);
  in.Bool(o, "auto_compact", c.auto_compact);
  in.Int(o, "system_budget_tokens", c.system_budget_tokens);
  in.Int(o, "skill_budget_tokens", c.skill_budget_tokens);
  in.Int(o, "memory_budget_tokens", c.memory_budget_tokens);
  in.Int(o, "safety_margin_tokens", c.safety_margin_tokens);
  const Json& s = in.Obj(o, "shake");
  in.Bool(s, "enabled", c.shake.enabled);
  in.Int(s, "protected_recent_tool_tokens", c.shake.protected_recent_tool_tokens);
  in.Int(s, "min_estimated_savings", c.shake.min_estimated_savings);
  in.Int(s, "min_result_tokens", c.shake.min_result_tokens);
  in.Int(s, "result_window_threshold_chars", c.shake.result_window_threshold_chars);
  in.Int(s, "result_window_head_chars", c.shake.result_window_head_chars);
  in.Int(s, "result_window_tail_chars", c.shake.result_window_tail_chars);
  const Json& r = in.Obj(o, "sticky_rules");
  in.Bool(r, "enabled", c.sticky_rules.enabled);
  in.Int(r, "max_rules", c.sticky_rules.max_rules);
  in.Int(r, "max_tokens", c.sticky_rules.max_tokens);
  return c;
}

RuntimeConfig ReadRuntime(In& in, const Json& o) {
  RuntimeConfig r;
  in.Dur(o, "default_tool_timeout", r.default_tool_timeout);
  in.Dur(o, "graceful_timeout", r.graceful_timeout);
  in.Dur(o, "compaction_timeout", r.compaction_timeout);
  in.Int(o, "max_cycles_per_turn", r.max_cycles_per_turn);
  in.Str(o, "reasoning_effort", r.reasoning_effort);
  in.Str(o, "steering_mode", r.steering_mode);
  in.Str(o, "follow_up_mode", r.follow_up_mode);
  const Json& pr = in.Obj(o, "provider_retry");
  in.Int(pr, "max_attempts", r.provider_retry.max_attempts);
  in.Dur(pr, "base_delay", r.provider_retry.base_delay);
  in.Dur(pr, "max_delay", r.provider_retry.max_delay);
  in.Float(pr, "jitter", r.provider_retry.jitter);
  const Json& lt = in.Obj(o, "long_task");
  in.Int(lt, "max_cycles", r.long_task.max_cycles);
  in.Dur(lt, "max_wall_time", r.long_task.max_wall_time);
  in.Int(lt, "max_tool_calls", r.long_task.max_tool_calls);
  in.Int(lt, "stagnation_cycles", r.long_task.stagnation_cycles);
  in.Int(lt, "repeated_error_limit", r.long_task.repeated_error_limit);
  in.Bool(lt, "finalization", r.long_task.finalization);
  return r;
}

RuleMatch ReadMatch(In& in, const Json& m) {
  RuleMatch r;
  in.List(m, "tools", r.tools);
  in.List(m, "paths", r.paths);
  in.List(m, "commands", r.commands);
  in.Bool(m, "outside_workspace", r.outside_workspace);
  in.List(m, "risk", r.risk);
  in.List(m, "effect", r.effect);
  return r;
}

SecurityConfig ReadSecurity(In& in, const Json& o) {
  SecurityConfig s;
  in.Str(o, "execution_preset", s.execution_preset);
  const Json& aa = in.Obj(in.Obj(o, "approval"), "auto_approve");
  auto& a = s.approval.auto_approve;
  in.Str(aa, "model", a.model);
  in.Float(aa, "threshold", a.threshold);
  in.Int(aa, "timeout_seconds", a.timeout_seconds);
  in.Int(aa, "max_consecutive_rejections", a.max_consecutive_rejections);
  if (const Json* rules = in.Get(o, "rules")) {
    if (!rules->is_array()) {
      in.Fail("rules", "an array");
    } else {
      for (const auto& r : *rules) {
        ApprovalRule rule;
        in.Str(r, "name", rule.name);
        rule.match = ReadMatch(in, in.Obj(r, "match"));
        in.Str(r, "action", rule.action);
        in.Str(r, "reason", rule.reason);
        s.rules.push_back(std::move(rule));
      }
    }
  }
  return s;
}

ToolsConfig ReadTools(In& in, const Json& o) {
  ToolsConfig t;
  in.Dur(o, "bash_timeout", t.bash_timeout);
  in.Bool(o, "auto_approve_read", t.auto_approve_read);
  in.List(o, "workspace_roots", t.workspace_roots);
  in.Str(o, "search_engine", t.search_engine);
  for (const auto& [name, v] : in.Obj(o, "overrides").items()) {
    ToolPolicyOverride p;
    std::string s;
    if (in.Has(v, "effect")) {
      in.Str(v, "effect", s);
      p.effect = standard::ToolEffectClass(s);
    }
    if (in.Has(v, "risk")) {
      in.Str(v, "risk", s);
      p.risk = standard::RiskLevel(s);
    }
    if (in.Has(v, "concurrency")) {
      in.Str(v, "concurrency", s);
      p.concurrency = standard::ToolConcurrencyPolicy(s);
    }
    t.overrides[name] = std::move(p);
  }
  const Json& pr = in.Obj(o, "process");
  in.Int(pr, "max_concurrent", t.process.max_concurrent);
  in.Bool(pr, "enabled", t.process.enabled);
  const Json& k = in.Obj(o, "task");
  in.Int(k, "max_depth", t.task.max_depth);
  in.Int(k, "max_live_subagents", t.task.max_live_subagents);
  in.Int(k, "max_live_total", t.task.max_live_total);
  in.Str(k, "model", t.task.model);
  in.List(k, "agent_dirs", t.task.agent_dirs);
  in.Str(k, "worktree_root", t.task.worktree_root);
  in.List(k, "merge_check", t.task.merge_check);
  in.Bool(k, "remote_enabled", t.task.remote_enabled);
  in.Dur(k, "teammate_idle_ttl", t.task.teammate_idle_ttl);
  in.Str(k, "subagent_thinking", t.task.subagent_thinking);
  in.Int(k, "max_frozen_tools_bytes", t.task.max_frozen_tools_bytes);
  in.Bool(k, "legacy_fork_turns", t.task.legacy_fork_turns);
  if (const Json* hooks = in.Get(o, "hooks")) {
    if (!hooks->is_array()) {
      in.Fail("hooks", "an array");
    } else {
      for (const auto& h : *hooks) {
        HookConfig hook;
        in.Str(h, "name", hook.name);
        in.Str(h, "event", hook.event);
        in.Str(h, "matcher", hook.matcher);
        in.Str(h, "command", hook.command);
        in.Int(h, "timeout_seconds", hook.timeout_seconds);
        t.hooks.push_back(std::move(hook));
      }
    }
  }
  return t;
}

MemoryConfig ReadMemory(In& in, const Json& o) {
  MemoryConfig m;
  in.Int(o, "worker_concurrency", m.worker_concurrency);
  in.Dur(o, "lease", m.lease);
  in.Int(o, "max_retries", m.max_retries);
  in.Dur(o, "phase2_cooldown", m.phase2_cooldown);
  in.Int(o, "summary_max_bytes", m.summary_max_bytes);
  in.Int(o, "phase2_input_limit", m.phase2_input_limit);
  in.Int(o, "backfill_limit", m.backfill_limit);
  in.Int(o, "recall_limit", m.recall_limit);
  in.Bool(o, "enabled", m.enabled);
  in.Bool(o, "generate_memories", m.generate_memories);
  in.Bool(o, "use_memories", m.use_memories);
  const Json& sr = in.Obj(o, "search_ranking");
  in.Bool(sr, "disabled", m.search_ranking.disabled);
  in.Float(sr, "term_weight", m.search_ranking.term_weight);
  in.Float(sr, "recency_weight", m.search_ranking.recency_weight);
  in.Float(sr, "usage_weight", m.search_ranking.usage_weight);
  in.Dur(sr, "half_life", m.search_ranking.half_life);
  in.Bool(o, "query_expansion", m.query_expansion);
  return m;
}

SchedulesConfig ReadSchedules(In& in, const Json& o) {
  SchedulesConfig s;
  in.Bool(o, "enabled", s.enabled);
  in.Int(o, "max_active", s.max_active);
  in.Int(o, "max_prompt_bytes", s.max_prompt_bytes);
  in.Int(o, "max_concurrent_runs", s.max_concurrent_runs);
  in.Dur(o, "min_cron_interval", s.min_cron_interval);
  in.Dur(o, "dispatch_grace", s.dispatch_grace);
  in.Dur(o, "run_timeout", s.run_timeout);
  in.Dur(o, "poll_interval", s.poll_interval);
  in.Dur(o, "history_retention", s.history_retention);
  in.Int(o, "history_per_schedule", s.history_per_schedule);
  in.Str(o, "default_timezone", s.default_timezone);
  in.Int(o, "context_brief_max_chars", s.context_brief_max_chars);
  return s;
}

TUIConfig ReadTUI(In& in, const Json& o) {
  TUIConfig t;
  in.Str(o, "theme", t.theme);
  in.Bool(o, "mouse", t.mouse);
  in.Str(o, "scrollbar", t.scrollbar);
  in.Str(o, "motion", t.motion);
  in.Bool(o, "show_reasoning", t.show_reasoning);
  in.Bool(o, "show_images", t.show_images);
  in.Bool(o, "hide_thinking", t.hide_thinking);
  in.Bool(o, "confirm_on_quit", t.confirm_on_quit);
  in.Bool(o, "auto_resize_images", t.auto_resize_images);
  in.Str(o, "send_key", t.send_key);
  in.Bool(o, "timestamps", t.timestamps);
  in.Str(o, "notifications", t.notifications);
  in.List(o, "scoped_models", t.scoped_models);
  return t;
}

SandboxConfig ReadSandbox(In& in, const Json& o) {
  SandboxConfig s;
  in.List(o, "allowed_domains", s.allowed_domains);
  in.List(o, "denied_domains", s.denied_domains);
  in.List(o, "denied_resolved_addresses", s.denied_resolved_addresses);
  in.List(o, "exclude_domains", s.exclude_domains);
  const Json& cr = in.Obj(o, "credentials");
  in.Map(cr, "env_vars", s.credentials.env_vars);
  in.Map(cr, "files", s.credentials.files);
  in.List(cr, "inject_hosts", s.credentials.inject_hosts);
  in.List(cr, "extract", s.credentials.extract);
  const Json& cp = in.Obj(o, "compat");
  in.OptBool(cp, "allow_pty", s.compat.allow_pty);
  in.Bool(cp, "allow_local_binding", s.compat.allow_local_binding);
  in.List(cp, "allow_unix_sockets", s.compat.allow_unix_sockets);
  in.Bool(cp, "allow_all_unix_sockets", s.compat.allow_all_unix_sockets);
  in.List(cp, "extra_mach_services", s.compat.extra_mach_services);
  in.Bool(cp, "allow_apple_events", s.compat.allow_apple_events);
  in.List(in.Obj(o, "filesystem"), "denied_paths", s.filesystem.denied_paths);
  in.Bool(o, "fail_if_unavailable", s.fail_if_unavailable);
  return s;
}

A2AConfig ReadA2A(In& in, const Json& o) {
  A2AConfig a;
  const Json& c = in.Obj(o, "client");
  in.Bool(c, "enabled", a.client.enabled);
  in.Int(c, "timeout_ms", a.client.timeout_ms);
  in.Str(c, "default_trust", a.client.default_trust);
  in.OptBool(c, "allow_http_loopback", a.client.allow_http_loopback);
  in.Bool(c, "allow_http_lan", a.client.allow_http_lan);
  in.Ref(c, "peer_token_ref", a.client.peer_token_ref);
  const Json& s = in.Obj(o, "server");
  in.Bool(s, "enabled", a.server.enabled);
  in.Str(s, "mode", a.server.mode);
  in.Str(s, "name", a.server.name);
  in.Str(s, "listen", a.server.listen);
  in.Str(s, "advertise_url", a.server.advertise_url);
  const Json& tls = in.Obj(s, "tls");
  in.Str(tls, "mode", a.server.tls.mode);
  in.Ref(tls, "cert_ref", a.server.tls.cert_ref);
  in.Ref(tls, "key_ref", a.server.tls.key_ref);
  in.Ref(tls, "client_ca_ref", a.server.tls.client_ca);
  in.List(s, "skills", a.server.skills);
  if (const Json* peers = in.Get(s, "peers")) {
    if (!peers->is_array()) {
      in.Fail("peers", "an array");
    } else {
      a.server.peers.emplace();
      for (const auto& p : *peers) {
        A2APeerConfig peer;
        in.Str(p, "id", peer.id);
        in.Str(p, "trust", peer.trust);
        in.Str(p, "profile", peer.profile);
        in.List(p, "skills", peer.skills);
        const Json& tools = in.Obj(p, "tools");
        in.List(tools, "allow", peer.tools.allow);
        in.List(tools, "deny", peer.tools.deny);
        in.Str(p, "workspace", peer.workspace);
        const Json& lim = in.Obj(p, "limits");
        in.Int(lim, "rpm", peer.limits.rpm);
        in.Int(lim, "concurrent", peer.limits.concurrent);
        in.Int(lim, "tokens_per_day", peer.limits.tokens_per_day);
        a.server.peers->push_back(std::move(peer));
      }
    }
  }
  const Json& r = in.Obj(o, "registry");
  in.Bool(r, "publish", a.registry.publish);
  in.Bool(r, "discover", a.registry.discover);
  in.List(r, "urls", a.registry.urls);
  in.List(r, "discover_urls", a.registry.discover_urls);
  in.List(r, "publish_urls", a.registry.publish_urls);
  in.OptBool(r, "probe_enabled", a.registry.probe_enabled);
  in.Dur(r, "cache_ttl", a.registry.cache_ttl);
  in.Ref(r, "token_ref", a.registry.token_ref);
  in.Ref(r, "discover_token_ref", a.registry.discover_token_ref);
  in.Ref(r, "publish_token_ref", a.registry.publish_token_ref);
  in.Str(r, "trace_query", a.registry.trace_query);
  const Json& id = in.Obj(o, "identity");
  in.Ref(id, "key_ref", a.identity.key_ref);
  in.List(id, "revoked_keys", a.identity.revoked_keys);
  const Json& l = in.Obj(o, "limits");
  auto& d = a.limits;
  in.Int(l, "max_hops", d.max_hops);
  in.Int(l, "max_delegations_per_task", d.max_delegations_per_task);
  in.Dur(l, "task_ttl", d.task_ttl);
  in.Dur(l, "max_task_ttl", d.max_task_ttl);
  in.Int(l, "max_prompt_bytes", d.max_prompt_bytes);
  in.Int(l, "max_response_bytes", d.max_response_bytes);
  in.Int(l, "report_inline_bytes", d.report_inline_bytes);
  in.Int(l, "inbound_concurrent", d.inbound_concurrent);
  in.Int(l, "inbound_per_peer", d.inbound_per_peer);
  in.Int(l, "untrusted_concurrent", d.untrusted_concurrent);
  in.Int(l, "unauthenticated_rps", d.unauthenticated_rps);
  in.Int(l, "unauthenticated_concurrent", d.unauthenticated_concurrent);
  in.Int(l, "queue_depth", d.queue_depth);
  in.Int(l, "peer_rpm", d.peer_rpm);
  in.Int(l, "token_budget_per_task", d.token_budget_per_task);
  in.Int(l, "circuit_breaker_failures", d.circuit_breaker_failures);
  in.Dur(l, "circuit_breaker_window", d.circuit_breaker_window);
  in.Dur(l, "circuit_breaker_open", d.circuit_breaker_open);
  in.Int(l, "max_retries", d.max_retries);
  const Json& t = in.Obj(o, "trace");
  in.Bool(t, "capture_bodies", a.trace.capture_bodies);
  in.Str(t, "trace_ui_url", a.trace.trace_ui_url);
  return a;
}

BotConfig ReadBot(In& in, const Json& o) {
  BotConfig b;
  in.Bool(o, "enabled", b.enabled);
  in.Str(o, "execution_preset", b.execution_preset);
  in.Bool(o, "allow_full_access", b.allow_full_access);
  in.Model(o, "default_model", b.default_model);
  const Json& auth = in.Obj(o, "auth");
  in.Str(auth, "mode", b.auth.mode);
  in.List(auth, "allow_users", b.auth.allow_users);
  const Json& lim = in.Obj(o, "limits");
  in.Int(lim, "max_prompt_bytes", b.limits.max_prompt_bytes);
  in.Int(lim, "max_attachments", b.limits.max_attachments);
  in.Int(lim, "max_attachment_bytes", b.limits.max_attachment_bytes);
  in.Int(lim, "max_concurrent_turns", b.limits.max_concurrent_turns);
  const Json& f = in.Obj(o, "feishu");
  in.Bool(f, "enabled", b.feishu.enabled);
  in.Str(f, "app_id", b.feishu.app_id);
  in.Ref(f, "app_secret_ref", b.feishu.app_secret_ref);
  in.Str(f, "domain", b.feishu.domain);
  in.Bool(f, "require_mention", b.feishu.require_mention);
  in.Bool(f, "streaming", b.feishu.streaming);
  in.Model(f, "default_model", b.feishu.default_model);
  in.Int(f, "workspace_id", b.feishu.workspace_id);
  const Json& c = in.Obj(o, "clawbot");
  in.Bool(c, "enabled", b.clawbot.enabled);
  in.Str(c, "channel_version", b.clawbot.channel_version);
  in.Str(c, "bot_agent", b.clawbot.bot_agent);
  in.Str(c, "base_url", b.clawbot.base_url);
  in.Str(c, "cdn_base_url", b.clawbot.cdn_base_url);
  in.Str(c, "account_file", b.clawbot.account_file);
  in.Int(c, "media_max_bytes", b.clawbot.media_max_bytes);
  in.OptBool(c, "typing", b.clawbot.typing);
  in.Str(c, "output_format", b.clawbot.output_format);
  in.Bool(c, "voice_bubble", b.clawbot.voice_bubble);
  in.Str(c, "voice_reply", b.clawbot.voice_reply);
  in.Model(c, "default_model", b.clawbot.default_model);
  in.Int(c, "workspace_id", b.clawbot.workspace_id);
  // The four durations last, in the documented order.
  in.DurText(auth, "pairing_ttl", "auth.pairing_ttl", b.auth.pairing_ttl);
  in.DurText(lim, "turn_timeout", "limits.turn_timeout", b.limits.turn_timeout);
  in.DurText(f, "card_update_interval", "feishu.card_update_interval",
             b.feishu.card_update_interval);
  in.DurText(c, "long_poll_timeout", "clawbot.long_poll_timeout", b.clawbot.long_poll_timeout);
  return b;
}

void ReadMediaModelRecord(In& in, const Json& o, bool& enabled, standard::ModelRef& model,
                          standard::MediaProtocol& protocol, std::string& base_url) {
  in.Bool(o, "enabled", enabled);
  in.Model(o, "default_model", model);
  in.Str(o, "protocol", protocol);
  in.Str(o, "base_url", base_url);
}

MediaConfig ReadMedia(In& in, const Json& o) {
  MediaConfig m;
  in.Bool(o, "enabled", m.enabled);
  in.Str(o, "output_dir", m.output_dir);
  const Json& caps = in.Obj(o, "capabilities");
  const Json& io = in.Obj(caps, "image");
  auto& img = m.capabilities.image;
  ReadMediaModelRecord(in, io, img.enabled, img.default_model, img.protocol, img.base_url);
  const Json& idf = in.Obj(io, "defaults");
  in.Str(idf, "size", img.defaults.size);
  in.Str(idf, "quality", img.defaults.quality);
  in.Int(idf, "count", img.defaults.count);
  const Json& il = in.Obj(io, "limits");
  in.Int(il, "max_count", img.limits.max_count);
  in.Int(il, "max_reference_images", img.limits.max_reference_images);
  in.Int(il, "max_reference_bytes", img.limits.max_reference_bytes);
  in.Int(il, "download_max_bytes", img.limits.download_max_bytes);
  in.Dur(io, "timeout", img.timeout);
  in.OptBool(io, "auto_present", img.auto_present);
  in.OptBool(io, "return_image_to_model", img.return_image_to_model);
  const Json& so = in.Obj(caps, "speech");
  auto& sp = m.capabilities.speech;
  ReadMediaModelRecord(in, so, sp.enabled, sp.default_model, sp.protocol, sp.base_url);
  const Json& sdf = in.Obj(so, "defaults");
  in.Str(sdf, "voice", sp.defaults.voice);
  in.Str(sdf, "format", sp.defaults.format);
  in.Float(sdf, "speed", sp.defaults.speed);
  in.Dur(so, "timeout", sp.timeout);
  in.OptBool(so, "auto_present", sp.auto_present);
  const Json& to = in.Obj(caps, "transcribe");
  auto& tr = m.capabilities.transcribe;
  ReadMediaModelRecord(in, to, tr.enabled, tr.default_model, tr.protocol, tr.base_url);
  in.Str(in.Obj(to, "defaults"), "language", tr.defaults.language);
  in.Dur(to, "timeout", tr.timeout);
  const Json& dec = in.Obj(to, "decoder");
  in.List(dec, "command", tr.decoder.command);
  in.Dur(dec, "timeout", tr.decoder.timeout);
  in.Int(dec, "max_output_bytes", tr.decoder.max_output_bytes);
  in.Int(dec, "sample_rate", tr.decoder.sample_rate);
  const Json& tc = in.Obj(to, "tencent");
  in.Ref(tc, "secret_id_ref", tr.tencent.secret_id);
  in.Ref(tc, "secret_key_ref", tr.tencent.secret_key);
  in.Str(tc, "region", tr.tencent.region);
  in.Str(tc, "engine", tr.tencent.engine);
  return m;
}

AppConfig ReadApp(In& in, const Json& o) {
  AppConfig c;
  in.Model(o, "default_model", c.default_model);
  for (const auto& [id, p] : in.Obj(o, "providers").items()) {
    if (!p.is_object()) {
      in.Fail("providers", "an object of providers");
      break;
    }
    c.providers[standard::ProviderID(id)] = ReadProvider(in, p);
  }
  c.context = ReadContext(in, in.Obj(o, "context"));
  c.runtime = ReadRuntime(in, in.Obj(o, "runtime"));
  c.security = ReadSecurity(in, in.Obj(o, "security"));
  c.tools = ReadTools(in, in.Obj(o, "tools"));
  const Json& search = in.Obj(o, "search");
  in.Str(search, "mode", c.search.mode);
  in.List(search, "providers", c.search.providers);
  for (const auto& [id, key] : in.Obj(search, "keys").items()) {
    in.Secret(key, "keys", c.search.keys[id]);
  }
  const Json& zv = in.Obj(o, "zizuveve");
  if (const Json* key = in.Get(zv, "api_key")) in.Secret(*key, "api_key", c.zizuveve.api_key);
  in.Str(zv, "base_url", c.zizuveve.base_url);
  in.Str(zv, "model", c.zizuveve.model);
  const Json& mcp = in.Obj(o, "mcp");
  in.List(mcp, "config_files", c.mcp.config_files);
  in.List(mcp, "disabled_servers", c.mcp.disabled_servers);
  c.memory = ReadMemory(in, in.Obj(o, "memory"));
  c.schedules = ReadSchedules(in, in.Obj(o, "schedules"));
  const Json& skills = in.Obj(o, "skills");
  in.List(skills, "workspace_dirs", c.skills.workspace_dirs);
  in.List(skills, "global_dirs", c.skills.global_dirs);
  in.Str(skills, "hub_url", c.skills.hub_url);
  in.Str(skills, "github_api_url", c.skills.github_api_url);
  in.OptBool(skills, "semantic_audit", c.skills.semantic_audit);
  const Json& gh = in.Obj(o, "github");
  in.Str(gh, "api_url", c.github.api_url);
  in.Ref(gh, "token", c.github.token);
  in.Record(o, "browser", c.browser);
  in.Record(o, "computer", c.computer);
  c.tui = ReadTUI(in, in.Obj(o, "tui"));
  in.Str(in.Obj(o, "storage"), "data_dir", c.storage.data_dir);
  const Json& db = in.Obj(o, "database");
  in.Str(db, "driver", c.database.driver);
  in.Str(db, "dsn", c.database.dsn);
  const Json& lg = in.Obj(o, "logging");
  in.Str(lg, "level", c.logging.level);
  in.Str(lg, "file_path", c.logging.file_path);
  in.Str(lg, "format", c.logging.format);
  in.UInt(lg, "max_size", c.logging.max_size);
  in.OptBool(lg, "rotate_daily", c.logging.rotate_daily);
  in.OptBool(lg, "compress", c.logging.compress);
  in.OptInt(lg, "max_backups", c.logging.max_backups);
  in.Dur(lg, "max_age", c.logging.max_age);
  const Json& tr = in.Obj(in.Obj(o, "observability"), "tracing");
  in.Str(tr, "exporter", c.observability.tracing.exporter);
  in.Str(tr, "endpoint", c.observability.tracing.endpoint);
  in.Bool(tr, "enabled", c.observability.tracing.enabled);
  c.sandbox = ReadSandbox(in, in.Obj(o, "sandbox"));
  c.a2a = ReadA2A(in, in.Obj(o, "a2a"));
  c.bot = ReadBot(in, in.Obj(o, "bot"));
  c.media = ReadMedia(in, in.Obj(o, "media"));
  return c;
}

Result<Json> ParseObject(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  if (!j.is_object() && !j.is_null()) return Error::New("json: the configuration must be an object");
  return j;
}

template <typename T>
Result<T> ReadWith(std::string_view text, T (*read)(In&, const Json&)) {
  Json j = ORU_TRY(ParseObject(text));
  In in;
  T value = read(in, j.is_null() ? Json::object() : j);
  if (in.err) return *in.err;
  return value;
}

template <typename Fn>
Result<std::string> Dump(Fn build) {
  try {
    return build().dump(-1, ' ', false, OJ::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

}  // namespace

Result<std::string> AppConfig::MarshalJSON() const {
  return Dump([this] { return AppJSON(*this); });
}

Result<void> AppConfig::UnmarshalJSON(std::string_view text) {
  *this = ORU_TRY(ReadWith<AppConfig>(text, ReadApp));
  return base::Ok();
}

Result<std::string> A2AConfig::MarshalJSON() const {
  return Dump([this] { return A2AJSON(*this); });
}

Result<void> A2AConfig::UnmarshalJSON(std::string_view text) {
  *this = ORU_TRY(ReadWith<A2AConfig>(text, ReadA2A));
  return base::Ok();
}

Result<std::string> BotConfig::MarshalJSON() const {
  return Dump([this] { return BotJSON(*this); });
}

Result<void> BotConfig::UnmarshalJSON(std::string_view text) {
  *this = ORU_TRY(ReadWith<BotConfig>(text, ReadBot));
  return base::Ok();
}

uint64_t CalculateRevision(const AppConfig& config) {
  auto text = config.MarshalJSON();
  if (!text) return 1;
  // Length-prefixed, so that different plain secrets never give the same bytes.
  bool appended = false;
  auto append = [&](std::string_view name, const std::string& secret) {
    if (secret.empty()) return;
    text->append(std::to_string(name.size())).append(":").append(name);
    text->append(std::to_string(secret.size())).append(":").append(secret);
    appended = true;
  };
  for (const auto& [id, key] : config.search.keys) append(id, key.plain);
  append("zizuveve.api_key", config.zizuveve.api_key.plain);
  std::string digest = base::Sha256(*text);
  if (appended) explicit_bzero(text->data(), text->size());
  uint64_t rev = 0;
  for (int i = 0; i < 8; ++i) rev = rev << 8 | static_cast<unsigned char>(digest[i]);
  return rev;
}

AppConfig AppConfig::Redacted() const {
  AppConfig c = Clone();
  // An entry without a reference shows "***" even when empty.
  for (auto& [provider, key] : c.search.keys) {
    if (!key.ref || !key.plain.empty()) key.plain = "***";
  }
  if (!c.zizuveve.api_key.plain.empty()) c.zizuveve.api_key.plain = "***";
  // Extra headers often carry API keys or bearer tokens.
  for (auto& [id, p] : c.providers) {
    for (auto& [name, value] : p.headers) value = "***";
  }
  return c;
}

}  // namespace oru::foundation::config
