#pragma once
// Runs a program with some of its standard streams on a pseudo-terminal, for
// output that the programs write only for a person at a terminal. The other
// stream goes to a pipe. Every wait has a deadline; the child is stopped by
// pid and reaped when the object goes away.
//
//   auto p = kiv::test::PtyProcess::start(KIV_HOST_BIN, {"pair", ...}, env, {.err_on_terminal = true});
//   ASSERT_TRUE(p->wait_for([](const auto& s) { return s.terminal.find("kiv-client pair") != s.terminal.npos; }));

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::test {

struct PtyStreams {
  bool out_on_terminal = false;
  bool err_on_terminal = false;
};

class PtyProcess {
 public:
  struct Seen {
    std::string terminal;  // what the child wrote to the terminal
    std::string piped;     // what it wrote to the other stream
  };

  static std::unique_ptr<PtyProcess> start(const std::string& program, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& set_env, PtyStreams streams) {
    return std::unique_ptr<PtyProcess>(new PtyProcess(program, args, set_env, streams));
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess() {
    if (!status_) {
      ::kill(pid_, SIGTERM);
      wait_exit(std::chrono::seconds(15));
      if (!status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(60));
      }
    }
    ::close(master_);
    ::close(pipe_);
  }

  // Reads until `pred` holds or the deadline passes (false then).
  bool wait_for(const std::function<bool(const Seen&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(seen_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return pred(seen_);
    }
    return true;
  }

  // Reads everything until the child has exited; its exit status, or nullopt
  // at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!read_some(std::min(left, std::chrono::milliseconds(100)))) {
        // Both streams ended: the child is gone or going.
        pollfd none{};
        ::poll(&none, 0, 10);
      }
    }
    while (read_some(std::chrono::milliseconds(0))) {
    }
    return status_;
  }

  const Seen& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1, pipe_ = -1;
  bool master_open_ = true, pipe_open_ = true;
  Seen seen_;
  std::optional<int> status_;

  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& set_env, PtyStreams streams) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // no "\r\n" for "\n": the text reads as written
    ::tcsetattr(slave, TCSANOW, &raw);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is built before fork: the test is threaded.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!set_env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : set_env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(null_fd, 0);
      ::dup2(streams.out_on_terminal ? slave : p[1], 1);
      ::dup2(streams.err_on_terminal ? slave : p[1], 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    ::close(slave);
    ::close(p[1]);
    pipe_ = p[0];
  }

  // One poll and read; false when nothing is open any more or nothing came.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (master_open_) fds[n++] = {master_, POLLIN, 0};
    if (pipe_open_) fds[n++] = {pipe_, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      const bool is_master = fds[k].fd == master_;
      if (got > 0) {
        (is_master ? seen_.terminal : seen_.piped).append(buf, static_cast<size_t>(got));
      } else {
        (is_master ? master_open_ : pipe_open_) = false;  // EIO on the master once the child is gone
      }
    }
    return true;
  }
};

}  // namespace kiv::test
