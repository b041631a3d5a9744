/*
 * Prepares URLs for display and picks a codec domain for a download. parts_of finds the userinfo
 * and the query as offsets into the URL; shown_url uses them to build a shortened form, and
 * hide_url_secrets uses them to replace the same pieces inside other text, such as a message
 * quoting the URL. infer_fetch_domain stands apart and looks only at a path and a content type.
 */
#include "url_text.h"

#include <array>
#include <utility>

namespace qz7::inspect {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

struct UrlParts {
  bool userinfo = false;                         // the authority holds an "@"
  size_t userinfo_begin = 0, userinfo_end = 0;  // "user:pw", without the "@"
  size_t query_begin = std::string_view::npos;  // the "?"
  size_t query_end = 0;                          // the "#" or the end
};

UrlParts parts_of(std::string_view url) {
  UrlParts p;
  size_t rest = 0;
  const size_t sep = url.find("://");
  // A "://" after a "/", "?" or "#" belongs to a path, query or fragment and starts no authority.
  if (sep != std::string_view::npos && url.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    const size_t auth = sep + 3;
    size_t auth_end = url.find_first_of("/?#", auth);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    // The last "@" ends the userinfo, so "a@b@host" yields "a@b".
    const size_t at = url.substr(auth, auth_end - auth).rfind('@');
    if (at != std::string_view::npos) {
      p.userinfo = true;
      p.userinfo_begin = auth;
      p.userinfo_end = auth + at;
    }
    rest = auth_end;
  }
  // If "#" comes first, a later "?" is part of the fragment.
  const size_t q = url.find_first_of("?#", rest);
  if (q != std::string_view::npos && url[q] == '?') {
    p.query_begin = q;
    const size_t hash = url.find('#', q);
    p.query_end = hash == std::string_view::npos ? url.size() : hash;
  }
  return p;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement containing what cannot loop
  // forever.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string shown_url(std::string_view url) {
  const UrlParts p = parts_of(url);
  std::string out;
  size_t from = 0;
  if (p.userinfo) {
    out.append(url.substr(0, p.userinfo_begin));
    from = p.userinfo_end + 1;
  }
  if (p.query_begin == std::string_view::npos) {
    out.append(url.substr(from));
    return out;
  }
  out.append(url.substr(from, p.query_begin - from));
  out.push_back('?');
  out.append(kEllipsis);
  out.append(url.substr(p.query_end));
  return out;
}

std::string hide_url_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  const UrlParts p = parts_of(url);
  // The whole URL goes first: replacing its pieces earlier would keep it from matching.
  replace_all(out, url, shown_url(url));
  if (p.userinfo_end > p.userinfo_begin) {
    const std::string_view userinfo = url.substr(p.userinfo_begin, p.userinfo_end - p.userinfo_begin);
    replace_all(out, std::string(userinfo) + "@", std::string(kEllipsis) + "@");
    const size_t colon = userinfo.find(':');
    // Catches the part after the colon where it appears without the user name.
    if (colon != std::string_view::npos && colon + 1 < userinfo.size())
      replace_all(out, std::string(userinfo.substr(colon + 1)) + "@", std::string(kEllipsis) + "@");
  }
  if (p.query_begin != std::string_view::npos && p.query_end > p.query_begin + 1)
    replace_all(out, url.substr(p.query_begin + 1, p.query_end - p.query_begin - 1), kEllipsis);
  return out;
}

std::string_view infer_fetch_domain(std::string_view path, std::string_view content_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSuffixes{{
      {".vcf", "vcf"},
      {".ndjson", "json"},
      {".jsonl", "json"},
      {".log", "log"},
      {".tsv", "columnar"},
      {".csv", "columnar"},
  }};
  // "a.csv.gz" is judged as "a.csv". Suffixes are case-sensitive and win over the content type; an
  // empty result means neither matched.
  if (ends_with(path, ".gz")) path.remove_suffix(3);
  for (const auto& [suffix, domain] : kSuffixes)
    if (ends_with(path, suffix)) return domain;
  if (content_type.find("csv") != std::string_view::npos) return "columnar";
  if (content_type.find("ndjson") != std::string_view::npos) return "json";
  return {};
}

}  // namespace qz7::inspect
