// The window in this process with a tray host on the session bus: the page's tray icon becomes a
// status notifier item that the host reads, changes as the page says, shows the page's menu,
// and brings the host's clicks and chosen entries back to the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_tray_watcher.hpp"
#include "shell_window/window_app.hpp"

namespace vexora_studio::window {
namespace {

using nlohmann::json;

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// The page's listener records every event; `setup` runs first.
constexpr const char* kTrayPageSetup = R"JS(
  window.seen = [];
  window.__VEXORA__.listen((name, payload) => window.seen.push([name, payload]));
  const invoke = window.__VEXORA__.invoke;
  const menuNew = async (kind, options) => (await invoke("plugin:menu|new", {kind, options}))[0];
  const zoom = await menuNew("MenuItem", {id: "zoom_in", text: "Zoom In"});
  const pin = await menuNew("Check", {id: "pin", text: "Pin", checked: true});
  const line = await menuNew("Predefined", {item: "Separator"});
  const about = await menuNew("MenuItem", {id: "about", text: "About_Vexora", enabled: false});
  const more = await menuNew("Submenu", {text: "More", items: [[about]]});
  const menu = await menuNew("Menu", {items: [[zoom], [pin], [line], [more]]});
  const image = await invoke("plugin:image|from_path", {path: ICON});
  const rgba = await invoke("plugin:image|rgba", {rid: image});
  const [rid, id] = await invoke("plugin:tray|new", {options: {
      id: "main", icon: image, menu: [menu, "Menu"], tooltip: "Vexora Studio runs",
      title: "Vexora", showMenuOnLeftClick: false}});
  return {rid, id, image, rgba, zoom};)JS";

class WindowTrayTest : public ::testing::Test {
 protected:
  json page(const std::string& body) {
    json answer = probe_.request({{"script", body}});
    EXPECT_TRUE(answer.contains("result")) << body << " -> " << answer.dump();
    return answer.value("result", json());
  }

  // Each call from the page in turn: {"ok": value} or {"error": text}.
  json invoke_all(const json& calls) {
    return page(R"(
      const out = [];
      for (const [command, args] of )" +
                calls.dump() + R"() {
        try { out.push({ok: await window.__VEXORA__.invoke(command, args)}); }
        catch (e) { out.push({error: String(e)}); }
      }
      return out;)");
  }

  // The events the page has seen of that name, once there are `count` of them.
  json seen(const std::string& name, size_t count) {
    json events;
    kestrin::fakes::FakeTrayWatcher::wait_for([&] {
      events = page("return window.seen.filter(([n]) => n === " + json(name).dump() + ");");
      return events.is_array() && events.size() >= count;
    });
    return events;
  }

  // A call of the host's on the bus: the answer, or {"error": text}.
  json host_call(const std::string& service, const std::string& path, const char* iface,
                 const char* method, const std::string& args) {
    auto answer = watcher_.call(service, path, iface, method, args);
    return answer ? *answer : json{{"error", answer.error()}};
  }

  json item_property(const std::string& service, const std::string& name) {
    auto value = watcher_.property(service, "/StatusNotifierItem", kItemIface, name);
    return value ? *value : json{{"error", value.error()}};
  }

  bool signalled(const std::string& owner, const std::string& iface, const std::string& member) {
    return kestrin::fakes::FakeTrayWatcher::wait_for([&] {
      const auto members = watcher_.signals_from(owner, iface);
      return std::find(members.begin(), members.end(), member) != members.end();
    });
  }

  // The page's tray icon and the host, with the window on the main loop meanwhile.
  void drive();

  kestrin::fakes::FakeTrayWatcher watcher_;
  ProbePipes probe_;
};

void WindowTrayTest::drive() {
  for (auto l = probe_.line(); l && !l->contains("probe"); l = probe_.line()) {
  }
  std::string setup = kTrayPageSetup;
  const std::string icon = std::string(KESTRIN_BUILD_DIR) + "/resources/icons/32x32.png";
  setup.replace(setup.find("ICON"), 4, json(icon).dump());
  const json made = page(setup);
  ASSERT_TRUE(made.is_object() && made["rid"].is_number()) << made.dump();
  EXPECT_EQ(made["id"], "main");
  const json rid = made["rid"];

  // The host was given the item, and reads back what the page gave.
  ASSERT_TRUE(kestrin::fakes::FakeTrayWatcher::wait_for([&] { return !watcher_.items().empty(); }));
  const auto registrations = watcher_.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  const std::string service = registrations[0].service, owner = registrations[0].owner;
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
  const std::vector<std::pair<std::string, json>> first = {
      {"Id", "main"},
      {"Category", "ApplicationStatus"},
      {"Title", "Vexora"},
      {"Status", "Active"},
      {"ToolTip", {"", json::array(), "Vexora Studio runs", ""}},
      {"Menu", "/MenuBar"},
      {"ItemIsMenu", false},
  };
  for (const auto& [name, expected] : first) EXPECT_EQ(item_property(service, name), expected);
  // The image's pixels as ARGB, network byte order.
  json argb = json::array();
  const json& rgba = made["rgba"];
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (size_t k : {3u, 0u, 1u, 2u}) argb.push_back(rgba[i + k]);
  }
  EXPECT_EQ(item_property(service, "IconPixmap"), json::array({json::array({32, 32, argb})}));

  // Changes by the page: the new value, announced by the item's signal.
  struct Change {
    std::string command;
    json args;
    std::string property;
    json expected;
    std::string signal;  // of the item's interface, besides PropertiesChanged
  };
  const std::vector<Change> changes = {
      {"set_title", {{"title", "Renamed"}}, "Title", "Renamed", "NewTitle"},
      {"set_tooltip",
       {{"tooltip", "Still running"}},
       "ToolTip",
       {"", json::array(), "Still running", ""},
       "NewToolTip"},
      {"set_visible", {{"visible", false}}, "Status", "Passive", "NewStatus"},
      {"set_icon", {{"icon", nullptr}}, "IconPixmap", json::array(), "NewIcon"},
      {"set_icon_with_as_template",
       {{"icon", made["image"]}, {"asTemplate", false}},
       "IconPixmap",
       json::array({json::array({32, 32, argb})}),
       "NewIcon"},
      {"set_show_menu_on_left_click", {{"onLeft", true}}, "ItemIsMenu", true, ""},
  };
  for (const auto& c : changes) {
    json args = c.args;
    args["rid"] = rid;
    EXPECT_EQ(invoke_all(json::array({json::array({"plugin:tray|" + c.command, args})})),
              json::array({{{"ok", nullptr}}}))
        << c.command;
    EXPECT_EQ(item_property(service, c.property), c.expected) << c.command;
    if (!c.signal.empty()) {
      EXPECT_TRUE(signalled(owner, kItemIface, c.signal)) << c.command;
    }
  }
  EXPECT_TRUE(signalled(owner, "org.freedesktop.DBus.Properties", "PropertiesChanged"));

  // The page's menu as the host lays it out; "_" stays a character of the text.
  const json layout = host_call(service, "/MenuBar", kMenuIface, "GetLayout", "(0, -1, @as [])");
  ASSERT_TRUE(layout.is_array()) << layout.dump();
  auto entry = [](int id, json props, json children = json::array()) {
    return json::array({id, std::move(props), std::move(children)});
  };
  const json shown = {{"enabled", true}, {"visible", true}};
  json pin = shown, more = shown, about = shown;
  pin.update({{"label", "Pin"}, {"toggle-type", "checkmark"}, {"toggle-state", 1}});
  more.update({{"label", "More"}, {"children-display", "submenu"}});
  about.update({{"label", "About__Vexora"}, {"enabled", false}});
  json zoom = shown;
  zoom["label"] = "Zoom In";
  EXPECT_EQ(layout[1], entry(0, {{"children-display", "submenu"}},
                                {entry(1, zoom), entry(2, pin), entry(3, {{"type", "separator"}}),
                                 entry(4, more, {entry(5, about)})}))
      << layout.dump();

  // The page's changes of the menu reach the host; an accelerator is the entry's shortcut.
  EXPECT_EQ(invoke_all(json::array(
                {json::array({"plugin:menu|set_text", {{"rid", made["zoom"]}, {"text", "Zoom"}}}),
                 json::array({"plugin:menu|set_accelerator",
                              {{"rid", made["zoom"]}, {"accelerator", "CmdOrCtrl+Plus"}}})})),
            json::array({{{"ok", nullptr}}, {{"ok", nullptr}}}));
  zoom.update({{"label", "Zoom"}, {"shortcut", json::array({json::array({"Control", "plus"})})}});
  json relaid;
  EXPECT_TRUE(kestrin::fakes::FakeTrayWatcher::wait_for([&] {
    relaid = host_call(service, "/MenuBar", kMenuIface, "GetLayout", "(1, 0, @as [])");
    return relaid.is_array() && relaid.size() > 1 && relaid[1] == entry(1, zoom);
  })) << relaid.dump();

  // Chosen entries go the way of the window's menu bar: "zoom_in" reaches the page as the menu
  // handler's "zoom-in"; a check entry changes its mark; a disabled one and a submenu do nothing.
  for (const char* event : {"(5, 'clicked', <0>, uint32 0)", "(4, 'clicked', <0>, uint32 0)",
                            "(2, 'clicked', <0>, uint32 0)", "(1, 'clicked', <0>, uint32 0)"}) {
    EXPECT_EQ(host_call(service, "/MenuBar", kMenuIface, "Event", event), json::array()) << event;
  }
  EXPECT_EQ(seen("zoom-in", 1), json::array({json::array({"zoom-in", nullptr})}));
  EXPECT_EQ(host_call(service, "/MenuBar", kMenuIface, "GetProperty", "(2, 'toggle-state')"),
            json::array({0}));
  EXPECT_TRUE(signalled(owner, kMenuIface, "ItemsPropertiesUpdated"));
  EXPECT_EQ(host_call(service, "/MenuBar", kMenuIface, "Event", "(99, 'clicked', <0>, uint32 0)"),
            (json{{"error", "the menu has no entry 99"}}));

  // The host's clicks reach the page as tray events, by button.
  const std::vector<std::pair<std::string, std::string>> clicks = {
      {"Activate", "Left"}, {"SecondaryActivate", "Middle"}, {"ContextMenu", "Right"}};
  json expected_clicks = json::array();
  for (const auto& [method, button] : clicks) {
    EXPECT_EQ(host_call(service, "/StatusNotifierItem", kItemIface, method.c_str(), "(10, 20)"),
              json::array())
        << method;
    expected_clicks.push_back(
        {"tray://event",
         {{"type", "Click"},
          {"id", "main"},
          {"position", {{"x", 10.0}, {"y", 20.0}}},
          {"rect",
           {{"position", {{"x", 0.0}, {"y", 0.0}}}, {"size", {{"width", 0.0}, {"height", 0.0}}}}},
          {"button", button},
          {"buttonState", "Up"}}});
  }
  EXPECT_EQ(seen("tray://event", clicks.size()), expected_clicks);

  // Look-ups, what this platform does not have, and the removal, which takes the item off the
  // bus and the icon's resources with it.
  struct Case {
    std::string command;
    json args;
    json expected;  // {"ok": value} or {"error": text}
  };
  const std::vector<Case> cases = {
      {"plugin:tray|get_by_id", {{"id", "nope"}}, {{"ok", nullptr}}},
      {"plugin:tray|new",
       {{"options", {{"id", "main"}}}},
       {{"error", "plugin:tray|new: a tray icon with the id main exists"}}},
      {"plugin:tray|set_icon_as_template",
       {{"rid", rid}, {"asTemplate", true}},
       {{"error", "plugin:tray|set_icon_as_template is not available on this platform"}}},
      {"plugin:tray|set_icon_with_as_template",
       {{"rid", rid}, {"icon", made["image"]}, {"asTemplate", true}},
       {{"error",
         "plugin:tray|set_icon_with_as_template: icons as templates are not available on this "
         "platform"}}},
      {"plugin:tray|set_menu",
       {{"rid", rid}, {"menu", made["image"]}},
       {{"error", "plugin:tray|set_menu: resource id " + made["image"].dump() + " is invalid"}}},
      {"plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}, {{"ok", nullptr}}},
      {"plugin:tray|remove_by_id", {{"id", "main"}}, {{"ok", nullptr}}},
      {"plugin:tray|get_by_id", {{"id", "main"}}, {{"ok", nullptr}}},
      {"plugin:tray|set_title",
       {{"rid", rid}, {"title", "gone"}},
       {{"error", "plugin:tray|set_title: the tray icon main was removed"}}},
      {"plugin:tray|remove_by_id",
       {{"id", "main"}},
       {{"error", "plugin:tray|remove_by_id: no tray icon has the id main"}}},
  };
  // A look-up of an icon that exists gives a resource of it, before the removal.
  const json found =
      invoke_all(json::array({json::array({"plugin:tray|get_by_id", {{"id", "main"}}})}));
  EXPECT_TRUE(found[0]["ok"].is_number()) << found.dump();
  json calls = json::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  const json answers = invoke_all(calls);
  ASSERT_EQ(answers.size(), cases.size()) << answers.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].expected) << cases[i].command << " " << cases[i].args.dump();
  }
  EXPECT_TRUE(kestrin::fakes::FakeTrayWatcher::wait_for([&] { return watcher_.items().empty(); }));
  EXPECT_TRUE(item_property(service, "Title").contains("error"));

  // A host that refuses the icon: the page learns it, and no icon is left behind.
  watcher_.set_refusing(true);
  EXPECT_EQ(invoke_all(json::array({json::array({"plugin:tray|new", {{"options", {{"id", "b"}}}}}),
                                    json::array({"plugin:tray|get_by_id", {{"id", "b"}}})})),
            json::array({{{"error",
                           "plugin:tray|new failed: the tray host did not take the icon: this "
                           "tray takes no icons"}},
                          {{"ok", nullptr}}}));
}

TEST_F(WindowTrayTest, TheHostShowsThePagesIconAndMenuAndBringsClicksBack) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs a session bus of its own: ctest runs the window's tests under dbus-run-session";
  ASSERT_EQ(watcher_.error(), "");
  const int code = run_window_app(probe_, [&] {
    drive();
    probe_.request({{"close", true}});
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vexora_studio::window
