/*
 * Lets the compression path, which runs without the GIL, drive codec objects written in Python.
 * Adapter classes wrap such an object and take the GIL for each call into it, and the makers build
 * a fresh codec whenever the path asks for one. Stream sets go to the codec as dicts of bytes, and
 * results come back paired with a holder that keeps the Python objects behind them alive. Since
 * the last owner of a holder may be a thread without the GIL, its deleter takes the GIL first.
 */
#include "framework/pipeline/py_codecs.h"

#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/lines.h"

namespace qz7::py {

namespace pl = qz7::pipeline;

namespace {

// Shares obj for the path: destroyed with the GIL, from whichever thread lets it go.
template <class T>
std::shared_ptr<T> held(T* obj) {
  // Deleting p drops Python references, which is allowed only with the GIL. The acquire nests, so
  // a thread that already has the GIL can let go as well.
  return std::shared_ptr<T>(obj, [](T* p) {
    py::gil_scoped_acquire gil;
    delete p;
  });
}

// Adds a stream to a dict of bytes.
void put_stream(py::dict& out, const std::string& name, std::string_view data) {
  // The call returns a new reference, hence the steal. With "strict", a name that is not valid
  // UTF-8 raises instead of being altered.
  py::object key = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
  if (!key) throw py::error_already_set();
  py::bytes value = to_bytes(data);
  // The dict takes its own references to key and value. A name that occurs twice keeps its first
  // position and its last data.
  if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// A stream set as a dict of bytes, in its order.
py::dict dict_of(const StreamSet& set) {
  py::dict out;
  for (const auto& [name, data] : set.items) put_stream(out, name, data);
  return out;
}

// dict_of for a stream set no longer needed: each stream goes as it becomes bytes.
py::dict dict_taking(StreamSet&& set) {
  // Moving into a local empties the caller's set, so the strings can be freed one at a time below.
  StreamSet taken = std::move(set);
  py::dict out;
  for (auto& [name, data] : taken.items) {
    put_stream(out, name, data);
    // Swapping with an empty temporary gives the buffer back at once, where clear() could keep its
    // capacity. Three streams of 100 MB thus peak near 400 MB, against 600 MB when the whole set
    // stays alive beside its copy.
    std::string().swap(data);
  }
  return out;
}

// An object's bytes, held for the path.
pl::Decoded decoded_bytes(py::object obj) {
  // The order of the members matters: view is built from obj, and, being declared after it, is
  // released before it.
  struct Held {
    py::object obj;
    ByteView view;
    explicit Held(py::object o) : obj(std::move(o)), view(obj) {}
  };
  auto h = held(new Held(std::move(obj)));
  // The view points into the Python object's buffer, so it is valid only while some copy of h
  // exists.
  return {h->view.view(), h};
}

// What an encode returned, as the path takes it: result's stream set (the codec's
// stored_streams, read now, given B_STORED, the others backend) and its counts.
pl::EncodedInput encoded_input(const py::object& codec, const py::tuple& result, int64_t backend) {
  // The counts travel as their repr text. A missing not_queryable key and one set to None both
  // leave e.not_queryable unset, and a codec without stored_streams is treated as naming none.
  pl::EncodedInput e;
  py::object stats = result[1];
  e.stats_text = text_of(py::repr(stats));
  if (PyDict_Check(stats.ptr())) {
    py::object why = stats.attr("get")("not_queryable");
    if (!why.is_none()) e.not_queryable = text_of(why);
  }
  e.streams = encoded_streams(result[0], backend, py::getattr(codec, "stored_streams", py::tuple()));
  return e;
}

// Encodes a whole input file through the codec's encode, keeping the original bytes it returns for
// the path.
class PyInputEncoder : public pl::InputEncoder {
 public:
  explicit PyInputEncoder(py::object codec) : codec_(std::move(codec)) {}
  ~PyInputEncoder() override {
    py::gil_scoped_acquire gil;
    // Cleared by hand because gil ends with this body, before the members are destroyed. The
    // member's own destructor then finds nothing to release.
    codec_ = py::object();
  }
  pl::EncodedInput encode(const std::string& input, std::optional<int64_t> max_lines, int64_t backend) override {
    py::gil_scoped_acquire gil;
    // No limit becomes None, while a limit of 0 is still passed on as 0.
    py::object limit = max_lines ? py::object(py::int_(*max_lines)) : py::object(py::none());
    py::tuple result(codec_.attr("encode")(fs_str(input), py::arg("max_lines") = limit));
    // Checked before result[2] is read below. The tuple conversion above also accepts another
    // sequence, such as a list of three.
    if (result.size() != 3) throw ValueError("encode must return (streams, counts, original)");
    pl::EncodedInput e = encoded_input(codec_, result, backend);
    e.original = decoded_bytes(result[2]);
    return e;
  }

 private:
  py::object codec_;
};

// Encodes chunks of lines and decodes stream sets with one codec object. Decoding can start from
// borrowed streams, from streams given up to save memory, or from a set that prepare has already
// unpacked.
class PyLineCodec : public pl::LineCodec {
 public:
  explicit PyLineCodec(py::object codec) : codec_(std::move(codec)) {}
  ~PyLineCodec() override {
    py::gil_scoped_acquire gil;
    codec_ = py::object();
  }
  pl::EncodedStreams encode_lines(std::string_view chunk, int64_t backend) override {
    py::gil_scoped_acquire gil;
    py::tuple lines = lines_of(chunk);
    py::tuple result(codec_.attr("encode_lines")(lines[0], lines[1]));
    // Drops this side's reference to the line strings before packing starts, so they need not stay
    // in memory beside the encoded streams.
    lines = py::tuple();
    return encoded_streams(result[0], backend, py::tuple());
  }
  pl::Decoded decode(const StreamSet& streams) override {
    py::gil_scoped_acquire gil;
    return decoded_bytes(codec_.attr("decode")(dict_of(streams)));
  }
  pl::Decoded decode_taking(StreamSet&& streams) override {
    py::gil_scoped_acquire gil;
    // The dict is complete before decode is called, so by then the C++ copies of the streams are
    // already freed.
    return decoded_bytes(codec_.attr("decode")(dict_taking(std::move(streams))));
  }
  // The streams become bytes objects as each payload is decoded (unpack_view).
  pl::PreparedStreams prepare(std::string_view blob, size_t pos, uint64_t ceiling) override {
    py::gil_scoped_acquire gil;
    auto streams = held(new py::dict(unpack_view(blob, pos, ceiling)));
    uint64_t bytes = 0;
    // Counts the payloads and not the names: streams of 10 and 20 bytes give 30. The size macro
    // does no type check, so the values must be bytes objects.
    for (auto item : *streams) bytes += static_cast<uint64_t>(PyBytes_GET_SIZE(item.second.ptr()));
    return {streams, bytes};
  }
  pl::Decoded decode_prepared(pl::PreparedStreams streams) override {
    py::gil_scoped_acquire gil;
    // The holder must come from prepare, as the cast is not checked at run time. Moving the dict
    // out leaves the holder empty, so a prepared set can be decoded once, even if the struct was
    // copied.
    py::dict set = std::move(*std::static_pointer_cast<py::dict>(streams.holder));
    streams.holder.reset();
    return decoded_bytes(codec_.attr("decode")(std::move(set)));
  }

 private:
  py::object codec_;
};

// Wraps a codec for tables: encode_bounded works with a spill file and given limits,
// encode_streaming uses row_group, and decode_pieces hands the decoded bytes to a sink piece by
// piece.
class PyTableCodec : public pl::TableCodec {
 public:
  PyTableCodec(py::object codec, py::object row_group) : codec_(std::move(codec)), row_group_(std::move(row_group)) {}
  ~PyTableCodec() override {
    py::gil_scoped_acquire gil;
    codec_ = py::object();
    row_group_ = py::object();
  }
  pl::BoundedTable encode_bounded(const std::string& input, const std::string& spill, uint64_t group_bytes,
                                  uint64_t side_limit, int64_t workers, int64_t backend) override {
    py::gil_scoped_acquire gil;
    py::tuple result(codec_.attr("encode_bounded")(fs_str(input), fs_str(spill), group_bytes, side_limit, workers));
    // Lets a signal that came in during the long encode raise here, before its result is used.
    check_signals();
    pl::BoundedTable table;
    py::object stats = result[1];
    table.stats_text = text_of(py::repr(stats));
    table.blocks_len = py::cast<uint64_t>(result[2]);
    // The presence of the key decides: structured and rows are read only without it, so a table
    // that is not queryable need not supply them.
    if (stats.contains("not_queryable")) {
      table.not_queryable = text_of(stats["not_queryable"]);
    } else {
      table.structured = py::cast<uint64_t>(stats["structured"]);
      table.rows = py::cast<uint64_t>(stats["rows"]);
    }
    table.streams = encoded_streams(result[0], backend, py::getattr(codec_, "stored_streams", py::tuple()));
    return table;
  }
  pl::EncodedInput encode_streaming(const std::string& input, int64_t backend) override {
    py::gil_scoped_acquire gil;
    py::tuple result(codec_.attr("encode_streaming")(fs_str(input), py::arg("row_group") = row_group_));
    // The third item is expected to be None and is not read, so the result's original keeps its
    // default.
    if (result.size() != 3) throw ValueError("encode_streaming must return (streams, counts, None)");
    return encoded_input(codec_, result, backend);
  }
  void decode_pieces(const StreamSet& streams, const std::string& blocks_file, uint64_t offset, uint64_t length,
                     const pl::PieceSink& sink) override {
    py::gil_scoped_acquire gil;
    // The callback borrows sink, so the codec must not keep it beyond this call. The piece
    // argument holds its bytes object while the sink works on the view without the GIL. An
    // exception from the sink reaches the codec as a Python exception, after the GIL has been
    // taken back.
    py::cpp_function take([&sink](py::bytes piece) {
      const std::string_view view(PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr())));
      py::gil_scoped_release nogil;
      sink(view);
    });
    codec_.attr("decode_pieces")(dict_of(streams), fs_str(blocks_file), offset, length, take);
  }

 private:
  py::object codec_, row_group_;
};

class PyStreamChunks : public pl::ChunkSource {
 public:
  PyStreamChunks(py::object stream, uint64_t chunk_lines) : stream_(std::move(stream)), n_(chunk_lines) {}
  ~PyStreamChunks() override {
    py::gil_scoped_acquire gil;
    stream_ = py::object();
    iter_ = py::object();
  }
  // Joins up to n_ lines into one chunk. With n_ at 1000, a stream of 2500 lines gives chunks of
  // 1000, 1000 and 500 lines, and the fourth call returns false.
  bool next(std::string& chunk) override {
    py::gil_scoped_acquire gil;
    if (done_) return false;
    if (!iter_) {
      iter_ = py::reinterpret_steal<py::object>(PyObject_GetIter(stream_.ptr()));
      if (!iter_) throw py::error_already_set();
    }
    chunk.clear();
    uint64_t lines = 0;
    while (lines < n_) {
      py::object line = py::reinterpret_steal<py::object>(PyIter_Next(iter_.ptr()));
      if (!line) {
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      ByteView v(line);
      chunk.append(v.view());
      ++lines;
    }
    if (lines == 0) {
      // Without this flag, a later call would find iter_ empty and start iterating the stream
      // again.
      done_ = true;
      iter_ = py::object();
    }
    return lines > 0;
  }

 private:
  py::object stream_, iter_;
  uint64_t n_;
  bool done_ = false;
};

}  // namespace

void PyHost::say(const std::string& line) {
  py::gil_scoped_acquire gil;
  print_out(line);
}

void PyHost::check_stop() {
  py::gil_scoped_acquire gil;
  check_signals();
}

bool PyHost::is_stop(const std::exception_ptr& error) const {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. A ValueError matches Exception
    // and gives false, a KeyboardInterrupt does not match and gives true, and a plain C++ error
    // gives false.
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    return !e.matches(PyExc_Exception);
  } catch (...) {
    return false;
  }
}

pl::EncodedStreams encoded_streams(py::handle streams, int64_t backend, py::handle stored) {
  auto input = held(new PackInput(streams, py::int_(backend), stored));
  pl::EncodedStreams out;
  out.entries = input->entries();
  // Keeps the PackInput alive for as long as the entries taken from it are in use.
  out.holder = input;
  return out;
}

std::unique_ptr<pl::InputEncoder> input_encoder(py::object codec) {
  return std::make_unique<PyInputEncoder>(std::move(codec));
}

std::unique_ptr<pl::LineCodec> line_codec(py::object codec) { return std::make_unique<PyLineCodec>(std::move(codec)); }

std::unique_ptr<pl::TableCodec> table_codec(py::object codec, py::object row_group) {
  return std::make_unique<PyTableCodec>(std::move(codec), std::move(row_group));
}

namespace {

// A maker that calls make_codec of module qz7 with args and kwargs and wraps what it
// makes; the arguments are held, and dropped, with the GIL.
template <class Wrap>
auto codec_maker(py::tuple args, py::dict kwargs, Wrap wrap) {
  struct Args {
    py::tuple args;
    py::dict kwargs;
  };
  // Shared so that copying the maker copies only a pointer and touches no Python reference count,
  // which would need the GIL.
  std::shared_ptr<Args> held_args = held(new Args{std::move(args), std::move(kwargs)});
  return [held_args, wrap] {
    py::gil_scoped_acquire gil;
    // With args ("x",) and kwargs {"delimiter": ","} this calls make_codec("x", delimiter=",").
    // Every call makes a new codec, so two users of one maker share no codec state.
    return wrap(py::module_::import("qz7").attr("make_codec")(*held_args->args, **held_args->kwargs));
  };
}

py::dict delimiter_kwargs(py::handle delimiter) {
  py::dict kwargs;
  kwargs["delimiter"] = delimiter;
  return kwargs;
}

}  // namespace

pl::GateDecoderMaker decoder_maker(py::handle domain, py::handle delimiter) {
  // The return type is spelled out because the line codec has to be handed over as its base,
  // StreamDecoder.
  return codec_maker(py::make_tuple(domain), delimiter_kwargs(delimiter),
                     [](py::object codec) -> std::unique_ptr<pl::StreamDecoder> { return line_codec(std::move(codec)); });
}

pl::TableCodecMaker table_decoder_maker(py::handle domain, py::handle delimiter) {
  // row_group stays None here, which affects encode_streaming alone and not decoding.
  return codec_maker(py::make_tuple(domain), delimiter_kwargs(delimiter),
                     [](py::object codec) { return table_codec(std::move(codec)); });
}

pl::LineCodecMaker line_codec_maker(py::handle domain, py::handle delimiter, std::optional<py::handle> quote_aware) {
  py::dict kwargs = delimiter_kwargs(delimiter);
  // An absent quote_aware leaves the keyword out, so make_codec's default applies; a handle to
  // None is passed on as None.
  if (quote_aware) kwargs["quote_aware"] = *quote_aware;
  return codec_maker(py::make_tuple(domain), std::move(kwargs),
                     [](py::object codec) { return line_codec(std::move(codec)); });
}

std::unique_ptr<pl::ChunkSource> stream_chunks(py::object stream, uint64_t chunk_lines) {
  return std::make_unique<PyStreamChunks>(std::move(stream), chunk_lines);
}

void refuse_same_file(py::handle input_path, py::handle output_path) {
  // An input that is no path has no file name to compare. The comparison uses the path as given,
  // because a copy of the input would hide a match.
  if (!is_path_like(input_path)) return;
  pl::refuse_same_file(fs_path(input_path), fs_path(output_path), text_of(output_path));
}

py::tuple lines_of(std::string_view chunk) {
  const Lines split = split_lines(chunk);
  // The list starts with empty slots. PyList_SET_ITEM takes over the reference given to it, hence
  // release(), and checks no bounds, so the list must have exactly as many slots as there are
  // lines.
  py::list lines(split.lines.size());
  for (size_t i = 0; i < split.lines.size(); ++i)
    PyList_SET_ITEM(lines.ptr(), i, latin1_str(split.lines[i]).release().ptr());
  return py::make_tuple(lines, split.trailing_nl);
}

}  // namespace qz7::py
