#pragma once
// qxscan --restore-folder JOB TREE: where scripts/run tells a person to
// restore job JOB, a backup of the tree at TREE. The folder a restore may
// make its own folder in: the root's folder, else this user's home folder
// ($HOME, else the user database's), the first of them that
//   - no account but root and this user may make a name in, nor move or
//     replace it or a folder above it (another account could make the
//     restore's folder first, and get what it writes);
//   - is not the tree nor beneath it (what is restored there would be in
//     the tree's next backup, twice);
//   - lies on a file system with room for the job's archive files (about
//     the bytes a restore writes).
// One line, tab-separated:
//   restore  FOLDER       the folder, or
//   restore  ""  WHY      none, and why each is none.
// The root is taken as every reader takes it (the one its starter holds).
//
// Exit status: 0 when a line was said, 1 when the root was refused (said
// as WHY), 2 for a bad command line.

// The form; argv[1] is "--restore-folder".
int restoreFolderForm(int argc, char** argv);
