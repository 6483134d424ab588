#!/usr/bin/env python3
"""Compares the build tree's release with one built from a copy of the source in a folder of
another name and depth: the programs, the zip and SHA256SUMS's lines for them byte for byte, and
the MSI packages table by table and stream by stream. wixl writes a fresh package code and the
time of the build into each package's summary information, so those three fields, and with them
the MSI files' checksums, are the only differences allowed.

With --build-copy it makes that copy and builds its release, which the signing test then signs.
The copy holds what git tracks plus the untracked files it does not ignore, so that the working
tree is tested as it is, uncommitted changes included, without any build folder."""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys

# The summary information properties that wixl fills anew for every package it writes: the
# package code (9), the times of creation (12) and of the last save (13).
FRESH_SUMMARY_FIELDS = ("9", "12", "13")
SUMMARY_TABLE = "_SummaryInformation.idt"


def source_files(source):
    listed = subprocess.run(["git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    return sorted(name for name in listed if name and os.path.isfile(os.path.join(source, name)))


def copy_tree(source, names, target):
    shutil.rmtree(target, ignore_errors=True)
    for name in names:
        destination = os.path.join(target, name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copy2(os.path.join(source, name), destination)


def build(cmake, tree, jobs, log, env):
    for command in ([cmake, "--preset", "windows", "-DTARNWICK_TESTS=OFF"],
                    [cmake, "--build", "--preset", "windows", "--target", "release", "-j", str(jobs)]):
        with open(log, "a") as out:
            result = subprocess.run(command, cwd=tree, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=900, env=env)
        if result.returncode != 0:
            with open(log) as out:
                sys.exit(f"{' '.join(command)} failed in {tree}:\n{out.read()[-4000:]}")
    return os.path.join(tree, "build", "windows", "release")


def package_time(payload):
    """The one time of the files that the build tree's packages hold, in seconds since 1970:
    the files the MSI packages are made from carry it exactly (a zip keeps it to 2 s only)."""
    times = {int(os.stat(os.path.join(payload, name)).st_mtime) for name in os.listdir(payload)}
    if len(times) != 1:
        sys.exit(f"the files in {payload} have different times: {sorted(times)}")
    return times.pop()


def first_difference(a, b):
    with open(a, "rb") as one, open(b, "rb") as other:
        left, right = one.read(), other.read()
    if len(left) != len(right):
        return f"sizes {len(left)} and {len(right)}"
    offsets = [i for i in range(len(left)) if left[i] != right[i]]
    return f"{len(offsets)} bytes differ, the first at offset {offsets[0]:#x}"


def summary(idt):
    """The summary information's properties, by number, from msidump's table."""
    with open(idt, encoding="utf-8", errors="replace") as table:
        rows = table.read().splitlines()[3:]
    return dict(row.split("\t", 1) for row in rows if "\t" in row)


def dump(msidump, msi, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run([msidump, "--tables", "--streams", "--directory", folder, msi], check=True,
                   capture_output=True)
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(parent, name), folder) for name in names]
    return sorted(found)


def compare_msi(args, one, other, work, problems):
    name = os.path.basename(one)
    dumps = [os.path.join(work, "dump", side, name) for side in ("one", "other")]
    entries = [dump(args.msidump, msi, folder) for msi, folder in zip((one, other), dumps)]
    if entries[0] != entries[1]:
        problems.append(f"{name}: different tables or streams: {entries[0]} and {entries[1]}")
        return
    tables = [entry for entry in entries[0] if entry.endswith(".idt")]
    if "File.idt" not in tables or "Registry.idt" not in tables or not any("_Streams" in e for e in entries[0]):
        problems.append(f"{name}: msidump found too little: {entries[0]}")
    for entry in entries[0]:
        if entry == SUMMARY_TABLE or os.path.basename(entry).lstrip("\x05") == "SummaryInformation":
            continue  # the same fields as the table, compared below
        if not filecmp.cmp(os.path.join(dumps[0], entry), os.path.join(dumps[1], entry), shallow=False):
            problems.append(f"{name}: {entry} differs")
    fields = [summary(os.path.join(folder, SUMMARY_TABLE)) for folder in dumps]
    for field in sorted(set(fields[0]) | set(fields[1]), key=int):
        if field not in FRESH_SUMMARY_FIELDS and fields[0].get(field) != fields[1].get(field):
            problems.append(f"{name}: summary property {field}: {fields[0].get(field)!r} and {fields[1].get(field)!r}")
    if not all(field in fields[0] for field in FRESH_SUMMARY_FIELDS) or len(fields[0]) < 10:
        problems.append(f"{name}: summary information not as expected: {fields[0]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--build-copy", action="store_true", help="make the copy and build its release")
    parser.add_argument("--source", help="for --build-copy")
    parser.add_argument("--cmake", help="for --build-copy")
    parser.add_argument("--release", help="the build tree's release folder, to compare")
    parser.add_argument("--payload", help="the files of the build tree's MSI packages, for --build-copy")
    parser.add_argument("--msidump", help="to compare")
    # One job per CPU that this run may use (CI pins it to a few of the machine's).
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    # Deeper than the source, under another name.
    tree = os.path.join(work, "the other", "deeper", "src-b")
    if args.build_copy:
        if not args.source or not args.cmake or not args.payload:
            parser.error("--build-copy needs --source, --cmake and --payload")
        shutil.rmtree(work, ignore_errors=True)
        copy_tree(args.source, source_files(args.source), tree)
        # The packages' files carry one time: SOURCE_DATE_EPOCH, else the commit time of a git
        # checkout, which the copy is not. It is built with the time that the build tree's
        # packages carry, as a checkout of the commit that they were made at would be.
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(package_time(args.payload)))
        print(f"building {tree} (SOURCE_DATE_EPOCH={env['SOURCE_DATE_EPOCH']})", flush=True)
        build(args.cmake, tree, args.jobs, os.path.join(work, "build.log"), env)
        return
    if not args.release or not args.msidump:
        parser.error("comparing needs --release and --msidump")
    copied = os.path.join(tree, "build", "windows", "release")
    if not os.path.isfile(os.path.join(copied, "SHA256SUMS")):
        sys.exit(f"no release in {copied}: the test release_copy builds it")
    releases = [os.path.abspath(args.release), copied]

    problems = []
    shipped = [sorted(os.listdir(release)) for release in releases]
    if shipped[0] != shipped[1]:
        sys.exit(f"the release folders hold different files: {shipped[0]} and {shipped[1]}")
    expected = {"SHA256SUMS", "tarnwick_nmh.exe"}
    if not expected <= set(shipped[0]) or not any(n.endswith(".zip") for n in shipped[0]) or \
            sum(n.endswith(".msi") for n in shipped[0]) != 2:
        sys.exit(f"the release folder lacks files: {shipped[0]}")
    for name in shipped[0]:
        one, other = (os.path.join(release, name) for release in releases)
        if name.endswith(".msi"):
            compare_msi(args, one, other, work, problems)
        elif name == "SHA256SUMS":
            sums = []
            for path in (one, other):
                with open(path) as lines:
                    sums.append([line for line in lines if not line.rstrip().endswith(".msi")])
            if sums[0] != sums[1]:
                problems.append(f"SHA256SUMS differs outside the MSI lines: {sums[0]} and {sums[1]}")
        elif not filecmp.cmp(one, other, shallow=False):
            problems.append(f"{name}: {first_difference(one, other)}")
        print(f"compared {name}", flush=True)
    if problems:
        sys.exit("the two builds differ:\n  " + "\n  ".join(problems))
    print(f"the two builds agree in {', '.join(shipped[0])}")


if __name__ == "__main__":
    main()
