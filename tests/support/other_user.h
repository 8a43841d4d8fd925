#pragma once
// Loopback connections opened by another user of this computer: a child process that drops to an unused uid
// before it connects. Linux, and only as root (a test skips with the reason otherwise).
#ifdef __linux__
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace zd::test {

class OtherUserConnections {
 public:
  static constexpr unsigned UID = 65534;

  // Why connections of another user cannot be made here, or nothing.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root to open connections as another user";
    return std::nullopt;
  }

  // Opens `count` connections to 127.0.0.1:port one after another, sends `bytes` on each, then waits (at most
  // 20 s) until `answered` of them have received something. The connections stay open until this object goes.
  OtherUserConnections(std::uint16_t port, int count, const std::string& bytes, int answered) {
    int to_parent[2], to_child[2];
    if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) return;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      run_child(to_parent[1], to_child[0], server, count, bytes, answered);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    hold_ = to_child[1];
  }
  ~OtherUserConnections() {
    if (hold_ >= 0) ::close(hold_);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  OtherUserConnections(const OtherUserConnections&) = delete;
  OtherUserConnections& operator=(const OtherUserConnections&) = delete;

  // Waits for the child's report: empty when it connected, else what failed. Then answers() holds the
  // connections (numbered from 0 in their order) that received something, and the first bytes of each.
  std::string wait() {
    if (child_ <= 0) return "fork failed";
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    if (all.empty()) return "the child reported nothing";
    if (all[0] != 'K') return all.substr(1);
    for (std::size_t at = 1; at + 3 <= all.size();) {
      const int index = static_cast<unsigned char>(all[at]);
      const std::size_t size = static_cast<unsigned char>(all[at + 1]) * 256u + static_cast<unsigned char>(all[at + 2]);
      answers[index] = all.substr(at + 3, size);
      at += 3 + size;
    }
    return {};
  }
  std::map<int, std::string> answers;

 private:
  // Only system calls from here on: the parent has threads, and the child of such a process may not allocate.
  [[noreturn]] static void run_child(int report, int hold, const sockaddr_in& server, int count,
                                     const std::string& bytes, int answered) {
    auto fail = [report](const char* what) {
      (void)!::write(report, what, std::strlen(what));
      ::_exit(1);
    };
    // Straight system calls: they change this one thread, which is all the child has.
    const gid_t no_groups[1] = {0};
    if (::syscall(SYS_setgroups, 0, no_groups) != 0 || ::syscall(SYS_setresgid, UID, UID, UID) != 0 ||
        ::syscall(SYS_setresuid, UID, UID, UID) != 0)
      fail("Ethis system does not let root become another user (a user namespace without that uid?)");
    constexpr int MAX = 64;
    int fds[MAX];
    if (count > MAX) fail("Etoo many connections");
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        fail("Econnect failed");
      if (::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        fail("Esend failed");
    }
    static char out[MAX * (3 + 1024) + 1];
    std::size_t used = 0;
    out[used++] = 'K';
    bool done[MAX] = {};
    int got = 0;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (got < answered) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited_ms >= 20000) break;
      pollfd p[MAX];
      for (int i = 0; i < count; ++i) p[i] = {done[i] ? -1 : fds[i], POLLIN, 0};
      if (::poll(p, static_cast<nfds_t>(count), static_cast<int>(20000 - waited_ms)) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (done[i] || !p[i].revents) continue;
        done[i] = true;
        ++got;
        // The whole answer: read until the server closes, keeping the first 1 KiB.
        char* data = out + used + 3;
        std::size_t size = 0;
        for (;;) {
          pollfd one{fds[i], POLLIN, 0};
          if (::poll(&one, 1, 10000) <= 0) break;
          const ssize_t n = ::recv(fds[i], data + size, 1024 - size, 0);
          if (n <= 0) break;
          size += static_cast<std::size_t>(n);
          if (size == 1024) break;
        }
        out[used] = static_cast<char>(i);
        out[used + 1] = static_cast<char>(size / 256);
        out[used + 2] = static_cast<char>(size % 256);
        used += 3 + size;
      }
    }
    (void)!::write(report, out, used);
    ::close(report);
    char c;
    (void)!::read(hold, &c, 1);  // until the parent closes its end
    ::_exit(0);
  }

  pid_t child_ = -1;
  int from_child_ = -1;
  int hold_ = -1;
};

}  // namespace zd::test
#endif
