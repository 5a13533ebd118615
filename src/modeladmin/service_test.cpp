/*
 * Runs the service over a real provider registry, with the configuration, the credential table and
 * the notices held in fixture members that its callbacks read and write. Tests set up sections,
 * environment variables or the custom facts file, call the service, and then check the registry,
 * the stored credential states and the notices. Taking the notices empties the list, so a check
 * sees just what came since the last one. The refresh tests add a local HTTP server and put the
 * process-wide facts snapshot back after each test.
 */
#include "modeladmin/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "foundation/config/load.h"
#include "model/registry/gen/gen.h"
#include "model/registry/snapshot.h"
#include "store/credentials/resolver.h"
#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/model_stream.h"

namespace oru::modeladmin {
namespace {

using ProviderPtr = std::shared_ptr<standard::Provider>;

// A service over real registries, the store's resolver and an in-memory credential table.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // Keys from the surrounding environment would make providers usable that a test expects to be
    // without one, so they are removed before the service exists.
    for (const char* v : {"OPENAI_API_KEY", "LAB_KEY", "ANTHROPIC_API_KEY", "GROQ_API_KEY"}) {
      env.Unset(v);
    }
    // Keeps the default settings but drops their provider sections, so a synchronisation meets
    // only the sections a test adds.
    cfg.providers.clear();
    // Callbacks of Deps not named here stay empty. The facts address is empty too, which is why
    // the refresh tests can steer the download through the environment variable.
    service = Service::New(Deps{
        .oru_home = env.OruHome().string(),
        .config =
            [this] {
              std::lock_guard lock(mu);
              // The copy is made under the lock and handed out, so the service never holds a
              // reference into cfg.
              return cfg;
            },
        .target_config_dir = [this] { return env.OruHome().string(); },
        .providers = providers,
        .protocols = DefaultProtocolRegistry(),
        .catalog = [this] { return providers->Catalog(); },
        .credentials = std::make_shared<store::credentials::AggregateResolver>(
            store::credentials::NewDefaultResolver()),
        .notify =
            [this](std::string_view text) {
              std::lock_guard lock(mu);
              notices.emplace_back(text);
            },
        .get_credential =
            [this](std::string_view id) {
              std::lock_guard lock(mu);
              auto it = states.find(std::string(id));
              // An unknown provider yields a default state without gaining an entry in the table.
              return it == states.end() ? CredentialState{} : it->second;
            },
        .set_credential =
            [this](std::string_view id, CredentialState s) {
              std::lock_guard lock(mu);
              states[std::string(id)] = std::move(s);
            },
        .is_provider_configured =
            [this](std::string_view id) {
              std::lock_guard lock(mu);
              return configured.contains(std::string(id));
            },
    });
  }

  void WriteCustom(std::string_view text) {
    std::filesystem::create_directories(env.OruHome() / "custom");
    // The temporary stream truncates the old file, writes and closes within this one statement, so
    // the text is complete on disk before the next service call reads it.
    std::ofstream(env.OruHome() / "custom" / "api.json", std::ios::binary) << text;
  }
  std::vector<std::string> TakeNotices() {
    std::lock_guard lock(mu);
    // Returns the collected notices and leaves an empty list behind in one step under the lock.
    return std::exchange(notices, {});
  }
  CredentialState State(const std::string& id) {
    std::lock_guard lock(mu);
    // Indexing inserts an empty state for an unknown id. A test that asks whether the service
    // stored anything must look into states directly instead.
    return states[id];
  }
  // Gives the error text, or an empty string on success, so a failed comparison with "" prints the
  // reason.
  std::string Sync() {
    auto r = service->SyncConfigDefinedProviders(base::Context::Background());
    return r ? "" : r.error().Message();
  }

  testkit::EnvGuard env;
  // Taken by the callbacks and the helpers above. Tests change cfg without it, which holds only
  // while no service call runs on another thread. It is not recursive, so the service must not be
  // called with it held.
  std::mutex mu;
  config::AppConfig cfg = config::DefaultAppConfig();
  std::vector<std::string> notices;
  std::map<std::string, CredentialState> states;
  std::set<std::string> configured;
  std::shared_ptr<registry::providers::Registry> providers = registry::providers::NewRegistry();
  // Declared last and therefore released first: its callbacks capture the fixture and use the
  // mutex and tables above.
  std::shared_ptr<Service> service;
};

config::ProviderConfig Section(std::string base_url, std::string key_var = "") {
  config::ProviderConfig p;
  p.base_url = std::move(base_url);
  // Without a variable name the credential stays unset, which is different from a reference to a
  // variable with an empty name.
  if (!key_var.empty()) {
    p.credential = config::SecretRef{.Source = config::kSourceEnv, .Key = std::move(key_var)};
  }
  return p;
}

// The smallest request the stream tests need: one user message, and a model named by its reference
// alone.
standard::ModelRequest Request(std::string provider, std::string model) {
  standard::ModelRequest req;
  req.model.ref = {standard::ProviderID(std::move(provider)), standard::ModelID(std::move(model))};
  req.messages.push_back(standard::Message{.role = standard::kRoleUser,
                                           .content = {standard::NewTextContent("hello")}});
  return req;
}

// One section has an endpoint and a key, the other has neither. The second costs a notice and not
// an error, so the synchronisation still succeeds and lab is built.
TEST_F(ServiceTest, SyncBuildsConfiguredProvidersAndRemovesThoseThatLeave) {
  auto server = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(server);
  (*server)->RequireKey("sk-lab");
  (*server)->Reply(testkit::ChatReply().Text("hi").Finish("stop"));
  // This is the key the server insists on, so the completed stream further down shows that it
  // travelled from the environment through the synchronisation into the instance.
  env.Set("LAB_KEY", "sk-lab");
  cfg.providers[standard::ProviderID("lab")] = Section((*server)->BaseURL(), "LAB_KEY");
  cfg.providers[standard::ProviderID("nowhere")] = Section("");

  EXPECT_EQ(Sync(), "");
  EXPECT_EQ(TakeNotices(), std::vector<std::string>{
                               "⚠ provider nowhere skipped: its facts publish no endpoint for this "
                               "environment and the config sets no base_url"});
  EXPECT_EQ(State("lab").value, "sk-lab");
  // The source records the kind of reference and the variable's name, never the key.
  EXPECT_EQ(State("lab").source, "env:LAB_KEY");
  ASSERT_TRUE(providers->Get("lab"));
  EXPECT_TRUE(service->ConfigProviderInstance("lab"));
  EXPECT_FALSE(service->ConfigProviderInstance("nowhere"));

  // The instance streams from the configured endpoint with the resolved key.
  auto stream = providers->Get("lab")->Stream(base::Context::Background(), Request("lab", "m"));
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_TRUE(testkit::DrainStream(**stream).Complete());

  // Dropping the section is enough: the next synchronisation removes the instance and forgets that
  // the configuration had made it.
  cfg.providers.erase(standard::ProviderID("lab"));
  EXPECT_EQ(Sync(), "");
  EXPECT_FALSE(providers->Get("lab"));
  EXPECT_FALSE(service->ConfigProviderInstance("lab"));
}

TEST_F(ServiceTest, SyncRebuildsRegisteredProvidersOnlyWithSomethingToBuildWith) {
  cfg.providers[standard::ProviderID("ollama")] = Section("http://127.0.0.1:11434/v1");
  cfg.providers[standard::ProviderID("groq")] = Section("");
  // Both providers are registered by hand first, because the test is about what a synchronisation
  // does to instances that already exist.
  ASSERT_TRUE(service->ReconfigureProviderWithAccount("ollama", "", "", std::nullopt));
  ASSERT_TRUE(service->ReconfigureProviderWithAccount("groq", "sk-old", "", std::nullopt));
  // Holding the old instances keeps their addresses in use, so a rebuilt provider cannot land on
  // the same address and the pointer comparisons below are reliable.
  ProviderPtr ollama = providers->Get("ollama");
  ProviderPtr groq = providers->Get("groq");

  EXPECT_EQ(Sync(), "");
  EXPECT_NE(providers->Get("ollama"), ollama);  // a local preset is rebuilt without a key
  EXPECT_EQ(providers->Get("groq"), groq);      // a cloud provider without a key is left alone
  EXPECT_EQ(State("ollama").source, "local endpoint");

  // The key the facts name in the environment is used when the reference yields nothing.
  env.Set("GROQ_API_KEY", "sk-env\n");
  EXPECT_EQ(Sync(), "");
  EXPECT_NE(providers->Get("groq"), groq);
  // The variable ended in a newline; the stored key does not.
  EXPECT_EQ(State("groq").value, "sk-env");
}

// A logout reconfigures with no key: only the local presets keep an instance; any other
// provider, a keyless loopback one included, leaves the registry until a key or a sync returns.
TEST_F(ServiceTest, ReconfiguringWithoutAKeyKeepsOnlyLocalPresets) {
  auto server = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(server);
  cfg.providers[standard::ProviderID("ollama")] = Section((*server)->BaseURL());
  cfg.providers[standard::ProviderID("lab")] = Section((*server)->BaseURL());
  cfg.providers[standard::ProviderID("groq")] = Section("");
  EXPECT_EQ(Sync(), "");
  // groq has neither key nor base URL in its section, so it is given an instance here, while
  // ollama and lab got theirs from the synchronisation above.
  ASSERT_TRUE(service->ReconfigureProviderWithAccount("groq", "sk-old", "", std::nullopt));
  for (const char* id : {"ollama", "lab", "groq"}) ASSERT_TRUE(providers->Get(id)) << id;

  const std::vector<std::pair<std::string, bool>> cases = {
      {"ollama", true}, {"lab", false}, {"groq", false}};
  for (const auto& [id, kept] : cases) {
    // The base URL plays no part in the decision. With an empty key and no account only the local
    // preset counts, so lab goes although its section names a working endpoint.
    ASSERT_TRUE(service->ReconfigureProvider(id, "")) << id;
    EXPECT_EQ(providers->Get(id) != nullptr, kept) << id;
  }
  // The next synchronisation builds the keyless configured endpoint again.
  EXPECT_EQ(Sync(), "");
  EXPECT_TRUE(providers->Get("lab"));
}

TEST_F(ServiceTest, SyncReportsBadKeysAndStopsAtBadProtocols) {
  // The hex escape ends at the l, which is no hex digit, so the value is "sk-", the byte 1 and
  // "lab". A letter from a to f in that place would be drawn into the escape.
  env.Set("LAB_KEY", "sk-\x01lab");
  cfg.providers[standard::ProviderID("lab")] = Section("http://127.0.0.1:9/v1", "LAB_KEY");
  // A bad key concerns one provider: it is skipped with a notice and the synchronisation still
  // reports success. The unsupported protocol below makes the whole call fail instead.
  EXPECT_EQ(Sync(), "");
  auto notes = TakeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(
      notes[0].starts_with("⚠ provider lab skipped: provider lab: the credential contains "
                           "a control character"))
      << notes[0];
  EXPECT_FALSE(providers->Get("lab"));

  // With lab gone, the second synchronisation meets nothing but the section with the unsupported
  // protocol.
  cfg.providers.clear();
  auto typo = Section("http://127.0.0.1:9/v1");
  typo.protocol = standard::ProtocolID("openai-chat-completion");
  cfg.providers[standard::ProviderID("typo")] = typo;
  EXPECT_EQ(Sync(),
            "construct config provider typo using protocol openai-chat-completion: "
            "[permanent] provider.unavailable: protocol \"openai-chat-completion\" is not "
            "supported");
}

TEST_F(ServiceTest, ModelOverridesApplyAndUndo) {
  auto cat = providers->Catalog();
  // The two overrides take different ways back. gpt-4o is in the catalogue already, so undoing
  // must restore this entry; my-model is not, so undoing must delete it.
  auto [before, found] = cat->Get("openai", "gpt-4o");
  ASSERT_TRUE(found);
  standard::ModelOverride bigger;
  bigger.context_window = 12345;
  standard::ModelOverride created;
  created.display_name = "Mine";
  created.max_output = 77;
  auto& section = cfg.providers[standard::ProviderID("openai")];
  section.models["gpt-4o"] = bigger;
  section.models["my-model"] = created;

  service->ApplyProviderModelOverrides();
  service->ApplyProviderModelOverrides();  // a second pass keeps the first remembered entry
  // The entry was read again from the catalogue, so this sees the stored model and not the copy
  // taken above.
  EXPECT_EQ(cat->Get("openai", "gpt-4o").first.context_window, 12345);
  auto [mine, exists] = cat->Get("openai", "my-model");
  ASSERT_TRUE(exists);
  EXPECT_EQ(mine.display_name, "Mine");
  EXPECT_EQ(mine.max_output, 77);

  // Only the overrides go; the openai section itself stays, so the undo hangs on the models and
  // not on the provider leaving.
  section.models.clear();
  service->ApplyProviderModelOverrides();
  // Had the second pass remembered the already changed entry as the original, this would find a
  // context window of 12345.
  EXPECT_EQ(cat->Get("openai", "gpt-4o").first, before);
  EXPECT_FALSE(cat->Get("openai", "my-model").second);
}

TEST_F(ServiceTest, FactsAreMergedAndCachedByRevision) {
  // Facts is a shared pointer, so comparing two of them compares addresses: the checks below ask
  // for the very same registry object, not for an equal one.
  Facts builtin = registry::Builtin();
  EXPECT_EQ(service->LoadFacts(), builtin);  // no custom file: the built-in registry itself
  EXPECT_EQ(*service->CustomFactsJSON(), "{}");

  // An empty file is not the same as a missing one: it is no valid document, so the built-in facts
  // stay in use and the user is told.
  WriteCustom("");
  EXPECT_EQ(service->LoadFacts(), builtin);
  EXPECT_EQ(service->LoadFacts(), builtin);
  auto notes = TakeNotices();
  ASSERT_EQ(notes.size(), 1u);  // once per revision
  EXPECT_TRUE(notes[0].starts_with("⚠ custom facts ignored: ")) << notes[0];

  // The openai entry brings one model and nothing else, so its name and npm must come through from
  // the built-in facts. The unknown member "extra" is tolerated on loading, whereas saving refuses
  // it.
  WriteCustom(R"({"openai": {"models": {"gpt-4o": {"reasoning": false, "extra": 1}}},
                  "lab": {"api": "http://127.0.0.1:9/v1", "models": {"m": {}}}})");
  Facts merged = service->LoadFacts();
  EXPECT_EQ(service->LoadFacts(), merged);
  EXPECT_EQ(merged->providers.at("openai").name, builtin->providers.at("openai").name);
  EXPECT_EQ(merged->providers.at("openai").npm, builtin->providers.at("openai").npm);
  // The model was given as an empty object; its id was filled in from its key.
  EXPECT_EQ(merged->providers.at("lab").Models().at("m").id, "m");
  EXPECT_TRUE(TakeNotices().empty());

  EXPECT_EQ(service->FactsBaseURL("lab", ""), "http://127.0.0.1:9/v1");
  // A configured address wins over the one in the facts, which only fills a gap.
  EXPECT_EQ(service->FactsBaseURL("lab", "http://x.test"), "http://x.test");
  EXPECT_EQ(service->FactsBaseURL("unknown", ""), "");
  // The second value tells whether facts describe the provider at all, separately from the
  // protocol found.
  EXPECT_EQ(service->FactsProtocol("unknown", ""), std::make_pair(standard::ProtocolID(""), false));
  EXPECT_EQ(service->FactsProtocol("anthropic", ""),
            std::make_pair(standard::ProtocolID("anthropic-messages"), true));
  // The configured protocol replaces the one from the facts, yet the flag stays true because lab
  // still has facts.
  EXPECT_EQ(service->FactsProtocol("lab", "openai-responses"),
            std::make_pair(standard::ProtocolID("openai-responses"), true));
}

TEST_F(ServiceTest, SaveCustomFactsRefusesUnknownMembersAndStoresTheNormalForm) {
  const std::string path = service->CustomFactsPath();
  auto refused = service->SaveCustomFacts(base::Context::Background(),
                                          R"({"lab": {"models": {"m": {"extra": 1}}}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidFactsDocument()));
  EXPECT_TRUE(
      refused.error().Message().starts_with("invalid facts document: registry: parse api.json: "))
      << refused.error().Message();
  // Validation comes before any writing, so a refused document leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(service->SaveCustomFacts(base::Context::Background(),
                                       R"({"lab":{"api":"http://127.0.0.1:9/v1"}})"));
  std::ifstream in(path);
  const std::string stored(std::istreambuf_iterator<char>(in), {});
  // The file is the normalised text plus a final newline. The document passed in was compact and
  // had no id; the stored one names the id "lab", taken from the key.
  EXPECT_EQ(stored, *service->CustomFactsJSON() + "\n");
  EXPECT_NE(stored.find("\"id\": \"lab\""), std::string::npos) << stored;
  // The mask keeps just the nine permission bits, which must be exactly 0600: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Sets four providers side by side: lab, keyless on a loopback address; empty, which has no
// models; openai, built in and with a key in the environment; and anthropic, which has a section
// in the configuration. Only the first two of the usable kind, lab and openai, gain an instance
// from the facts.
TEST_F(ServiceTest, ApplyFactsKeepsOneInstancePerUsableFactsProvider) {
  auto server = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(server);
  (*server)->Reply(testkit::ChatReply().Text("hi").Finish("stop"));
  // The first raw string stops inside the quotes of "api" and the second begins with the closing
  // quote, so the server's address lands between them as a JSON string.
  WriteCustom(R"({"lab": {"name": "Lab", "api": ")" + (*server)->BaseURL() + R"(",
                  "models": {"fast": {"id": "lab-fast-2"}}},
                  "empty": {"api": "http://127.0.0.1:9/v1", "models": {}}})");
  env.Set("OPENAI_API_KEY", "sk-openai");
  cfg.providers[standard::ProviderID("anthropic")] = Section("http://127.0.0.1:9");
  // No synchronisation runs in this test, so the configured provider gets its instance by hand
  // before the facts are applied.
  ASSERT_TRUE(service->ReconfigureProviderWithAccount("anthropic", "sk-cfg", "", std::nullopt));
  ProviderPtr anthropic = providers->Get("anthropic");

  service->ApplyFacts(base::Context::Background());
  ProviderPtr lab = providers->Get("lab");
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->Name(), "Lab");
  EXPECT_EQ(State("lab").source, "local endpoint");  // a custom keyless provider
  // Looks into the table directly, since State would create the entry whose absence is being
  // checked.
  EXPECT_FALSE(states.contains("lmstudio"));         // a built-in one is left alone
  ASSERT_TRUE(providers->Get("openai"));
  EXPECT_EQ(providers->Get("openai")->Name(), registry::Builtin()->providers.at("openai").name);
  EXPECT_EQ(providers->Get("anthropic"), anthropic);  // the configuration's stays
  EXPECT_FALSE(providers->Get("empty"));
  EXPECT_EQ(TakeNotices(),
            std::vector<std::string>{"✓ Custom models reloaded: 3 added, 0 updated, 0 removed"});
  // The catalogue lists the model under its key "fast", not under the upstream id "lab-fast-2".
  EXPECT_TRUE(providers->Catalog()->Get("lab", "fast").second);

  // Requests for the model reach the service under its upstream id.
  auto stream = lab->Stream(base::Context::Background(), Request("lab", "fast"));
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_TRUE(testkit::DrainStream(**stream).Complete());
  EXPECT_EQ(base::ParseJson((*server)->ChatRequests().at(0).body)->at("model"), "lab-fast-2");

  // Unchanged facts: nothing rebuilt, no notice, even with a new key.
  env.Set("OPENAI_API_KEY", "sk-other");
  // Kept so that the next call can be shown to leave the very same instance registered.
  ProviderPtr openai = providers->Get("openai");
  service->ApplyFacts(base::Context::Background());
  EXPECT_EQ(providers->Get("openai"), openai);
  EXPECT_EQ(providers->Get("lab"), lab);
  EXPECT_TRUE(TakeNotices().empty());

  // An empty object is a valid document and a change of facts: lab loses the only thing that made
  // it usable, so both its instance and its catalogue entry must go.
  WriteCustom("{}");
  service->ApplyFacts(base::Context::Background());
  EXPECT_FALSE(providers->Get("lab"));
  EXPECT_FALSE(providers->Catalog()->Get("lab", "fast").second);
  EXPECT_EQ(TakeNotices(),
            std::vector<std::string>{"✓ Custom models reloaded: 0 added, 0 updated, 1 removed"});
}

TEST_F(ServiceTest, ValidateDefaultModel) {
  standard::ModelOverride o;
  // This model exists in the configuration alone, which is enough for it to serve as the default.
  cfg.providers[standard::ProviderID("mine")].models["only-here"] = o;
  struct Case {
    std::string provider, model, error;
  };
  // Two empty ids mean that no default is set and pass; exactly one empty id is refused whichever
  // it is. The remaining rows look the pair up.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"openai", "", "config: default_model needs both provider_id and model_id"},
      {"", "gpt-4o", "config: default_model needs both provider_id and model_id"},
      {"mine", "only-here", ""},
      {"openai", "gpt-4o", ""},
      {"openai", "no-such-model",
       "config: default_model.provider_id \"openai\" is not a configured provider"},
      {"nobody", "x", "config: default_model.provider_id \"nobody\" is not a configured provider"},
  };
  for (const auto& c : cases) {
    config::AppConfig check = cfg;
    // The configuration is handed over as an argument, so a candidate can be checked before it
    // comes into force.
    check.default_model = {standard::ProviderID(c.provider), standard::ModelID(c.model)};
    auto r = service->ValidateDefaultModel(check);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.provider << "/" << c.model;
  }
}

TEST_F(ServiceTest, SuggestModelScoresAndLimits) {
  // Five models contain "zeta": four under acme and one under bolt. Zeta-1 and zeta-1 differ only
  // in case, which produces the tie that the hints must break.
  WriteCustom(R"({"acme": {"name": "Acme", "api": "https://api.acme.test/v1", "models": {
      "Zeta-1": {"name": "Zeta One", "limit": {"context": 1000, "output": 100},
                 "reasoning": true, "modalities": {"input": ["text", "image"]}},
      "zeta-2": {}, "zeta-3": {}, "zeta-4": {}}},
    "bolt": {"name": "Bolt", "models": {"zeta-1": {}}}})");
  // Case does not matter, and a limit of 0 does not mean no results: both spellings are counted
  // below.
  auto s = service->SuggestModel("ZETA-1", "", "", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->provider_id.String(), "acme");  // equal scores: "acme/Zeta-1" sorts first
  EXPECT_EQ(s->display_name, "Zeta One");
  EXPECT_EQ(s->context_window, 1000);
  EXPECT_EQ(s->max_output, 100);
  EXPECT_TRUE(s->reasoning);
  EXPECT_EQ(s->input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(s->matches, 2);

  // Without a hint acme wins the tie, so getting bolt shows that the provider hint outweighs the
  // order of names, again regardless of case.
  EXPECT_EQ(service->SuggestModel("zeta-1", "BOLT", "", 0)->provider_id.String(), "bolt");
  // Part of the host name is enough: "api.acme" occurs in acme's address, and bolt has none.
  EXPECT_EQ(service->SuggestModel("zeta-1", "", "api.acme", 0)->provider_id.String(), "acme");
  // The limit also caps the reported count: five models match, 3 are reported here, and with room
  // for 500 all 5 are.
  EXPECT_EQ(service->SuggestModel("zeta", "", "", 3)->matches, 3);
  EXPECT_EQ(service->SuggestModel("zeta", "", "", 500)->matches, 5);
  EXPECT_FALSE(service->SuggestModel("", "", "", 0));
  EXPECT_FALSE(service->SuggestModel("no-such-thing", "", "", 0));
}

TEST_F(ServiceTest, FindModelAndEndpoints) {
  WriteCustom(
      R"({"lab": {"api": "http://127.0.0.1:9/v1", "models": {"fast": {"id": "lab-fast-2"}}}})");
  service->ApplyFacts(base::Context::Background());
  // The search accepts the upstream id but answers with the catalogue's own, so the result can be
  // used as a reference.
  auto found = service->FindModel("lab", "lab-fast-2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ref.model_id.String(), "fast");
  EXPECT_FALSE(service->FindModel("lab", "other"));

  EXPECT_EQ(service->ModelEndpoint("lab", "fast"), "http://127.0.0.1:9/v1");
  providers->Unregister("lab");
  EXPECT_EQ(service->ModelEndpoint("lab", "fast"), "http://127.0.0.1:9/v1");  // from the facts
  EXPECT_EQ(service->ModelEndpoint("nobody", "x"), "");

  // An unlisted model is no error: the reference comes back with the id as given, even though lab
  // was unregistered above.
  auto resolved = service->ResolveModelRef("lab", "unlisted");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ref.model_id.String(), "unlisted");
}

TEST_F(ServiceTest, LegacyCustomModelsMoveIntoTheFactsFileOnce) {
  const auto custom = env.OruHome() / "custom";
  std::filesystem::create_directories(custom);
  auto write = [&](const char* name, std::string_view text) {
    std::ofstream(custom / name, std::ios::binary) << text;
  };
  // With no facts file and no legacy file there is nothing to do, which counts as success with 0
  // and stays silent.
  EXPECT_EQ(*service->MigrateLegacyCustomModels(base::Context::Background()), 0);
  EXPECT_TRUE(TakeNotices().empty());

  write("a.yaml",
        "model: alpha\nbase_url: http://127.0.0.1:9/v1\napi_key: sk-first\n"
        "protocol: openai-responses\ncontext_window: 100000\n"
        "capabilities: {reasoning: true, image_input: true, pdf_input: true}\n"
        "cost_rates: {input: 1.5, output: 6}\n");
  // Endpoint and key differ from those in a.yaml, so the checks below can tell which file a stored
  // value came from.
  write("b.yaml", "model: beta\nbase_url: http://other.test/v1\napi_key: sk-last\n");
  // Refers to a provider that has no endpoint, so this model is skipped with a notice while the
  // other two are moved: three files, two migrated.
  write("c.yaml", "model: gamma\nprovider: nowhere\n");
  auto migrated = service->MigrateLegacyCustomModels(base::Context::Background());
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_EQ(*migrated, 2);
  EXPECT_EQ(TakeNotices(),
            (std::vector<std::string>{
                "⚠ Custom model gamma references provider nowhere which is not fully "
                "configured; skipped",
                "✓ custom models moved to " + service->CustomFactsPath()}));

  auto facts = registry::LoadFile(service->CustomFactsPath());
  ASSERT_TRUE(facts);
  const registry::Provider& p = facts->providers.at("custom");
  EXPECT_EQ(p.api, "http://127.0.0.1:9/v1");  // the first file's endpoint
  EXPECT_EQ(p.npm, "@ai-sdk/openai-compatible");
  const registry::Model& alpha = p.Models().at("alpha");
  EXPECT_EQ(alpha.limit.context, 100000);
  EXPECT_TRUE(alpha.reasoning);
  // Text is there without being asked for; image and pdf follow from the two input flags in
  // a.yaml.
  EXPECT_EQ(alpha.modalities.input, (std::vector<std::string>{"text", "image", "pdf"}));
  EXPECT_EQ(alpha.structured_output, false);
  ASSERT_TRUE(alpha.cost);
  EXPECT_EQ(alpha.cost->input, 1.5);
  EXPECT_TRUE(p.Models().contains("beta"));

  std::ifstream key_file(custom / "secrets" / "custom.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key_file), {}), "sk-last");
  auto cfg_file = config::LoadConfigFile((env.OruHome() / "config.yaml").string());
  ASSERT_TRUE(cfg_file) << cfg_file.error().Message();
  const auto& section = cfg_file->providers.at(standard::ProviderID("custom"));
  // The configuration file holds the path of the key file, and the key itself stays in that file.
  EXPECT_EQ(section.credential->Path, (custom / "secrets" / "custom.key").string());

  // Once the facts file exists, legacy files are left alone, even new ones.
  write("d.yaml", "model: delta\nbase_url: http://127.0.0.1:9/v1\napi_key: k\n");
  // The existing facts file alone stops the migration; otherwise delta would have been counted and
  // the result would be 1.
  EXPECT_EQ(*service->MigrateLegacyCustomModels(base::Context::Background()), 0);
}

TEST_F(ServiceTest, ProviderSpecsFollowTheApplicationsAnswer) {
  // Only the application's callback names ollama as configured; no section and no instance is
  // added, so the flag can come from nowhere else.
  configured.insert("ollama");
  auto specs = service->ProviderSpecs(base::Context::Background());
  ASSERT_FALSE(specs.empty());
  EXPECT_TRUE(std::is_sorted(specs.begin(), specs.end(), [](const auto& a, const auto& b) {
    return a.id.String() < b.id.String();
  }));
  for (const auto& s : specs) {
    EXPECT_EQ(s.configured, s.id.String() == "ollama") << s.id.String();
    // The number of models is checked only to be positive, so the test does not depend on the size
    // of the built-in facts.
    if (s.id.String() == "openai") {
      EXPECT_GT(s.model_count, 0);
    }
    if (s.id.String() == "ollama") {
      EXPECT_TRUE(s.is_local);
    }
  }
}

// The catalogue refresh against a local catalogue named by the address setting.
class RefreshTest : public ServiceTest {
 protected:
  void SetUp() override {
    auto started = testkit::FakeHttpServer::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use the
    // server without checking it.
    ASSERT_TRUE(started);
    server = std::move(*started);
    // The address is padded with a blank and a newline on purpose: the download must still work,
    // and the source reported later must be the bare address.
    env.Set("ORU_MODEL_CATALOG_URL", " " + server->Url("/api.json") + "\n");
  }
  // The process-wide snapshot goes back to the embedded one for the next test.
  void TearDown() override { registry::internal::resetSnapshotForTest(); }
  void Serve(int status, std::string body) {
    // A fatal failure here leaves only this helper, not the calling test.
    ASSERT_TRUE(server->On("GET", "/api.json", {.status = status, .body = std::move(body)}));
  }
  std::string Refresh() {
    auto r = service->RefreshBuiltinFacts(base::Context::Background());
    return r ? "" : r.error().Message();
  }

  // One provider with two models, the numbers the refresh result must report.
  static constexpr std::string_view kLab =
      R"({"lab": {"id": "lab", "name": "Lab", "api": "http://127.0.0.1:9/v1",
                  "models": {"m": {"id": "m"}, "n": {"id": "n"}}}})";
  std::unique_ptr<testkit::FakeHttpServer> server;
};

TEST_F(RefreshTest, ANewCatalogueIsCachedInstalledAndApplied) {
  const auto cache = env.OruHome() / "cache";
  Serve(200, std::string(kLab));
  auto r = service->RefreshBuiltinFacts(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_GT(r->duration.count(), 0);
  EXPECT_EQ(r->info.origin, "fetched");
  EXPECT_EQ(r->info.source, server->Url("/api.json"));
  EXPECT_EQ(r->info.providers, 1);
  EXPECT_EQ(r->info.models, 2);
  // The first ten characters of the RFC 3339 time are the date, as in "2024-05-01".
  EXPECT_EQ(r->info.generated_at, base::FormatRFC3339(base::Now()).substr(0, 10));
  EXPECT_EQ(service->BuiltinFactsInfo().sha256, r->info.sha256);
  EXPECT_EQ(server->Requests().at(0).headers.Get("User-Agent"), "Oru-Model-Generator/2.0");
  EXPECT_TRUE(providers->Catalog()->Get("lab", "m").second);
  // The download replaces the built-in facts instead of being laid over them: the new document has
  // no openai, so its models leave the catalogue.
  EXPECT_FALSE(providers->Catalog()->Get("openai", "gpt-4o").second);

  // The next start begins with the download.
  const std::string installed = r->info.sha256;
  // Dropping the installed snapshot stands for a restart, after which the cache folder is the only
  // place the download can come from. The origin then changes from "fetched" to "cache" while the
  // hash stays the same.
  registry::internal::resetSnapshotForTest();
  ASSERT_TRUE(registry::TryInstallCachedFacts(cache.string()));
  EXPECT_EQ(registry::BuiltinInfo().origin, "cache");
  EXPECT_EQ(registry::BuiltinInfo().sha256, installed);

  // The same document again: no change, nothing written.
  std::filesystem::remove_all(cache);
  r = service->RefreshBuiltinFacts(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->changed);
  // The result describes the snapshot in force even when nothing was installed.
  EXPECT_EQ(r->info.models, 2);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(RefreshTest, FailuresLeaveTheSnapshotAndCacheAsTheyWere) {
  const auto before = registry::BuiltinInfo();
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A wrong status counts as a failed fetch, while a status of 200 with unusable content counts as
  // an invalid catalogue. The third body has zeta before alpha but the message lists [alpha zeta],
  // so the names are sorted.
  const std::vector<Case> cases = {
      {404, "", "model catalog fetch failed: unexpected HTTP status 404 Not Found"},
      {200, "{}", "invalid model catalog: api.json is empty"},
      {200, R"({"lab": {"id": "lab", "zeta": 1, "alpha": 2}})",
       "invalid model catalog: api.json provider lab carries unmodelled fields [alpha zeta]"},
      {200, R"({"lab": {"id": "lab", "models": {"m": {"id": "m", "odd": true}}}})",
       "invalid model catalog: api.json model lab/m carries unmodelled fields [odd]"},
  };
  for (const auto& c : cases) {
    Serve(c.status, c.body);
    auto r = service->RefreshBuiltinFacts(base::Context::Background());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(
        r.error().Is(c.status == 200 ? ErrInvalidModelCatalog() : ErrModelCatalogFetchFailed()));
  }
  // Text that is no JSON at all; only the kind of error is checked, as the parser's wording is not
  // fixed here.
  ASSERT_TRUE(server->On("GET", "/api.json", {.body = "not json"}));
  EXPECT_TRUE(service->RefreshBuiltinFacts(base::Context::Background())
                  .error()
                  .Is(ErrInvalidModelCatalog()));
  // The same hash after every failed attempt shows that none of them touched the snapshot in
  // force.
  EXPECT_EQ(registry::BuiltinInfo().sha256, before.sha256);
  EXPECT_FALSE(std::filesystem::exists(env.OruHome() / "cache"));

  // The placeholder address of the public catalogue never resolves.
  env.Unset("ORU_MODEL_CATALOG_URL");
  EXPECT_EQ(PublicCatalogURL(), registry::gen::kDefaultCatalogURL);
  const std::string placeholder = Refresh();
  // Only the beginning is compared, because the rest carries the text of the network error.
  EXPECT_TRUE(placeholder.starts_with("model catalog fetch failed: ")) << placeholder;
}

// A second refresh is refused at once while one downloads; cancelling that one ends it.
TEST_F(RefreshTest, OneRefreshAtATime) {
  // The server takes the request but holds back its answer, which keeps the first refresh running
  // for as long as the test needs.
  ASSERT_TRUE(server->On("GET", "/api.json", {.stall = true}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<FactsRefreshResult>> first;
  // The thread gets its own copy of the context. It writes first, which the test reads only after
  // joining, so no lock is needed.
  std::thread t([&, ctx = ctx] { first.emplace(service->RefreshBuiltinFacts(ctx)); });
  // The request's arrival proves that the first refresh is under way. Without this wait the second
  // call might start earlier and be the one that stalls.
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::seconds(10)));
  auto second = service->RefreshBuiltinFacts(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrModelCatalogRefreshRunning()));
  EXPECT_EQ(second.error().Message(), "a model catalog fetch is already running");
  // Must come before the join: the server never answers, so cancelling is what lets the thread
  // finish.
  cancel();
  t.join();
  ASSERT_FALSE(*first);
  // A cancelled download is reported as a failed fetch and has no error kind of its own.
  EXPECT_TRUE(first->error().Is(ErrModelCatalogFetchFailed()));
}

}  // namespace
}  // namespace oru::modeladmin
