/*
 * Adapts the engine-backed platform::syntax::Reporter to the tools' own Reporter interface: the
 * factory hands the engine to a hidden adapter class, which forwards the report call unchanged.
 */
#include "platform/syntax/reporter.h"
#include "tools/diagnostics/diagnostics.h"

namespace oru::tools::diagnostics {

namespace {
class SyntaxReporter : public Reporter {
 public:
  explicit SyntaxReporter(std::shared_ptr<platform::syntax::Engine> engine)
      : inner_(std::move(engine)) {}
  base::Result<std::string> DiagnosticsReport(const base::Context& ctx, std::string_view path,
                                              std::string_view text, int limit) override {
    return inner_.DiagnosticsReport(ctx, path, text, limit);
  }

 private:
  // Qualified in full because the bare name Reporter means the base class here.
  platform::syntax::Reporter inner_;
};
}  // namespace

std::shared_ptr<Reporter> NewSyntaxReporter(std::shared_ptr<platform::syntax::Engine> engine) {
  return std::make_shared<SyntaxReporter>(std::move(engine));
}

}  // namespace oru::tools::diagnostics
