/*
 * Runs each change socket on its serving thread and lets other threads reach it only through
 * posted work. Sockets::serve does the handshake, lists the session in open_, starts it and runs
 * its io_context until no handler is left. each() posts to the listed contexts while holding
 * mutex_, and serve removes the entry under the same mutex before the context can go away, so a
 * listed pointer stays valid. Session's flags and queue need no lock, since its handlers all run
 * on that one thread.
 */
#include "testing/fake_service/websocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>

namespace fake_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// One socket, run by completion handlers on its own io_context: one read always pending, writes
// queued one at a time, and the ping timer.
class Sockets::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, TlsStream stream, const std::atomic<int>& ping_seconds)
      : ws_(std::move(stream)), timer_(io), ping_seconds_(ping_seconds) {}

  websocket::stream<TlsStream>& ws() { return ws_; }

  void start() {
    read();
    arm_ping();
  }

  void send(bool binary, std::string data) {
    if (ended_ || closing_) return;
    queue_.push_back({binary, std::move(data)});
    if (!writing_) write_next();
  }

  // Messages already queued still go out first; write_next starts the closing handshake once the
  // queue is empty. Later calls to send are ignored.
  void close() {
    if (ended_ || closing_) return;
    closing_ = true;
    if (!writing_) write_next();
  }

  // Closes the TCP socket under TLS, so the peer sees neither a WebSocket close nor a TLS
  // shutdown.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    end();
  }

 private:
  struct Message {
    bool binary;
    std::string data;
  };

  // Discards what arrives, but a read must stay pending: Beast handles the peer's ping and close
  // frames only during a read, and its error is how a lost connection is noticed.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->end();
      self->buffer_.clear();
      self->read();
    });
  }

  void arm_ping() {
    // The floor of 1 stops a zero or negative interval from pinging without pause. The interval is
    // read at each arming, so a change from 20 to 5 applies after the current wait.
    timer_.expires_after(std::chrono::seconds(std::max(1, ping_seconds_.load())));
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      // A timer that expired just before cancel completes without an error, hence the check of
      // ended_ too.
      if (error || self->ended_) return;
      self->send(false, R"({"kind":"ping"})");
      self->arm_ping();
    });
  }

  void write_next() {
    if (queue_.empty()) {
      if (closing_) {
        writing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->end(); });
      }
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().binary);
    // The buffer only refers to the front message's text, so that message stays queued until the
    // write completes. Appending to a deque doesn't move its elements, so send may add more
    // meanwhile.
    ws_.async_write(asio::buffer(queue_.front().data),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (error) return self->end();
                      self->write_next();
                    });
  }

  // Can be reached from several handlers, and only the first call acts. Cancelling the timer and
  // closing the socket makes the pending operations complete, which lets io.run in serve return.
  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<TlsStream> ws_;
  asio::steady_timer timer_;
  const std::atomic<int>& ping_seconds_;
  beast::flat_buffer buffer_;
  std::deque<Message> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

void Sockets::serve(asio::io_context& io, TlsStream stream,
                    const beast::http::request<beast::http::empty_body>& upgrade,
                    const std::string& user) {
  auto session = std::make_shared<Session>(io, std::move(stream), ping_seconds_);
  beast::error_code error;
  session->ws().accept(upgrade, error);
  if (error) return;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    // The running count doubles as the key, so keys are not reused; a failed handshake has
    // returned above and isn't counted.
    key = ++connects_;
    open_[key] = Open{&io, session, user};
  }
  // Work posted since the listing waits for io.run, so the first read and the timer are set up
  // before any of it runs.
  session->start();
  io.run();
  {
    std::lock_guard lock(mutex_);
    open_.erase(key);
  }
  // Work posted before the socket left the list still holds the session: run it (it finds the
  // session ended) so that nothing outlives this io_context.
  io.restart();
  io.run();
}

// Runs `action` on the session's own thread for every open socket (of the audience when given).
template <class Action>
void Sockets::each(const Action& action, const Audience* audience) {
  std::lock_guard lock(mutex_);
  for (auto& [key, open] : open_) {
    if (audience != nullptr && !audience->everyone && !audience->users.contains(open.user))
      continue;
    // post doesn't run the action here, so no session code executes under mutex_. The copied
    // shared_ptr keeps the session alive until then.
    asio::post(*open.io, [session = open.session, action] { action(*session); });
  }
}

void Sockets::notify(const Audience& audience) {
  each([](Session& session) { session.send(false, R"({"kind":"change"})"); }, &audience);
}

void Sockets::send(bool binary, const std::string& data) {
  // Captures `data` by value because the actions may run after this call has returned.
  each([binary, data](Session& session) { session.send(binary, data); }, nullptr);
}

void Sockets::close_all() {
  each([](Session& session) { session.close(); }, nullptr);
}

void Sockets::drop_all() {
  each([](Session& session) { session.drop(); }, nullptr);
}

nlohmann::json Sockets::count() {
  std::lock_guard lock(mutex_);
  return {{"open", open_.size()}, {"connects", connects_}};
}

}  // namespace fake_service
