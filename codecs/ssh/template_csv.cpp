#include "template_csv.h"

#include "framework/support/char_classes.h"

namespace qz7::ssh {
namespace {

// The reader's states, after the interpreter's csv module (excel dialect).
enum class State { start_record, start_field, in_field, in_quoted_field, quote_in_quoted_field, eat_newline };

class CsvParser {
 public:
  // One character of a line (every line but perhaps the last ends with "\n").
  void put(char c) {
    switch (state_) {
      case State::start_record:
        if (c == '\n') {
          state_ = State::eat_newline;
          return;
        }
        state_ = State::start_field;
        [[fallthrough]];
      case State::start_field:
        if (c == '\n') {
          save_field();
          state_ = State::eat_newline;
        } else if (c == '"') {
          state_ = State::in_quoted_field;
        } else if (c == ',') {
          save_field();
        } else {
          field_.push_back(c);
          state_ = State::in_field;
        }
        return;
      case State::in_field:
        if (c == '\n') {
          save_field();
          state_ = State::eat_newline;
        } else if (c == ',') {
          save_field();
          state_ = State::start_field;
        } else {
          field_.push_back(c);
        }
        return;
      case State::in_quoted_field:
        if (c == '"') {
          state_ = State::quote_in_quoted_field;
        } else {
          field_.push_back(c);
        }
        return;
      case State::quote_in_quoted_field:
        if (c == '"') {
          field_.push_back(c);
          state_ = State::in_quoted_field;
        } else if (c == ',') {
          save_field();
          state_ = State::start_field;
        } else if (c == '\n') {
          save_field();
          state_ = State::eat_newline;
        } else {
          field_.push_back(c);
          state_ = State::in_field;
        }
        return;
      case State::eat_newline:
        return;  // a line holds nothing after its "\n"
    }
  }

  // The end of a line. Returns true when a row is complete.
  bool end_line() {
    switch (state_) {
      case State::start_record:  // only for a last line that is empty: cannot happen
      case State::eat_newline:
        state_ = State::start_record;
        return true;
      case State::start_field:
      case State::in_field:
      case State::quote_in_quoted_field:
        save_field();
        state_ = State::start_record;
        return true;
      case State::in_quoted_field:
        return false;  // the quoted cell goes on in the next line
    }
    return false;
  }

  // The end of the text: an open quoted cell ends its row.
  bool end_text() {
    if (state_ != State::in_quoted_field) return false;
    save_field();
    state_ = State::start_record;
    return true;
  }

  CsvRow take_row() {
    CsvRow r = std::move(row_);
    row_.clear();
    return r;
  }

 private:
  void save_field() {
    row_.push_back(std::move(field_));
    field_.clear();
  }

  State state_ = State::start_record;
  std::string field_;
  CsvRow row_;
};

// Code point of the UTF-8 sequence starting at s[i], and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::vector<CsvRow> read_csv_rows(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvParser parser;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // One line, with CR LF and a lone CR read as "\n".
    while (i < n) {
      char c = text[i++];
      if (c == '\r') {
        if (i < n && text[i] == '\n') ++i;
        c = '\n';
      }
      parser.put(c);
      if (c == '\n') break;
    }
    if (parser.end_line()) rows.push_back(parser.take_row());
  }
  if (parser.end_text()) rows.push_back(parser.take_row());
  return rows;
}

std::string_view strip_unicode_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::vector<std::string> template_texts_from_csv(std::string_view text) {
  std::vector<std::string> out;
  for (const CsvRow& row : read_csv_rows(text)) {
    if (row.size() < 2 || row[0].empty() || row[0][0] != 'E') continue;
    const std::string_view tpl = strip_unicode_space(row[1]);
    std::string latin1;
    latin1.reserve(tpl.size());
    bool keep = true;
    for (size_t i = 0; i < tpl.size() && keep;) {
      size_t len = 0;
      const char32_t cp = decode_at(tpl, i, len);
      keep = cp <= 0xFF && cp != '\n';
      latin1.push_back(static_cast<char>(cp));
      i += len;
    }
    if (keep) out.push_back(std::move(latin1));
  }
  return out;
}

}  // namespace qz7::ssh
