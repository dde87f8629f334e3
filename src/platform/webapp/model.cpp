// The toolkit-free parts of the framework: header lookup, the exactly-once responder, the
// builder and the dispatch rule shared by both backends.
#include "platform/webapp/model.hpp"

namespace tesk::webapp {

// Folds only the ASCII letters A to Z, by adding 32 ('Q' 81 becomes 'q' 113), so the result does
// not depend on the locale. Bytes of non-ASCII text must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void HeaderMap::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into entries_, so a later add() may leave it dangling. A header sent with an
// empty value gives a pointer to an empty string, not null.
const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

// The default for a backend without dialogs: an error, which callers can tell from a cancelled
// dialog (a value holding no path).
FileDialogResult AppHandle::file_dialog(FileDialogRequest) {
  return tl::unexpected(std::string(kNoFileDialogText));
}

// The atomic and the mutex in State cannot be moved, so they live on the heap and moving a
// responder only hands over the pointer.
Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far loses its responder here, so it is rejected before its state is let go.
    // Without the self check, assigning a responder to itself would reject its own pending call.
    if (state_ && !state_->answered.load()) reject_text(std::string(kUnansweredText));
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  // A moved-from responder has a null state_, so only the present holder of the call rejects it.
  if (state_ && !state_->answered.load()) reject_text(std::string(kUnansweredText));
}

bool Responder::deliver(Reply reply) {
  if (!state_) return false;
  // The exchange lets one of several racing threads through; the others leave before they touch
  // the sink.
  if (state_->answered.exchange(true)) return false;
  Sink sink;
  {
    std::lock_guard lock(state_->sink_lock);
    // Moved out under the lock but called after it is released, so the sink's work never runs with
    // the mutex held. Whatever the sink captured is freed when this call returns, not when the
    // responder dies.
    sink = std::move(state_->sink);
  }
  if (sink) sink(std::move(reply));
  return true;
}

bool Responder::resolve(json::Value value) {
  Reply r;
  r.kind = Reply::Kind::Json;
  r.value = std::move(value);
  return deliver(std::move(r));
}

bool Responder::resolve_raw(json::SharedBytes bytes, size_t offset) {
  Reply r;
  r.kind = Reply::Kind::Raw;
  // A null buffer becomes an empty one and the offset is capped, so size minus offset cannot wrap:
  // offset 10 in a 4-byte buffer becomes 4, an empty reply.
  if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
  if (offset > bytes->size()) offset = bytes->size();
  r.bytes = std::move(bytes);
  r.offset = offset;
  return deliver(std::move(r));
}

bool Responder::reject(json::Value value) {
  Reply r;
  r.kind = Reply::Kind::Reject;
  r.value = std::move(value);
  return deliver(std::move(r));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

namespace {

// Visits every item with an id until visit answers true; returns that item or null.
template <class Visit>
const MenuItem* find_item_where(const MenuSpec& menu, Visit visit) {
  // Explicit stack: submenus nest, and the menu is data a caller could make deep.
  std::vector<const std::vector<MenuEntry>*> stack;
  for (const auto& s : menu.submenus) stack.push_back(&s.entries);
  while (!stack.empty()) {
    // The last list pushed is searched first, so when two top-level submenus hold a match, the
    // later submenu wins. Nested entries are looked at after the rest of their parent's list.
    const auto* entries = stack.back();
    stack.pop_back();
    for (const auto& e : *entries) {
      if (const auto* item = std::get_if<MenuItem>(&e)) {
        if (visit(*item)) return item;
      } else if (const auto* sub = std::get_if<std::shared_ptr<Submenu>>(&e)) {
        if (*sub) stack.push_back(&(*sub)->entries);
      }
    }
  }
  return nullptr;
}

bool same_accelerator(const Accelerator& a, const Accelerator& b) {
  return a.control == b.control && a.shift == b.shift && a.alt == b.alt && a.super == b.super &&
         ascii_iequals(a.key, b.key);
}

}  // namespace

PrintDialogResult AppHandle::print_dialog(WindowRef, uint32_t) {
  return tl::unexpected(std::string(kNoPrintDialogText));
}

// The result points into the menu passed in and is good only while that menu lives unchanged.
const MenuItem* find_menu_item(const MenuSpec& menu, std::string_view id) {
  return find_item_where(menu, [id](const MenuItem& item) { return item.id == id; });
}

std::optional<std::string> predefined_accelerator(const MenuSpec& menu, PredefinedKind kind) {
  if (kind != PredefinedKind::Quit) return std::nullopt;
  const std::string standard(kQuitAccelerator);
  // Dereferenced unchecked: kQuitAccelerator must stay a text that parse_accelerator accepts.
  const Accelerator wanted = *parse_accelerator(standard);
  const MenuItem* taken = find_item_where(menu, [&](const MenuItem& item) {
    if (!item.accelerator) return false;
    // Parsed forms are compared, so an item with "Ctrl+q" also claims the quit key. A text that
    // does not parse claims nothing, while a disabled item still counts.
    auto acc = parse_accelerator(*item.accelerator);
    return acc && same_accelerator(*acc, wanted);
  });
  if (taken) return std::nullopt;
  return standard;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Accelerator acc;
  // The key is what follows the last "+", except that a trailing "++" names the plus key.
  std::string_view mods, key;
  // "Ctrl++" gives the modifiers "Ctrl" and the key "+". Without this case, the split at the last
  // plus would leave an empty key and the text would be refused, as "Ctrl+" is.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    mods = text.substr(0, text.size() - 2);
    key = "+";
  } else if (text == "+") {
    key = "+";
  } else {
    size_t plus = text.rfind('+');
    if (plus == std::string_view::npos) {
      key = text;
    } else {
      // "CmdOrCtrl+Shift+U" splits into "CmdOrCtrl+Shift" and "U".
      mods = text.substr(0, plus);
      key = text.substr(plus + 1);
    }
  }
  if (key.empty()) return std::nullopt;
  while (!mods.empty()) {
    size_t plus = mods.find('+');
    std::string_view m = mods.substr(0, plus);
    mods = plus == std::string_view::npos ? std::string_view() : mods.substr(plus + 1);
    // The Cmd names set the control flag, not super, so "Cmd+Q" and "Ctrl+Q" parse alike.
    if (ascii_iequals(m, "CmdOrCtrl") || ascii_iequals(m, "CommandOrControl") || ascii_iequals(m, "Ctrl") ||
        ascii_iequals(m, "Control") || ascii_iequals(m, "Cmd") || ascii_iequals(m, "Command")) {
      acc.control = true;
    } else if (ascii_iequals(m, "Shift")) {
      acc.shift = true;
    } else if (ascii_iequals(m, "Alt") || ascii_iequals(m, "Option")) {
      acc.alt = true;
    } else if (ascii_iequals(m, "Super") || ascii_iequals(m, "Meta")) {
      acc.super = true;
    } else {
      // One unknown modifier refuses the whole text, rather than binding a shorter combination
      // than was written.
      return std::nullopt;
    }
  }
  // The key name is kept as written and not checked against known keys.
  acc.key = std::string(key);
  return acc;
}

// Plugins and setup steps add up in call order; for the other builder methods, a second call
// replaces the first handler.
AppBuilder& AppBuilder::plugin(Plugin p) {
  def_.plugins.push_back(std::move(p));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupFn fn) {
  def_.setups.push_back(std::move(fn));
  return *this;
}
AppBuilder& AppBuilder::menu(MenuFn fn) {
  def_.menu = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuHandler fn) {
  def_.on_menu = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowHandler fn) {
  def_.on_window = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler fn) {
  def_.on_invoke = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::query_handler(QueryHandler fn) {
  def_.on_query = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::page_stand_in(PageStandIn fn) {
  def_.page_stand_in = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_download(DownloadHandler fn) {
  def_.on_download = std::move(fn);
  return *this;
}

tl::expected<void, std::string> AppBuilder::build(AppConfig config, Backend& backend) {
  def_.config = std::move(config);
  // The definition is moved out, so this must be the last call on the builder.
  return backend.build(std::move(def_));
}

void dispatch_command(const InvokeHandler& handler, CommandRequest request) {
  // A handler that returns true may have moved the responder out to answer later. If it left it in
  // the request unanswered, the request's destruction rejects the call with kUnansweredText.
  bool taken = handler && handler(request);
  // A handler may also decline after moving the responder away or answering, hence both checks.
  if (!taken && !request.responder.empty() && !request.responder.answered()) {
    request.responder.reject_text("Command " + request.name + " not found");
  }
}

bool navigation_allowed(const std::vector<Plugin>& plugins, std::string_view url) {
  for (const auto& p : plugins) {
    // The first refusal ends the search, so later plugins are not asked. A plugin without a hook
    // has no say.
    if (p.on_navigation && !p.on_navigation(url)) return false;
  }
  return true;
}

}  // namespace tesk::webapp
