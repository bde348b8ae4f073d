/*
 * Keeps a websocket open to the service's event address and runs a callback when a message may
 * mean that something changed. The listener's thread opens a socket, calls back once, hears
 * messages until the connection ends and connects again, at once after a good connection and
 * otherwise after a growing wait. Opening follows a few redirects on the same origin, all under
 * one deadline. Each connection has its own event loop, whose handlers run only while the calling
 * thread drives it, so the connection's members need no lock.
 */
#include "sync-core/src/client/listen.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <thread>

#include "base/fatal.h"
#include "base/thread.h"
#include "base/url.h"

namespace sync_core::listen {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kRedirects = 3;
constexpr std::chrono::milliseconds kWaitStep{200};
constexpr std::chrono::seconds kLongestWait{60};
// A longer message fails the read, which ends the connection.
constexpr std::size_t kLargestMessage = 1 << 20;

// The parts of a ws:// or wss:// address.
struct Address {
  // Kept whole as the base for relative redirects and for comparing origins.
  base::Url url;
  bool secure = false;
  std::string host = {};  // without IPv6 brackets
  std::string port = {};
  std::string target = {};     // path and query
  std::string authority = {};  // the "host" header
};

std::optional<Address> address_of(std::string_view text, const base::Url* from = nullptr) {
  auto url = base::Url::parse(text, from);
  if (!url || (url->scheme() != "ws" && url->scheme() != "wss") || !url->host() ||
      url->host()->empty() || !url->username().empty() || !url->password().empty())
    return std::nullopt;
  Address address{.url = *url, .secure = url->scheme() == "wss"};
  address.authority = *url->host();
  address.host = address.authority;
  // The resolver and the certificate check take "::1", while the host header needs "[::1]", so
  // only `host` loses its brackets.
  if (address.host.starts_with('[')) address.host = address.host.substr(1, address.host.size() - 2);
  address.port = std::to_string(url->port().value_or(address.secure ? 443 : 80));
  if (url->port()) address.authority += ":" + address.port;
  address.target = url->path();
  if (url->query()) address.target += "?" + *url->query();
  return address;
}

// Where a handshake redirect leads, when it stays on the same origin (so never from wss to ws).
std::optional<Address> redirected(const Address& from, std::string_view location) {
  std::string absolute(location);
  if (absolute.starts_with("https://")) absolute.replace(0, 5, "wss");
  if (absolute.starts_with("http://")) absolute.replace(0, 4, "ws");
  auto next = address_of(absolute, &from.url);
  // The next attempt sends the bearer token again, so it must not reach another host, port or
  // scheme.
  if (!next || next->url.origin() != from.url.origin()) return std::nullopt;
  return next;
}

// Runs handlers until `done` or the deadline; false when the deadline came first.
bool finish(asio::io_context& io, const bool& done, Clock::time_point deadline) {
  // An io_context that has run out of work stays stopped, and would run nothing more without this.
  io.restart();
  // Handlers run one at a time so that `done` is looked at after each. Zero means that the
  // deadline passed or no work is left.
  while (!done)
    if (io.run_one_until(deadline) == 0) return done;
  return true;
}

// One websocket over a plain or TLS stream. Handlers write only into members, so an operation
// still in flight when a deadline passes never touches a finished stack frame.
template <class Stream>
class Connection {
 public:
  // The forwarded arguments are the TLS context for a TLS stream, and nothing for a plain one.
  template <class... Args>
  explicit Connection(asio::io_context& context, Args&&... args)
      : io_(context), ws_(context, std::forward<Args>(args)...), timer_(context) {}

  // Connects, shakes hands over TLS if the stream has it, then opens the websocket, all against
  // the same deadline. When the service refuses the last step, `answer` holds its reply, where
  // attempt looks for a redirect.
  bool open_on(const tcp::resolver::results_type& endpoints, const Address& address,
               websocket::response_type& answer, std::string_view token, std::string_view origin,
               Clock::time_point deadline);
  Heard hear(const std::atomic<bool>& stop, const std::function<void()>& callback,
             const Options& options);
  // Sends a close message (waiting at most a second), closes the socket and finishes every
  // operation still in flight.
  void drop();

 private:
  // Makes the handler for the next operation and marks it as in flight. There is one pair of
  // flags, so only one operation at a time may use it; results after the error code, such as byte
  // counts, are dropped.
  auto on_done() {
    done_ = false;
    return [this](error_code ec, auto&&...) { failure_ = ec, done_ = true; };
  }
  // False for a failure as well as a time-out; after a time-out done_ is still false, because the
  // operation has not ended.
  bool finish(Clock::time_point deadline) {
    return listen::finish(io_, done_, deadline) && !failure_;
  }
  // Runs handlers until the read in flight has finished or `most` has passed, asleep in between.
  // A timer bounds the wait: the io_context's own timed runs wake the thread every second,
  // whatever the time asked for.
  void await_read(std::chrono::milliseconds most);

  asio::io_context& io_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  bool timer_done_ = true;
  // A member because a read in flight keeps writing here after await_read has returned.
  beast::flat_buffer buffer_;
  bool done_ = true;
  error_code failure_;
  // Lets drop run twice harmlessly: once at the end of hear and again from the destructor of
  // Opened.
  bool dropped_ = false;
};

template <class Stream>
bool Connection<Stream>::open_on(const tcp::resolver::results_type& endpoints,
                                 const Address& address, websocket::response_type& answer,
                                 std::string_view token, std::string_view origin,
                                 Clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(ws_);
  lowest.expires_at(deadline);
  lowest.async_connect(endpoints, on_done());
  if (!finish(deadline)) return false;
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    error_code not_an_ip;
    asio::ip::make_address(address.host, not_an_ip);
    if (not_an_ip) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), address.host.c_str());
    // verify_peer alone accepts a certificate from a trusted authority for any host; this also
    // ties it to the host asked for.
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(address.host));
    ws_.next_layer().async_handshake(ssl::stream_base::client, on_done());
    if (!finish(deadline)) return false;
  }
  // The websocket keeps its own time-outs from here; the read loop bounds every wait itself.
  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  // The floor keeps the time-out positive when the deadline is nearly spent: with 300 ms left it
  // is 1 s, and finish still stops waiting at the deadline.
  timeouts.handshake_timeout =
      std::max<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now());
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // The stream stores this decorator, so it holds its own copies of the token and origin instead
  // of views into the caller's strings.
  ws_.set_option(websocket::stream_base::decorator(
      [authorization = "Bearer " + std::string(token),
       origin = std::string(origin)](websocket::request_type& request) {
        request.set("authorization", authorization);
        request.set("origin", origin);
      }));
  ws_.read_message_max(kLargestMessage);
  ws_.async_handshake(answer, address.authority, address.target, on_done());
  return finish(deadline);
}

template <class Stream>
Heard Connection<Stream>::hear(const std::atomic<bool>& stop, const std::function<void()>& callback,
                               const Options& options) {
  const Clock::time_point opened = Clock::now();
  Clock::time_point last = opened;
  Heard heard;
  // Control frames never complete a read, so they are counted as signs of life here. The callback
  // refers to the local `last` and therefore has to be removed before this method returns.
  ws_.control_callback([&](websocket::frame_type, beast::string_view) { last = Clock::now(); });
  for (;;) {
    // Looked at between waits, so a stop takes effect after at most about one read_timeout, plus
    // any callback that is running.
    if (stop || Clock::now() - last >= options.silence) break;
    // The stream allows one read at a time, and the buffer must not be cleared under a read that
    // is still filling it.
    if (done_) {
      buffer_.clear();
      ws_.async_read(buffer_, on_done());
    }
    await_read(options.read_timeout);
    if (!done_) continue;  // the read timed out: it stays in flight, and the loop looks again
    if (failure_) break;   // a close message or any other error ends the connection
    // Any message counts as life, even a ping or a binary one that leads to no callback.
    last = Clock::now();
    if (ws_.got_text() && says_something_changed(beast::buffers_to_string(buffer_.data())))
      callback();
  }
  // Measured before drop, whose wait for the closing exchange would otherwise count as connected
  // time.
  if (Clock::now() - opened >= options.good_connection) heard.good = true;
  drop();
  ws_.control_callback();
  return heard;
}

template <class Stream>
void Connection<Stream>::await_read(std::chrono::milliseconds most) {
  timer_.expires_after(most);
  timer_done_ = false;
  timer_.async_wait([this](error_code) { timer_done_ = true; });
  io_.restart();
  // Whichever handler runs first ends the wait; a read that loses to the timer stays in flight for
  // the next call.
  while (!done_ && !timer_done_)
    if (io_.run_one() == 0) break;
  // A read that finished first leaves the timer to be cancelled, and its handler to be run.
  timer_.cancel();
  // A handler left in the queue would set timer_done_ during the next call and cut that wait
  // short.
  while (!timer_done_)
    if (io_.run_one() == 0) break;
}

template <class Stream>
void Connection<Stream>::drop() {
  if (std::exchange(dropped_, true)) return;
  // Only a completed websocket handshake makes this true; after a failed connect or handshake
  // there is no one to send a close message to.
  if (ws_.is_open()) {
    bool closed = false;
    ws_.async_close(websocket::close_code::none, [&closed](error_code) { closed = true; });
    listen::finish(io_, closed, Clock::now() + std::chrono::seconds(1));
    if (!closed) {
      // The close is still in flight: cutting the socket below ends it.
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      listen::finish(io_, closed, Clock::now() + std::chrono::seconds(1));
    }
  }
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  // Closing the socket ends pending operations with an error. Their handlers run here, while the
  // members they write to still exist, and poll does not wait for more.
  io_.restart();
  io_.poll();
}

// The owner of everything one connection needs: the event loop, TLS settings and the stream.
class Opened : public Socket {
 public:
  ~Opened() override {
    if (plain) plain->drop();
    if (secure) secure->drop();
  }
  // The order of these members matters: they are destroyed from last to first, so the streams go
  // before the TLS context and event loop they refer to.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  // attempt fills one of these two, chosen by the scheme of the address.
  std::unique_ptr<Connection<beast::tcp_stream>> plain;
  std::unique_ptr<Connection<beast::ssl_stream<beast::tcp_stream>>> secure;
};

bool resolve(asio::io_context& io, const Address& address, tcp::resolver::results_type& endpoints,
             Clock::time_point deadline) {
  tcp::resolver resolver(io);
  bool done = false;
  error_code failure;
  resolver.async_resolve(address.host, address.port,
                         [&](error_code ec, tcp::resolver::results_type found) {
                           failure = ec, endpoints = std::move(found), done = true;
                         });
  if (finish(io, done, deadline)) return !failure;
  // The handler writes into this frame and into `endpoints`, so it is cancelled and given up to a
  // second to run. A lookup that completes in that second still counts as failed.
  resolver.cancel();
  finish(io, done, Clock::now() + std::chrono::seconds(1));
  return false;
}

// One connection attempt to one address: the open socket, or none with `location` set when the
// service answered with a redirect.
std::unique_ptr<Opened> attempt(const Address& address, std::string_view token,
                                std::string_view origin, const Options& options,
                                Clock::time_point deadline, std::optional<std::string>& location) {
  // Each attempt starts with a fresh event loop and stream, and returning none destroys them, so a
  // redirect inherits nothing from the attempt before.
  auto opened = std::make_unique<Opened>();
  // A stream takes its settings from the context when it is made, so the context must be complete
  // before the connection is created.
  opened->tls.set_verify_mode(ssl::verify_peer);
  error_code ignored;
  // A configured authority is the only one trusted: the system's store is left out.
  if (options.tls.ca_pem.empty()) {
    opened->tls.set_default_verify_paths(ignored);
  } else {
    opened->tls.add_certificate_authority(asio::buffer(options.tls.ca_pem), ignored);
  }
  tcp::resolver::results_type endpoints;
  if (!resolve(opened->io, address, endpoints, deadline)) return nullptr;
  websocket::response_type answer;
  bool ok = false;
  if (address.secure) {
    opened->secure =
        std::make_unique<Connection<beast::ssl_stream<beast::tcp_stream>>>(opened->io, opened->tls);
    ok = opened->secure->open_on(endpoints, address, answer, token, origin, deadline);
  } else {
    opened->plain = std::make_unique<Connection<beast::tcp_stream>>(opened->io);
    ok = opened->plain->open_on(endpoints, address, answer, token, origin, deadline);
  }
  if (ok) return opened;
  // If connecting or TLS failed, `answer` is still as constructed, and its status is not a
  // redirect.
  const int status = answer.result_int();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
    location = std::string(answer[boost::beast::http::field::location]);
  return nullptr;
}

// Sleeps in steps so that a stop is noticed within about 200 ms rather than at the end of a wait
// of up to a minute. The last step is cut to the time left.
void wait_out(std::chrono::seconds wait, const std::atomic<bool>& stop) {
  const Clock::time_point deadline = Clock::now() + wait;
  while (!stop && Clock::now() < deadline)
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, deadline - Clock::now()));
}

void run(const std::string& address, const std::string& origin,
         const std::shared_ptr<SessionToken>& token, const std::function<void()>& callback,
         const Options& options, Listener::State& state) {
  Backoff backoff;
  while (!state.stop) {
    // The token is fetched for each try, so a replaced one is used from the next connection on.
    const std::unique_ptr<Socket> socket = open(address, origin, token->get(), options);
    if (socket && !state.stop) {
      // Changes made while no socket was open were not heard, so every new connection is itself
      // treated as a possible change.
      callback();
      if (hear(*socket, state.stop, callback, options).good) {
        backoff.reset();
        continue;
      }
    }
    // Reached both when opening failed and when the connection ended too soon to be good, so a
    // service that accepts and then hangs up is not called in a tight loop.
    if (!state.stop) wait_out(backoff.failed(), state.stop);
  }
}

}  // namespace

// Returns the present wait and doubles the next one up to the limit: a wait_ of 32 s returns 32
// and leaves 60, not 64.
std::chrono::seconds Backoff::failed() {
  const std::chrono::seconds now = wait_;
  wait_ = std::min(wait_ * 2, kLongestWait);
  return now;
}

std::string socket_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    out = "ws://" + std::string(base.substr(7));
  } else {
    out = "ws://" + std::string(base);
  }
  return out + "/api/v1/events/ws";
}

std::string origin_of(std::string_view address) {
  std::string_view scheme = "https";
  const std::size_t marker = address.find("://");
  if (marker != std::string_view::npos) {
    scheme = address.substr(0, marker);
    address.remove_prefix(marker + 3);
  }
  return std::string(scheme) + "://" + std::string(address.substr(0, address.find('/')));
}

// Searches the text without parsing it. Whatever lacks this exact spelling counts as a change, so
// an unknown kind of message costs a needless callback rather than a missed change.
bool says_something_changed(std::string_view text) {
  return text.find(R"("kind":"ping")") == std::string_view::npos;
}

std::unique_ptr<Socket> open(std::string_view address, std::string_view origin,
                             std::string_view token, const Options& options) {
  // The handshake does not pass through http::Client, so its checks on headers and address are
  // made here, before anything is sent.
  if (!http::is_header_value(token) || !http::is_header_value(origin)) return nullptr;
  if (!http::is_allowed_address(address, options.tls)) return nullptr;
  auto target = address_of(address);
  if (!target) return nullptr;
  const Clock::time_point deadline = Clock::now() + options.connect_deadline;
  // The first address is not a redirect, so three redirects allow four attempts. They share one
  // deadline, and a chain of redirects cannot extend it.
  for (int redirects = 0; redirects <= kRedirects; ++redirects) {
    std::optional<std::string> location;
    auto opened = attempt(*target, token, origin, options, deadline, location);
    if (opened) return opened;
    // A plain failure is not retried here; waiting and trying again is left to run.
    if (!location) return nullptr;
    target = redirected(*target, *location);
    if (!target) return nullptr;
  }
  return nullptr;
}

Heard hear(Socket& socket, const std::atomic<bool>& stop, const std::function<void()>& callback,
           const Options& options) {
  // The cast is unchecked, so `socket` must be one that open returned. Hearing ends by dropping
  // the connection, so each socket is heard once.
  auto& opened = static_cast<Opened&>(socket);
  if (opened.secure) return opened.secure->hear(stop, callback, options);
  if (opened.plain) return opened.plain->hear(stop, callback, options);
  return {};
}

Listener listen(std::string_view base, std::shared_ptr<SessionToken> token,
                std::function<void()> callback, Options options) {
  // Owned by both the thread and the Listener, so it lasts until the later of the two lets go.
  auto state = std::make_shared<Listener::State>();
  // The thread gets its own strings, made from `base` before it starts, because `base` is only a
  // view of the caller's text.
  auto thread = base::spawn(
      "", 0,
      [state, address = socket_url(base), origin = origin_of(base), token = std::move(token),
       callback = std::move(callback), options = std::move(options)] {
        run(address, origin, token, callback, options, *state);
        // Set after run has returned, so once it is true the callback is not called again.
        state->ended = true;
      });
  if (!thread) base::fatal("failed to spawn thread: " + thread.error());
  return Listener(std::move(state));
}

}  // namespace sync_core::listen
