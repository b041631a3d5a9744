/*
 * Block decoder of the searchable page: opens a queryable archive of the zstd profile
 * (codec 7 of delimited tables or codec 8 of NDJSON; container streams zstd or stored,
 * every column block zstd) and decodes single column blocks on request. The text of a
 * JSON string cell is the string it spells (quotes removed, escapes decoded to UTF-8);
 * a JSON null has no text (an empty cell, as a blank cell of a table).
 *
 * Built twice from the same sources: for wasm32 without a C library (the decoder that
 * every page embeds, driven by qz7_block.js) and for the host with sanitizers (the
 * checker the tests run over real and damaged archives).
 *
 * Every function takes untrusted archive bytes: lengths and counts are checked
 * against the bytes present, every output is capped at the block ceiling, and bad
 * data gives 0 or a negative result, never a trap, a hang or a read out of bounds.
 * Handles are never closed; all state lives in the handle, one thread at a time.
 */
#ifndef QZ7_BLOCK_H
#define QZ7_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __wasm__
#define QZ7_EXPORT(name) __attribute__((export_name(#name), used))
#define QZ7_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#else
#define QZ7_EXPORT(name) __attribute__((visibility("default")))
#define QZ7_IMPORT(name)
#endif

/* Results of the decode calls besides a count of 0 or more. */
enum {
  QZ7Q_BAD_ARGUMENT = -1,   /* no such handle, group or column, or a buffer outside memory */
  QZ7Q_NEED_ROOM = -2,      /* character buffer too small; the needed size was written */
  QZ7Q_BAD_BLOCK = -3,      /* the block does not decode, or a cell is no integer */
  QZ7Q_TOO_MANY_CELLS = -4, /* more cells than the offsets area holds, or beyond 2^31 */
  QZ7Q_NOT_INTEGER = -5,    /* the column is not an integer column */
};

/* The page's in-memory files, provided by the embedder (the loader's file map, or the
   host checker's file system). size gives the byte length of the file named by the
   UTF-8 path, or a negative value when there is none; read copies its first n bytes
   to dst and gives n, or a negative value. */
QZ7_IMPORT(qz7_fs_size) int32_t qz7_fs_size(const char *path, int32_t path_len);
QZ7_IMPORT(qz7_fs_read) int32_t qz7_fs_read(const char *path, int32_t path_len,
                                            uint8_t *dst, int32_t n);

/* Memory of the decoder (own allocator in wasm, the C library on the host). Never
   abort: a request that cannot be met gives NULL. */
void *qz7_block_alloc(size_t size);
void *qz7_block_calloc(size_t count, size_t size);
void qz7_block_free(void *ptr);

/* The eleven query exports; h a handle, g a row group, c a column. In an archive whose
   cells are CSV fields (its meta says so) the decode calls hand out each cell's value
   (quotes removed, doubled quotes undone, no CR of a CR LF line end), and its header
   row, when it has one, is no row: the row counts leave it out and the decode calls
   skip it. */
int32_t qz7q_open(const char *path);
int32_t qz7q_ncols(int32_t h);
int32_t qz7q_nrowgroups(int32_t h);
int32_t qz7q_total_rows(int32_t h);
/* The rows the archive stores verbatim, which no search sees: its non-blank verbatim
   lines (empty once the CR of a CR LF line end is dropped). */
int32_t qz7q_verbatim_rows(int32_t h);
int32_t qz7q_coltype(int32_t h, int32_t c);
int32_t qz7q_rows_in_group(int32_t h, int32_t g);
int32_t qz7q_decode_text(int32_t h, int32_t g, int32_t c, int32_t *offsets,
                         int32_t offsets_cap, uint8_t *chars, int32_t chars_cap,
                         int32_t *needed);
/* As qz7q_decode_text, but the cells of an NDJSON archive as written: each value's
   JSON text (a string with its quotes and escapes), which the page shows for a field
   whose values mix kinds. The cells of a table are as qz7q_decode_text gives them. */
int32_t qz7q_decode_json(int32_t h, int32_t g, int32_t c, int32_t *offsets,
                         int32_t offsets_cap, uint8_t *chars, int32_t chars_cap,
                         int32_t *needed);
int32_t qz7q_decode_int(int32_t h, int32_t g, int32_t c, int64_t *values, int32_t cap);
int32_t qz7q_zonemap_int(int32_t h, int32_t g, int32_t c, int64_t *min_out,
                         int64_t *max_out);

#endif
