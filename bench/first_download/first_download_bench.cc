// The first download of a drive held by the fake service: Mirror::start on a fresh workspace,
// through the real Http over TLS, against a baseline of libcurl on one reused connection that
// reads the same feed page and listings, downloads the same files and writes each with an fsync.
// The service runs in a process of its own, so the CPU times are the client's alone. Rounds
// alternate which side goes first; medians are printed.
//   first_download_bench           100 folders of 100 small files
//   first_download_bench --big     one file of 1 GiB
//   --rounds=N                     N rounds (3 by default)
//   --engine-only                  no baseline: for counting the engine's system calls
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench/engine_bench.h"
#include "bench/generated.h"

namespace {

using namespace engine_bench;

// The generated drive holds 100 × 100 = 10,000 small files; kFolders also goes into the printed
// heading.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;

struct Options {
  bool big = false;
  int rounds = kRounds;
  bool engine_only = false;
};

// Reads the flags in any order and dies on one it does not know. For --rounds=, atoi starts after
// the nine characters of the prefix; text that is no number gives 0, and max raises that to 1, so
// median gets at least one value later.
Options options_of(int argc, char** argv) {
  Options options;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--big")
      options.big = true;
    else if (arg == "--engine-only")
      options.engine_only = true;
    else if (arg.starts_with("--rounds="))
      options.rounds = std::max(1, std::atoi(argv[at] + 9));
    else
      die("unknown option " + std::string(arg));
  }
  return options;
}
// 1,073,741,824 bytes, or 1024 MiB once the report divides by 1 << 20.
constexpr std::uint64_t kBigSize = std::uint64_t(1) << 30;

struct Measured {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds of this process
};

// RUSAGE_SELF sums the threads of this process, ended ones included, so work the engine does on
// other threads counts too. The value is a running total since the process started; only the
// difference of two calls means anything.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& at) { return double(at.tv_sec) + at.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the callable once and gives the wall and CPU time it took. Set-up and clean-up that should
// not be timed must stay outside the callable.
template <class F>
Measured measure(F&& run) {
  const double cpu = cpu_seconds();
  const Steady::time_point start = Steady::now();
  run();
  return Measured{seconds_since(start), cpu_seconds() - cpu};
}

// Runs once, before the rounds, so both sides read the same drive. The small files are made by the
// service itself, 2001 bytes each (2000 letters and a newline); the big one is uploaded through
// the real client.
void fill_drive(const fake_service::FakeService& service, const std::string& session, bool big) {
  if (!big) {
    service.control("POST", "/_fake/nodes/generate",
                    {{"folders", kFolders},
                     {"files", kFilesPerFolder},
                     {"content", std::string(2000, 'x') + "\n"}});
    return;
  }
  auto http = must(sync_core::remote::Http::create(service.origin() + "/files", session,
                                                   "velmora-bench", {service.ca_pem()}),
                   "the client");
  bench_content::Generated content(kBigSize);
  sync_core::remote::Resume resume;
  must(http->upload_new(sync_core::remote::Destination{sync_core::remote::Destination::Mine{}},
                        "big.bin", content, kBigSize, resume),
       "the big file's upload");
}

// Opens a fresh workspace in a temporary folder and times only Mirror::start; making the folder,
// counting the files and removing them happen outside the measured part. `files` is set anew in
// each round, not added to.
Measured engine_run(const fake_service::FakeService& service, const nlohmann::json& credentials,
                    std::size_t& files) {
  const std::filesystem::path dir = temporary_folder("velmora-first-download");
  base::ManualClock clock(std::chrono::system_clock::now());
  Mirror mirror =
      open_workspace(dir, service, credentials["session"], credentials["user_id"], clock);
  const Measured measured = measure([&] {
    const auto report = must(mirror.start(), "the first download");
    // Problems in the report end the run even though start succeeded: a download that left files
    // out would look faster than it is.
    if (!report.problems.empty()) die("the first download: " + report.problems.front());
  });
  // Counts what is really on disk instead of taking a number from the report. is_regular_file adds
  // 1 for a file and 0 for a folder.
  files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "ws" / "My drive"))
    files += entry.is_regular_file();
  // The error code keeps a failed removal from throwing and losing the measurement.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return measured;
}

// libcurl on one handle: GETs whose bodies go to memory or straight into a file.
class Baseline {
 public:
  Baseline(const fake_service::FakeService& service, const std::string& session)
      : origin_(service.origin() + "/files/api/v1"),
        bearer_("authorization: Bearer " + session),
        curl_(curl_easy_init()) {
    // The blob holds a pointer into the service's PEM text. CURL_BLOB_COPY makes libcurl copy it
    // when get sets the option, not here, so the text must stay valid as long as get is called.
    ca_ = {const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_COPY};
    // libcurl keeps the pointer to this list and does not copy the list, so it is freed in the
    // destructor and not after a request.
    headers_ = curl_slist_append(nullptr, bearer_.c_str());
  }
  ~Baseline() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // A copy would free the same handle and header list a second time.
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  nlohmann::json json(const std::string& path) {
    std::string body;
    get(path, to_text, &body);
    return nlohmann::json::parse(body);
  }

  // Writes the body straight into the file as it arrives, then syncs it before the close, so the
  // cost of reaching the disk is part of each file's time.
  void download(const std::string& id, const std::filesystem::path& to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + to.string());
    get("/nodes/" + id + "/download", to_fd, const_cast<int*>(&fd));
    if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync " + to.string());
  }

 private:
  // libcurl takes the returned count as the bytes consumed; anything but the full block would
  // abort the transfer.
  static std::size_t to_text(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  // A failed write returns 0 and a short one its own count. Either differs from the block's size,
  // so libcurl stops with a write error and get dies: 4096 written of a block of 16384 ends the
  // run rather than leaving a hole in the file.
  static std::size_t to_fd(char* data, std::size_t size, std::size_t count, void* user) {
    const ssize_t wrote = ::write(*static_cast<int*>(user), data, size * count);
    return wrote < 0 ? 0 : std::size_t(wrote);
  }

  // Sets its options again on the one handle before every request. The handle keeps its connection
  // open between requests, so the TLS handshake is not repeated for each file.
  void get(const std::string& path, curl_write_callback write, void* user) {
    const std::string url = origin_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, user);
    const CURLcode code = curl_easy_perform(curl_);
    // Stays 0 when no response arrived, so the message tells a failed connection from an HTTP
    // error.
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200)
      die("the baseline's GET " + path + ": " + curl_easy_strerror(code) + ", " +
          std::to_string(status));
  }

  std::string origin_;
  std::string bearer_;
  CURL* curl_;
  curl_blob ca_{};
  curl_slist* headers_ = nullptr;
};

// Walks the drive depth first, one request at a time. A folder is created before the call that
// fills it, since download does not create parents. `files` is added to across the recursion, so
// the caller sets it to 0 first.
void baseline_folder(Baseline& curl, const std::string& query, const std::filesystem::path& into,
                     std::size_t& files) {
  const nlohmann::json listed = curl.json("/nodes?" + query);
  for (const nlohmann::json& item : listed["items"]) {
    const std::string id = item["id"];
    const std::filesystem::path path = into / item["name"].get<std::string>();
    if (item["kind"] == "folder") {
      std::filesystem::create_directory(path);
      baseline_folder(curl, "parent_id=" + id, path, files);
    } else {
      curl.download(id, path);
      ++files;
    }
  }
}

// The Baseline is built inside the measured part, so its connection and TLS handshake count in its
// time.
Measured baseline_run(const fake_service::FakeService& service, const std::string& session,
                      std::size_t& files) {
  const std::filesystem::path dir = temporary_folder("velmora-first-download-curl");
  files = 0;
  const Measured measured = measure([&] {
    Baseline curl(service, session);
    // The answer is dropped; the request is made so that the baseline pays for the feed page as
    // well.
    curl.json("/sync/changes?limit=500");
    baseline_folder(curl, "scope=personal", dir, files);
  });
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return measured;
}

// Takes its own copy to sort, leaving the caller's order alone. An even count gives the upper of
// the two middle values: of 4 values, index 2. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = options_of(argc, argv);
  const bool big = options.big;
  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  fill_drive(service, credentials["session"], big);
  std::vector<double> engine_wall, engine_cpu, curl_wall, curl_cpu;
  std::size_t engine_files = 0;
  std::size_t curl_files = 0;
  // With three rounds the engine goes first in rounds 0 and 2 and curl in round 1, so neither side
  // has the first place every time.
  for (int round = 0; round < options.rounds; ++round) {
    const auto engine = [&] {
      const Measured run = engine_run(service, credentials, engine_files);
      engine_wall.push_back(run.wall);
      engine_cpu.push_back(run.cpu);
    };
    const auto curl = [&] {
      const Measured run = baseline_run(service, credentials["session"], curl_files);
      curl_wall.push_back(run.wall);
      curl_cpu.push_back(run.cpu);
    };
    if (options.engine_only) {
      engine();
    } else if (round % 2 == 0) {
      engine();
      curl();
    } else {
      curl();
      engine();
    }
  }
  if (options.engine_only) {
    std::printf("Mirror::start: %zu files, median %.2f s\n", engine_files, median(engine_wall));
    return 0;
  }
  // The times compare only if both sides fetched the same files; the counts are those of the last
  // round.
  if (engine_files != curl_files)
    die("the engine placed " + std::to_string(engine_files) + " files, the baseline " +
        std::to_string(curl_files));
  const double files = double(curl_files);
  std::printf("first download, %s, median of %d rounds (order alternating)\n",
              big ? "one file of 1 GiB"
                  : (std::to_string(curl_files) + " files of 2 KB in " + std::to_string(kFolders) +
                     " folders")
                        .c_str(),
              options.rounds);
  // For the big file, 2 s of wall time prints as 512 MiB/s. For small files, 1.5 s of CPU over
  // 10,000 files prints as 150 us/file.
  const auto line = [&](const char* who, double wall, double cpu) {
    if (big)
      std::printf("  %-22s %8.2f s  %8.1f MiB/s  CPU %.2f s\n", who, wall,
                  double(kBigSize) / (1 << 20) / wall, cpu);
    else
      std::printf("  %-22s %8.2f s  %8.1f files/s  CPU %6.1f us/file\n", who, wall, files / wall,
                  cpu / files * 1e6);
  };
  line("libcurl + fsync:", median(curl_wall), median(curl_cpu));
  line("Mirror::start:", median(engine_wall), median(engine_cpu));
  // Both sides move the same bytes, so the ratio of throughputs is the inverse ratio of times:
  // curl at 2.0 s and the engine at 2.5 s give 0.80.
  if (big) {
    std::printf("  throughput ratio (engine/curl): %.2f  (aim: at least 0.90)\n",
                median(curl_wall) / median(engine_wall));
  } else {
    std::printf("  wall ratio (engine/curl):       %.2f  (aim: at most 1.20)\n",
                median(engine_wall) / median(curl_wall));
    // The file counts are equal by now and cancel out, so the ratio of total CPU times is the
    // ratio per file.
    std::printf("  CPU per file ratio (engine/curl): %.2f  (aim: at most 3.00)\n",
                median(engine_cpu) / median(curl_cpu));
  }
  return 0;
}
