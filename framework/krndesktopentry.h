// The desktop's own files for a program: the start-at-log-in entry and the
// file types it opens, written where the freedesktop.org rules say a user's
// desktop looks for them.
//
//   start at log-in   $XDG_CONFIG_HOME/autostart/<name>.desktop
//   file types        $XDG_DATA_HOME/applications/<id>.desktop (with %F:
//                     the files of one selection reach one start, in order),
//                     $XDG_DATA_HOME/mime/packages/<id>.xml (the globs),
//                     and each type's default program set by "xdg-mime"
//                     (lines "<type>=<id>.desktop" in mimeapps.list).
//
// Names and ids are made safe the same way wherever they are written or
// removed (DesktopSafeName), so what was written is what is removed.
//
// XDG_CONFIG_HOME and XDG_DATA_HOME are taken only when absolute, else
// ~/.config and ~/.local/share. Texts of the class library (titles) are
// Windows-1252 and are written as UTF-8. Programs are run with an argument
// vector through RunProgram, never through a shell.
#pragma once

#include <string>
#include <vector>

std::string XdgConfigHome();
std::string XdgDataHome();

// `arg` as one argument of an Exec line: quoted, with the characters the
// quoting and the field codes give a meaning escaped. Raises EConvertError
// for a newline or a NUL, which the line cannot carry.
std::string DesktopExecArgument(const std::string& arg);

// `name` with every character but ASCII letters, digits, "-", "_" and "."
// replaced by "_": an id the desktop's tools take as one word (a blank
// would split it) and a file name of one folder.
std::string DesktopSafeName(const std::string& name);

// The start-at-log-in entry of `name` (made safe by DesktopSafeName). Raises
// EConvertError for a name that is empty, starts with a dot or holds a "/":
// a path, not a name.
std::string AutostartEntryPath(const std::string& name);
// Writes the entry starting `program` unless one of that name exists.
// Raises EInOutError when it cannot be written, EConvertError for a name that
// is no plain file name.
void WriteAutostartEntry(const std::string& name, const std::string& title, const std::string& program);
// Removes the entry; false when there was none. Raises EInOutError when it
// exists and cannot be removed.
bool RemoveAutostartEntry(const std::string& name);

// One file type a program claims: ".jrp" and the MIME type made for it.
struct TKRNFileType {
  std::string Extension;  // with its dot
  std::string MimeType;
};

// The file types of a program whose desktop id is `id`, for extensions given
// with their dot. An extension of other than letters, digits, "_", "-" and
// "+" after the dot is left out (it could not be a glob of its own).
std::vector<TKRNFileType> FileTypesFor(const std::string& id, const std::vector<std::string>& extensions);

// Makes the desktop open `types` with `program`: the type definitions, the
// program's desktop entry and each type's default program. With no types,
// what an earlier call wrote for `id` is removed: the entry, the type
// definitions, and the lines of the user's mimeapps.list files that name
// the entry for one of the types made for `id` (a list naming other
// programs too keeps them; a section left empty goes, and a file left empty
// too). `id` is made safe by DesktopSafeName. Raises EInOutError when a file
// cannot be written or removed, EOSError when "update-mime-database" or
// "xdg-mime" cannot be run or fails.
void RegisterFileTypes(const std::string& id, const std::string& title, const std::string& program,
                       const std::vector<TKRNFileType>& types);
