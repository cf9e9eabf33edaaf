#!/usr/bin/env python3
"""Runs every command block of the README as a newcomer would type it.

The blocks run in a scratch directory that looks like the checkout (its
entries are links to the sources) and whose build/release is the build under
test, so the files they write stay out of the sources. Shell blocks run with
bash -e, Python blocks on the virtual bench. A block right after a comment
"<!-- not run by the README check: REASON -->" is skipped, and `scripts/test`
is not run: this check runs inside it.

usage: readme_commands.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = re.compile(r"<!-- not run by the README check: (.+\S) -->")
BLOCK_TIMEOUT = 900  # seconds; scripts/run captures 20 M samples


def blocks(readme):
    """(line number, language, text, skip reason or None) of every fenced block."""
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        fence = re.match(r"```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        if j == len(lines):
            raise SystemExit(f"README.md:{start + 1}: block without its closing fence")
        before = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        skip = SKIP.fullmatch(before.strip())
        yield start + 1, fence.group(1), "\n".join(lines[start + 1:j]) + "\n", skip.group(1) if skip else None
        i = j + 1


def scratch_checkout(source, build):
    root = tempfile.mkdtemp(prefix="readme-")
    for entry in os.listdir(source):
        if entry not in (".git", "build"):
            os.symlink(os.path.join(source, entry), os.path.join(root, entry))
    os.mkdir(os.path.join(root, "build"))
    os.symlink(build, os.path.join(root, "build", "release"))
    return root


def main():
    source, build = (os.path.abspath(p) for p in sys.argv[1:3])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    root = scratch_checkout(source, build)
    # A newcomer's environment: none of the test run's own settings.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVEL_", "GTEST_"))}
    failures = ran = 0
    for line, language, text, skip in blocks(readme):
        if language not in ("sh", "python"):
            continue
        if skip:
            print(f"README.md:{line}: skipped ({skip})")
            continue
        if language == "sh":
            kept = [l for l in text.splitlines() if not re.match(r"\s*scripts/test\b", l)]
            command = ["bash", "-e", "-c", "\n".join(kept) + "\n"]
        else:
            command = ["build/release/tools/orvel-virtual", sys.executable, "-c", text]
            env_block = dict(env, PYTHONPATH="build/release/python", PYTHONDONTWRITEBYTECODE="1")
        print(f"README.md:{line}: running the {language} block", flush=True)
        try:
            r = subprocess.run(command, cwd=root, env=env if language == "sh" else env_block,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=BLOCK_TIMEOUT)
            status, output = r.returncode, r.stdout
        except subprocess.TimeoutExpired as e:
            status, output = f"no end within {BLOCK_TIMEOUT} s", (e.stdout or b"").decode(errors="replace")
        ran += 1
        if status != 0:
            failures += 1
            print(f"README.md:{line}: the block failed ({status}):\n{text}--- its output:\n{output}")
        else:
            print("".join("    " + l for l in output.splitlines(keepends=True)), end="")
    print(f"{ran} blocks run, {failures} failed")
    if failures or ran == 0:
        print(f"the files they wrote are in {root}")
        return 1
    shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
