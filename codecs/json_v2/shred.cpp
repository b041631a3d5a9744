/*
 * Encodes through the shared line encoder without rules, and decodes by replaying the tape over
 * stored texts. Decoding first validates and cuts the streams, then the line loop has the hooks
 * append the next column text or a key to the capped output.
 */
#include "shred.h"

#include "codecs/json_common/json_errors.h"
#include "codecs/json_common/line_encoder.h"
#include "framework/support/lines.h"
#include "framework/support/text_list.h"
#include "framework/support/utf8.h"

namespace qz7::json {
namespace {

std::string_view checked_utf8(std::string_view bytes) {
  if (!valid_utf8(bytes)) throw Utf8DecodeError(bytes);
  return bytes;
}

// Holds views, so the stream bytes must outlive it. Each leaf token moves its column's reader on
// by one text, which is why tokens must be replayed in the order they were written.
class ShredHooks {
 public:
  ShredHooks(CappedOutput& out, std::vector<std::string_view> keys, const std::vector<std::string_view>& chunks)
      : out_(out), keys_(std::move(keys)) {
    columns_.reserve(chunks.size());
    for (auto c : chunks) columns_.emplace_back(c);
  }
  void leaf(uint64_t col) {
    if (col >= columns_.size()) throw IndexError("list index out of range");
    out_.append(columns_[col].next());
  }
  void derived(uint64_t) {}  // not a token of this tape
  void key(uint64_t id) {
    if (id >= keys_.size()) throw IndexError("list index out of range");
    out_.append(keys_[id]);
  }

 private:
  CappedOutput& out_;
  std::vector<std::string_view> keys_;
  std::vector<TextListReader> columns_;
};

}  // namespace

const std::vector<Rule>& no_rules() {
  // Static because Shredder keeps a reference to its rules, which would dangle with a temporary.
  static const std::vector<Rule> none;
  return none;
}

void encode_shred_lines(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                        StreamSet& streams, Stats& stats) {
  encode_streams(shredder, lines, trailing_nl, nullptr, streams, stats);
}

std::string decode_shred(const StreamViews& streams, size_t max_output) {
  const LineMeta meta = read_line_meta(streams.at("meta"));
  const std::string_view flags = streams.at("flags");
  const std::string_view tape = streams.at("tape");
  std::vector<std::string_view> keys = split_text_list(checked_utf8(streams.at("keyvocab")));
  TextListReader verbatim(checked_utf8(streams.at("verbatim")));
  const std::vector<uint64_t> lengths = read_column_lengths(streams.at("value_index"));
  const std::vector<std::string_view> chunks = cut_column_chunks(lengths, streams.at("values"));
  // Checked chunk by chunk because a length can split a character: values C3 A9 is valid, but a
  // single column of length 1 cuts it to C3.
  for (auto c : chunks) checked_utf8(c);

  CappedOutput out(max_output);
  ShredHooks hooks(out, std::move(keys), chunks);
  decode_lines<false>(meta.line_count, meta.trailing_nl, flags, tape, verbatim, hooks, out);
  // str() returns a reference to the member, so without the move the whole output would be copied.
  return std::move(out.str());
}

}  // namespace qz7::json
