// The clipboard copy and image paste against a real X server (Xvfb) and the real xclip.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/ascii.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {
namespace {

namespace fs = std::filesystem;

// An Xvfb server on a display it picks itself. xclip leaves a process behind that serves the
// selection; this process adopts those orphans while the server lives, and kills and reaps them
// before the server goes. Should this process die, Xvfb goes with it and xclip with the server.
class XServer {
 public:
  // Fails the test (and returns null) when Xvfb is there but does not come up.
  static std::unique_ptr<XServer> Start() {
    auto x = std::unique_ptr<XServer>(new XServer());
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return nullptr;
    }
    auto child = base::StartChild({.argv = {"Xvfb", "-displayfd", std::to_string(p[1]), "-nolisten",
                                            "tcp", "-screen", "0", "320x200x24"},
                                   .env = base::CurrentEnvironment(),
                                   .merge_stderr = true,
                                   .keep_fds = {p[1]}});
    ::close(p[1]);
    if (!child) {
      ::close(p[0]);
      ADD_FAILURE() << child.error().Message();
      return nullptr;
    }
    x->server_ = std::move(*child);
    // Xvfb writes the display number once it accepts clients; until then its messages are
    // kept for the failure report.
    std::string number, said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!number.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{p[0], POLLIN, 0}, {x->server_->StdoutFd(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[4096];
      if (fds[1].revents) {
        ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<size_t>(n));
      }
      if (fds[0].revents) {
        ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(p[0]);
    number = base::ascii::TrimSpace(number);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "Xvfb gave no display: " << said;
      return nullptr;
    }
    x->display = ":" + number;
    return x;
  }

  ~XServer() {
    // xclip processes adopted by this process: the selection servers xclip left, running or
    // already ended (an owner that lost the selection exits).
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || !IsOwnXclip(pid)) continue;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      ::closedir(d);
    }
    if (server_) {
      server_->SignalGroup(SIGTERM);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      if (!server_->Wait(ctx)) server_.reset();  // killed and reaped by its handle
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  }

  std::string display;

 private:
  XServer() { ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_); ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  static bool IsOwnXclip(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    bool xclip = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Name:")) xclip = base::ascii::TrimSpace(line.substr(5)) == "xclip";
      if (line.starts_with("PPid:")) return xclip && std::atoi(line.c_str() + 5) == ::getpid();
    }
    return false;
  }

  int was_subreaper_ = 0;
  std::unique_ptr<base::Child> server_;
};

// Runs xclip against the display; its output, or the failure.
base::Result<base::ProcessResult> Xclip(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"xclip"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::CurrentEnvironment();
  spec.timeout = std::chrono::seconds(10);
  return base::RunProcess(base::Context::Background(), spec);
}

// What the clipboard serves as type once it serves want, or after 10 s what it serves then:
// xclip's server takes the selection a moment after its first process exits, from an earlier
// owner that may offer the same type.
std::string Served(const std::string& want, const std::string& type) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  for (;;) {
    auto served = Xclip({"-o", "-selection", "clipboard", "-t", type});
    got = served ? served->out : served.error().Message();
    if (got == want || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Puts bytes on the clipboard as type, the way another program would: xclip keeps serving
// them after its first process exits.
void Offer(const fs::path& file, const std::string& bytes, const std::string& type) {
  std::ofstream(file, std::ios::binary) << bytes;
  auto child = base::StartChild({.argv = {"xclip", "-selection", "clipboard", "-t", type, "-i",
                                          file.string()},
                                 .env = base::CurrentEnvironment()});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE((*child)->Wait(base::Context::Background()));
  ASSERT_EQ((*child)->ExitCode(), 0);
  ASSERT_TRUE(Served(bytes, type) == bytes) << "xclip never offered the bytes as " << type;
}

class ClipboardXServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xclip"}) {
      if (!base::LookPath(program)) {
        GTEST_SKIP() << program << " is not installed";
      }
    }
    x_ = XServer::Start();
    ASSERT_TRUE(x_);
    env_.Set("DISPLAY", x_->display);
    env_.Unset("WAYLAND_DISPLAY");
    // Whatever the clipboard code might write goes here, where it would show.
    env_.Set("TMPDIR", tmp_.Path().string());
  }

  void TearDown() override {
    if (x_) {
      EXPECT_TRUE(fs::is_empty(tmp_.Path()));
    }
  }

  testkit::EnvGuard env_;
  testkit::TempDir files_{"oru-clip-files-"};
  testkit::TempDir tmp_{"oru-clip-tmp-"};
  std::unique_ptr<XServer> x_;
};

TEST_F(ClipboardXServerTest, CopiedTextIsServedToOtherPrograms) {
  const std::string text = "copied \xE2\x9C\x93 text\nsecond line";
  testing::Run(CopyToSystemClipboard(text));
  EXPECT_EQ(Served(text, "UTF8_STRING"), text);
}

TEST_F(ClipboardXServerTest, ImagePasteReadsTheClipboardUpToTheLimit) {
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
      "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
      67);
  auto sized = [&](size_t n) {
    std::string b = png.substr(0, 8);
    b.reserve(n);
    for (size_t i = b.size(); i < n; ++i) b.push_back(static_cast<char>(i * 131 % 251));
    return b;
  };
  struct Case {
    std::string name, bytes, type;
    bool want_image;
    std::string want_error;
  } cases[] = {
      {"small", png, "image/png", true, ""},
      {"at the limit", sized(kClipboardImageLimit), "image/png", true, ""},
      {"over the limit", sized(kClipboardImageLimit + 1), "image/png", false,
       "clipboard image is 8388609 bytes, over the 8388608 byte limit"},
      {"text only", "just text", "UTF8_STRING", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(files_.Path() / "offered", c.bytes, c.type);
    auto img = ReadSystemClipboardImage(base::Context::Background(), base::CurrentEnvironment());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(img) << img.error().Message();
    if (!c.want_image) {
      EXPECT_TRUE(img->bytes.empty());
      continue;
    }
    EXPECT_EQ(img->media_type, "image/png");
    EXPECT_TRUE(img->bytes == c.bytes) << img->bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace oru::ui::tui
