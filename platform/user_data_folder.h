#pragma once
// Where a program keeps what is personal to the user who runs it, where it may look up its
// helper programs and data files, and how it opens a file from a folder others may write.
//
// Installed, program folders are root-owned and nobody writes them, root included, so each
// user's tables and logs go to that user's data folder; a build tree or a user's own copy is the
// user's to write, and keeps everything beside the program as before.
#include <string>
#include <string_view>

namespace tavrel::platform {

// The program file a process was started as, from its argv[0]: the path it names (a link stays
// a link: its folder is the program folder), or for a bare name the file of that name in the
// first PATH folder that has one, as the shell found it; else the running executable.
std::string StartedProgramFile(const char* argv0);

// The user's data folder for `program` ("Tavrel", "TavrelCon"...), with a trailing "/":
// `program_folder` (given with or without the "/") when the running user may write it, else
// $XDG_DATA_HOME/Corvane/<program> ($HOME/.local/share when unset), made readable by its owner
// only. Empty only when neither is known.
std::string UserDataFolder(std::string_view program_folder, std::string_view program);

// True when `program_folder` is the running user's to write and no installed program folder:
// data then stays beside the program.
bool ProgramFolderIsWritable(std::string_view program_folder);

// True when `folder` is where an install put programs, which no program writes, whoever runs
// it: below /usr, or a folder of this build's installed program folders (TAVREL_PROGRAM_ROOT),
// also below a staging root such as a package build lays the tree out in.
bool IsInstalledProgramFolder(std::string_view folder);

// True when programs and data files may be taken from `folder`: a folder owned by root or by the
// running user that neither its group nor others may write, so nobody else can plant a file in it.
bool IsTrustedFolder(std::string_view folder);

// `folder` itself (with a trailing "/") when IsTrustedFolder, else empty.
std::string TrustedFolder(std::string_view folder);

// The path of the companion file `name` (a helper program, the help) of the running program: in
// `helper_folder` (a trusted folder with a trailing "/", or empty) when it has it, else beside the
// program file itself, links followed (a folder that links to the program, as a user's client
// folder does, finds what the installation holds), when IsTrustedFolder. Empty when neither has it.
std::string CompanionPath(std::string_view helper_folder, std::string_view name);

// Opens `path` for reading without blocking on a FIFO or a device: the descriptor (close-on-exec,
// blocking again) of a regular file, else -1.
int OpenRegularFile(const std::string& path);

}  // namespace tavrel::platform
