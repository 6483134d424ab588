"""Windows and Unix names of one file in a Wine prefix, from the prefix's drive links
(dosdevices/c: -> ../drive_c, z: -> /), as winepath gives them but without a Wine process for
each: every Wine process is one more chance for a busy machine to fail a test on Wine's part."""

import os


def drives(prefix):
    """{"c": "/abs/prefix/drive_c", "z": "/", ...} for the prefix's drive letters."""
    folder = os.path.join(prefix, "dosdevices")
    found = {}
    for name in os.listdir(folder):
        if len(name) == 2 and name[1] == ":" and name[0].isalpha():
            found[name[0].lower()] = os.path.realpath(os.path.join(folder, name))
    return found


def windows_path(path, prefix):
    """The Windows name of a Unix path: the drive whose root is the deepest folder above it, as
    Wine picks it (a file of drive_c is on C:, not on Z:)."""
    roots = {root: letter for letter, root in drives(prefix).items()}
    path = os.path.realpath(path)
    above = path
    while True:
        if above in roots:
            rest = os.path.relpath(path, above)
            rest = "" if rest == "." else rest.replace("/", "\\")
            return f"{roots[above].upper()}:\\{rest}"
        parent = os.path.dirname(above)
        if parent == above:
            raise ValueError(f"{path} is on no drive of {prefix}")
        above = parent


def unix_path(windows, prefix):
    """The Unix name of a Windows path such as C:\\users\\x. Names that exist are taken as the
    folder spells them, since Windows names ignore case; the rest as given."""
    letter, colon, rest = windows.partition(":")
    root = drives(prefix).get(letter.lower()) if colon and len(letter) == 1 else None
    if root is None:
        raise ValueError(f"{windows} is on no drive of {prefix}")
    path = root
    for part in filter(None, rest.replace("/", "\\").split("\\")):
        match = part
        if os.path.isdir(path):
            match = next((name for name in os.listdir(path) if name.lower() == part.lower()), part)
        path = os.path.join(path, match)
    return path
