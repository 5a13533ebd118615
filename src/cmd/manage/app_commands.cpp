// The management commands that build the application: providers list, model, config, skill,
// mcp and probe.
#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "cmd/manage/manage.h"
#include "model/registry/providers/probe.h"

namespace oru::cmd::manage {
namespace {

namespace st = foundation::standard;
namespace reg = model::registry::providers;

// Builds the application from the configuration path alone, runs fn on it and closes it on
// every path.
int withApp(const base::Context& ctx, const std::string& config_path, std::ostream& err,
            const std::function<int(app::App&)>& fn) {
  // Returns the exit code for the whole command: 1 when the application cannot be built, in which
  // case fn does not run, otherwise whatever fn returns.
  app::BootstrapOptions options;
  options.ConfigPath = config_path;
  auto built = app::Bootstrap(ctx, std::move(options));
  if (!built) {
    err << fmt::format("Bootstrap failed: {}\n", built.error());
    return 1;
  }
  // Declared before the closer, so on return the closer runs first and Close still has a live
  // application. The result of fn is worked out before that, and the result of Close does not
  // change it.
  std::shared_ptr<app::App> application = std::move(*built);
  struct Closer {
    app::App& a;
    ~Closer() { (void)a.Close(); }
  } closer{*application};
  return fn(*application);
}

template <class Json>
int printJSON(std::ostream& out, std::ostream& err, const Json& value) {
  // Gives back an exit code, so a command can end with a plain return of this call.
  if (auto printed = cli::FprintJSON(out, value); !printed) {
    err << fmt::format("json marshal error: {}\n", printed.error());
    return 1;
  }
  return 0;
}

std::vector<std::shared_ptr<st::Provider>> sortedProviders(const app::App& a) {
  std::vector<std::shared_ptr<st::Provider>> list;
  // An application without a provider registry gives an empty list rather than an error. Sorting
  // by id keeps the output order independent of the registry's own order.
  if (a.Providers) list = a.Providers->List();
  std::sort(list.begin(), list.end(),
            [](const auto& x, const auto& y) { return x->ID().String() < y->ID().String(); });
  return list;
}

std::string modelRef(const st::Model& m) {
  // A model without a provider is shown by its id alone, without a leading slash.
  if (m.ref.provider_id.Empty()) return m.ref.model_id.String();
  return m.ref.provider_id.String() + "/" + m.ref.model_id.String();
}

// Cuts text longer than limit bytes to limit-3 bytes and "...".
std::string clip(std::string text, size_t limit) {
  // The limit must be at least 3, or limit - 3 wraps around. With limit 23, a text of 30 bytes
  // becomes its first 20 bytes plus "...", while one of exactly 23 is left whole.
  if (text.size() <= limit) return text;
  return text.substr(0, limit - 3) + "...";
}

// Shared by the header and the PASS rows. The SKIP and FAIL rows repeat the first three widths in
// their own formats, so a change here has to be made there too.
constexpr const char* kProbeRow = "{:<18} {:<24} {:<8} {:<8} {:<10} {:<8} {:<10}\n";

}  // namespace

int runProviders(const base::Context& ctx, const std::string& config_path, bool json,
                 std::ostream& out, std::ostream& err) {
  return withApp(ctx, config_path, err, [&](app::App& a) {
    auto providers = sortedProviders(a);
    std::vector<st::Model> models;
    if (a.ModelCatalog) models = a.ModelCatalog->List();
    if (json) {
      // The ordered form keeps keys in the order they are set. Both arrays are created up front so
      // that an empty list prints as [] and its key is still there.
      nlohmann::ordered_json j;
      j["providers"] = nlohmann::ordered_json::array();
      for (const auto& p : providers) {
        nlohmann::ordered_json e;
        e["id"] = p->ID().String();
        e["name"] = p->Name();
        j["providers"].push_back(std::move(e));
      }
      j["models"] = nlohmann::ordered_json::array();
      for (const auto& m : models) {
        nlohmann::ordered_json e;
        e["ref"] = modelRef(m);
        // An empty display name leaves the key out instead of printing an empty string.
        if (!m.display_name.empty()) e["display_name"] = m.display_name;
        e["context_window"] = m.context_window;
        e["max_output"] = m.max_output;
        j["models"].push_back(std::move(e));
      }
      return printJSON(out, err, j);
    }
    out << fmt::format("Implemented & Registered Providers ({}):\n\n", providers.size());
    for (const auto& p : providers) out << fmt::format("● [{}] {}\n", p->ID().String(), p->Name());
    out << fmt::format("\nPre-configured Model Catalog ({} models):\n\n", models.size());
    for (const auto& m : models) {
      // The context window is shown in thousands, so 128000 prints as 128k; the JSON form gives
      // the full number.
      out << fmt::format("- {:<35} {} (Context: {}k, MaxOutput: {})\n", modelRef(m), m.display_name,
                         m.context_window / 1000, m.max_output);
    }
    return 0;
  });
}

int runModel(const base::Context& ctx, const std::string& config_path, std::ostream& out,
             std::ostream& err) {
  return withApp(ctx, config_path, err, [&](app::App& a) {
    if (!a.Caps) {
      err << "Failed to get capability summary: no capability manager\n";
      return 1;
    }
    auto summary = a.Caps->Summary(ctx);
    if (!summary) {
      err << fmt::format("Failed to get capability summary: {}\n", summary.error());
      return 1;
    }
    // Only the model part of the summary is printed.
    return printJSON(out, err, nlohmann::json(summary->model));
  });
}

int runConfig(const base::Context& ctx, const std::string& config_path, bool show_secrets,
              std::ostream& out, std::ostream& err) {
  return withApp(ctx, config_path, err, [&](app::App& a) {
    auto cfg = a.ConfigSnapshot();
    // Redaction has to come before marshalling, because the text printed below is made from this
    // value. It replaces the local value only.
    if (!show_secrets) cfg = cfg.Redacted();
    auto text = cfg.MarshalJSON();
    if (!text) {
      err << fmt::format("json marshal error: {}\n", text.error());
      return 1;
    }
    // Parsed back only so that printJSON can lay it out like the other commands' output. The
    // ordered type keeps the key order of the marshalled text, where the plain json type would
    // sort the keys.
    return printJSON(out, err, nlohmann::ordered_json::parse(*text));
  });
}

namespace {

// This build has neither a skill manager nor an MCP catalogue: their lists are always empty,
// after the application was built as for any other catalogue command.
int runEmptyList(const base::Context& ctx, const std::string& config_path, bool json,
                 const char* key, const char* heading, std::ostream& out, std::ostream& err) {
  // The application goes unused, but building it means a broken configuration still ends the
  // command with 1 instead of an empty list.
  return withApp(ctx, config_path, err, [&](app::App&) {
    if (json) {
      nlohmann::ordered_json j;
      j[key] = nlohmann::ordered_json::array();
      return printJSON(out, err, j);
    }
    out << heading;
    return 0;
  });
}

// Exactly zero prints as $0.00, which sets a free call apart from a tiny cost: 0.0000234 prints as
// $0.00002, and anything that rounds away shows as $0.00000.
std::string probeCost(double cost) { return cost == 0 ? "$0.00" : fmt::format("${:.5f}", cost); }

}  // namespace

int runSkill(const base::Context& ctx, const std::string& config_path, bool json, std::ostream& out,
             std::ostream& err) {
  return runEmptyList(ctx, config_path, json, "skills", "Discovered 0 skills:\n", out, err);
}

int runMCP(const base::Context& ctx, const std::string& config_path, bool json, std::ostream& out,
           std::ostream& err) {
  return runEmptyList(ctx, config_path, json, "tools", "MCP registered tools (0):\n", out, err);
}

int runProbeTo(const base::Context& ctx, const std::optional<std::string>& target,
               int64_t timeout_seconds, bool verbose, const std::string& config_path,
               std::ostream& out, std::ostream& err) {
  // Checked before the application is built, so a wrong flag costs no start-up. Code 2 marks wrong
  // usage, here and for an unknown provider; 1 marks a failure.
  if (timeout_seconds < 1) {
    err << "error: --timeout must be greater than 0\n";
    return 2;
  }
  return withApp(ctx, config_path, err, [&](app::App& a) {
    auto providers = sortedProviders(a);
    // An empty target counts as none and probes all configured providers.
    const bool targeted = target.has_value() && !target->empty();
    if (targeted) {
      // The name is checked before the table header goes out, so a mistyped provider leaves the
      // output stream empty. Letter case does not matter, here or in the loop's own filter.
      bool known = std::any_of(providers.begin(), providers.end(), [&](const auto& p) {
        return base::ascii::EqualFold(p->ID().String(), *target);
      });
      if (!known) {
        err << fmt::format("error: unknown provider {}\n", base::Quote(*target));
        return 2;
      }
    }
    const std::string equals(88, '='), hyphens(88, '-');
    out << "\n🚀 ORU Real Platform Smoke Probe\n" << equals << "\n";
    out << fmt::format(kProbeRow, "PROVIDER", "MODEL", "STATUS", "TTFT", "SPEED", "THINKING",
                       "COST");
    out << hyphens << "\n";
    int probed = 0, passed = 0, failed = 0, skipped = 0;
    for (const auto& provider : providers) {
      const std::string id = provider->ID().String();
      if (targeted && !base::ascii::EqualFold(id, *target)) continue;
      if (!a.IsProviderConfigured(id)) {
        // In a full run, providers without configuration are only counted, which keeps the table
        // short. A provider asked for by name gets a row that says where its credentials were
        // looked up.
        if (targeted) {
          out << fmt::format("{:<18} {:<24} {:<8} ({})\n", id, "-", "SKIP",
                             a.ProviderCredentialSource(id));
        }
        ++skipped;
        continue;
      }
      // Only a provider with no catalogued model is asked for its own list, and only if it also
      // implements the catalogue interface. Found models are registered so that the selection
      // below can pick one. A failed listing is not reported here; the selection then decides.
      if (a.ModelCatalog && a.ModelCatalog->ByProvider(id).empty()) {
        if (auto* lister = dynamic_cast<st::ModelCatalog*>(provider.get())) {
          if (auto listed = lister->Models(ctx)) {
            for (const auto& m : *listed) a.ModelCatalog->RegisterDiscovered(m);
          }
        }
      }
      auto model = reg::SelectProbeModel(a.ModelCatalog.get(), id);
      if (!model) {
        out << fmt::format("{:<18} {:<24} {:<8} ({})\n", id, "-", "SKIP", model.error());
        ++skipped;
        continue;
      }
      // One byte less than the 24 of the MODEL column, so a cut name does not fill it.
      const std::string column = clip(model->ref.model_id.String(), 23);
      // Each probe gets its own deadline, so a slow provider does not eat into the time of the
      // next one.
      auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(timeout_seconds));
      reg::ProbeResult r =
          reg::ProbeProvider(limited, provider.get(), "Reply with 1 word: OK", *model);
      // Releases the timer as soon as the probe is over instead of leaving it until the deadline.
      cancel();
      ++probed;
      // A failure does not stop the run: the remaining providers are still probed, and the count
      // decides the exit code at the end. The row holds a message cut to 40 bytes; verbose adds
      // the full error on the error stream.
      if (r.error) {
        out << fmt::format("{:<18} {:<24} {:<8} {}\n", id, column, "FAIL",
                           clip(r.error->Message(), 40));
        if (verbose) err << fmt::format("  Error detail: {}\n", *r.error);
        ++failed;
        continue;
      }
      // Whole milliseconds, rounded down: 1.9 ms prints as 1ms.
      const auto ttft = std::chrono::duration_cast<std::chrono::milliseconds>(r.ttft).count();
      out << fmt::format(kProbeRow, id, column, "PASS", fmt::format("{}ms", ttft),
                         r.speed > 0 ? fmt::format("{:.1f} t/s", r.speed) : "-",
                         r.has_thinking ? "YES" : "NO", probeCost(r.cost));
      if (verbose) {
        if (!r.reasoning.empty()) out << fmt::format("  [Reasoning]: {}\n", r.reasoning);
        if (!r.reply.empty()) out << fmt::format("  [Reply]: {}\n", r.reply);
      }
      ++passed;
    }
    out << equals << "\n";
    out << fmt::format(
        "Summary: {} probed, {} passed, {} failed, {} skipped without credentials\n\n", probed,
        passed, failed, skipped);
    // Skipped providers do not count as failures, so a run that probed nothing ends with 0, even
    // when its one target was skipped.
    return failed > 0 ? 1 : 0;
  });
}

}  // namespace oru::cmd::manage
