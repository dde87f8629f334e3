// The menu tables. Texts with "…" use the single ellipsis character.
#include "shell/app_menu.hpp"

#include <memory>

namespace tesk::app {

namespace {

using webapp::MenuEntry;
using webapp::MenuItem;
using webapp::MenuPredefined;
using webapp::MenuSeparator;
using webapp::PredefinedKind;
using webapp::Submenu;

// Describes the application menu as plain data and turns a chosen item into a script for the page.
// The helpers here wrap each kind of entry, one function per submenu lists its entries in order,
// and build_app_menu() collects them. When an item is chosen, its id goes through
// handle_menu_event() into a quoted JavaScript call. The ids are therefore a contract with the
// page: renaming one here without changing the page breaks that entry.
MenuEntry item(std::string id, std::string text) { return MenuItem{std::move(id), std::move(text), std::nullopt, true}; }
// Same as above with a shortcut; the overload without one stores nullopt rather than an empty
// string.
MenuEntry item(std::string id, std::string text, std::string accel) {
  return MenuItem{std::move(id), std::move(text), std::move(accel), true};
}
MenuEntry sep() { return MenuSeparator{}; }
// Predefined entries carry a kind instead of an id, so there is nothing in them for
// menu_action_script() to send. This form leaves the label unset, the next one replaces it.
MenuEntry pre(PredefinedKind k) { return MenuPredefined{k, std::nullopt}; }
MenuEntry pre(PredefinedKind k, std::string text) { return MenuPredefined{k, std::move(text)}; }

// Mixes items that are dispatched to the page by id, such as "settings", with predefined entries
// that have none, such as Quit.
Submenu tesk_menu() {
  return Submenu{"Tesk", true, {
      item("about", "About Tesk"),
      item("updates", "Check for updates\u2026"),
      sep(),
      item("settings", "Settings\u2026", "CmdOrCtrl+,"),
      item("account", "My account\u2026"),
      sep(),
      pre(PredefinedKind::Services),
      sep(),
      pre(PredefinedKind::Hide, "Hide Tesk"),
      pre(PredefinedKind::HideOthers),
      pre(PredefinedKind::ShowAll),
      sep(),
      pre(PredefinedKind::Quit, "Quit Tesk"),
  }};
}

// Returned through a shared pointer because it becomes an entry inside another submenu. The
// "export:" prefix is part of the id and reaches the page unchanged, as in "export:docx".
std::shared_ptr<Submenu> export_menu() {
  return std::make_shared<Submenu>(Submenu{"Export", true, {
      item("export:pdf", "PDF"),
      item("export:docx", "Word (.docx)"),
      item("export:txt", "Plain Text (.txt)"),
      item("export:md", "Markdown (.md)"),
  }});
}

Submenu file_menu() {
  auto exports = export_menu();  // created before the menu that holds it
  return Submenu{"File", true, {
      item("open", "Open\u2026", "CmdOrCtrl+O"),
      item("url", "Open from URL\u2026", "CmdOrCtrl+Shift+O"),
      item("zoteroOpen", "Open from Zotero\u2026"),
      sep(),
      item("close", "Close Tab", "CmdOrCtrl+W"),
      item("reopenTab", "Reopen Closed Tab", "CmdOrCtrl+Shift+T"),
      item("library", "Save to Library"),
      item("save", "Save a Copy\u2026", "CmdOrCtrl+S"),
      item("zoteroSave", "Save to Zotero"),
      std::move(exports),
      item("compress", "Compress PDF\u2026"),
      item("protect", "Protect with Password\u2026"),
      item("share", "Share PDF\u2026"),
      sep(),
      item("print", "Print\u2026", "CmdOrCtrl+P"),
      item("info", "Document Properties\u2026", "CmdOrCtrl+D"),
  }};
}

// The clipboard and undo entries are predefined and have no id; from Find downwards the entries
// are items the page has to handle.
Submenu edit_menu() {
  return Submenu{"Edit", true, {
      pre(PredefinedKind::Undo),
      pre(PredefinedKind::Redo),
      sep(),
      pre(PredefinedKind::Cut),
      pre(PredefinedKind::Copy),
      pre(PredefinedKind::Paste),
      pre(PredefinedKind::SelectAll),
      sep(),
      item("find", "Find\u2026", "CmdOrCtrl+F"),
      item("findNext", "Find Next", "CmdOrCtrl+G"),
      item("findPrevious", "Find Previous", "CmdOrCtrl+Shift+G"),
      sep(),
      item("editText", "Edit PDF Text\u2026"),
      item("addText", "Add Text"),
      item("redact", "Redact\u2026"),
      item("snapshot", "Take a Snapshot"),
  }};
}

// In the Toggle Left Panel shortcut the doubled backslash is C++ escaping for a single backslash
// key.
Submenu view_menu() {
  return Submenu{"View", true, {
      item("zoomIn", "Zoom In", "CmdOrCtrl+="),
      item("zoomOut", "Zoom Out", "CmdOrCtrl+-"),
      item("actual", "Actual Size", "CmdOrCtrl+0"),
      item("fitWidth", "Fit Width"),
      item("fitPage", "Fit Page"),
      sep(),
      item("single", "Single Page"),
      item("spread", "Two-Page View"),
      item("rotateRight", "Rotate Clockwise"),
      item("rotateLeft", "Rotate Counterclockwise"),
      sep(),
      item("leftBar", "Toggle Left Bar", "CmdOrCtrl+Shift+1"),
      item("rightBar", "Toggle Right Bar", "CmdOrCtrl+Shift+2"),
      item("panel", "Toggle Left Panel", "CmdOrCtrl+\\"),
      item("ai", "Ask AI"),
      item("comments", "Comments"),
      item("pages", "Organize Pages"),
      sep(),
      item("focus", "Focus Mode"),
      item("readAloud", "Read Aloud", "CmdOrCtrl+Shift+U"),
      item("present", "Present", "CmdOrCtrl+Shift+L"),
      sep(),
      item("splitSide", "Split Side by Side"),
      item("splitStack", "Split Above and Below"),
      item("closeSplit", "Close Split View"),
      sep(),
      pre(PredefinedKind::Fullscreen),
  }};
}

// Holds predefined entries only, so this submenu adds no id for the page to know.
Submenu window_menu() {
  return Submenu{"Window", true, {
      pre(PredefinedKind::Minimize),
      pre(PredefinedKind::Maximize),
      sep(),
      pre(PredefinedKind::CloseWindow),
  }};
}

Submenu help_menu() {
  return Submenu{"Help", true, {
      item("help", "Tesk Help"),
      item("whatsnew", "What's New"),
      item("shortcuts", "Keyboard Shortcuts"),
      item("licences", "Licences and Notices"),
  }};
}

// A JavaScript string literal: quotes and backslashes escaped, controls as \u escapes.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test for controls
    // below and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      // Bytes from 0x80 up are copied as they are, which keeps UTF-8 text intact.
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The order of the calls is the order of the submenus. The tables are fixed, so this returns a
// menu each time; the error type is there for the signature the builder takes.
tl::expected<webapp::MenuSpec, std::string> build_app_menu(webapp::AppHandle&) {
  webapp::MenuSpec menu;
  menu.submenus.push_back(tesk_menu());
  menu.submenus.push_back(file_menu());
  menu.submenus.push_back(edit_menu());
  menu.submenus.push_back(view_menu());
  menu.submenus.push_back(window_menu());
  menu.submenus.push_back(help_menu());
  return menu;
}

// The test before the call makes the script do nothing while the page has not defined the
// function. The id is quoted so that a quote or backslash in it cannot end the literal early.
std::string menu_action_script(std::string_view id) {
  return "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(" + quoted(id) + ");";
}

// Forwards the id without looking it up in the tables; with no "main" window the choice is
// dropped.
void handle_menu_event(webapp::AppHandle& app, const std::string& id) {
  if (auto main = app.webview_window("main")) main->eval(menu_action_script(id));
}

}  // namespace tesk::app
