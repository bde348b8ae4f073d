// control: the request log and the scripted faults that tests set through the control API.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/fake_service/http.h"

namespace fake_service {

// Bodies up to this size that are valid UTF-8 are kept in the log as text.
inline constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

// One scripted misbehaviour for requests matching `method` ("*" for any) and `path` (exact, or a
// prefix when it ends in "*").
struct Fault {
  // LoseAnswer: the service acts on the request, then cuts the connection without answering.
  enum class Kind { Status, Drop, DropAfterBytes, TruncateBody, Delay, Silent, LoseAnswer };
  std::string method;
  std::string path;
  int times = 1;
  Kind kind = Kind::Status;
  Answer answer;            // Kind::Status
  std::uint64_t bytes = 0;  // Kind::DropAfterBytes
  int delay_ms = 0;         // Kind::Delay

  bool matches(const std::string& request_method, const std::string& request_path) const;
};

class Faults {
 public:
  // Adds a fault from its control body. The error says what is wrong with the body.
  base::Result<void, std::string> add(const nlohmann::json& body);
  void clear();
  // The first fault matching the request, with one of its times used up; none when none matches.
  std::optional<Fault> take(const std::string& method, const std::string& path);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;  // guarded by mutex_
};

// Every request since the last clear, in the order their bodies were read.
class Log {
 public:
  // Records a request whose body had `body_size` bytes, of which `body_start` holds the first
  // ones (up to kLoggedBodyLimit + 1). Returns the entry's number for set_status.
  std::uint64_t add(const Request& request, std::uint64_t body_size, const std::string& body_start);
  // Records what the request was answered; ignored for an entry cleared meanwhile.
  void set_status(std::uint64_t entry, int status);
  nlohmann::json dump();
  void clear();

 private:
  std::mutex mutex_;
  std::uint64_t first_ = 0;              // the number of entries_[0]; guarded by mutex_
  std::vector<nlohmann::json> entries_;  // guarded by mutex_
};

// Settings tests change at run time.
struct Config {
  int ping_seconds = 20;
  bool authorize_auto = false;
  std::string sign_in_user = "user-1";
  bool absolute_locations = false;  // upload addresses with the origin in front
};

}  // namespace fake_service
