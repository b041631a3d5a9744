// URL text rules of the URL ingest: how a URL is shown, and which codec its path or
// Content-Type names.
#pragma once

#include <string>
#include <string_view>

namespace qz7::inspect {

// The URL as the ingest shows it: the userinfo of its authority ("user:pw@") left
// out and a query, empty or not, shown as "?…" (U+2026); everything else exactly as
// given. The request itself always uses the URL unchanged.
std::string shown_url(std::string_view url);

// text with every secret of url hidden: the URL itself as shown_url gives it, its
// userinfo (and the password alone when followed by "@") and its query as "…".
// For error messages of the HTTP client, which may quote parts of the URL.
std::string hide_url_secrets(std::string_view text, std::string_view url);

// Codec inference of the URL ingest. lowered_path is the URL's path component,
// lower-cased; one trailing ".gz" is dropped, then the first matching suffix of
// .vcf .ndjson .jsonl .log .tsv .csv names the domain. Otherwise the lower-cased
// Content-Type decides: "csv" in it gives "columnar", else "ndjson" gives "json".
// Empty when nothing matches.
std::string_view infer_fetch_domain(std::string_view lowered_path, std::string_view lowered_content_type);

}  // namespace qz7::inspect
