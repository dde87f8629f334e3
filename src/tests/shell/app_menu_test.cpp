// The menu model (order, counts, ids, accelerators, predefined entries) and a click reaching
// the page hook through the headless backend.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "shell/app_menu.hpp"
#include "platform/webapp/headless.hpp"

namespace tesk::app {
namespace {

using webapp::MenuItem;
using webapp::MenuPredefined;
using webapp::MenuSeparator;
using webapp::PredefinedKind;
using webapp::Submenu;

// Builds the real menu model through a headless backend and checks it as data: shape, ids,
// shortcuts and texts. This helper discards the backend's output and returns the model by value,
// so it outlives the backend. The last test instead runs the whole path, from the application
// builder through a simulated click to the script line sent to the page.
webapp::MenuSpec menu() {
  webapp::HeadlessBackend backend([](const std::string&) {});
  auto m = build_app_menu(backend);
  EXPECT_TRUE(m.has_value());
  return m ? *m : webapp::MenuSpec{};
}

// Walks nested submenus depth first and skips separators. The collected pointers refer into the
// menu model, so the model must stay alive and unchanged while they are used.
void collect(const std::vector<webapp::MenuEntry>& entries, std::vector<const MenuItem*>& items,
             std::vector<const MenuPredefined*>& predefined) {
  for (const auto& e : entries) {
    if (const auto* i = std::get_if<MenuItem>(&e)) items.push_back(i);
    if (const auto* p = std::get_if<MenuPredefined>(&e)) predefined.push_back(p);
    if (const auto* s = std::get_if<std::shared_ptr<Submenu>>(&e)) collect((*s)->entries, items, predefined);
  }
}

TEST(AppMenuTest, SixSubmenusWithTheirEntryCounts) {
  auto m = menu();
  std::vector<std::pair<std::string, size_t>> shape;
  for (const auto& s : m.submenus) {
    shape.emplace_back(s.text, s.entries.size());
    EXPECT_TRUE(s.enabled);
  }
  // Pairs in a vector fix the order as well as the counts. A separator or a nested submenu counts
  // as one entry.
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, size_t>>{
                       {"Tesk", 13}, {"File", 16}, {"Edit", 16}, {"View", 27}, {"Window", 4}, {"Help", 4}}));
  // Reached by position: the tenth entry of File. If the layout shifts and another kind of entry
  // stands there, std::get throws and the test fails.
  const auto& exp = std::get<std::shared_ptr<Submenu>>(m.submenus[1].entries[9]);
  EXPECT_EQ(exp->text, "Export");
  EXPECT_EQ(exp->entries.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<MenuItem>(exp->entries[1]));
  EXPECT_EQ(std::get<MenuItem>(exp->entries[1]).id, "export:docx");
  EXPECT_EQ(std::get<MenuItem>(exp->entries[1]).text, "Word (.docx)");
  EXPECT_TRUE(std::holds_alternative<MenuSeparator>(m.submenus[4].entries[2]));
}

TEST(AppMenuTest, IdsUniqueAcceleratorsParseAndNeverRepeat) {
  auto m = menu();
  std::vector<const MenuItem*> items;
  std::vector<const MenuPredefined*> predefined;
  for (const auto& s : m.submenus) collect(s.entries, items, predefined);
  // Includes the items inside Export, since collect descends into it.
  EXPECT_EQ(items.size(), 53u);
  std::set<std::string> ids, accels;
  std::map<std::string, std::string> by_id;
  for (const auto* i : items) {
    // insert reports false for a value already in the set, so a repeated id fails here and is
    // named.
    EXPECT_TRUE(ids.insert(i->id).second) << i->id;
    EXPECT_TRUE(i->enabled);
    if (i->accelerator) {
      auto a = webapp::parse_accelerator(*i->accelerator);
      ASSERT_TRUE(a.has_value()) << *i->accelerator;
      // CmdOrCtrl has to resolve to the Control key on this platform.
      EXPECT_TRUE(a->control) << *i->accelerator;
      EXPECT_TRUE(accels.insert(*i->accelerator).second) << *i->accelerator;
      by_id[i->id] = *i->accelerator;
    }
  }
  EXPECT_EQ(accels.size(), 19u);
  EXPECT_EQ(by_id["panel"], "CmdOrCtrl+\\");
  EXPECT_EQ(by_id["settings"], "CmdOrCtrl+,");
  EXPECT_EQ(by_id["url"], "CmdOrCtrl+Shift+O");
  // by_id holds only items with a shortcut, so this says that "about" has none, not that the item
  // is absent.
  EXPECT_EQ(by_id.count("about"), 0u);

  EXPECT_EQ(predefined.size(), 15u);
  std::set<PredefinedKind> kinds;
  for (const auto* p : predefined) {
    kinds.insert(p->kind);
    // Hide and Quit carry the program's name; the other kinds must leave their text unset.
    if (p->kind == PredefinedKind::Hide) EXPECT_EQ(p->text, "Hide Tesk");
    else if (p->kind == PredefinedKind::Quit) EXPECT_EQ(p->text, "Quit Tesk");
    else EXPECT_FALSE(p->text.has_value());
  }
  // Fifteen entries and fifteen distinct kinds mean that no kind appears twice.
  EXPECT_EQ(kinds.size(), 15u);
}

TEST(AppMenuTest, QuitHasTheStandardKeyThatNoItemTakes) {
  auto m = menu();
  EXPECT_EQ(webapp::predefined_accelerator(m, PredefinedKind::Quit), "CmdOrCtrl+Q");
}

TEST(AppMenuTest, EllipsesAreOneCharacter) {
  auto m = menu();
  const auto* open = webapp::find_menu_item(m, "open");
  ASSERT_NE(open, nullptr);
  // These three bytes are the UTF-8 form of the single character U+2026, not three full stops.
  EXPECT_EQ(open->text, "Open\xE2\x80\xA6");
  const auto* updates = webapp::find_menu_item(m, "updates");
  ASSERT_NE(updates, nullptr);
  EXPECT_EQ(updates->text, "Check for updates\xE2\x80\xA6");
  EXPECT_EQ(webapp::find_menu_item(m, "whatsnew")->text, "What's New");
}

TEST(AppMenuTest, ActionScriptQuotesTheId) {
  // The check before the call makes the script do nothing on a page that has not defined the hook.
  EXPECT_EQ(menu_action_script("export:docx"),
            "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(\"export:docx\");");
  EXPECT_EQ(menu_action_script("a\"b\\c\n"),
            "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(\"a\\\"b\\\\c\\u000a\");");
}

TEST(AppMenuTest, HeadlessClickReachesThePageHook) {
  std::vector<std::string> lines;
  webapp::HeadlessBackend backend([&](const std::string& l) { lines.push_back(l); });
  webapp::AppBuilder builder;
  // The builder receives the functions themselves, so the menu is built and the click handled as
  // in the program.
  builder.menu(build_app_menu).on_menu_event(handle_menu_event);
  webapp::AppConfig config;
  config.windows.push_back(webapp::WindowConfig{"main", "Tesk", "index.html", 1340, 860, 900, 620});
  ASSERT_TRUE(builder.build(config, backend));
  ASSERT_TRUE(backend.click_menu("panel"));
  // An unknown id is refused and sends nothing. The single line expected below also shows that
  // building wrote no output.
  EXPECT_FALSE(backend.click_menu("nothing"));
  ASSERT_EQ(lines.size(), 1u);
  auto v = json::parse(lines[0], 16);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get("type")->as_string(), "eval");
  EXPECT_EQ(v->get("window")->as_string(), "main");
  EXPECT_EQ(v->get("script")->as_string(),
            "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(\"panel\");");
}

}  // namespace
}  // namespace tesk::app
