// A regular file the user handed over as an output through a descriptor of this process
// (a shell's `> f` or `>> f`, `exec 3>>f` then /dev/fd/3): the user's, and open to other
// programs meanwhile (a second writer's `>>`, a rotation that empties it). A run writes
// its bytes there, and one that fails or is stopped takes back only those.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qz7 {

struct OwnStretch;

// Writes through a descriptor open on a regular file and notes where each write lands,
// so that take_back() can tell whether the file still ends with exactly what this run
// wrote.
//
// The run's bytes begin where its first write landed: for a descriptor opened to append
// (O_APPEND, a shell's >>), the file's end then; else the descriptor's offset. take_back()
// cuts the file back there only while the file ends with exactly what this run wrote: its
// size is that start plus the bytes written, every write having landed right where the
// one before ended (nobody wrote among them, nothing was cut off since). The descriptor's
// offset (shared by every descriptor of the same opening) then goes back there too, so
// the next write through it follows at once. That never makes the file longer.
// Otherwise the file stays exactly as it is: another program's bytes after or among the
// run's, and what a rotation left, are never cut, and no hole is made. Then one line on
// standard error says how many bytes of this run the file still holds and at which offset
// they begin, "note: N bytes this run wrote stay in NAME from offset X: " and the reason
// ("another program changed the file during the run", or that the run overwrote bytes
// the file held, through an offset inside it, or that the cut failed), and the
// descriptor's offset goes to the file's end, so the next write through it neither
// overwrites nor leaves a hole. A run that wrote nothing touches nothing.
//
// While the object is pending (neither kept nor taken back), a stop signal (SIGINT,
// SIGTERM, SIGHUP) whose action would end the process at once without unwinding (its
// default) takes back every pending file by the same rule, with async-signal-safe calls
// only, then ends the process by that signal as the default action would. A stop signal
// handled otherwise (the interpreter's Ctrl-C, a handler that unwinds the work) or
// ignored is left alone: the object's destructor takes back as the work unwinds.
class HandedOutput {
 public:
  // Takes over fd (closed with the object), open on a regular file; name is what the
  // user called it (/dev/stdout), for errors and the note.
  HandedOutput(int fd, std::string name);
  ~HandedOutput();  // take_back() unless kept
  HandedOutput(const HandedOutput&) = delete;
  HandedOutput& operator=(const HandedOutput&) = delete;

  // Writes all of data (retrying short writes and EINTR); SysError with the name.
  void write(std::string_view data);
  // The run succeeded: its bytes stay. Closes the descriptor (SysError when that fails).
  void keep();
  // Takes back this run's bytes as described above; once taken back (or kept), nothing.
  void take_back();

 private:
  // No longer pending: the slot is free for another file.
  void release();
  int fd_;
  std::string name_;
  OwnStretch* stretch_ = nullptr;     // where the writes are noted: a slot the stop signals see, or own_
  std::unique_ptr<OwnStretch> own_;  // when every slot is taken
};

}  // namespace qz7
