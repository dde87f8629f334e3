// Stream filter decoders: Flate through zlib, LZW, ASCII85, ASCIIHex, RunLength and the
// TIFF and PNG predictors, and the chain runner that applies a stream's Filter list.
#include "core/filters.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/lib.hpp"

namespace tesk::pdf {

namespace {

// The window a counting inflate decodes into; zlib keeps its own 32 KiB history, so any size
// gives the same result.
constexpr size_t kCountingWindow = size_t{64} << 10;

bool is_strippable(uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// One inflate attempt. Succeeds only when the deflate stream (and its zlib trailer, when
// wrapped) ends at the end of the input, or, with tolerate_white, is followed by nothing but
// NUL/TAB/LF/CR/SP; and when it inflates to no more than max_out bytes. Gives the decoded
// length; the bytes go to keep, or, without it, through a small window and are dropped (the
// same inflate calls on the same input, so the same streams pass and fail).
std::optional<size_t> inflate_attempt(std::span<const uint8_t> in, bool zlib_wrapped, bool tolerate_white,
                                      size_t max_out, bool* overflowed, Bytes* keep) {
  z_stream zs{};
  if ((zlib_wrapped ? inflateInit(&zs) : inflateInit2(&zs, -15)) != Z_OK) return std::nullopt;
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};

  // The buffer may hold one byte past the cap: producing it proves the stream is too big.
  const size_t hard = max_out + 1;
  std::unique_ptr<uint8_t[]> scratch;
  if (keep) {
    keep->resize(in.size() > hard / 2 ? hard : std::max<size_t>(in.size() * 2, 64));
  } else {
    scratch.reset(new uint8_t[kCountingWindow]);
  }
  size_t in_pos = 0;
  size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && in_pos < in.size()) {
      size_t chunk = std::min<size_t>(in.size() - in_pos, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
      zs.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    size_t room = 0;
    if (keep) {
      if (produced == keep->size()) {
        if (keep->size() >= hard) {
          if (overflowed) *overflowed = true;
          return std::nullopt;
        }
        keep->resize(std::min(keep->size() * 2, hard));
      }
      room = std::min<size_t>(keep->size() - produced, UINT_MAX);
      zs.next_out = keep->data() + produced;
    } else {
      if (produced >= hard) {
        if (overflowed) *overflowed = true;
        return std::nullopt;
      }
      room = std::min(kCountingWindow, hard - produced);
      zs.next_out = scratch.get();
    }
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (produced > max_out) {
      if (overflowed) *overflowed = true;
      return std::nullopt;
    }
    if (rc == Z_STREAM_END) {
      size_t rest = in_pos - zs.avail_in;  // offset of the first byte after the stream
      if (rest != in.size()) {
        if (!tolerate_white) return std::nullopt;
        for (size_t i = rest; i < in.size(); ++i) {
          if (!is_strippable(in[i])) return std::nullopt;
        }
      }
      if (keep) keep->resize(produced);
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    // No progress possible: the input ran out before the stream ended (truncated).
    if (zs.avail_out != 0 && zs.avail_in == 0 && in_pos >= in.size()) return std::nullopt;
  }
}

std::optional<size_t> inflate_any(std::span<const uint8_t> in, bool tolerate_white, size_t max_out, bool* overflowed,
                                  Bytes* keep) {
  if (auto z = inflate_attempt(in, true, tolerate_white, max_out, overflowed, keep)) return z;
  return inflate_attempt(in, false, tolerate_white, max_out, overflowed, keep);
}

// zlib stream, then raw deflate, then both again tolerating trailing white space.
std::optional<size_t> inflate_whole(std::span<const uint8_t> data, size_t max_out, bool* overflowed, Bytes* keep) {
  if (auto r = inflate_any(data, false, max_out, overflowed, keep)) return r;
  // Trailing white space (often an EOL counted into /Length) is tolerated on a second try.
  // Cutting it off before inflating would also cut a checksum whose last bytes happen to be
  // such bytes; tolerating it after the stream's end accepts every stream the cut would, and
  // those as well.
  if (is_strippable(data.back())) return inflate_any(data, true, max_out, overflowed, keep);
  return std::nullopt;
}

// Saturating arithmetic for predictor geometry taken from the file.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint64_t ceil_div8(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

}  // namespace

Bytes flate_decode_prefix(std::span<const uint8_t> data, size_t max_out) {
  // Raw deflate over a zlib header decodes garbage, so a valid header decides the form.
  const bool zlib_header =
      data.size() >= 2 && (data[0] & 0x0F) == 8 && ((static_cast<unsigned>(data[0]) << 8) | data[1]) % 31 == 0;
  Bytes best;
  for (const bool wrapped : {true, false}) {
    if (wrapped != zlib_header) continue;
    z_stream zs{};
    if ((wrapped ? inflateInit(&zs) : inflateInit2(&zs, -15)) != Z_OK) continue;
    Bytes out(std::min<size_t>(max_out, std::max<size_t>(data.size() * 2, 64)));
    size_t in_pos = 0, produced = 0;
    for (;;) {
      if (zs.avail_in == 0 && in_pos < data.size()) {
        const size_t chunk = std::min<size_t>(data.size() - in_pos, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(data.data() + in_pos);
        zs.avail_in = static_cast<uInt>(chunk);
        in_pos += chunk;
      }
      if (produced == out.size()) {
        if (out.size() >= max_out) break;
        out.resize(std::min(out.size() * 2, max_out));
      }
      const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const size_t made = room - zs.avail_out;
      produced += made;
      // Inflate writes what it decodes at once, so at an error the output holds everything
      // before the damaged spot.
      if (rc != Z_OK) break;
      if (made == 0 && zs.avail_in == 0 && in_pos >= data.size()) break;
    }
    inflateEnd(&zs);
    out.resize(produced);
    if (out.size() > best.size()) best = std::move(out);
  }
  return best;
}

DecodeResult flate_decode(std::span<const uint8_t> data, size_t max_out) {
  return flate_decode_checked(data, max_out, nullptr);
}

DecodeResult flate_decode_checked(std::span<const uint8_t> data, size_t max_out, bool* overflowed) {
  if (data.empty()) return Bytes{};
  Bytes out;
  if (!inflate_whole(data, max_out, overflowed, &out)) return tl::unexpected(std::string(kFlateError));
  return out;
}

tl::expected<uint64_t, std::string> flate_decoded_length(std::span<const uint8_t> data, size_t max_out) {
  if (data.empty()) return 0;
  auto length = inflate_whole(data, max_out, nullptr, nullptr);
  if (!length) return tl::unexpected(std::string(kFlateError));
  return *length;
}

Bytes lzw_decode(std::span<const uint8_t> data, int64_t early_change, size_t max_out) {
  Bytes out;
  if (data.size() < 2) return out;
  const int64_t early = early_change > 0 ? early_change : 0;
  constexpr size_t kMaxTable = 4096;
  // Every table entry past the 258 fixed ones is a window (start, length) into the output:
  // a new entry is the previous string plus the byte emitted right after it.
  struct Entry {
    size_t start;
    size_t len;
  };
  std::vector<Entry> table;
  table.reserve(kMaxTable);
  auto reset = [&] {
    table.assign(258, Entry{0, 0});
  };
  reset();
  int width = 9;
  bool have_prev = false;
  Entry prev{0, 0};
  uint8_t prev_first = 0;

  // Copies an earlier stretch of the output to its end; the stretch lies wholly before the
  // old end, so the ranges never overlap.
  auto append_earlier = [&](size_t start, size_t len) {
    const size_t old = out.size();
    out.resize(old + len);
    std::memcpy(out.data() + old, out.data() + start, len);
  };
  out.reserve(std::min(max_out, data.size() * 3));

  size_t in_pos = 0;
  uint64_t acc = 0;  // bits not yet consumed, right-aligned
  int acc_bits = 0;
  for (;;) {
    while (acc_bits < width && in_pos < data.size()) {
      acc = (acc << 8) | data[in_pos++];
      acc_bits += 8;
    }
    if (acc_bits < width) break;  // the next code does not fit in the input
    const uint32_t code = static_cast<uint32_t>((acc >> (acc_bits - width)) & ((1u << width) - 1));
    acc_bits -= width;
    if (code == 256) {
      reset();
      width = 9;
      have_prev = false;
      continue;
    }
    if (code == 257) break;

    Entry emitted{out.size(), 0};
    if (code < 256) {
      if (out.size() >= max_out) break;
      out.push_back(static_cast<uint8_t>(code));
      emitted.len = 1;
    } else if (code < table.size()) {
      const Entry e = table[code];
      if (e.len > max_out - out.size()) break;
      append_earlier(e.start, e.len);
      emitted.len = e.len;
    } else if (code == table.size() && have_prev) {
      if (prev.len + 1 > max_out - out.size()) break;
      append_earlier(prev.start, prev.len);
      out.push_back(prev_first);
      emitted.len = prev.len + 1;
    } else {
      break;
    }

    if (have_prev && table.size() < kMaxTable) {
      // prev is followed in the output by the emitted string, so prev plus that string's
      // first byte is the next prev.len + 1 bytes from prev.start.
      table.push_back(Entry{prev.start, prev.len + 1});
    }
    if (width < 12 && static_cast<int64_t>(table.size()) >= (int64_t{1} << width) - early) ++width;
    have_prev = true;
    prev = emitted;
    prev_first = out[emitted.start];
  }
  return out;
}

Bytes ascii85_decode(std::span<const uint8_t> data, size_t max_out) {
  Bytes out;
  out.reserve(std::min(max_out, data.size() / 5 * 4 + 4));
  uint32_t value = 0;
  int count = 0;
  bool full = false;
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t c = data[i];
    if (c == '~') {
      if (i + 1 < data.size() && data[i + 1] == '>') break;
      continue;
    }
    if (out.size() + 4 > max_out) {  // "z" makes four bytes of one: capped like the others
      full = true;
      break;
    }
    if (c == 'z' && count == 0) {
      out.insert(out.end(), 4, 0);
      continue;
    }
    if (c < '!' || c > 'u') continue;
    value = value * 85u + static_cast<uint32_t>(c - '!');
    if (++count == 5) {
      out.push_back(static_cast<uint8_t>(value >> 24));
      out.push_back(static_cast<uint8_t>(value >> 16));
      out.push_back(static_cast<uint8_t>(value >> 8));
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      count = 0;
    }
  }
  if (!full && count >= 2) {
    for (int k = count; k < 5; ++k) value = value * 85u + 84u;
    for (int k = 0; k < count - 1; ++k) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * k)));
  }
  return out;
}

Bytes ascii_hex_decode(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() / 2 + 1);
  int high = -1;
  for (uint8_t c : data) {
    if (c == '>') break;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // white space and any other byte
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high * 16));
  return out;
}

Bytes run_length_decode(std::span<const uint8_t> data, size_t max_out) {
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    uint8_t len = data[i++];
    if (len == 128) break;
    if (len < 128) {
      size_t n = std::min<size_t>(size_t{len} + 1, data.size() - i);
      if (n > max_out - out.size()) break;
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    } else {
      if (i >= data.size()) break;
      size_t n = 257 - size_t{len};
      if (n > max_out - out.size()) break;
      out.insert(out.end(), n, data[i++]);
    }
  }
  return out;
}

Bytes undo_predictor_with(std::span<const uint8_t> data, const PredictorParams& p) {
  auto unchanged = [&] { return Bytes(data.begin(), data.end()); };
  const int64_t predictor = p.predictor;
  if (predictor <= 1 || (predictor >= 3 && predictor <= 9)) return unchanged();
  const uint64_t colors = static_cast<uint64_t>(std::max<int64_t>(p.colors, 1));
  const uint64_t bpc = static_cast<uint64_t>(p.bits_per_component < 2 ? 1 : p.bits_per_component);
  const uint64_t columns = static_cast<uint64_t>(std::max<int64_t>(p.columns, 1));
  const uint64_t bits_per_pixel = sat_mul(colors, bpc);
  const uint64_t bits_per_row = sat_mul(bits_per_pixel, columns);
  const uint64_t row_bytes = ceil_div8(bits_per_row);
  const uint64_t pixel_bytes = std::max<uint64_t>(ceil_div8(bits_per_pixel), 1);

  if (predictor == 2) {
    if (bpc != 8 || row_bytes == 0 || row_bytes > data.size()) return unchanged();
    Bytes out = unchanged();
    const size_t rb = static_cast<size_t>(row_bytes);
    const size_t pb = static_cast<size_t>(std::min<uint64_t>(pixel_bytes, rb));
    for (size_t row = 0; row + rb <= out.size(); row += rb) {
      for (size_t i = pb; i < rb; ++i) out[row + i] = static_cast<uint8_t>(out[row + i] + out[row + i - pb]);
    }
    return out;
  }

  // PNG: every row is a filter-type byte followed by row_bytes bytes.
  if (bits_per_row == 0 || data.size() <= row_bytes) return unchanged();
  const size_t rb = static_cast<size_t>(row_bytes);
  const size_t pb = static_cast<size_t>(pixel_bytes);
  const size_t stride = rb + 1;
  const size_t rows = data.size() / stride;
  Bytes res(rows * rb);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* src = data.data() + r * stride;
    const uint8_t type = src[0];
    ++src;
    uint8_t* dst = res.data() + r * rb;
    const uint8_t* up = r > 0 ? dst - rb : nullptr;
    const size_t lead = std::min(pb, rb);  // bytes of the first pixel: no left neighbour
    switch (type) {
      case 1:
        for (size_t i = 0; i < lead; ++i) dst[i] = src[i];
        for (size_t i = lead; i < rb; ++i) dst[i] = static_cast<uint8_t>(src[i] + dst[i - pb]);
        break;
      case 2:
        for (size_t i = 0; i < rb; ++i) dst[i] = static_cast<uint8_t>(src[i] + (up ? up[i] : 0));
        break;
      case 3:
        for (size_t i = 0; i < rb; ++i) {
          const int a = i >= pb ? dst[i - pb] : 0;
          const int b = up ? up[i] : 0;
          dst[i] = static_cast<uint8_t>(src[i] + (a + b) / 2);
        }
        break;
      case 4:
        for (size_t i = 0; i < rb; ++i) {
          const int a = i >= pb ? dst[i - pb] : 0;
          const int b = up ? up[i] : 0;
          const int c = (up && i >= pb) ? up[i - pb] : 0;
          const int p = a + b - c;
          const int pa = std::abs(p - a), pbd = std::abs(p - b), pc = std::abs(p - c);
          dst[i] = static_cast<uint8_t>(src[i] + ((pa <= pbd && pa <= pc) ? a : (pbd <= pc ? b : c)));
        }
        break;
      default:  // 0 and unknown types: the raw bytes
        std::memcpy(dst, src, rb);
        break;
    }
  }
  return res;
}

}  // namespace tesk::pdf

namespace tesk::pdf {

namespace {

enum class FilterKind { Flate, Lzw, Ascii85, AsciiHex, RunLength, Other };

FilterKind filter_kind(std::string_view name) {
  if (name == "FlateDecode" || name == "Fl") return FilterKind::Flate;
  if (name == "LZWDecode" || name == "LZW") return FilterKind::Lzw;
  if (name == "ASCII85Decode" || name == "A85") return FilterKind::Ascii85;
  if (name == "ASCIIHexDecode" || name == "AHx") return FilterKind::AsciiHex;
  if (name == "RunLengthDecode" || name == "RL") return FilterKind::RunLength;
  return FilterKind::Other;
}

std::vector<std::string_view> filter_names(const Dictionary& dict, const Document& doc) {
  std::vector<std::string_view> names;
  const PdfObject& f = dict_get(doc, dict, "Filter");
  if (const auto* n = f.name_if()) {
    names.push_back(*n);
  } else if (const auto* arr = f.array_if()) {
    for (const PdfObject& el : *arr) {
      if (const auto* en = resolve_reference(doc, el).name_if()) names.push_back(*en);
    }
  }
  return names;
}

// One slot per DecodeParms element (null when that element is not a dictionary), or one
// slot for a lone dictionary.
std::vector<const Dictionary*> parameter_slots(const Dictionary& dict, const Document& doc) {
  std::vector<const Dictionary*> slots;
  const PdfObject& p = dict_get(doc, dict, "DecodeParms");
  if (const auto* arr = p.array_if()) {
    for (const PdfObject& el : *arr) slots.push_back(resolve_reference(doc, el).dict_if());
  } else if (const auto* d = p.dict_if()) {
    slots.push_back(d);
  }
  return slots;
}

}  // namespace

PredictorParams read_predictor_params(const Dictionary& params, const Document& doc) {
  PredictorParams p;
  p.predictor = dict_get_integer(doc, params, "Predictor").value_or(1);
  p.colors = dict_get_integer(doc, params, "Colors").value_or(1);
  p.bits_per_component = dict_get_integer(doc, params, "BitsPerComponent").value_or(8);
  p.columns = dict_get_integer(doc, params, "Columns").value_or(1);
  return p;
}

Bytes undo_predictor(std::span<const uint8_t> data, const Dictionary& params, const Document& doc) {
  return undo_predictor_with(data, read_predictor_params(params, doc));
}

namespace {

// The chain with every step capped at max_out. With report_limit, a step that would pass the
// cap fails with kDecodeLimitError instead of stopping (or failing, for Flate) at it.
DecodeResult decode_chain(std::span<const uint8_t> raw, const Dictionary& dict, const Document& doc, size_t max_out,
                          bool report_limit) {
  const auto limit_error = [] { return tl::unexpected(std::string(kDecodeLimitError)); };
  // Every decoded step counts against the job's budget; once it is spent nothing decodes.
  if (decode_budget_spent()) return limit_error();
  const std::vector<std::string_view> names = filter_names(dict, doc);
  // The raw bytes are read in place by the first filter, not copied first.
  Bytes current;
  bool decoded = false;
  auto input = [&]() -> std::span<const uint8_t> { return decoded ? std::span<const uint8_t>(current) : raw; };
  auto take = [&](Bytes next) {
    current = std::move(next);
    decoded = true;
  };
  const std::vector<const Dictionary*> slots = parameter_slots(dict, doc);
  // The lenient decoders run one byte past the cap so that passing it shows.
  const size_t lenient_cap = report_limit ? max_out + 1 : max_out;
  auto over = [&]() { return report_limit && decoded && current.size() > max_out; };
  for (size_t i = 0; i < names.size(); ++i) {
    const Dictionary* params = i < slots.size() ? slots[i] : nullptr;
    switch (filter_kind(names[i])) {
      case FilterKind::Flate: {
        bool overflowed = false;
        auto r = flate_decode_checked(input(), max_out, &overflowed);
        if (!r) {
          // An inflation stopped at the cap did that much work.
          if (overflowed && !charge_decoded_bytes(max_out)) return limit_error();
          if (report_limit && overflowed) return limit_error();
          return tl::unexpected(std::move(r.error()));
        }
        take(std::move(*r));
        if (params) take(undo_predictor(current, *params, doc));
        break;
      }
      case FilterKind::Lzw: {
        int64_t early = params ? dict_get_integer(doc, *params, "EarlyChange").value_or(1) : 1;
        take(lzw_decode(input(), early, lenient_cap));
        if (over()) return limit_error();
        if (params) take(undo_predictor(current, *params, doc));
        break;
      }
      case FilterKind::Ascii85: take(ascii85_decode(input(), lenient_cap)); break;
      case FilterKind::AsciiHex: take(ascii_hex_decode(input())); break;
      case FilterKind::RunLength: take(run_length_decode(input(), lenient_cap)); break;
      case FilterKind::Other: break;
    }
    if (over()) return limit_error();
    if (filter_kind(names[i]) != FilterKind::Other && !charge_decoded_bytes(current.size())) return limit_error();
  }
  if (!decoded) return Bytes(raw.begin(), raw.end());
  return current;
}

}  // namespace

DecodeResult decode_stream(std::span<const uint8_t> raw, const Dictionary& dict, const Document& doc) {
  return decode_chain(raw, dict, doc, kMaxDecodedStreamBytes, false);
}

DecodeResult decode_stream_within(std::span<const uint8_t> raw, const Dictionary& dict, const Document& doc,
                                  size_t max_out) {
  return decode_chain(raw, dict, doc, std::min(max_out, kMaxDecodedStreamBytes), true);
}

DecodeResult decode_stream_object(const Document& doc, const Stream& stream) {
  return decode_stream(stream.data.bytes(), stream.dict, doc);
}

}  // namespace tesk::pdf
