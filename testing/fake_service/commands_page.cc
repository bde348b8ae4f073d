/*
 * Builds a self-running test page as one string: a constant script inside a small HTML shell. The
 * script's `groups` table drives everything. On load each entry becomes a section with a button
 * and one row per step, and a run walks the same array, so step and row are matched by index
 * alone. Steps run one after another, because arguments may be computed from `ctx`, the object in
 * which earlier steps left ids. All groups share that `ctx`, so what one group made stays usable
 * in the next. A step that fails is recorded in its row, and the run goes on.
 */
#include "testing/fake_service/commands_page.h"

namespace fake_service {
namespace {

// Each group lists its steps in the order they run: [command, arguments, keep]. The arguments are
// an object or a function of what earlier steps kept (it may wait for a call of its own); keep
// stores what a later step needs from the answer. Steps of a group may call one command twice.
constexpr std::string_view kScript = R"js(
const api = window.__TESSEL__;
const invoke = (key, args) => api && typeof api.invoke === "function"
    ? api.invoke(key, args) : Promise.reject("This page needs the Velmora desktop app.");
const handler = () => api && typeof api.transformCallback === "function" ? api.transformCallback(() => {}) : 0;
const pixels = [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255];
const png = Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="),
                       (c) => c.charCodeAt(0));
const first = (answer) => Array.isArray(answer) ? answer[0] : answer;
const image = async (ctx) => ctx.image ?? (ctx.image = await invoke("plugin:image|new", {rgba: pixels, width: 2, height: 2}));
const menuRef = (ctx) => ctx.menu === undefined ? null : [ctx.menu, "Menu"];
const main = {label: "main"};
const item = (ctx) => ({rid: ctx.item, kind: "MenuItem"});
const check = (ctx) => ({rid: ctx.check, kind: "Check"});
const menu = (ctx) => ({rid: ctx.menu, kind: "Menu"});
const tray = (ctx) => ({rid: ctx.tray});

const groups = {
  app: [
    ["bundle_type"], ["identifier"], ["name"], ["supports_multiple_windows"], ["tessel_version"], ["version"],
    ["register_listener", () => ({event: "back-button", handler: handler()})],
    ["remove_listener", {event: "back-button", channelId: 0}],
  ],
  event: [
    ["listen", () => ({event: "velmora-test", target: {kind: "Any"}, handler: handler()}),
     (ctx, id) => { ctx.eventId = id; }],
    ["emit", {event: "velmora-test", payload: {from: "the commands page"}}],
    ["emit_to", {target: {kind: "WebviewWindow", label: "main"}, event: "velmora-test", payload: {to: "main"}}],
    ["unlisten", (ctx) => ({event: "velmora-test", eventId: ctx.eventId ?? 0})],
  ],
  image: [
    ["new", {rgba: pixels, width: 2, height: 2}, (ctx, rid) => { ctx.image = rid; }],
    ["from_bytes", {bytes: png}],
    ["from_path", {path: "/etc/hostname"}],
    ["rgba", (ctx) => ({rid: ctx.image})],
    ["size", (ctx) => ({rid: ctx.image})],
  ],
  menu: [
    ["new", () => ({kind: "Menu", options: {id: "page-menu", items: []}, handler: handler()}),
     (ctx, answer) => { ctx.menu = first(answer); }],
    ["new", () => ({kind: "MenuItem", options: {id: "page-item", text: "Item", enabled: true}, handler: handler()}),
     (ctx, answer) => { ctx.item = first(answer); }],
    ["new", () => ({kind: "Check", options: {id: "page-check", text: "Check", checked: false}, handler: handler()}),
     (ctx, answer) => { ctx.check = first(answer); }],
    ["append", (ctx) => ({...menu(ctx), items: [[ctx.item, "MenuItem"]]})],
    ["prepend", (ctx) => ({...menu(ctx), items: [[ctx.check, "Check"]]})],
    ["insert", (ctx) => ({...menu(ctx), items: [{id: "page-inserted", text: "Inserted"}], position: 1})],
    ["items", menu],
    ["get", (ctx) => ({...menu(ctx), id: "page-item"})],
    ["text", item],
    ["set_text", (ctx) => ({...item(ctx), text: "Item, renamed"})],
    ["is_enabled", item],
    ["set_enabled", (ctx) => ({...item(ctx), enabled: false})],
    ["set_accelerator", (ctx) => ({...item(ctx), accelerator: "CmdOrCtrl+K"})],
    ["is_checked", check],
    ["set_checked", (ctx) => ({...check(ctx), checked: true})],
    ["set_icon", async (ctx) => ({rid: ctx.item, kind: "Icon", icon: await image(ctx)})],
    ["remove", (ctx) => ({...menu(ctx), item: [ctx.check, "Check"]})],
    ["remove_at", (ctx) => ({...menu(ctx), position: 0})],
    ["popup", (ctx) => ({...menu(ctx), window: "main", at: null})],
    ["create_default"],
    ["set_as_app_menu", (ctx) => ({rid: ctx.menu})],
    ["set_as_window_menu", (ctx) => ({rid: ctx.menu, window: "main"})],
    ["set_as_windows_menu_for_nsapp", (ctx) => ({rid: ctx.menu})],
    ["set_as_help_menu_for_nsapp", (ctx) => ({rid: ctx.menu})],
  ],
  notification: [
    ["is_permission_granted"], ["request_permission"], ["permission_state"], ["check_permissions"],
    ["register_action_types", {types: [{id: "page-mail", actions: [{id: "open", title: "Open"}]}]}],
    ["register_listener", () => ({event: "actionPerformed", handler: handler()})],
    ["notify", {options: {title: "Notified by the commands page", body: "notify"}}],
    ["show", {id: 9001, title: "Shown by the commands page", body: "show", actionTypeId: "page-mail"}],
    ["batch", {notifications: [{id: 9002, title: "Batch one"}, {id: 9003, title: "Batch two"}]}],
    ["get_active"],
    ["get_pending"],
    ["cancel", {notifications: [9001]}],
    ["remove_active", {notifications: [{id: 9002}, {id: 9003}]}],
    ["get_active"],
    ["create_channel", {id: "page-channel", name: "Commands page"}],
    ["list_channels"],
    ["delete_channel", {id: "page-channel"}],
    ["remove_listener", {event: "actionPerformed", channelId: 0}],
  ],
  opener: [
    ["open_url", () => ({url: location.origin + "/docs/opened-by-the-commands-page"})],
  ],
  path: [
    ["basename", {path: "/home/ada/report.pdf", ext: ".pdf"}],
    ["dirname", {path: "/home/ada/report.pdf"}],
    ["extname", {path: "/home/ada/report.pdf"}],
    ["is_absolute", {path: "report.pdf"}],
    ["join", {paths: ["/home/ada", "Documents", "report.pdf"]}],
    ["normalize", {path: "/home/ada/../bob/./notes.txt"}],
    ["resolve", {paths: ["/tmp", "a", "..", "b"]}],
    ["resolve_directory", {directory: 14, path: "commands-page"}],
  ],
  resources: [
    ["close", async (ctx) => ({rid: await image(ctx)}), (ctx) => { delete ctx.image; }],
  ],
  tray: [
    ["new", async (ctx) => ({options: {id: "page-tray", tooltip: "Commands page", icon: await image(ctx),
                                       menu: menuRef(ctx)}, handler: handler()}),
     (ctx, answer) => { ctx.tray = first(answer); }],
    ["get_by_id", {id: "page-tray"}],
    ["set_icon", async (ctx) => ({...tray(ctx), icon: await image(ctx)})],
    ["set_icon_as_template", (ctx) => ({...tray(ctx), asTemplate: false})],
    ["set_icon_with_as_template", async (ctx) => ({...tray(ctx), icon: await image(ctx), asTemplate: false})],
    ["set_menu", (ctx) => ({...tray(ctx), menu: menuRef(ctx)})],
    ["set_show_menu_on_left_click", (ctx) => ({...tray(ctx), onLeft: true})],
    ["set_temp_dir_path", (ctx) => ({...tray(ctx), path: null})],
    ["set_title", (ctx) => ({...tray(ctx), title: "Velmora"})],
    ["set_tooltip", (ctx) => ({...tray(ctx), tooltip: "Commands page, renamed"})],
    ["set_visible", (ctx) => ({...tray(ctx), visible: true})],
    ["remove_by_id", {id: "page-tray"}],
  ],
  webview: [
    ["get_all_webviews"], ["webview_position", main], ["webview_size", main],
    ["internal_toggle_devtools"], ["internal_toggle_devtools"],
  ],
  window: [
    ["get_all_windows"], ["title", main], ["theme", main], ["scale_factor", main],
    ["inner_position", main], ["outer_position", main], ["inner_size", main], ["outer_size", main],
    ["cursor_position", main], ["available_monitors", main], ["current_monitor", main],
    ["primary_monitor", main], ["monitor_from_point", {...main, x: 10, y: 10}],
    ["is_always_on_top", main], ["is_closable", main], ["is_decorated", main], ["is_enabled", main],
    ["is_focused", main], ["is_fullscreen", main], ["is_maximizable", main], ["is_maximized", main],
    ["is_minimizable", main], ["is_minimized", main], ["is_resizable", main], ["is_visible", main],
    ["internal_toggle_maximize", main], ["internal_toggle_maximize", main],
    ["set_badge_count", {...main, value: 3}],
    ["request_user_attention", {...main, value: {type: "Critical"}}],
    ["start_dragging", main],
    ["activity_name", main], ["scene_identifier", main],
  ],
};

const keyOf = (group, step) => "plugin:" + group + "|" + step[0];
window.frameworkCommands = [...new Set(Object.entries(groups).flatMap(
    ([group, steps]) => steps.map((step) => keyOf(group, step))))].sort();
window.frameworkResults = {};
const ctx = {};
const text = (value) => value === undefined ? "(nothing)" : JSON.stringify(value);

function row(cells) {
  const tr = document.createElement("tr");
  for (const cell of cells) {
    const td = document.createElement("td");
    td.textContent = cell;
    tr.append(td);
  }
  return tr;
}

async function runStep(group, step, tr) {
  const [, args, keep] = step;
  const result = {key: keyOf(group, step)};
  try {
    const given = typeof args === "function" ? await args(ctx) : (args || {});
    tr.cells[1].textContent = text(given);
    result.answer = await invoke(result.key, given);
    result.ok = true;
    if (keep) keep(ctx, result.answer);
  } catch (error) {
    result.ok = false;
    result.error = String(error);
  }
  tr.cells[2].textContent = result.ok ? text(result.answer) : "Error: " + result.error;
  tr.dataset.state = result.ok ? "ok" : "error";
  return result;
}

async function runGroup(group) {
  const section = document.getElementById("group-" + group);
  section.dataset.state = "running";
  const results = [];
  const rows = section.querySelectorAll("tbody tr");
  for (const [index, step] of groups[group].entries()) results.push(await runStep(group, step, rows[index]));
  window.frameworkResults[group] = results;
  section.dataset.state = "done";
}

async function runGroups(names) {
  for (const name of names) await runGroup(name);
}

const container = document.getElementById("groups");
for (const [group, steps] of Object.entries(groups)) {
  const section = document.createElement("section");
  section.id = "group-" + group;
  const heading = document.createElement("h2");
  heading.textContent = group + " (" + new Set(steps.map((step) => step[0])).size + " commands)";
  const button = document.createElement("button");
  button.id = "run-" + group;
  button.type = "button";
  button.textContent = "Run " + group;
  button.addEventListener("click", () => runGroup(group));
  const table = document.createElement("table");
  table.append(row(["Command", "Arguments", "Answer"]));
  const body = document.createElement("tbody");
  for (const step of steps) body.append(row([keyOf(group, step), "", ""]));
  table.append(body);
  section.append(heading, button, table);
  container.append(section);
}
document.getElementById("run-all").addEventListener("click", () => runGroups(Object.keys(groups)));

const asked = new URLSearchParams(location.search).get("run");
if (asked) {
  const names = asked === "all" ? Object.keys(groups) : asked.split(",").filter((name) => name in groups);
  runGroups(names).then(() => { document.title = "Velmora · commands done"; });
}
)js";

}  // namespace

// Puts the page together around the script. The shell has to hold the element "groups" and the
// button "run-all" ahead of the script, because the script looks both up as soon as the browser
// reaches it. Headings count distinct commands while the table shows steps: "webview" has five
// rows but is headed "4 commands", since one command is listed twice. In `?run=`, names that are
// not in `groups` are dropped, and the title still changes once the remaining ones have run.
std::string commands_page(std::string_view style) {
  // The caller's `style` goes in unescaped and ahead of the page's own rules, so at equal
  // specificity the rules here win. The row colours depend on `data-state`, which runStep sets to
  // "ok" or "error". The script text also goes in unescaped, so it must not contain a closing
  // script tag, which would end the element early, nor the raw string's own end mark. Both views
  // are turned into std::string because they are joined with `+`.
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\">"
                     "<title>Velmora · framework commands</title>") +
         std::string(style) + R"(<style>
  main { max-width: none; }
  table { border-collapse: collapse; width: 100%; margin-top: 10px; font-size: 13px; }
  td { border-top: 1px solid #e3e6ef; padding: 3px 6px; vertical-align: top; word-break: break-all; }
  tr[data-state="ok"] td:last-child { color: #17603a; }
  tr[data-state="error"] td:last-child { color: #a3241b; }
</style></head><body>
<header><h1>Velmora</h1><span>Framework commands</span><a href="/" style="color: white">Inbox</a></header>
<main>
<section><p>Each button calls every command of its group through the desktop app and shows the answer
or the error. <code>?run=window,notification</code> or <code>?run=all</code> runs groups as the page
opens.</p><button id="run-all" type="button">Run every group</button></section>
<div id="groups"></div>
</main>
<script>)" +
         std::string(kScript) + "</script></body></html>";
}

}  // namespace fake_service
