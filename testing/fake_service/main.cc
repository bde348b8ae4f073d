// fake_service: the Velmora service played on 127.0.0.1 over TLS for tests and local runs.
//
//   fake_service --dir DIR [--port N] [--ignore-stdin]
//
// Writes DIR/ca.pem (the CA that signs its certificate) and DIR/cert.pem (that certificate), keeps
// uploaded content under DIR, prints "port N" once it listens and runs until SIGTERM, SIGINT or the
// end of its standard input (unless
// --ignore-stdin), so a test that dies never leaves it behind. See harness.h for what it serves.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "testing/fake_service/server.h"
#include "testing/fake_service/tls.h"

namespace {

int usage() {
  std::fputs("usage: fake_service --dir DIR [--port N] [--ignore-stdin]\n", stderr);
  return 2;
}

void exit_at_end_of_input() {
  char bytes[256];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got == 0 || (got < 0 && errno != EINTR)) ::_exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  bool watch_input = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return usage();
    } else if (arg == "--ignore-stdin") {
      watch_input = false;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();

  // Every thread inherits this mask, so only sigwait below sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto credentials = fake_service::make_credentials();
  if (!credentials) {
    std::fprintf(stderr, "fake_service: cannot make certificates: %s\n",
                 credentials.error().c_str());
    return 1;
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::ofstream(dir + "/ca.pem") << credentials->ca_pem;
  // A browser engine that cannot be given a CA trusts this certificate itself for "localhost".
  std::ofstream(dir + "/cert.pem") << credentials->server_cert_pem;

  fake_service::Server server(*credentials, dir);
  auto listening = server.listen(port);
  if (!listening) {
    std::fprintf(stderr, "fake_service: cannot listen: %s\n", listening.error().c_str());
    return 1;
  }
  std::printf("port %d\n", *listening);
  std::fflush(stdout);

  std::thread([&server] { server.accept_forever(); }).detach();
  if (watch_input) std::thread(exit_at_end_of_input).detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  ::_exit(0);
}
