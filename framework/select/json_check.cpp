/*
 * Decides whether a text is exactly one JSON document, without building values. A single cursor
 * moves through the text, and open containers sit on an explicit stack, so deep nesting costs no
 * recursion. Scalars are read by their own methods, while value() enforces the commas, colons and
 * closings between them. NaN, Infinity and -Infinity are accepted too, as Python's json module
 * accepts them.
 */
#include "json_check.h"

#include <vector>

namespace qz7::select {
namespace {

constexpr size_t kMaxIntDigits = 4300;  // the interpreter's int() limit on text

class Checker {
 public:
  explicit Checker(TextView t) : t_(t) {}

  bool document() {
    skip_ws();
    if (!value()) return false;
    skip_ws();
    return i_ == t_.size();
  }

 private:
  // Containers still open; true for an object.
  std::vector<bool> stack_;
  TextView t_;
  size_t i_ = 0;

  bool at(char32_t c) const { return i_ < t_.size() && t_[i_] == c; }
  void skip_ws() {
    while (i_ < t_.size()) {
      const char32_t c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }
  bool word(std::u32string_view w) {
    // Near the end substr returns fewer characters, which compare unequal. What follows the word
    // is left to the caller: in "nullx" the x makes document() fail.
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static bool digit(char32_t c) { return c >= '0' && c <= '9'; }

  bool string() {
    ++i_;  // the opening quote
    while (i_ < t_.size()) {
      const char32_t c = t_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char32_t e = t_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= t_.size()) return false;
          const char32_t h = t_[i_];
          if (!digit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool number() {
    const size_t start = i_;
    if (at('-')) {
      ++i_;
      if (word(U"Infinity")) return true;
    }
    // A leading zero ends the integer part: 012 stops after the 0, and the caller then refuses the
    // 1.
    if (at('0')) {
      ++i_;
    } else if (i_ < t_.size() && digit(t_[i_])) {
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    } else {
      return false;
    }
    // For -120 the cursor has moved 4 and the sign takes 1, leaving 3 digits. The limit binds
    // integers only; a fraction or exponent lifts it.
    const size_t int_digits = i_ - start - (t_[start] == '-' ? 1 : 0);
    bool is_int = true;
    // A dot without a digit after it is not consumed, so "1." fails in the caller.
    if (at('.') && i_ + 1 < t_.size() && digit(t_[i_ + 1])) {
      i_ += 1;
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
      is_int = false;
    }
    if ((at('e') || at('E'))) {
      size_t j = i_ + 1;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (j < t_.size() && digit(t_[j])) {
        while (j < t_.size() && digit(t_[j])) ++j;
        i_ = j;
        is_int = false;
      }
    }
    return !is_int || int_digits <= kMaxIntDigits;
  }

  // One scalar, or the opening of a container (pushed on the stack).
  bool value_start() {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"':
        return string();
      case '{':
      case '[':
        // Checked before the push, so at most JSON_MAX_DEPTH containers are open at once.
        if (stack_.size() >= JSON_MAX_DEPTH) return false;
        stack_.push_back(t_[i_] == '{');
        ++i_;
        return true;
      case 't':
        return word(U"true");
      case 'f':
        return word(U"false");
      case 'n':
        return word(U"null");
      case 'N':
        return word(U"NaN");
      case 'I':
        return word(U"Infinity");
      default:
        return number();
    }
  }

  bool member_name() {
    skip_ws();
    if (!at('"') || !string()) return false;
    skip_ws();
    if (!at(':')) return false;
    ++i_;
    skip_ws();
    return true;
  }

  bool value() {
    if (!value_start()) return false;
    // After the opening of a container: its first element or its immediate close.
    if (stack_.empty()) return true;  // a scalar
    bool just_opened = true;
    while (!stack_.empty()) {
      const bool object = stack_.back();
      skip_ws();
      if (just_opened) {
        just_opened = false;
        if (at(object ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        if (object && !member_name()) return false;
      } else {
        if (at(object ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        if (!at(',')) return false;
        // Past a comma no close is allowed: for [1,] value_start() falls to number(), which
        // refuses the bracket.
        ++i_;
        skip_ws();
        if (object && !member_name()) return false;
      }
      const size_t depth = stack_.size();
      if (!value_start()) return false;
      // A deeper stack means a container was just opened, which may close at once. In [[],2] the
      // inner one takes the depth from 1 to 2 and closes on the next pass; after that a comma or a
      // close is required.
      just_opened = stack_.size() > depth;
    }
    return true;
  }
};

}  // namespace

bool is_json_document(TextView text) { return Checker(text).document(); }

}  // namespace qz7::select
