/*
 * Sorts input lines into structured and verbatim ones and lays the result out as named streams.
 * shred_lines feeds each recognised object to the shredder, which collects keys and columns while
 * the tape grows; encode_streams then serialises those tables, so the shredding has to come first.
 */
#include "line_encoder.h"

#include "framework/support/interrupt.h"
#include "framework/support/lines.h"
#include "framework/support/progress.h"
#include "framework/support/varint.h"

namespace qz7::json {

void shred_lines(const std::vector<std::string_view>& lines, Shredder& shredder, ShreddedLines& out) {
  Recogniser recogniser;
  std::vector<Event> events;
  out.flags.reserve(out.flags.size() + lines.size());
  StopCheck stop;
  for (const std::string_view line : lines) {
    stop();
    progress::advance(line.size() + 1);  // the lines done, where progress is shown
    // The tests run in this order because events is usable only after object_line returns true. A
    // tape record is written exactly when the flag is 1 and a verbatim entry when it is 0, which
    // keeps the three in step.
    if (!line.empty() && line.front() == '{' && recogniser.object_line(line, events)) {
      shredder.emit(line, events.data(), Shredder::kRootNode, out.tape);
      out.flags.push_back(1);
      ++out.structured;
    } else {
      out.flags.push_back(0);
      out.verbatim.add(line);
    }
  }
}

void encode_streams(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                    std::string (*rules)(const Shredder&), StreamSet& streams, Stats& stats) {
  ShreddedLines shredded;
  shred_lines(lines, shredder, shredded);
  std::string value_index, values;
  column_streams(shredder, value_index, values);
  streams.put("meta", line_meta(lines.size(), trailing_nl));
  streams.put("flags", std::move(shredded.flags));
  streams.put("tape", std::move(shredded.tape));
  streams.put("keyvocab", key_vocab_stream(shredder));
  if (rules) streams.put("rules", rules(shredder));
  streams.put("value_index", std::move(value_index));
  streams.put("values", std::move(values));
  streams.put("verbatim", std::move(shredded.verbatim.bytes()));
  stats["lines"] = static_cast<long long>(lines.size());
  stats["structured"] = static_cast<long long>(shredded.structured);
  // Holds because shredded starts empty here, so its count covers just these lines.
  stats["verbatim"] = static_cast<long long>(lines.size() - shredded.structured);
  stats["columns"] = static_cast<long long>(shredder.columns().size());
  stats["keys"] = static_cast<long long>(shredder.key_list().size());
}

std::string key_vocab_stream(const Shredder& shredder) {
  std::string out;
  // A flag rather than out.empty(), since an empty first key would leave out empty and lose the
  // separator after it.
  bool first = true;
  for (const auto& k : shredder.key_list()) {
    if (!first) out.push_back('\n');
    out += k;
    first = false;
  }
  return out;
}

void column_streams(const Shredder& shredder, std::string& value_index, std::string& values) {
  const auto& cols = shredder.columns();
  put_varint(value_index, static_cast<uint64_t>(cols.size()));
  // Room for each chunk plus one separator. Chunks of 3 and 5 bytes reserve 10 and fill 9, as the
  // first has no 0x00 before it; value_index gets 2, 3, 5, lengths that leave the separators out.
  size_t total = 0;
  for (const auto& c : cols) total += c.texts.size() + 1;
  values.reserve(total);
  for (size_t i = 0; i < cols.size(); ++i) {
    put_varint(value_index, static_cast<uint64_t>(cols[i].texts.size()));
    if (i) values.push_back('\0');
    values += cols[i].texts;
  }
}

}  // namespace qz7::json
