/*
 * Streams a page template to a callback, swapping placeholders for values as it goes, and prepares
 * or checks text bound for inline scripts. The fill alternates between template text and a slot's
 * value, which goes out unchanged or through the base64 writer. The text helpers are not called by
 * the fill, so callers escape JSON, check the loader and normalise its line ends beforehand. No
 * state outlives a call.
 */
#include "page_fill.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace qz7::page {
namespace {

// Input bytes per base64 slice: a multiple of 3, so the slices join without padding.
constexpr size_t kSlice = 3 << 18;

void write_base64(std::string_view data, const std::function<void(std::string_view)>& out) {
  // Room for the largest slice: four characters per three bytes rounded up, plus the NUL that
  // EVP_EncodeBlock appends. One input byte gives 4 * 3 / 3 + 1 = 5.
  std::string buf(4 * (std::min(data.size(), kSlice) + 2) / 3 + 1, '\0');
  for (size_t at = 0; at < data.size(); at += kSlice) {
    const size_t n = std::min(kSlice, data.size() - at);
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                    reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
    // The view is valid only during the call, since the next slice overwrites buf.
    out(std::string_view(buf.data(), static_cast<size_t>(len)));
  }
}

}  // namespace

void fill_page(std::string_view tmpl, const PageParts& parts, const std::function<void(std::string_view)>& out) {
  enum Kind { literal, base64_bytes, verbatim };
  struct Slot {
    std::string_view placeholder, value;
    Kind kind;
  };
  // The slots hold views into parts, which must stay alive and unchanged until the fill returns.
  const std::array<Slot, 14> slots{{
      {"__NAME__", parts.name, literal},
      {"__TITLE__", parts.title, literal},
      {"__SUBTITLE__", parts.subtitle, literal},
      {"__COLS__", parts.cols, literal},
      {"__SITE__", parts.site, literal},
      {"__RECORDS__", parts.records, literal},
      {"__UNREAD__", parts.unread, literal},
      {"__ABSORBED__", parts.absorbed, literal},
      {"__PLACES__", parts.places, literal},
      {"__STORED__", parts.stored, literal},
      {"__JSON_TEXTS__", parts.json_texts, literal},
      {"__DATA_B64__", parts.archive, base64_bytes},
      {"__WASM_B64__", parts.decoder, base64_bytes},
      {"/*__GLUE__*/", parts.loader, verbatim},
  }};
  size_t pos = 0;
  while (pos < tmpl.size()) {
    // The leftmost placeholder from pos; of two starting together, the longer.
    size_t best = std::string_view::npos;
    const Slot* hit = nullptr;
    for (const Slot& s : slots) {
      const size_t at = tmpl.find(s.placeholder, pos);
      // A tie is compared only when best is a real position, so hit is already set when it is
      // dereferenced.
      if (at < best || (at == best && at != std::string_view::npos && s.placeholder.size() > hit->placeholder.size())) {
        best = at;
        hit = &s;
      }
    }
    if (!hit) break;
    if (best > pos) out(tmpl.substr(pos, best - pos));
    if (hit->kind == base64_bytes) {
      write_base64(hit->value, out);
    } else if (!hit->value.empty()) {
      out(hit->value);
    }
    pos = best + hit->placeholder.size();
  }
  if (pos < tmpl.size()) out(tmpl.substr(pos));
}

std::string script_literal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool contains_script_end(std::string_view text) {
  constexpr std::string_view kEnd = "</script";
  for (size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 1)) {
    // Later matches leave even less text, so none of them could fit either.
    if (text.size() - at < kEnd.size()) return false;
    bool same = true;
    for (size_t i = 2; i < kEnd.size() && same; ++i) {
      char c = text[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kEnd[i];
    }
    if (same) return true;
  }
  return false;
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, so CR CR LF becomes two LFs, not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

}  // namespace qz7::page
