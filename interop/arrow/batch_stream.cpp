/*
 * Wraps exported columns as Arrow C structs: a struct schema, a struct array per batch, and a
 * stream that makes both on demand. Each struct's private_data points to a heap object holding all
 * that its raw pointers refer to, and its release callback deletes that object and nulls release.
 * A consumer's get_next runs the NextBatch callable and passes its columns to export_batch, which
 * moves their arrays under one parent. Exceptions stop at the stream callbacks, which turn them
 * into errno codes and keep the text in StreamData for get_last_error.
 */
#include "interop/arrow/batch_stream.h"

#include <cerrno>
#include <memory>
#include <new>

#include "framework/support/errors.h"

namespace qz7::arrow_export {
namespace {

// What a struct schema owns: its children's structs and names.
struct SchemaData {
  std::vector<std::string> names;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

// Frees nothing, because the child struct and its name live in the parent's SchemaData; nulling
// release only marks it released.
void release_child_schema(ArrowSchema* s) { s->release = nullptr; }

void release_struct_schema(ArrowSchema* s) {
  delete static_cast<SchemaData*>(s->private_data);
  s->release = nullptr;
}

// What a struct array owns: its children's structs, each released with it.
struct BatchData {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  const void* buffers[1] = {nullptr};
};

void release_batch(ArrowArray* a) {
  auto* data = static_cast<BatchData*>(a->private_data);
  // A child with a null release was moved out by the consumer, who now owns its buffers, so it is
  // skipped.
  for (ArrowArray& child : data->children)
    if (child.release) child.release(&child);
  delete data;
  a->release = nullptr;
}

// The stream's state: the schema and the maker of batches, and the last error's text.
struct StreamData {
  BatchSchema schema;
  NextBatch next;
  std::string error;
};

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* data = static_cast<StreamData*>(s->private_data);
  try {
    export_schema(data->schema, out);
    return 0;
  } catch (const std::bad_alloc&) {
    data->error = "out of memory";
    return ENOMEM;
  }
}

int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* data = static_cast<StreamData*>(s->private_data);
  try {
    std::optional<Batch> batch = data->next();
    if (!batch) {
      out->release = nullptr;  // the end of the stream
      return 0;
    }
    // The columns' arrays move into out; their own schemas stay behind and are released when batch
    // goes out of scope.
    export_batch(data->schema, batch->columns, batch->rows, out);
    return 0;
  } catch (const std::bad_alloc&) {
    data->error = "out of memory";
    return ENOMEM;
  } catch (const ValueError& e) {
    data->error = e.what();  // a value that does not convert: the consumer's invalid data
    return EINVAL;
  } catch (const std::exception& e) {
    data->error = e.what();
    return EIO;
  }
}

const char* stream_error(ArrowArrayStream* s) {
  const auto* data = static_cast<StreamData*>(s->private_data);
  return data->error.empty() ? nullptr : data->error.c_str();
}

void release_stream(ArrowArrayStream* s) {
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_schema(const BatchSchema& schema, ArrowSchema* out) {
  auto data = std::make_unique<SchemaData>();
  data->names = schema.names;
  // Sized once before any address is taken: growing the vector later would leave the entries of
  // pointers dangling.
  data->children.resize(schema.names.size());
  for (size_t i = 0; i < data->children.size(); ++i) {
    ArrowSchema& c = data->children[i];
    c = ArrowSchema{};
    // Only the pointer is copied, so the format text must outlive the exported schema; names, by
    // contrast, are copied into data.
    c.format = schema.formats[i];
    c.name = data->names[i].c_str();
    c.flags = ARROW_FLAG_NULLABLE;
    c.release = release_child_schema;
    data->pointers.push_back(&c);
  }
  *out = ArrowSchema{};
  out->format = "+s";
  out->name = "";
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->pointers.data();
  out->release = release_struct_schema;
  out->private_data = data.release();
}

void export_batch(const BatchSchema& schema, std::vector<Column>& columns, int64_t rows, ArrowArray* out) {
  // All checks come before the first move, so a refused batch leaves columns untouched. For rows =
  // 3, a text column split into arrays of 2 and 1 rows is refused, as its size is 2.
  if (columns.size() != schema.names.size()) throw ValueError("a batch of another number of columns than its schema");
  for (const Column& c : columns)
    if (c.size() != 1 || c[0]->length() != rows || !c[0]->available())
      throw ValueError("a column of a batch is not one array of its rows");
  auto data = std::make_unique<BatchData>();
  data->children.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i][0]->take_array(&data->children[i]);
    data->pointers.push_back(&data->children[i]);
  }
  *out = ArrowArray{};
  out->length = rows;
  // The single buffer is the struct's validity bitmap; it stays null, which with a null_count of 0
  // means no row is null.
  out->n_buffers = 1;
  out->buffers = data->buffers;
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->pointers.data();
  out->release = release_batch;
  out->private_data = data.release();
}

void export_stream(BatchSchema schema, NextBatch next, ArrowArrayStream* out) {
  auto data = std::make_unique<StreamData>();
  data->schema = std::move(schema);
  data->next = std::move(next);
  *out = ArrowArrayStream{};
  out->get_schema = stream_schema;
  out->get_next = stream_next;
  out->get_last_error = stream_error;
  out->release = release_stream;
  out->private_data = data.release();
}

}  // namespace qz7::arrow_export
