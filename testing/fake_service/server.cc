/*
 * Accepts TLS connections, each on a thread of its own, and answers HTTP/1.1 on them with heads
 * written by hand, so a fault can delay, shorten or cut an exchange at a chosen point. For each
 * request a connection reads the head, takes a matching fault, reads the body, logs it, asks the
 * routes for an answer and writes that. Upload chunks bypass the routes and go to Drive as they
 * arrive; a websocket upgrade gives the stream away and ends the loop. The threads are detached
 * and use the server by reference, so it must outlive them.
 */
#include "testing/fake_service/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/text.h"

namespace fake_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bodies read whole into memory (everything but upload chunks, which go to disk) are capped here.
constexpr std::uint64_t kMemoryBodyLimit = 64ull << 20;
// The size of each connection's one transfer buffer, and so the most a single body read or file
// write moves.
constexpr std::size_t kChunk = 256 * 1024;
constexpr auto kSilentFor = std::chrono::seconds(60);

// Copies nothing: the result is valid only as long as the text it was made from.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Splits the target at the first "?" only: "/nodes?a=1?2" gives the path "/nodes" and the query
// "a=1?2". Nothing is decoded here, since the log shows the path as sent.
Request head_of(const http::request<http::buffer_body>& message) {
  Request request;
  request.method = std::string(view(message.method_string()));
  const std::string_view target = view(message.target());
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    // Repeated headers are joined in order of arrival: "x: 1" and "x: 2" become "1, 2" under "x".
    std::string& value = request.headers[base::ascii_lower(view(field.name_string()))];
    const std::string_view text = view(field.value());
    value += value.empty() ? std::string(text) : ", " + std::string(text);
  }
  return request;
}

// Beast names a status it does not know with a text in angle brackets. A fault may ask for any
// number, so such a one gets a neutral word: "HTTP/1.1 299 Status".
std::string reason(int status) {
  const std::string_view text = view(http::obsolete_reason(static_cast<http::status>(status)));
  return text.starts_with('<') ? std::string("Status") : std::string(text);
}

}  // namespace

// One client connection: requests read and answered in turn until the client leaves, a fault cuts
// it, or it becomes a change socket.
class Server::Connection {
 public:
  Connection(Server& server, std::unique_ptr<asio::io_context> io, tcp::socket socket)
      : server_(server),
        io_(std::move(io)),
        stream_(std::move(socket), server.tls_),
        chunk_(kChunk) {}

  // Runs on the connection's own thread and blocks until the connection is over. A client that
  // fails the handshake, for instance because it does not trust the CA, is dropped without a log
  // entry.
  void run() {
    beast::error_code error;
    stream_.handshake(asio::ssl::stream_base::server, error);
    if (error) return cut();
    while (true) {
      switch (serve()) {
        case Next::KeepOpen: continue;
        // The stream has been moved away by now, so cut() must not touch it.
        case Next::Upgraded: return;
        case Next::Close:
        case Next::Cut: return cut();
      }
    }
  }

 private:
  // Close follows a complete answer, Cut leaves the exchange unfinished. Both end in cut(); a
  // client can tell them apart by what it received before.
  enum class Next { KeepOpen, Close, Cut, Upgraded };
  using Sink = std::function<bool(const char*, std::size_t)>;

  // Handles one request from head to answer. Each path that logs adds the entry before it answers,
  // because answer() needs the entry's number to fill in the status; a cut request keeps its entry
  // without one.
  Next serve() {
    // A Beast parser reads one message only, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    // Beast's default limit for request bodies would stop large uploads. The limits that count are
    // applied in read_body and by the length checks.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code error;
    http::read_header(stream_, buffer_, *parser_, error);
    if (error) return Next::Cut;
    request_ = head_of(parser_->get());
    body_size_ = 0;
    body_start_.clear();
    continue_sent_ = false;
    // Control calls leave here, before a fault is taken and the log is written, so a "*" fault
    // cannot use itself up on them.
    if (request_.path.starts_with("/_fake/")) return serve_control();

    std::optional<Fault> fault = server_.faults_.take(request_.method, request_.path);
    if (fault && fault->kind == Fault::Kind::Delay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      // With the wait over, the fault is forgotten and the request is served as usual.
      fault.reset();
    }
    if (fault && (fault->kind == Fault::Kind::Status || fault->kind == Fault::Kind::Drop ||
                  fault->kind == Fault::Kind::Silent))
      return serve_fault(*fault);
    const bool drop_after = fault && fault->kind == Fault::Kind::DropAfterBytes;
    // With 1000 bytes allowed and 4000 sent, reading stops after 1000. A body of 600 arrives whole
    // but is cut all the same, through drop_after.
    const std::uint64_t limit =
        drop_after ? fault->bytes : std::numeric_limits<std::uint64_t>::max();
    const bool truncate = fault && fault->kind == Fault::Kind::TruncateBody;
    // A cut after the whole request arrived and was acted on, as when the answer is lost.
    const bool cut_after = drop_after || (fault && fault->kind == Fault::Kind::LoseAnswer);

    const std::vector<std::string> segments = split_path(request_.path);
    if (request_.method == "PATCH" && segments.size() == 5 && segments[0] == "files" &&
        segments[1] == "api" && segments[2] == "v1" && segments[3] == "uploads")
      return serve_patch(segments[4], limit, cut_after, truncate);

    if (parser_->content_length().value_or(0) > kMemoryBodyLimit) {
      // The body is left unread, so the connection must close: its bytes would otherwise be taken
      // for the next request.
      const std::uint64_t entry = server_.log_.add(request_, 0, "");
      return answer(entry, Answer::error(413, "body too large"), false, true);
    }
    const bool whole = read_body(limit, [this](const char* data, std::size_t size) {
      request_.body.append(data, size);
      return true;
    });
    const std::uint64_t entry = server_.log_.add(request_, body_size_, body_start_);
    if (!whole || drop_after) return Next::Cut;
    if (request_.path == "/files/api/v1/events/ws" && request_.method == "GET")
      return serve_upgrade(entry);
    const Answer reply = server_.route(request_);
    // The route has already acted, so the change stands although the client never hears of it.
    if (cut_after) return Next::Cut;
    return answer(entry, reply, truncate, false);
  }

  // Writes its answer directly instead of through answer(), which would need a log entry. A body
  // over the limit ends the connection without an answer.
  Next serve_control() {
    if (parser_->content_length().value_or(0) > kMemoryBodyLimit) return Next::Cut;
    if (!read_body(kMemoryBodyLimit, [this](const char* data, std::size_t size) {
          request_.body.append(data, size);
          return true;
        }))
      return Next::Cut;
    write(server_.control(request_), false, !parser_->keep_alive());
    return parser_->keep_alive() ? Next::KeepOpen : Next::Close;
  }

  // A fault that answers in place of the service: the body is read and thrown away first.
  Next serve_fault(const Fault& fault) {
    // Reading to the end first lets the log show the request in full, and the client meets the
    // fault only after it has sent everything.
    const bool whole = read_body(std::numeric_limits<std::uint64_t>::max(),
                                 [](const char*, std::size_t) { return true; });
    const std::uint64_t entry = server_.log_.add(request_, body_size_, body_start_);
    if (!whole) return Next::Cut;
    if (fault.kind == Fault::Kind::Drop) return Next::Cut;
    if (fault.kind == Fault::Kind::Silent) {
      wait_silently();
      return Next::Cut;
    }
    return answer(entry, fault.answer, false, false);
  }

  // An upload chunk goes straight to the upload's file; what arrived counts even when the client
  // leaves half-way, as tus has it.
  Next serve_patch(const std::string& upload, std::uint64_t limit, bool cut_after, bool truncate) {
    // This path does not pass through route(), so the session has to be checked here.
    const std::optional<std::string> user = server_.accounts_.user_of(request_.bearer());
    auto patch = user ? server_.drive_.begin_patch(request_, *user, upload)
                      : std::unexpected(Answer::error(401, "sign in again"));
    if (!patch) {
      // The refused body is read only when it is small, so the connection can be used again.
      const bool small = parser_->content_length().value_or(kMemoryBodyLimit) <= (1u << 20);
      // A body without a declared length counts as 64 MiB, so it is not small and stays unread.
      // `whole` is then false, and the answer closes the connection.
      const bool whole =
          small && read_body(1u << 20, [](const char*, std::size_t) { return true; });
      const std::uint64_t entry = server_.log_.add(request_, body_size_, body_start_);
      return answer(entry, patch.error(), false, !whole);
    }
    // Each piece is stored as it comes, so a drop after N bytes leaves those N in the upload. A
    // failed write stops the reading and ends in a cut.
    const bool whole = read_body(limit, [&](const char* data, std::size_t size) {
      return server_.drive_.write(*patch, data, size).has_value();
    });
    // Must run for a broken body too, before the cut: this is where Drive learns that the chunk is
    // over and whether it came whole.
    Answer reply = server_.drive_.end_patch(*patch, whole);
    const std::uint64_t entry = server_.log_.add(request_, body_size_, body_start_);
    if (!whole || cut_after) return Next::Cut;
    return answer(entry, reply, truncate, false);
  }

  // The refusals are ordinary HTTP answers, so they have to come before the websocket handshake.
  // The order decides which one a client sees: not an upgrade 426, no valid session 401, a foreign
  // origin 403.
  Next serve_upgrade(std::uint64_t entry) {
    if (!beast::websocket::is_upgrade(parser_->get()))
      return answer(entry, Answer::error(426, "this address takes websockets only"), false, false);
    const std::optional<std::string> user = server_.accounts_.user_of(request_.bearer());
    if (!user) return answer(entry, Answer::error(401, "sign in again"), false, false);
    if (request_.header("origin") != server_.origin())
      return answer(entry, Answer::error(403, "wrong origin"), false, false);
    // Set by hand, since the handshake answer is not written through answer().
    server_.log_.set_status(entry, 101);
    // The parsed message has a body type made for piecewise reading; the handshake needs only the
    // head, so that is copied into a message without a body.
    http::request<http::empty_body> upgrade;
    upgrade.base() = parser_->get().base();
    // The stream is given away for good, while the io_context it runs on is only lent and still
    // belongs to this connection.
    server_.sockets_.serve(*io_, std::move(stream_), upgrade, *user);
    return Next::Upgraded;
  }

  // Logs the status before writing, so the log shows the intended status even when the client has
  // left. A truncated answer always ends the connection, as the client still waits for the missing
  // bytes.
  Next answer(std::uint64_t entry, const Answer& reply, bool truncate, bool close) {
    close = close || truncate || !parser_->keep_alive();
    server_.log_.set_status(entry, reply.status);
    if (!write(reply, truncate, close)) return Next::Cut;
    if (truncate) return Next::Cut;
    return close ? Next::Close : Next::KeepOpen;
  }

  // Reads the body, at most `limit` bytes of it, handing each piece to `sink`. True when the whole
  // body arrived and every piece was taken.
  bool read_body(std::uint64_t limit, const Sink& sink) {
    if (parser_->is_done()) return true;
    // Such a client holds its body back until it gets this interim answer. It is sent only once
    // the body is wanted, so a request refused earlier never uploads anything.
    if (base::ascii_lower(request_.header("expect")) == "100-continue" && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code error;
      asio::write(stream_, asio::buffer(kContinue), error);
      if (error) return false;
    }
    while (!parser_->is_done()) {
      // Reached only while the body is unfinished, so one of exactly `limit` bytes can still count
      // as whole.
      if (body_size_ >= limit) return false;
      // With a limit of 300000, the first read may take 262144 bytes and the second 37856.
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - body_size_));
      // The parser writes into this buffer and lowers `size` to the room left, from which the
      // count of new bytes is worked out below.
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = room;
      beast::error_code error;
      http::read(stream_, buffer_, *parser_, error);
      // Means only that the chunk is full, not that reading failed.
      if (error == http::error::need_buffer) error = {};
      const std::size_t got = room - body.size;
      // Keeps one byte more than the log shows, so a body that just fits can be told from a longer
      // one.
      if (body_start_.size() <= kLoggedBodyLimit)
        body_start_.append(chunk_.data(), std::min(got, kLoggedBodyLimit + 1 - body_start_.size()));
      body_size_ += got;
      // Bytes that arrived together with an error are handed over before the error counts, so an
      // upload keeps them.
      if (got > 0 && !sink(chunk_.data(), got)) return false;
      if (error) return false;
    }
    return true;
  }

  // Sends the head and as much of the body as asked. False means the client may have got only a
  // part, so the connection cannot be used again.
  bool write(const Answer& reply, bool truncate, bool close) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // HTTP gives these statuses no body, so they get no content-length either.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    const std::uint64_t length = bodiless ? 0 : reply.length();
    // A truncated answer promises its full length but sends half: 10 promised, 5 sent. An empty
    // one promises 1 byte, so that it too comes up short.
    if (!bodiless)
      head += "content-length: " +
              std::to_string(truncate ? std::max<std::uint64_t>(length, 1) : length) + "\r\n";
    if (close) head += "connection: close\r\n";
    head += "\r\n";
    std::uint64_t send = truncate ? length / 2 : length;
    // HEAD keeps the content-length of the full answer but gets no body.
    if (request_.method == "HEAD") send = 0;
    beast::error_code error;
    if (reply.file.empty()) {
      head.append(reply.body, 0, static_cast<std::size_t>(send));
      asio::write(stream_, asio::buffer(head), error);
      return !error;
    }
    // The head is out before the file is opened, so a file that cannot be read can only end in a
    // cut, not in an error status.
    asio::write(stream_, asio::buffer(head), error);
    return !error && send_file(reply.file, reply.file_offset, send);
  }

  bool send_file(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && length > 0) {
      // Reads at an explicit offset, so a range needs no seek. A file that ends early counts as a
      // failure, because the promised length can no longer be met.
      const ssize_t got = ::pread(fd, chunk_.data(), std::min<std::uint64_t>(kChunk, length),
                                  static_cast<off_t>(offset));
      if (got <= 0) {
        ok = false;
        break;
      }
      beast::error_code error;
      asio::write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)), error);
      ok = !error;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return ok;
  }

  // Holds the connection without answering until the client leaves or a minute has passed.
  void wait_silently() {
    const int fd = beast::get_lowest_layer(stream_).native_handle();
    const auto deadline = std::chrono::steady_clock::now() + kSilentFor;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{fd, POLLIN | POLLRDHUP, 0};
      // Waking once a second, even when nothing happens, lets the loop notice the deadline.
      if (::poll(&watch, 1, 1000) <= 0) continue;
      if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
      char ignored[4096];
      // Reads the raw socket beneath TLS and throws the bytes away; left there, they would make
      // poll return at once each time. The TLS stream is unusable afterwards, which is fine as the
      // caller cuts it.
      if (::recv(fd, ignored, sizeof ignored, 0) <= 0) return;
    }
  }

  // Ends the connection without a TLS goodbye: enough for a client that has its answer, and the
  // abrupt end a dropping fault asks for.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close(ignored);
  }

  Server& server_;
  // Declared before stream_, whose socket depends on it: members are destroyed in reverse order,
  // so the socket goes first.
  std::unique_ptr<asio::io_context> io_;
  TlsStream stream_;
  beast::flat_buffer buffer_;
  // Shared by read_body and send_file, which never overlap: a request is read before its answer is
  // written.
  std::vector<char> chunk_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request request_;
  std::uint64_t body_size_ = 0;
  std::string body_start_;
  bool continue_sent_ = false;
};

// The callback given to Drive passes each change's audience on to the sockets. It holds `this`, so
// the server must stay where it is.
Server::Server(const Credentials& credentials, std::string dir)
    : acceptor_(listen_io_),
      tls_(asio::ssl::context::tls_server),
      drive_(std::move(dir), [this](const Audience& audience) { sockets_.notify(audience); }) {
  beast::error_code error;
  // Leaves TLS 1.2 and newer.
  tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   error);
  tls_.use_certificate_chain(asio::buffer(credentials.server_cert_pem), error);
  if (!error)
    tls_.use_private_key(asio::buffer(credentials.server_key_pem), asio::ssl::context::pem, error);
  if (error) base::fatal("a usable server certificate");
}

// Each step runs only if the one before succeeded, so the first error is the one returned. Must
// succeed before accept_forever is called.
base::Result<int, std::string> Server::listen(int port) {
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  // Port 0 lets the system choose a free one, so the real number is read back from the socket.
  port_ = acceptor_.local_endpoint().port();
  return port_;
}

// Never returns; it needs a thread of its own.
void Server::accept_forever() {
  while (true) {
    // Each connection has its own context, so blocking work on one cannot hold up another. It is
    // on the heap because the socket keeps referring to it after both move into the Connection.
    auto io = std::make_unique<asio::io_context>(1);
    tcp::socket socket(*io);
    beast::error_code error;
    acceptor_.accept(socket, error);
    if (error) {
      // Out of descriptors or a connection gone before it was taken: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // An answer goes out in several writes (head, body, TLS records): without this, each write
    // after the first waits for the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), error);
    // The thread's lambda holds a share of the connection, which keeps it alive after this round
    // of the loop ends.
    auto connection = std::make_shared<Connection>(*this, std::move(io), std::move(socket));
    try {
      std::thread([connection] { connection->run(); }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is closed when `connection` goes.
    }
  }
}

}  // namespace fake_service
