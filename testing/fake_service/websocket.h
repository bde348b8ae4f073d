// websocket: the open change sockets of the fake service, each served on its own thread, and what
// the service and the tests send to them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fake_service/drive.h"

namespace fake_service {

using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

class Sockets {
 public:
  // Completes the handshake of `upgrade` on `stream` (whose socket runs on `io`) for `user` and
  // serves the socket until it ends, on the calling thread: a {"kind":"ping"} text every ping
  // interval, and whatever notify and the controls below send.
  void serve(boost::asio::io_context& io, TlsStream stream,
             const boost::beast::http::request<boost::beast::http::empty_body>& upgrade,
             const std::string& user);

  // Sends {"kind":"change"} to the sockets of the users in `audience`.
  void notify(const Audience& audience);
  // Sends a message to every open socket.
  void send(bool binary, const std::string& data);
  // Sends a close message on every open socket.
  void close_all();
  // Cuts every open socket's connection without a close message.
  void drop_all();
  // {"open": sockets open now, "connects": handshakes completed since start}.
  nlohmann::json count();
  void set_ping_seconds(int seconds) { ping_seconds_ = seconds; }

  class Session;

 private:
  struct Open {
    boost::asio::io_context* io;
    std::shared_ptr<Session> session;
    std::string user;
  };
  template <class Action>
  void each(const Action& action, const Audience* audience);

  std::mutex mutex_;
  std::map<std::uint64_t, Open> open_;  // guarded by mutex_
  std::uint64_t connects_ = 0;          // guarded by mutex_
  std::atomic<int> ping_seconds_ = 20;
};

}  // namespace fake_service
