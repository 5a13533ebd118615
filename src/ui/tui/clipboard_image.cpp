// Pasting an image from the system clipboard as an attachment: wl-paste or xclip write it on
// standard output, so no temporary file is made.
#include <fmt/format.h>

#include "base/ascii.h"
#include "ui/tui/model.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// This limit applies to each program run on its own, so one paste that goes from wl-paste to
// xclip's type query and then its image read can take close to 15 s.
constexpr base::Duration kClipboardReadLimit = std::chrono::seconds(5);

}  // namespace

// The order of the result is the order of trying: with both variables set, Wayland comes first and
// xclip is the fallback. A variable holding just spaces counts as unset, and with neither set the
// list is empty, so no program is run.
std::vector<ClipboardAttempt> ClipboardImageCommands(const base::Environment& env) {
  auto set = [&](std::string_view name) {
    return !base::ascii::TrimSpace(base::LookupEnvironment(env, name).value_or("")).empty();
  };
  std::vector<ClipboardAttempt> out;
  if (set("WAYLAND_DISPLAY")) {
    out.push_back({{"wl-paste", "--no-newline", "--type", "image/png"}, "image/png"});
  }
  if (set("DISPLAY")) {
    // The third member is a query for the offered types; the reader runs it first and skips the
    // image read unless the answer lists image/png.
    out.push_back({{"xclip", "-selection", "clipboard", "-t", "image/png", "-o"},
                   "image/png",
                   {"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}});
  }
  return out;
}

// Looks at the leading signature bytes, which win over the type the program was asked for. Input
// under 8 bytes goes straight to the fallback, even if it begins like a JPEG, and an empty
// fallback becomes image/png.
std::string DetectImageMediaType(std::string_view b, std::string_view fallback) {
  if (b.size() >= 8) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    // A RIFF header is a 4-byte tag, a 4-byte size and then the form type, so "WEBP" sits at
    // offset 8 and 12 bytes are needed.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  }
  return fallback.empty() ? "image/png" : std::string(fallback);
}

// An oversized image is the one error returned. A missing program, a failed or timed-out run and
// empty output all move on to the next attempt, and when none is left the result is an image with
// no bytes.
base::Result<ClipboardImage> ReadSystemClipboardImage(const base::Context& ctx,
                                                      const base::Environment& env) {
  auto path_list = base::LookupEnvironment(env, "PATH");
  auto run = [&](std::vector<std::string> argv, size_t cap) -> std::optional<base::ProcessResult> {
    auto program = base::LookPath(argv[0], path_list ? std::optional<std::string_view>(*path_list)
                                                     : std::nullopt);
    if (!program) return std::nullopt;
    base::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.argv[0] = *program;
    spec.env = env;
    spec.timeout = kClipboardReadLimit;
    spec.stdout_cap = cap;
    spec.stderr_cap = 4096;
    auto r = base::RunProcess(ctx, spec);
    if (!r || !r->Success() || r->out_bytes == 0) return std::nullopt;
    return std::move(*r);
  };
  // Compares whole trimmed lines, so a longer type name that merely contains the wanted one does
  // not match.
  auto offers = [](std::string_view types, std::string_view type) {
    for (auto line : base::ascii::Split(types, '\n')) {
      if (base::ascii::TrimSpace(line) == type) return true;
    }
    return false;
  };
  for (const auto& attempt : ClipboardImageCommands(env)) {
    if (!attempt.types_argv.empty()) {
      auto types = run(attempt.types_argv, 64 << 10);
      if (!types || !offers(types->out, attempt.media_type)) continue;
    }
    // One byte over the limit is enough to know the image is too large.
    auto r = run(attempt.argv, kClipboardImageLimit + 1);
    if (!r) continue;
    if (r->out_bytes > kClipboardImageLimit) {
      return base::Errorf("clipboard image is {} bytes, over the {} byte limit", r->out_bytes,
                          kClipboardImageLimit);
    }
    return ClipboardImage{r->out, DetectImageMediaType(r->out, attempt.media_type)};
  }
  return ClipboardImage{};
}

Cmd UIModel::PasteFromClipboard() {
  auto run_ctx = ctx;
  // The command captures a copy of the context instead of the model, and it looks up the
  // environment when it runs, not when it is created.
  Cmd image = [run_ctx]() -> Msg {
    auto img = ReadSystemClipboardImage(run_ctx, base::CurrentEnvironment());
    if (!img) return ClipboardImageMsg{std::nullopt, img.error()};
    if (img->bytes.empty()) return ClipboardImageMsg{};
    // The size is read before the initializer below moves the bytes out; braces evaluate left to
    // right, so reading it there would come after the move.
    auto size = static_cast<int64_t>(img->bytes.size());
    return ClipboardImageMsg{
        attachments::Attachment{"", "clipboard image", img->media_type, std::move(img->bytes), size},
        std::nullopt};
  };
  // Text and image are requested together. A clipboard without an image yields an empty message,
  // which HandleClipboardImage ignores, so pasting plain text shows no error.
  return BatchCmds({tu::ReadClipboard(), std::move(image)});
}

void UIModel::HandleClipboardImage(const ClipboardImageMsg& m) {
  if (m.err) {
    SetError(m.err->Wrap("read image from clipboard"));
    return;
  }
  if (m.attachment && attachments) {
    const auto& a = *m.attachment;
    attachments->Add(a.Path, a.Name, a.Mime, a.Content, a.Size);
  }
}

}  // namespace oru::ui::tui
