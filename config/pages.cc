/*
 * Looks up pages held Brotli-compressed in the program and unpacks the matching one on each call
 * to get. Paths have to match exactly, so "/" finds nothing here; page_source_of turns it into
 * "/index.html" first.
 */
#include <brotli/decode.h>

#include "config/context.h"

namespace config::embedded {
extern const std::string_view kIndexHtml;
}  // namespace config::embedded

namespace config {

std::optional<std::string> EmbeddedPageTable::get(std::string_view path) const {
  for (const Entry& page : pages_) {
    if (page.path != path) continue;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::size_t available_in = page.stored.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(page.stored.data());
    // Set this way only to enter the loop. Each pass unpacks up to 16384 bytes, so a page of 40000
    // takes at least three, and state and next_in carry the position between passes.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t chunk[16384];
      std::size_t available_out = sizeof chunk;
      std::uint8_t* next_out = chunk;
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Input that ends too early or is damaged stops the loop with another result, and the partial
    // text is dropped.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedPageTable::list() const {
  std::vector<std::string> paths;
  for (const Entry& page : pages_) paths.emplace_back(page.path);
  return paths;
}

EmbeddedPageTable embedded_pages() {
  return EmbeddedPageTable({{"/index.html", embedded::kIndexHtml}});
}

}  // namespace config
