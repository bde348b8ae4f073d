// report: what both start-up programs of the benchmark share — the page they show and the report
// their measuring parent reads.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace startup_bench {

inline constexpr char kPage[] =
    "<!doctype html><html><head><title>Velmora</title></head><body>"
    "<h1>Velmora</h1><p>A page of text for the start-up measurement.</p></body></html>";
inline constexpr auto kIdle = std::chrono::seconds(3);

// Proportional set size, in KiB, of this process and all its descendants.
long tree_pss_kib();

// Call when the page's load has finished: writes "loaded" on standard output at once, and the
// KiB of the process tree after kIdle; then calls `quit`.
void loaded(std::function<void()> quit);

// Serves kPage for any address of a registered scheme.
void serve_page(WebKitURISchemeRequest* request, gpointer unused);

}  // namespace startup_bench
