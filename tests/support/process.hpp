#pragma once
// Runs programs for end-to-end tests: arguments, environment, working
// directory and standard input are set per call; standard output and standard
// error are captured by a reader thread so the child never blocks on a full
// pipe. Every wait has a deadline. Signals go to the child through a pidfd,
// so a recycled pid can never be hit; a Process that goes out of scope kills
// its child (by pid, never by name) and reaps it.
//
//   auto r = kiv::test::run_process(KIV_HOST_BIN, {.args = {"peers"}, .set_env = {{"KIV_CONFIG_DIR", dir}}});
//   EXPECT_EQ(r.exit_code, 0);
//
//   auto relay = kiv::test::Process::start(KIV_RELAY_BIN, {...});
//   ASSERT_TRUE(relay->wait_for_stdout([](std::string_view out) { return out.find('\n') != out.npos; }));

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv::test {

struct ProcessOptions {
  std::vector<std::string> args;              // argv[1..]
  std::map<std::string, std::string> set_env;  // added or replaced
  std::vector<std::string> unset_env;          // removed
  bool inherit_env = true;                     // start from this process's environment
  std::filesystem::path cwd;                   // empty: the current directory
  // nullopt: standard input is /dev/null. A value: the child's standard input
  // is a pipe; run_process writes the value and closes it, Process::start
  // writes it and keeps the pipe open for write_stdin / close_stdin.
  std::optional<std::string> stdin_data;
  std::chrono::milliseconds timeout{60000};  // run_process only
};

struct ExitStatus {
  int code = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal or timed out
  int signal = 0;
  bool timed_out = false;  // killed after the deadline
  std::string out;
  std::string err;
};

class Process {
 public:
  enum class Stream { out, err };

  // Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<Process> start(const std::string& program, const ProcessOptions& options = {}) {
    return std::unique_ptr<Process>(new Process(program, options));
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    close_stdin();
    // A polite stop first: a host stops its browser on SIGTERM, while SIGKILL
    // would leave the browser running after the test.
    if (!wait(std::chrono::milliseconds(0))) {
      signal(SIGTERM);
      if (!wait(std::chrono::seconds(15))) {
        signal(SIGKILL);
        wait(std::chrono::minutes(1));
      }
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_reader();
    if (reader_.joinable()) reader_.join();
    for (int fd : {out_fd_, err_fd_, pidfd_, wake_read_, wake_write_})
      if (fd >= 0) ::close(fd);
  }

  pid_t pid() const { return pid_; }

  // Sends `sig` unless the child was already reaped. False when it was.
  bool signal(int sig) {
    std::lock_guard lock(mu_);
    if (status_) return false;
    if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
    return ::kill(pid_, sig) == 0;  // not reaped yet, so the pid is still ours
  }

  // The exit status once the child has ended, or nullopt at the deadline.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return status_.has_value() && done_reading_; });
    if (!status_ || !done_reading_) return std::nullopt;
    return status_;
  }

  // Waits until `pred` holds for everything the stream has produced so far.
  // False at the deadline, or when the child ended without satisfying it.
  bool wait_for_output(Stream stream, const std::function<bool(std::string_view)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    const std::string& text = stream == Stream::out ? out_ : err_;
    bool ok = cv_.wait_for(lock, timeout, [&] { return pred(text) || done_reading_; });
    return ok && pred(text);
  }
  bool wait_for_stdout(const std::function<bool(std::string_view)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_for_output(Stream::out, pred, timeout);
  }
  bool wait_for_stderr(const std::function<bool(std::string_view)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_for_output(Stream::err, pred, timeout);
  }

  std::string stdout_text() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string stderr_text() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Writes to the child's standard input (only when started with stdin_data).
  // False when the pipe is closed or the child has gone.
  bool write_stdin(std::string_view data) {
    while (!data.empty() && in_fd_ >= 0) {
      ssize_t n = ::write(in_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }
  void close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;  // tells the reader to stop early

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
  bool done_reading_ = false;
  bool stop_ = false;
  std::thread reader_;

  static void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  Process(const std::string& program, const ProcessOptions& options) {
    // A child that closes its end early must not kill the test with SIGPIPE.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::map<std::string, std::string> env;
    if (options.inherit_env) {
      for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq != kv.npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
      }
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.set_env) env[k] = v;
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2], err[2], wake[2];
    if (options.stdin_data) {
      make_pipe(in);
    } else {
      in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in[0] < 0) throw std::runtime_error("open /dev/null");
    }
    make_pipe(out);
    make_pipe(err);
    make_pipe(wake);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    if (rc != 0) {
      for (int fd : {in_fd_, out_fd_, err_fd_, wake_read_, wake_write_})
        if (fd >= 0) ::close(fd);
      throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
    }
    for (int fd : {out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

    // The reader runs first so a child that writes before it reads cannot
    // block us both.
    reader_ = std::thread([this] { read_loop(); });
    if (options.stdin_data && !options.stdin_data->empty()) write_stdin(*options.stdin_data);
  }

  void wake_reader() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &c, 1);
  }

  // Appends what is available; false once the pipe reached end of file.
  bool drain(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        sink.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // open but empty; else finished
    }
  }

  bool try_reap() {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid_, &raw, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    ExitStatus s;  // r < 0: someone else reaped it; the status is unknown
    if (r == pid_) {
      if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    }
    std::lock_guard lock(mu_);
    status_ = s;
    cv_.notify_all();
    return true;
  }

  void read_loop() {
    bool out_open = true, err_open = true, alive = true;
    while (alive || out_open || err_open) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
      }
      pollfd fds[4];
      nfds_t n = 0;
      fds[n++] = {wake_read_, POLLIN, 0};
      if (out_open) fds[n++] = {out_fd_, POLLIN, 0};
      if (err_open) fds[n++] = {err_fd_, POLLIN, 0};
      if (alive && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
      // Without a pidfd, look for the exit a few times a second.
      int timeout_ms = (alive && pidfd_ < 0) ? 20 : -1;
      if (::poll(fds, n, timeout_ms) < 0 && errno != EINTR) break;
      if (out_open) out_open = drain(out_fd_, out_);
      if (err_open) err_open = drain(err_fd_, err_);
      if (alive && try_reap()) {
        alive = false;
        // What the child wrote is in the pipes now; a grandchild that kept
        // them open must not keep us waiting.
        if (out_open) drain(out_fd_, out_);
        if (err_open) drain(err_fd_, err_);
        out_open = err_open = false;
      }
    }
    std::lock_guard lock(mu_);
    done_reading_ = true;
    cv_.notify_all();
  }
};

// Runs the program to completion, killing it at the deadline.
inline ProcessResult run_process(const std::string& program, const ProcessOptions& options = {}) {
  auto p = Process::start(program, options);
  p->close_stdin();
  ProcessResult result;
  auto status = p->wait(options.timeout);
  if (!status) {
    result.timed_out = true;
    p->signal(SIGKILL);
    status = p->wait(std::chrono::minutes(1));
  }
  if (status && !result.timed_out) {
    result.exit_code = status->code;
    result.signal = status->signal;
  }
  result.out = p->stdout_text();
  result.err = p->stderr_text();
  return result;
}

}  // namespace kiv::test
