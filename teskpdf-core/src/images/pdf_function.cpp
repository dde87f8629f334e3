// PDF functions (sampled, exponential, stitching and PostScript calculator) read once from
// their objects and evaluated many times, with bounded nesting, program size and stack.
#include "images/pdf_function.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/filters.hpp"

namespace tesk::pdf {

namespace {

// A missing key or a value that isn't an array gives an empty list, which callers read as absent
// or replace with a default.
std::vector<double> numbers_of(const Document& doc, const Dictionary& d, std::string_view key) {
  std::vector<double> out;
  if (const Array* a = dict_get(doc, d, key).array_if()) {
    for (const PdfObject& e : *a) {
      const auto v = resolve_reference(doc, e).number_if();
      // An entry that isn't a finite number becomes 0 instead of being dropped, so the pairs in
      // Domain, Range, Encode and Decode keep their positions.
      out.push_back(v && std::isfinite(*v) ? *v : 0);
    }
  }
  return out;
}

double clip(double v, double lo, double hi) {
  // Negating the comparison sends NaN to lo, because every ordered comparison with NaN is false.
  if (!(v >= lo)) return lo;  // NaN too
  return v > hi ? hi : v;
}

// Maps x linearly from [x0, x1] to [y0, y1]: 5 in 0..10 onto 0..255 gives 127.5. An interval of
// zero width returns y0 rather than dividing by zero. Nothing is clamped here.
double interpolate(double x, double x0, double x1, double y0, double y1) {
  return x1 == x0 ? y0 : y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

// Domain and Range pairs applied around one evaluation.
struct Frame {
  std::vector<double> domain, range;
  // Returns exactly m values whatever the caller passed: missing inputs count as 0 before clipping
  // and extra ones are ignored.
  std::vector<double> clip_in(const std::vector<double>& in, size_t m) const {
    std::vector<double> x(m, 0);
    for (size_t i = 0; i < m; ++i) {
      const double v = i < in.size() ? in[i] : 0;
      x[i] = 2 * i + 1 < domain.size() ? clip(v, domain[2 * i], domain[2 * i + 1]) : v;
    }
    return x;
  }
  void clip_out(std::vector<double>& out) const {
    // An empty range leaves the outputs as they are; a short one clips only the outputs it has
    // pairs for.
    for (size_t j = 0; j < out.size() && 2 * j + 1 < range.size(); ++j) {
      out[j] = clip(out[j], range[2 * j], range[2 * j + 1]);
    }
  }
};

// Multilinear lookup in a table with one dimension per input. evaluate indexes encode, decode and
// the domain without checks, so it relies on the lengths that read_sampled establishes.
class Sampled final : public PdfFunction {
 public:
  Frame frame;
  std::vector<uint64_t> size;
  std::vector<double> encode, decode;
  // All outputs of one grid point lie together, then the first input varies next fastest.
  std::vector<double> samples;  // raw values, output-fastest
  double max_sample = 1;
  size_t outputs = 0;

  std::vector<double> evaluate(const std::vector<double>& in) const override {
    const size_t m = size.size();
    const std::vector<double> x = frame.clip_in(in, m);
    std::vector<double> e(m);
    for (size_t i = 0; i < m; ++i) {
      // Maps the input to a fractional grid position, clipped to 0..size-1 so that the floor below
      // is a valid sample index. The subtraction can't wrap, since read_sampled admits only sizes
      // of at least 1.
      e[i] = clip(interpolate(x[i], frame.domain[2 * i], frame.domain[2 * i + 1], encode[2 * i], encode[2 * i + 1]), 0,
                  static_cast<double>(size[i] - 1));
    }
    std::vector<double> out(outputs, 0);
    // Each interpolated input doubles the number of corners, so this cap holds the loop at 16
    // passes however many inputs the table has.
    const size_t interpolated = std::min(m, kMaxInterpolatedInputs);
    for (uint32_t corner = 0; corner < (1u << interpolated); ++corner) {
      double weight = 1;
      uint64_t index = 0, stride = 1;
      for (size_t i = 0; i < m; ++i) {
        const double f = std::floor(e[i]);
        uint64_t at = static_cast<uint64_t>(f);
        if (i < interpolated) {
          const double t = e[i] - f;
          const bool up = (corner >> i) & 1;
          // Bit i of corner picks the lower or upper neighbour on axis i. At position 1.25, sample
          // 1 gets weight 0.75 and sample 2 gets 0.25; over several axes the factors multiply, and
          // the weights of all corners sum to 1.
          weight *= up ? t : 1 - t;
          // At the last sample t is 0, so the upper corner weighs nothing; the test still keeps
          // its index inside this axis.
          if (up && at + 1 < size[i]) ++at;
        } else {
          // Inputs beyond the cap take the nearest sample, the same one for every corner. The
          // position is at most size-1, so rounding can't step past the end.
          at = static_cast<uint64_t>(std::floor(e[i] + 0.5));
        }
        // For sizes 3 and 2, position (2, 1) gives 2 + 1 * 3 = 5.
        index += at * stride;
        stride *= size[i];
      }
      if (weight == 0) continue;
      for (size_t j = 0; j < outputs; ++j) {
        const uint64_t k = index * outputs + j;
        out[j] += weight * (k < samples.size() ? samples[k] : 0);
      }
    }
    // Scales the weighted raw value to the Decode interval: with 8-bit samples and Decode 0 1, 51
    // becomes 51 / 255 = 0.2.
    for (size_t j = 0; j < outputs; ++j) out[j] = interpolate(out[j], 0, max_sample, decode[2 * j], decode[2 * j + 1]);
    frame.clip_out(out);
    return out;
  }
};

// Computes C0 + x^N * (C1 - C0) for each output. With C0 0, C1 1 and N 2, x = 0.5 gives 0.25. c0
// and c1 must have equal lengths, which read_pdf_function checks.
class Exponential final : public PdfFunction {
 public:
  Frame frame;
  std::vector<double> c0, c1;
  double n = 1;
  std::vector<double> evaluate(const std::vector<double>& in) const override {
    const double x = frame.clip_in(in, 1)[0];
    const double p = std::pow(x, n);
    std::vector<double> out(c0.size());
    for (size_t j = 0; j < c0.size(); ++j) out[j] = c0[j] + p * (c1[j] - c0[j]);
    frame.clip_out(out);
    return out;
  }
};

// Picks one function by the interval x falls in, and passes it x rescaled to that function's
// Encode pair. It needs one bound fewer than functions and two encode values per function, both
// checked when it is read.
class Stitching final : public PdfFunction {
 public:
  Frame frame;
  std::vector<std::shared_ptr<const PdfFunction>> functions;
  std::vector<double> bounds, encode;
  std::vector<double> evaluate(const std::vector<double>& in) const override {
    const double x = frame.clip_in(in, 1)[0];
    // Counts the bounds at or below x, so an interval includes its lower bound and not its upper
    // one. With bounds 0.3 and 0.7, x = 0.3 selects function 1 and x = 0.7 selects function 2.
    size_t k = 0;
    while (k < bounds.size() && x >= bounds[k]) ++k;
    // The outermost intervals have no bound on their outer side and end at the domain instead.
    const double lo = k == 0 ? frame.domain[0] : bounds[k - 1];
    const double hi = k == bounds.size() ? frame.domain[1] : bounds[k];
    // With lo 0.3, hi 0.7 and an Encode pair of 1 0, x = 0.4 reaches the function as 0.75. Where
    // two bounds coincide, interpolate returns the first Encode value.
    std::vector<double> out = functions[k]->evaluate({interpolate(x, lo, hi, encode[2 * k], encode[2 * k + 1])});
    frame.clip_out(out);
    return out;
  }
};

// One-output functions side by side.
class Parallel final : public PdfFunction {
 public:
  std::vector<std::shared_ptr<const PdfFunction>> functions;
  std::vector<double> evaluate(const std::vector<double>& in) const override {
    std::vector<double> out;
    for (const auto& f : functions) {
      const std::vector<double> r = f->evaluate(in);
      // Each function contributes exactly one value, 0 if it gave none, so output i always belongs
      // to function i.
      out.push_back(r.empty() ? 0 : r[0]);
    }
    return out;
  }
};

// ---- The PostScript calculator ----

enum class Code : uint8_t {
  // The jumps have no word in the operator table; the compiler emits them for braces.
  Push, JumpIfFalse, Jump,
  Abs, Add, Atan, Ceiling, Cos, Cvi, Cvr, Div, Exp, Floor, Idiv, Ln, Log, Mod, Mul, Neg, Round, Sin, Sqrt, Sub,
  Truncate, And, Bitshift, Eq, Ge, Gt, Le, Lt, Ne, Not, Or, Xor, Copy, Dup, Exch, Index, Pop, Roll,
};

struct Op {
  Code code;
  double value = 0;   // Push: the number (booleans 1 and 0)
  bool is_bool = false;
  // Absolute index into the program. It may equal the program's length, which ends the run.
  size_t target = 0;  // jumps
};

struct Operator {
  std::string_view name;
  Code code;
};
// Searched in order for an exact, case-sensitive match. The words if and ifelse are left out
// because conditional() consumes them after its blocks; anywhere else they make compilation fail.
constexpr Operator kOperators[] = {
    {"abs", Code::Abs},       {"add", Code::Add},   {"atan", Code::Atan},   {"ceiling", Code::Ceiling},
    {"cos", Code::Cos},       {"cvi", Code::Cvi},   {"cvr", Code::Cvr},     {"div", Code::Div},
    {"exp", Code::Exp},       {"floor", Code::Floor}, {"idiv", Code::Idiv}, {"ln", Code::Ln},
    {"log", Code::Log},       {"mod", Code::Mod},   {"mul", Code::Mul},     {"neg", Code::Neg},
    {"round", Code::Round},   {"sin", Code::Sin},   {"sqrt", Code::Sqrt},   {"sub", Code::Sub},
    {"truncate", Code::Truncate}, {"and", Code::And}, {"bitshift", Code::Bitshift}, {"eq", Code::Eq},
    {"ge", Code::Ge},         {"gt", Code::Gt},     {"le", Code::Le},       {"lt", Code::Lt},
    {"ne", Code::Ne},         {"not", Code::Not},   {"or", Code::Or},       {"xor", Code::Xor},
    {"copy", Code::Copy},     {"dup", Code::Dup},   {"exch", Code::Exch},   {"index", Code::Index},
    {"pop", Code::Pop},       {"roll", Code::Roll},
};

// Braces nest at most this deep in a program.
constexpr int kMaxProgramNesting = 64;

// Single-pass compiler from program text to a flat list of operations. block() and conditional()
// call each other for nested braces, and conditional() turns them into jumps, so the running
// program needs no nesting of its own.
class Compiler {
 public:
  explicit Compiler(std::string_view text) : s_(text) {}

  // The whole program: one outer block.
  std::optional<std::vector<Op>> compile() {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '{') return std::nullopt;
    ++pos_;
    if (!block(0)) return std::nullopt;
    // Moves the operations out, so one Compiler serves one compile() call. Text after the outer
    // closing brace is not looked at.
    return std::move(ops_);
  }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Stops at the line end without consuming it; the next pass skips that as white space.
      if (c == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0') {
        ++pos_;
      } else {
        return;
      }
    }
  }

  // Returns an empty view at a brace, a comment or the end of the text, and then doesn't advance.
  std::string_view word() {
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0' || c == '{' || c == '}' || c == '%') break;
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool emit(Op op) {
    // Jumps count towards the limit as well as the operators and numbers written in the program.
    if (ops_.size() >= kMaxCalculatorOps) return false;
    ops_.push_back(op);
    return true;
  }

  // Reads operations up to the closing brace of a block.
  bool block(int depth) {
    // Bounds the recursion, and with it the native stack that deeply nested braces could use.
    if (depth > kMaxProgramNesting) return false;
    for (;;) {
      skip_space();
      // Text that ends before the closing brace is an error, not an implied end of block.
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c == '{') {
        if (!conditional(depth)) return false;
        continue;
      }
      const std::string_view w = word();
      if (w.empty()) return false;
      if (w == "true" || w == "false") {
        if (!emit(Op{Code::Push, w == "true" ? 1.0 : 0.0, true})) return false;
        continue;
      }
      bool known = false;
      for (const Operator& o : kOperators) {
        if (o.name == w) {
          if (!emit(Op{o.code})) return false;
          known = true;
          break;
        }
      }
      if (known) continue;
      double v = 0;
      if (!parse_number(w, v)) return false;
      if (!emit(Op{Code::Push, v})) return false;
    }
  }

  // "{a} if" or "{a} {b} ifelse", at the first brace.
  bool conditional(int depth) {
    ++pos_;
    // The tested value is already on the stack, computed by the operations before the brace. If
    // test is 5 and both blocks hold one operation, the layout is 5 JumpIfFalse, 6 first block, 7
    // Jump, 8 second block; 5 then targets 8 and 7 targets 9.
    const size_t test = ops_.size();
    if (!emit(Op{Code::JumpIfFalse})) return false;
    if (!block(depth + 1)) return false;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '{') {
      ++pos_;
      const size_t skip = ops_.size();
      if (!emit(Op{Code::Jump})) return false;
      // Set only after the Jump is emitted, so that a false test lands on the second block and not
      // on the Jump that skips it.
      ops_[test].target = ops_.size();
      if (!block(depth + 1)) return false;
      ops_[skip].target = ops_.size();
      skip_space();
      // The keyword comes after the blocks, so it can only be checked once both are compiled; a
      // mismatch rejects the whole program.
      return word() == "ifelse";
    }
    ops_[test].target = ops_.size();
    return word() == "if";
  }

  // Accepts an optional sign and decimal digits with an optional point: "-.5" and "5." are
  // numbers, while "." and "1e3" are not.
  static bool parse_number(std::string_view w, double& out) {
    size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    double v = 0;
    bool digits = false;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') {
      v = v * 10 + (w[i++] - '0');
      digits = true;
    }
    if (i < w.size() && w[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < w.size() && w[i] >= '0' && w[i] <= '9') {
        v += (w[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits || i != w.size()) return false;
    out = negative ? -v : v;
    return true;
  }

  // A view only: the text must outlive the call to compile(). The compiled operations keep no
  // reference to it.
  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Op> ops_;
};

class Calculator final : public PdfFunction {
 public:
  Frame frame;
  std::vector<Op> program;
  size_t outputs = 0;

  std::vector<double> evaluate(const std::vector<double>& in) const override {
    const size_t m = frame.domain.size() / 2;
    // The inputs are the initial stack, with the last one on top.
    std::vector<double> stack = frame.clip_in(in, m);
    std::vector<double> out(outputs, 0);
    // A run that fails gives zeros for all outputs, not whatever was left on the stack.
    if (!run(stack)) return out;
    // Fills from the last output backwards, as the top of the stack is the last output. With 3
    // outputs, a stack of 9 1 2 3 gives 1 2 3; a stack that is too short leaves the leading
    // outputs at 0.
    for (size_t j = 0; j < outputs && j < stack.size(); ++j) out[outputs - 1 - j] = stack[stack.size() - 1 - j];
    frame.clip_out(out);
    return out;
  }

 private:
  // Executes the program on st and returns false on too few operands, a bad count or a full stack.
  // The compiler only creates forward jumps, so a run takes at most as many steps as the program
  // has operations.
  bool run(std::vector<double>& st) const {
    auto need = [&](size_t n) { return st.size() >= n; };
    auto pop = [&]() {
      const double v = st.back();
      st.pop_back();
      return v;
    };
    // Clamping first keeps the cast defined for huge values. The limit lies just below 2^53, so
    // the integers convert back to double exactly, and dividing the smallest int64_t by -1 can't
    // arise.
    auto as_int = [](double v) { return static_cast<int64_t>(std::clamp(v, -9.0e15, 9.0e15)); };
    size_t pc = 0;
    while (pc < program.size()) {
      const Op& op = program[pc++];
      // Checked before each operation, so a single push may exceed the limit by one value until
      // the next operation. Copy adds many at once and therefore checks for itself.
      if (st.size() > kMaxCalculatorStack) return false;
      switch (op.code) {
        case Code::Push: st.push_back(op.value); continue;
        case Code::Jump: pc = op.target; continue;
        case Code::JumpIfFalse:
          if (!need(1)) return false;
          if (pop() == 0) pc = op.target;
          continue;
        case Code::Copy: {
          if (!need(1)) return false;
          const int64_t n = as_int(pop());
          if (n < 0 || static_cast<size_t>(n) > st.size() || st.size() + static_cast<size_t>(n) > kMaxCalculatorStack) return false;
          // The count is already popped, so this is the first of the n values to repeat. It is
          // fixed before the loop because st grows inside it.
          const size_t from = st.size() - static_cast<size_t>(n);
          for (size_t i = 0; i < static_cast<size_t>(n); ++i) st.push_back(st[from + i]);
          continue;
        }
        case Code::Dup:
          if (!need(1)) return false;
          st.push_back(st.back());
          continue;
        case Code::Exch:
          if (!need(2)) return false;
          std::swap(st[st.size() - 1], st[st.size() - 2]);
          continue;
        case Code::Index: {
          if (!need(1)) return false;
          const int64_t n = as_int(pop());
          if (n < 0 || static_cast<size_t>(n) >= st.size()) return false;
          // Counts down from the top, with 0 meaning the top itself: on 7 8 9, an index of 1
          // pushes 8.
          st.push_back(st[st.size() - 1 - static_cast<size_t>(n)]);
          continue;
        }
        case Code::Pop:
          if (!need(1)) return false;
          st.pop_back();
          continue;
        case Code::Roll: {
          if (!need(2)) return false;
          const int64_t j = as_int(pop());
          const int64_t n = as_int(pop());
          if (n < 0 || static_cast<size_t>(n) > st.size()) return false;
          if (n == 0) continue;
          // Brings j into 0..n-1, negative values included: n = 3 and j = -1 give 2, which turns 7
          // 8 9 into 8 9 7. n = 0 must be handled before this, as the remainder would divide by
          // zero.
          const int64_t shift = ((j % n) + n) % n;
          std::rotate(st.end() - n, st.end() - shift, st.end());
          continue;
        }
        default: break;
      }
      // A new one-operand operator must be added here as well as to the switch below; otherwise it
      // would demand a second operand and discard it.
      const bool unary = op.code == Code::Abs || op.code == Code::Ceiling || op.code == Code::Cos ||
                         op.code == Code::Cvi || op.code == Code::Cvr || op.code == Code::Floor ||
                         op.code == Code::Ln || op.code == Code::Log || op.code == Code::Neg ||
                         op.code == Code::Round || op.code == Code::Sin || op.code == Code::Sqrt ||
                         op.code == Code::Truncate || op.code == Code::Not;
      if (!need(unary ? 1 : 2)) return false;
      // The right operand is on top, so "7 2 sub" has b = 2 and a = 7 and gives 5.
      const double b = pop();
      const double a = unary ? 0 : pop();
      constexpr double kPi = 3.14159265358979323846;
      double r = 0;
      switch (op.code) {
        case Code::Abs: r = std::fabs(b); break;
        case Code::Ceiling: r = std::ceil(b); break;
        // Angles are in degrees, so they are converted to radians for the library call.
        case Code::Cos: r = std::cos(b * kPi / 180); break;
        case Code::Cvi: r = static_cast<double>(as_int(b)); break;
        case Code::Cvr: r = b; break;
        case Code::Floor: r = std::floor(b); break;
        case Code::Ln: r = b > 0 ? std::log(b) : 0; break;
        case Code::Log: r = b > 0 ? std::log10(b) : 0; break;
        case Code::Neg: r = -b; break;
        // Halves go up, so -2.5 becomes -2; std::round would give -3.
        case Code::Round: r = std::floor(b + 0.5); break;
        case Code::Sin: r = std::sin(b * kPi / 180); break;
        case Code::Sqrt: r = b >= 0 ? std::sqrt(b) : 0; break;
        case Code::Truncate: r = std::trunc(b); break;
        // 0 and 1 are taken as booleans and swapped; other values get the bitwise complement, so 5
        // becomes -6.
        case Code::Not: r = b == 0 ? 1 : b == 1 ? 0 : static_cast<double>(~as_int(b)); break;
        case Code::Add: r = a + b; break;
        case Code::Sub: r = a - b; break;
        case Code::Mul: r = a * b; break;
        case Code::Div: r = b != 0 ? a / b : 0; break;
        // The divisor is tested after conversion, since 0.5 is not zero but converts to 0. The
        // quotient truncates toward zero: -7 by 2 gives -3.
        case Code::Idiv: r = as_int(b) != 0 ? static_cast<double>(as_int(a) / as_int(b)) : 0; break;
        case Code::Mod: r = as_int(b) != 0 ? static_cast<double>(as_int(a) % as_int(b)) : 0; break;
        case Code::Atan: {
          double deg = std::atan2(a, b) * 180 / kPi;
          // atan2 yields -180..180, so negative angles move up a full turn: a = -1 and b = 0 give
          // 270.
          r = deg < 0 ? deg + 360 : deg;
          break;
        }
        case Code::Exp: r = std::pow(a, b); break;
        case Code::And: r = static_cast<double>(as_int(a) & as_int(b)); break;
        case Code::Or: r = static_cast<double>(as_int(a) | as_int(b)); break;
        case Code::Xor: r = static_cast<double>(as_int(a) ^ as_int(b)); break;
        case Code::Bitshift: {
          // Shifting a 64-bit value by 64 or more is undefined, hence the clamp. A positive count
          // shifts left and a negative one right: 3 by 2 gives 12.
          const int64_t s = std::clamp<int64_t>(as_int(b), -63, 63);
          const uint64_t v = static_cast<uint64_t>(as_int(a));
          r = static_cast<double>(static_cast<int64_t>(s >= 0 ? v << s : v >> -s));
          break;
        }
        // Comparisons push 1 or 0, the same form as true and false, so JumpIfFalse and the bitwise
        // operators can use them directly.
        case Code::Eq: r = a == b; break;
        case Code::Ne: r = a != b; break;
        case Code::Ge: r = a >= b; break;
        case Code::Gt: r = a > b; break;
        case Code::Le: r = a <= b; break;
        case Code::Lt: r = a < b; break;
        default: return false;
      }
      // Overflow and undefined results, such as a negative base with a fractional exponent, become
      // 0, so no infinity or NaN from arithmetic reaches later operations.
      st.push_back(std::isfinite(r) ? r : 0);
    }
    return true;
  }
};

// Both a non-stream object and a failed decode give empty bytes. A sampled table then reads as all
// zeros, while a calculator program fails to compile.
Bytes stream_bytes(const Document& doc, const PdfObject& object) {
  const Stream* s = object.stream_if();
  if (!s) return {};
  auto decoded = decode_stream_object(doc, *s);
  return decoded ? std::move(*decoded) : Bytes{};
}

// The object must already be known to have a dictionary, because it is dereferenced unchecked.
std::shared_ptr<const PdfFunction> read_sampled(const Document& doc, const PdfObject& object, Frame frame) {
  const Dictionary& d = *object.dict_or_stream_dict();
  auto sampled = std::make_shared<Sampled>();
  const std::vector<double> size = numbers_of(doc, d, "Size");
  const size_t m = frame.domain.size() / 2;
  const size_t n = frame.range.size() / 2;
  if (m == 0 || n == 0 || size.size() != m) return nullptr;
  // Counts values, not grid points, so it starts from the number of outputs: sizes 3 and 2 with 4
  // outputs make 24.
  uint64_t total = n;
  for (double s : size) {
    // Each size is bounded before it is multiplied in, and the total again after each step, so the
    // product can't grow far before being rejected. The comparison is written to refuse NaN too.
    if (!(s >= 1) || s > static_cast<double>(kMaxFunctionSamples)) return nullptr;
    sampled->size.push_back(static_cast<uint64_t>(s));
    total *= static_cast<uint64_t>(s);
    if (total > kMaxFunctionSamples) return nullptr;
  }
  const auto bps = dict_get_number(doc, d, "BitsPerSample");
  const int bits = bps ? static_cast<int>(*bps) : 0;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12 && bits != 16 && bits != 24 && bits != 32) {
    return nullptr;
  }
  sampled->encode = numbers_of(doc, d, "Encode");
  // The default maps each domain onto its whole axis: a size of 4 gives the pair 0 3.
  if (sampled->encode.size() < 2 * m) {
    sampled->encode.clear();
    for (uint64_t s : sampled->size) sampled->encode.insert(sampled->encode.end(), {0.0, static_cast<double>(s - 1)});
  }
  sampled->decode = numbers_of(doc, d, "Decode");
  if (sampled->decode.size() < 2 * n) sampled->decode = frame.range;
  // Largest raw value of this width, such as 255 for 8 bits. Computing it in double avoids
  // shifting a 32-bit int by 32.
  sampled->max_sample = std::ldexp(1.0, bits) - 1;
  sampled->outputs = n;
  const Bytes data = stream_bytes(doc, object);
  sampled->samples.resize(total, 0);
  // Samples are packed back to back with no padding between rows, so one bit position runs through
  // the whole table.
  uint64_t bit = 0;
  for (uint64_t i = 0; i < total; ++i, bit += static_cast<uint64_t>(bits)) {
    uint64_t v = 0;
    for (int k = 0; k < bits; ++k) {
      const uint64_t b = bit + static_cast<uint64_t>(k);
      const uint64_t byte = b >> 3;
      // Bits are taken from the highest down: the bytes AB CD EF at 12 bits give ABC and DEF. Bits
      // past the end of the data read as 0, so short data still fills the table.
      v = (v << 1) | (byte < data.size() ? (data[byte] >> (7 - (b & 7))) & 1u : 0u);
    }
    sampled->samples[i] = static_cast<double>(v);
  }
  // Moved last, because the Decode default above still reads the range.
  sampled->frame = std::move(frame);
  return sampled;
}

}  // namespace

std::shared_ptr<const PdfFunction> read_pdf_function(const Document& doc, const PdfObject& value, uint32_t depth) {
  // Arrays and stitched functions recurse with depth + 1, so this also ends a function that refers
  // back to itself.
  if (depth > kMaxFunctionDepth) return nullptr;
  const PdfObject& object = resolve_reference(doc, value);
  if (const Array* list = object.array_if()) {
    auto parallel = std::make_shared<Parallel>();
    for (const PdfObject& e : *list) {
      auto f = read_pdf_function(doc, e, depth + 1);
      // One unreadable member rejects the whole array; skipping it would shift the later outputs.
      if (!f) return nullptr;
      parallel->functions.push_back(std::move(f));
    }
    if (parallel->functions.empty()) return nullptr;
    return parallel;
  }
  const Dictionary* d = object.dict_or_stream_dict();
  if (!d) return nullptr;
  Frame frame{numbers_of(doc, *d, "Domain"), numbers_of(doc, *d, "Range")};
  // The evaluators of types 2 and 3 read the first domain pair without checking it.
  if (frame.domain.size() < 2) return nullptr;
  const auto type = dict_get_number(doc, *d, "FunctionType");
  if (!type) return nullptr;
  if (*type == 0) return read_sampled(doc, object, std::move(frame));
  if (*type == 2) {
    auto f = std::make_shared<Exponential>();
    f->c0 = numbers_of(doc, *d, "C0");
    f->c1 = numbers_of(doc, *d, "C1");
    if (f->c0.empty()) f->c0 = {0};
    if (f->c1.empty()) f->c1 = {1};
    // Checked after the defaults are filled in, so a C1 of three values without a C0 is refused,
    // since C0 then has one.
    if (f->c0.size() != f->c1.size()) return nullptr;
    const auto n = dict_get_number(doc, *d, "N");
    f->n = n && std::isfinite(*n) ? *n : 1;
    f->frame = std::move(frame);
    return f;
  }
  if (*type == 3) {
    auto f = std::make_shared<Stitching>();
    const Array* functions = dict_get(doc, *d, "Functions").array_if();
    if (!functions || functions->empty()) return nullptr;
    for (const PdfObject& e : *functions) {
      auto g = read_pdf_function(doc, e, depth + 1);
      if (!g) return nullptr;
      f->functions.push_back(std::move(g));
    }
    f->bounds = numbers_of(doc, *d, "Bounds");
    f->encode = numbers_of(doc, *d, "Encode");
    const size_t k = f->functions.size();
    // evaluate relies on these lengths for its indexing. k is at least 1 here, so k - 1 can't
    // wrap.
    if (f->bounds.size() != k - 1 || f->encode.size() < 2 * k) return nullptr;
    f->frame = std::move(frame);
    return f;
  }
  if (*type == 4) {
    const Bytes text = stream_bytes(doc, object);
    auto program = Compiler(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())).compile();
    if (!program) return nullptr;
    auto f = std::make_shared<Calculator>();
    f->program = std::move(*program);
    // The program doesn't state how many results it leaves, so the count comes from Range, which
    // is therefore required for this type.
    f->outputs = frame.range.size() / 2;
    if (f->outputs == 0) return nullptr;
    f->frame = std::move(frame);
    return f;
  }
  return nullptr;
}

}  // namespace tesk::pdf
