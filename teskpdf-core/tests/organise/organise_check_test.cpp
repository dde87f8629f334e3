// The preservation check: each refusal with the document that earns it, the passing look-alikes,
// the order of the checks and the tag fields of the report.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/model.hpp"
#include "core/parser_load.hpp"
#include "organise/organise_check.hpp"
#include "organise_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// A one-page document: catalog 1 (with `catalog` inside), Pages 2, page 3 (with `page`
// inside), and further objects from `extra`.
Document doc_with(const std::string& catalog, const std::string& page = "",
                  const std::map<uint32_t, std::string>& extra = {}) {
  // The extra objects go in first, so numbers 1 to 3 are always set by the lines below. An extra
  // object with one of these numbers would be overwritten, which is why the tests number theirs
  // from 10.
  std::map<uint32_t, std::string> objects = extra;
  objects[1] = "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>";
  objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page + " >>";
  // The text is kept in a named string because the span handed to the loader is only a view of
  // these bytes.
  const std::string text = testing::classic_table_pdf(objects, "<< /Size 100 /Root 1 0 R >>");
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // An ASSERT macro cannot be used in a function that returns a value, so a load failure is
  // recorded here with the whole PDF text. The caller then goes on with an empty Document, and its
  // own expectations may fail as a consequence.
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : Document();
}

TEST(PreservationCheck, RefusalsAndLookAlikes) {
  // The catalog and page members are raw key and value text pasted into those dictionaries. A
  // refusal of nullopt means the document must pass.
  struct Case {
    const char* name;
    std::string catalog;
    std::string page;
    std::map<uint32_t, std::string> extra;
    std::optional<std::string_view> refusal;
  };
  // Near twins differ in the one detail that decides. An unsigned signature field passes, and the
  // same field with V is refused. In "inherited Sig type" the kid holds V but no FT, so the type
  // has to come down from its parent. "First refusal wins" has both layers and Perms and expects
  // the signed refusal, which fixes the order of those two checks. The same key can also count
  // differently by place: JavaScript under the catalog's WC passes, while under O it is refused.
  const Case cases[] = {
      {"plain", "", "", {}, std::nullopt},
      {"unsigned signature field", "/AcroForm << /Fields [10 0 R] >>", "", {{10, "<< /FT /Sig /T (s) >>"}}, std::nullopt},
      {"signed field", "/AcroForm << /Fields [10 0 R] >>", "", {{10, "<< /FT /Sig /V 11 0 R >>"}, {11, "<< /Type /Sig >>"}},
       kRefuseSigned},
      {"inherited Sig type", "/AcroForm << /Fields [10 0 R] >>", "",
       {{10, "<< /FT /Sig /Kids [11 0 R] >>"}, {11, "<< /V 12 0 R >>"}, {12, "<< >>"}}, kRefuseSigned},
      {"field cycle", "/AcroForm << /Fields [10 0 R] >>", "", {{10, "<< /T (a) /Kids [10 0 R] >>"}}, std::nullopt},
      {"form not a dictionary", "/AcroForm [1]", "", {}, kRefuseForm},
      {"fields not an array", "/AcroForm << /Fields 5 >>", "", {}, kRefuseForm},
      {"hybrid XFA", "/AcroForm << /XFA 10 0 R /Fields [11 0 R] >>", "", {{10, "[]"}, {11, "<< /T (a) >>"}},
       std::nullopt},
      {"XFA without fields", "/AcroForm << /XFA 10 0 R /Fields [] >>", "", {{10, "[]"}}, kRefuseXfa},
      {"XFA that renders", "/NeedsRendering true /AcroForm << /XFA 10 0 R /Fields [11 0 R] >>", "",
       {{10, "[]"}, {11, "<< /T (a) >>"}}, kRefuseXfa},
      {"certified", "/Perms << /DocMDP 10 0 R >>", "", {{10, "<< >>"}}, kRefuseSigned},
      {"layers", "/OCProperties << /OCGs [] >>", "", {}, kRefuseLayers},
      {"first refusal wins", "/OCProperties << >> /Perms << /UR3 1 >>", "", {}, kRefuseSigned},
      {"unknown catalog key", "/PTEX.Fullbanner (pdfTeX)", "", {}, kRefuseFeatures},
      {"collection", "/Collection << >>", "", {}, kRefuseFeatures},
      {"catalog PieceInfo", "/PieceInfo << /A << >> >>", "", {}, kRefuseFeatures},
      {"document action WC", "/AA << /WC << /S /JavaScript /JS (1) >> >>", "", {}, std::nullopt},
      {"document action O", "/AA << /O << /S /JavaScript /JS (1) >> >>", "", {}, kRefuseFeatures},
      {"open destination", "/OpenAction [3 0 R /Fit]", "", {}, std::nullopt},
      {"open empty array", "/OpenAction []", "", {}, kRefuseFeatures},
      {"open JavaScript", "/OpenAction << /S /JavaScript /JS (app.alert(1)) >>", "", {}, std::nullopt},
      {"open launch", "/OpenAction << /S /Launch /F (x.exe) >>", "", {}, kRefuseFeatures},
      {"open chain through Next", "/OpenAction << /S /JavaScript /Next 10 0 R >>", "",
       {{10, "<< /S /URI /URI (https://example.invalid) /Next [] >>"}}, std::nullopt},
      {"names with templates", "/Names << /JavaScript << >> /Templates << >> >>", "", {}, kRefuseFeatures},
      {"names not a dictionary", "/Names [1]", "", {}, kRefuseFeatures},
      {"web capture complete", "/SpiderInfo << /V 1.0 >> /Names << /URLS 10 0 R >>", "", {{10, "<< >>"}}, std::nullopt},
      {"web capture without names", "/SpiderInfo << /V 1.0 >>", "", {}, kRefuseFeatures},
      {"no threads", "/Threads []", "", {}, std::nullopt},
      {"one thread", "/Threads [10 0 R]", "", {{10, "<< >>"}}, kRefuseFeatures},
      {"DSS untagged", "/DSS << >>", "", {}, kRefuseFeatures},
      {"DSS tagged", "/DSS << >> /StructTreeRoot << /Type /StructTreeRoot >>", "", {}, std::nullopt},
      {"page actions", "", "/AA << /O << /S /JavaScript /JS (1) >> >>", {}, kRefuseInteractive},
      {"page PieceInfo", "", "/PieceInfo << >>", {}, kRefuseInteractive},
      {"page PieceInfo null", "", "/PieceInfo null", {}, std::nullopt},
      {"annots a dictionary", "", "/Annots << /Subtype /Text >>", {}, kRefuseInteractive},
      {"annotation not a dictionary", "", "/Annots [5]", {}, kRefuseInteractive},
      {"sound", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Sound >>"}}, kRefuseInteractive},
      {"link GoToR", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Link /A << /S /GoToR /F (a.pdf) >> >>"}},
       kRefuseInteractive},
      {"link URI", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Link /A << /S /URI /URI (x) >> >>"}}, std::nullopt},
      {"link NextPage", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Link /A << /S /Named /N /NextPage >> >>"}},
       std::nullopt},
      {"link Print", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Link /A << /S /Named /N /Print >> >>"}},
       kRefuseInteractive},
      {"link chained", "", "/Annots [10 0 R]",
       {{10, "<< /Subtype /Link /A << /S /URI /URI (x) /Next << /S /URI /URI (y) >> >> >>"}}, kRefuseInteractive},
      {"widget with scripts", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Widget /AA << /K << /S /JavaScript >> >> >>"}},
       std::nullopt},
      {"note with actions", "", "/Annots [10 0 R]", {{10, "<< /Subtype /Text /AA << /E 11 0 R >> >>"}, {11, "<< >>"}},
       kRefuseInteractive},
  };
  for (const Case& c : cases) {
    Document doc = doc_with(c.catalog, c.page, c.extra);
    // The second argument is the file size in bytes. It is a plain number that need not match the
    // text built above, and 1000 is far below the limit, so size cannot be the cause of a refusal
    // in this table.
    PreservationReport report = check_page_preservation(doc, 1000);
    EXPECT_EQ(report.refusal, c.refusal) << c.name;
  }
}

TEST(PreservationCheck, DocumentStates) {
  Document plain = doc_with("");
  // The limit is inclusive: 300 x 1024 x 1024 = 314,572,800 bytes pass and one byte more is
  // refused. As the size is only an argument, no large file is needed.
  EXPECT_EQ(check_page_preservation(plain, 314'572'800).refusal, std::nullopt);
  EXPECT_EQ(check_page_preservation(plain, 314'572'801).refusal, kRefuseTooLarge);
  EXPECT_EQ(kRefuseTooLarge, "Select a PDF up to 300 MB.");
  Document encrypted = doc_with("");
  // The flag is set on the loaded model while the file text has no encryption at all, so the
  // refusal must come from the flag.
  encrypted.encrypted = true;
  EXPECT_EQ(check_page_preservation(encrypted, 1).refusal, kRefuseEncrypted);
  Document no_pages = doc_with("");
  // Only Kids is emptied. Count in the same dictionary still says 1, so the check has to find the
  // missing pages by something other than Count.
  no_pages.objects.at(2).object.as_dict_mut().set("Kids", PdfObject::array());
  EXPECT_EQ(check_page_preservation(no_pages, 1).refusal, kRefuseNoPages);
  // The next object number: 100,000 passes, 100,001 does not.
  Document many = doc_with("");
  // One high number is enough to reach the limit, because it concerns the next free number and not
  // how many objects exist. This document holds just four.
  set_object(many, 99'999, PdfObject::integer(1));
  EXPECT_EQ(check_page_preservation(many, 1).refusal, std::nullopt);
  // The same document is reused, so its highest number rises from 99,999 to 100,000 and the next
  // one becomes 100,001.
  set_object(many, 100'000, PdfObject::integer(1));
  EXPECT_EQ(check_page_preservation(many, 1).refusal, kRefuseFeatures);
}

TEST(PreservationCheck, ActionChainsAreBounded) {
  // Nine Next links are one too many.
  std::map<uint32_t, std::string> chain;
  // Objects 10 to 18 each point to the following number, and 19 ends the chain. Starting at 11
  // follows eight links, 11 to 19, while starting at 10 follows nine, so one set of objects serves
  // both sides of the limit.
  for (uint32_t i = 0; i < 9; ++i) chain[10 + i] = "<< /S /URI /URI (x) /Next " + std::to_string(11 + i) + " 0 R >>";
  chain[19] = "<< /S /URI /URI (x) >>";
  EXPECT_EQ(check_page_preservation(doc_with("/OpenAction 11 0 R", "", chain), 1).refusal, std::nullopt);
  EXPECT_EQ(check_page_preservation(doc_with("/OpenAction 10 0 R", "", chain), 1).refusal, kRefuseFeatures);
  // A Next array naming the next action ten times, eight levels deep: 10^8 paths to a valid
  // action. The walk gives up (and refuses) instead of following them all.
  std::map<uint32_t, std::string> fan;
  // Objects 10 to 17 fan out and 18 is the end, so a path has eight links. The chain above passes
  // with eight, so the refusal here cannot come from the depth limit but needs a bound on the
  // total work.
  for (uint32_t i = 0; i < 8; ++i) {
    std::string next = "[";
    for (int k = 0; k < 10; ++k) next += std::to_string(11 + i) + " 0 R ";
    fan[10 + i] = "<< /S /JavaScript /JS (1) /Next " + next + "] >>";
  }
  // The last action is valid as well, so no single path gives a reason to refuse.
  fan[18] = "<< /S /JavaScript /JS (1) >>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_page_preservation(doc_with("/OpenAction 10 0 R", "", fan), 1).refusal, kRefuseFeatures);
  // The measured time includes building and loading the document. The bound is loose on purpose of
  // scale: it need only tell a walk that stops early from one that visits 10^8 paths.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PreservationCheck, FieldTreeLimits) {
  std::map<uint32_t, std::string> deep;
  // Objects 10 to 75 form a single line of 66 nested fields, and the last one, at d = 65, has no
  // Kids. Counted from 0, depth 65 is refused.
  for (uint32_t d = 0; d <= 65; ++d) {
    deep[10 + d] = "<< /T (f) " + (d < 65 ? "/Kids [" + std::to_string(11 + d) + " 0 R]" : std::string()) + " >>";
  }
  EXPECT_EQ(check_page_preservation(doc_with("/AcroForm << /Fields [10 0 R] >>", "", deep), 1).refusal, kRefuseForm);
  deep.erase(75);
  // Object 74 is rewritten without Kids, since its old text would still name the erased 75. That
  // leaves 65 levels, with the deepest at depth 64, which is accepted.
  deep[74] = "<< /T (f) >>";
  EXPECT_EQ(check_page_preservation(doc_with("/AcroForm << /Fields [10 0 R] >>", "", deep), 1).refusal, std::nullopt);
  // 20,001 fields.
  std::string fields = "[";
  // The fields are direct dictionaries side by side, so neither nesting depth nor object numbers
  // come near their limits and only the count can cause the refusal.
  for (int i = 0; i < 20'001; ++i) fields += "<< /T (f) >> ";
  EXPECT_EQ(check_page_preservation(doc_with("/AcroForm << /Fields " + fields + "] >>"), 1).refusal, kRefuseForm);
}

TEST(PreservationCheck, TagFieldsAreReadAfterARefusalToo) {
  PreservationReport r = check_page_preservation(
      doc_with("/StructTreeRoot << >> /MarkInfo << /Marked true >> /Outlines 10 0 R /OCProperties << >>", "",
               {{10, "<< /Type /Outlines >>"}}),
      1);
  // OCProperties alone earns this refusal. The tag keys stand in the same catalog, so the fields
  // below show that reading them does not depend on passing.
  EXPECT_EQ(r.refusal, kRefuseLayers);
  EXPECT_TRUE(r.has_struct_tree_root);
  EXPECT_TRUE(r.has_mark_info);
  EXPECT_TRUE(r.has_outlines);
  EXPECT_FALSE(r.tag_structure);  // not analysed after a refusal
  EXPECT_FALSE(r.subset);
  // In PDF a null value means the same as a missing key, so has_outlines must not be set by the
  // mere presence of the key.
  PreservationReport none = check_page_preservation(doc_with("/Outlines null"), 1);
  EXPECT_FALSE(none.has_outlines);
}

}  // namespace
}  // namespace tesk::pdf
