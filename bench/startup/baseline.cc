// The baseline of the start-up benchmark: a minimal GTK + WebKitGTK program, one window and one
// web view showing the benchmark's page from a scheme handler, linked against nothing else.
//
//   bench_startup_baseline [URL CERT]   shows URL instead, trusting the certificate in the file
//                                       CERT for "localhost" (the fake service's web app)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench/startup/report.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tessel", startup_bench::serve_page, nullptr,
                                         nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       startup_bench::loaded([] { gtk_main_quit(); });
                   }),
                   nullptr);
  const char* address = "tessel://localhost/index.html";
  if (argc >= 3) {
    address = argv[1];
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], nullptr);
    if (certificate == nullptr) return 2;
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    g_object_unref(certificate);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
