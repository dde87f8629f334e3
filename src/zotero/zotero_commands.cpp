// The Zotero commands. Keys and the style are checked before any request, so what reaches a
// request path is either a checked key, an allowed style, a number or percent-encoded text.
#include "zotero/zotero_commands.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <tesk/url.hpp>

#include "files/file_handles.hpp"
#include "files/open_tokens.hpp"
#include "platform/file_system.hpp"
#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"
#include "zotero/zotero_client.hpp"

namespace tesk::zotero {

namespace {

constexpr std::string_view kPdfMarker = "%PDF-";
constexpr std::string_view kNameHeader = "x-tesk-name";
constexpr std::string_view kUrlHeader = "x-tesk-url";

// A view without a copy: the bytes must stay alive and unchanged as long as the text is used.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The parser's own error is dropped, so callers see one message for malformed text and for nesting
// deeper than kCommandMaxDepth.
tl::expected<json::Value, std::string> parse_answer(std::span<const uint8_t> body) {
  auto v = json::parse(as_text(body), json::kCommandMaxDepth);
  if (!v) return tl::unexpected(std::string(kUnreadableAnswer));
  return std::move(*v);
}

// Zotero's records mapped in order; those that give nothing are left out.
template <class Map>
tl::expected<json::Value, std::string> mapped_array(std::span<const uint8_t> body, std::string_view key, Map map) {
  auto v = parse_answer(body);
  // Valid JSON that isn't an array counts as unreadable too. An empty array is fine and gives an
  // object with an empty list under the key.
  if (!v || !v->is_array()) return tl::unexpected(std::string(kUnreadableAnswer));
  json::Array out;
  // A packed array holds only numbers, which are no records.
  if (!v->as_array().is_packed()) {
    for (const auto& record : v->as_array().items()) {
      if (auto mapped = map(record)) out.push_back(std::move(*mapped));
    }
  }
  return json::Value(json::Object{{std::string(key), json::Value(std::move(out))}});
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Tests for white space at every byte offset, so that one inside the text is found as well as one
// at its start.
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (app::white_space_prefix(s.substr(i))) return true;
  }
  return false;
}

// Removes the suffix as often as it occurs at the end: "a.pdf.pdf" becomes "a". The suffix must
// not be empty, since an empty one would match forever without shortening the text.
std::string strip_suffixes(std::string_view s, std::string_view suffix) {
  while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  return std::string(s);
}

// The lower-case pass runs first, so "a.PDF.pdf" loses both endings. Mixed case such as ".Pdf"
// stays, and a name that is nothing but ".pdf" becomes empty.
std::string base_name(std::string_view name) { return strip_suffixes(strip_suffixes(name, ".pdf"), ".PDF"); }

// The address Zotero stores for a saved copy without a usable page address.
std::string zotero_file_url(std::string_view base) {
  // The length is cut in characters before encoding, so the cut can't fall inside a percent
  // escape; the finished address may be longer than the limit.
  std::string text(app::first_chars(base, kFileUrlMaxChars));
  for (char& c : text) {
    if (c == '#' || c == '/' || c == ':' || c == '?' || c == '\\') c = ' ';
  }
  std::string joined;
  std::string_view rest = text;
  while (!rest.empty()) {
    while (size_t n = app::white_space_prefix(rest)) rest.remove_prefix(n);
    size_t end = 0;
    while (end < rest.size() && !app::white_space_prefix(rest.substr(end))) ++end;
    // Reached when only white space was left; without this exit an empty word would add a trailing
    // space.
    if (end == 0) break;
    if (!joined.empty()) joined += ' ';
    joined.append(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (joined.empty()) joined = "document";
  return "file:///" + app::percent_encode(joined) + ".pdf";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The local path of a file address: no host but the local one, its path percent-decoded.
// A NUL byte cannot be part of a path, so an address that decodes to one has none.
std::optional<std::string> file_url_path(const url::Url& u) {
  if (u.scheme != "file" || u.opaque_path) return std::nullopt;
  if (u.host && u.host->kind != url::HostKind::Empty && u.host->text != "localhost") return std::nullopt;
  std::string path;
  path.reserve(u.path.size());
  for (size_t i = 0; i < u.path.size(); ++i) {
    char c = u.path[i];
    // "%20" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is kept
    // as it stands. Decoding runs once, so "%2520" becomes "%20" and not a space.
    if (c == '%' && i + 2 < u.path.size() && hex_digit(u.path[i + 1]) >= 0 && hex_digit(u.path[i + 2]) >= 0) {
      c = static_cast<char>(hex_digit(u.path[i + 1]) * 16 + hex_digit(u.path[i + 2]));
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    path += c;
  }
  // Only an absolute path is accepted, because a relative one would depend on the process's
  // working directory.
  if (path.empty() || path[0] != '/') return std::nullopt;
  return path;
}

// Steps 1 and 2 of both opens: where Zotero keeps the attachment.
tl::expected<url::Url, std::string> attachment_location(std::string_view attachment) {
  // The attachment goes into the path unescaped, so it must already have passed is_zotero_key;
  // attachment_command sees to that for both opens.
  auto body = zotero_api_get(fmt::format("/items/{}/file/view/url", attachment));
  if (!body) return tl::unexpected(std::move(body.error()));
  // The text gets a variable of its own so that it outlives the trimmed view handed to the parser.
  std::string text = app::utf8_lossy(as_text(*body));
  auto u = url::parse(app::trim_white_space(text));
  if (!u) return tl::unexpected(std::string(kNoFileLocation));
  return std::move(*u);
}

std::vector<std::string> connector_headers(std::string_view content_type) {
  return {std::string(content_type), std::string(kConnectorVersionHeader)};
}

// By the time this runs the PDF is already stored, so no outcome here is an error: a refusal, a
// failed request or an unreadable answer gives null. The session id must be the one the save sent
// in its metadata.
json::Value recognized_item(const std::string& session_id, std::span<const uint8_t> saved_answer) {
  auto answer = json::parse(as_text(saved_answer), json::kCommandMaxDepth);
  const json::Value* can = answer ? answer->get("canRecognize") : nullptr;
  // Only a literal true goes on to the second request; a missing or non-boolean canRecognize ends
  // here.
  if (!can || !can->is_bool() || !can->as_bool()) return json::Value();
  std::string body = json_ascii_escaped(json::Value(json::Object{{"sessionID", json::Value(session_id)}}));
  // The span below points into body, which is valid because zotero_request blocks and body
  // outlives the call.
  auto r = zotero_request("POST", "/connector/getRecognizedItem", connector_headers(kJsonContentHeader),
                          std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), kRecognizeTime);
  if (!r || r->status != 200) return json::Value();
  auto v = json::parse(as_text(r->body), json::kCommandMaxDepth);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

bool looks_like_pdf(std::span<const uint8_t> bytes) {
  // The marker may stand anywhere in the first kPdfMarkerWindow bytes, not just at the start.
  // Taking the smaller size keeps first() within shorter input, which is undefined behaviour
  // otherwise; empty input simply isn't a PDF.
  std::string_view head = as_text(bytes.first(std::min(bytes.size(), kPdfMarkerWindow)));
  return head.find(kPdfMarker) != std::string_view::npos;
}

// The result is a listed style or the default, never the caller's own text, which lets zotero_cite
// put it into a request path unescaped.
std::string citation_style(std::string_view style) {
  for (auto s : kCitationStyles) {
    if (s == style) return std::string(s);
  }
  return std::string(kDefaultStyle);
}

// The extension goes before the cut, so it uses up none of the title's characters and no half of
// it is left at the end.
std::string save_title(std::string_view name) { return std::string(app::first_chars(base_name(name), kTitleMaxChars)); }

std::string save_url(std::string_view name, std::string_view page_url) {
  std::string_view u = app::trim_white_space(page_url);
  bool web = u.starts_with("https://") || u.starts_with("http://");
  if (web && u.size() <= kPageUrlMaxBytes && !has_white_space(u)) return std::string(u);
  return zotero_file_url(base_name(name));
}

// The requests run one after another, so the slowest answer takes the sum of their limits, 8 + 5 +
// 5 = 18 seconds. Only the ping decides "running"; a failure of either later request just shows in
// its own field.
json::Value zotero_status() {
  auto ping = zotero_request("GET", "/connector/ping", {}, std::nullopt, kPingTime);
  // This early answer carries no "target" entry at all, whereas a running Zotero without a usable
  // selection reports it as null.
  if (!ping || ping->status != 200) return json::Object{{"running", false}, {"localApi", false}};
  auto probe = zotero_request("GET", "/api/", {std::string(kApiVersionHeader)}, std::nullopt, kProbeTime);
  const bool local_api = probe && probe->status == 200;
  static constexpr std::string_view kEmptyObject = "{}";
  auto selected = zotero_request("POST", "/connector/getSelectedCollection", connector_headers(kJsonContentHeader),
                                 std::span(reinterpret_cast<const uint8_t*>(kEmptyObject.data()), kEmptyObject.size()),
                                 kSelectionTime);
  json::Value target;
  if (selected && selected->status == 200) {
    if (auto answer = json::parse(as_text(selected->body), json::kCommandMaxDepth)) {
      const json::Value* editable = answer->get("filesEditable");
      // Files count as editable unless the answer holds a literal false; a missing or non-boolean
      // entry reads as true.
      const bool files_editable = !(editable && editable->is_bool() && !editable->as_bool());
      target = json::Object{{"name", json::Value(text_of(answer->get("name")))},
                            {"library", json::Value(text_of(answer->get("libraryName")))},
                            {"filesEditable", files_editable}};
    }
  }
  return json::Object{{"running", true}, {"localApi", local_api}, {"target", std::move(target)}};
}

tl::expected<json::Value, std::string> zotero_collections() {
  auto body = zotero_api_get(fmt::format("/collections?format=json&limit={}", kCollectionsLimit));
  if (!body) return tl::unexpected(std::move(body.error()));
  return mapped_array(*body, "collections", zotero_collection_json);
}

tl::expected<json::Value, std::string> zotero_search(std::string_view query, std::string_view collection, bool all) {
  std::string base = "/items/top";
  if (!collection.empty()) {
    // The collection is checked here and not in cmd_zotero_search, because empty text is allowed
    // and means the whole library. The check has to come before the key enters the path.
    if (!is_zotero_key(collection)) return tl::unexpected(std::string(kUnknownCollection));
    base = fmt::format("/collections/{}/items/top", collection);
  }
  std::string path = fmt::format("{}?format=json&limit={}&sort=dateModified&direction=desc", base,
                                 all ? kSearchAllLimit : kSearchLimit);
  std::string_view q = app::trim_white_space(query);
  // Cutting before encoding keeps percent escapes whole. A query of nothing but white space leaves
  // both parameters out, which lists the items by latest change.
  if (!q.empty()) path += "&qmode=titleCreatorYear&q=" + app::percent_encode(app::first_chars(q, kQueryMaxChars));
  auto body = zotero_api_get(path);
  if (!body) return tl::unexpected(std::move(body.error()));
  return mapped_array(*body, "items", zotero_item_json);
}

// Both item and style go into the path as they are, so the caller must have checked them. The
// first request decides success; the second merely adds the BibTeX text.
tl::expected<json::Value, std::string> zotero_cite(std::string_view item, std::string_view style) {
  auto body = zotero_api_get(fmt::format("/items/{}?format=json&include=data,bib,citation&style={}", item, style));
  if (!body) return tl::unexpected(std::move(body.error()));
  auto answer = parse_answer(*body);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  std::string bibtex;
  // A failed BibTeX request isn't reported: the citation is still useful, and "bibtex" stays
  // empty.
  if (auto bib = zotero_api_get(fmt::format("/items/{}?format=bibtex", item))) {
    // The trimmed text is copied within this one statement, while the temporary from utf8_lossy is
    // still alive.
    bibtex = std::string(app::trim_white_space(app::utf8_lossy(as_text(*bib))));
  }
  auto record = zotero_item_json(*answer);
  const json::Value* data = answer->get("data");
  std::string citation = text_of(answer->get("citation"));
  // Cuts at the first line break tag, so "(Ng 2020)<br/>" becomes "(Ng 2020)". Without a tag find
  // gives npos and substr keeps the whole text.
  citation = std::string(app::trim_white_space(std::string_view(citation).substr(0, citation.find("<br"))));
  // A note or annotation has no record, so its "item" is an empty object and not null.
  return json::Value(json::Object{{"item", record ? std::move(*record) : json::Value(json::Object{})},
                                  {"abstract", json::Value(text_of(data ? data->get("abstractNote") : nullptr))},
                                  {"bib", json::Value(text_of(answer->get("bib")))},
                                  {"citation", json::Value(std::move(citation))},
                                  {"bibtex", json::Value(std::move(bibtex))},
                                  {"style", json::Value(std::string(style))}});
}

tl::expected<json::SharedBytes, std::string> zotero_open(std::string_view attachment) {
  auto location = attachment_location(attachment);
  if (!location) return tl::unexpected(std::move(location.error()));
  // Tested ahead of file_url_path so that an attachment kept online and a file address that can't
  // be used get different messages. zotero_open_token doesn't draw this distinction.
  if (location->scheme != "file") return tl::unexpected(std::string(kOnlineOnly));
  auto path = file_url_path(*location);
  if (!path) return tl::unexpected(std::string(kUnusableLocation));
  auto& fs = platform::file_system();
  auto st = fs.stat_path(*path, true);
  if (!st) return tl::unexpected(std::string(kFileMissing));
  if (!st->is_regular()) return tl::unexpected(std::string(kNotAFile));
  // The size from the first look saves opening and reading a file that is already too large; the
  // check after the read covers one that has grown since.
  if (st->size > files::kMaxFileSize) return tl::unexpected(std::string(files::kFileTooLarge));
  auto file = fs.open(*path, platform::OpenMode::Read);
  if (!file) return tl::unexpected(std::string(kReadFailed));
  // What was opened, which may no longer be what was looked at.
  if (auto now = fs.stat(*file); !now || !now->is_regular()) return tl::unexpected(std::string(kNotAFile));
  // Never more than one byte past the limit, however the file grew since its size was read.
  auto bytes = files::read_up_to(*file, files::kMaxFileSize, st->size);
  if (!bytes) return tl::unexpected(std::string(kReadFailed));
  // A result one byte past the limit is how an oversized file shows itself, since the read stops
  // there.
  if (bytes->size() > files::kMaxFileSize) return tl::unexpected(std::string(files::kFileTooLarge));
  if (!looks_like_pdf(*bytes)) return tl::unexpected(std::string(kNotAPdf));
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

// Unlike zotero_open, this reads just the start of the file and answers with a record. The page
// then fetches the contents by the record's token.
tl::expected<json::Value, std::string> zotero_open_token(std::string_view attachment) {
  auto location = attachment_location(attachment);
  if (!location) return tl::unexpected(std::move(location.error()));
  auto path = file_url_path(*location);
  if (!path) return tl::unexpected(std::string(kOnlineOnly));
  auto& fs = platform::file_system();
  auto st = fs.stat_path(*path, true);
  if (!st) return tl::unexpected(std::string(kTokenFileMissing));
  // A directory and an oversized file share one message here, while zotero_open tells them apart.
  if (!st->is_regular() || st->size > files::kMaxFileSize) return tl::unexpected(std::string(kTokenTooLarge));
  auto file = fs.open(*path, platform::OpenMode::Read);
  if (!file) return tl::unexpected(file.error().description());
  if (auto now = fs.stat(*file); !now || !now->is_regular()) return tl::unexpected(std::string(kTokenTooLarge));
  std::vector<uint8_t> head(kPdfMarkerWindow);
  auto n = fs.read(*file, head);
  if (!n) return tl::unexpected(n.error().description());
  // Shrinks the buffer to what was read, so the marker search doesn't run over the unused zero
  // bytes of a short file.
  head.resize(*n);
  if (!looks_like_pdf(head)) return tl::unexpected(std::string(kNotAPdf));
  // The record is requested last, so a path that failed a check above never gets one.
  auto record = files::opened_file_record(*path);
  if (!record) return tl::unexpected(std::string(kTokenFailed));
  return files::write_opened_file_json(*record);
}

tl::expected<json::Value, std::string> zotero_save(std::string_view name, std::string_view page_url,
                                                   std::span<const uint8_t> pdf) {
  // Made fresh for each save. Zotero receives it in the metadata, and recognized_item sends the
  // same id to ask about this very PDF.
  const std::string session_id = "tesk-" + app::unique_id();
  json::Value metadata = json::Object{{"sessionID", json::Value(session_id)},
                                      {"title", json::Value(save_title(name))},
                                      {"url", json::Value(save_url(name, page_url))}};
  // The metadata travels in a header, so it is reduced to ASCII first. JSON writes line breaks in
  // a title as escapes, which keeps zotero_request from refusing the header.
  std::vector<std::string> headers{std::string(kPdfContentHeader),
                                   std::string(kMetadataHeaderPrefix) + json_ascii_escaped(metadata),
                                   std::string(kConnectorVersionHeader)};
  auto r = zotero_request("POST", "/connector/saveStandaloneAttachment", headers, pdf, kSaveTime);
  if (!r) return tl::unexpected(std::move(r.error()));
  switch (r->status) {
    // 201 is the one status that means the PDF was stored. A 200 is a failure here, although HTTP
    // counts it as success.
    case 201: break;
    case 200: return tl::unexpected(std::string(kFilesNotAccepted));
    case 404: return tl::unexpected(std::string(kTooOld));
    default: return tl::unexpected(fmt::format("Zotero couldn't save the PDF ({}).", r->status));
  }
  // Recognition runs before the result is returned, so a save can block for up to 120 + 60 = 180
  // seconds.
  return json::Value(json::Object{{"saved", true}, {"recognized", recognized_item(session_id, r->body)}});
}

namespace {

app::CommandResult text_result(tl::expected<json::Value, std::string> r) {
  if (!r) return app::CommandResult::error(std::move(r.error()));
  // The object is written out and wrapped as a JSON string, so the page receives text that it has
  // to parse itself. cmd_zotero_open_token passes its record on directly instead.
  return app::CommandResult::json(json::Value(json::write_compact(*r)));
}

// An attachment argument that must be a Zotero key before the body runs.
template <class Body>
void attachment_command(webapp::CommandRequest& req, Body body) {
  // Work is split in two: the outer function reads and checks the request, and the inner one talks
  // to Zotero. The inner one isn't given the request, so it must own a copy of what it needs, here
  // the key.
  app::spawn_command(req, [body](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto attachment = app::Args(r).text("attachment");
    if (!attachment) return tl::unexpected(std::move(attachment.error()));
    if (!is_zotero_key(*attachment)) return tl::unexpected(std::string(kUnknownAttachment));
    return app::BlockingBody([body, key = std::move(*attachment)] { return body(key); });
  });
}

}  // namespace

void cmd_zotero_status(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest&) -> tl::expected<app::BlockingBody, std::string> {
    return app::BlockingBody([] { return text_result(zotero_status()); });
  });
}

void cmd_zotero_collections(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest&) -> tl::expected<app::BlockingBody, std::string> {
    return app::BlockingBody([] { return text_result(zotero_collections()); });
  });
}

void cmd_zotero_search(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    app::Args args(r);
    auto query = args.text("query");
    if (!query) return tl::unexpected(std::move(query.error()));
    auto collection = args.opt_text("collection");
    if (!collection) return tl::unexpected(std::move(collection.error()));
    auto all = args.opt_boolean("all");
    if (!all) return tl::unexpected(std::move(all.error()));
    // An absent collection becomes empty text, meaning the whole library, and an absent "all"
    // becomes false, which selects the smaller limit.
    return app::BlockingBody([q = std::move(*query), c = collection->value_or(std::string()), a = all->value_or(false)] {
      return text_result(zotero_search(q, c, a));
    });
  });
}

void cmd_zotero_cite(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    app::Args args(r);
    auto item = args.text("item");
    if (!item) return tl::unexpected(std::move(item.error()));
    auto style = args.text("style");
    if (!style) return tl::unexpected(std::move(style.error()));
    if (!is_zotero_key(*item)) return tl::unexpected(std::string(kUnknownItem));
    // An unknown style is replaced by the default here and raises no error, while an unknown item
    // key is refused above.
    return app::BlockingBody([item = std::move(*item), style = citation_style(*style)] {
      return text_result(zotero_cite(item, style));
    });
  });
}

void cmd_zotero_open(webapp::CommandRequest& req) {
  attachment_command(req, [](const std::string& key) {
    auto bytes = zotero_open(key);
    // Success sends the PDF as raw bytes, not wrapped in JSON text as the search and cite results
    // are.
    return bytes ? app::CommandResult::raw(std::move(*bytes)) : app::CommandResult::error(std::move(bytes.error()));
  });
}

void cmd_zotero_open_token(webapp::CommandRequest& req) {
  attachment_command(req, [](const std::string& key) {
    auto record = zotero_open_token(key);
    return record ? app::CommandResult::json(std::move(*record)) : app::CommandResult::error(std::move(record.error()));
  });
}

void cmd_zotero_save(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    // Name and page address come from headers because the request body is the PDF itself. Both are
    // optional: a missing address is empty text, for which save_url builds a file address from the
    // name.
    std::string name = app::request_header_text(r.headers, kNameHeader).value_or(std::string(kDefaultSaveName));
    std::string page_url = app::request_header_text(r.headers, kUrlHeader).value_or(std::string());
    auto bytes = app::request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // Checked before the blocking part is created, so a body without the PDF marker causes no
    // request to Zotero.
    if (!looks_like_pdf(**bytes)) return tl::unexpected(std::string(kOnlyPdfs));
    return app::BlockingBody([name = std::move(name), page_url = std::move(page_url), pdf = std::move(*bytes)] {
      return text_result(zotero_save(name, page_url, *pdf));
    });
  });
}

}  // namespace tesk::zotero
