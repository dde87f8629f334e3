// Small form documents for the form job tests, written as object bodies.
#include "form_pdf.hpp"

#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::testing {

std::vector<uint8_t> form_pdf(const std::vector<std::string>& pages, const std::map<uint32_t, std::string>& objects,
                              const std::string& catalog_extra) {
  std::map<uint32_t, std::string> all = objects;
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(3 + i);
    const std::string& body = pages[i];
    const std::string media = body.find("/MediaBox") == std::string::npos ? " /MediaBox [0 0 612 792]" : "";
    all[n] = "<< /Type /Page /Parent 2 0 R" + media + " " + body + " >>";
    kids += std::to_string(n) + " 0 R ";
  }
  all[1] = "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>";
  all[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string text = classic_table_pdf(all, "<< /Size " + std::to_string(all.rbegin()->first + 1) + " /Root 1 0 R >>");
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string stream_object(std::string_view data, std::string_view extra) {
  return "<< /Length " + std::to_string(data.size()) + " " + std::string(extra) + " >>\nstream\n" + std::string(data) +
         "\nendstream";
}

json::Value run_job(std::string_view kind, const std::vector<uint8_t>& input, std::string_view options) {
  return pdf::run_pdf_job(kind, std::make_shared<const std::vector<uint8_t>>(input), options);
}

std::vector<uint8_t> reply_bytes(const json::Value& reply) {
  const json::Value* b = reply.get("bytes");
  if (!b || !b->is_array()) return {};
  auto shared = b->as_array().as_bytes();
  if (!shared) return {};
  return **shared;
}

}  // namespace tesk::testing
