/*
 * Runs a query over Python streams: the arguments are converted while the GIL is held, run_query
 * works with it released, and the result is turned into Python objects once it is held again. If
 * read_block is given, each block fetch takes the GIL back for the call. A Python exception raised
 * there is kept in callback_error while CallbackFailed unwinds the C++ code, and is then rethrown.
 */
#include "codecs/qcolumnar/py_query.h"

#include <memory>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/py_common.h"
#include "codecs/qcolumnar/py_layout.h"
#include "codecs/qcolumnar/query.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {

namespace {

// Carries a Python error raised by read_block across the C++ query.
struct CallbackFailed {};

}  // namespace

py::tuple query_method(py::handle, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block) {
  qz7::py::StreamLookup lookup(streams);
  QueryRequest req;
  req.meta = lookup.require("meta");
  req.index = lookup.require("index");
  req.blocks = lookup.find("blocks");
  // The footer is read before the predicates, so its errors come first.
  const Meta meta = parse_meta(req.meta);
  // The entries are dropped: this call serves only to raise index errors early, and run_query
  // parses the index again.
  parse_index(req.index, meta.nrg, meta.coltypes);
  req.matchers = matchers_from(norm_predicates(predicates, coltypes_list(meta.coltypes)));
  req.projection = projection_of(projection);
  if (auto bloom = lookup.find("bloom")) req.bloom = *bloom;
  if (auto verbatim = lookup.find("verbatim")) req.not_searched = verbatim_rows(*verbatim);
  const int64_t workers = decode_workers();
  const uint64_t ceiling = max_block_out();

  // Lives outside the scope that releases the GIL, so the exception it holds is destroyed with the
  // GIL held.
  std::optional<py::error_already_set> callback_error;
  BlockFetch fetch = [&](u128 off, u128 clen) -> std::string {
    py::gil_scoped_acquire gil;
    try {
      py::object got = py::reinterpret_borrow<py::object>(read_block)(int_from_u128(off), int_from_u128(clen));
      const qz7::py::ByteView view(got);
      // Copied because got, which the view reads from, is released when this call returns.
      return std::string(view.view());
    } catch (py::error_already_set& e) {
      callback_error.emplace(std::move(e));
      throw CallbackFailed{};
    }
  };
  QueryResult result;
  try {
    py::gil_scoped_release nogil;
    result = run_query(req, workers, ceiling, read_block.is_none() ? nullptr : &fetch);
  } catch (const CallbackFailed&) {
    // Unwinding has already ended nogil, so the GIL is held here.
    throw std::move(*callback_error);
  }
  return py::make_tuple(rows_list(result), stats_dict(result.stats));
}

}  // namespace qz7::qcolumnar::py
