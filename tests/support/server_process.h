// Test helper: the tessarine-server program of this build as a child process.
//
// `ServerProcess` starts it with the given arguments and extra environment
// variables, its standard output and standard error on pipes, and waits (at
// most 20 s) until its three banner lines have arrived; `port()` is the port
// that the first of them names, so tests start it with "--port 0". The destructor
// kills the child (this process's own child, by its id) and reaps it.
// `finish()` collects what the child printed after it ended by itself. The
// child may run with bind mounts of its own (a private mount namespace).
// Not thread-safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessarine::test {

inline std::filesystem::path server_binary() {
  return std::filesystem::path(TESSARINE_BINARY_DIR) / "src" / "server" / "tessarine-server";
}

class ServerProcess {
 public:
  struct Options {
    // "NAME=value" entries added to (or replacing in) this process's environment.
    std::vector<std::string> environment;
    // False for runs that end before their banner.
    bool wait_for_banner = true;
    // A limit on the child's open descriptors (RLIMIT_NOFILE), when set.
    std::optional<rlim_t> max_open_files;
    // A soft limit on the child's open descriptors below the hard one, when set.
    std::optional<rlim_t> open_files_soft_limit;
    // The child's working folder, when set (else this process's).
    std::optional<std::filesystem::path> working_folder;
    // (folder, second name): bind mounts that only the child sees, made in a
    // mount namespace of its own (a user namespace too when this process is
    // not root). A child that cannot make them ends with status
    // kNoMountStatus before its banner (`bind_mounts_possible` tells first).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bind_mounts;
  };

  // The exit status of a child whose bind mounts the system refused.
  static constexpr int kNoMountStatus = 125;

  explicit ServerProcess(const std::vector<std::string>& args) : ServerProcess(args, Options{}) {}

  ServerProcess(const std::vector<std::string>& args, const Options& options) {
    const std::vector<std::string>& environment = options.environment;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> argv_text{server_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The child's environment, made before fork: this one with `environment`
    // added or replacing entries of the same name.
    std::vector<std::string> env_text = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (const std::string& extra : environment) replaced = replaced || extra.starts_with(name);
      if (!replaced) env_text.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Made before fork: the child only makes system calls.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::string uid_map = "0 " + std::to_string(uid) + " 1";
    const std::string gid_map = "0 " + std::to_string(gid) + " 1";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      if (!options.bind_mounts.empty() &&
          !make_bind_mounts(options.bind_mounts, uid, uid_map, gid_map)) {
        ::_exit(kNoMountStatus);
      }
      if (options.working_folder && ::chdir(options.working_folder->c_str()) != 0) ::_exit(126);
      if (options.max_open_files) {
        const rlimit limit{*options.max_open_files, *options.max_open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (options.open_files_soft_limit) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *options.open_files_soft_limit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (options.wait_for_banner) wait_for_port();
  }

  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // True when a child can have bind mounts of its own here (tried in a
  // child that ends at once).
  static bool bind_mounts_possible() {
    const uid_t uid = ::geteuid();
    const std::string uid_map = "0 " + std::to_string(uid) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(make_bind_mounts({}, uid, uid_map, gid_map) ? 0 : kNoMountStatus);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // True while the child has not ended (an ended child is reaped here).
  bool running() {
    if (reaped_) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
  }

  // Reads what arrives within `time` (for lines printed after the banner).
  void collect_for(std::chrono::milliseconds time) {
    pump(time, [] { return false; });
  }

  // Waits for the child to end by itself (at most 20 s) and gives its exit
  // status (-1 when it did not exit normally or in time).
  int finish() {
    pump(
        std::chrono::seconds(20), [] { return false; }, /*until_closed=*/true);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(100'000);
    }
    return -1;
  }

 private:
  static bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }

  // In the child after fork: a mount namespace of its own in which nothing
  // propagates back, and the bind mounts in it.
  static bool make_bind_mounts(
      const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& mounts, uid_t uid,
      const std::string& uid_map, const std::string& gid_map) {
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) return false;
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
               !write_whole("/proc/self/setgroups", "deny") ||
               !write_whole("/proc/self/uid_map", uid_map) ||
               !write_whole("/proc/self/gid_map", gid_map)) {
      return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& [folder, second_name] : mounts) {
      if (::mount(folder.c_str(), second_name.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  }

  // Waits for the whole banner: its first line up to its last, the output
  // line ("Ausgabe: …" / "Output: …"). Log lines of the threads that start
  // before the banner (the library scan's) may come between them.
  void wait_for_port() {
    const std::string marker = "läuft auf http://";
    pump(std::chrono::seconds(20), [&] {
      const std::size_t first = out_.find(marker);
      if (first == std::string::npos) return false;
      for (const char* last : {"\nAusgabe: ", "\nOutput: "}) {
        const std::size_t at = out_.find(last, first);
        if (at != std::string::npos && out_.find('\n', at + 1) != std::string::npos) return true;
      }
      return false;
    });
    const std::size_t banner = out_.find(marker);
    if (banner == std::string::npos) {
      throw std::runtime_error("no banner; stdout: " + out_ + " stderr: " + err_);
    }
    const std::size_t slash = out_.find('/', banner + marker.size());
    const std::size_t colon = out_.rfind(':', slash);
    port_ = static_cast<std::uint16_t>(std::stoul(out_.substr(colon + 1, slash - colon - 1)));
  }

  template <class Done>
  void pump(std::chrono::milliseconds limit, Done done, bool until_closed = false) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && !done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
        if (!until_closed) return;
        continue;
      }
      char buffer[4096];
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n > 0) out_.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) out_open = false;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
        if (n > 0) err_.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) err_open = false;
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::uint16_t port_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace tessarine::test
