// The change listener: a websocket to the Drive service, kept open on a thread of its own, that
// calls back when the service says something changed and each time it has connected.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync-core/src/client/http_client.h"

namespace sync_core::listen {

// The Drive session token the runner renews and the listener copies at each connection.
class SessionToken {
 public:
  explicit SessionToken(std::string token = {}) : token_(std::move(token)) {}
  std::string get() const {
    const std::lock_guard lock(lock_);
    return token_;
  }
  void set(std::string token) {
    const std::lock_guard lock(lock_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex lock_;
  std::string token_;  // guarded by lock_
};

// Timings and trust of a listener; the defaults are the product's.
struct Options {
  http::Tls tls = {};
  std::chrono::milliseconds read_timeout{2000};  // a stop is noticed within it while connected
  std::chrono::seconds silence{90};              // a connection without any message is given up
  std::chrono::seconds connect_deadline{10};     // connect, TLS and websocket handshake together
  // A connection that lived this long restarts the back-off at 1 s; one that closes sooner counts
  // as a failed attempt, even when it heard a message, so a service that drops at once is not
  // hammered.
  std::chrono::seconds good_connection{5};
};

// The wait before the next connection attempt: 1 s after a good connection, then doubling per
// failed attempt up to 60 s.
class Backoff {
 public:
  // The wait to make now after a failed attempt (or a connection that was not good).
  std::chrono::seconds failed();
  // A good connection ended: the next attempt is made at once and the waits start again at 1 s.
  void reset() { wait_ = std::chrono::seconds(1); }

 private:
  std::chrono::seconds wait_{1};
};

// The handle of a running listener. Dropping it (or stop()) sets the stop flag: the thread ends
// within 200 ms while waiting, within the read time-out while connected, and within the connect
// deadline while connecting. The thread is never joined.
class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  // Stops the listener this handle held before taking over the other's.
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Listener() { stop(); }

  void stop() {
    if (state_) state_->stop = true;
  }
  // True once the listener thread has returned.
  bool ended() const { return state_ && state_->ended; }

  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
  };

 private:
  friend Listener listen(std::string_view, std::shared_ptr<SessionToken>, std::function<void()>,
                         Options);
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the listener thread for the Drive service at `base`. `callback` is called on the
// listener thread, once per connection made and once per change notice. Ends the calling thread
// through base::fatal when no thread can be started.
Listener listen(std::string_view base, std::shared_ptr<SessionToken> token,
                std::function<void()> callback, Options options = {});

// base without trailing "/", "https://" turned into "wss://", "http://" into "ws://", anything
// else prefixed with "ws://", then "/api/v1/events/ws".
std::string socket_url(std::string_view base);
// The scheme, "://" and the host (with its port) of an address; "https" when it has no scheme.
std::string origin_of(std::string_view address);
// False only when the text holds "kind":"ping" written without blanks; any other text is a change.
bool says_something_changed(std::string_view text);

// An open websocket.
class Socket {
 public:
  virtual ~Socket() = default;
};

// Connects, with TLS for "wss", the headers "authorization" (bearer token) and "origin", and at
// most 3 redirects to the same origin (never from wss to ws), all within the connect deadline.
// None when the address is unusable or not allowed (plain ws only to a loopback address where
// options.tls allows plain http), a header value holds a control character, or any step fails.
std::unique_ptr<Socket> open(std::string_view address, std::string_view origin,
                             std::string_view token, const Options& options = {});

// How a connection ended: `good` when it lived options.good_connection.
struct Heard {
  bool good = false;
};

// Reads one connection until the stop flag, a close message, a read error or the silence limit;
// calls `callback` for each text message that says something changed. Then sends a close message
// and drops the connection, ignoring failures.
Heard hear(Socket& socket, const std::atomic<bool>& stop, const std::function<void()>& callback,
           const Options& options = {});

}  // namespace sync_core::listen
