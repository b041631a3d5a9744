/*
 * Makes a run's temporaries under a lock, falling back to unlocked names where locks are refused,
 * and clears out what dead runs left. The clean-up picks candidates by name and lets the lock
 * decide on each. RunTempFile puts its file inside a RunFolder, and hand_over() moves it out.
 */
#include "framework/support/run_scratch.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "framework/support/errors.h"

namespace qz7 {

namespace {

constexpr size_t RANDOM_CHARS = 6;  // mkstemp's and mkdtemp's XXXXXX

bool random_chars(std::string_view s) {
  return s.size() == RANDOM_CHARS && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

bool is_run_scratch_name(std::string_view name) {
  const auto rest = scratch_rest(name);
  if (!rest) return false;
  // The first mark that fits decides: "run-a1B2c3" passes, "run-a1B2c3x" fails without trying the
  // tails.
  for (std::string_view mark : {RUN_FOLDER_MARK, STREAM_COPY_MARK})
    if (rest->starts_with(mark)) return random_chars(rest->substr(mark.size()));
  for (std::string_view tail : {SPOOL_TAIL, TRIAL_SLICE_TAIL})
    if (rest->ends_with(tail)) return random_chars(rest->substr(0, rest->size() - tail.size()));
  return false;
}

std::vector<std::string> remove_dead_run_scratch(const std::string& dir) {
  std::vector<std::string> names, removed;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_run_scratch_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // Removal waits until the listing is closed, since changing a folder while readdir walks it may
  // or may not show in the entries.
  for (std::string& name : names)
    if (remove_if_unlocked(dir, name)) removed.push_back(std::move(name));
  return removed;
}

RunFolder::RunFolder(const std::string& dir, std::string_view mark) {
  try {
    locked_.emplace(dir, mark);
  } catch (const SysError& e) {
    // Only a refused lock leads to the unlocked folder; other errors reach the caller.
    if (!locks_refused(e.err)) throw;
    std::string made = dir + "/qz7-" + std::string(mark) + "XXXXXX";  // the refused one is gone already
    if (!::mkdtemp(made.data())) throw SysError(errno, made);
    unlocked_ = std::move(made);
  }
}

RunFolder::~RunFolder() {
  // Empty when locked_ holds the folder, which then removes it itself.
  if (!unlocked_.empty()) remove_folder(unlocked_);
}

RunFile::RunFile(const std::string& dir, std::string_view tail) {
  try {
    locked_.emplace(dir, tail);
  } catch (const SysError& e) {
    if (!locks_refused(e.err)) throw;
    unlocked_.emplace(dir, "qz7-", tail);  // the refused one is gone already
  }
}

// folder_ is declared before file_, so its path exists by the time the file is made there.
RunTempFile::RunTempFile(const std::string& dir, std::string_view suffix)
    : dir_(dir), suffix_(suffix), folder_(dir), file_(folder_.path(), "tmp", suffix) {}

std::string RunTempFile::hand_over() {
  // The name is taken exclusively first, then the file renamed over it: never another
  // file's name.
  TempFile taken(dir_, "tmp", suffix_);
  file_.rename_to(taken.path());
  // Comes after the rename: if that throws, taken still removes its placeholder; once it succeeds,
  // taken must not delete the file now bearing its name.
  taken.keep();
  return taken.path();
}

}  // namespace qz7
