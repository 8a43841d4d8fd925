#pragma once
// An Exchange without a socket, for testing routes directly: a request head, a source address and a body
// that is handed out in pieces of at most `piece` bytes; the answer is captured.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "service/http_server.h"

namespace zd::test {

class FakeExchange : public Exchange {
 public:
  FakeExchange(std::string method, std::string target, std::string body = {}, std::string remote = "127.0.0.1")
      : body_(std::move(body)), remote_(std::move(remote)) {
    head_.method_string(method);
    head_.target(target);
    head_.version(11);
  }
  FakeExchange& set(const std::string& name, const std::string& value) {
    head_.set(name, value);
    return *this;
  }
  const RequestHead& head() const override { return head_; }
  std::string remote_address() const override { return remote_; }
  std::size_t read_some(char* buffer, std::size_t size) override {
    if (fail_after_ && consumed_ >= *fail_after_) throw std::runtime_error("Verbindung unterbrochen.");
    std::size_t n = std::min({size, piece, body_.size() - consumed_});
    if (fail_after_) n = std::min(n, *fail_after_ - consumed_);
    std::memcpy(buffer, body_.data() + consumed_, n);
    consumed_ += n;
    return n;
  }
#ifndef _WIN32
  // With `into_file` set, the body can also go straight into a file, as over a real connection: moved bytes
  // wait (as in its pipe, which takes at most PIPE_BYTES) until flush_into_file or a read_into_file.
  std::optional<std::size_t> read_into_file(int fd, std::size_t size) override {
    const std::optional<std::size_t> n = gather_into_file(fd, size);
    if (n && *n > 0) flush_into_file(fd);
    return n;
  }
  std::optional<std::size_t> gather_into_file(int fd, std::size_t size) override {
    if (!into_file) return std::nullopt;
    if (fail_after_ && consumed_ >= *fail_after_) throw std::runtime_error("Verbindung unterbrochen.");
    if (held_.size() >= PIPE_BYTES) flush_into_file(fd);
    std::size_t n = std::min({size, piece, body_.size() - consumed_, PIPE_BYTES - held_.size()});
    if (fail_after_) n = std::min(n, *fail_after_ - consumed_);
    held_.append(body_, consumed_, n);
    consumed_ += n;
    moved_ += n;
    return n;
  }
  void flush_into_file(int fd) override {
    if (held_.empty()) return;
    ++flushes_;
    std::size_t done = 0;
    while (done < held_.size()) {
      const ssize_t n = ::write(fd, held_.data() + done, held_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(n < 0 ? errno : ENOSPC, std::system_category());
      done += static_cast<std::size_t>(n);
    }
    held_.clear();
  }
#endif
  void send_json(unsigned status, const nlohmann::ordered_json& payload) override {
    if (answered_) throw std::logic_error("answered twice");
    answered_ = true;
    status_ = status;
    answer_ = payload;
  }
  bool answered() const override { return answered_; }

  // Makes read_some throw once this many body bytes have been handed out.
  void fail_after(std::size_t bytes) { fail_after_ = bytes; }
  unsigned status() const { return status_; }
  const nlohmann::ordered_json& answer() const { return answer_; }
  std::size_t consumed() const { return consumed_; }
  // Body bytes that went into a file without read_some, and the writes that took them there.
  std::size_t moved() const { return moved_; }
  std::size_t flushes() const { return flushes_; }
  std::size_t piece = 65536;
  bool into_file = false;
  static constexpr std::size_t PIPE_BYTES = 1024 * 1024;

 private:
  RequestHead head_;
  std::string body_;
  std::string remote_;
  std::size_t consumed_ = 0;
  std::size_t moved_ = 0, flushes_ = 0;
  std::string held_;
  std::optional<std::size_t> fail_after_;
  bool answered_ = false;
  unsigned status_ = 0;
  nlohmann::ordered_json answer_;
};

}  // namespace zd::test
