// vkupdate-sim's state and report files as one run holds them: links followed to the files
// themselves, the two told apart, the state file's place checked and the file locked for the run.
#pragma once

#include <string>

// The folder that holds the file path names: "." for a bare name, "/" for one at the root.
std::string FolderOf(const std::string& path);

// The file that path names, symbolic links followed (also a link to a file not there yet); path
// itself when it is no link.
std::string FollowLinks(const std::string& path);

// True when the two paths name one file: by name, through links, or as two links to one file.
bool SameFile(const std::string& a, const std::string& b);

struct SimStateHold {
  int fd = -1;           // the state file, locked while the run holds it
  bool created = false;  // it did not exist: an empty file was made to lock
  bool written = false;  // the run has written it
};

// Takes the state file for the run: its folder must exist and take a new file, and no other run
// may hold it. A state file that does not exist is made empty (an empty state file is no state
// yet). False with a message when the run cannot have it.
bool HoldSimState(const std::string& path, SimStateHold* hold, std::string* error);
// Lets it go at the end of the run; an empty file that the run made and never wrote is removed.
void ReleaseSimState(const std::string& path, SimStateHold* hold);
