// Provider sign-in: the /login grammar, the method and provider menus, the masked credential
// modal and its submission to the credential service.
#include <algorithm>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "ui/tui/model.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kUsage = "usage: /provider [account|api-key] [provider]";

// Device-code sign-ins show these names in place of the provider's own.
std::string AccountLabel(const ProviderSetting& p) {
  if (p.id == "xai") return "xAI";
  if (p.id == "kimi") return "Kimi For Coding";
  if (p.id == "openai") return "OpenAI Codex";
  if (p.id == "copilot") return "GitHub Copilot";
  return p.name;
}

// Folds the accepted spellings, in either case, into the two method names used from here on:
// "OAuth" becomes "account" and "apikey" becomes "api_key". An empty result means the word is
// unknown.
std::string ProviderMethodWord(std::string_view word) {
  const std::string w = base::utf8::Lower(word);
  if (w == "account" || w == "oauth") return "account";
  if (w == "api" || w == "apikey" || w == "api-key" || w == "api_key") return "api_key";
  return "";
}

// Drops the last UTF-8 character; a stray byte counts as one.
void DropLastRune(std::string& s) {
  if (s.empty()) return;
  size_t start = s.size() - 1;
  // Steps back over at most three continuation bytes, as a UTF-8 character has four bytes at most.
  // For "a€", four bytes long, start goes from 3 to 1 and the decoded width of 3 reaches the end,
  // so the whole sign is dropped.
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t w = 1;
  base::DecodeRune(s, start, &w);
  // The character found must end exactly where the string does. If it does not, as with "a"
  // followed by a lone 0x80, just the last byte goes.
  if (start + w != s.size()) start = s.size() - 1;
  // resize shortens the string but leaves the old bytes in its buffer, so they are zeroed first.
  std::fill(s.begin() + static_cast<ptrdiff_t>(start), s.end(), '\0');
  s.resize(start);
}

// Appends without leaving an unwiped copy behind in a buffer the string outgrew.
void AppendSecret(std::string& s, std::string_view more) {
  // Growth is done by hand because the string's own reallocation would free the old buffer with
  // the secret still in it. With capacity 15, size 10 and 10 more bytes, the new buffer reserves
  // 30 + 64 = 94.
  if (s.size() + more.size() > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * s.capacity(), s.size() + more.size()) + 64);
    grown.append(s);
    WipeString(s);
    s = std::move(grown);
  }
  s.append(more);
}

constexpr std::string_view kSignInNoResult = "account sign-in ended without a result";

// Waits, without a time limit, for the sign-in's next report.
Cmd WaitProviderAccountEvent(std::shared_ptr<base::Channel<ProviderAccountEvent>> events) {
  // Delivers one report per run, so the handler must issue a new wait for the next one. The
  // message carries the channel along, which lets the handler tell which sign-in it belongs to.
  return [events = std::move(events)]() -> Msg {
    ProviderAccountEventMsg m{events, {}};
    if (auto ev = events->Receive()) {
      m.event = std::move(*ev);
    } else {
      // Receiving nothing is turned into a final report with an error, so the sign-in ends visibly
      // instead of staying in progress.
      m.event.done = true;
      m.event.err = base::Error::New(std::string(kSignInNoResult));
    }
    return m;
  };
}

}  // namespace

// Overwrites size() bytes, not the whole capacity, so code that shortens a secret has to zero the
// cut part itself, as DropLastRune does. The string is empty and usable afterwards.
void WipeString(std::string& s) {
  // A volatile pointer keeps the compiler from dropping stores to a buffer about to be freed.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = '\0';
  s.clear();
  s.shrink_to_fit();
}

// Cuts at the first whitespace after trimming and keeps the spacing inside the rest: " /provider
// account xai " gives "/provider" and "account xai". Without arguments the second part is empty.
std::pair<std::string, std::string> SplitCommand(std::string_view text) {
  const std::string_view t = base::ascii::TrimSpace(text);
  const size_t at = t.find_first_of(" \t\r\n");
  if (at == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, at)), std::string(base::ascii::TrimSpace(t.substr(at + 1)))};
}

// The number of words picks the step: none opens the method menu, one the provider list for that
// method, two the credential modal. Anything else, or an unknown method, reports the usage.
Cmd UIModel::HandleProviderCommand(const std::string& args) {
  std::vector<std::string> words;
  for (auto w : base::utf8::Fields(args)) words.emplace_back(w);
  if (words.empty()) {
    PushMenu(MenuFrame{.kind = "provider_auth",
                       .input = "/provider",
                       .title = "Select authentication method:",
                       .items = {{.label = "Sign in with an account", .value = "account"},
                                 {.label = "Sign in with an API key", .value = "api_key"}}});
    return settings ? LoadSettings() : nullptr;
  }
  const std::string method = ProviderMethodWord(words[0]);
  if (method.empty() || words.size() > 2) {
    SetError(base::Error::New(std::string(kUsage)));
    return nullptr;
  }
  if (words.size() == 1) {
    OpenProviderList(method == "account" ? "provider_account" : "provider_api_key");
    // The list is already open, built from the providers known so far, when the command to load
    // the settings is returned. Without a settings service there is nothing to load.
    return settings ? LoadSettings() : nullptr;
  }
  const auto p = ProviderSettingFor(words[1]);
  if (!p) {
    SetError(base::Errorf("provider {} is unavailable", base::Quote(words[1])));
    return nullptr;
  }
  // A typed provider bypasses the list, which leaves out providers lacking the method, so the same
  // support flags are tested here.
  if (!(method == "account" ? p->supports_account : p->supports_api_key)) {
    SetError(base::Errorf("provider {} does not support {} authentication", p->id, method));
    return nullptr;
  }
  OpenProviderCredential(method, *p);
  return nullptr;
}

// Any kind other than "provider_account" is treated as the API key list. Providers without support
// for the method are left out.
void UIModel::OpenProviderList(const std::string& kind) {
  const bool account = kind == "provider_account";
  MenuFrame f{.kind = kind,
              .input = std::string("/provider ") + (account ? "account" : "api-key"),
              .title = "Select provider to configure:"};
  for (const auto& p : config.providers) {
    if (!(account ? p.supports_account : p.supports_api_key)) continue;
    f.items.push_back({.label = account ? AccountLabel(p) : p.name,
                       .value = p.id,
                       .current = p.configured ? "configured" : "unconfigured",
                       .configured = p.configured});
  }
  // Sorts by the label as shown, ignoring case; labels that compare equal keep their order from
  // the configuration.
  std::stable_sort(f.items.begin(), f.items.end(), [](const MenuItem& a, const MenuItem& b) {
    return base::utf8::Lower(a.label) < base::utf8::Lower(b.label);
  });
  PushMenu(std::move(f));
}

Cmd UIModel::ExecuteProviderAuthMenuItem(const MenuItem& item) {
  OpenProviderList(item.value == "account" ? "provider_account" : "provider_api_key");
  return nullptr;
}

Cmd UIModel::ExecuteProviderCredentialMenuItem(const std::string& method, const MenuItem& item) {
  // The menu item holds just the provider's id, so the provider is looked up again and may be gone
  // since the menu was built.
  const auto p = ProviderSettingFor(item.value);
  if (!p) {
    SetError(base::Errorf("provider {} is unavailable", base::Quote(item.value)));
    return nullptr;
  }
  OpenProviderCredential(method, *p);
  return nullptr;
}

// Cancels a running sign-in and wipes the secret before the model is replaced, as the assignment
// by itself does not promise to overwrite the old bytes. The reset also drops account_events, so
// late reports of the old sign-in no longer match in HandleProviderAccountEvent.
void UIModel::ClearProviderAuth() {
  if (provider_auth.cancel) provider_auth.cancel();
  WipeString(provider_auth.secret);
  provider_auth = ProviderAuthModel{};
}

void UIModel::CloseProviderAuth() {
  ClearProviderAuth();
  modal = std::string(kModalNone);
  focus = std::string(kFocusComposer);
}

// The old state is cleared before the new fields are set, which also stops a sign-in still running
// for another provider. An open menu and the text in the composer are discarded.
void UIModel::OpenProviderCredential(const std::string& method, const ProviderSetting& p) {
  menu.Close();
  composer.SetText("");
  ClearProviderAuth();
  provider_auth.provider_id = p.id;
  provider_auth.provider_name = method == "account" ? AccountLabel(p) : p.name;
  provider_auth.method = method;
  ReleaseFocusForModal();
  modal = "provider_auth";
  modal_scroll = 0;
  focus = "modal";
}

Cmd UIModel::ConfigureProvider() {
  auto& pa = provider_auth;
  // Some settings entries share this modal and its input; they are saved by SubmitSettingsEntry
  // rather than by a credential service.
  if (pa.method == "search_key" || pa.method.starts_with("zizuveve_")) {
    return SubmitSettingsEntry();
  }
  if (pa.method == "account") {
    // Sign-in is an optional ability of the settings service. The cast gives null both when the
    // service lacks it and when there is no service at all.
    auto* signin = dynamic_cast<ProviderAccountSignInService*>(settings);
    if (!signin) {
      SetError(base::Error::New("provider account sign-in service is unavailable"));
      return nullptr;
    }
    auto [child, cancel] = base::WithCancel(ctx);
    auto events = signin->SignInProviderAccount(child, pa.provider_id);
    if (!events) {
      // Without a channel no report will ever arrive, so the child context is released at once.
      // The modal stays open with its error shown.
      cancel();
      SetError(base::Error::New(std::string(kSignInNoResult)));
      return nullptr;
    }
    pa.submitting = true;
    pa.status = "Starting account sign-in…";
    // Kept so that closing the modal or a failed sign-in can stop the work through
    // ClearProviderAuth or the event handler.
    pa.cancel = cancel;
    // The model and the waiting command share the channel; the handler compares this pointer to
    // recognize reports of the current sign-in.
    pa.account_events = events;
    return WaitProviderAccountEvent(std::move(events));
  }
  auto* svc = dynamic_cast<ProviderCredentialService*>(settings);
  if (!svc) {
    SetError(base::Error::New("provider credential service is unavailable"));
    return nullptr;
  }
  const std::string_view trimmed = base::ascii::TrimSpace(pa.secret);
  if (trimmed.empty()) {
    SetError(base::Error::New("credential cannot be empty"));
    return nullptr;
  }
  // The command owns the only copy from here on and wipes it once the service has it.
  auto cred = std::make_shared<ProviderCredential>(
      ProviderCredential{pa.provider_id, pa.method, std::string(trimmed)});
  // trimmed is a view into this string, so the wipe must come after the credential has taken its
  // copy.
  WipeString(pa.secret);
  pa.submitting = true;
  base::Context c = ctx;
  // Captures the service, the context and the credential instead of the model, so the modal can
  // close while the command runs.
  return [svc, c, cred]() -> Msg {
    ProviderCredentialMsg m{cred->provider_id, cred->method, {}, std::nullopt};
    auto r = svc->ConfigureProvider(c, *cred);
    // Comes before the result is examined, so the secret is wiped after a failure as well as a
    // success.
    WipeString(cred->secret);
    if (r) {
      m.settings = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  };
}

// An error leaves the modal open for another try, but the key must be entered again since
// submitting wiped it. On success the modal closes, the new settings are adopted and a line is
// added to the transcript.
Cmd UIModel::HandleProviderCredential(const ProviderCredentialMsg& m) {
  provider_auth.submitting = false;
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  // Copied now, because closing resets provider_auth. If the modal was closed while the command
  // ran the name is gone, and the id from the message stands in.
  std::string name = provider_auth.provider_name;
  if (name.empty()) name = m.provider_id;
  if (modal == "provider_auth") {
    CloseProviderAuth();
  } else {
    ClearProviderAuth();  // another modal replaced it meanwhile and stays
  }
  AdoptSettingsSnapshot(m.settings);
  AppendSystem(fmt::format("✓ {} {}. Use /model to select a model",
                           m.method == "account" ? "Signed in with an account for"
                                                 : "Saved API key for",
                           name));
  return nullptr;
}

// Handles one report at a time: an error ends the sign-in, an intermediate report updates what is
// shown and waits again, and the final one adopts the settings and closes the modal.
Cmd UIModel::HandleProviderAccountEvent(const ProviderAccountEventMsg& m) {
  auto& pa = provider_auth;
  const ProviderAccountEvent& ev = m.event;
  if (!m.events || m.events != pa.account_events) {
    // A cancelled or replaced sign-in: keep reading so its task can finish, show nothing.
    if (ev.done || ev.err) return nullptr;
    return WaitProviderAccountEvent(m.events);
  }
  if (ev.err) {
    // Cancelling releases the child context even though the sign-in is over. The provider and
    // method are kept, so Enter can start again from the same modal.
    if (pa.cancel) pa.cancel();
    pa.cancel = nullptr;
    pa.account_events.reset();
    pa.submitting = false;
    SetError(*ev.err);
    return nullptr;
  }
  // An empty field means no change, so an address or device code sent earlier stays on screen
  // while later reports carry just a message.
  if (!ev.message.empty()) pa.status = ev.message;
  if (!ev.url.empty()) pa.url = ev.url;
  if (!ev.user_code.empty()) pa.user_code = ev.user_code;
  // Without a new wait the later reports would stay unread in the channel.
  if (!ev.done) return WaitProviderAccountEvent(m.events);
  std::string name = pa.provider_name;
  if (name.empty()) name = ev.provider_id;
  if (modal == "provider_auth") {
    CloseProviderAuth();
  } else {
    ClearProviderAuth();
  }
  AdoptSettingsSnapshot(ev.settings);
  AppendSystem(
      fmt::format("✓ Signed in to {} with an account. Use /model to select a model", name));
  return nullptr;
}

// Closing is tested before submitting, so a running sign-in can still be cancelled from the
// keyboard. While submitting, all other keys are ignored.
Cmd UIModel::HandleProviderAuthKey(const platform::termui::KeyMsg& msg, const std::string& key) {
  if (key == "esc" || key == "ctrl+c") {
    CloseProviderAuth();
    return nullptr;
  }
  if (provider_auth.submitting) return nullptr;
  if (key == "enter") return ConfigureProvider();
  if (key == "backspace") {
    DropLastRune(provider_auth.secret);
    return nullptr;
  }
  const std::string& typed = msg.key.text;
  // Mouse reports and terminal replies can arrive as text. In a masked field they would corrupt
  // the value without the user seeing it.
  if (!typed.empty() && !IsMouseReport(typed) && !IsTerminalChatter(typed)) {
    AppendSecret(provider_auth.secret, typed);
  }
  return nullptr;
}

// Trimmed at once, since copied keys often bring a newline along. Typed text is stored as it
// comes, and ConfigureProvider trims an API key when it is submitted.
void UIModel::PasteProviderAuth(const std::string& text) {
  if (provider_auth.submitting) return;
  AppendSecret(provider_auth.secret, base::ascii::TrimSpace(text));
}

// The introduction follows the method; below it comes one of three states: progress while
// submitting, a start prompt for an account, or the input field.
std::string UIModel::ProviderAuthBody(int width) {
  const auto& pa = provider_auth;
  std::string intro;
  if (pa.method == "account") {
    intro = "Press Enter to continue in your browser. OAuth tokens will be stored in the OS keyring.";
  } else if (pa.method == "search_key") {
    intro = "Enter the " + pa.provider_name + " API key. It will be stored in the OS keyring.";
  } else if (pa.method == "zizuveve_key") {
    intro =
        "Enter the ZizuVeve API key. It will be stored in the OS keyring. An empty value clears "
        "it.";
  } else if (pa.method == "zizuveve_model") {
    intro =
        "Enter the model that answers routing questions, or save an empty value for the default "
        "(jev-latest).";
  } else if (pa.method == "zizuveve_base_url") {
    intro = "Enter the ZizuVeve API base URL, or save an empty value for the default.";
  } else {
    intro = "Enter the API key. It will be stored in the OS keyring.";
  }
  std::vector<std::string> lines = {pa.provider_name};
  for (auto& l : WrapWords(intro, width)) lines.push_back(std::move(l));
  lines.push_back(pa.echo ? "The value is echoed and is never added to command history."
                          : "The value is masked and is never added to command history.");
  lines.emplace_back();
  if (pa.submitting) {
    // The status line is replaced by each report with a message; the fallback covers a submission
    // that has set none, such as saving an API key.
    lines.push_back(pa.status.empty() ? "Waiting for account authorization…" : pa.status);
    if (!pa.user_code.empty()) {
      lines.emplace_back();
      lines.push_back("Device code: " + pa.user_code);
    }
    if (!pa.url.empty()) lines.push_back(pa.url);
  } else if (pa.method == "account") {
    lines.push_back("› start sign-in");
  } else {
    std::string shown;
    if (pa.echo) {
      shown = pa.secret;
    } else {
      // Draws one dot per character, not per byte, and stops at width - 6 so a long key stays on
      // its line: at width 40 at most 34 dots appear. The floor of 1 keeps the limit positive in a
      // very narrow window.
      const size_t n = std::min(base::RuneCount(pa.secret),
                                static_cast<size_t>(std::max(width - 6, 1)));
      for (size_t i = 0; i < n; ++i) shown += "•";
    }
    // Tests the text to be drawn, so the hint appears for an empty value whether the field is
    // echoed or masked.
    if (shown.empty()) {
      shown = platform::termui::Styled(screen.styles.Get(config.theme, dark_background).muted,
                                     "paste or type here");
    }
    lines.push_back("› " + shown + "_");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace oru::ui::tui
