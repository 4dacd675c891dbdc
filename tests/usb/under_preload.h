// umockdev's testbed, its events and its sysfs are only visible to a process that runs under
// umockdev's preload, the process that creates the testbed included.
#pragma once

// Starts the running program again with umockdev's preload when it does not have it yet; returns
// only when it has it (or when starting again failed).
void RestartUnderPreload(char** argv);
