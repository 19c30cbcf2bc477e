// Test helper: the server's HTTP front in this process, on 127.0.0.1 with a
// port the kernel chooses, over a given shared state (server_state.h).
//
// The accept loop runs on a thread of its own; the destructor stops the
// listener and joins that thread (connection threads end on their own when
// their clients close).
#pragma once

#include <optional>
#include <thread>

#include "server/http_server.h"
#include "server/state/app_state.h"
#include "support/server_state.h"

namespace tessarine::test {

class TestServer {
 public:
  explicit TestServer(server::SharedState state, server::ServeLimits limits = {})
      : state_(std::move(state)), listener_(server::Listener::open("127.0.0.1", 0)) {
    thread_ =
        std::thread([this, limits] { server::accept_connections(state_, *listener_, limits); });
  }
  ~TestServer() {
    listener_->stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  const server::SharedState& state() const { return state_; }

 private:
  server::SharedState state_;
  std::optional<server::Listener> listener_;
  std::thread thread_;
};

}  // namespace tessarine::test
