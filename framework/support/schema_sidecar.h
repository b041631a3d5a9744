// The name of the schema sidecar that sits beside an archive made from a typed table
// (the Parquet bridge writes it; the readers and extracts look for it).
#pragma once

#include <string_view>

namespace qz7 {

// The sidecar of an archive is the archive's path exactly as given, with this appended
// (events.qz7 -> events.qz7.schema.json).
inline constexpr std::string_view kSchemaSidecarSuffix = ".schema.json";

}  // namespace qz7
