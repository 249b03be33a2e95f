// Faults on demand. Every file operation of the engine, the catalog library and the programs passes
// through the calls of files.h (streams.h is built on them), and through them a test can make the Nth
// call fail, write only part of its bytes, or end the process as a crash or a power loss would. Unarmed,
// the calls do exactly what they did before, at the cost of one test of a flag each.
//
// Counted calls, in the kinds a fault can be aimed at:
//   open      fileOpen, and streamOpen for reading
//   create    fileCreate, and streamOpen for writing or appending
//   read      fileRead, fileReadAt, and every read a stream makes to fill its buffer
//   write     fileWrite, fileWriteAt, and every write a stream makes to empty its buffer
//   truncate  fileTruncate
//   sync      fileSync
//   syncdir   fileSyncDirectory
//   rename    fileRename, fileReplace
//   unlink    fileDelete
//   close     fileClose, and streamClose
//   lock      fileLock (the catalog lock, catalock.h)
// hostPath, fileExists, fileSeek and fileSeekEnd are not counted and never fail on demand. Calls are
// numbered from 1 in the order they are made, both among all calls and among the calls of each kind.
//
// Faults:
//   fail        the call fails with the chosen error (EIO, ENOSPC or ENOLCK) and does nothing; a failed close
//               still releases the descriptor, as the host's close does
//   short       a write call writes the first half of its bytes (rounded down), then fails with the
//               error
//   crashBefore the process ends at once, as with SIGKILL, before the call; no destructor, atexit
//               handler or stream flush runs
//   crashAfter  the same, right after the call was made
//   pause       before the call, the process stops itself (SIGSTOP), as a program the scheduler left
//               there would stand; once continued (SIGCONT), the call is made. A test starts another
//               program against it at that point.
//   powerLoss   before the call, whatever was not yet durable is undone, then the process ends as in a
//               crash: every byte written to a file since its last fileSync is put back as it was (and
//               its size at that sync restored), and every create, rename, replace and delete not yet
//               followed by a fileSyncDirectory of its directory (for a rename: the directory it
//               renames into) is undone, newest first. What existed when the layer was armed counts
//               as durable. With a
//               non-zero seed a random part is kept instead, as a disk with a write cache may leave it:
//               each 512-byte sector written, and the size, kept or put back at random; a random first
//               part of the directory changes kept, in order. The same seed gives the same choice.
// With repeat, a failure goes on: every later call of the same aim fails too.
//
// From a test of a program run as a child process, the environment variable KORVO_FAULTS arms the
// layer; it is read once, at the first counted call. It holds settings separated by commas:
//   fault=fail|short|crash-before|crash-after|pause|power-loss
//                                                          the fault (none: calls are only counted)
//   call=any|open|create|read|write|truncate|sync|syncdir|rename|unlink|close|lock
//                                                          the kind N counts (default any; short
//                                                          always counts writes)
//   at=N        the call that meets the fault, from 1
//   error=EIO|ENOSPC|ENOLCK                                the error of a failure (default EIO;
//                                                          ENOLCK: a file system without locks)
//   repeat      a failure goes on for every later call of the same aim
//   seed=S      power loss: keep a random part, chosen by S (default 0: keep nothing unsynced)
//   count=PATH  when the process exits normally, write the counts of its calls to PATH: one line per
//               kind, "any N" first, then "open N" ... "lock N" in the order above
// For example KORVO_FAULTS=fault=crash-before,call=write,at=3 kills the process at its third write. A
// setting the layer does not understand ends the process with exit code 125 and a message on
// standard error.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>

enum class FaultCall : uint8_t {
    any,
    open,
    create,
    read,
    write,
    truncate,
    sync,
    syncDirectory,
    rename,
    unlink,
    close,
    lock
};
constexpr int faultCallKinds = 12;

enum class FaultAction : uint8_t { none, fail, shortWrite, crashBefore, crashAfter, pause, powerLoss };

struct FaultPlan {
    FaultAction action = FaultAction::none;
    FaultCall call = FaultCall::any; // the kind the call number counts
    uint64_t at = 0;                 // the call that meets the fault, from 1; 0 never
    int error = EIO;                 // errno of a failure: EIO, ENOSPC or ENOLCK
    bool repeat = false;             // a failure goes on for every later call of the same aim
    uint64_t seed = 0;               // power loss: 0 keeps nothing unsynced, other values a random part
};

// The counts of calls since the layer was armed, indexed by FaultCall (any = all calls).
using FaultCounts = std::array<uint64_t, faultCallKinds>;

// Arms the layer in this process with a plan, and starts counting from zero. The environment variable
// is not consulted afterwards. A crash or power loss ends this process: an in-process test makes such
// a plan in a child it forks.
void faultArm(const FaultPlan& plan);

// Disarms the layer: the calls go straight to the host again and are no longer counted. What a power
// loss plan remembered is forgotten (the files stay as they are now).
void faultDisarm();

// The counts of calls since the layer was armed.
FaultCounts faultCounts();

// The name of a kind as KORVO_FAULTS spells it ("any", "open", ... "syncdir", ...).
const char* faultCallName(FaultCall call);
