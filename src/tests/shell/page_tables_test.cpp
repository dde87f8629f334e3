// The page's tables (dist/page-tables.json) against what they describe: every kind of the
// engine's table once, each example answering ok on the sample through tesk_run_pdf_job as the
// page sends it (with an output document when the kind makes one), the option names of the
// kinds the engine does not check, the job limits, and the label of every menu item.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <tesk/json.hpp>

#include "engine/dispatch.hpp"
#include "jobs/job_schemas.hpp"
#include "platform/webapp/headless.hpp"
#include "shell/app_menu.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;


json::Value tables() {
  auto parsed = json::parse(testing::slurp(fs::path(TESK_SOURCE_DIR) / "dist" / "page-tables.json"), 64);
  EXPECT_TRUE(parsed && parsed->is_object()) << (parsed ? "not an object" : parsed.error());
  return parsed ? *parsed : json::Value(json::Object{});
}

std::set<std::string> texts(const json::Value* list) {
  std::set<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->as_array().items()) out.insert(v.as_string());
  return out;
}

// The kinds the engine runs, from its kind table (the refused ones are not offered).
std::set<std::string> engine_kinds() {
  std::set<std::string> out;
  for (const auto& k : pdf::job_kinds()) out.insert(std::string(k.kind));
  return out;
}

bool makes_document(std::string_view kind) {
  for (const auto& k : pdf::job_kinds()) {
    if (k.kind == kind) return k.traits.makes_document;
  }
  return false;
}

TEST(PageTables, EveryKindOnceWithTheOptionNamesTheEngineReads) {
  json::Value t = tables();
  ASSERT_NE(t.get("jobs"), nullptr);
  std::multiset<std::string> listed;
  for (const auto& job : t.get("jobs")->as_array().items()) {
    const std::string kind = job.get("kind")->as_string();
    listed.insert(kind);
    ASSERT_NE(job.get("example"), nullptr) << kind;
    EXPECT_TRUE(job.get("example")->is_object()) << kind;
    std::set<std::string> engine;
    for (std::string_view name : pdf::unchecked_option_names(kind)) engine.insert(std::string(name));
    // Kinds with a contract check their options themselves: the page lists nothing for them.
    EXPECT_EQ(texts(job.get("reads")), engine) << kind;
    EXPECT_EQ(job.get("reads") != nullptr, !engine.empty()) << kind;
  }
  const std::set<std::string> kinds = engine_kinds();
  EXPECT_EQ(kinds.size(), 18u);
  EXPECT_EQ(listed, std::multiset<std::string>(kinds.begin(), kinds.end()));

  std::set<std::string> limits;
  const json::Value limit_schema = pdf::limits_schema();
  for (const auto& [name, schema] : limit_schema.get("properties")->as_object()) limits.insert(name);
  EXPECT_EQ(texts(t.get("limits")), limits);
}

void collect_items(const std::vector<webapp::MenuEntry>& entries, std::map<std::string, std::string>& out) {
  for (const auto& e : entries) {
    if (const auto* item = std::get_if<webapp::MenuItem>(&e)) out[item->id] = item->text;
    if (const auto* sub = std::get_if<std::shared_ptr<webapp::Submenu>>(&e)) collect_items((*sub)->entries, out);
  }
}

TEST(PageTables, EveryMenuItemHasItsLabel) {
  webapp::HeadlessBackend backend([](const std::string&) {});
  auto menu = build_app_menu(backend);
  ASSERT_TRUE(menu);
  std::map<std::string, std::string> items;
  for (const auto& sub : menu->submenus) collect_items(sub.entries, items);
  std::map<std::string, std::string> labels;
  const json::Value t = tables();
  for (const auto& [id, text] : t.get("menu")->as_object()) labels[id] = text.as_string();
  EXPECT_EQ(labels, items);
}

TEST(PageTables, EveryExampleAnswersOnTheSample) {
  const std::string sample = testing::slurp(fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf");
  ASSERT_FALSE(sample.empty());
  const json::Array bytes = json::Array::from_bytes(std::vector<uint8_t>(sample.begin(), sample.end()));
  json::Value t = tables();
  for (const auto& job : t.get("jobs")->as_array().items()) {
    const std::string kind = job.get("kind")->as_string();
    // Exactly what the page sends: the example as its Options box shows it.
    json::Value args(json::Object{{"job", json::Value(kind)},
                                  {"bytes", json::Value(bytes)},
                                  {"optionsJson", json::Value(json::write_compact(*job.get("example")))}});
    auto r = testing::call_command("tesk_run_pdf_job", std::move(args));
    ASSERT_EQ(r.kind, webapp::Reply::Kind::Json) << kind;
    auto reply = json::parse(r.value.as_string(), json::kCommandMaxDepth);
    ASSERT_TRUE(reply && reply->is_object()) << kind;
    const json::Value* ok = reply->get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool())
        << kind << ": " << json::write_compact(*reply).substr(0, 400);
    const json::Value* out = reply->get("bytes");
    EXPECT_EQ(out && out->is_array() && !out->as_array().empty(), makes_document(kind)) << kind;
  }
}

}  // namespace
}  // namespace tesk::app
