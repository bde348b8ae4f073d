/*
 * Runs the fake service as a child process and talks to it over HTTPS. FakeService::start makes a
 * temporary folder, spawns the program with it, waits for the port on its standard output and then
 * reads the CA certificate from the folder. Requests go through fetch, which uses a new curl
 * handle per call and trusts only the certificate given. The object owns the process, the pipe to
 * its standard input and the folder; moving hands them over, and stop() releases them in that
 * order of need. Failures of the set-up and of control calls are fatal, while a failed fetch is
 * reported in its Reply.
 */
#include "testing/fake_service/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/fatal.h"
#include "base/text.h"

extern char** environ;

namespace fake_service {
namespace {

// curl takes a return value other than the size it passed as an error and aborts the transfer, so
// the full size is returned. The data has no closing zero byte.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line. "Location: /x\r\n" is stored as "location" → "/x"; the status line
// and the closing blank line have no colon and are skipped. When a name comes twice, the later
// value wins.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = base::ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = std::string(value);
  }
  return size * count;
}

// Reads the program's first line, "port N", within `deadline`; 0 when it does not come.
int read_port(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew on each round, so a line that arrives in pieces cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watch{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return 0;
    char bytes[64];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    // 0 bytes means the pipe was closed, as when the program ended before it printed its port.
    if (got <= 0) return 0;
    line.append(bytes, static_cast<std::size_t>(got));
  }
  if (!line.starts_with("port ")) return 0;
  // atoi stops at the newline, and gives 0 for text that is no number, which start() refuses just
  // like a timeout.
  return std::atoi(line.c_str() + 5);
}

}  // namespace

Reply fetch(std::string_view method, const std::string& url, const std::string& ca_pem,
            const std::string& body, const std::map<std::string, std::string>& headers,
            long timeout_ms) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) base::fatal("a curl handle");
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : headers)
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  // The cast is needed because the blob's pointer is not const; with CURL_BLOB_COPY curl keeps its
  // own copy.
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  const std::string verb(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  // Turns off the default folder of certificates, so that only the given CA can vouch for the
  // server.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // Keeps curl from using signals for timeouts, which would be unsound in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Redirects are handed back as they are, since the sign-in test reads the code out of the
  // location header.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  // Naming HEAD as a custom request would leave curl waiting for a body that never comes; NOBODY
  // tells it there is none.
  if (verb == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  // These verbs send a body even when it is empty, so that the request states a length of 0. The
  // size is set explicitly so zero bytes in the body survive, and curl does not copy the data, so
  // `body` must outlive the transfer.
  if (!body.empty() || verb == "POST" || verb == "PATCH" || verb == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode result = curl_easy_perform(curl);
  // A transfer cut off midway gets no status, though headers and body bytes that came before the
  // cut stay in the reply.
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(result);
  }
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return reply;
}

FakeService FakeService::start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fake-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) base::fatal("a temporary folder for the fake service");
  FakeService service;
  service.dir_ = pattern;
  int input[2];
  int output[2];
  // O_CLOEXEC closes these ends in the child when the program starts; the copies made by dup2
  // below stay open. Otherwise the child would hold the write end of its own standard input and
  // never see it close.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
    base::fatal("pipes for the fake service");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string program = FAKE_SERVICE_PROGRAM;
  std::string dir_flag = "--dir";
  char* argv[] = {program.data(), dir_flag.data(), service.dir_.data(), nullptr};
  const int spawned =
      ::posix_spawn(&service.pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  service.input_ = input[1];
  // posix_spawn returns the error number itself and does not report through errno.
  if (spawned != 0) {
    service.pid_ = -1;
    base::fatal("the fake service program to start");
  }
  service.port_ = read_port(output[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ::close(output[0]);
  if (service.port_ <= 0) base::fatal("the fake service to print its port");
  // Read only after the port line, by which time the program must have written the file.
  std::ifstream ca(service.ca_path());
  std::stringstream text;
  text << ca.rdbuf();
  service.ca_pem_ = text.str();
  if (service.ca_pem_.empty()) base::fatal("the fake service's ca.pem");
  return service;
}

FakeService::FakeService(FakeService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      port_(other.port_),
      dir_(std::move(other.dir_)),
      ca_pem_(std::move(other.ca_pem_)) {
  // A moved-from string may keep its text, and then the old object's destructor would delete the
  // folder now in use here.
  other.dir_.clear();
}

FakeService& FakeService::operator=(FakeService&& other) noexcept {
  if (this != &other) {
    // Ends the process this object already owns before its fields are overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    port_ = other.port_;
    dir_ = std::move(other.dir_);
    other.dir_.clear();
    ca_pem_ = std::move(other.ca_pem_);
  }
  return *this;
}

FakeService::~FakeService() { stop(); }

// Can be called again without effect, because each resource is marked as gone once released. The
// process is waited for before the folder is removed, so nothing is still writing there.
void FakeService::stop() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Tries again when a signal interrupts the wait, so that the child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string FakeService::origin() const { return "https://localhost:" + std::to_string(port_); }

Reply FakeService::request(std::string_view method, const std::string& path_and_query,
                           const std::string& body,
                           const std::map<std::string, std::string>& headers) const {
  return fetch(method, origin() + path_and_query, ca_pem_, body, headers);
}

nlohmann::json FakeService::control(std::string_view method, const std::string& path,
                                    const nlohmann::json& body) const {
  std::map<std::string, std::string> headers;
  std::string text;
  if (!body.is_null()) {
    text = body.dump();
    headers["content-type"] = "application/json";
  }
  const Reply reply = request(method, path, text, headers);
  // Parses without exceptions, so a body that is not JSON ends in the fatal message below, which
  // shows the status and the text. An empty body counts as a failure too, even with a 2xx status.
  nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status < 200 || reply.status > 299 || answer.is_discarded())
    base::fatal("the control call " + std::string(method) + " " + path + " to succeed (" +
                std::to_string(reply.status) + " " + reply.error + reply.body + ")");
  return answer;
}

nlohmann::json FakeService::session(const std::string& user_id) const {
  return control("POST", "/_fake/session", {{"user_id", user_id}});
}

}  // namespace fake_service
