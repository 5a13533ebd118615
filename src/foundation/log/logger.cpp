#include "foundation/log/logger.h"

#include "base/gofmt.h"
#include "foundation/log/internal/background_writer.h"
#include "foundation/log/trace.h"

namespace oru::foundation::log {

namespace {

// Records at error level are the ones read after a failure: they reach the file before the
// logging call returns, whatever the writer thread is doing.
class flushOnError : public Handler {
 public:
  flushOnError(std::shared_ptr<Handler> next, std::function<void()> flush)
      : next_(std::move(next)), flush_(std::move(flush)) {}

  bool Enabled(const base::Context& ctx, Level level) const override {
    return next_->Enabled(ctx, level);
  }
  base::Result<void> Handle(const base::Context& ctx, Record record) override {
    bool urgent = static_cast<int>(record.level) >= static_cast<int>(Level::kError);
    auto r = next_->Handle(ctx, std::move(record));
    if (urgent) flush_();
    return r;
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    return std::make_shared<flushOnError>(next_->WithAttrs(std::move(attrs)), flush_);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) override {
    return std::make_shared<flushOnError>(next_->WithGroup(name), flush_);
  }

 private:
  std::shared_ptr<Handler> next_;
  std::function<void()> flush_;
};

}  // namespace

FanoutHandler::FanoutHandler(std::shared_ptr<Handler> primary,
                             std::vector<std::shared_ptr<Handler>> extras)
    : primary_(std::move(primary)) {
  lists_.push_back(std::make_unique<const List>(std::move(extras)));
  extras_.store(lists_.back().get());
}

void FanoutHandler::Add(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  std::lock_guard lk(mu_);
  auto next = std::make_unique<List>(*extras_.load());
  next->push_back(std::move(handler));
  extras_.store(next.get(), std::memory_order_release);
  lists_.push_back(std::move(next));
}

bool FanoutHandler::Enabled(const base::Context& ctx, Level level) const {
  if (primary_->Enabled(ctx, level)) return true;
  auto extras = extras_.load(std::memory_order_acquire);
  for (const auto& h : *extras) {
    if (h->Enabled(ctx, level)) return true;
  }
  return false;
}

base::Result<void> FanoutHandler::Handle(const base::Context& ctx, Record record) {
  auto extras = extras_.load(std::memory_order_acquire);
  std::vector<base::Error> errors;
  if (primary_->Enabled(ctx, record.level)) {
    auto r =
        extras->empty() ? primary_->Handle(ctx, std::move(record)) : primary_->Handle(ctx, record);
    if (!r) errors.push_back(r.error());
  }
  for (const auto& h : *extras) {
    if (!h->Enabled(ctx, record.level)) continue;
    auto r = h->Handle(ctx, record);
    if (!r) errors.push_back(r.error());
  }
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return errors.front();
  return base::Error::Join(errors);
}

std::shared_ptr<Handler> FanoutHandler::WithAttrs(std::vector<Attr> attrs) {
  if (attrs.empty()) return shared_from_this();
  auto extras = extras_.load(std::memory_order_acquire);
  List derived;
  derived.reserve(extras->size());
  for (const auto& h : *extras) derived.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(primary_->WithAttrs(std::move(attrs)), std::move(derived));
}

std::shared_ptr<Handler> FanoutHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  auto extras = extras_.load(std::memory_order_acquire);
  List derived;
  derived.reserve(extras->size());
  for (const auto& h : *extras) derived.push_back(h->WithGroup(name));
  return std::make_shared<FanoutHandler>(primary_->WithGroup(name), std::move(derived));
}

bool levelGate::Enabled(const base::Context& ctx, Level level) const {
  if (level_ && static_cast<int>(level) < static_cast<int>(level_->Get())) return false;
  return next_->Enabled(ctx, level);
}

std::optional<Attr> canonicalLevelAttr(std::span<const std::string>, const Attr& attr) {
  if (attr.key != "level") return std::nullopt;
  if (const auto* l = attr.value.level()) return String("level", LevelString(*l));
  return String("level_value", ValueText(attr.value));
}

Logger::Logger(BaseLogger base, std::shared_ptr<FanoutHandler> fanout,
               std::shared_ptr<log::LevelVar> level, std::function<base::Result<void>()> close_fn)
    : BaseLogger(std::move(base)),
      fanout_(std::move(fanout)),
      level_var_(std::move(level)),
      close_fn_(std::move(close_fn)) {}

void Logger::AttachHandler(std::shared_ptr<log::Handler> handler) {
  if (!fanout_ || !handler) return;
  fanout_->Add(std::make_shared<levelGate>(level_var_, std::move(handler)));
}

void Logger::SetLevel(log::Level level) {
  if (level_var_) level_var_->Set(level);
}

log::Level Logger::Level() const { return level_var_ ? level_var_->Get() : log::Level::kInfo; }

base::Result<void> Logger::Close() {
  base::Result<void> result = base::Ok();
  std::call_once(close_once_, [&] {
    closed_.store(true);
    if (close_fn_) result = close_fn_();
  });
  return result;
}

base::Result<std::shared_ptr<Logger>> NewLogger(Level level, std::string_view format,
                                                std::shared_ptr<Writer> writer,
                                                const FileConfig* file,
                                                std::shared_ptr<const Redactor> redactor) {
  std::shared_ptr<Writer> sink;
  std::function<base::Result<void>()> close_fn;
  std::function<void()> flush;
  if (writer) {
    sink = std::move(writer);
  } else if (file != nullptr && file->Enabled) {
    if (file->Path.empty()) return base::Error::New("file logging enabled but path is empty");
    auto fw = NewRotatingFileWriterWithClock(file, nullptr);
    if (!fw) return base::Errorf("create rotating file writer: {}", fw.error());
    std::shared_ptr<RotatingFileWriter> rotating = std::move(*fw);
    // Records reach the file from a writer thread: callers do not wait for the disk.
    auto background = std::make_shared<internal::BackgroundWriter>(rotating);
    sink = background;
    flush = [background] { (void)background->Flush(); };
    close_fn = [background, rotating] {
      background->Close();
      return rotating->Close();
    };
  } else {
    sink = StderrWriter();
  }

  if (format.empty()) format = "json";
  if (format != "json" && format != "text") {
    if (close_fn) (void)close_fn();
    return base::Errorf("unsupported log format {}, must be 'json' or 'text'", base::Quote(format));
  }

  auto level_var = std::make_shared<log::LevelVar>(level);
  HandlerOptions opts;
  opts.level = level_var;
  opts.replace_attr = canonicalLevelAttr;
  opts.replace_keys = {"level"};
  auto primary = format == "json" ? NewJSONHandler(sink, std::move(opts))
                                  : NewTextHandler(sink, std::move(opts));
  if (flush) primary = std::make_shared<flushOnError>(std::move(primary), std::move(flush));
  auto fanout =
      std::make_shared<FanoutHandler>(std::move(primary), std::vector<std::shared_ptr<Handler>>{});
  if (!redactor) redactor = PatternRedactor();
  auto redacting = std::make_shared<RedactingHandler>(fanout, redactor);
  auto trace = std::make_shared<TraceHandler>(std::move(redacting));
  return std::make_shared<Logger>(BaseLogger(std::move(trace), std::move(redactor)),
                                  std::move(fanout), std::move(level_var), std::move(close_fn));
}

}  // namespace oru::foundation::log
