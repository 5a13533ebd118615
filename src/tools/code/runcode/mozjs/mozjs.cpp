// The interpreter on SpiderMonkey, built as a module of its own and loaded on the first run.
// The one file that includes the engine's headers; it uses nothing of oru but interpreter.h.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "tools/code/runcode/internal/interpreter.h"

namespace oru::tools::code::runcode {

namespace {

// Passed to JS_NewContext, so it limits each thread's heap and not the whole process: eight
// interpreters may reach 8 x 256 MiB = 2 GiB together.
constexpr uint32_t kHeapBytes = 256u * 1024 * 1024;
// After a run, a heap above this size gets a full collection at once; below it the engine decides
// for itself whether to collect.
constexpr uint32_t kCollectAbove = 8u * 1024 * 1024;
constexpr size_t kStackQuota = 1024 * 1024;  // well inside a thread's 8 MiB stack
// How many fulfilled promises settle unwraps one inside another; a value that is still a promise
// after the eighth step is reported as a failure.
constexpr int kSettleSteps = 8;
// Runs are parallel; beyond this many at once they wait for a free interpreter.
constexpr int kMaxInterpreters = 8;
// The index of a level here is the number stored in its console function, and consoleNative uses
// that number to look the level up again.
const char* const kConsoleLevels[] = {"log", "info", "warn", "error"};

// The default class hooks define built-ins such as JSON and Promise on each new global, so what
// one program does to them stays with its own global.
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The whole message goes in as the one argument of "{0}", so braces inside the message are not
// taken for placeholders.
const JSErrorFormatString kTypeErrorFormat = {"TypeError", "{0}", 1, JSEXN_TYPEERR};
const JSErrorFormatString kErrorFormat = {"Error", "{0}", 1, JSEXN_ERR};
const JSErrorFormatString* typeErrorFormat(void*, unsigned) { return &kTypeErrorFormat; }
const JSErrorFormatString* errorFormat(void*, unsigned) { return &kErrorFormat; }

// The state of the run on this thread's context, reached by the host functions.
struct RunState {
  ScriptHost* host = nullptr;
  const std::vector<std::string>* tools = nullptr;
  // Set from another thread (the watcher or Close) to ask for a stop, hence atomic.
  std::atomic<bool> interrupt{false};
  // Set when the callback really stopped the program. A request that comes too late to stop
  // anything leaves this false, and the finished value is kept.
  std::atomic<bool> fired{false};
};

// Null between runs, because Engine::Run sets the context's private pointer only for the time of a
// run.
RunState* stateOf(JSContext* cx) { return static_cast<RunState*>(JS_GetContextPrivate(cx)); }

// Called by the engine on the interpreter thread after JS_RequestInterruptCallback. Returning
// false ends the script with no exception pending, so the program's own catch blocks cannot hold
// it; takeException then finds nothing, which is how the callers tell a stop from a throw.
bool interruptCallback(JSContext* cx) {
  RunState* st = stateOf(cx);
  if (st == nullptr || !st->interrupt.load()) return true;
  st->fired = true;
  JS_RequestInterruptCallback(cx);  // keeps stopping whatever runs next until the run ends
  return false;
}

// Promise jobs of the current run. Ours rather than the engine's internal queue so that a run
// that ends early leaves nothing behind for the next program, and an interrupted job stops the
// draining at once.
class JobQueue final : public JS::JobQueue {
 public:
  explicit JobQueue(JSContext* cx) { jobs_.init(cx); }
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    return jobs_.append(job);
  }
  void runJobs(JSContext* cx) override {
    // The length is read again on every pass because a running job may append more, as each then()
    // in a chain does; those jobs run in this same drain. Nothing is removed until Clear, so
    // indexes stay valid while the vector grows.
    for (size_t i = 0; i < jobs_.length(); ++i) {
      // Rooted as a copy, because an append during the call may move the vector's storage.
      JS::RootedObject job(cx, jobs_[i]);
      JSAutoRealm realm(cx, job);
      JS::RootedValue fn(cx, JS::ObjectValue(*job));
      JS::RootedValue rval(cx);
      if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rval)) {
        if (!JS_IsExceptionPending(cx)) break;  // interrupted
        // An exception that leaves a job has no caller to go to; it is dropped so that the next
        // job starts with none pending.
        JS_ClearPendingException(cx);
      }
    }
    Clear();
  }
  bool empty() const override { return jobs_.empty(); }
  void Clear() { jobs_.clear(); }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }
  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
};

std::string utf8Of(JSContext* cx, JSString* str) {
  size_t len = JS_GetStringLength(str);
  // One UTF-16 unit needs at most three bytes of UTF-8, and a surrogate pair (two units) needs
  // four, so the whole string fits. A string of 5 units gets 15 bytes, and the resize below cuts
  // that to the bytes written.
  std::string out(len * 3, '\0');
  auto done =
      JS_EncodeStringToUTF8BufferPartial(cx, str, mozilla::Span<char>(out.data(), out.size()));
  if (!done) return "";
  out.resize(mozilla::Get<1>(*done));
  return out;
}

JSString* newString(JSContext* cx, std::string_view text) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
}

// Leaves an error pending on the context; the native function that calls this must then return
// false for the program to see it thrown.
void throwMessage(JSContext* cx, bool type_error, const std::string& message) {
  std::string safe = message;
  // The message is passed on as a C string, which would end at the first NUL.
  std::replace(safe.begin(), safe.end(), '\0', ' ');
  JS_ReportErrorNumberUTF8(cx, type_error ? typeErrorFormat : errorFormat, nullptr, 0,
                           safe.c_str());
}

// The exception as the interpreter renders it, and where it was thrown.
std::string exceptionText(JSContext* cx, const JS::ExceptionStack& exn) {
  JS::ErrorReportBuilder report(cx);
  // WithSideEffects lets the report call a thrown object's own toString, so program code may run
  // here and throw again. That second exception is cleared and a fixed text is used instead.
  if (!report.init(cx, exn, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "";
  const JSErrorReport* r = report.report();
  if (r != nullptr && r->lineno > 0) {
    // The column of a thrown error counts from 1 already.
    text += " at " + std::string(r->filename ? r->filename : "") + ":" + std::to_string(r->lineno) +
            ":" + std::to_string(r->column);
  }
  return text;
}

// The pending exception's text, clearing it; none when the engine stopped without one.
std::optional<std::string> takeException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return std::nullopt;
  JS::ExceptionStack exn(cx);
  if (!JS::StealPendingExceptionStack(cx, &exn)) return std::nullopt;
  return exceptionText(cx, exn);
}

struct Stringified {
  // kAbort is the default, so a plain "return {}" means that no usable result or exception text
  // was obtained. kUndefined means that the value has no JSON form, such as a function.
  enum Kind { kText, kUndefined, kThrew, kUnavailable, kAbort } kind = kAbort;
  std::string text;  // the JSON, the exception's text or why JSON is unavailable
};

// JSON.stringify(value) with the global JSON of the moment.
Stringified jsonStringify(JSContext* cx, JS::HandleValue value) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue json(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json)) {
    if (auto text = takeException(cx)) return {Stringified::kThrew, *text};
    return {};
  }
  // The program may have replaced or deleted JSON, so each lookup is checked. With JSON = 5, fn
  // stays undefined and the next check answers "JSON.stringify is unavailable".
  if (json.isNullOrUndefined()) return {Stringified::kUnavailable, "JSON is unavailable"};
  JS::RootedValue fn(cx);
  if (json.isObject()) {
    JS::RootedObject json_obj(cx, &json.toObject());
    if (!JS_GetProperty(cx, json_obj, "stringify", &fn)) {
      if (auto text = takeException(cx)) return {Stringified::kThrew, *text};
      return {};
    }
  }
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
    return {Stringified::kUnavailable, "JSON.stringify is unavailable"};
  }
  JS::RootedValue out(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(value), &out)) {
    if (auto text = takeException(cx)) return {Stringified::kThrew, *text};
    return {};
  }
  if (out.isUndefined()) return {Stringified::kUndefined, ""};
  // A stringify that the program put in place may return something other than a string, so the
  // result is converted first.
  JS::RootedString str(cx, JS::ToString(cx, out));
  if (!str) return {};
  return {Stringified::kText, utf8Of(cx, str)};
}

// The language's own conversion to string; false when it threw or the engine stopped.
bool stringOf(JSContext* cx, JS::HandleValue value, std::string& out) {
  // ToString throws a TypeError for a symbol, so symbols are rendered by hand; one without a
  // description becomes "Symbol()".
  if (value.isSymbol()) {
    JS::RootedSymbol sym(cx, value.toSymbol());
    JS::RootedString desc(cx, JS::GetSymbolDescription(sym));
    out = "Symbol(" + (desc ? utf8Of(cx, desc) : std::string()) + ")";
    return true;
  }
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) return false;
  out = utf8Of(cx, str);
  return true;
}

// How the console and rejections describe a value; false leaves the failure pending.
bool describeValue(JSContext* cx, JS::HandleValue value, std::string& out) {
  if (value.isUndefined()) {
    out = "undefined";
    return true;
  }
  if (value.isString()) {
    out = utf8Of(cx, value.toString());
    return true;
  }
  Stringified s = jsonStringify(cx, value);
  if (s.kind == Stringified::kAbort) return false;
  if (s.kind == Stringified::kText) {
    // Errors, Maps and the like have no enumerable properties and encode as "{}", which tells a
    // reader nothing. Their string form is used instead: new Error("boom") gives "Error: boom". A
    // plain empty object would give "[object Object]" and is turned back into "{}".
    if (s.text != "{}") {
      out = std::move(s.text);
      return true;
    }
    if (!stringOf(cx, value, out)) return false;
    if (out == "[object Object]") out = "{}";
    return true;
  }
  // Reached when there is no JSON text: a function gives its source, a BigInt its digits, and an
  // object with a cycle usually "[object Object]".
  return stringOf(cx, value, out);
}

// Shared by all console functions. Arguments are described one by one and joined with a space, so
// console.log("a", {b: 1}, undefined) logs: a {"b":1} undefined. If describing an argument fails,
// nothing of the line is logged.
bool consoleNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  int level = js::GetFunctionNativeReserved(&args.callee(), 0).toInt32();
  std::string line;
  for (unsigned i = 0; i < args.length(); ++i) {
    std::string part;
    if (!describeValue(cx, args[i], part)) return false;
    if (i > 0) line += ' ';
    line += part;
  }
  stateOf(cx)->host->Log(kConsoleLevels[level], std::move(line));
  args.rval().setUndefined();
  return true;
}

// Shared by all tool functions; the reserved slot holds the tool's index in the run's list. The
// call is synchronous: the interpreter thread waits in CallTool, and the program gets the answer
// as a plain string, not as a parsed value or a promise. Unusable arguments throw a TypeError, a
// failed tool an Error.
bool toolNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState* st = stateOf(cx);
  const std::string& name =
      (*st->tools)[js::GetFunctionNativeReserved(&args.callee(), 0).toInt32()];
  JS::RootedValue arg(cx, args.get(0));
  std::string json = "{}";
  // A missing, undefined or null argument is sent as "{}", and so is one without a JSON form, such
  // as a function. Other values go as their JSON, so 5 is sent as "5".
  if (!arg.isNullOrUndefined()) {
    Stringified s = jsonStringify(cx, arg);
    switch (s.kind) {
      case Stringified::kAbort: return false;
      case Stringified::kThrew:
        throwMessage(cx, true,
                     "tools." + name + ": arguments are not JSON-serializable: " + s.text);
        return false;
      case Stringified::kUnavailable:
        throwMessage(cx, true, "tools." + name + ": " + s.text);
        return false;
      case Stringified::kUndefined: break;
      case Stringified::kText:
        if (!s.text.empty() && s.text != "undefined") json = std::move(s.text);
        break;
    }
  }
  ScriptHost::Answer answer = st->host->CallTool(name, std::move(json));
  if (!answer.ok) {
    throwMessage(cx, false, answer.text);
    return false;
  }
  JSString* str = newString(cx, answer.text);
  if (str == nullptr) return false;
  args.rval().setString(str);
  return true;
}

// An ordinary object of host functions set as a global; "" or the name that failed.
std::string installObject(JSContext* cx, JS::HandleObject global, const char* object_name,
                          JSNative native, const std::vector<std::string>& names) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return names.empty() ? "" : names[0];
  for (size_t i = 0; i < names.size(); ++i) {
    JSFunction* fn = js::NewFunctionWithReserved(cx, native, 1, 0, names[i].c_str());
    if (fn == nullptr) return names[i];
    JS::RootedObject fn_obj(cx, JS_GetFunctionObject(fn));
    // The slot ties the function to its position in names, so the native must look it up in a list
    // of the same order.
    js::SetFunctionNativeReserved(fn_obj, 0, JS::Int32Value(static_cast<int32_t>(i)));
    JS::RootedValue v(cx, JS::ObjectValue(*fn_obj));
    JS::RootedId id(cx);
    JS::RootedString key(cx, newString(cx, names[i]));
    if (!key || !JS_StringToId(cx, key, &id) ||
        !JS_DefinePropertyById(cx, obj, id, v, JSPROP_ENUMERATE)) {
      return names[i];
    }
  }
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  if (!JS_DefineProperty(cx, global, object_name, v, JSPROP_ENUMERATE)) {
    return names.empty() ? "" : names[0];
  }
  return "";
}

std::string pendingText(JSContext* cx, std::string_view fallback) {
  auto text = takeException(cx);
  return text ? *text : std::string(fallback);
}

// One thread's engine context.
class Engine {
 public:
  // Must be called on the thread that will run the programs, since a context belongs to the thread
  // that made it. Null means failure; once the context exists, an early return destroys it through
  // ~Engine.
  static std::unique_ptr<Engine> Make() {
    // The engine wants its contexts made one at a time.
    static std::mutex make_mu;
    std::lock_guard lock(make_mu);
    JSContext* cx = JS_NewContext(kHeapBytes);
    if (cx == nullptr) return nullptr;
    auto e = std::unique_ptr<Engine>(new Engine(cx));
    JS_SetNativeStackQuota(cx, kStackQuota);
    if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, interruptCallback)) {
      return nullptr;
    }
    e->jobs_ = std::make_unique<JobQueue>(cx);
    // Every run's global joins this one's zone, so that the zone's growth triggers collections
    // of the globals of finished runs.
    JS::RealmOptions options;
    e->anchor_.init(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!e->anchor_) return nullptr;
    JS::SetJobQueue(cx, e->jobs_.get());
    return e;
  }
  // Stops the program that runs now, and refuses the next; from any thread.
  void Close() {
    // state_ points into the stack frame of Run. Run sets and clears it under this lock, so the
    // state cannot vanish while it is written here.
    std::lock_guard lock(mu_);
    closing_ = true;
    if (state_ != nullptr) {
      state_->interrupt = true;
      JS_RequestInterruptCallback(cx_);
    }
  }

  ~Engine() {
    // Both hold persistent roots in the context's heap, so they must be released before the
    // context is destroyed.
    jobs_.reset();
    anchor_.reset();
    JS_DestroyContext(cx_);
  }

  ScriptOutcome Run(std::string_view code, const std::vector<std::string>& tools,
                    ScriptHost& host) {
    RunState st;
    st.host = &host;
    st.tools = &tools;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that publishes state_: Close either comes first and the run is
      // refused, or comes later and finds the state to interrupt.
      if (closing_) return {.kind = ScriptOutcome::Kind::kInterrupted, .text = "shutting down"};
      JS_SetContextPrivate(cx_, &st);
      state_ = &st;
    }
    ScriptOutcome out = run(code, tools, host, st);
    // A run that threw or was stopped may leave promise jobs queued; they belong to its global and
    // must not run in the next program.
    jobs_->Clear();
    std::lock_guard lock(mu_);
    JS_SetContextPrivate(cx_, nullptr);
    state_ = nullptr;
    // Finished runs' globals are garbage that the engine's own triggers are slow to take.
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > kCollectAbove) {
      JS_GC(cx_);
    } else {
      JS_MaybeGC(cx_);
    }
    return out;
  }

 private:
  explicit Engine(JSContext* cx) : cx_(cx) {}

  ScriptOutcome run(std::string_view code, const std::vector<std::string>& tools, ScriptHost& host,
                    RunState& st) {
    JSContext* cx = cx_;
    ScriptOutcome out;
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return failure("script error: " + pendingText(cx, "no global object"));
    JSAutoRealm realm(cx, global);

    JS::CompileOptions opts(cx);
    opts.setFileAndLine("run_code", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    // Borrowed means that the engine reads the caller's bytes without owning them. They stay valid
    // because Pool::Run blocks its caller until the outcome is set.
    if (!text.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) {
      return failure("script error: " + pendingText(cx, "out of memory"));
    }
    JS::RootedScript script(cx, JS::Compile(cx, opts, text));
    // Compiling comes before the host functions are installed, so a program with a syntax error
    // ends here without reaching the console or a tool.
    if (!script) return parseFailure();

    std::vector<std::string> levels(std::begin(kConsoleLevels), std::end(kConsoleLevels));
    if (auto bad = installObject(cx, global, "console", consoleNative, levels); !bad.empty()) {
      return failure("install console." + bad + ": " + pendingText(cx, "failed"));
    }
    if (auto bad = installObject(cx, global, "tools", toolNative, tools); !bad.empty()) {
      return failure("expose tools." + bad + ": " + pendingText(cx, "failed"));
    }

    // The function captures st, a local of Run, by reference. That holds only because StopWatch
    // promises no further calls once it returns, so no return may be added between the two.
    host.StartWatch([cx, &st] {
      st.interrupt = true;
      JS_RequestInterruptCallback(cx);
    });
    out = execute(script);
    host.StopWatch();
    // An interrupt requested just before StopWatch may still be waiting in the engine; with the
    // flag down, the callback lets it pass.
    st.interrupt = false;
    // Takes precedence over whatever execute returned. A stop in the middle of the promise jobs,
    // for example, can look like a pending promise there, while the interruption is the real
    // cause.
    if (st.fired) {
      JS_ClearPendingException(cx);
      return {.kind = ScriptOutcome::Kind::kInterrupted, .text = "run_code time limit reached"};
    }
    return out;
  }

  // Runs the script, then the promise jobs, then unwraps and encodes the result. The order
  // matters: a promise can settle only once its jobs have run. The result is the script's
  // completion value, so a program that is just 1 + 2 yields "3".
  ScriptOutcome execute(JS::HandleScript script) {
    JSContext* cx = cx_;
    JS::RootedValue value(cx);
    if (!JS_ExecuteScript(cx, script, &value)) {
      if (auto text = takeException(cx)) {
        return {.kind = ScriptOutcome::Kind::kException, .text = *text};
      }
      return {.kind = ScriptOutcome::Kind::kInterrupted,
              .text = "the interpreter stopped the program (out of memory or an internal limit)"};
    }
    jobs_->runJobs(cx);
    if (auto fail = settle(&value)) return failure(*fail);
    // JSON has no undefined, so a program without a result yields "null", as does one whose result
    // has no JSON form, such as a function.
    if (value.isUndefined()) return {.value = "null"};
    Stringified s = jsonStringify(cx, value);
    switch (s.kind) {
      case Stringified::kText: return {.value = std::move(s.text)};
      case Stringified::kUndefined: return {.value = "null"};
      case Stringified::kThrew:
      case Stringified::kUnavailable:
        return failure("script result is not JSON-serializable: " + s.text);
      case Stringified::kAbort: break;
    }
    return failure("script result is not JSON-serializable: the interpreter stopped");
  }

  // Follows fulfilled promises to their value; the failure's message otherwise.
  std::optional<std::string> settle(JS::MutableHandleValue value) {
    JSContext* cx = cx_;
    // Each pass replaces a fulfilled promise by its result and looks again; a value that is no
    // promise ends the loop at once.
    for (int step = 0; step < kSettleSteps; ++step) {
      if (!value.isObject()) return std::nullopt;
      JS::RootedObject obj(cx, &value.toObject());
      if (!JS::IsPromiseObject(obj)) return std::nullopt;
      switch (JS::GetPromiseState(obj)) {
        // The job queue has been drained by now, so nothing is left that could settle it.
        case JS::PromiseState::Pending:
          return "script returned a pending Promise; run_code programs have no timers or async "
                 "I/O to settle it";
        case JS::PromiseState::Rejected: {
          JS::RootedValue reason(cx, JS::GetPromiseResult(obj));
          std::string text;
          // Describing the reason may itself throw, for example in the program's own toString; the
          // text of that exception is then used.
          if (!describeValue(cx, reason, text)) text = pendingText(cx, "");
          return "script promise rejected: " + text;
        }
        case JS::PromiseState::Fulfilled: value.set(JS::GetPromiseResult(obj)); break;
      }
    }
    if (value.isObject()) {
      JS::RootedObject obj(cx, &value.toObject());
      if (JS::IsPromiseObject(obj)) return "script returned a Promise chain that never settles";
    }
    return std::nullopt;
  }

  ScriptOutcome parseFailure() {
    JSContext* cx = cx_;
    JS::RootedValue exn(cx);
    // Only a SyntaxError becomes kParse, with a single entry. Other compile failures, such as
    // running out of memory, become a kFailure with the exception's text.
    if (JS_IsExceptionPending(cx) && JS_GetPendingException(cx, &exn) && exn.isObject()) {
      JS::RootedObject obj(cx, &exn.toObject());
      JSErrorReport* report = JS_ErrorFromException(cx, obj);
      if (report != nullptr && report->exnType == JSEXN_SYNTAXERR) {
        ParseError e{report->message() ? report->message().c_str() : "syntax error",
                     static_cast<int>(report->lineno), static_cast<int>(report->column) + 1};
        JS_ClearPendingException(cx);
        return {.kind = ScriptOutcome::Kind::kParse, .parse_errors = {std::move(e)}};
      }
    }
    return failure("script error: " + pendingText(cx, "the program could not be compiled"));
  }

  static ScriptOutcome failure(std::string text) {
    return {.kind = ScriptOutcome::Kind::kFailure, .text = std::move(text)};
  }

  JSContext* cx_;
  std::unique_ptr<JobQueue> jobs_;
  JS::PersistentRootedObject anchor_;
  std::mutex mu_;
  // Non-null only while Run is active; guarded by mu_, like closing_, which is never reset.
  RunState* state_ = nullptr;
  bool closing_ = false;
};

// Lives on the stack of Pool::Run and only borrows its inputs. The queue holds pointers to it,
// which stay good because Run waits for the promise.
struct Job {
  std::string_view code;
  const std::vector<std::string>* tools;
  ScriptHost* host;
  std::promise<ScriptOutcome> done;
};

class Pool final : public Interpreters {
 public:
  // JS_Init must succeed once before any context is made. If it fails, the threads still start and
  // answer each job with a failure, so callers are not left waiting.
  explicit Pool(int max_threads) : max_(max_threads < 1 ? 1 : max_threads), ok_(JS_Init()) {}
  // At exit, before the engine's own statics go: the contexts end on their threads, then the
  // engine shuts down.
  ~Pool() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (Engine* e : engines_) e->Close();
    }
    cv_.notify_all();
    // The threads need mu_ to leave, so the joins happen outside the lock. They must finish before
    // JS_ShutDown, which requires that no context is left.
    threads_.clear();  // joins
    if (ok_) JS_ShutDown();
  }

  ScriptOutcome Run(std::string_view code, const std::vector<std::string>& tools,
                    ScriptHost& host) override {
    Job job{code, &tools, &host, {}};
    auto result = job.done.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
      // Starts a thread only when there are more queued jobs than waiting threads. With one idle
      // thread, a first job starts none; a second one queued before that thread wakes makes 1 < 2
      // and starts another, up to max_.
      if (idle_ < queue_.size() && threads_.size() < static_cast<size_t>(max_)) {
        threads_.emplace_back([this] { work(); });
      }
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void work() {
    // Made before the lock is taken, so a slow start does not hold up the other threads. Being
    // declared before the lock, it is also destroyed after the unlock, on its own thread.
    std::unique_ptr<Engine> engine = ok_ ? Engine::Make() : nullptr;
    std::unique_lock lock(mu_);
    if (engine) engines_.push_back(engine.get());
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) {
        std::erase(engines_, engine.get());
        return;
      }
      Job* job = queue_.front();
      queue_.pop_front();
      // The program runs without the pool's lock, so other runs can be queued and served
      // meanwhile.
      lock.unlock();
      ScriptOutcome out;
      if (engine) {
        out = engine->Run(job->code, *job->tools, *job->host);
      } else {
        out = {.kind = ScriptOutcome::Kind::kFailure,
               .text = "script error: the JavaScript engine could not start"};
      }
      job->done.set_value(std::move(out));
      lock.lock();
    }
  }

  const int max_;
  const bool ok_;
  std::mutex mu_;
  // Not owning: each engine belongs to its thread's work(), which takes the pointer out again
  // before the engine is destroyed.
  std::vector<Engine*> engines_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  // Threads now waiting in work(); one that is still making its engine is not counted.
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace
}  // namespace oru::tools::code::runcode

// The process's one pool: destroyed at exit, before the engine library's own statics.
extern "C" __attribute__((visibility("default"))) oru::tools::code::runcode::Interpreters*
oru_runcode_interpreters() {
  static oru::tools::code::runcode::Pool pool(oru::tools::code::runcode::kMaxInterpreters);
  return &pool;
}
