#pragma once
// qxscan --write NAME: puts what it reads on standard input (at most
// kMostWrittenBytes) as the file NAME of the platform root, for a script
// that sets a root up (settings, collect files) and reaches nothing beneath
// the root itself. NAME is relative to the root, each of its components a
// name ("", "." and ".." are refused). The root is taken as every program
// takes it (made when missing, refused untouched when others may use it);
// the folders on NAME's way are made when missing, and the file is put
// through the store's door: made anew beside the name, flushed and renamed
// over it, so that the name holds all of it or what it held before. What
// stands at the name or on its way must be this user's and used by no one
// else, as for every name of the store.
//
// Exit status: 0 written; 1 the root was refused, the input could not be
// read or was too long, or the file could not be put (each said); 2 a bad
// command line.

#include <cstddef>
#include <string>

constexpr size_t kMostWrittenBytes = 1 << 20;

// The form: argv[1] is "--write". Returns the exit status; for a bad
// command line 2, with `badLine` saying what is wrong with it.
int writeForm(int argc, char** argv, std::string& badLine);
