/*
 * Keeps two lists that tests steer while the service runs: faults waiting for a matching request,
 * and a record of the requests that came in. A fault's JSON body is checked in full before it
 * joins the list, and each matching request then uses up one of its times. A log entry is made
 * first and gets its status later, through a number that stays valid across a clear. Both classes
 * lock their own mutex inside each public method, so callers need no lock.
 */
#include "testing/fake_service/control.h"

#include "base/text.h"

namespace fake_service {

bool Fault::matches(const std::string& request_method, const std::string& request_path) const {
  if (method != "*" && method != request_method) return false;
  if (path.ends_with('*'))
    return request_path.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return path == request_path;
}

namespace {

// Builds the answer of a status fault. A text body is sent as it stands with no content type
// added, another JSON value is written out as JSON and labelled so, and null leaves the body
// empty.
base::Result<Answer, std::string> status_answer(const nlohmann::json& body) {
  if (!member(body, "status").is_number_integer())
    return std::unexpected("\"status\" must be a number");
  Answer answer;
  answer.status = member(body, "status").get<int>();
  // The bounds keep the status at three digits: 99 and 1000 are refused.
  if (answer.status < 100 || answer.status > 999) return std::unexpected("\"status\" out of range");
  const nlohmann::json& text = member(body, "body");
  if (text.is_string()) {
    answer.body = text.get<std::string>();
  } else if (!text.is_null()) {
    answer.body = text.dump();
    answer.headers.emplace_back("content-type", "application/json");
  }
  if (body.contains("headers")) {
    if (!member(body, "headers").is_object())
      return std::unexpected("\"headers\" must be an object");
    for (const auto& [name, value] : member(body, "headers").items()) {
      if (!value.is_string()) return std::unexpected("header values must be texts");
      answer.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return answer;
}

}  // namespace

// Turns a control body into a Fault. The kinds are tried in the order below and the first that
// fits wins, so a body with both "status" and "drop" gives a status fault. Nothing is stored until
// the whole body has been accepted.
base::Result<void, std::string> Faults::add(const nlohmann::json& body) {
  if (!body.is_object() || !member(body, "method").is_string() || !member(body, "path").is_string())
    return std::unexpected("a fault needs \"method\" and \"path\"");
  Fault fault;
  fault.method = member(body, "method").get<std::string>();
  fault.path = member(body, "path").get<std::string>();
  if (body.contains("times")) {
    if (!member(body, "times").is_number_integer())
      return std::unexpected("\"times\" must be a number");
    fault.times = member(body, "times").get<int>();
  }
  if (body.contains("status")) {
    fault.answer = VM_TRY(status_answer(body));
  } else if (member(body, "drop") == true) {
    fault.kind = Fault::Kind::Drop;
  } else if (member(body, "drop_after_bytes").is_number_unsigned()) {
    fault.kind = Fault::Kind::DropAfterBytes;
    fault.bytes = member(body, "drop_after_bytes").get<std::uint64_t>();
  } else if (member(body, "truncate_body") == true) {
    fault.kind = Fault::Kind::TruncateBody;
  } else if (member(body, "delay_ms").is_number_unsigned()) {
    fault.kind = Fault::Kind::Delay;
    fault.delay_ms = member(body, "delay_ms").get<int>();
  } else if (member(body, "silent") == true) {
    fault.kind = Fault::Kind::Silent;
  } else if (member(body, "lose_answer") == true) {
    fault.kind = Fault::Kind::LoseAnswer;
  } else {
    return std::unexpected("a fault needs one of status, drop, drop_after_bytes, truncate_body, "
                           "delay_ms, silent, lose_answer");
  }
  // The lock is taken this late because the parsing above touches only locals.
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
  return {};
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Faults are tried in the order they were added, so an earlier broad one hides a later exact one
// until its times run out.
std::optional<Fault> Faults::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    // The copy is made before the erase, which would destroy the fault `it` points to.
    Fault fault = *it;
    // With times 2 the first match leaves 1 and the second erases the fault. A count of 0 or less
    // still fires once, as the count is checked after use.
    if (--it->times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

std::uint64_t Log::add(const Request& request, std::uint64_t body_size,
                       const std::string& body_start) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  nlohmann::json body;
  // Below the limit `body_start` holds the whole body, so a logged text is never a cut one.
  // Otherwise "body" stays null and "body_size" still tells the length.
  if (body_size < kLoggedBodyLimit && base::valid_utf8(body_start)) body = body_start;
  nlohmann::json entry = {{"method", request.method}, {"path", request.path},
                          {"query", request.query},   {"headers", headers},
                          {"body_size", body_size},   {"body", body},
                          {"status", nullptr}};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // Entry numbers go on counting over a clear: after three entries and a clear, `first_` is 3 and
  // the next entry is number 3.
  return first_ + entries_.size() - 1;
}

void Log::set_status(std::uint64_t entry, int status) {
  std::lock_guard lock(mutex_);
  // The first test must come before the subtraction, which would wrap around for an entry that was
  // cleared.
  if (entry < first_ || entry - first_ >= entries_.size()) return;
  entries_[entry - first_]["status"] = status;
}

nlohmann::json Log::dump() {
  std::lock_guard lock(mutex_);
  return nlohmann::json(entries_);
}

void Log::clear() {
  std::lock_guard lock(mutex_);
  // Moving `first_` on before the entries go keeps old numbers from pointing at new entries.
  first_ += entries_.size();
  entries_.clear();
}

}  // namespace fake_service
