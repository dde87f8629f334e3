// PDF functions: each type on a few inputs, clipping to Domain and Range, and the bounds on
// calculator programs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "images/pdf_function.hpp"

using namespace tesk::pdf;

namespace {

// Whole values become PDF integers and others reals, so 2 is written as an integer and 0.5 as a
// real. The value must fit in int64_t, because converting one that doesn't is undefined.
PdfObject num(double v) { return v == static_cast<int64_t>(v) ? PdfObject::integer(static_cast<int64_t>(v)) : PdfObject::real(v); }
PdfObject nums(std::vector<double> v) {
  Array a;
  for (double x : v) a.push_back(num(x));
  return PdfObject::array(std::move(a));
}

// Holds the document that owns the stream objects, so a function built by stream has to be read
// with this same doc.
struct Fixture {
  Document doc = new_document();
  PdfObject dict(std::vector<std::pair<std::string, PdfObject>> entries) {
    Dictionary d;
    for (auto& [k, v] : entries) d.set(k, std::move(v));
    return PdfObject::dict(std::move(d));
  }
  // Adds the stream to doc and returns only a reference to it, which read_pdf_function must
  // resolve.
  PdfObject stream(const std::string& data, std::vector<std::pair<std::string, PdfObject>> entries) {
    return PdfObject::reference(add_stream_object(doc, Bytes(data.begin(), data.end()), std::move(entries)));
  }
};

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* name) {
  // A fatal failure leaves only this helper, before the loop could index past the shorter vector;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << name << " output " << i;
}

TEST(PdfFunction, EachTypeEvaluates) {
  Fixture f;
  const PdfObject exponential = f.dict({{"FunctionType", num(2)}, {"Domain", nums({0, 1})}, {"C0", nums({1, 0})},
                                        {"C1", nums({0, 1})}, {"N", num(2)}});
  auto e = read_pdf_function(f.doc, exponential);
  ASSERT_TRUE(e);
  // C0 + x^N (C1 - C0) with x = 0.5 and N = 2: x^N is 0.25, so the outputs are 1 - 0.25 and 0 +
  // 0.25.
  expect_near(e->evaluate({0.5}), {0.75, 0.25}, "exponential");
  // 7 is clipped to 1, where the result is C1.
  expect_near(e->evaluate({7}), {0, 1}, "exponential clipped to its domain");

  // Two 8-bit samples per output over [0 1]: linear between them.
  const PdfObject sampled = f.stream(std::string("\x00\xFF\xFF\x00", 4),
                                     {{"FunctionType", num(0)}, {"Domain", nums({0, 1})}, {"Range", nums({0, 1, 0, 1})},
                                      {"Size", nums({2})}, {"BitsPerSample", num(8)}});
  // The samples are stored grid point by grid point with both outputs together: (0, 1) at input 0
  // and (1, 0) at input 1. The data string is given its length of 4 because it starts with a zero
  // byte, which would otherwise end it.
  auto s = read_pdf_function(f.doc, sampled);
  ASSERT_TRUE(s);
  expect_near(s->evaluate({0.25}), {0.25, 0.75}, "sampled");

  // The bound at 1 splits [0 2] into two pieces. Encode maps the first onto 0 to 1 and the second
  // onto 1 to 0, so 0.5 and 1.5 both reach the exponential function as 0.5.
  const PdfObject stitching = f.dict({{"FunctionType", num(3)}, {"Domain", nums({0, 2})},
                                      {"Functions", PdfObject::array({clone_object(exponential), clone_object(exponential)})},
                                      {"Bounds", nums({1})}, {"Encode", nums({0, 1, 1, 0})}});
  auto st = read_pdf_function(f.doc, stitching);
  ASSERT_TRUE(st);
  expect_near(st->evaluate({0.5}), {0.75, 0.25}, "stitching, first piece");
  expect_near(st->evaluate({1.5}), {0.75, 0.25}, "stitching, second piece reversed");

  struct Program {
    const char* text;
    std::vector<double> in;
    std::vector<double> want;
  };
  // The inputs are on the stack when a program starts, and the four Range pairs call for four
  // results. In the second program 0.8 is squared to 0.64, then exch brings up 0.5, which is
  // halved to 0.25. In the third, roll moves the top of four entries to the bottom. In the sixth,
  // roll asks for three entries when only one is left, and every output is then 0.
  const Program programs[] = {
      {"{ 0 0 }", {0.2, 0.4}, {0.2, 0.4, 0, 0}},
      {"{ dup mul exch 2 div 0 0 }", {0.5, 0.8}, {0.64, 0.25, 0, 0}},
      {"{ 0 0 4 1 roll }", {0.2, 0.4}, {0, 0.2, 0.4, 0}},
      {"{ pop 0.5 gt { 1 } { 0 } ifelse 0 0 0 }", {0.7, 0}, {1, 0, 0, 0}},
      {"{ pop dup 0.5 lt { pop 0.25 } if dup 1 index 2 copy pop pop 0 }", {0.3, 0.9}, {0.25, 0.25, 0.25, 0}},
      {"{ pop 3 1 roll }", {0.1, 0.2}, {0, 0, 0, 0}},  // stack underflow: nothing comes out
  };
  for (const Program& p : programs) {
    const PdfObject calc = f.stream(p.text, {{"FunctionType", num(4)}, {"Domain", nums({0, 1, 0, 1})},
                                             {"Range", nums({0, 1, 0, 1, 0, 1, 0, 1})}});
    auto c = read_pdf_function(f.doc, calc);
    ASSERT_TRUE(c) << p.text;
    expect_near(c->evaluate(p.in), p.want, p.text);
  }
}

TEST(PdfFunction, UnreadableOnesAreRefused) {
  Fixture f;
  std::string huge = "{";
  // The loop runs to the limit inclusive, which makes the program one operation too long.
  for (size_t i = 0; i <= kMaxCalculatorOps; ++i) huge += " 1";
  huge += " }";
  std::string deep(100, '{');
  // In order: no enclosing braces, an unknown operator, an inner procedure without if or ifelse,
  // too many operations, and 100 nested braces that are never closed.
  const std::string refused[] = {"1 2 add", "{ 1 2 frobnicate }", "{ 1 { 2 } }", huge, deep + "1"};
  for (const std::string& text : refused) {
    const PdfObject calc = f.stream(text, {{"FunctionType", num(4)}, {"Domain", nums({0, 1})}, {"Range", nums({0, 1})}});
    EXPECT_FALSE(read_pdf_function(f.doc, calc)) << text.substr(0, 20);
  }
  // 7 is not a PDF function type.
  EXPECT_FALSE(read_pdf_function(f.doc, f.dict({{"FunctionType", num(7)}, {"Domain", nums({0, 1})}})));
  EXPECT_FALSE(read_pdf_function(f.doc, f.dict({{"FunctionType", num(2)}})));  // no Domain
  // A stitching function that contains itself ends at the nesting bound.
  const uint32_t self = f.doc.next_number;
  Dictionary d;
  d.set("FunctionType", num(3));
  d.set("Domain", nums({0, 1}));
  // The reference uses the next free object number, under which the dictionary itself is stored
  // below; that closes the loop.
  d.set("Functions", PdfObject::array({PdfObject::reference(self)}));
  // A single piece has no inner boundary, so an empty array is the right form and the refusal
  // comes from the nesting.
  d.set("Bounds", nums({}));
  d.set("Encode", nums({0, 1}));
  set_object(f.doc, self, PdfObject::dict(std::move(d)));
  EXPECT_FALSE(read_pdf_function(f.doc, PdfObject::reference(self)));
  // More samples than a table may hold.
  const PdfObject big = f.stream("", {{"FunctionType", num(0)}, {"Domain", nums({0, 1, 0, 1})}, {"Range", nums({0, 1})},
                                     {"Size", nums({4096, 4096})}, {"BitsPerSample", num(8)}});
  // 4096 x 4096 grid points with one output each make 16,777,216 samples.
  EXPECT_FALSE(read_pdf_function(f.doc, big));
}

}  // namespace
