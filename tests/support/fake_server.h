#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/// One connection that the fake server opens to the client's callback port.
struct Callback {
  std::string from = "127.0.0.1";      // source address, so a test can play a wrong host
  std::string bytes{};                 // sent at once, then the connection is closed
  bool reset = false;                  // close with a reset instead of an orderly end
  std::chrono::milliseconds pause{0};  // when set, send a byte at a time with this pause
};

/// What the fake transaction server does with the one request it takes.
struct ServerPlan {
  std::string host = "127.0.0.1";
  int port = 8000;
  bool reset_mid_request = false;  // reset the request once its first bytes came, unread
  std::string callback_host = "127.0.0.1";
  std::vector<Callback> callbacks{};  // made in order once the request has ended
  /// Called on the server's thread once the request has ended (its listener is closed
  /// by then), before the callbacks: lets a test hold them back.
  std::function<void()> before_callbacks{};
};

/// What the fake server saw.
struct ServerLog {
  bool connected = false;  // a request connection came
  std::string request;     // every byte read from it, through its end
  /// For each callback: whether the client closed it without waiting for more.
  std::vector<bool> closed_by_client;
  /// Every byte that the client wrote into a callback connection, which should be none.
  std::string written_to_callbacks;
};

/// A transaction server on loopback, run on a thread, ready to accept once constructed.
/// Every wait it makes is bounded, so a client that misbehaves fails the test, never hangs it.
class FakeServer {
 public:
  explicit FakeServer(ServerPlan plan, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// Waits for the exchange to end and tells what was seen.
  const ServerLog& log();

 private:
  void serve();

  ServerPlan plan_;
  std::chrono::steady_clock::time_point deadline_;
  int listener_ = -1;
  ServerLog log_;
  std::thread thread_;
};

/// Opens a TCP listener on host:port with address reuse; -1 on failure. A listener
/// holds its port against every other, address reuse or not.
int listen_on(const std::string& host, int port);

/// Whether a listener can be opened on host:port right now.
bool port_is_free(const std::string& host, int port);
