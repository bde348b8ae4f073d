// commands_page: the web app's page at "/framework" that calls every framework command the desktop
// application's grants admit, group by group, and shows each answer or error. A button runs a
// group, another all of them; "?run=window,notification" (or "?run=all") runs groups as the page
// opens, and the title becomes "Velmora · commands done" when they have ended. The page keeps what
// it saw in `window.frameworkResults` ({group: [{key, ok, answer or error}...]}) and lists the
// commands it calls in `window.frameworkCommands`, for GUI tests.
#pragma once

#include <string>
#include <string_view>

namespace fake_service {

// The whole page, styled with `style` (a <style> element).
std::string commands_page(std::string_view style);

}  // namespace fake_service
