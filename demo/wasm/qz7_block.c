/*
 * Block decoder of the searchable page (see qz7_block.h for the contract).
 *
 * Archive layout read here:
 *   container  "QZ7" 0x02, codec id 7 (delimited tables) or 8 (NDJSON), stream
 *              directory, the directory's checksum record (absent from archives
 *              written before it), optional 36-byte trailer (SHA-256 + A1 53 36 01),
 *              which the page does not check;
 *   record     XXH64 (seed 0, little-endian) of the codec id byte, the varint count
 *              and per stream its varint name length, name, backend byte and varint
 *              payload length, then A1 53 44 01; it must match, and the directory
 *              must end right before it or (an archive written before) at the core's
 *              end;
 *   directory  varint count, then per stream: varint name length, name, backend byte
 *              (1 zstd, 2 stored; anything else is refused), varint length, payload;
 *   meta       nlines, trailing byte, delimiter (codec 7 only), ncols, rg, n_struct,
 *              nrg, coltypes,
 *              then, in an archive whose cells are CSV fields, "csv" and a flags byte
 *              (bit 0: the first row is the header row; bit 2: rows are records whose
 *              cells may hold line breaks, a block's cells then ending at each "\n"
 *              outside double quotes), and nothing else;
 *   index      per block (row-group-major): varint clen, then for an integer column
 *              two zigzag varints (zone map), for a decimal column two doubles;
 *   blocks     the blocks back to back: tag byte 1 then one zstd frame holding the
 *              cells of one column of one row group joined by "\n".
 * Varints are LEB128 of at most ten bytes (values below 2^70).
 *
 * A cell of an NDJSON archive is the value's JSON text; a string is handed to the page
 * as the text it stands for (quotes removed, escapes decoded to UTF-8), so that it
 * reads, filters and sorts as the text the document holds.
 */
#include "qz7_block.h"

#include "zstd.h"
#define XXH_STATIC_LINKING_ONLY /* XXH64_state_t */
#include "xxhash.h"

#define MEMCPY(d, s, n) __builtin_memcpy((d), (s), (n))

enum { T_TEXT = 0, T_INT = 1, T_DEC = 2 };
enum { B_ZSTD = 1, B_STORED = 2 };
enum { BLOCK_TAG_ZSTD = 1 };

/* Largest decoded column block (2^32, as far as the address space reaches). */
static const uint64_t BLOCK_CEILING = (uint64_t)1 << 32;
/* Largest decoded container stream (2^34, likewise). */
static const uint64_t STREAM_CEILING = (uint64_t)1 << 34;
/* Every zstd block costs at least 4 bytes (3 header bytes and one of content) and
   yields at most 128 KiB, so a frame of n bytes never decodes to more than
   n * 32768 bytes. A header declaring more is a lie, refused before allocating. */
static const uint64_t ZSTD_MAX_EXPANSION = 32768;

static const uint8_t MAGIC[4] = {0x51, 0x5A, 0x37, 0x02};
static const uint8_t INTEG_MAGIC[4] = {0xA1, 0x53, 0x36, 0x01};
static const uint8_t DIRCHECK_MAGIC[4] = {0xA1, 0x53, 0x44, 0x01};
enum { INTEG_LEN = 36, DIRCHECK_LEN = 12, CODEC_QCOLUMNAR = 7, CODEC_QJSON = 8 };

static uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
static size_t size_ceiling(uint64_t ceiling) {
  return (size_t)min_u64(ceiling, (uint64_t)SIZE_MAX);
}

/* ---- varints ---------------------------------------------------------------- */

/* Reads one LEB128 varint of at most ten bytes at *pos. A value of 2^64 or more sets
   *wide and leaves *out saturated. Gives 0, or -1 when the varint runs past the end
   or a tenth byte still continues. */
static int read_varint(const uint8_t *p, size_t n, size_t *pos, uint64_t *out, int *wide) {
  uint64_t value = 0;
  int over = 0;
  for (int i = 0; i < 10; i++) {
    if (*pos >= n) return -1;
    uint8_t byte = p[(*pos)++];
    uint64_t bits = byte & 0x7F;
    unsigned shift = 7u * (unsigned)i;
    if (shift < 64) {
      value |= bits << shift;
      if (shift > 57 && (bits >> (64 - shift)) != 0) over = 1;
    } else if (bits != 0) {
      over = 1;
    }
    if (!(byte & 0x80)) {
      *out = over ? UINT64_MAX : value;
      if (wide) *wide = over;
      return 0;
    }
  }
  return -1;
}

/* An unsigned field; values of 2^64 or more saturate, which every caller then treats
   as out of range. */
static int read_count(const uint8_t *p, size_t n, size_t *pos, uint64_t *out) {
  return read_varint(p, n, pos, out, NULL);
}

/* A zigzag varint. *fits is 0 when the value lies outside int64 (a zone map the page
   then ignores rather than wraps). */
static int read_signed(const uint8_t *p, size_t n, size_t *pos, int64_t *out, int *fits) {
  uint64_t z;
  int wide;
  if (read_varint(p, n, pos, &z, &wide) != 0) return -1;
  *fits = !wide;
  *out = wide ? 0 : (int64_t)((z >> 1) ^ (0 - (z & 1)));
  return 0;
}

/* ---- zstd ------------------------------------------------------------------- */

/* Decodes the first zstd frame of src (bytes after it are ignored) into a new buffer
   of at most ceiling bytes. A damaged, truncated or oversized frame gives -1. */
static int zstd_decode(ZSTD_DCtx *dctx, const uint8_t *src, size_t n, uint64_t ceiling,
                       uint8_t **out, size_t *out_len) {
  size_t frame = ZSTD_findFrameCompressedSize(src, n);
  if (ZSTD_isError(frame)) return -1;
  unsigned long long declared = ZSTD_getFrameContentSize(src, frame);
  if (declared == ZSTD_CONTENTSIZE_ERROR) return -1;
  size_t cap = size_ceiling(ceiling);

  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > cap || declared > (uint64_t)frame * ZSTD_MAX_EXPANSION) return -1;
    uint8_t *buf = qz7_block_alloc(declared ? (size_t)declared : 1);
    if (!buf) return -1;
    size_t got = ZSTD_decompressDCtx(dctx, buf, (size_t)declared, src, frame);
    if (ZSTD_isError(got) || got != declared) {
      qz7_block_free(buf);
      return -1;
    }
    *out = buf;
    *out_len = got;
    return 0;
  }

  /* No declared size: stream, growing the output step by step up to the ceiling. */
  if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only))) return -1;
  size_t size = 0, room = 1 << 16;
  uint8_t *buf = qz7_block_alloc(room);
  if (!buf) return -1;
  ZSTD_inBuffer in = {src, frame, 0};
  for (;;) {
    if (size == room) {
      if (room == cap) break;
      size_t bigger = room > cap / 2 ? cap : room * 2;
      uint8_t *grown = qz7_block_alloc(bigger);
      if (!grown) break;
      MEMCPY(grown, buf, size);
      qz7_block_free(buf);
      buf = grown;
      room = bigger;
    }
    ZSTD_outBuffer o = {buf, room, size};
    size_t left = ZSTD_decompressStream(dctx, &o, &in);
    size = o.pos;
    if (ZSTD_isError(left)) break;
    if (left == 0) {
      *out = buf;
      *out_len = size;
      return 0;
    }
    if (in.pos == in.size && o.pos < o.size) break; /* frame cut short */
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  qz7_block_free(buf);
  return -1;
}

/* ---- archives ----------------------------------------------------------------- */

typedef struct {
  uint64_t off, len;  /* within the blocks stream */
  int64_t zmin, zmax;
  uint8_t has_zone;
} block_entry;

typedef struct {
  uint8_t *file;            /* the whole archive file */
  const uint8_t *blocks;    /* the blocks stream (in file, or in blocks_owned) */
  size_t blocks_len;
  uint8_t *blocks_owned;
  uint8_t *coltypes;
  block_entry *grid;        /* nrg * ncols entries, row-group-major */
  int32_t ncols, nrg, n_struct;
  uint64_t rg;
  /* Cells are CSV fields, handed out as their values (quotes removed, doubled quotes
     undone, no CR of a CR LF line end); header: row 0 of group 0 is the header row,
     which no export counts or hands out. */
  uint8_t csv_values, header, records;
  int json_cells;           /* codec 8: cells are JSON value texts */
  /* Rows stored verbatim, which no search sees: the non-blank lines of "verbatim". */
  int32_t verbatim_rows;
  ZSTD_DCtx *dctx;
  /* The last decoded block, so the two-call text protocol and a text decode after an
     integer decode of the same block decompress it once. */
  int64_t cached;           /* g * ncols + c, or -1 */
  uint8_t *cache;
  size_t cache_len;
} archive;

static archive **archives;  /* handle h is archives[h - 1] */
static int32_t narchives, archives_room;

typedef struct {
  const uint8_t *p;
  size_t n;
  uint8_t backend;
  int present;
} stream_ref;

static void archive_free(archive *a) {
  if (!a) return;
  qz7_block_free(a->file);
  qz7_block_free(a->blocks_owned);
  qz7_block_free(a->coltypes);
  qz7_block_free(a->grid);
  qz7_block_free(a->cache);
  if (a->dctx) ZSTD_freeDCtx(a->dctx);
  qz7_block_free(a);
}

/* A stream's bytes: stored streams are used in place, zstd streams decoded into *owned. */
static int stream_bytes(archive *a, const stream_ref *s, const uint8_t **p, size_t *n,
                        uint8_t **owned) {
  *owned = NULL;
  if (s->backend == B_STORED) {
    *p = s->p;
    *n = s->n;
    return 0;
  }
  if (zstd_decode(a->dctx, s->p, s->n, STREAM_CEILING, owned, n) != 0) return -1;
  *p = *owned;
  return 0;
}

static int name_is(const uint8_t *name, size_t len, const char *want) {
  size_t i = 0;
  for (; want[i]; i++)
    if (i >= len || name[i] != (uint8_t)want[i]) return 0;
  return i == len;
}

/* Adds the varint of v to the hash. */
static void hash_varint(XXH64_state_t *h, uint64_t v) {
  uint8_t out[10];
  size_t k = 0;
  do {
    out[k] = (uint8_t)(v & 0x7F);
    v >>= 7;
    if (v) out[k] |= 0x80;
    k++;
  } while (v);
  XXH64_update(h, out, k);
}

/* Whether the directory that ends at end of the core of n bytes is the one its checksum
   record (hash) covers, or one written before directories carried a record. */
static int directory_checked(const uint8_t *core, size_t n, size_t end, uint64_t hash) {
  if (end == n) return 1;
  if (n < DIRCHECK_LEN || end != n - DIRCHECK_LEN) return 0;
  const uint8_t *r = core + end;
  for (int i = 0; i < 8; i++)
    if (r[i] != (uint8_t)(hash >> (8 * i))) return 0;
  for (int i = 0; i < 4; i++)
    if (r[8 + i] != DIRCHECK_MAGIC[i]) return 0;
  return 1;
}

/* Reads the stream directory at 5, checked against its record; later entries of one
   name replace earlier ones. */
static int read_directory(const uint8_t *core, size_t n, stream_ref *meta,
                          stream_ref *index, stream_ref *blocks, stream_ref *verbatim) {
  size_t pos = 5;
  uint64_t count;
  if (read_count(core, n, &pos, &count) != 0 || count > n) return -1;
  XXH64_state_t h;
  XXH64_reset(&h, 0);
  XXH64_update(&h, core + 4, 1);
  hash_varint(&h, count);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t name_len, len;
    if (read_count(core, n, &pos, &name_len) != 0 || name_len > n - pos) return -1;
    const uint8_t *name = core + pos;
    pos += (size_t)name_len;
    if (pos >= n) return -1;
    uint8_t backend = core[pos++];
    if (read_count(core, n, &pos, &len) != 0 || len > n - pos) return -1;
    /* The decoder carries no xz: any stream of another backend is out of reach. */
    if (backend != B_ZSTD && backend != B_STORED) return -1;
    hash_varint(&h, name_len);
    XXH64_update(&h, name, (size_t)name_len);
    XXH64_update(&h, &backend, 1);
    hash_varint(&h, len);
    stream_ref ref = {core + pos, (size_t)len, backend, 1};
    if (name_is(name, (size_t)name_len, "meta")) *meta = ref;
    else if (name_is(name, (size_t)name_len, "index")) *index = ref;
    else if (name_is(name, (size_t)name_len, "blocks")) *blocks = ref;
    else if (name_is(name, (size_t)name_len, "verbatim")) *verbatim = ref;
    pos += (size_t)len;
  }
  return directory_checked(core, n, pos, XXH64_digest(&h)) ? 0 : -1;
}

static int read_meta(archive *a, const uint8_t *m, size_t n) {
  size_t pos = 0;
  uint64_t nlines, dl, ncols, rg, n_struct, nrg;
  if (read_count(m, n, &pos, &nlines) != 0) return -1;
  if (pos >= n) return -1;
  pos++; /* trailing */
  if (!a->json_cells) {
    if (read_count(m, n, &pos, &dl) != 0 || dl > n - pos) return -1;
    pos += (size_t)dl;
  }
  if (read_count(m, n, &pos, &ncols) != 0 || read_count(m, n, &pos, &rg) != 0 ||
      read_count(m, n, &pos, &n_struct) != 0 || read_count(m, n, &pos, &nrg) != 0)
    return -1;
  if (ncols > n - pos) return -1;
  /* The counts must agree with each other: a structured line has ncols cells, so no
     columns means no rows, and the rows fill nrg groups of rg. */
  if (n_struct > INT32_MAX) return -1;
  if (n_struct > 0 && (ncols == 0 || rg == 0)) return -1;
  uint64_t groups = n_struct == 0 ? 0 : (n_struct - 1) / rg + 1;
  if (nrg != groups) return -1;
  a->ncols = (int32_t)ncols;
  a->nrg = (int32_t)nrg;
  a->n_struct = (int32_t)n_struct;
  a->rg = rg;
  a->coltypes = qz7_block_alloc(ncols ? (size_t)ncols : 1);
  if (!a->coltypes) return -1;
  if (ncols) MEMCPY(a->coltypes, m + pos, (size_t)ncols);
  pos += (size_t)ncols;
  if (a->json_cells || pos == n) return 0;
  /* The cell record is the only record a table's meta holds: any other bytes, or a
     flag not known here, make a meta whose cells cannot be read by the right rule. */
  if (n - pos != 4 || m[pos] != 'c' || m[pos + 1] != 's' || m[pos + 2] != 'v' || (m[pos + 3] & ~5) != 0)
    return -1;
  a->csv_values = 1;
  a->records = (uint8_t)((m[pos + 3] & 4) != 0);
  a->header = (uint8_t)((m[pos + 3] & 1) && n_struct > 0);
  return 0;
}

/* The rows block (g, .) stores. */
static int64_t stored_rows_of(const archive *a, int32_t g) {
  uint64_t start = (uint64_t)g * a->rg; /* g < nrg, so start < n_struct */
  return (int64_t)min_u64(a->rg, (uint64_t)a->n_struct - start);
}

/* Whether byte ch of a block ends a cell: a "\n", outside double quotes (quoted: an
   odd number of them since the cell began) in an archive of records. */
static int cell_end(const archive *a, uint8_t ch, size_t quoted) {
  return ch == '\n' && !(a->records && quoted);
}

/* The stored rows of group g before its first data row: the header row in group 0. */
static size_t first_row_of(const archive *a, int32_t g) { return a->header && g == 0 ? 1 : 0; }

/* The data rows of group g. */
static int64_t rows_of(const archive *a, int32_t g) {
  return stored_rows_of(a, g) - (int64_t)first_row_of(a, g);
}

/* The value of cell c (the bytes p, n) as the archive reads it: without the CR of a
   CR LF line end in the last column, and a CSV field in double quotes without them.
   *p and *n move to the value's bytes; returns whether doubled quotes are left to
   undo (value_copy does). */
static int cell_value(const archive *a, int32_t c, const uint8_t **p, size_t *n) {
  if (!a->csv_values) return 0;
  if (c == a->ncols - 1 && *n > 0 && (*p)[*n - 1] == '\r') --*n;
  if (*n < 2 || (*p)[0] != '"' || (*p)[*n - 1] != '"') return 0;
  ++*p;
  *n -= 2;
  for (size_t i = 0; i + 1 < *n; i++)
    if ((*p)[i] == '"' && (*p)[i + 1] == '"') return 1;
  return 0;
}

/* Copies a value to dst with each doubled quote (pairs left to right) made single;
   returns the bytes written (at most n). */
static size_t value_copy(uint8_t *dst, const uint8_t *p, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n; i++) {
    dst[out++] = p[i];
    if (p[i] == '"' && i + 1 < n && p[i + 1] == '"') i++;
  }
  return out;
}

static int read_index(archive *a, const uint8_t *x, size_t n) {
  uint64_t cells = (uint64_t)a->nrg * (uint64_t)a->ncols; /* both below 2^31 */
  if (cells > n) return -1; /* every entry takes a byte at least */
  a->grid = qz7_block_alloc(cells ? (size_t)cells * sizeof(block_entry) : 1);
  if (!a->grid) return -1;
  size_t pos = 0;
  uint64_t off = 0;
  for (uint64_t i = 0; i < cells; i++) {
    block_entry *e = &a->grid[i];
    uint8_t type = a->coltypes[i % (uint64_t)a->ncols];
    if (read_count(x, n, &pos, &e->len) != 0) return -1;
    e->has_zone = 0;
    if (type == T_INT) {
      int fits_min, fits_max;
      if (read_signed(x, n, &pos, &e->zmin, &fits_min) != 0 ||
          read_signed(x, n, &pos, &e->zmax, &fits_max) != 0)
        return -1;
      e->has_zone = (uint8_t)(fits_min && fits_max);
    } else if (type == T_DEC) {
      if (n - pos < 16) return -1;
      pos += 16;
    }
    /* Every block lies inside the blocks stream and carries the zstd tag. */
    if (e->len == 0 || e->len > a->blocks_len - off) return -1;
    e->off = off;
    off += e->len;
    if (a->blocks[e->off] != BLOCK_TAG_ZSTD) return -1;
    /* A block of r rows holds r - 1 separators, which its frame must be able to
       produce; this keeps lying row counts from sizing the page's buffers. */
    int64_t rows = stored_rows_of(a, (int32_t)(i / (uint64_t)a->ncols));
    if ((uint64_t)(rows - 1) > (e->len - 1) * ZSTD_MAX_EXPANSION) return -1;
  }
  return 0;
}

/* Whether a verbatim line holds a row: not blank (empty once the CR of a CR LF line end
   is dropped) and, in an NDJSON archive, more than the blanks, brackets and commas that
   wrap the records of a JSON array. */
static int holds_row(const archive *a, const uint8_t *p, size_t len) {
  if (len > 0 && p[len - 1] == '\r') len--;
  if (!a->json_cells) return len > 0;
  for (size_t i = 0; i < len; i++) {
    switch (p[i]) {
      case ' ': case '\t': case '\r': case '[': case ']': case '{': case '}': case ',': break;
      default: return 1;
    }
  }
  return 0;
}

/* The lines of a verbatim stream (joined by "\n") that hold rows. */
static int32_t count_rows(const archive *a, const uint8_t *p, size_t n) {
  int64_t rows = 0;
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i == n || p[i] == '\n') {
      rows += holds_row(a, p + start, i - start);
      start = i + 1;
    }
  }
  return rows > INT32_MAX ? INT32_MAX : (int32_t)rows;
}

static archive *archive_open(uint8_t *file, size_t len) {
  archive *a = qz7_block_calloc(1, sizeof(archive));
  if (!a) {
    qz7_block_free(file);
    return NULL;
  }
  a->file = file;
  a->cached = -1;
  a->dctx = ZSTD_createDCtx();
  if (!a->dctx) goto fail;

  size_t core = len;
  if (len >= INTEG_LEN && file[len - 4] == INTEG_MAGIC[0] && file[len - 3] == INTEG_MAGIC[1] &&
      file[len - 2] == INTEG_MAGIC[2] && file[len - 1] == INTEG_MAGIC[3])
    core = len - INTEG_LEN;
  if (core < 5 || file[0] != MAGIC[0] || file[1] != MAGIC[1] || file[2] != MAGIC[2] ||
      file[3] != MAGIC[3] || (file[4] != CODEC_QCOLUMNAR && file[4] != CODEC_QJSON))
    goto fail;
  a->json_cells = file[4] == CODEC_QJSON;

  stream_ref meta = {0}, index = {0}, blocks = {0}, verbatim = {0};
  if (read_directory(file, core, &meta, &index, &blocks, &verbatim) != 0) goto fail;
  if (!meta.present || !index.present || !blocks.present) goto fail;

  const uint8_t *p;
  size_t n;
  uint8_t *owned;
  if (stream_bytes(a, &blocks, &p, &n, &owned) != 0) goto fail;
  a->blocks = p;
  a->blocks_len = n;
  a->blocks_owned = owned;

  if (stream_bytes(a, &meta, &p, &n, &owned) != 0) goto fail;
  int ok = read_meta(a, p, n);
  qz7_block_free(owned);
  if (ok != 0) goto fail;

  if (stream_bytes(a, &index, &p, &n, &owned) != 0) goto fail;
  ok = read_index(a, p, n);
  qz7_block_free(owned);
  if (ok != 0) goto fail;

  if (verbatim.present) {
    if (stream_bytes(a, &verbatim, &p, &n, &owned) != 0) goto fail;
    a->verbatim_rows = count_rows(a, p, n);
    qz7_block_free(owned);
  }
  return a;

fail:
  archive_free(a);
  return NULL;
}

static archive *archive_of(int32_t h) {
  if (h < 1 || h > narchives) return NULL;
  return archives[h - 1];
}

static int32_t path_length(const char *path) {
  int32_t n = 0;
  while (path[n]) {
    if (n == INT32_MAX) return -1;
    n++;
  }
  return n;
}

QZ7_EXPORT(qz7q_open) int32_t qz7q_open(const char *path) {
  if (!path) return 0;
  int32_t path_len = path_length(path);
  if (path_len < 0) return 0;
  int32_t size = qz7_fs_size(path, path_len);
  if (size < 0) return 0;
  uint8_t *file = qz7_block_alloc(size ? (size_t)size : 1);
  if (!file) return 0;
  if (qz7_fs_read(path, path_len, file, size) != size) {
    qz7_block_free(file);
    return 0;
  }
  if (narchives == INT32_MAX) {
    qz7_block_free(file);
    return 0;
  }
  if (narchives == archives_room) {
    int32_t room = archives_room ? (archives_room > INT32_MAX / 2 ? INT32_MAX : archives_room * 2) : 4;
    archive **grown = qz7_block_alloc((size_t)room * sizeof(archive *));
    if (!grown) {
      qz7_block_free(file);
      return 0;
    }
    if (narchives) MEMCPY(grown, archives, (size_t)narchives * sizeof(archive *));
    qz7_block_free(archives);
    archives = grown;
    archives_room = room;
  }
  archive *a = archive_open(file, (size_t)size);
  if (!a) return 0;
  archives[narchives++] = a;
  return narchives;
}

QZ7_EXPORT(qz7q_ncols) int32_t qz7q_ncols(int32_t h) {
  archive *a = archive_of(h);
  return a ? a->ncols : QZ7Q_BAD_ARGUMENT;
}

QZ7_EXPORT(qz7q_nrowgroups) int32_t qz7q_nrowgroups(int32_t h) {
  archive *a = archive_of(h);
  return a ? a->nrg : QZ7Q_BAD_ARGUMENT;
}

QZ7_EXPORT(qz7q_total_rows) int32_t qz7q_total_rows(int32_t h) {
  archive *a = archive_of(h);
  return a ? a->n_struct - (int32_t)a->header : QZ7Q_BAD_ARGUMENT;
}

QZ7_EXPORT(qz7q_verbatim_rows) int32_t qz7q_verbatim_rows(int32_t h) {
  archive *a = archive_of(h);
  return a ? a->verbatim_rows : QZ7Q_BAD_ARGUMENT;
}

QZ7_EXPORT(qz7q_coltype) int32_t qz7q_coltype(int32_t h, int32_t c) {
  archive *a = archive_of(h);
  if (!a || c < 0 || c >= a->ncols) return QZ7Q_BAD_ARGUMENT;
  return a->coltypes[c];
}

QZ7_EXPORT(qz7q_rows_in_group) int32_t qz7q_rows_in_group(int32_t h, int32_t g) {
  archive *a = archive_of(h);
  if (!a || g < 0 || g >= a->nrg) return QZ7Q_BAD_ARGUMENT;
  return (int32_t)rows_of(a, g);
}

/* ---- blocks --------------------------------------------------------------------- */

static const block_entry *entry_of(archive *a, int32_t g, int32_t c) {
  if (g < 0 || g >= a->nrg || c < 0 || c >= a->ncols) return NULL;
  return &a->grid[(uint64_t)g * (uint64_t)a->ncols + (uint64_t)c];
}

/* The decoded cells of block (g, c), joined by "\n"; the block stays cached. */
static int block_raw(archive *a, int32_t g, int32_t c, const uint8_t **raw, size_t *len) {
  int64_t key = (int64_t)g * a->ncols + c;
  if (a->cached != key) {
    const block_entry *e = entry_of(a, g, c);
    qz7_block_free(a->cache);
    a->cache = NULL;
    a->cached = -1;
    uint8_t *out;
    size_t n;
    /* Skip the tag byte (checked at open). */
    if (zstd_decode(a->dctx, a->blocks + e->off + 1, (size_t)e->len - 1, BLOCK_CEILING, &out,
                    &n) != 0)
      return -1;
    a->cache = out;
    a->cache_len = n;
    a->cached = key;
  }
  *raw = a->cache;
  *len = a->cache_len;
  return 0;
}

/* Whether [p, p + bytes) may be written: inside linear memory in wasm (where a store
   out of bounds would trap), any non-null pointer on the host. */
static int writable(const void *p, uint64_t bytes) {
  if (bytes == 0) return 1;
  if (!p) return 0;
#ifdef __wasm__
  uint64_t memory = (uint64_t)__builtin_wasm_memory_size(0) * 65536u;
  return (uint64_t)(uintptr_t)p <= memory && bytes <= memory - (uint64_t)(uintptr_t)p;
#else
  return 1;
#endif
}

static void put_i32(void *p, int32_t v) { MEMCPY(p, &v, 4); }
static void put_i64(void *p, int64_t v) { MEMCPY(p, &v, 8); }

/* ---- JSON cells ------------------------------------------------------------------ */

static int hex4(const uint8_t *p, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t ch = p[i];
    uint32_t d = ch >= '0' && ch <= '9' ? (uint32_t)(ch - '0')
                 : ch >= 'a' && ch <= 'f' ? (uint32_t)(ch - 'a' + 10)
                 : ch >= 'A' && ch <= 'F' ? (uint32_t)(ch - 'A' + 10)
                                          : 16u;
    if (d > 15) return -1;
    v = v * 16 + d;
  }
  *out = v;
  return 0;
}

static size_t put_utf8(uint8_t *out, uint32_t cp) {
  uint8_t b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = (uint8_t)cp;
    n = 1;
  } else if (cp < 0x800) {
    b[0] = (uint8_t)(0xC0 | cp >> 6);
    b[1] = (uint8_t)(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = (uint8_t)(0xE0 | cp >> 12);
    b[1] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
    b[2] = (uint8_t)(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = (uint8_t)(0xF0 | cp >> 18);
    b[1] = (uint8_t)(0x80 | (cp >> 12 & 0x3F));
    b[2] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
    b[3] = (uint8_t)(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (out) MEMCPY(out, b, n);
  return n;
}

/* Whether a JSON value cell is null (the word null, JSON white space around it aside):
   no value, as a missing key. */
static int json_null(const uint8_t *p, size_t n) {
  while (n && (p[0] == ' ' || p[0] == '\t' || p[0] == '\n' || p[0] == '\r')) p++, n--;
  while (n && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\n' || p[n - 1] == '\r')) n--;
  return n == 4 && p[0] == 'n' && p[1] == 'u' && p[2] == 'l' && p[3] == 'l';
}

/* The text a JSON value cell shows: a string (a cell that begins and ends with a double
   quote) without its quotes and with its escapes decoded (\uXXXX to UTF-8, a pair of
   surrogates to one character, a lone one to U+FFFD); an escape that is none stays as
   written. A null shows nothing, as an empty cell of a table (so it is exported as an
   empty field, which reads back as NULL); the string "null" shows its text. Any other
   cell stays as it is. Writes to out when it is not NULL; gives the length, never more
   than n. */
static size_t json_cell(const uint8_t *p, size_t n, uint8_t *out) {
  if (json_null(p, n)) return 0;
  if (n < 2 || p[0] != '"' || p[n - 1] != '"') {
    if (out && n) MEMCPY(out, p, n);
    return n;
  }
  size_t at = 0, end = n - 1;
  for (size_t i = 1; i < end;) {
    if (p[i] != '\\' || i + 1 >= end) {
      if (out) out[at] = p[i];
      at++;
      i++;
      continue;
    }
    uint8_t e = p[i + 1], ch = 0;
    switch (e) {
      case '"': ch = '"'; break;
      case '\\': ch = '\\'; break;
      case '/': ch = '/'; break;
      case 'b': ch = '\b'; break;
      case 'f': ch = '\f'; break;
      case 'n': ch = '\n'; break;
      case 'r': ch = '\r'; break;
      case 't': ch = '\t'; break;
      default: break;
    }
    if (ch) {
      if (out) out[at] = ch;
      at++;
      i += 2;
      continue;
    }
    uint32_t cp;
    if (e == 'u' && end - i >= 6 && hex4(p + i + 2, &cp) == 0) {
      size_t used = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low;
        if (end - i >= 12 && p[i + 6] == '\\' && p[i + 7] == 'u' && hex4(p + i + 8, &low) == 0 &&
            low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      at += put_utf8(out ? out + at : NULL, cp);
      i += used;
      continue;
    }
    /* Not an escape JSON knows: the backslash and the character as written. */
    if (out) {
      out[at] = p[i];
      out[at + 1] = e;
    }
    at += 2;
    i += 2;
  }
  return at;
}

/* qz7q_decode_text and qz7q_decode_json: with json_texts, the cells of an NDJSON
   archive are handed out as written (a string with its quotes and escapes). */
static int32_t decode_cells(int32_t h, int32_t g, int32_t c, int32_t *offsets, int32_t offsets_cap,
                            uint8_t *chars, int32_t chars_cap, int32_t *needed, int json_texts) {
  archive *a = archive_of(h);
  if (!a || !entry_of(a, g, c) || offsets_cap < 0 || chars_cap < 0) return QZ7Q_BAD_ARGUMENT;
  const uint8_t *raw;
  size_t len;
  if (block_raw(a, g, c, &raw, &len) != 0) return QZ7Q_BAD_BLOCK;

  size_t stored = 1;
  for (size_t i = 0, quoted = 0; i < len; i++) {
    quoted ^= raw[i] == '"';
    stored += cell_end(a, raw[i], quoted);
  }
  /* The bytes of the cells without separators bound the values' bytes (a JSON string's
     text is never longer than its escaped form). */
  size_t text = len - (stored - 1);
  const size_t skip = first_row_of(a, g) < stored ? first_row_of(a, g) : 0;
  size_t cells = stored - skip;
  if (cells > INT32_MAX - 1 || cells + 1 > (size_t)offsets_cap || text > INT32_MAX)
    return QZ7Q_TOO_MANY_CELLS;
  if (text > (size_t)chars_cap) {
    if (!writable(needed, 4)) return QZ7Q_BAD_ARGUMENT;
    put_i32(needed, (int32_t)text);
    return QZ7Q_NEED_ROOM;
  }
  if (!writable(offsets, (uint64_t)(cells + 1) * 4) || !writable(chars, text))
    return QZ7Q_BAD_ARGUMENT;

  /* Values back to back without their separators; cell i spans offsets i .. i + 1. */
  size_t at = 0, start = 0, cell = 0, row = 0;
  put_i32(offsets, 0);
  for (size_t i = 0, quoted = 0; i <= len; i++) {
    if (i < len) quoted ^= raw[i] == '"';
    if (i == len || cell_end(a, raw[i], quoted)) {
      if (row++ >= skip) {
        const uint8_t *v = raw + start;
        size_t n = i - start;
        if (a->json_cells && !json_texts) {
          at += json_cell(v, n, chars + at);
        } else if (a->json_cells) {
          if (n) MEMCPY(chars + at, v, n);
          at += n;
        } else if (cell_value(a, c, &v, &n)) {
          at += value_copy(chars + at, v, n);
        } else {
          if (n) MEMCPY(chars + at, v, n);
          at += n;
        }
        put_i32(offsets + ++cell, (int32_t)at);
      }
      start = i + 1;
    }
  }
  return (int32_t)cells;
}

QZ7_EXPORT(qz7q_decode_text)
int32_t qz7q_decode_text(int32_t h, int32_t g, int32_t c, int32_t *offsets, int32_t offsets_cap,
                         uint8_t *chars, int32_t chars_cap, int32_t *needed) {
  return decode_cells(h, g, c, offsets, offsets_cap, chars, chars_cap, needed, 0);
}

QZ7_EXPORT(qz7q_decode_json)
int32_t qz7q_decode_json(int32_t h, int32_t g, int32_t c, int32_t *offsets, int32_t offsets_cap,
                         uint8_t *chars, int32_t chars_cap, int32_t *needed) {
  return decode_cells(h, g, c, offsets, offsets_cap, chars, chars_cap, needed, 1);
}

/* A cell of an integer column: an optional "-" and decimal digits, within int64. */
static int parse_int(const uint8_t *p, size_t n, int64_t *out) {
  size_t i = 0;
  int negative = n > 0 && p[0] == '-';
  if (negative) i = 1;
  if (i == n) return -1;
  uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  uint64_t v = 0;
  for (; i < n; i++) {
    unsigned d = (unsigned)p[i] - '0';
    if (d > 9 || v > (limit - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = negative ? (int64_t)(0 - v) : (int64_t)v;
  return 0;
}

QZ7_EXPORT(qz7q_decode_int)
int32_t qz7q_decode_int(int32_t h, int32_t g, int32_t c, int64_t *values, int32_t cap) {
  archive *a = archive_of(h);
  if (!a || !entry_of(a, g, c) || cap < 0) return QZ7Q_BAD_ARGUMENT;
  if (a->coltypes[c] != T_INT) return QZ7Q_NOT_INTEGER;
  if (!writable(values, (uint64_t)cap * 8)) return QZ7Q_BAD_ARGUMENT;
  const uint8_t *raw;
  size_t len;
  if (block_raw(a, g, c, &raw, &len) != 0) return QZ7Q_BAD_BLOCK;

  int32_t count = 0;
  size_t start = 0, row = 0;
  const size_t skip = first_row_of(a, g);
  for (size_t i = 0, quoted = 0; i <= len && count < cap; i++) {
    if (i < len) quoted ^= raw[i] == '"';
    if (i == len || cell_end(a, raw[i], quoted)) {
      if (row++ >= skip) {
        const uint8_t *p = raw + start;
        size_t n = i - start;
        int64_t v;
        if (cell_value(a, c, &p, &n) || parse_int(p, n, &v) != 0) return QZ7Q_BAD_BLOCK;
        put_i64(values + count++, v);
      }
      start = i + 1;
    }
  }
  return count;
}

QZ7_EXPORT(qz7q_zonemap_int)
int32_t qz7q_zonemap_int(int32_t h, int32_t g, int32_t c, int64_t *min_out, int64_t *max_out) {
  archive *a = archive_of(h);
  if (!a) return 0;
  const block_entry *e = entry_of(a, g, c);
  if (!e || a->coltypes[c] != T_INT || !e->has_zone) return 0;
  if (!writable(min_out, 8) || !writable(max_out, 8)) return 0;
  put_i64(min_out, e->zmin);
  put_i64(max_out, e->zmax);
  return 1;
}
