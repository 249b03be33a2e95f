// The console of the DOS platform, on a POSIX terminal.
//
// The console is standard error when standard error is a terminal; otherwise console output is
// dropped. Standard output is flushed before anything is written to the console, so that the two keep
// their order on one terminal. The keyboard is standard input when it is a terminal: the first key
// test switches it to non-canonical, no-echo mode, which is restored at exit and on SIGINT, SIGTERM
// and SIGHUP. When standard input is not a terminal, no key is ever waiting.
#pragma once

#include <cstdint>

// Drops the keys typed on the keyboard before this call, so that keys typed ahead while a program was
// starting are never taken for a key pressed during its run. Nothing happens when there is no
// keyboard or the process runs in the background.
void consoleDiscardKeys();

// Clears the screen (ESC [2J ESC [H).
void consoleClear();

// Writes formatted text straight to the console (printf rules), bypassing standard output.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether console output is shown (standard error is a terminal). Work done only to show progress is
// skipped when it is not.
bool consoleShown();

// Shows how far a long piece of work has come, on one console line that overwrites itself:
// "%6lu of %lu UNIT (P%)\r". At most four updates a second: the first count of a new total and the
// last one (done equal to total) are always shown, the others only a quarter of a second after the
// last shown. Nothing off a terminal.
void consoleProgress(uint64_t done, uint64_t total, const char* unit);

// Clears the progress line (ESC [K at its start), so that what follows begins on a clean line.
void consoleProgressEnd();

// Whether a key is waiting, without consuming it.
bool consoleKeyWaiting();

// Reads one key (waits for it); -1 when there is no keyboard.
int consoleReadKey();
