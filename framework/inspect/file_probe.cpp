/*
 * A regular file is read by position at its two ends only; anything else is held whole in memory
 * and cut afterwards.
 */
#include "file_probe.h"

#include <algorithm>
#include <vector>

#include "framework/support/file_io.h"

namespace qz7::inspect {

FileEnds read_file_ends(const std::string& path, size_t head_n, size_t tail_n) {
  InputFile f(path);
  FileEnds out;
  if (!f.regular()) {
    std::string all;
    std::vector<char> buf(size_t{1} << 20);
    for (size_t n; (n = f.read_some(buf.data(), buf.size())) > 0;) all.append(buf.data(), n);
    out.size = all.size();
    out.head = all.substr(0, head_n);
    out.tail = all.substr(all.size() - std::min<size_t>(tail_n, all.size()));
    return out;
  }
  out.size = f.size();
  f.read_at(0, static_cast<size_t>(std::min<uint64_t>(head_n, out.size)), out.head);
  // Clamping keeps the offset from wrapping: 64 tail bytes of a 10-byte file become 10 from offset
  // 0.
  const size_t t = static_cast<size_t>(std::min<uint64_t>(tail_n, out.size));
  f.read_at(out.size - t, t, out.tail);
  return out;
}

}  // namespace qz7::inspect
