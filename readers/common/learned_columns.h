// What an answer learns of an archive's columns by reading them whole (the type a SQL
// engine reading the file gives a column), kept for the archives a process reads
// again: a selective answer on an archive whose columns were learnt before decodes
// only the row groups its condition leaves. An archive that records its columns' types
// (footer.h Footer::recorded) needs none of this: it serves the archives written before.
//
// An archive is known by its file (device, inode, size and the times of its last
// change, to the nanosecond) and a digest of its footer streams: a file rewritten in
// place or replaced by another is a new archive. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qz7::readers {

struct ArchiveIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint64_t digest = 0;  // of the footer streams (and of the blocks, where they are in memory)
  bool operator==(const ArchiveIdentity&) const = default;
  // Whether o is the identity of the same file, unchanged, whatever its digest.
  bool same_file(const ArchiveIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

// The identity of the regular file open as fd, or named path, whose footer streams are
// meta and index (blocks: its blocks payload, when the caller holds it); nullopt for
// anything else (a pipe, a device, a file stat refuses).
std::optional<ArchiveIdentity> archive_identity_of_descriptor(int fd, std::string_view meta, std::string_view index);
std::optional<ArchiveIdentity> archive_identity_of_path(const std::string& path, std::string_view meta,
                                                        std::string_view index, std::string_view blocks = {});

// What was learnt of the columns of the archives read last (at most kArchives of
// them, the least recently used given up first). Thread-safe.
template <class Answer>
class LearnedColumns {
 public:
  static constexpr size_t kArchives = 64;

  std::optional<Answer> find(const ArchiveIdentity& archive, size_t col) {
    const std::lock_guard<std::mutex> hold(mu_);
    for (auto it = archives_.begin(); it != archives_.end(); ++it) {
      if (!(it->first == archive)) continue;
      archives_.splice(archives_.begin(), archives_, it);
      const auto found = it->second.find(col);
      if (found == it->second.end()) return std::nullopt;
      return found->second;
    }
    return std::nullopt;
  }

  void keep(const ArchiveIdentity& archive, size_t col, const Answer& answer) {
    const std::lock_guard<std::mutex> hold(mu_);
    for (auto it = archives_.begin(); it != archives_.end(); ++it) {
      if (!(it->first == archive)) continue;
      archives_.splice(archives_.begin(), archives_, it);
      it->second.insert_or_assign(col, answer);
      return;
    }
    archives_.emplace_front(archive, std::map<size_t, Answer>{{col, answer}});
    if (archives_.size() > kArchives) archives_.pop_back();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<ArchiveIdentity, std::map<size_t, Answer>>> archives_;  // the most recently used first
};

}  // namespace qz7::readers
