// Transactions over the catalog's files: a rollback journal at the file seam.
//
// While a transaction is open, every file that the program opens or creates through files.h is
// covered. Before the first byte of a region of a covered file is overwritten, the region's old bytes
// (whole pages of journalPageSize bytes, the last one cut at the file's original size) and the file's
// original size are appended to the journal, and the journal is made durable before those bytes can
// reach the disk. Commit writes everything, syncs the covered files and then removes the journal:
// removing it is the one step that commits. A journal found later is hot: playing it back puts the old
// bytes in place, cuts every file back to its original size and deletes files the transaction created,
// which gives the catalog back exactly as it was before the transaction began.
//
// Keeping syncs few. Writes to pages whose old bytes are not yet durable in the journal, and every
// write to a file whose original size is not yet durable, are held in memory (an overlay that the
// reads of files.h consult). When the overlay reaches its limit (journalOverlayLimit bytes unless
// journalBegin is given another), at commit, and before
// any step that would destroy old bytes (a create over an existing file, a truncation, a rename over
// it), the pending journal records are written and synced once, the journal's directory is synced
// after the journal was created, and the held pages are written to their files. Pages whose old bytes
// are durable are written straight through. A run that changes pages in any order thus syncs the
// journal once per overlay-full of new pages, plus one sync per covered file and one of the directory
// at commit.
//
// A create over an existing covered file, a truncation of one and a rename over one journal the
// file's remaining old bytes whole first. Deleting or renaming a file that the transaction covers and
// that existed before it is refused (EBUSY); files the transaction created may go.
//
// Once a journal step fails, the transaction is broken: every later write to a covered file fails, so
// that nothing more reaches the disk, and the caller rolls back.
//
// Journal file (all integers little-endian). Header, 24 bytes:
//   offset size  field
//   0      8     magic "KORVOJNL"
//   8      2     format version, 2 (1: a journal of an earlier build, whose file records hold
//                absolute host paths; played back only when every one lies inside the catalog)
//   10     2     header size, 24
//   12     4     page size of the page records (journalPageSize)
//   16     4     nonce: a random number, different for each journal; it seeds every record checksum,
//                so records left from another journal never verify
//   20     4     CRC-32 of bytes 0 to 19
// Records follow back to back; each is a 12-byte head, a payload and a checksum:
//   offset size  field
//   0      1     kind: 1 = file record, 2 = page record
//   1      1     flags; file record: bit 0 set = the file did not exist when the transaction began
//                (it is deleted by a playback); otherwise 0
//   2      2     file number: file records are numbered 0, 1, 2 ... in the order they appear; a page
//                record names a file record before it
//   4      4     file record: the file's original size in bytes; page record: the offset of its bytes
//                in the file, a multiple of the page size
//   8      4     payload size n; file record: the length of the path, 1 to 4096; page record: 1 to
//                the page size, and offset + n is at most the file's original size
//   12     n     file record: the file's path relative to the catalog, the directory that holds the
//                journal, with '/' between its parts (no NUL, no "." or ".." part, no leading '/');
//                page record: the old bytes
//   12+n   4     CRC-32 of bytes 0 to 12+n-1, started from the nonce instead of 0
// A playback applies the records in order and stops at the first one that is cut short, does not
// verify or breaks a rule above; the records before it are applied, none after it. A journal whose
// valid records name a file outside its catalog is not played back at all: nothing is written. So a
// catalog moved or copied with its journal is restored where it is now, and only there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t journalPageSize = 4096;
inline constexpr uint32_t journalOverlayLimit = 32u * 1024 * 1024;

// Opens a transaction whose journal will be the file `journalName` (resolved as files.h resolves
// names; it should lie in the directory of korvo.cfg). The directory that holds it is the catalog:
// only files below it can be covered, and an open, create or replace of a file outside it fails
// (EXDEV) while the transaction is open. Nothing is written until a covered file is
// changed: a transaction that changes nothing never creates the journal. Files opened before the call
// are not covered. Returns 1, or -1 when a transaction is already open or a file of that name exists
// (a hot journal must be played back first).
// overlayLimit bounds the memory of held pages (and of the pending records, about as much again).
int journalBegin(std::string_view journalName, uint32_t overlayLimit = journalOverlayLimit);

// Whether a transaction is open (also when it is broken).
bool journalActive();

// Makes every change of the transaction durable and removes the journal; the transaction ends.
// Returns 1, or -1 when a step failed: the transaction then stays open (broken) for journalRollback.
int journalCommit();

// Ends the transaction and gives every covered file back the bytes and size it had when the
// transaction began, and deletes the files it created. Held writes are dropped. Returns 1, or -1 when
// the files could not all be restored: the journal then stays on disk, and journalRecover restores
// them at the next start.
int journalRollback();

// What journalRecover found.
enum class JournalRecovery {
    none,      // there is no journal
    discarded, // a journal whose header is cut or damaged: no data write can have followed it; removed
    restored,  // the valid records were played back, the files restored and the journal removed
    failed,    // a file could not be restored or the journal not removed; it stays for the next attempt
    refused,   // a valid record names a file outside the catalog: nothing written, the journal stays
};

// Plays back the hot journal `journalName` if there is one. Writes only into the files that its valid
// file records name, all inside the directory that holds the journal, never past their original sizes
// except to cut them back to those sizes. The caller holds the catalog's exclusive lock (catalock.h):
// a journal is hot only when no program is running the transaction that writes it. Must not
// be called while a transaction is open. A playback that is interrupted can be repeated: it gives the
// same result.
JournalRecovery journalRecover(std::string_view journalName);

// Figures about the last transaction, for measurements and tests.
struct JournalStatistics {
    uint64_t journalBytes = 0; // size of the journal when it was removed or abandoned (its peak)
    uint32_t syncs = 0;        // syncs of files and directories made by the journal
    uint32_t checkpoints = 0;  // times the pending records were synced and the held pages written
};
JournalStatistics journalStatistics();
