// The tag analysis, the tagged page change check and a reverse of a tagged document with
// many top-level elements over 1,000 pages: the time per element must stay flat as the
// element count grows (the analysis once copied its seen set per element).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "organise/organise_tags.hpp"

namespace {

constexpr size_t kPages = 1000;

// Writes an indirect reference of generation 0: r(7) gives "7 0 R".
std::string r(size_t n) { return std::to_string(n) + " 0 R"; }

// Catalog 1, Pages 2, StructTreeRoot 3, Document 4, ParentTree 5, then per page its
// dictionary and content, then the P elements (per_page on each page, MCIDs 0..per_page-1).
std::shared_ptr<const std::vector<uint8_t>> tagged_document(size_t elements) {
  // The element count must be a multiple of kPages, since the division drops the remainder while
  // bodies is sized for the full count. 50,000 elements give 50 on each page.
  const size_t per_page = elements / kPages;
  const size_t first_page = 6;
  // With 1,000 pages this is 6 + 2000 = 2006. The index in bodies is the object number, and slot 0
  // stays unused because object 0 is the head of the free list.
  const size_t first_element = first_page + 2 * kPages;
  std::vector<std::string> bodies(first_element + elements);
  std::string kids, top, nums;
  for (size_t p = 0; p < kPages; ++p) {
    const size_t page = first_page + 2 * p;
    kids += r(page) + " ";
    std::string content, array;
    for (size_t j = 0; j < per_page; ++j) {
      // With 10 elements a page, element 3 of page index 1 is object 2006 + 10 + 3 = 2019. Its
      // number j appears both as the MCID in the content and as /K in the element, and the two
      // must agree.
      const size_t e = first_element + p * per_page + j;
      content += "/P <</MCID " + std::to_string(j) + ">> BDC EMC\n";
      array += r(e) + " ";
      top += r(e) + " ";
      bodies[e] = "<< /Type /StructElem /S /P /P 4 0 R /Pg " + r(page) + " /K " + std::to_string(j) + " >>";
    }
    // The key p matches the page's /StructParents, and position j of the array holds the element
    // for MCID j. This is the way back from page content to the tree, so the order of array must
    // follow the MCIDs.
    nums += std::to_string(p) + " [" + array + "] ";
    bodies[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + r(page + 1) +
                   " /StructParents " + std::to_string(p) + " >>";
    // /Length counts the content alone; the newline before endstream is not part of it.
    bodies[page + 1] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  }
  bodies[1] = "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 3 0 R /MarkInfo << /Marked true >> >>";
  bodies[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  bodies[3] = "<< /Type /StructTreeRoot /K [4 0 R] /ParentTree 5 0 R /ParentTreeNextKey " + std::to_string(kPages) + " >>";
  bodies[4] = "<< /Type /StructElem /S /Document /P 3 0 R /K [" + top + "] >>";
  bodies[5] = "<< /Nums [" + nums + "] >>";
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> at(bodies.size());
  for (size_t n = 1; n < bodies.size(); ++n) {
    // The offset is taken before the object is appended, so it points to the first digit of the
    // object number, as the cross-reference table needs.
    at[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + bodies[n] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size()) + "\n0000000000 65535 f \n";
  for (size_t n = 1; n < bodies.size(); ++n) {
    std::string o = std::to_string(at[n]);
    // A table entry must be exactly 20 bytes: ten offset digits, a space, five generation digits,
    // a space, the letter, a space and the newline. Offset 1234 becomes 0000001234.
    out += std::string(10 - o.size(), '0') + o + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size()) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return std::make_shared<const std::vector<uint8_t>>(out.begin(), out.end());
}

// The document is built and loaded once outside the loop, so only the analysis and the check are
// timed. Items are elements, so a steady item rate across the three sizes means the cost grows
// linearly.
void BM_AnalyseAndCheck(benchmark::State& state) {
  auto bytes = tagged_document(static_cast<size_t>(state.range(0)));
  auto doc = tesk::pdf::load_document(bytes);
  if (!doc) {
    state.SkipWithError("the generated document does not load");
    return;
  }
  for (auto _ : state) {
    auto tags = tesk::pdf::analyse_tag_structure(*doc);
    if (!tags) {
      state.SkipWithError("not analysed");
      return;
    }
    auto check = tesk::pdf::check_tagged_page_changes(*doc, *tags);
    if (!check) {
      state.SkipWithError("not checked");
      return;
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnalyseAndCheck)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Each iteration hands the raw file bytes to the job, so this times the whole request, not just
// the reordering. A reply without a true "ok" stops the benchmark with the full reply as its
// message.
void BM_ReverseTagged(benchmark::State& state) {
  auto bytes = tagged_document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto reply = tesk::pdf::run_pdf_job("organisePages", bytes, R"({"action":"reverse"})");
    const tesk::json::Value* ok = reply.get("ok");
    if (!ok || !ok->as_bool()) {
      state.SkipWithError(tesk::json::write_compact(reply).c_str());
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 95,000, not 100,000: the output's object count must stay under the rewrite's limit.
BENCHMARK(BM_ReverseTagged)->Arg(10'000)->Arg(50'000)->Arg(95'000)->Unit(benchmark::kMillisecond);

}  // namespace
