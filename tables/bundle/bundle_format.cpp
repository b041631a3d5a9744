/*
 * Reads and writes the bundle container on top of the shared stream-directory code. Opening checks
 * the five-byte head, indexes the directory once and keeps the descriptor, through which later
 * payload reads go. Writing has a fixed order: the constructor, add_entry once per announced
 * entry, then finish. The stream count is written first, so the later steps are checked against
 * it.
 */
#include "bundle_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/support/varint.h"

namespace qz7::bundle {

namespace c = qz7::container;

std::string entry_stream_name(uint64_t i) {
  std::string name(1, 'e');
  name += std::to_string(i);
  return name;
}

BundleFile::BundleFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, path);
  // A constructor that throws never runs its destructor, so the descriptor is closed here before
  // the error goes on.
  try {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) throw SysError(errno, path);
    if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < c::MAGIC.size() + 1) throw NotABundle();
    const std::string head = c::read_at(fd_, 0, c::MAGIC.size() + 1, path);
    if (std::string_view(head).substr(0, 4) != c::MAGIC || static_cast<uint8_t>(head[4]) != c::BUNDLE_ID)
      throw NotABundle();
    streams_ = c::index_directory(fd_, size, c::MAGIC.size() + 1, path);
    // Later indexes overwrite earlier ones: with streams e0, e1, e0 the name e0 maps to index 2.
    for (size_t i = 0; i < streams_.size(); ++i) last_[streams_[i].name] = i;
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

BundleFile::~BundleFile() { ::close(fd_); }

bool BundleFile::is_at(const std::string& path) const {
  struct stat own{}, there{};
  // A failed lstat, as for a path that does not exist yet, counts as not being this file.
  if (::fstat(fd_, &own) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return own.st_dev == there.st_dev && own.st_ino == there.st_ino;
}

const c::StreamRef* BundleFile::find(std::string_view name) const {
  const auto it = last_.find(std::string(name));
  return it == last_.end() ? nullptr : &streams_[it->second];
}

std::string BundleFile::read(const c::StreamRef& ref, uint64_t ceiling) const {
  return c::read_stream(fd_, ref, ceiling, path_);
}

BundleWriter::BundleWriter(const std::string& dest, uint64_t entries) : out_(dest), entries_(entries) {
  std::string head(c::MAGIC);
  head.push_back(static_cast<char>(c::BUNDLE_ID));
  // Three entries write the count 4, because the manifest is a stream too.
  put_varint(head, entries + 1);
  out_.write(head);
}

void BundleWriter::add_entry(std::string_view inner) {
  if (added_ >= entries_) throw std::logic_error("more bundle entries than announced");
  std::string header;
  c::put_stream_header(header, entry_stream_name(added_), c::B_STORED, inner.size());
  out_.write(header);
  out_.write(inner);
  ++added_;
}

void BundleWriter::finish(std::string_view manifest_json) {
  if (added_ != entries_) throw std::logic_error("fewer bundle entries than announced");
  // Compressed before the header is built, since the header carries the compressed size.
  const std::string payload = c::backend_compress(manifest_json, c::B_XZ, 9);
  std::string header;
  c::put_stream_header(header, "manifest", c::B_XZ, payload.size());
  out_.write(header);
  out_.write(payload);
  out_.commit();
}

}  // namespace qz7::bundle
