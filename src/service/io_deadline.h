#pragma once
// Runs one asynchronous Asio operation with a deadline. Blocking Asio calls ignore every time-out, so each
// network step is started asynchronously on an io_context that only the calling thread runs, and the
// context is run for at most the allowed time; on expiry the operation is cancelled and reported as such.
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace zd::detail {

struct IoResult {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
};

// `start(done)` starts the operation; its completion handler must call done(error, bytes).
// `cancel()` cancels the pending operation (socket.cancel(), resolver.cancel() …).
template <class Start, class Cancel>
IoResult run_with_deadline(boost::asio::io_context& io, double seconds, Start&& start, Cancel&& cancel) {
  IoResult result;
  bool finished = false;
  auto done = [&result, &finished](const boost::system::error_code& error, std::size_t bytes) {
    result.error = error;
    result.bytes = bytes;
    finished = true;
  };
  start(std::function<void(const boost::system::error_code&, std::size_t)>(done));
  if (!(seconds > 0.0)) seconds = 1e-3;
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    io.run_until(deadline);
    if (io.stopped() && !finished) io.restart();
  }
  if (!finished) {
    cancel();
    io.restart();
    while (!finished && io.run_one() > 0) {
    }
    // An operation that completed in the same instant keeps its real result.
    if (!finished || result.error == boost::asio::error::operation_aborted) result.timed_out = true;
  }
  return result;
}

}  // namespace zd::detail
