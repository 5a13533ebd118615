/*
 * Keeps media in tool results when a result is replaced, and fetches image bytes that are known
 * only by artifact reference. The preserving functions fill gaps in the incoming result from the
 * old one and leave what it already has. Loading takes two steps: a command captures the
 * references and the block's id and reads the artifacts, then its message is applied to whichever
 * block has that id by then. Content indexes tie the bytes to their images across both steps.
 */
#include "ui/tui/tool_media.h"

#include <utility>

#include "ui/tui/adapter.h"

namespace oru::ui::tui {

namespace {

template <typename Part>
bool TakeBytes(const base::Cow<Part>& old_part, base::Cow<Part>& new_part) {
  // The std::as_const calls keep these checks on the read path of Cow, since mutable access may
  // copy a part that is shared.
  if (!old_part || !std::as_const(new_part) || !std::as_const(new_part)->data.empty()) return false;
  new_part->data = old_part->data;
  return true;
}

template <typename Part>
void TakeRef(const base::Cow<Part>& old_part, base::Cow<Part>& new_part) {
  if (old_part && std::as_const(new_part) && !std::as_const(new_part)->artifact && old_part->artifact) {
    new_part->artifact = old_part->artifact;
  }
}

struct Pending {
  int index;
  standard::ArtifactRef ref;
};

// For a text, an image with only a reference and an image with bytes, the result holds one entry,
// with index 1.
std::vector<Pending> PendingImages(const standard::ToolResult& r) {
  std::vector<Pending> out;
  for (size_t i = 0; i < r.content.size(); ++i) {
    const auto& img = r.content[i].image;
    if (img && img->data.empty() && img->artifact && !img->artifact->id.String().empty()) {
      out.push_back({static_cast<int>(i), *img->artifact});
    }
  }
  return out;
}

}  // namespace

void PreserveContentMedia(const std::vector<standard::Content>& old_content,
                          std::vector<standard::Content>& new_content) {
  size_t n = std::min(old_content.size(), new_content.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& o = old_content[i];
    auto& c = new_content[i];
    // The chain stops at the first kind that takes bytes, while references are carried over for
    // all four kinds below.
    if (!TakeBytes(o.image, c.image) && !TakeBytes(o.video, c.video) &&
        !TakeBytes(o.audio, c.audio)) {
      TakeBytes(o.file, c.file);
    }
    TakeRef(o.image, c.image);
    TakeRef(o.video, c.video);
    TakeRef(o.audio, c.audio);
    TakeRef(o.file, c.file);
    // Nested results are paired by position alone; call ids are compared only at the top level.
    if (o.tool_result && std::as_const(c).tool_result) {
      PreserveContentMedia(o.tool_result->content, c.tool_result->content);
    }
  }
}

void PreserveToolResultMedia(const standard::ToolResult* old_result,
                             standard::ToolResult* new_result) {
  if (!old_result || !new_result || old_result->call_id != new_result->call_id) return;
  if (!new_result->artifact) new_result->artifact = old_result->artifact;
  PreserveContentMedia(old_result->content, new_result->content);
}

platform::termui::Cmd HydrateToolResultImages(standard::QueryService* queries,
                                              const base::Context& ctx, const TimelineBlock& b,
                                              const standard::ToolResult& result) {
  if (!queries) return nullptr;
  auto pending = PendingImages(result);
  if (pending.empty()) return nullptr;
  // The command owns copies of everything but the query service, which must outlive it.
  return [queries, ctx, pending, id = b.id]() -> platform::termui::Msg {
    ToolResultImagesMsg msg{id, {}, std::nullopt};
    for (const auto& p : pending) {
      // A recorded size of 5000 reads at most 5000 bytes; a size of 0 falls back to
      // kImageReadLimit.
      int64_t limit = p.ref.size > 0 ? p.ref.size : kImageReadLimit;
      auto bytes = queries->Artifact(ctx, p.ref.id, 0, limit);
      if (!bytes) {
        // One failed read discards the images already loaded, so a message never carries a partial
        // set.
        msg.images.clear();
        msg.err = bytes.error();
        return msg;
      }
      msg.images[p.index] = std::move(*bytes);
    }
    return msg;
  };
}

void ApplyToolResultImages(TimelineModel& t, const ToolResultImagesMsg& msg) {
  if (msg.err) return;
  TimelineBlock* b = t.FindByID(msg.block_id);
  if (!b || !b->tool_res) return;
  auto& content = b->tool_res->content;
  for (const auto& [i, bytes] : msg.images) {
    // The content may have changed since the command was made, so indexes that no longer name an
    // image are skipped.
    if (i < 0 || static_cast<size_t>(i) >= content.size()) continue;
    if (!std::as_const(content[static_cast<size_t>(i)]).image) continue;
    content[static_cast<size_t>(i)].image->data = bytes;
  }
  t.NoteImageBytes();
  // Raising rev changes the block's version, which gets it drawn again with the new bytes.
  b->Touch();
}

platform::termui::Cmd ReloadReleasedImages(TimelineModel& t, standard::QueryService* queries,
                                           const base::Context& ctx) {
  if (!queries) return nullptr;
  std::vector<platform::termui::Cmd> cmds;
  for (const auto& b : t.blocks) {
    if (b.tool_res && !b.streaming && !b.pending) {
      if (auto c = HydrateToolResultImages(queries, ctx, b, *b.tool_res)) cmds.push_back(std::move(c));
    }
  }
  return BatchCmds(std::move(cmds));
}

}  // namespace oru::ui::tui
