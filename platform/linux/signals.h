// Between the terminal layer and the signal handlers: what a stop, a continue and a kept ending
// signal need of each other. Everything the handlers call is async-signal-safe.
#pragma once

// Installs the handlers of every catchable signal whose default action ends the process (the
// ending signals, the real-time ones included), SIGTSTP and SIGCONT over their default
// dispositions (an ignored one stays ignored), and of the fault signals, SIGABRT and
// std::terminate, so that no end leaves the terminal changed. SIGXFSZ is ignored.
void StartSignalHandlers(const char* programName);
// Readable when a kept ending request waits for a check point; -1 before the start.
int EndingRequestWakeFd();

// The terminal as it was found, for the shell while the program is stopped; the program's own
// settings stay wanted.
void PutTerminalBackForStop();
// The program's own settings again after a stop, when it is in the foreground.
void TakeTerminalAfterContinue();
