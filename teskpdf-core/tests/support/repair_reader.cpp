// The two-function repair page reader of the tests.
#include "repair_reader.hpp"

#include <memory>
#include <utility>

namespace tesk::testing {
namespace {

// Adapts two plain functions to the page source interface: function_page_reader returns a closure
// that owns both functions and builds a FunctionPageSource for the document it is handed.
class FunctionPageSource final : public pdf::RepairPageSource {
 public:
  FunctionPageSource(const pdf::Document& doc, const PageContentFunction& content, const PageTextFunction& text)
      : doc_(doc), content_(content), text_(text) {}
  pdf::Bytes content_bytes(uint32_t number) override { return content_(doc_, number); }
  std::string page_text(uint64_t index, uint32_t, const pdf::Bytes&) override { return text_(doc_, index); }

 private:
  // These are references, so the source must not outlive the document or the reader closure that
  // owns the functions.
  const pdf::Document& doc_;
  const PageContentFunction& content_;
  const PageTextFunction& text_;
};

}  // namespace

pdf::RepairPageReader function_page_reader(PageContentFunction content, PageTextFunction text) {
  return [content = std::move(content), text = std::move(text)](const pdf::Document& doc) {
    return std::make_unique<FunctionPageSource>(doc, content, text);
  };
}

}  // namespace tesk::testing
