#include "foundation/config/writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "foundation/config/load.h"
#include "foundation/fsstore/fsstore.h"
#include "store/credentials/resolver.h"
#include "store/credentials/test_support.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::config {
namespace {

namespace fs = std::filesystem;
namespace cred = store::credentials;
using foundation::config::SecretRef;

SecretRef RingRef(std::string account) {
  return {.Source = cred::kSourceKeyring, .Service = "oru", .Account = std::move(account)};
}

// The default resolver with its key ring in memory.
cred::AggregateResolver Secrets(std::shared_ptr<cred::testing::MapKeyring> ring) {
  return cred::AggregateResolver(cred::EnvResolver{}, cred::KeyringResolver(std::move(ring)),
                                 cred::NewCommandResolver(), cred::FileResolver{});
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path().string();
    dir_ = root_ + "/home/.oru";
    file_ = dir_ + "/config.yaml";
  }

  // A fresh file, also where a test left a read-only one (only root may write into that).
  void Given(const std::string& text) {
    fs::create_directories(dir_);
    fs::remove(file_);
    std::ofstream(file_, std::ios::binary) << text;
  }
  void Apply(const ProjectSettingsPatch& patch) {
    auto r = UpdateProjectSettings(dir_, patch);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string Failure(const ProjectSettingsPatch& patch) {
    auto r = UpdateProjectSettings(dir_, patch);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().Message();
  }
  AppConfig Load() {
    auto c = LoadConfigFile(file_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message()) << "\n" << ReadAll(file_);
    return c ? *c : AppConfig{};
  }

  testkit::TempDir tmp_{"oru-writer-"};
  std::string root_, dir_, file_;
};

constexpr std::string_view kUserFile = R"(# User settings.
default_model:
  provider_id: openai   # chosen in the menu
  model_id: gpt-4.1

tui:
  # Look
  theme: "dark"
  mouse: false
  unknown_key: keep me   # not known to the program

providers:
  openai:
    protocol: openai-chat-completions
    base_url: https://api.openai.com/v1  # default
    credential:
      # from the shell profile
      source: env
      key: OPENAI_API_KEY

custom_section:
  - one
  - two
# end
)";

TEST_F(WriterTest, EditsKeepCommentsOrderAndUnknownKeys) {
  Given(std::string(kUserFile));
  ProjectSettingsPatch patch;
  patch.Theme = "light";
  patch.Mouse = true;
  patch.SoftThreshold = 0.7;
  patch.DefaultModel =
      standard::ModelRef{standard::ProviderID("anthropic"), standard::ModelID("claude-x")};
  SecretRef cmd;
  cmd.Source = kSourceCommand;
  cmd.Command = "pass";
  cmd.Args = {"show", "openai"};
  patch.ProviderCredential = ProviderCredentialPatch{standard::ProviderID("openai"), {}, cmd};
  Apply(patch);

  EXPECT_EQ(ReadAll(file_), R"(# User settings.
default_model:
  provider_id: anthropic   # chosen in the menu
  model_id: claude-x

tui:
  # Look
  theme: light
  mouse: true
  unknown_key: keep me   # not known to the program

providers:
  openai:
    protocol: openai-chat-completions
    base_url: https://api.openai.com/v1  # default
    credential:
      source: command
      command: pass
      args:
        - show
        - openai

custom_section:
  - one
  - two
context:
  soft_threshold: 0.70
# end
)");
  EXPECT_EQ(ModeOf(file_), 0600);
  AppConfig c = Load();
  EXPECT_EQ(c.tui.theme, "light");
  EXPECT_TRUE(c.tui.mouse);
  EXPECT_DOUBLE_EQ(c.context.soft_threshold, 0.7);
  EXPECT_EQ(c.default_model.String(), "anthropic/claude-x");
  // The command keeps its arguments: without them it would be another command.
  ASSERT_TRUE(c.providers[standard::ProviderID("openai")].credential.has_value());
  EXPECT_EQ(*c.providers[standard::ProviderID("openai")].credential, cmd);
}

TEST_F(WriterTest, AMissingFileAndFolderAreCreated) {
  ProjectSettingsPatch patch;
  patch.Theme = "dark";
  Apply(patch);
  EXPECT_EQ(ReadAll(file_), "tui:\n    theme: dark\n");
  EXPECT_EQ(ModeOf(file_), 0600);
  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_TRUE(fs::exists(dir_ + "/config.yaml.lock"));
}

TEST_F(WriterTest, ValuesAreNormalisedAsWritten) {
  struct Case {
    ProjectSettingsPatch patch;
    std::string want;
  };
  auto tui = [](auto setter) {
    ProjectSettingsPatch p;
    setter(p);
    return p;
  };
  const Case cases[] = {
      {tui([](auto& p) { p.Scrollbar = "always"; }), "tui:\n    scrollbar: always\n"},
      {tui([](auto& p) { p.Scrollbar = "sometimes"; }), "tui:\n    scrollbar: default\n"},
      {tui([](auto& p) { p.Motion = "  REDUCED "; }), "tui:\n    motion: reduced\n"},
      {tui([](auto& p) { p.Motion = "slow"; }), "tui:\n    motion: full\n"},
      {tui([](auto& p) { p.SendKey = "Ctrl+Enter"; }), "tui:\n    send_key: ctrl+enter\n"},
      {tui([](auto& p) { p.SendKey = "shift"; }), "tui:\n    send_key: enter\n"},
      {tui([](auto& p) { p.ScopedModels = std::vector<std::string>{}; }),
       "tui:\n    scoped_models: []\n"},
      {tui([](auto& p) { p.SearchMode = ""; }), "search:\n    mode: \"\"\n"},
      {tui([](auto& p) { p.RecallLimit = -3; }), "memory:\n    recall_limit: -3\n"},
      {tui([](auto& p) { p.LongTaskFinalization = false; }),
       "runtime:\n    long_task:\n        finalization: false\n"},
      {tui([](auto& p) {
         p.ProviderCredential =
             ProviderCredentialPatch{standard::ProviderID("ghost"), {}, {}, true};
       }),
       "providers:\n    ghost: {}\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    Apply(c.patch);
    EXPECT_EQ(ReadAll(file_), c.want);
  }
}

TEST_F(WriterTest, ThresholdsHaveTwoDecimalsAndNewSectionsGoLast) {
  Given("tui:\n  theme: dark\nmemory:\n  enabled: true\n");
  ProjectSettingsPatch patch;
  patch.SoftThreshold = 0.7;
  patch.HardThreshold = 0.855;
  Apply(patch);
  EXPECT_EQ(ReadAll(file_),
            "tui:\n  theme: dark\nmemory:\n  enabled: true\ncontext:\n  soft_threshold: 0.70\n"
            "  hard_threshold: 0.85\n");
}

TEST_F(WriterTest, ListsAreReplacedWhole) {
  Given("tui:\n  scoped_models:\n    - a   # first\n    - b\n  theme: x\n");
  ProjectSettingsPatch patch;
  patch.ScopedModels = std::vector<std::string>{"openai/gpt-4.1", "x/y"};
  Apply(patch);
  EXPECT_EQ(ReadAll(file_),
            "tui:\n  scoped_models:\n    - openai/gpt-4.1\n    - x/y\n  theme: x\n");
}

TEST_F(WriterTest, EmptyTextsRemoveZizuVeveKeys) {
  Given("zizuveve:\n  api_key: zk-1\n  base_url: https://z.example\n");
  ProjectSettingsPatch patch;
  patch.ZizuVeveBaseURL = "";
  patch.ZizuVeveModel = "judge-1";
  Apply(patch);
  EXPECT_EQ(ReadAll(file_), "zizuveve:\n  api_key: zk-1\n  model: judge-1\n");
}

TEST_F(WriterTest, SearchKeysAreSetAndRemovedByProvider) {
  Given("search:\n  keys:\n    tavily: tk-old\n    exa: ek\n");
  auto ring = std::make_shared<cred::testing::MapKeyring>();
  ProjectSettingsPatch set;
  set.SearchKey = ProviderKeyPatch{"tavily", "tk-new", RingRef("search-tavily")};
  ASSERT_TRUE(UpdateProjectSettings(dir_, set, Secrets(ring)));
  ProjectSettingsPatch remove;
  remove.SearchKey = ProviderKeyPatch{"exa", ""};
  Apply(remove);
  EXPECT_EQ(ReadAll(file_),
            "search:\n  keys:\n    tavily:\n      source: keyring\n      service: oru\n"
            "      account: search-tavily\n");
  EXPECT_EQ(ring->Stored("oru", "search-tavily"), "tk-new");
}

// The secret goes to its store and only the reference into the file, which then loads and
// resolves to the new key.
TEST_F(WriterTest, KeysAreStoredAndOnlyTheirReferencesWritten) {
  Given(
      "search:\n  keys:\n    tavily: tk-old   # pasted\n    exa: ek-kept\n"
      "zizuveve:\n  api_key: zk-old\n  model: judge\n");
  auto ring = std::make_shared<cred::testing::MapKeyring>();
  auto secrets = Secrets(ring);
  const std::string key_file = root_ + "/secrets/zizuveve";
  ProjectSettingsPatch patch;
  patch.SearchKey = ProviderKeyPatch{"tavily", "tk-new", RingRef("search-tavily")};
  patch.ZizuVeveAPIKey = SecretKeyPatch{"zk-new", {.Source = cred::kSourceFile, .Path = key_file}};
  ASSERT_TRUE(UpdateProjectSettings(dir_, patch, secrets));

  const std::string text = ReadAll(file_);
  EXPECT_EQ(text.find("tk-"), std::string::npos) << text;
  EXPECT_EQ(text.find("zk-"), std::string::npos) << text;
  EXPECT_NE(text.find("exa: ek-kept"), std::string::npos) << text;
  EXPECT_EQ(ring->Stored("oru", "search-tavily"), "tk-new");
  EXPECT_EQ(ReadAll(key_file), "zk-new\n");
  EXPECT_EQ(ModeOf(key_file), 0600);

  AppConfig c = Load();
  EXPECT_EQ(c.search.keys.at("tavily"), SecretSetting{.ref = RingRef("search-tavily")});
  EXPECT_EQ(c.zizuveve.model, "judge");
  const auto ctx = base::Context::Background();
  EXPECT_EQ(c.search.Key(ctx, secrets, "tavily")->Bytes(), "tk-new");
  EXPECT_EQ(c.zizuveve.api_key.Resolve(ctx, secrets)->Bytes(), "zk-new");

  ProjectSettingsPatch clear;
  clear.ZizuVeveAPIKey = SecretKeyPatch{};
  Apply(clear);
  EXPECT_TRUE(Load().zizuveve.api_key.Empty());
}

TEST_F(WriterTest, KeysThatCannotBeStoredLeaveTheFileAlone) {
  Given("search:\n  keys:\n    tavily: tk-old\n");
  auto ring = std::make_shared<cred::testing::MapKeyring>();
  struct Case {
    const char* name;
    ProjectSettingsPatch patch;
    bool with_store;
    std::string want;
  };
  const Case cases[] = {
      {"no store",
       {.SearchKey = ProviderKeyPatch{"tavily", "tk-new", RingRef("s")}},
       false,
       "search.keys.tavily: no secret store was given to keep the key"},
      {"read-only source",
       {.SearchKey =
            ProviderKeyPatch{
                "tavily", "tk-new", {.Source = cred::kSourceEnv, .Key = "TAVILY_API_KEY"}}},
       true,
       "store search.keys.tavily: credentials: source env is read-only"},
      {"invalid reference",
       {.ZizuVeveAPIKey = SecretKeyPatch{"zk", {.Source = cred::kSourceKeyring, .Service = "oru"}}},
       true,
       "credentials: keyring source requires 'service' and 'account'"},
      {"no reference",
       {.ZizuVeveAPIKey = SecretKeyPatch{"zk", {}}},
       true,
       R"(credentials: unknown source type "")"},
  };
  for (const auto& tc : cases) {
    auto r = tc.with_store ? UpdateProjectSettings(dir_, tc.patch, Secrets(ring))
                           : UpdateProjectSettings(dir_, tc.patch);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    EXPECT_EQ(ReadAll(file_), "search:\n  keys:\n    tavily: tk-old\n") << tc.name;
  }
  EXPECT_EQ(ring->Stored("oru", "s"), "");
}

TEST_F(WriterTest, BadCredentialPatchesLeaveTheFileAlone) {
  Given(std::string(kUserFile));
  ProjectSettingsPatch no_id;
  no_id.Theme = "changed";  // earlier steps are not written either
  no_id.ProviderCredential = ProviderCredentialPatch{};
  EXPECT_EQ(Failure(no_id), "provider credential patch requires provider ID");

  ProjectSettingsPatch bad_ref;
  SecretRef env;
  env.Source = kSourceEnv;
  bad_ref.ProviderCredential = ProviderCredentialPatch{standard::ProviderID("openai"), {}, env};
  EXPECT_EQ(Failure(bad_ref), "credentials: env source requires 'key'");
  EXPECT_EQ(ReadAll(file_), kUserFile);
}

TEST_F(WriterTest, BotReplacesItsSectionAndBrowserMergesIntoIts) {
  Given(
      "bot:\n  # old bot\n  enabled: true\n  legacy: x\nbrowser:\n  enabled: true   # on\n"
      "  custom: keep\n  relay:\n    host: 127.0.0.1  # local\n");
  BotConfig bot;
  bot.enabled = false;
  bot.default_model = standard::ModelRef{standard::ProviderID("openai"), standard::ModelID("m")};
  bot.limits.turn_timeout = std::chrono::minutes(30);
  browser::Config browser;
  browser.enabled = true;
  browser.relay.host = "127.0.0.1";
  browser.relay.port = 9222;
  ProjectSettingsPatch patch;
  patch.Bot = bot;
  patch.Browser = browser;
  Apply(patch);

  std::string text = ReadAll(file_);
  EXPECT_EQ(text.find("old bot"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_NE(text.find("  enabled: true   # on\n  custom: keep\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    host: 127.0.0.1  # local\n"), std::string::npos) << text;
  AppConfig c = Load();
  EXPECT_EQ(c.bot, bot);
  EXPECT_TRUE(c.browser.enabled);
  EXPECT_EQ(c.browser.relay.port, 9222);
}

TEST_F(WriterTest, MediaIsWrittenInTheFormItIsRead) {
  MediaConfig media;
  media.enabled = true;
  media.output_dir = "media-out";
  media.capabilities.image.enabled = true;
  media.capabilities.image.timeout = std::chrono::seconds(90);
  media.capabilities.transcribe.decoder.command = {"silk-decoder", "--pcm"};
  media.capabilities.transcribe.decoder.timeout = std::chrono::milliseconds(1500);
  ProjectSettingsPatch patch;
  patch.Media = media;
  Apply(patch);
  EXPECT_NE(ReadAll(file_).find("timeout: 1m30s"), std::string::npos) << ReadAll(file_);
  EXPECT_EQ(Load().media, media);
}

TEST_F(WriterTest, FilesThatCannotBeEditedAreLeftAsTheyAre) {
  const std::pair<std::string, std::string> cases[] = {
      {"- a\n- b\n", "project config root must be a mapping"},
      {"a: [1\n", "parse project config: yaml: line 1: found an unterminated flow collection"},
  };
  ProjectSettingsPatch patch;
  patch.Theme = "dark";
  for (const auto& [text, want] : cases) {
    Given(text);
    EXPECT_EQ(Failure(patch), want);
    EXPECT_EQ(ReadAll(file_), text);
  }
}

// Edits that used to lose comments, break aliases, corrupt properties or the file's link.
TEST_F(WriterTest, EditsKeepPropertiesTrailingCommentsAndLinks) {
  ProjectSettingsPatch theme;
  theme.Theme = "light";
  struct Case {
    const char* name;
    const char* given;
    const char* want;
  };
  const Case cases[] = {
      {"comments below the last key of a section",
       "tui:\n  mouse: true\n  theme: dark\n  # theme: light for daylight\n\n# end of file\n",
       "tui:\n  mouse: true\n  theme: light\n  # theme: light for daylight\n\n# end of file\n"},
      {"anchor of a replaced value", "tui:\n  theme: &look dark\nlooks:\n  - *look\n",
       "tui:\n  theme: &look light\nlooks:\n  - *look\n"},
      {"anchor of a section on its own line", "tui: &t\n  theme: dark\nother: *t\n",
       "tui: &t\n  theme: light\nother: *t\n"},
      {"anchor of a scalar on its own line", "tui:\n  theme: &t\n    dark\nx: *t\n",
       "tui:\n  theme: &t light\nx: *t\n"},
      {"tag of a scalar on its own line", "tui:\n  theme: !!str\n    dark\n",
       "tui:\n  theme: light\n"},
      {"anchored section emptied", "tui: &t\n  theme: dark\nx: *t\n",
       "tui: &t\n  theme: light\nx: *t\n"},
      {"tag of a section on its own line", "tui: !!map\n  theme: dark\n",
       "tui: !!map\n  theme: light\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Given(tc.given);
    Apply(theme);
    EXPECT_EQ(ReadAll(file_), tc.want);
    EXPECT_EQ(Load().tui.theme, "light");
  }

  // A linked config.yaml is written through the link.
  fs::create_directories(root_ + "/dotfiles");
  const std::string target = root_ + "/dotfiles/oru.yaml";
  std::ofstream(target) << "tui:\n  theme: dark\n";
  fs::remove(file_);
  fs::create_symlink("../../dotfiles/oru.yaml", file_);
  Apply(theme);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadAll(target), "tui:\n  theme: light\n");
}

TEST_F(WriterTest, TextThatWouldNotLoadIsNotWritten) {
  // The edit itself is sound, but the file would no longer load: refused, file unchanged.
  const std::string given = "tui:\n  theme: dark\nruntime: {default_tool_timeout: 90}\n";
  Given(given);
  ProjectSettingsPatch patch;
  patch.Theme = "light";
  std::string err = Failure(patch);
  EXPECT_TRUE(err.starts_with("refusing to write " + file_ + ": ")) << err;
  EXPECT_NE(err.find("cannot unmarshal !!int `90` into a duration"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(file_), given);
}

TEST_F(WriterTest, ReadOnlyFilesAreRefusedUnlessEmpty) {
  Given("tui:\n  theme: dark\n");
  ::chmod(file_.c_str(), 0444);
  ProjectSettingsPatch patch;
  patch.Theme = "light";
  EXPECT_EQ(Failure(patch), "refusing to write " + file_ +
                                ": it is read-only (mode 0444). Change the permissions first if "
                                "the change is intended.");
  Given("");
  ::chmod(file_.c_str(), 0444);
  Apply(patch);
  EXPECT_EQ(ReadAll(file_), "tui:\n    theme: light\n");
  EXPECT_EQ(ModeOf(file_), 0600);
}

TEST_F(WriterTest, OnlyTheFirstDocumentAndLeadingCommentsSurvive) {
  Given("a: 1\n---\nb: 2\n");
  ProjectSettingsPatch patch;
  patch.Theme = "dark";
  Apply(patch);
  EXPECT_EQ(ReadAll(file_), "a: 1\ntui:\n    theme: dark\n");

  Given("# nothing set yet\n# tui:\n#   theme: dark\n");
  Apply(patch);
  EXPECT_EQ(ReadAll(file_), "# nothing set yet\n# tui:\n#   theme: dark\ntui:\n    theme: dark\n");
}

// Another program edits the file between the read and the write of each of the first n
// attempts.
base::Result<void> EditRacingWithAnotherWriter(const std::string& dir, int n) {
  int calls = 0;
  return internal::editProjectConfig(
      dir, "update project config", [&](const std::string& path) -> base::Result<void> {
        auto read = ORU_TRY(internal::readProjectConfigDocument(path));
        if (calls < n) {
          std::ofstream(path, std::ios::app) << "other" << calls << ": 1\n";
        }
        ++calls;
        YamlMappingSet(*read.document->children[0], "mine", NewYamlScalar(kYamlStrTag, "yes"));
        return internal::writeProjectConfigDocument(dir, path, *read.document, read.bytes);
      });
}

TEST_F(WriterTest, ConcurrentEditsAreRetriedFiveTimes) {
  Given("start: 0\n");
  ASSERT_TRUE(EditRacingWithAnotherWriter(dir_, 1).has_value());
  EXPECT_EQ(ReadAll(file_), "start: 0\nother0: 1\nmine: \"yes\"\n");

  Given("start: 0\n");
  auto r = EditRacingWithAnotherWriter(dir_, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "update project config: gave up after 5 concurrent edits");
  EXPECT_EQ(ReadAll(file_), "start: 0\nother0: 1\nother1: 1\nother2: 1\nother3: 1\nother4: 1\n");
}

TEST_F(WriterTest, WritersInTwoProcessesBothLand) {
  Given("# shared\nsearch:\n  mode: auto\n");
  constexpr int kWrites = 15;
  std::vector<pid_t> children;
  for (int proc = 0; proc < 2; ++proc) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto secrets = Secrets(std::make_shared<cred::testing::MapKeyring>());
      for (int i = 0; i < kWrites; ++i) {
        ProjectSettingsPatch patch;
        std::string name = fmt::format("p{}-{}", proc, i);
        patch.SearchKey = ProviderKeyPatch{name, "k", RingRef(name)};
        if (!UpdateProjectSettings(dir_, patch, secrets)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  AppConfig c = Load();
  EXPECT_EQ(c.search.keys.size(), 2u * kWrites);
  EXPECT_EQ(c.search.mode, "auto");
  EXPECT_TRUE(ReadAll(file_).starts_with("# shared\n"));
}

TEST_F(WriterTest, ALockHeldElsewhereEndsTheWaitAfterFiveSeconds) {
  Given("a: 1\n");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto lock = fsstore::AcquireLock(base::Context::Background(), dir_ + "/config.yaml.lock");
    char c = lock ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
    [[maybe_unused]] ssize_t r = ::read(done[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ProjectSettingsPatch patch;
  patch.Theme = "dark";
  std::string err = Failure(patch);
  ::close(done[1]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(err.starts_with("lock project config: ")) << err;
  EXPECT_EQ(ReadAll(file_), "a: 1\n");
}

}  // namespace
}  // namespace oru::foundation::config
