// compress of a queryable table or NDJSON file whose in-memory encode would not fit the
// memory budget: the codec reads the input and writes its row groups as it goes (a few
// groups of cells at a time, its blocks spilled to a file with no name), the container
// is written around the spilled blocks, and the gate decodes what was written a row
// group at a time against the input read beside it. And decompress of such a container,
// a row group at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/pipeline/host.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/pipeline/stream_codec.h"
#include "framework/support/file_io.h"

namespace qz7::pipeline {

// Makes a queryable codec (the gate's decoder is one of its own).
using TableCodecMaker = std::function<std::unique_ptr<TableCodec>()>;

struct QueryableOptions {
  std::string domain;       // "qcolumnar" or "qjson"
  std::string name;         // the input as the report and the refusals name it
  int codec_id = 0;         // the container's codec id
  int64_t backend = 0;      // the backend of the streams other than the blocks
  int64_t preset = 9;       // and their preset, lowered to what the system lets an encoder reserve
  uint64_t ceiling = UINT64_MAX;
  bool quiet = false;       // no report lines
  std::string first_line;   // the path taken and why, printed before the work
};

// Writes the queryable container of the file at input to output (an AtomicFile: in
// place only once gated); the bytes written. Refused before anything is written, with
// ContainerError "cannot keep <name> queryable: <why>": a qjson input that does not read
// as NDJSON, one whose records no query would reach, a table of which no line is a row.
// A decode that does not rebuild the input: ReconstructionMismatch(MISMATCH_LINE).
uint64_t compress_queryable_bounded(TableCodec& encoder, const TableCodecMaker& make_decoder,
                                    const std::string& input, const std::string& output, const QueryableRoom& room,
                                    const QueryableOptions& options, Host& host);

// How a decompress of a queryable container names its work.
struct QueryableDecode {
  std::string input, output;  // the container and the file written
  std::string output_text;    // the output as the report line names it
  uint64_t ceiling = UINT64_MAX;
  bool quiet = false;
};

// Decodes the plain container of a queryable codec (codec_id) open as file a row group
// at a time into how.output (written only when the digest matches), when it is large
// against the budget: false (nothing done) when it is not, or is not such a container,
// or its blocks are not stored (the whole decode tells what is wrong). make_codec makes
// the codec of the container's domain.
bool decode_queryable_file(const InputFile& file, int codec_id, const std::function<std::unique_ptr<TableCodec>(
                                                                     const std::string& domain)>& make_codec,
                           const QueryableDecode& how, Host& host);

}  // namespace qz7::pipeline
