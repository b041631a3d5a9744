// Record batches of exported columns, handed over one at a time through the Arrow C
// stream interface (ArrowArrayStream), so that a consumer (an IPC writer, a query
// engine) holds one batch while the next is made. Plain C++ on the interface's C
// structs (arrow/c/abi.h); no Python, no Arrow library.
#pragma once

#include <arrow/c/abi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interop/arrow/arrow_export.h"

namespace qz7::arrow_export {

// The columns of a batch, by name and Arrow format (arrow_format), in order.
struct BatchSchema {
  std::vector<std::string> names;  // UTF-8
  std::vector<const char*> formats;
};

// Fills out with the schema of a record batch (a struct of the columns, each nullable)
// that the consumer owns and releases.
void export_schema(const BatchSchema& schema, ArrowSchema* out);

// Fills out with the record batch (a struct array of rows rows, no nulls of its own)
// of columns, each one array of rows rows that schema's format names; the arrays move
// into it (taken out of columns). ValueError when a column is not one such array.
void export_batch(const BatchSchema& schema, std::vector<Column>& columns, int64_t rows, ArrowArray* out);

// What makes the next batch: its columns and rows, or nullopt after the last one.
// Called by the stream's consumer, on whatever thread it reads from, never twice at
// once; its exceptions end the stream with their message as the stream's error (a
// ValueError as invalid data, EINVAL; memory running out as ENOMEM; others as EIO).
struct Batch {
  std::vector<Column> columns;
  int64_t rows = 0;
};
using NextBatch = std::function<std::optional<Batch>()>;

// Fills out with a stream of the batches next makes, of schema; the consumer releases
// it, and next (with what it holds) goes with it.
void export_stream(BatchSchema schema, NextBatch next, ArrowArrayStream* out);

}  // namespace qz7::arrow_export
