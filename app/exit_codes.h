// The codes that the programs end with (a run ended by signal N ends as the shell reports it,
// 128 + N).
#pragma once

// Every end of a run but the ones below, successful or not: the console says which.
inline constexpr int kExitDone = 0;
// Another recorder application holds the single-instance guard.
inline constexpr int kExitGuardRefused = 1;
// A command-line argument or option that the program does not take; nothing was sent.
inline constexpr int kExitBadArgument = 2;
// The program's own update images cannot be read whole; nothing was sent.
inline constexpr int kExitImagesUnreadable = 3;
// vkupdate-sim: its report or its state file could not be written whole at the end.
inline constexpr int kExitFileUnwritten = 4;
