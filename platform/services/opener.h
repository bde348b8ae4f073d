// opener: hands addresses and folders to the system's default handler, serves the page command
// "plugin:opener|open_url" within the opener's address scope, and carries the default click rule
// that sends new-tab clicks on web, mail and phone links to the default handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/app.h"

namespace platform {

// Opens things with the system's default handler, without waiting for the handler and never
// through a shell. Main thread or any thread; the call returns once the handler is launched.
class Opener {
 public:
  virtual ~Opener() = default;
  // Errors: no handler for the address, or it could not be launched, as a readable text.
  virtual Status<> open_url(std::string_view url) = 0;
  virtual Status<> open_path(const std::filesystem::path& path) = 0;
};

// Whether an address lies in the opener's scope (CommandAuthority::opener_allows in the app).
using UrlScope = std::function<bool(std::string_view url)>;

// The open_url command: arguments {"url": text}. The address must parse and its serialised form
// must be in `scope`; that serialised form, not the page's text, is handed to `opener`. A "with"
// member naming a program is refused, because a page must not choose what runs on this computer.
// Answers null once the address is handed to `opener`; errors are texts for the page.
Answer open_url_command(Opener& opener, const UrlScope& scope, std::string_view args_json);

// A click on a link, as the page sees it.
struct LinkClick {
  std::string url;  // the link's absolute address
  int button = 0;   // 0: primary
  bool alt = false;
  bool meta = false;
  bool ctrl = false;
  bool shift = false;
  bool new_tab_target = false;  // target="_blank"
  bool default_prevented = false;
};

// The default click rule: the primary button without Alt or Meta, on an http, https, mailto or tel
// link, with a new-tab target or Ctrl or Shift held, and not already handled.
bool click_opens_outside(const LinkClick& click);

// The page script of the click rule (the same rule as click_opens_outside), calling open_url
// through the page API.
std::string click_rule_script();

class OpenerPlugin final : public Plugin {
 public:
  // `default_click_rule`: add click_rule_script to every page.
  OpenerPlugin(std::shared_ptr<Opener> opener, UrlScope scope, bool default_click_rule = true)
      : opener_(std::move(opener)), scope_(std::move(scope)), click_rule_(default_click_rule) {}
  std::string name() const override { return "opener"; }
  std::vector<std::pair<std::string, CommandHandler>> commands() override;
  std::optional<std::string> page_script() const override;

 private:
  std::shared_ptr<Opener> opener_;
  UrlScope scope_;
  bool click_rule_;
};

// Adds the plug-in to `builder`, with `opener` as managed state (app.state<Opener>()).
void add_opener(Builder& builder, std::shared_ptr<Opener> opener, UrlScope scope);

}  // namespace platform
