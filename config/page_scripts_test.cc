// Runs the page scripts under node with a stand-in page bridge, to check the members they add.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "config/context.h"

namespace config {
namespace {

// Writes the script to a temporary file, runs node on it and returns what it prints to standard
// output. A failed mkstemp comes back as text and a pipe that can't be opened as an empty string,
// so either one shows up as a mismatch in the caller's expectation.
std::string run_node(const std::string& script) {
  char path[] = "/tmp/velmora-page-scripts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(path) << script;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("node " + std::string(path)).c_str(), "r"),
                                             ::pclose);
  std::string output;
  char chunk[4096];
  for (std::size_t got; pipe && (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    output.append(chunk, got);
  }
  // Closing the pipe waits for node to exit, so the file is removed only after the run.
  pipe.reset();
  ::unlink(path);
  return output;
}

TEST(PageScripts, AddTheFrameworkAndPluginMembersOverTheBridge) {
  std::string script =
      "const calls = [];\n"
      "globalThis.window = {};\n"
      "const invoke = (command, args) => {\n"
      "  calls.push(command + ' ' + JSON.stringify(args)); return Promise.resolve(null); };\n"
      "Object.defineProperty(window, '__TESSEL__', {value: {invoke, core: "
      "Object.freeze({invoke})}});\n";
  for (const std::string_view page_script : page_scripts()) script += std::string(page_script);
  script += "const api = window.__TESSEL__;\n"
            "api.opener.openUrl({url: 'mailto:a@b.example'});\n"
            "api.window.setBadgeCount({count: 2});\n"
            "api.app.version();\n"
            "api.opener = null;\n";
  script += std::string(page_scripts()[4]);  // a second opener script leaves the member alone
  script += "console.log(Object.keys(api).filter((k) => !k.startsWith('__')).sort().join(','));\n"
            "console.log(calls.join('\\n'));\n"
            "console.log(typeof api.opener.openUrl);\n";
  EXPECT_EQ(
      run_node(script),
      "app,autostart,core,deepLink,dpi,event,image,invoke,menu,mocks,notification,opener,path,"
      "tray,updater,webview,webviewWindow,window,windowState\n"
      "plugin:opener|open_url {\"url\":\"mailto:a@b.example\"}\n"
      "plugin:window|set_badge_count {\"count\":2}\n"
      "plugin:app|version {}\n"
      "function\n");
}

TEST(PageScripts, PluginScriptsDoNothingWithoutThePageApi) {
  std::string script = "globalThis.window = {};\n";
  const std::vector<std::string_view> scripts = page_scripts();
  // Starting at 1 leaves out the framework script, so window.__TESSEL__ doesn't exist and each
  // plug-in script has to return early.
  for (std::size_t i = 1; i < scripts.size(); ++i) script += std::string(scripts[i]);
  script += "console.log(JSON.stringify(window));\n";
  EXPECT_EQ(run_node(script), "{}\n");
}

}  // namespace
}  // namespace config
