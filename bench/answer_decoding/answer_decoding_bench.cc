// Decodes listings of 25,000 to 400,000 items with the strict reader and, in the same run, parses
// each with a plain JSON parse that checks nothing. Prints both times, the time per item and their
// ratio for each size: a reader that stays linear keeps the ratio and the time per item flat as
// the listing grows. Optional argument: the largest size (default 400000). Then does the same for
// one node of 10,000 to 80,000 keys (each key checked against the others for a key given twice),
// alone and as the one node of a feed page.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "sync-core/src/client/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string listing(std::size_t items) {
  std::string body = R"({"items":[)";
  for (std::size_t index = 0; index < items; ++index) {
    const std::string id = std::to_string(index);
    if (index > 0) body += ',';
    body += R"({"id":"n_)" + id + R"(","parent_id":"p_1","kind":"file","name":"report )" + id +
            R"(.pdf","owner_id":"u_me","scope":"personal","size":)" + std::to_string(index * 37) +
            R"(,"mime":"application/pdf","current_version_id":"ver-)" + id +
            R"(","access":"owner","metadata_version":"m_)" + id +
            R"(","content_hash":"sha256:00"})";
  }
  return body + "]}";
}

// One node with `keys` members of its own besides the required ones.
std::string node_of_keys(std::size_t keys) {
  std::string body = R"({"id":"n_1","kind":"file","name":"a.txt","owner_id":"u_me",)"
                     R"("scope":"personal")";
  for (std::size_t key = 0; key < keys; ++key) body += ",\"key " + std::to_string(key) + "\":1";
  return body + "}";
}

template <class Work>
double seconds(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  std::printf("%10s %12s %12s %14s %8s\n", "items", "decode s", "baseline s", "decode us/item",
              "ratio");
  for (std::size_t items = 25000; items <= largest; items *= 2) {
    const std::string body = listing(items);
    std::size_t decoded = 0;
    const double decode = seconds([&] { decoded = sync_core::remote::decode_items(body)->size(); });
    std::size_t parsed = 0;
    const double baseline = seconds([&] { parsed = nlohmann::json::parse(body)["items"].size(); });
    if (decoded != items || parsed != items) return std::fprintf(stderr, "wrong count\n"), 1;
    std::printf("%10zu %12.3f %12.3f %14.2f %8.2f\n", items, decode, baseline,
                decode / double(items) * 1e6, decode / baseline);
  }
  std::printf("\n%10s %12s %12s %14s %8s %12s\n", "keys", "decode s", "baseline s", "decode us/key",
              "ratio", "feed page s");
  for (std::size_t keys = 10000; keys <= 80000; keys *= 2) {
    const std::string body = node_of_keys(keys);
    const std::string page =
        R"({"changed":[)" + body +
        R"(],"gone":[],"look_again":[],"resync":false,"anchor":"a","more":false})";
    bool decoded = false, paged = false;
    const double decode =
        seconds([&] { decoded = sync_core::remote::decode_node(body).has_value(); });
    const double feed = seconds([&] { paged = sync_core::remote::decode_feed(page).has_value(); });
    std::size_t parsed = 0;
    const double baseline = seconds([&] { parsed = nlohmann::json::parse(body).size(); });
    if (!decoded || !paged || parsed != keys + 5) return std::fprintf(stderr, "wrong node\n"), 1;
    std::printf("%10zu %12.3f %12.3f %14.3f %8.2f %12.3f\n", keys, decode, baseline,
                decode / double(keys) * 1e6, decode / baseline, feed);
  }
  return 0;
}
