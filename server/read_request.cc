#include "read_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>

#include "as_tuple.h"
#include "watchdog.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Gives `line` room for `room` bytes exactly: a fresh string is reserved, since growing
// one in place may round its capacity up to twice the old one.
void grow_exactly(std::string& line, std::size_t room) {
  std::string bigger;
  bigger.reserve(room);
  bigger.append(line);
  line.swap(bigger);
}

// Makes room in `line` for `more` bytes of an unfinished line, counted in `share`; false
// when the budget drops this line instead. Room doubles, so that the copies stay linear
// in the line's length, and what is counted is the capacity.
bool make_room(std::string& line, std::size_t more, MemoryBudget::Share& share) {
  const std::size_t want = line.size() + more;
  if (want <= line.capacity()) {
    return true;
  }
  const std::size_t room = std::min(std::max(want, 2 * line.capacity()), max_request);
  if (!share.make_room_for_line(room)) {
    return false;
  }
  grow_exactly(line, room);
  return true;
}

// Whether bytes wait on `sock` to be read.
bool bytes_waiting(tcp::socket& sock) {
  char c = 0;
  return ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Completes `line` with its last piece, counted in `share` like the pieces before it;
// room is made to the byte, since no more pieces will follow. False when the budget
// drops the line instead.
bool complete(std::string& line, std::string_view piece, MemoryBudget::Share& share) {
  const std::size_t size = line.size() + piece.size();
  if (!share.make_room_for_line(std::max(size, line.capacity()))) {
    return false;
  }
  if (size > line.capacity()) {
    grow_exactly(line, size);
  }
  line.append(piece);
  return true;
}

// Takes into `line` what has arrived on `sock`, without waiting. Returns how reading
// ended, or nothing when more is to come; `last_piece` is set when anything arrived.
std::optional<ReadOutcome> take_arrived(tcp::socket& sock, std::string& line,
                                        MemoryBudget::Share& share, std::span<char> scratch,
                                        Clock::time_point* last_piece) {
  for (;;) {
    // A request has mostly arrived whole by the time it is accepted, so it is read
    // before any wait. recv with MSG_DONTWAIT needs the socket in no mode of its own:
    // Asio's reads would first switch it to non-blocking, one system call more per
    // connection.
    const ssize_t got_n =
        ::recv(sock.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got_n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return std::nullopt;
    }
    if (got_n == 0) {
      return line.empty() ? ReadOutcome::empty : ReadOutcome::line;
    }
    if (got_n < 0) {
      return ReadOutcome::failed;
    }
    if (last_piece != nullptr) {
      *last_piece = Clock::now();
    }
    const std::string_view got(scratch.data(), static_cast<std::size_t>(got_n));
    const std::size_t lf = got.find('\n');
    const std::string_view piece = got.substr(0, lf);
    if (line.size() + piece.size() > max_request) {
      return ReadOutcome::too_long;
    }
    if (lf != std::string_view::npos) {
      // A read shorter than the scratch took all that had arrived; a full one may have
      // left more behind.
      if (lf + 1 < got.size() || (got.size() == scratch.size() && bytes_waiting(sock))) {
        return ReadOutcome::bytes_after;
      }
      if (!complete(line, piece, share)) {
        return ReadOutcome::over_budget;
      }
      return line.empty() ? ReadOutcome::empty : ReadOutcome::line;
    }
    if (!make_room(line, piece.size(), share)) {
      return ReadOutcome::over_budget;
    }
    line.append(piece);
  }
}

// When waiting for the next piece ends, the last one having come at `last_piece`.
Clock::time_point next_due(Clock::time_point start, Clock::time_point last_piece) {
  return std::min(last_piece + silence_limit, start + request_time_limit);
}

// Reads the rest of a line as it comes, moving `due` on with each piece.
asio::awaitable<ReadOutcome> read_pieces(tcp::socket& sock, std::string& line,
                                         MemoryBudget::Share& share, std::span<char> scratch,
                                         Clock::time_point start, Clock::time_point& due) {
  Clock::time_point last_piece = start;
  for (;;) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple);
    // The budget may have dropped the line while this waited, or once the wait was over.
    if (share.dropped()) {
      co_return ReadOutcome::over_budget;
    }
    if (ec) {
      co_return ReadOutcome::failed;  // or cancelled by the watchdog, whose result then counts
    }
    if (const std::optional<ReadOutcome> end =
            take_arrived(sock, line, share, scratch, &last_piece)) {
      co_return *end;
    }
    due = next_due(start, last_piece);
  }
}

// read_pieces with its failed allocations as an outcome: beside a watchdog, under `||`,
// an exception would wait for the watchdog and end as a silence.
asio::awaitable<ReadOutcome> read_rest(tcp::socket& sock, std::string& line,
                                       MemoryBudget::Share& share, std::span<char> scratch,
                                       Clock::time_point start, Clock::time_point& due) {
  try {
    co_return co_await read_pieces(sock, line, share, scratch, start, due);
  } catch (const std::bad_alloc&) {
    co_return ReadOutcome::out_of_memory;
  }
}

}  // namespace

asio::awaitable<ReadOutcome> read_request(tcp::socket& sock, std::string& line,
                                          MemoryBudget::Share& share, std::span<char> scratch) {
  std::optional<ReadOutcome> end;
  try {
    end = take_arrived(sock, line, share, scratch, nullptr);
  } catch (const std::bad_alloc&) {
    end = ReadOutcome::out_of_memory;
  }
  if (end) {
    co_return *end;
  }
  // Only a request that must be waited for pays for its time limits.
  using namespace asio::experimental::awaitable_operators;
  const Clock::time_point start = Clock::now();
  Clock::time_point due = next_due(start, start);
  const auto ended = co_await (read_rest(sock, line, share, scratch, start, due) || watchdog(due));
  if (ended.index() == 0) {
    // The line stays the budget's to drop until its work is counted, and the outcome
    // comes back through the loop: meanwhile another connection's read may have dropped
    // it, freeing a line that was complete.
    co_return share.dropped() ? ReadOutcome::over_budget : std::get<0>(ended);
  }
  co_return due >= start + request_time_limit ? ReadOutcome::too_slow : ReadOutcome::silent;
}
