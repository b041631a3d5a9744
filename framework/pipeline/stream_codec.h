// The codecs as the compression path uses them: a small interface, so that the path
// is plain C++ whatever implements a codec (a class of the interpreter, a test's own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/container/directory.h"
#include "framework/pipeline/line_chunker.h"
#include "framework/support/stream_set.h"

namespace qz7::pipeline {

// A stream set that views bytes held elsewhere: entries (names, bytes and each stream's
// backend byte, as pack takes them) stay valid while holder lives. Destroying it may
// take the interpreter's lock: whoever holds one must not hold a lock the interpreter's
// threads wait for.
struct EncodedStreams {
  std::vector<container::PackEntry> entries;
  std::shared_ptr<void> holder;
  uint64_t total() const;  // the bytes of all the streams
};

// Bytes a codec made, viewed while holder lives.
struct Decoded {
  std::string_view bytes;
  std::shared_ptr<void> holder;
};

// A stream set read out of a stream directory the way a decoder takes it (prepare).
struct PreparedStreams {
  std::shared_ptr<void> holder;
  uint64_t bytes = 0;  // the bytes of all the streams
};

// The decode of a codec: the bytes a stream set decodes to. Any method may throw the
// codec's own errors, which pass through unchanged.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual Decoded decode(const StreamSet& streams) = 0;
  // The same for streams the caller no longer needs: the decode may take them (and
  // so hold them only once).
  virtual Decoded decode_taking(StreamSet&& streams) { return decode(streams); }
  // The streams of the stream directory at pos of blob (container::unpack's checks and
  // errors, ceiling bounding their output), read for decode_prepared; blob may go once
  // this returns.
  virtual PreparedStreams prepare(std::string_view blob, size_t pos, uint64_t ceiling);
  virtual Decoded decode_prepared(PreparedStreams streams);
};

// Makes a fresh codec of the domain a gate checks (the gate decodes with one of its own).
using GateDecoderMaker = std::function<std::unique_ptr<StreamDecoder>()>;

// What a codec's encode of a whole input returns.
struct EncodedInput {
  EncodedStreams streams;                    // the stream set, each stream given its backend byte
  std::string stats_text;                    // the counts as the report prints them
  std::optional<std::string> not_queryable;  // why no query would reach the records, when the counts say so
  Decoded original;                          // the bytes the stream set stands for (none for encode_streaming)
};

// A codec as compress uses it on an input it takes in memory.
class InputEncoder {
 public:
  virtual ~InputEncoder() = default;
  // The stream set of the file at input, or of its first max_lines lines (a bound read
  // as a slice's: a negative one counts from the end), with the bytes it stands for.
  // The streams the codec stores as they are get backend byte B_STORED, the others
  // backend.
  virtual EncodedInput encode(const std::string& input, std::optional<int64_t> max_lines, int64_t backend) = 0;
};

// The codec of a domain whose input is cut into chunks of whole lines (one that
// streams).
class LineCodec : public StreamDecoder {
 public:
  // The stream set of a chunk of whole lines (the last one may lack its line feed),
  // every stream given the backend byte backend.
  virtual EncodedStreams encode_lines(std::string_view chunk, int64_t backend) = 0;
};

// Makes a fresh line codec of a domain.
using LineCodecMaker = std::function<std::unique_ptr<LineCodec>()>;

// Where the chunks of whole lines come from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next chunk into chunk; false at the end.
  virtual bool next(std::string& chunk) = 0;
  // Whether the chunk given last is a piece of a line too long for a chunk, not whole
  // lines: it is given only a raw frame.
  virtual bool cut() const { return false; }
  // Whether the chunk given last is known to be the last one (false: next() tells).
  virtual bool ended() const { return false; }
};

// The chunks of a file (LineChunker), no longer than max_bytes (0: no bound).
class FileChunks : public ChunkSource {
 public:
  FileChunks(std::string path, uint64_t chunk_lines, uint64_t max_bytes = 0)
      : chunker_(std::move(path), chunk_lines, max_bytes) {}
  bool next(std::string& chunk) override { return chunker_.next(chunk); }
  bool cut() const override { return chunker_.cut(); }
  bool ended() const override { return chunker_.ended(); }

 private:
  LineChunker chunker_;
};

// The chunks of a stream read once (LineChunker over its descriptor), its head read
// already: no longer than max_bytes (0: no bound).
class StreamChunks : public ChunkSource {
 public:
  StreamChunks(int fd, std::string name, std::string head, bool ended, uint64_t chunk_lines, uint64_t max_bytes = 0)
      : chunker_(fd, std::move(name), std::move(head), ended, chunk_lines, max_bytes) {}
  bool next(std::string& chunk) override { return chunker_.next(chunk); }
  bool cut() const override { return chunker_.cut(); }
  bool ended() const override { return chunker_.ended(); }

 private:
  LineChunker chunker_;
};

// What the bounded encode of a queryable codec returns: its stream set but the blocks,
// which it wrote to the spill file (blocks_len bytes), and its counts.
struct BoundedTable {
  EncodedStreams streams;        // every stream, the blocks stream empty, in the codec's order
  std::string stats_text;        // the counts as the report prints them
  std::string not_queryable;     // why no query would reach the records ("" when one does)
  uint64_t rows = 0, structured = 0, blocks_len = 0;
};

// Receives the pieces of a decode in order.
using PieceSink = std::function<void(std::string_view)>;

// A queryable codec (qcolumnar, qjson) as its bounded encodes and its decode a row
// group at a time use it.
class TableCodec {
 public:
  virtual ~TableCodec() = default;
  // Encodes the file at input, writing its row groups' blocks to the file at spill as
  // it reads them: groups of group_bytes of cells, lines kept whole and row modes up to
  // side_limit bytes, workers encode threads. The streams the codec stores as they are
  // get backend byte B_STORED, the others backend.
  virtual BoundedTable encode_bounded(const std::string& input, const std::string& spill, uint64_t group_bytes,
                                      uint64_t side_limit, int64_t workers, int64_t backend) = 0;
  // The stream set of the whole file at input, its row groups' blocks compressed as the
  // codec reads them (the streams are held in memory, the input is not), and its
  // counts; no original bytes. Backend bytes as encode_bounded's.
  virtual EncodedInput encode_streaming(const std::string& input, int64_t backend) = 0;
  // Decodes the container whose streams but the blocks are streams, the blocks lying at
  // offset of the file at blocks_file (length bytes), a row group at a time into sink.
  virtual void decode_pieces(const StreamSet& streams, const std::string& blocks_file, uint64_t offset,
                             uint64_t length, const PieceSink& sink) = 0;
};

}  // namespace qz7::pipeline
