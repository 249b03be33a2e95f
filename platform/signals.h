// Holding the interrupt signals (SIGINT, SIGTERM, SIGHUP) across a step that must not be cut in two.
//
// While the signals are held, one that arrives stays pending instead of taking effect; releasing them
// delivers it, so its usual action (for these signals normally the end of the process) happens then,
// after the step is complete.
#pragma once

// Holds the interrupt signals, keeping the signal mask that was in force. True when they are held.
// Holds do not nest: a hold while the signals are held changes nothing.
bool holdInterrupts();

// Puts back the signal mask kept by holdInterrupts; a signal that arrived meanwhile takes effect now.
// Does nothing when the signals are not held.
void releaseInterrupts();
