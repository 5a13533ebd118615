// The embedded JavaScript interpreter as a run needs it. The engine lives in a module of its
// own (mozjs/mozjs.cpp, the one file with the engine's heavy headers) that is loaded on the first
// run, so that the program's start does not pay for loading the engine's library. This header
// is all the two sides share: standard types only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace oru::tools::code::runcode {

// One parse error; line and column count from 1.
struct ParseError {
  std::string message;
  int line = 0;
  int column = 0;
};

// What a running program reaches of its run; called on the interpreter thread.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  virtual void Log(std::string_view level, std::string message) = 0;
  struct Answer {
    bool ok = false;
    std::string text;  // valid UTF-8: the tool's text, or the message of the exception to throw
  };
  virtual Answer CallTool(const std::string& name, std::string arguments) = 0;
  // Arms the time-limit watcher with a function that interrupts the program from any thread.
  virtual void StartWatch(std::function<void()> interrupt) = 0;
  // Disarms it; once this returns the interrupt is never called again.
  virtual void StopWatch() = 0;
};

struct ScriptOutcome {
  enum class Kind {
    kOk,           // value holds the JSON text
    kParse,        // parse_errors holds at least one entry
    kFailure,      // text is the whole message (install, settle, encode, other parse failure)
    kException,    // text is the uncaught exception as the interpreter renders it
    kInterrupted,  // text is the interruption's own text
  };
  Kind kind = Kind::kOk;
  std::string value;
  std::string text;
  std::vector<ParseError> parse_errors;
};

// Interpreter threads, each with its own engine context (a context belongs to its thread and
// is costly to make); every run gets a fresh global on one of them.
class Interpreters {
 public:
  virtual ~Interpreters() = default;
  // Runs one program (valid UTF-8) on an interpreter thread and waits for it. The watcher is
  // armed from just before the program starts until its value is encoded.
  virtual ScriptOutcome Run(std::string_view code, const std::vector<std::string>& tools,
                            ScriptHost& host) = 0;
};

// The process's interpreter threads, started as runs need them; an engine that cannot be loaded
// fails every run with a message that says so.
Interpreters& SharedInterpreters();

// The module's entry point.
extern "C" using NewInterpretersFn = Interpreters * ();
inline constexpr const char* kEngineModule = "oru_runcode_mozjs.so";
inline constexpr const char* kEngineEntry = "oru_runcode_interpreters";

}  // namespace oru::tools::code::runcode
