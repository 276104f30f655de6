#pragma once
// Runs programs for end-to-end tests on top of the core's child processes:
// arguments, environment, working directory and standard input are set per
// call; standard output and standard error are captured by a reader thread so
// the child never blocks on a full pipe. Every wait has a deadline. A Process
// that goes out of scope stops its child (by pid, never by name) and reaps it.
//
//   auto r = kiv::test::run_process(KIV_HOST_BIN, {.args = {"peers"}, .set_env = {{"KIV_CONFIG_DIR", dir}}});
//   EXPECT_EQ(r.exit_code, 0);
//
//   auto relay = kiv::test::Process::start(KIV_RELAY_BIN, {...});
//   ASSERT_TRUE(relay->wait_for_stdout([](std::string_view out) { return out.find('\n') != out.npos; }));

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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

#include "base/process.hpp"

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
    for (int fd : {wake_read_, wake_write_})
      if (fd >= 0) ::close(fd);
    // Dropping child_ then reaps the child and closes its pipes.
  }

  pid_t pid() const { return child_.pid; }

  // Sends `sig` unless the child's exit was already seen. False when it was.
  bool signal(int sig) {
    std::lock_guard lock(mu_);
    if (status_) return false;
    return kiv::signal_child(child_, sig).has_value();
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
    while (!data.empty() && child_.in >= 0) {
      ssize_t n = ::write(child_.in, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }
  void close_stdin() {
    if (child_.in >= 0) ::close(child_.in);
    child_.in = -1;
  }

 private:
  kiv::ChildProcess child_;
  int wake_read_ = -1, wake_write_ = -1;  // tells the reader to stop early

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
  bool done_reading_ = false;
  bool stop_ = false;
  std::thread reader_;

  Process(const std::string& program, const ProcessOptions& options) {
    // A child that closes its end early must not kill the test with SIGPIPE.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    auto child = kiv::spawn_child(program, {.args = options.args,
                                            .set_env = options.set_env,
                                            .unset_env = options.unset_env,
                                            .inherit_env = options.inherit_env,
                                            .cwd = options.cwd,
                                            .in = options.stdin_data ? kiv::ChildStream::pipe : kiv::ChildStream::null,
                                            .out = kiv::ChildStream::pipe,
                                            .err = kiv::ChildStream::pipe});
    if (!child) {
      ::close(wake[0]);
      ::close(wake[1]);
      throw std::runtime_error("spawn " + program + ": " + child.error().chain());
    }
    child_ = std::move(*child);
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    for (int fd : {child_.out, child_.err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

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

  // Records the exit status once the child has exited (it stays unreaped
  // until child_ is dropped).
  bool see_exit() {
    std::lock_guard lock(mu_);
    auto exited = kiv::try_wait(child_);
    if (exited && !*exited) return false;
    ExitStatus s;  // a failed look: the status is unknown
    if (exited) {
      s.code = (*exited)->code.value_or(-1);
      s.signal = (*exited)->signal;
    }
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
      if (out_open) fds[n++] = {child_.out, POLLIN, 0};
      if (err_open) fds[n++] = {child_.err, POLLIN, 0};
      if (alive) fds[n++] = {child_.pidfd, POLLIN, 0};
      if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
      if (out_open) out_open = drain(child_.out, out_);
      if (err_open) err_open = drain(child_.err, err_);
      if (alive && see_exit()) {
        alive = false;
        // What the child wrote is in the pipes now; a grandchild that kept
        // them open must not keep us waiting.
        if (out_open) drain(child_.out, out_);
        if (err_open) drain(child_.err, err_);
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
