/*
 * Drives the model through provider sign-in by account and by API key, with in-process fakes
 * standing in for the settings service. The fixtures adopt a fixed provider snapshot and open the
 * dialog by command; key presses then produce messages that the tests feed back by hand, which
 * lets them check the state between submit and answer. The fakes record what they were asked and
 * keep the sign-in's context and queue, so a test can play late, failed or missing reports. Other
 * tests cover the command grammar, the menus and the masking of the typed key.
 */
#include <gtest/gtest.h>

#include "testkit/screen_golden.h"
#include "ui/tui/internal/test_util.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
using testing::Of;
using testing::Run;

// Implements key saving but not account sign-in, so a model wired to it can open the account
// dialog and still has no service to start the sign-in with.
class FakeCredentials final : public SettingsService, public ProviderCredentialService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snapshot; }
  base::Result<SettingsSnapshot> ConfigureProvider(const base::Context&,
                                                   const ProviderCredential& c) override {
    // Recorded before the failure check, so `got` counts refused saves too and an empty `got`
    // proves that the model stopped the submission itself.
    got.push_back(c);
    if (!fail.empty()) return base::Error::New(fail);
    return snapshot;
  }
  SettingsSnapshot snapshot;
  std::vector<ProviderCredential> got;
  // A non-empty text makes the next saves fail with exactly that message.
  std::string fail;
};

// The order matters: tests index `providers[0]` as openai. The entries cover both methods (openai,
// xai), key only (deepseek) and neither (ollama), and only xai starts out configured.
SettingsSnapshot Providers() {
  SettingsSnapshot s;
  s.providers = {
      {.id = "openai", .name = "OpenAI", .supports_account = true, .supports_api_key = true},
      {.id = "xai", .name = "Grok", .configured = true, .supports_account = true,
       .supports_api_key = true},
      {.id = "deepseek", .name = "DeepSeek", .supports_api_key = true},
      {.id = "ollama", .name = "Ollama", .credential_free = true},
  };
  return s;
}

// The model holds a plain pointer to `svc`, so the fake lives in the fixture beside it. The
// snapshot is filled in before it is adopted; otherwise the model would know no providers and each
// command would fail.
struct Fixture : ModelFixture {
  FakeCredentials svc;
  Fixture() {
    svc.snapshot = Providers();
    m->settings = &svc;
    m->AdoptSettingsSnapshot(svc.snapshot);
  }
  // Reads what the user would see last. An error block's text is taken from `last_error` when
  // there is one, other blocks from their own content, and an empty timeline gives an empty
  // string.
  std::string LastBlock() const {
    if (m->timeline.blocks.empty()) return "";
    const auto& b = m->timeline.blocks.back();
    return b.is_error && m->last_error ? m->last_error->Message() : b.content.str();
  }
  // Opens as the update loop does and lets the dialog's input grace pass.
  Cmd Open(const std::string& args) {
    Cmd cmd = m->HandleProviderCommand(args);
    // The loop normally syncs modals after each update; calling the handler directly skips that,
    // so it is done here.
    m->SyncModals();
    clock.Advance(std::chrono::seconds(2));
    return cmd;
  }
};

// Plays a prepared list of sign-in reports, or hands out an open queue that the test fills later.
class FakeSignIn final : public SettingsService, public ProviderAccountSignInService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return Providers(); }
  std::shared_ptr<base::Channel<ProviderAccountEvent>> SignInProviderAccount(
      const base::Context& c, const std::string& provider_id) override {
    // The copy shares its cancellation with the model's context, which is how tests see through
    // `ctx.Done()` that a sign-in was ended.
    ctx = c;
    asked.push_back(provider_id);
    queue = std::make_shared<base::Channel<ProviderAccountEvent>>(16);
    // The events are moved out and the list cleared, so a second sign-in on the same fake would
    // start with an empty queue.
    for (auto& ev : script) queue->Send(std::move(ev));
    script.clear();
    // Closing leaves the queued reports readable and then signals the end. With `close` false the
    // queue stays open, and the test must send or close it itself.
    if (close) queue->Close();
    return queue;
  }
  std::vector<ProviderAccountEvent> script;  // queued before the queue is handed out
  bool close = true;
  base::Context ctx = base::Context::Background();
  std::vector<std::string> asked;
  std::shared_ptr<base::Channel<ProviderAccountEvent>> queue;
};

// Swaps the service after the base fixture has adopted its snapshot, so the provider list is
// already in place when the sign-in fake takes over.
struct SignInFixture : Fixture {
  FakeSignIn signin;
  SignInFixture() { m->settings = &signin; }
  // Feeds sign-in reports back until the loop stops waiting; the states seen after each.
  std::vector<ProviderAuthModel> Drive(std::vector<Msg> msgs) {
    std::vector<ProviderAuthModel> seen;
    // Each fed report yields the messages of the follow-up wait, so the loop goes on until a round
    // brings no sign-in message. An open, empty queue would leave that wait without an end, so the
    // queue must be closed or finish with a done event.
    for (auto ev = Of<ProviderAccountEventMsg>(msgs); !ev.empty();
         ev = Of<ProviderAccountEventMsg>(msgs)) {
      msgs = Feed(ev[0]);
      // Stores a copy, since the next report overwrites the same model state.
      seen.push_back(m->provider_auth);
    }
    return seen;
  }
};

// Builds a progress report, leaving `done`, `err` and `settings` at their defaults. The id is
// openai even in the xAI test, which still expects the text to be shown.
ProviderAccountEvent Report(std::string message, std::string url, std::string code) {
  return {.provider_id = "openai",
          .message = std::move(message),
          .url = std::move(url),
          .user_code = std::move(code)};
}

TEST(ProviderAuthTest, AccountSignInReportsThenSignsIn) {
  SignInFixture f;
  SettingsSnapshot after = Providers();
  // The only difference from the adopted snapshot, so finding it in the model's config later
  // proves that the final event's settings were taken over.
  after.providers[0].configured = true;
  f.signin.script = {
      Report("Open the link and enter the code", "https://auth.example/device", "ABCD-1234"),
      Report("", "", "WXYZ-9876"),
      {.provider_id = "openai", .settings = after, .done = true},
  };
  f.Open("account openai");
  // Enter starts the sign-in and collects the first report without feeding it, so the checks below
  // see the starting status.
  auto msgs = f.Key("enter");
  EXPECT_EQ(f.signin.asked, (std::vector<std::string>{"openai"}));
  EXPECT_TRUE(f.m->provider_auth.submitting);
  EXPECT_EQ(f.m->provider_auth.status, "Starting account sign-in…");
  EXPECT_NE(f.m->ProviderAuthBody(100).find("Starting account sign-in…"), std::string::npos);

  auto seen = f.Drive(msgs);
  // Three scripted events give three states; the assert also keeps the indexing below in range.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, "Open the link and enter the code");
  EXPECT_EQ(seen[0].url, "https://auth.example/device");
  EXPECT_EQ(seen[0].user_code, "ABCD-1234");
  // A report with only a code keeps the status and the link.
  EXPECT_EQ(seen[1].status, "Open the link and enter the code");
  EXPECT_EQ(seen[1].url, "https://auth.example/device");
  EXPECT_EQ(seen[1].user_code, "WXYZ-9876");
  // A progress report does not end the submission; only the third event, with `done` set, does.
  EXPECT_TRUE(seen[1].submitting);

  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_FALSE(f.m->provider_auth.submitting);
  EXPECT_TRUE(f.m->config.providers[0].configured) << "the saved snapshot is taken over";
  EXPECT_EQ(f.LastBlock(),
            "✓ Signed in to OpenAI Codex with an account. Use /model to select a model");
  EXPECT_TRUE(f.signin.ctx.Done()) << "the finished sign-in's context is released";
}

TEST(ProviderAuthTest, AccountSignInShowsCodeAndLink) {
  SignInFixture f;
  // The test supplies the report itself, after the sign-in has started.
  f.signin.close = false;
  f.Open("account xai");
  // Uses Update instead of Key to get the waiting command back unrun. The report can then be
  // queued before `wait()` reads, which keeps the test from blocking.
  Cmd wait = f.m->Update(ModelFixture::KeyMsgOf("enter", 0));
  f.signin.queue->Send(Report("Waiting for approval", "https://x.example/activate", "QW-12"));
  EXPECT_TRUE(f.m->Update(wait())) << "waits for the next report";
  // Pins the whole text: the status replaces the start prompt, and the code and the link follow it
  // on lines of their own.
  EXPECT_EQ(f.m->ProviderAuthBody(100),
            "xAI\nPress Enter to continue in your browser. OAuth tokens will be stored in the OS "
            "keyring.\nThe value is masked and is never added to command history.\n\n"
            "Waiting for approval\n\nDevice code: QW-12\nhttps://x.example/activate");
  f.Key("esc");
}

// Covers the ways a sign-in can fail: a final event with an error, a queue that closes after a
// report, and one that closes at once. The last two carry no error of their own, so the model
// supplies the message.
TEST(ProviderAuthTest, AccountSignInFailures) {
  const struct {
    std::vector<ProviderAccountEvent> script;
    std::string want;
  } cases[] = {
      {{Report("Open the link", "https://auth.example", "C-1"),
        {.provider_id = "openai", .done = true, .err = base::Error::New("device code expired")}},
       "device code expired"},
      {{Report("Open the link", "https://auth.example", "C-1")},
       "account sign-in ended without a result"},
      {{}, "account sign-in ended without a result"},
  };
  for (const auto& c : cases) {
    SignInFixture f;
    // Copied, because the fake moves events out of its script while the table is const.
    f.signin.script = c.script;
    f.Open("account openai");
    // Counted after the dialog is open, so the difference below belongs to the sign-in alone.
    const size_t blocks = f.m->timeline.blocks.size();
    f.Drive(f.Key("enter"));
    EXPECT_EQ(f.LastBlock(), c.want);
    EXPECT_EQ(f.m->modal, "provider_auth") << c.want;
    EXPECT_FALSE(f.m->provider_auth.submitting) << c.want;
    EXPECT_TRUE(f.signin.ctx.Done()) << c.want;
    EXPECT_EQ(f.m->timeline.blocks.size(), blocks + 1) << "one error line: " << c.want;
  }
}

// An empty `reopen` closes the dialog with Esc; the other value opens a different provider's
// dialog over the running sign-in. Both must cancel the context at once, without waiting for the
// queue.
TEST(ProviderAuthTest, ClosingOrReopeningEndsTheSignIn) {
  for (const std::string reopen : {"", "api deepseek"}) {
    SignInFixture f;
    f.signin.close = false;
    f.Open("account openai");
    Cmd wait = f.m->Update(ModelFixture::KeyMsgOf("enter", 0));
    // Rules out a context that was already done, which would make the later check pass for
    // nothing.
    ASSERT_FALSE(f.signin.ctx.Done());
    if (reopen.empty()) {
      f.Key("esc");
      EXPECT_EQ(f.m->modal, "none");
    } else {
      f.Open(reopen);
    }
    EXPECT_TRUE(f.signin.ctx.Done()) << reopen;
    const size_t blocks = f.m->timeline.blocks.size();

    // The ended sign-in's late reports change nothing and are read until its queue closes.
    f.signin.queue->Send(Report("still polling", "https://late.example", "LATE"));
    // The strongest late report: a successful result would normally close the dialog and add a
    // line to the timeline.
    f.signin.queue->Send({.provider_id = "openai", .settings = Providers(), .done = true});
    f.signin.queue->Close();
    auto msgs = f.Feed(wait());
    // One more message after the first late report shows that the model keeps reading, though it
    // ignores the content.
    ASSERT_EQ(Of<ProviderAccountEventMsg>(msgs).size(), 1u) << reopen;
    f.Drive(msgs);
    EXPECT_EQ(f.m->timeline.blocks.size(), blocks) << reopen;
    EXPECT_EQ(f.m->provider_auth.status, "") << reopen;
    EXPECT_EQ(f.m->provider_auth.user_code, "") << reopen;
    // In the reopened case the new dialog must survive the old sign-in's success.
    EXPECT_EQ(f.m->modal, reopen.empty() ? "none" : "provider_auth") << reopen;
  }
}

// Only the gap after the first word and the outer blanks are dropped: the double space inside `api
// openai` survives. Tabs and line breaks separate as well, and blank input gives two empty parts.
TEST(ProviderAuthTest, SplitCommand) {
  const struct {
    std::string in, word, rest;
  } cases[] = {{"  /login  api  openai ", "/login", "api  openai"},
               {"/login", "/login", ""},
               {"/login\tdeepseek", "/login", "deepseek"},
               {"/x\r\n rest", "/x", "rest"},
               {"   ", "", ""}};
  for (const auto& c : cases) {
    auto [w, r] = SplitCommand(c.in);
    EXPECT_EQ(w, c.word) << c.in;
    EXPECT_EQ(r, c.rest) << c.in;
  }
}

TEST(ProviderAuthTest, CommandGrammar) {
  // Each row fills exactly one of `error`, `kind` and `method`, and the loop picks its checks by
  // which one is set. The rows also show that the method word ignores case, has aliases, and may
  // be followed by a Unicode space.
  const struct {
    std::string args;
    std::string error;   // the error block, or empty
    std::string kind;    // the pushed menu kind, or empty
    std::string method;  // the opened modal's method, or empty
  } cases[] = {
      {"", "", "provider_auth", ""},
      {"API", "", "provider_api_key", ""},
      {"apikey", "", "provider_api_key", ""},
      {"api_key", "", "provider_api_key", ""},
      {"OAuth", "", "provider_account", ""},
      {"account", "", "provider_account", ""},
      {"api-key deepseek", "", "", "api_key"},
      {"account\u2003openai", "", "", "account"},
      {"token", "usage: /provider [account|api-key] [provider]", "", ""},
      {"api a b", "usage: /provider [account|api-key] [provider]", "", ""},
      {"api nope\"x", "provider \"nope\\\"x\" is unavailable", "", ""},
      {"account deepseek", "provider deepseek does not support account authentication", "", ""},
      {"api ollama", "provider ollama does not support api_key authentication", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    Cmd cmd = f.Open(c.args);
    // A rejected command must leave nothing behind: no command to run and no dialog, just the
    // error block.
    if (!c.error.empty()) {
      EXPECT_EQ(f.LastBlock(), c.error) << c.args;
      EXPECT_FALSE(cmd) << c.args;
      EXPECT_EQ(f.m->modal, "none") << c.args;
      continue;
    }
    const MenuFrame* top = f.m->menu.Current();
    if (!c.kind.empty()) {
      ASSERT_NE(top, nullptr) << c.args;
      EXPECT_EQ(top->kind, c.kind) << c.args;
      EXPECT_TRUE(cmd) << "a fresh snapshot is asked for: " << c.args;
    } else {
      // With the provider named, the menus are skipped and the dialog opens directly.
      EXPECT_EQ(top, nullptr) << c.args;
      EXPECT_EQ(f.m->modal, "provider_auth") << c.args;
      EXPECT_EQ(f.m->provider_auth.method, c.method) << c.args;
    }
  }
}

// Walks the longer way in: method menu, provider list, then dialog.
TEST(ProviderAuthTest, MenusLeadToTheModal) {
  Fixture f;
  f.Open("");
  ASSERT_EQ(f.m->menu.Current()->items.size(), 2u);
  EXPECT_EQ(f.m->menu.Current()->title, "Select authentication method:");
  f.m->ExecuteInlineMenuItem("provider_auth", {.value = "account"});
  // Points into the menu's frames, so it is used only before the menu is closed below.
  const MenuFrame* acc = f.m->menu.Current();
  ASSERT_EQ(acc->kind, "provider_account");
  EXPECT_EQ(acc->input, "/provider account");
  std::vector<std::string> labels;
  for (const auto& i : acc->items) labels.push_back(i.label + "|" + i.current);
  // The account list shows its own names, `OpenAI Codex` and `xAI`, where the snapshot says
  // `OpenAI` and `Grok`. Providers without account support are left out.
  EXPECT_EQ(labels, (std::vector<std::string>{"OpenAI Codex|unconfigured", "xAI|configured"}));
  EXPECT_EQ(f.m->menu.frames[f.m->menu.frames.size() - 2].kind, "provider_auth")
      << "the method menu stays below";

  // Starts the key list from an empty menu, so the check that choosing a provider leaves no frame
  // is not confused by older ones.
  f.m->menu.Close();
  f.m->OpenProviderList("provider_api_key");
  labels.clear();
  for (const auto& i : f.m->menu.Current()->items) labels.push_back(i.label);
  // Sorted by label, not in snapshot order, and without ollama, which takes no key.
  EXPECT_EQ(labels, (std::vector<std::string>{"DeepSeek", "Grok", "OpenAI"}));

  // A provider that left the snapshot keeps the list open.
  f.m->ExecuteInlineMenuItem("provider_api_key", {.value = "gone"});
  EXPECT_EQ(f.LastBlock(), "provider \"gone\" is unavailable");
  ASSERT_NE(f.m->menu.Current(), nullptr);

  f.m->ExecuteInlineMenuItem("provider_api_key", {.value = "openai"});
  EXPECT_EQ(f.m->menu.Current(), nullptr);
  EXPECT_EQ(f.m->modal, "provider_auth");
  EXPECT_EQ(f.m->provider_auth.provider_name, "OpenAI");
  EXPECT_EQ(f.m->focus, "modal");
}

TEST(ProviderAuthTest, TypedKeyIsMaskedAndSubmittedOnce) {
  Fixture f;
  f.Open("api openai");
  for (auto k : {"s", "k", "-", "é", "x"}) f.Type(k);
  f.Key("backspace");
  // Backspace has removed the `x`; the paste loses its outer blanks and line break, so `sk-é` plus
  // `12` gives `sk-é12`.
  f.Feed(platform::termui::PasteMsg{"  12 \n"});
  EXPECT_EQ(f.m->provider_auth.secret, "sk-é12");

  const std::string body = f.m->ProviderAuthBody(60);
  // Six bullets for six characters, although `é` takes two bytes: the mask counts characters.
  EXPECT_EQ(body,
            "OpenAI\nEnter the API key. It will be stored in the OS keyring.\n"
            "The value is masked and is never added to command history.\n\n› ••••••_");
  EXPECT_EQ(f.m->RenderModal(100, 30).find("sk-"), std::string::npos);
  // The mask stays inside the box.
  EXPECT_NE(f.m->ProviderAuthBody(8).find("› ••_"), std::string::npos);

  // The save has run by the time Key returns, but its answer waits in `msgs`, which holds the
  // model in the submitting state for the next checks.
  auto msgs = f.Key("enter");
  EXPECT_TRUE(f.m->provider_auth.secret.empty()) << "the buffer is wiped at submit";
  EXPECT_TRUE(f.m->provider_auth.submitting);
  f.Type("z");
  EXPECT_TRUE(f.m->provider_auth.secret.empty()) << "typing is ignored while submitting";
  ASSERT_EQ(f.svc.got.size(), 1u);
  EXPECT_EQ(f.svc.got[0].provider_id, "openai");
  EXPECT_EQ(f.svc.got[0].method, "api_key");
  // The service receives the full key even though the dialog's own buffer is already empty.
  EXPECT_EQ(f.svc.got[0].secret, "sk-é12");

  auto answers = Of<ProviderCredentialMsg>(msgs);
  ASSERT_EQ(answers.size(), 1u);
  f.Feed(answers[0]);
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_EQ(f.LastBlock(), "✓ Saved API key for OpenAI. Use /model to select a model");
}

// The sign-in box as the screen shows it: the key masked, then the empty field's placeholder.
TEST(ProviderAuthTest, MaskedBodyGoldens) {
  Fixture f;
  f.m->width = 80;
  f.m->height = 24;
  f.Open("api openai");
  // The second round types nothing and so captures the placeholder.
  for (const auto& [name, typed] : {std::pair{"provider_auth_masked.txt", "sk-live-123"},
                                    std::pair{"provider_auth_empty.txt", ""}}) {
    SCOPED_TRACE(name);
    // Sends one byte at a time, which is correct only because the sample key is ASCII.
    for (const char* c = typed; *c; ++c) f.Type(std::string(1, *c));
    const std::string modal = f.m->RenderModal(80, 24);
    EXPECT_EQ(modal.find("sk-live"), std::string::npos);
    const std::string got = testkit::TextGolden(modal, 80);
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_TUI_TESTDATA) + "/" + name, got));
    // Closing and reopening empties the field for the next round.
    f.Key("esc");
    f.Open("api openai");
  }
}

TEST(ProviderAuthTest, FailuresKeepTheModalOpen) {
  Fixture f;
  f.svc.fail = "save openai credential to keyring: locked";
  f.Open("api openai");
  // A lone blank is no key. The service is set to fail, yet its message must not appear, because
  // this check comes before the call.
  f.Type(" ");
  f.Key("enter");
  EXPECT_EQ(f.LastBlock(), "credential cannot be empty");
  EXPECT_TRUE(f.svc.got.empty());
  EXPECT_EQ(f.m->provider_auth.secret, " ") << "nothing is wiped before a failed check";

  // The kept blank makes the buffer ` k`, which passes the check and reaches the failing service.
  f.Type("k");
  for (const auto& msg : f.Key("enter")) f.Feed(msg);
  EXPECT_EQ(f.LastBlock(), "save openai credential to keyring: locked");
  EXPECT_EQ(f.m->modal, "provider_auth");
  EXPECT_FALSE(f.m->provider_auth.submitting);

  Fixture none;
  // Without a settings service the dialog still opens and takes input; the error comes only at
  // submit.
  none.m->settings = nullptr;
  none.Open("api openai");
  none.Type("k");
  none.Key("enter");
  EXPECT_EQ(none.LastBlock(), "provider credential service is unavailable");

  Fixture acc;
  acc.Open("account openai");
  EXPECT_EQ(acc.m->ProviderAuthBody(100),
            "OpenAI Codex\nPress Enter to continue in your browser. OAuth tokens will be stored "
            "in the OS keyring.\nThe value is masked and is never added to command history.\n\n"
            "› start sign-in");
  acc.Key("enter");
  EXPECT_EQ(acc.LastBlock(), "provider account sign-in service is unavailable");
}

TEST(ProviderAuthTest, EscAndReopenWipeTheBuffer) {
  for (const auto& close : {std::string("esc"), std::string("ctrl+c")}) {
    Fixture f;
    f.Open("api openai");
    f.Type("secret");
    bool cancelled = false;
    f.m->provider_auth.cancel = [&] { cancelled = true; };
    if (close == "esc") {
      f.Key("esc");
    } else {
      f.Key("c", platform::termui::kModCtrl);
    }
    EXPECT_EQ(f.m->modal, "none") << close;
    EXPECT_EQ(f.m->focus, "composer") << close;
    EXPECT_TRUE(cancelled) << close;
    EXPECT_TRUE(f.m->provider_auth.secret.empty()) << close;
    EXPECT_TRUE(f.svc.got.empty()) << close;
  }
  Fixture f;
  f.Open("api openai");
  f.Type("first");
  bool cancelled = false;
  f.m->provider_auth.cancel = [&] { cancelled = true; };
  // Replaces the dialog without a key press, so opening has to do the same cleanup as closing.
  f.Open("api deepseek");
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(f.m->provider_auth.secret.empty());
  EXPECT_EQ(f.m->provider_auth.provider_id, "deepseek");
}

TEST(ProviderAuthTest, AnotherModalTakingItsPlaceWipesTheKey) {
  Fixture f;
  f.Open("api openai");
  f.Type("secret");
  // The first save's answer is held back in `msgs` until another modal is up.
  auto msgs = f.Key("enter");
  f.m->HandleProviderCommand("api deepseek");
  f.Type("second");
  f.m->modal = "find";  // as an opener of another modal does, before the loop syncs
  // The sync is the point where the model notices that its dialog lost the screen and drops the
  // half-typed second key.
  f.m->SyncModals();
  EXPECT_TRUE(f.m->provider_auth.secret.empty());
  // The late answer of the first submission leaves the open modal alone.
  for (const auto& m : Of<ProviderCredentialMsg>(msgs)) f.Feed(m);
  EXPECT_EQ(f.m->modal, "find");
}

TEST(ProviderAuthTest, LogoutMenuListsManagedCredentials) {
  Fixture f;
  f.svc.snapshot.providers = {
      {.id = "xai", .name = "xAI", .credential_source = "keyring:oru/xai", .can_logout = true},
      {.id = "acme", .name = "Acme", .credential_source = "file:/h/credentials/acme",
       .configured = true, .can_logout = true},
      {.id = "mine", .name = "Mine", .credential_source = "env:MY_KEY", .configured = true},
  };
  // The fixture's constructor adopted the default list, so the changed one has to be adopted
  // again.
  f.m->AdoptSettingsSnapshot(f.svc.snapshot);
  f.m->OpenProviderLogoutMenu();
  std::vector<std::string> rows;
  for (const auto& i : f.m->menu.Current()->items) {
    rows.push_back(i.label + "|" + i.current + (i.configured ? "|✓" : ""));
  }
  // Sorted by label, with `mine` left out because it cannot be logged out. xAI gets the tick
  // although its `configured` flag is unset, so the tick does not simply copy that flag.
  EXPECT_EQ(rows, (std::vector<std::string>{"Acme|file:/h/credentials/acme|✓",
                                            "xAI|keyring:oru/xai|✓"}));
}

}  // namespace
}  // namespace oru::ui::tui
