/*
 * Stores the parts of the application: each setter moves its argument into a member and returns
 * the same builder, so calls chain. Plug-ins accumulate in call order, while every other setter
 * here replaces what an earlier call stored.
 */
#include "platform/core/builder.h"

namespace platform {

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::admission(Admission admission) {
  admission_ = std::move(admission);
  return *this;
}
Builder& Builder::identifier(std::string identifier) {
  identifier_ = std::move(identifier);
  return *this;
}
Builder& Builder::data_folder(std::filesystem::path folder) {
  data_folder_ = std::move(folder);
  return *this;
}
Builder& Builder::pages(PageSource source) {
  pages_ = std::move(source);
  return *this;
}
Builder& Builder::page_scripts(std::vector<std::string> scripts) {
  page_scripts_ = std::move(scripts);
  return *this;
}
// Replaces the default list instead of adding to it: a caller passing {"sms"} loses "mailto" and
// "tel" unless it repeats them.
Builder& Builder::external_schemes(std::vector<std::string> schemes) {
  external_schemes_ = std::move(schemes);
  return *this;
}

}  // namespace platform
