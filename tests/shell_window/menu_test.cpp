// The window in this process, its module loaded as the program loads it: a chosen item of the
// window's menu goes to the shell's menu handler, whose event reaches the page live.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell_window/window_app.hpp"

namespace vexora_studio::window {
namespace {

using nlohmann::json;

TEST(WindowMenuTest, AChosenItemReachesTheMenuHandlerAndItsEventThePage) {
  ProbePipes probe;
  json zoom_in, zoomed, reset, unknown, closed;
  auto drive = [&] {
    for (auto l = probe.line(); l && !l->contains("probe"); l = probe.line()) {
    }
    auto zoom = [&] {
      return probe.request({{"script", "return document.documentElement.style.zoom;"}});
    };
    zoom_in = probe.request({{"menu", "zoom_in"}});
    for (int i = 0; i < 100 && (zoomed = zoom()).value("result", json()) != "1.1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    probe.request({{"menu", "zoom_reset"}});
    for (int i = 0; i < 100 && (reset = zoom()).value("result", json()) != "1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    unknown = probe.request({{"menu", "zoom_out"}});
    closed = probe.request({{"close", true}});
  };
  const int code = run_window_app(probe, drive, [](desktop::AppHandle& app) {
    app.set_app_menu(desktop::Menu{{{"zoom_in", "Zoom In"}, {"zoom_reset", "Actual Size"}}});
    return std::expected<void, std::string>();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(zoom_in.value("result", json("none")), json(nullptr)) << zoom_in.dump();
  EXPECT_EQ(zoomed.value("result", json()), "1.1") << zoomed.dump();
  EXPECT_EQ(reset.value("result", json()), "1") << reset.dump();
  // The menu has no such item.
  EXPECT_EQ(unknown.value("error", ""), "no menu item zoom_out");
  EXPECT_EQ(closed.value("result", json("none")), json(nullptr));
}

TEST(WindowMenuTest, AContextMenuFromThePageShowsItsItemsAndTheChosenOneIsAMenuEvent) {
  ProbePipes probe;
  // No menu bar: the context menu's items alone can be chosen. One popup at a position, then
  // one at the pointer that takes its place.
  const std::string popup_script = R"(
    const invoke = window.__VEXORA__.invoke;
    window.chosenItems = [];
    window.__VEXORA__.listen((name, payload) => {
      if (name === "menu://event") window.chosenItems.push(payload.id);
    });
    const item = async (id, text) =>
        (await invoke("plugin:menu|new", {kind: "MenuItem", options: {id, text}}))[0];
    const menu = async (ids) => (await invoke("plugin:menu|new", {kind: "Menu",
        options: {items: await Promise.all(ids.map(async (id) => [await item(id, id)]))}}))[0];
    const first = await menu(["zoom_out"]);
    await invoke("plugin:menu|popup", {rid: first, at: {Logical: {x: 40, y: 30}}});
    const second = await menu(["zoom_in", "zoom_reset"]);
    const image = await invoke("plugin:image|new",
                               {rgba: new Array(32 * 32 * 4).fill(200), width: 32, height: 32});
    const [copy] = await invoke("plugin:menu|new",
                                {kind: "Icon", options: {id: "copy", text: "Copy", icon: image}});
    await invoke("plugin:menu|append", {rid: second, items: [[copy]]});
    return await invoke("plugin:menu|popup", {rid: second});)";
  json shown, on_screen, replaced, zoom_in, after, zoomed, chosen, closed;
  auto drive = [&] {
    for (auto l = probe.line(); l && !l->contains("probe"); l = probe.line()) {
    }
    shown = probe.request({{"script", popup_script}});
    on_screen = probe.request({{"inspect", true}});
    replaced = probe.request({{"menu", "zoom_out"}});
    zoom_in = probe.request({{"menu", "zoom_in"}});
    after = probe.request({{"inspect", true}});
    for (int i = 0; i < 100; ++i) {
      zoomed = probe.request({{"script", "return document.documentElement.style.zoom;"}});
      if (zoomed.value("result", json()) == "1.1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 100; ++i) {
      chosen = probe.request({{"script", "return window.chosenItems;"}});
      if (!chosen.value("result", json::array()).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    closed = probe.request({{"close", true}});
  };
  EXPECT_EQ(run_window_app(probe, drive), 0);
  EXPECT_EQ(shown.value("result", json("none")), json(nullptr)) << shown.dump();
  // The icon item's image at the menus' icon size, before its text.
  EXPECT_EQ(on_screen["result"]["popup"], json({"zoom_in", "zoom_reset", {"Copy", 16, 16}}))
      << on_screen.dump();
  EXPECT_EQ(replaced.value("error", ""), "no menu item zoom_out");
  // Chosen, the item closes its menu, as a click does.
  EXPECT_EQ(after["result"]["popup"], json(nullptr)) << after.dump();
  EXPECT_EQ(zoom_in.value("result", json("none")), json(nullptr)) << zoom_in.dump();
  EXPECT_EQ(zoomed.value("result", json()), "1.1") << zoomed.dump();
  // The page hears which of its items was chosen, once.
  EXPECT_EQ(chosen.value("result", json()), json({"zoom_in"})) << chosen.dump();
  EXPECT_EQ(closed.value("result", json("none")), json(nullptr));
}

// Keeps the window's main loop busy while it lives, as a loaded machine's events keep it: work more
// urgent than idle work is ready at every turn, so what waits for idle time (GTK's own upkeep)
// waits until it ends. The page and the probe are heard all the while.
class BusyMainLoop {
 public:
  BusyMainLoop() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE - 10,
        +[](gpointer data) -> gboolean {
          if (static_cast<std::atomic<bool>*>(data)->load()) return G_SOURCE_REMOVE;
          g_usleep(500);
          return G_SOURCE_CONTINUE;
        },
        ended_, [](gpointer data) { delete static_cast<std::atomic<bool>*>(data); });
  }
  ~BusyMainLoop() { ended_->store(true); }
  BusyMainLoop(const BusyMainLoop&) = delete;
  BusyMainLoop& operator=(const BusyMainLoop&) = delete;

 private:
  std::atomic<bool>* ended_ = new std::atomic<bool>(false);
};

// The page's menus: a menu bar with a submenu, and later a context menu that shares an item.
constexpr const char* kMenuPage = R"JS(
  const invoke = window.__VEXORA__.invoke;
  window.chosen = [];
  window.__VEXORA__.listen((name, payload) => {
    if (name === "menu://event") window.chosen.push(payload.id);
  });
  const item = async (kind, options) => (await invoke("plugin:menu|new", {kind, options}))[0];
  const save = await item("MenuItem", {id: "save", text: "Save", accelerator: "CmdOrCtrl+S"});
  const wrap = await item("Check", {id: "wrap", text: "Wrap", checked: false});
  const file = await item("Submenu", {id: "file", text: "File", items: [[save], [wrap]]});
  const bar = await item("Menu", {items: [[file]]});
  await invoke("plugin:menu|set_as_app_menu", {rid: bar});
  window.menus = {item, save, wrap, file, bar};
  return null;)JS";

constexpr const char* kMenuChanges = R"JS(
  const invoke = window.__VEXORA__.invoke;
  const {item, save, wrap, file} = window.menus;
  await invoke("plugin:menu|set_text", {rid: save, text: "Save All"});
  await invoke("plugin:menu|set_accelerator", {rid: save, accelerator: "ctrl+shift+k"});
  await invoke("plugin:menu|set_checked", {rid: wrap, checked: true});
  await invoke("plugin:menu|set_enabled", {rid: wrap, enabled: false});
  const quit = await item("MenuItem", {id: "quit", text: "Quit", accelerator: "Ctrl+Q"});
  await invoke("plugin:menu|append", {rid: file, items: [[quit]]});
  return null;)JS";

constexpr const char* kContextMenu = R"JS(
  const invoke = window.__VEXORA__.invoke;
  const {item, save} = window.menus;
  const image = (size, value) => invoke("plugin:image|new",
      {rgba: new Array(size * size * 4).fill(value), width: size, height: size});
  const copy = await item("Icon",
                          {id: "copy", text: "Copy", icon: await image(32, 200), accelerator: "Ctrl+C"});
  const context = await item("Menu", {items: [[save], [copy]]});
  await invoke("plugin:menu|popup", {rid: context, at: {Logical: {x: 40, y: 30}}});
  window.menus.change = async () => {
    await invoke("plugin:menu|set_icon", {rid: copy, icon: await image(8, 90)});
    await invoke("plugin:menu|set_text", {rid: save, text: "Save Everything"});
    await invoke("plugin:menu|remove_at", {rid: context, position: 0});
  };
  return null;)JS";

// Each way of putting a menu into itself or into a menu it holds; each call's answer.
constexpr const char* kMenuCycles = R"JS(
  const invoke = window.__VEXORA__.invoke;
  const {bar, file} = window.menus;
  const out = [];
  for (const [command, args] of [["append", {rid: file, items: [[file]]}],
                                 ["prepend", {rid: file, items: [[bar]]}],
                                 ["insert", {rid: file, items: [[bar]], position: 1}],
                                 ["append", {rid: bar, items: [[bar]]}]]) {
    try { out.push({ok: await invoke("plugin:menu|" + command, args)}); }
    catch (e) { out.push({error: String(e)}); }
  }
  return out;)JS";

TEST(WindowMenuTest, ChangesReachTheMenusOnScreenAndAcceleratorsShowAndAct) {
  ProbePipes probe;
  json made, shown, changed, on_popup, popup_changed, cycles, after_cycles;
  json chosen_first, chosen_after, copied, chosen_last;
  auto script = [&](const char* body) {
    const json answer = probe.request({{"script", body}});
    return answer.contains("result") ? answer["result"] : answer;
  };
  auto menus = [&] { return probe.request({{"inspect", true}})["result"]["menus"]; };
  // The ids the page heard, once it has heard `count`.
  auto chosen = [&](size_t count) {
    json ids;
    for (int i = 0; i < 500; ++i) {
      ids = script("return window.chosen;");
      if (ids.is_array() && ids.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ids;
  };
  auto drive = [&] {
    for (auto l = probe.line(); l && !l->contains("probe"); l = probe.line()) {
    }
    // A page's menu change acts from its answer on, also when the main loop has no idle time.
    {
      BusyMainLoop busy;
      made = script(kMenuPage);
      shown = menus()["bar"];
      probe.request({{"press", "Ctrl+S"}});
      chosen_first = chosen(1);
      changed = script(kMenuChanges);
      shown = json::array({shown, menus()["bar"]});
      // The old accelerator no longer acts; the new ones do.
      probe.request({{"press", "Ctrl+S"}});
      probe.request({{"press", "Ctrl+Shift+K"}});
      probe.request({{"press", "Ctrl+Q"}});
      chosen_after = chosen(3);
    }
    script(kContextMenu);
    on_popup = menus();
    popup_changed = script("return await window.menus.change();");
    popup_changed = menus();
    cycles = script(kMenuCycles);
    after_cycles = menus()["bar"];
    // The context menu's renewed item is chosen as a click chooses it, which closes the menu: a
    // window does not close while its menu holds the pointer.
    copied = probe.request({{"menu", "copy"}});
    chosen_last = chosen(4);
    probe.request({{"close", true}});
  };
  EXPECT_EQ(run_window_app(probe, drive), 0);
  EXPECT_EQ(made, json(nullptr));
  const json save{{"text", "Save"}, {"enabled", true}, {"accelerator", "Ctrl+S"}};
  const json wrap{{"text", "Wrap"}, {"enabled", true}, {"checked", false}};
  auto file = [](json items) {
    return json::array({{{"text", "File"}, {"enabled", true}, {"items", std::move(items)}}});
  };
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0], file({save, wrap})) << shown[0].dump();
  EXPECT_EQ(chosen_first, json({"save"}));
  EXPECT_EQ(changed, json(nullptr));
  const json save_all{{"text", "Save All"}, {"enabled", true}, {"accelerator", "Shift+Ctrl+K"}};
  const json quit{{"text", "Quit"}, {"enabled", true}, {"accelerator", "Ctrl+Q"}};
  const json wrapped{{"text", "Wrap"}, {"enabled", false}, {"checked", true}};
  EXPECT_EQ(shown[1], file({save_all, wrapped, quit})) << shown[1].dump();
  EXPECT_EQ(chosen_after, json({"save", "save", "quit"}));

  // The context menu shows accelerators too, and follows its items while it shows; an item that
  // both menus hold changes in both.
  const json copy{{"text", "Copy"}, {"enabled", true}, {"accelerator", "Ctrl+C"}};
  json copy_big = copy, copy_small = copy;
  copy_big["icon"] = {16, 16};
  copy_small["icon"] = {8, 8};
  EXPECT_EQ(on_popup["popup"], json({save_all, copy_big})) << on_popup.dump();
  EXPECT_EQ(popup_changed["popup"], json({copy_small})) << popup_changed.dump();
  json save_everything = save_all;
  save_everything["text"] = "Save Everything";
  EXPECT_EQ(popup_changed["bar"], file({save_everything, wrapped, quit})) << popup_changed.dump();

  const json refused{{"error",
                      "plugin:menu|append refused: a menu cannot be put into itself or into a "
                      "menu it holds"}};
  json refused_prepend = refused, refused_insert = refused;
  refused_prepend["error"] = std::string(refused["error"]).replace(12, 6, "prepend");
  refused_insert["error"] = std::string(refused["error"]).replace(12, 6, "insert");
  EXPECT_EQ(cycles, json({refused, refused_prepend, refused_insert, refused})) << cycles.dump();
  EXPECT_EQ(after_cycles, file({save_everything, wrapped, quit})) << after_cycles.dump();
  EXPECT_EQ(copied, (json{{"id", copied.value("id", 0)}, {"result", nullptr}}));
  EXPECT_EQ(chosen_last, json({"save", "save", "quit", "copy"}));
}

}  // namespace
}  // namespace vexora_studio::window
