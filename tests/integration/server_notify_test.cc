// The transaction-server tells a service manager when it listens and when it stops, over
// the datagram socket that $NOTIFY_SOCKET names, and runs the same without one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background.h"
#include "fake_server.h"
#include "fd.h"
#include "loopback.h"
#include "run_program.h"
#include "server_under_test.h"

namespace {

const std::string server_path = server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER);
const std::string client_path = CLIENT_LOCAL;

// One message to the service manager, with the process that sent it.
struct Notice {
  std::string text;
  pid_t sender = -1;
};

// The service manager's end: a datagram socket at a path of its own, which hears who sent
// each message as systemd does (SO_PASSCRED).
class NotifySocket {
 public:
  NotifySocket() {
    char dir[] = "/tmp/txnotify-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      return;
    }
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path_.c_str(), sizeof at.sun_path - 1);
    const int on = 1;
    if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      fd_.reset();
    }
  }
  ~NotifySocket() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }

  /// The next message, waiting at most `limit` for it; none when nothing came in time.
  std::optional<Notice> next(std::chrono::milliseconds limit) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    char buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      return std::nullopt;
    }
    Notice notice{std::string(buf, static_cast<std::size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        notice.sender = cred.pid;
      }
    }
    return notice;
  }

  /// The next message that is not a STATUS= line, which comes every few seconds.
  std::optional<Notice> next_state(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<Notice> n = next(std::max(left, std::chrono::milliseconds(0)));
      if (!n || !n->text.starts_with("STATUS=")) {
        return n;
      }
    }
  }

 private:
  std::string dir_;
  std::string path_;
  Fd fd_;
};

class ServerNotify : public testing::Test {
 protected:
  void SetUp() override {
    // The test itself may run under a service manager: the server must see only the
    // socket that each case gives it.
    ::unsetenv("NOTIFY_SOCKET");
  }
};

TEST_F(ServerNotify, ReadyOnceListeningAndStoppingAtTerm) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  Background server(server_path, {}, {"NOTIFY_SOCKET=" + manager.path()});

  const std::optional<Notice> ready = manager.next_state(std::chrono::seconds(5));
  ASSERT_TRUE(ready) << server.log();
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(ready->sender, server.pid());
  // Ready means listening: a client gets in at once, without a wait of its own.
  EXPECT_TRUE(connect_loopback("127.0.0.1", 8000));
  EXPECT_TRUE(server.wait_for_log("listening on 127.0.0.1:8000")) << server.log();
  RunResult rating = run_program(client_path, {.input = "5\na\nb\n1\nN\nR\n"});
  EXPECT_EQ(rating.out, "Message from server: transaction 5: unknown: never submitted\n");
  // Serving is no stop: nothing more is said until the signal, but for the status.
  EXPECT_FALSE(manager.next_state(std::chrono::milliseconds(0)));

  const pid_t pid = server.pid();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::optional<Notice> stopping = manager.next_state(std::chrono::seconds(5));
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(stopping->sender, pid);
  EXPECT_FALSE(manager.next(std::chrono::milliseconds(0)));
}

// What `systemctl status` shows: the requests of the last minute and the memory budget.
TEST_F(ServerNotify, StatusTellsWhatWasServed) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  Background server(server_path, {}, {"NOTIFY_SOCKET=" + manager.path()});
  ASSERT_TRUE(manager.next_state(std::chrono::seconds(5))) << server.log();
  RunResult submit = run_program(client_path, {.input = "5\na\nb\n1\nN\nC\n"});
  EXPECT_EQ(submit.out, "");
  // A submit gets no answer, and with more than one loop the rating could overtake it.
  ASSERT_TRUE(server.wait_for_log(" M \"5\" stored, submission 1\n")) << server.log();
  RunResult rating = run_program(client_path, {.input = "5\na\nb\n1\nN\nR\n"});
  EXPECT_EQ(rating.out, "Message from server: transaction 5: genuine\n");
  Fd empty = connect_loopback("127.0.0.1", 8000);
  ASSERT_TRUE(empty);
  empty.reset();
  ASSERT_TRUE(server.wait_for_log("dropped: empty request")) << server.log();
  // Every status_period; the first after the requests tells of them all.
  const std::string wanted =
      "STATUS=1 stored, 1 rated, 1 refused in the last minute; memory budget 0 % used";
  std::optional<Notice> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    status = manager.next(std::chrono::seconds(5));
    if (!status || status->text == wanted) {
      break;
    }
    EXPECT_TRUE(status->text.starts_with("STATUS=")) << status->text;
  }
  ASSERT_TRUE(status) << server.log();
  EXPECT_EQ(status->text, wanted);
  EXPECT_EQ(status->sender, server.pid());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A start that cannot listen must not look ready: with Type=notify that is what makes
// `systemctl start` fail.
TEST_F(ServerNotify, NoReadyWhenThePortIsTaken) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  const int taken = listen_on("127.0.0.1", 8000);
  ASSERT_GE(taken, 0);
  RunResult r;
  {
    Background server(server_path, {}, {"NOTIFY_SOCKET=" + manager.path()});
    EXPECT_TRUE(server.wait_for_log("address already in use")) << server.log();
    EXPECT_EQ(server.stop(0), 1) << server.log();
  }
  ::close(taken);
  EXPECT_FALSE(manager.next_state(std::chrono::milliseconds(0)));
}

// Without a service manager, or with one that has gone, the server serves and stops as
// ever; a message it could not send is logged, once per message.
TEST_F(ServerNotify, ServesTheSameWithoutAManager) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::size_t error_lines;
  };
  const std::vector<Case> cases = {
      {"no NOTIFY_SOCKET", {}, 0},
      {"NOTIFY_SOCKET names no socket", {"NOTIFY_SOCKET=/nonexistent/notify"}, 2},
  };
  for (const Case& c : cases) {
    Background server(server_path, {}, c.env);
    ASSERT_TRUE(server.wait_for_log("listening on")) << c.name << "\n" << server.log();
    RunResult rating = run_program(client_path, {.input = "5\na\nb\n1\nN\nR\n"});
    EXPECT_EQ(rating.out, "Message from server: transaction 5: unknown: never submitted\n")
        << c.name;
    EXPECT_EQ(server.stop(SIGTERM), 0) << c.name;
    const std::string log = server.log();
    EXPECT_EQ(count_of(log, "cannot tell the service manager"), c.error_lines) << c.name << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << c.name << log;
  }
}

}  // namespace
