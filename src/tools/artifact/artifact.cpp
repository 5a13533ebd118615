#include "tools/artifact/artifact.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::tools::artifact {

namespace {

// The part's media record, seen through its fields.
struct Media {
  std::string_view kind;  // "image", "video", "audio", "file"
  std::string* media_type = nullptr;
  std::string* data = nullptr;
  std::optional<sd::ArtifactRef>* artifact = nullptr;
  std::string* url = nullptr;
  int64_t* size = nullptr;
  std::string* name = nullptr;
};

std::optional<Media> MediaOf(sd::Content& c) {
  if (c.image)
    return Media{"image", &c.image->media_type, &c.image->data, &c.image->artifact, &c.image->url};
  if (c.video) {
    return Media{"video",       &c.video->media_type, &c.video->data, &c.video->artifact,
                 &c.video->url, &c.video->size};
  }
  if (c.audio)
    return Media{"audio", &c.audio->media_type, &c.audio->data, &c.audio->artifact, &c.audio->url};
  if (c.file) {
    return Media{"file",       &c.file->mime_type, &c.file->data, &c.file->artifact,
                 &c.file->url, &c.file->size,      &c.file->name};
  }
  return std::nullopt;
}

bool HasMedia(const std::vector<sd::Content>& parts) {
  for (const auto& p : parts) {
    if (p.image || p.video || p.audio || p.file) return true;
    if (p.tool_result && HasMedia(p.tool_result->content)) return true;
  }
  return false;
}

std::string PayloadName(const Media& m, std::string_view prefix, size_t i) {
  if (m.kind == "file") {
    if (!m.name->empty()) return *m.name;
    return fmt::format("{}-{}", prefix, i + 1);
  }
  return fmt::format("{}-{}-{}", prefix, i + 1, m.kind);
}

std::string TypeOr(const std::string& t) { return t.empty() ? "application/octet-stream" : t; }

void SetReference(Media& m, const sd::ArtifactRef& ref) {
  *m.artifact = ref;
  m.data->clear();
  if (m.size) *m.size = ref.size;
  if (m.url->starts_with("data:")) m.url->clear();
}

base::Result<std::vector<sd::Content>> Externalize(const base::Context& ctx,
                                                   sd::ArtifactStore* store,
                                                   const std::vector<sd::Content>& parts,
                                                   std::string_view prefix) {
  std::vector<sd::Content> out = parts;  // parts hold their bytes by value: a deep copy
  for (size_t i = 0; i < out.size(); ++i) {
    sd::Content& part = out[i];
    if (part.tool_result) {
      part.tool_result->content =
          ORU_TRY(Externalize(ctx, store, part.tool_result->content, prefix));
    }
    auto m = MediaOf(part);
    if (!m || m->data->empty()) continue;
    std::string name = PayloadName(*m, prefix, i);
    if (!store) return base::Errorf("artifact store is not available for {}", name);
    auto ref = store->PutArtifact(ctx, name, TypeOr(*m->media_type), *m->data);
    if (!ref) return base::Errorf("store {} as artifact: {}", name, ref.error());
    SetReference(*m, *ref);
  }
  return out;
}

sd::Content ReferenceText(const sd::Content& part, const Media& m, const sd::ArtifactRef& ref) {
  std::string type = part.type.String();
  if (type.starts_with("content_")) type = type.substr(8);
  std::string id = base::Quote(ref.id.String());
  return sd::NewTextContent(base::ToValidUtf8(fmt::format(
      "[{} stored as artifact_id {}; media_type={}; size={} bytes. Read it with "
      "ReadArtifact({{artifact_id: {}}}).]",
      type, id, ref.media_type.empty() ? *m.media_type : ref.media_type, ref.size, id)));
}

std::vector<sd::Content> Prepare(const base::Context& ctx, sd::ArtifactStore* store,
                                 std::vector<sd::Content> parts, bool hydrate) {
  for (auto& part : parts) {
    if (part.tool_result) {
      part.tool_result->content =
          Prepare(ctx, store, std::move(part.tool_result->content), hydrate);
    }
    auto m = MediaOf(part);
    if (!m) continue;
    if (*m->artifact) {
      const sd::ArtifactRef ref = **m->artifact;
      if (hydrate && store && ref.size >= 1 && ref.size <= kMaxHydrateBytes) {
        auto bytes = store->ReadArtifact(ctx, ref.id, 0, ref.size);
        if (bytes && static_cast<int64_t>(bytes->size()) == ref.size) {
          *m->data = std::move(*bytes);
          continue;
        }
      }
      part = ReferenceText(part, *m, ref);
      continue;
    }
    if (hydrate) continue;
    std::optional<sd::ArtifactRef> stored;
    if (store && !m->data->empty()) {
      std::string name = PayloadName(*m, "historical-media", 0);
      if (auto ref = store->PutArtifact(ctx, name, TypeOr(*m->media_type), *m->data)) stored = *ref;
    }
    part = stored ? ReferenceText(part, *m, *stored)
                  : sd::NewTextContent("[Historical inline media omitted from context]");
  }
  return parts;
}

std::vector<sd::Content> Suppress(std::vector<sd::Content> parts) {
  for (auto& part : parts) {
    if (part.tool_result)
      part.tool_result->content = Suppress(std::move(part.tool_result->content));
    auto m = MediaOf(part);
    if (!m) continue;
    std::string note;
    if (*m->artifact) {
      const auto& ref = **m->artifact;
      std::string id = base::Quote(ref.id.String());
      std::string where = "artifact_id " + id;
      if (!ref.path.empty()) where = ref.path + " (" + where + ")";
      note = fmt::format(
          "[{} omitted to fit the provider's image limit; stored as {} — "
          "ReadArtifact({{artifact_id: {}}}) to view it again.]",
          m->kind, where, id);
    } else {
      note = fmt::format(
          "[{} omitted to fit the provider's image limit and not stored; ask for it again if you "
          "need it.]",
          m->kind);
    }
    part = sd::NewTextContent(base::ToValidUtf8(note));
  }
  return parts;
}

}  // namespace

base::Result<sd::ToolResult> ExternalizeToolResult(const base::Context& ctx,
                                                   sd::ArtifactStore* store,
                                                   const sd::ToolResult& result) {
  sd::ToolResult out = result;
  out.content = ORU_TRY(Externalize(ctx, store, result.content, result.name));
  return out;
}

base::Result<sd::Message> ExternalizeMessage(const base::Context& ctx, sd::ArtifactStore* store,
                                             const sd::Message& message) {
  sd::Message out = message;
  out.content = ORU_TRY(Externalize(ctx, store, message.content, message.id.String()));
  return out;
}

int HydrationTargetIndex(const std::vector<sd::Message>& messages) {
  int last_user = -1;
  for (int i = 0; i < static_cast<int>(messages.size()); ++i) {
    if (!messages[i].transient && messages[i].role == sd::kRoleUser) last_user = i;
  }
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (messages[i].transient || !HasMedia(messages[i].content)) continue;
    return (last_user < 0 || i >= last_user) ? i : -1;
  }
  return -1;
}

std::vector<sd::Message> PrepareMessages(const base::Context& ctx, sd::ArtifactStore* store,
                                         const std::vector<sd::Message>& messages) {
  int target = HydrationTargetIndex(messages);
  std::vector<sd::Message> out = messages;
  for (int j = 0; j < static_cast<int>(out.size()); ++j) {
    out[j].content = Prepare(ctx, store, std::move(out[j].content), j == target);
  }
  return out;
}

std::vector<sd::Message> SuppressMedia(const std::vector<sd::Message>& messages) {
  std::vector<sd::Message> out = messages;
  for (auto& m : out) m.content = Suppress(std::move(m.content));
  return out;
}

}  // namespace oru::tools::artifact
