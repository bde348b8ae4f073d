// server: the fake Velmora service's listener on 127.0.0.1: TLS, one thread per connection, the
// request log and faults in front of every request, and the routes to the sign-in, Drive, change
// socket and control handlers.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.h"
#include "testing/fake_service/accounts.h"
#include "testing/fake_service/control.h"
#include "testing/fake_service/drive.h"
#include "testing/fake_service/tls.h"
#include "testing/fake_service/web_app.h"
#include "testing/fake_service/websocket.h"

namespace fake_service {

class Server {
 public:
  // `dir` receives the uploaded content.
  Server(const Credentials& credentials, std::string dir);

  // Listens on 127.0.0.1:`port` (0: any free port). Returns the port taken, or the system's
  // description of the failure.
  base::Result<int, std::string> listen(int port);
  // Accepts connections for ever, each served on a thread of its own. Blocks the calling thread.
  void accept_forever();

  class Connection;

 private:
  friend class Connection;
  Answer control(const Request& request);
  Answer route(const Request& request);
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }

  boost::asio::io_context listen_io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  int port_ = 0;
  Log log_;
  Faults faults_;
  std::mutex config_mutex_;
  Config config_;  // guarded by config_mutex_
  Accounts accounts_;
  Sockets sockets_;
  Drive drive_;
  WebApp web_app_;
};

}  // namespace fake_service
