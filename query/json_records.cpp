#include "query/json_records.h"

#include "codecs/qjson/splitter.h"

namespace qz7::query {

void append_json_record(std::string& out, const std::vector<std::string_view>& segments,
                        const std::vector<std::string_view>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    out.append(segments[i]);
    out.append(values[i]);
  }
  const std::string_view last = segments.back();
  out.append(values.empty() ? last : last.substr(0, qjson::tail_start(last)));
  out.push_back('\n');
}

void append_json_object(std::string& out, const std::vector<std::string_view>& names,
                        const std::vector<std::string_view>& values) {
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;  // a key the record lacks
    if (!first) out.append(", ");
    first = false;
    out.push_back('"');
    out.append(names[i]);
    out.append("\": ");
    out.append(values[i]);
  }
  out.append("}\n");
}

}  // namespace qz7::query
