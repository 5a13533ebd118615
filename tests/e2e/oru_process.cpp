/*
 * Lays out the isolated home on disk and starts the oru binary in it, either to completion through
 * Run or as a live child through Start. Both use the same argument layout, working folder and
 * environment. For a live child, OutputWatch drains standard output on its own thread while the
 * test waits for a text, and ReadAll drains a pipe in the calling thread. SignalWhenShown joins
 * these: start, wait for the text, signal, reap, then gather what was written.
 */
#include "oru_process.h"

#include <unistd.h>

#include <fstream>

namespace oru::e2e {

std::string OruBinary() { return ORU_BIN; }

OruHome::OruHome() {
  for (const auto& dir : {Home(), Data(), Work(), Tmp()}) fs::create_directories(dir);
}

void OruHome::WriteConfig(const std::string& base_url, bool with_default) const {
  // Opening truncates the file, so a later call replaces the whole configuration, including lines
  // a test appended.
  std::ofstream f(Data() / "config.yaml");
  if (with_default) f << "default_model: {provider_id: fake, model_id: fake-chat}\n";
  f << "providers:\n"
       "  fake:\n"
       "    protocol: openai-chat-completions\n"
       "    base_url: "
    << base_url
    << "\n"
       "    credential: {source: env, key: ORU_FAKE_KEY}\n"
       "    models:\n"
       "      fake-chat: {context_window: 32000, max_output: 4096,\n"
       "                  capabilities: {tools: true, streaming: true}}\n";
}

base::Environment OruHome::Env() const {
  // ORU_FAKE_KEY is the variable the written config names as its credential, and its value must
  // equal the key OruTest requires of the fake server.
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", Home().string()},
          {"ORU_HOME", Data().string()},
          {"TMPDIR", Tmp().string()},
          {"ORU_FAKE_KEY", "test-key"},
          {"ORU_NO_UPDATE_CHECK", "1"}};
}

base::Result<base::ProcessResult> OruHome::Run(const std::vector<std::string>& args) const {
  base::ProcessSpec spec;
  spec.argv = {OruBinary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = Work().string();
  spec.env = Env();
  spec.timeout = std::chrono::seconds(60);
  return base::RunProcess(base::Context::Background(), spec);
}

base::Result<std::unique_ptr<base::Child>> OruHome::Start(const std::vector<std::string>& args,
                                                          bool pipe_stdin) const {
  base::ChildSpec spec;
  spec.argv = {OruBinary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = Work().string();
  spec.env = Env();
  spec.pipe_stdin = pipe_stdin;
  return base::StartChild(spec);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

OutputWatch::OutputWatch(int fd)
    : thread_([this, fd] {
        // thread_ is the last member declared, so the mutex, condition variable and text exist
        // before this loop starts.
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard lk(mu_);
          text_.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
        }
      }) {}

OutputWatch::~OutputWatch() {
  if (thread_.joinable()) thread_.join();
}

bool OutputWatch::WaitFor(std::string_view needle) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(20),
                      [&] { return text_.find(needle) != std::string::npos; });
}

std::string OutputWatch::Text() {
  // After the join nothing else writes text_, so it is read without the lock.
  if (thread_.joinable()) thread_.join();
  return text_;
}

base::Result<Stopped> SignalWhenShown(const OruHome& home, const std::vector<std::string>& args,
                                      std::string_view shown, int sig) {
  auto child = ORU_TRY(home.Start(args));
  OutputWatch out(child->StdoutFd());
  if (!out.WaitFor(shown)) {
    // Text() blocks until the pipe closes, so the processes holding it are killed first.
    child->SignalGroup(SIGKILL);
    std::string written = out.Text();
    return base::Errorf("oru never wrote {}; it wrote {} and on standard error {}",
                        std::string(shown), written, ReadAll(child->StderrFd()));
  }
  // Only oru itself gets the signal, not its group, so group_left reflects what oru did with its
  // children.
  if (::kill(child->Pid(), sig) != 0) return base::Error::New("kill failed");
  if (!child->Wait(base::Context::Background())) return base::Error::New("wait failed");
  Stopped s{.code = child->ExitCode(), .err = ReadAll(child->StderrFd())};
  // Signal 0 delivers nothing and only tests whether the group still has a member.
  s.group_left = ::kill(-child->Pid(), 0) == 0;
  s.out = out.Text();
  return s;
}

}  // namespace oru::e2e
