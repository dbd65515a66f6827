// The window in this process, its module loaded as the program loads it: a chosen item of the
// window's menu goes to the shell's menu handler, whose event reaches the page live.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexora_studio::window
