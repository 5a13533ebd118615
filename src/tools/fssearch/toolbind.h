// What the Glob and Grep tools share around the engine: the spill target of a call, the
// sandbox that runs ripgrep, the read filter of the session and the read result of a page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/context.h"
#include "tools/fssearch/fssearch.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::fssearch {

// The session's artifact store, or none without a resolver, a session or a store.
std::shared_ptr<SpillSink> SessionSink(const base::Context& ctx,
                                       const std::shared_ptr<SessionArtifactResolver>& resolver,
                                       const readkit::Call& call);
Sandbox SandboxFor(const base::Context& ctx, const ToolContext& tctx);
// Files below root that the call's policy refuses are left out of the results.
std::shared_ptr<const ReadFilter> ReadFilterFor(const base::Context& ctx, const ToolContext& tctx,
                                                std::string_view root);
readkit::Result PageResult(const SearchPage& page, std::string_view source);
// 150 for 0 or less, at most 1000.
int64_t ToolPageSize(int64_t limit);

}  // namespace oru::tools::fssearch
