// Sends 1 GiB to the fake service twice: through Http::upload_new (tus in 8 MiB chunks) and, as
// the baseline, as one libcurl PATCH of the whole content to a tus upload created the same way.
// Each way runs three times, the first of each round alternating; prints the medians of both
// throughputs (and the fastest runs) and the ratio of the medians.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "bench/generated.h"
#include "sync-core/src/client/http.h"
#include "testing/fake_service/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_content::fill;
using bench_content::Generated;
using sync_core::remote::Destination;

// The shift is done in 64 bits; both ways send exactly these 2^30 bytes.
constexpr std::uint64_t kSize = std::uint64_t(1) << 30;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times one upload through the client. The clock starts after the client and its content exist, so
// building them is not counted. A failed upload ends the program, so no partial time reaches the
// medians.
double client_run(const fake_service::FakeService& service, const std::string& session, int round) {
  auto http = sync_core::remote::Http::create(service.origin() + "/files", session, "velmora-bench",
                                              {service.ca_pem()});
  Generated content(kSize);
  sync_core::remote::Resume resume;
  const Clock::time_point start = Clock::now();
  auto item =
      (*http)->upload_new(Destination{Destination::Mine{}},
                          "client " + std::to_string(round) + ".bin", content, kSize, resume);
  const double elapsed = seconds_since(start);
  if (!item) {
    std::fprintf(stderr, "the client's upload failed: %s\n", item.error().text().c_str());
    std::exit(1);
  }
  return elapsed;
}

// The offset of the next byte to send; each curl_run starts a fresh one at 0.
struct Feed {
  std::uint64_t position = 0;
};

// libcurl's read callback: generates the next stretch of content straight into libcurl's buffer.
// The last stretch is cut to what remains: with 4,096 bytes left and room for 65,536 it returns
// 4,096, and a further call returns 0, which libcurl takes as the end of the body.
std::size_t feed(char* into, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<Feed*>(user);
  const std::size_t bytes = std::min<std::uint64_t>(size * count, kSize - state.position);
  fill(into, state.position, bytes);
  state.position += bytes;
  return bytes;
}

// Claims the whole response body as handled. A smaller count would make libcurl abort the
// transfer, and with no callback the body would land in the printed results.
std::size_t ignore(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Times one PATCH that carries the whole content. The upload is first created by a separate
// request outside the timed part, and its location header gives the address to send to.
double curl_run(const fake_service::FakeService& service, const std::string& session, int round) {
  const std::string bearer = "Bearer " + session;
  const fake_service::Reply created = service.request(
      "POST", "/files/api/v1/uploads?scope=personal", "",
      {{"authorization", bearer},
       {"tus-resumable", "1.0.0"},
       {"upload-length", std::to_string(kSize)},
       {"upload-metadata",
        "filename " + base::base64::encode("curl " + std::to_string(round) + ".bin")}});
  if (created.status != 201) {
    std::fprintf(stderr, "creating the baseline's upload failed: %ld\n", created.status);
    std::exit(1);
  }
  CURL* curl = curl_easy_init();
  // CURL_BLOB_COPY has libcurl keep its own copy of the certificate; the cast only satisfies the
  // struct's non-const pointer.
  curl_blob ca{const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_COPY};
  curl_slist* headers = nullptr;
  // "Expect:" without a value removes that header, so libcurl does not pause for a 100 Continue
  // before sending the body.
  for (const std::string& header :
       {"authorization: " + bearer, std::string("tus-resumable: 1.0.0"),
        std::string("upload-offset: 0"),
        std::string("content-type: application/offset+octet-stream"), std::string("Expect:")})
    headers = curl_slist_append(headers, header.c_str());
  Feed state;
  const std::string url = service.origin() + created.headers.at("location");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Replaces only the method name: CURLOPT_UPLOAD still makes libcurl send a body from the read
  // callback, but would use PUT by itself.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(kSize));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed);
  curl_easy_setopt(curl, CURLOPT_READDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const Clock::time_point start = Clock::now();
  const CURLcode code = curl_easy_perform(curl);
  const double elapsed = seconds_since(start);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // An HTTP error still yields CURLE_OK here, so the status is checked too; 204 is the answer to
  // an accepted tus PATCH.
  if (code != CURLE_OK || status != 204) {
    std::fprintf(stderr, "the baseline's upload failed: %s, %ld\n", curl_easy_strerror(code),
                 status);
    std::exit(1);
  }
  return elapsed;
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; for three runs it
// takes index 1, and for an even count the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const fake_service::FakeService service = fake_service::FakeService::start();
  const std::string session = service.session()["session"];
  const double mib = double(kSize) / (1 << 20);
  // The way that runs second in a round meets the page cache and disk write-back the first left
  // behind, so the order changes every round.
  std::vector<double> baseline, client;
  for (int round = 0; round < kRounds; ++round) {
    // Rounds 0 and 2 run the client first, round 1 runs curl first.
    if (round % 2 == 0) client.push_back(client_run(service, session, round));
    baseline.push_back(curl_run(service, session, round));
    if (round % 2 != 0) client.push_back(client_run(service, session, round));
  }
  const double baseline_median = median(baseline);
  const double client_median = median(client);
  // These are seconds, so the smallest is the fastest run.
  const double baseline_best = *std::min_element(baseline.begin(), baseline.end());
  const double client_best = *std::min_element(client.begin(), client.end());
  std::printf("1 GiB upload to the fake service, medians of %d runs\n", kRounds);
  std::printf("  one libcurl PATCH:     %8.1f MiB/s (%.2f s; fastest %.1f MiB/s)\n",
              mib / baseline_median, baseline_median, mib / baseline_best);
  std::printf("  Http::upload_new:      %8.1f MiB/s (%.2f s; fastest %.1f MiB/s)\n",
              mib / client_median, client_median, mib / client_best);
  // Both ways send the same size, so the throughput ratio is the inverse of the time ratio: 4 s
  // for curl against 5 s for the client gives 0.80.
  std::printf("  ratio (client/curl):   %8.2f  (aim: at least 0.80)\n",
              baseline_median / client_median);
  return 0;
}
