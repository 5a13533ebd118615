/*
 * Turns the context of a tool call into what the search engine takes, and a finished page into a
 * read result. The sandbox and the read filter both get their policy from the tool context, so
 * running ripgrep and filtering results follow the rules of the same call. A missing resolver,
 * session or store gives a null sink and no error.
 */
#include "tools/fssearch/toolbind.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace oru::tools::fssearch {

std::shared_ptr<SpillSink> SessionSink(const base::Context& ctx,
                                       const std::shared_ptr<SessionArtifactResolver>& resolver,
                                       const readkit::Call& call) {
  if (!resolver || call.session_id.Empty()) return nullptr;
  auto store = resolver->ArtifactsForSession(ctx, call.session_id);
  if (!store) return nullptr;
  return *store;
}

Sandbox SandboxFor(const base::Context& ctx, const ToolContext& tctx) {
  return Sandbox{tctx.exec_service, tctx.Policy(ctx)};
}

std::shared_ptr<const ReadFilter> ReadFilterFor(const base::Context& ctx, const ToolContext& tctx,
                                                std::string_view root) {
  auto policy = tctx.Policy(ctx);
  auto access = tctx.path_access;
  if (!access) return nullptr;  // no path resolved without it, so no search runs either
  // The profile and the grant are copied into the closure, since policy is local and the filter
  // outlives this function.
  auto exact = [access, profile = policy.permission_profile,
                grant = policy.temporary_grant](std::string_view path) {
    return access->CanRead(path, profile, grant).has_value();
  };
  return NewReadFilter(std::move(exact), policy.permission_profile.filesystem.deny_read_roots,
                       root);
}

readkit::Result PageResult(const SearchPage& page, std::string_view source) {
  readkit::Result r;
  r.source = std::string(source);
  r.kind = "collection";
  r.mime_type = "text/plain";
  // File names and matched lines can hold arbitrary bytes, so the text is made valid UTF-8 first.
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(page.output)));
  r.metadata.attributes["results"] = std::to_string(page.total);
  r.metadata.attributes["shown"] = std::to_string(page.shown);
  if (page.artifact) r.metadata.attributes["artifact"] = page.artifact->id.String();
  r.eof = !page.paged;
  return r;
}

int64_t ToolPageSize(int64_t limit) {
  if (limit <= 0) return kDefaultPageSize;
  return limit > 1000 ? 1000 : limit;
}

}  // namespace oru::tools::fssearch
