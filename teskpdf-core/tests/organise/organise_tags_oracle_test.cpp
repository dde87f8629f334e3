// Tagged corpus files through page organisation, checked by pikepdf: after reversing the
// pages and after deleting page 1, every MCID on every page is claimed once on that page,
// every ParentTree entry names a live element and every OBJR a live object, whenever the
// input passed the same check; qpdf --check on every output.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "organise/organise_tags.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

const std::string kChecker = std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/organise/tag_claims.py";

std::string claims(const std::string& path) {
  auto r = run_command({"/usr/bin/python3", kChecker, path});
  return r.exit_code == 0 ? r.out : "error: " + r.err;
}

TEST(TaggedOrganiseOracle, CorpusStructureStaysConsistent) {
  if (!testing::corpus_dir() || !testing::tool_available("qpdf")) GTEST_SKIP() << "no corpus or qpdf";
  if (run_command({"/usr/bin/python3", "-c", "import pikepdf"}).exit_code != 0) GTEST_SKIP() << "no pikepdf";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(*testing::corpus_dir())) {
    if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  size_t checked = 0;
  for (const std::string& path : files) {
    const std::vector<uint8_t> bytes = testing::read_file(path);
    auto doc = load_document(bytes);
    if (!doc || doc->encrypted) continue;
    const Dictionary* catalog = catalog_dict(*doc);
    if (!catalog || !catalog->contains("StructTreeRoot") || !analyse_tag_structure(*doc)) continue;
    const size_t pages = collect_pages(*doc).size();
    const bool input_ok = claims(path).find("\"ok\": true") != std::string::npos;
    std::vector<std::string> plans = {R"({"action":"reverse"})"};
    if (pages > 1) {
      std::string plan = R"({"plan":[)";
      for (size_t i = 2; i <= pages; ++i) plan += (i > 2 ? "," : "") + std::string(R"({"page":)") + std::to_string(i) + "}";
      plans.push_back(plan + "]}");
    }
    for (const std::string& options : plans) {
      auto shared = std::make_shared<const Bytes>(bytes);
      json::Value reply = run_pdf_job("organisePages", shared, options);
      const json::Value* ok = reply.get("ok");
      if (!ok || !ok->as_bool()) continue;  // refused: the refusal tests cover the reasons
      const json::Value* out = reply.get("bytes");
      ASSERT_TRUE(out) << path;
      const std::string out_path = testing::temp_path(".pdf");
      testing::write_file(out_path, **out->as_array().as_bytes());
      const auto qpdf = run_command({"qpdf", "--check", out_path});
      EXPECT_TRUE(qpdf.exit_code == 0 || qpdf.exit_code == 3) << path << " " << options << qpdf.out;
      if (input_ok) {
        const std::string result = claims(out_path);
        EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << path << " " << options << " " << result;
      }
      ++checked;
      std::filesystem::remove(out_path);
    }
  }
  std::cout << checked << " tagged organise outputs checked\n";
}

}  // namespace
}  // namespace tesk::pdf
