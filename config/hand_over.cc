/*
 * Passes a finished AppContext to the platform builder: its identifier, pages, page scripts and
 * command admission. Both the page source and the pointer given to the admission share ownership
 * of the context, so the caller need not keep it alive for them.
 */
#include "config/context.h"

#include "platform/core/bridge.h"

namespace config {

platform::Admission admission_of(std::shared_ptr<const AppContext> context) {
  // The authority lives as long as the context that holds it.
  const platform::CommandAuthority* authority = &context->authority;
  // The aliasing constructor points at the authority but counts references to the whole context,
  // which is why the raw pointer is taken before the context is moved.
  return platform::admission_of(
      std::shared_ptr<const platform::CommandAuthority>(std::move(context), authority));
}

platform::PageSource page_source_of(std::shared_ptr<const AppContext> context) {
  return
      [context = std::move(context)](std::string_view path) -> std::optional<platform::LocalPage> {
        const std::string_view wanted = path.empty() || path == "/" ? "/index.html" : path;
        auto bytes = context->assets->get(wanted);
        if (!bytes) return std::nullopt;
        const bool html = wanted.ends_with(".html");
        return platform::LocalPage{std::move(*bytes),
                                   html ? "text/html; charset=utf-8" : "application/octet-stream"};
      };
}

void hand_over(std::shared_ptr<const AppContext> context, platform::Builder& builder) {
  std::vector<std::string> scripts;
  if (context->page_scripts)
    scripts.assign(context->page_scripts->begin(), context->page_scripts->end());
  builder.identifier(context->config.identifier)
      .pages(page_source_of(context))
      .page_scripts(std::move(scripts))
      .admission(admission_of(context));
}

}  // namespace config
