/*
 * Renders a stored integer as the cell text its column describes. render_value undoes the
 * power-of-ten scaling and adds the affixes, while render_bare picks the layout by kind; the form
 * says whether the column's usual layout or an explicit one applies.
 */
#include "value_format.h"

#include "codecs/columnar/cell_formats.h"

namespace qz7::columnar {

void predicted_decimal_form(const DecimalFormat& f, uint64_t a, unsigned& scale, unsigned& int_digits) {
  scale = f.scale;
  if (f.trim) {
    unsigned tz = 0;
    if (a == 0) {
      tz = f.scale;
    } else {
      for (uint64_t rest = a; tz < f.scale && rest % 10 == 0; rest /= 10) ++tz;
    }
    // trim - 1 is the fewest fraction digits kept. With scale 3 and trim 1, a = 1500 has two
    // trailing zeros and gets scale 1, as in 1.5.
    const unsigned least = f.trim - 1u;
    scale = f.scale - tz > least ? f.scale - tz : least;
  }
  const unsigned minimal = min_int_digits(a, f.scale);
  int_digits = f.width > minimal ? f.width : minimal;
}

namespace {

// The value without the column's affixes: magnitude a (already times 10^pow10), its
// sign, and the same as one signed value.
bool render_bare(std::string& out, const ColumnDescriptor& desc, bool neg, uint64_t a, int64_t value, uint32_t form) {
  switch (desc.kind) {
    case Kind::decimal: {
      const DecimalFormat& f = desc.decimal;
      unsigned scale, int_digits;
      if (form == kFormDefault) {
        predicted_decimal_form(f, a, scale, int_digits);
      } else {
        if (form < kFormExplicit) return false;
        // An offset of 66 means scale 2 and 2 extra leading zeros. The scale check keeps the
        // subtraction below from wrapping.
        const uint32_t x = form - kFormExplicit;
        scale = x / 32;
        if (scale > f.scale) return false;
        int_digits = min_int_digits(a, f.scale) + x % 32;
      }
      const uint64_t unit = kPow10[f.scale - scale];
      // Refuses a scale that would drop nonzero digits: 1500 at scale 3 can be shown with one
      // fraction digit, not with none.
      if (a % unit) return false;
      render_decimal(out, neg, a / unit, scale, int_digits);
      return true;
    }
    case Kind::binary32:
      if (form != kFormDefault || desc.binary32.scale > kMaxScale) return false;
      return render_binary32(out, neg, a, desc.binary32.scale, desc.binary32.precision);
    case Kind::datetime: {
      uint32_t offset = desc.date.offset;
      if (form != kFormDefault) {
        if (form < kFormExplicit || desc.date.zone < Zone::hh_mm) return false;
        offset = form - kFormExplicit;
      }
      return render_datetime(out, value, offset, desc.date);
    }
    default:
      return false;
  }
}

}  // namespace

bool render_value(std::string& out, const ColumnDescriptor& desc, int64_t stored, uint32_t form) {
  const uint64_t limit = kMaxMantissa / kPow10[desc.pow10];
  const bool neg = stored < 0;
  // Negating as unsigned also covers INT64_MIN.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(stored) : static_cast<uint64_t>(stored);
  // Tested before the multiplication, so the scaled magnitude stays within kMaxMantissa.
  if (mag > limit) return false;
  const uint64_t a = mag * kPow10[desc.pow10];
  const int64_t value = neg ? -static_cast<int64_t>(a) : static_cast<int64_t>(a);
  out += desc.prefix;
  if (!render_bare(out, desc, neg, a, value, form)) return false;
  out += desc.suffix;
  return true;
}

}  // namespace qz7::columnar
