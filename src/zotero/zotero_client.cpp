// The Zotero client. It keeps no state between calls: every request starts its own curl,
// which may speak plain http only, ignores every proxy and gives up after the request's limit.
#include "zotero/zotero_client.hpp"

#include <fmt/format.h>

namespace tesk::zotero {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Missing data, a missing key and a value that isn't text all give null. The result points into
// data, so it must not outlive it.
const json::Value* text_entry(const json::Value* data, std::string_view key) {
  const json::Value* v = data ? data->get(key) : nullptr;
  return v && v->is_string() ? v : nullptr;
}

std::string text_or_empty(const json::Value* data, std::string_view key) {
  const json::Value* v = text_entry(data, key);
  return v ? v->as_string() : std::string();
}

// The first piece of exactly four characters between the non-digits of the date.
std::string year_of(const json::Value* data) {
  std::string date = text_or_empty(data, "date");
  size_t i = 0;
  // Runs of digits are measured whole: "05/2019" skips the two-digit "05" and gives "2019", while
  // "20191" is a run of five and gives nothing. The bound includes date.size() so that an empty
  // last piece is harmless; i then moves past the end and the loop stops.
  while (i <= date.size()) {
    size_t end = i;
    while (end < date.size() && is_ascii_digit(date[end])) ++end;
    if (end - i == 4) return date.substr(i, 4);
    // A non-ASCII character is one piece boundary per byte; pieces between them are empty.
    i = end + 1;
  }
  return {};
}

// Gives "Ng" for one name, "Ng and Li" for two and "Ng et al." for more. The "name" entry is tried
// only where "lastName" is absent; a creator whose chosen entry isn't text is skipped and doesn't
// count towards the total.
std::string creators_line(const json::Value* data) {
  std::vector<std::string> names;
  const json::Value* creators = data ? data->get("creators") : nullptr;
  if (const json::Array* arr = creators ? creators->array_if() : nullptr; arr && !arr->is_packed()) {
    for (const auto& c : arr->items()) {
      if (!c.is_object()) continue;
      const json::Value* name = c.get("lastName");
      if (!name) name = c.get("name");
      if (name && name->is_string()) names.push_back(name->as_string());
    }
  }
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  return names[0] + " et al.";
}

// The attachment key a regular item's PDF link ends in.
json::Value linked_pdf(const json::Value& item) {
  const json::Value* links = item.get("links");
  const json::Value* att = links ? links->get("attachment") : nullptr;
  if (!att || !att->is_object()) return json::Value();
  const json::Value* type = att->get("attachmentType");
  const json::Value* href = att->get("href");
  if (!type || !type->is_string() || type->as_string() != "application/pdf" || !href || !href->is_string()) {
    return json::Value();
  }
  std::string_view h = href->as_string();
  // An href ending in "/items/ATT00001" leaves "ATT00001". One without a slash is tested whole,
  // and one that ends in a slash leaves empty text, which is_zotero_key refuses.
  if (size_t slash = h.rfind('/'); slash != std::string_view::npos) h.remove_prefix(slash + 1);
  return is_zotero_key(h) ? json::Value(std::string(h)) : json::Value();
}

void append_u_escape(std::string& out, uint32_t unit) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit);
}

}  // namespace

// One instance serves the whole process and is handed out by reference, so a change applies to the
// next request. Nothing locks it: set it before requests run on other threads.
ZoteroSettings& zotero_settings() {
  static ZoteroSettings settings;
  return settings;
}

std::string zotero_base_address() { return fmt::format("http://{}:{}", kZoteroHost, zotero_settings().port); }

tl::expected<platform::CurlResponse, std::string> zotero_request(std::string_view method, std::string_view path,
                                                                 const std::vector<std::string>& headers,
                                                                 std::optional<std::span<const uint8_t>> body,
                                                                 std::string_view max_time) {
  platform::CurlRequest req;
  req.program = zotero_settings().curl;
  // There is no --fail among these options, so curl treats a 404 or 500 as a completed transfer
  // and the status reaches the caller as a result.
  req.args = {"-sS", "--proto", "=http", "--noproxy", "*", "--max-time", std::string(max_time), "-X", std::string(method)};
  for (const auto& h : headers) {
    // A line break inside a header would end it and start another one, so the request is refused
    // before curl is started.
    if (h.find_first_of("\r\n") != std::string::npos) return tl::unexpected(std::string(kInvalidHeader));
    req.args.push_back("-H");
    req.args.push_back(h);
  }
  if (body) {
    req.args.push_back("--data-binary");
    // The body goes through standard input, which keeps a large PDF out of the argument list, and
    // --data-binary leaves its line breaks as they are. A body that is present but empty still
    // takes this branch; std::nullopt does not.
    req.args.push_back("@-");
    req.input.assign(body->begin(), body->end());
  }
  req.url = zotero_base_address() + std::string(path);
  auto r = platform::run_curl(req);
  if (!r) return tl::unexpected(std::string(kNotRunning));
  return std::move(*r);
}

tl::expected<std::vector<uint8_t>, std::string> zotero_api_get(std::string_view path) {
  auto r = zotero_request("GET", std::string(kApiPrefix) + std::string(path), {std::string(kApiVersionHeader)},
                          std::nullopt, kApiTime);
  if (!r) return tl::unexpected(std::move(r.error()));
  // These messages belong to the local API. Requests to the /connector/ paths call zotero_request
  // directly and judge the status themselves, because the same number means something else there.
  switch (r->status) {
    case 200: return std::move(r->body);
    case 403: return tl::unexpected(std::string(kLocalApiOff));
    case 404: return tl::unexpected(std::string(kItemNotFound));
    default: return tl::unexpected(fmt::format("Zotero answered {}. Please try again.", r->status));
  }
}

// "ITEM0001" passes and "item0001" doesn't. With nothing but A-Z and 0-9 allowed, an accepted key
// can stand in a request path without percent-encoding.
bool is_zotero_key(std::string_view text) {
  if (text.size() != kZoteroKeyLength) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c))) return false;
  }
  return true;
}

std::optional<json::Value> zotero_item_json(const json::Value& item) {
  const json::Value* key = item.get("key");
  const json::Value* data = item.get("data");
  if (!key || !key->is_string() || !data) return std::nullopt;
  // Data that is present but not an object still yields a record, with its text fields empty; only
  // missing data drops the record.
  const json::Value* fields = data->is_object() ? data : nullptr;
  std::string type = text_or_empty(fields, "itemType");
  if (type == "annotation" || type == "note") return std::nullopt;
  json::Value pdf = linked_pdf(item);
  // An attachment listed on its own is its own PDF, so its key replaces whatever the links gave.
  // Attachments of another content type are left out.
  if (type == "attachment") {
    if (text_or_empty(fields, "contentType") != "application/pdf") return std::nullopt;
    pdf = *key;
  }
  return json::Value(json::Object{{"key", *key},
                                  {"title", json::Value(text_or_empty(fields, "title"))},
                                  {"creators", json::Value(creators_line(fields))},
                                  {"year", json::Value(year_of(fields))},
                                  {"itemType", json::Value(type)},
                                  {"publication", json::Value(text_or_empty(fields, "publicationTitle"))},
                                  {"doi", json::Value(text_or_empty(fields, "DOI"))},
                                  {"pdf", std::move(pdf)}});
}

std::optional<json::Value> zotero_collection_json(const json::Value& collection) {
  const json::Value* key = collection.get("key");
  const json::Value* data = collection.get("data");
  if (!key || !key->is_string() || !data) return std::nullopt;
  const json::Value* fields = data->is_object() ? data : nullptr;
  // A parentCollection that isn't text, such as the false Zotero gives for a top-level collection,
  // becomes an empty "parent".
  return json::Value(json::Object{{"key", *key},
                                  {"name", json::Value(text_or_empty(fields, "name"))},
                                  {"parent", json::Value(text_or_empty(fields, "parentCollection"))}});
}

std::string json_ascii_escaped(const json::Value& value) {
  // The compact text is valid UTF-8, so each lead byte tells its sequence's length.
  std::string text = json::write_compact(value);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (0x7Fu >> len);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  return out;
}

}  // namespace tesk::zotero
