// Drive as the program assembles it. Until Drive joins the application this is its inert form:
// nothing is listed, no answer is recognised and the Drive page commands answer that Drive is not
// available.
#include "src/drive_seam.h"

namespace velmora {

DrivePart drive_part() {
  DrivePart part;
  part.manage_status = [](platform::Builder&) {};
  part.commands = [](platform::AppHandle&, const platform::PageCall& call) -> platform::Answer {
    return std::unexpected("Command " + call.key + " not found");
  };
  part.is_answer = [](const base::Url&) { return false; };
  part.answer = [](platform::AppHandle&, const base::Url&) {};
  part.workspaces = [](const std::filesystem::path&) { return std::size_t{0}; };
  part.start_all = [](platform::AppHandle&, const std::filesystem::path&) {};
  part.tray = [](platform::AppHandle&) -> platform::Status<> { return {}; };
  return part;
}

}  // namespace velmora
