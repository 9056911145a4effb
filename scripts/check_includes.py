#!/usr/bin/env python3
"""Checks that includes between src/ folders follow the build order.

Each folder may include itself, the folders it uses and whatever those use in turn. Nothing below
src/plugin includes JUCE. Inside the engine, only the wings that hold the engine's own method files
(engine/core, engine/score) and engine/offline, which stands above the engine, include the engine
class: the components it owns (hand-offs, the pre-rendered road, the mix, the stage, the voices)
never do, so each stays testable alone; nothing else in src/engine includes engine/offline. In
the plug-in, likewise, only the processor's own method files (plugin/processor) include the
processor class; its jobs, records and state components never do. Prints every offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

USES = {
    "platform": [],
    "settings": ["platform"],
    "analysis": ["settings"],
    "banks": ["settings"],
    "engine": ["analysis", "banks"],
    "ai": ["settings", "banks"],
    "studio": ["engine", "ai"],
    "plugin": ["studio"],
    "ui": ["plugin"],
    "app": ["ui"],
}
JUCE_FOLDERS = {"plugin", "ui", "app"}

ENGINE_CLASS = "engine/core/ChoirEngine.h"
# The engine's wings whose files may include the engine class; no other engine wing may.
ENGINE_CLASS_WINGS = ("engine/core/", "engine/score/", "engine/offline/")
ENGINE_OFFLINE = "engine/offline/"

PROCESSOR_CLASS = "plugin/TorvaluneProcessor.h"
# The plug-in's files that may include the processor class: its own method files.
PROCESSOR_CLASS_FILES = ("plugin/TorvaluneProcessor.", "plugin/processor/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def reachable(folder):
    seen, todo = set(), [folder]
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(USES[f])
    return seen


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    allowed = {f: reachable(f) for f in USES}
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
            continue
        folder = path.relative_to(root).parts[0]
        relative = path.relative_to(root).as_posix()
        if folder not in USES:
            problems.append(f"{path.relative_to(root.parent)}: folder src/{folder} is not in the include table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            first = target.split("/")[0]
            where = f"{path.relative_to(root.parent)}:{number}: {line.strip()}"
            if first.lower().startswith("juce") and folder not in JUCE_FOLDERS:
                problems.append(f"{where}  (JUCE below src/plugin)")
            elif m.group(1) == '"' and ".." in target.split("/"):
                problems.append(f"{where}  (includes by a path that climbs out of its folder)")
            elif m.group(1) == '"' and first in USES and first not in allowed[folder]:
                problems.append(f"{where}  (src/{folder} may not include src/{first})")
            elif (m.group(1) == '"' and target == ENGINE_CLASS and relative.startswith("engine/")
                  and not relative.startswith(ENGINE_CLASS_WINGS)):
                problems.append(f"{where}  (an engine component may not include the engine class)")
            elif (m.group(1) == '"' and target == PROCESSOR_CLASS and relative.startswith("plugin/")
                  and not relative.startswith(PROCESSOR_CLASS_FILES)):
                problems.append(f"{where}  (a plug-in component may not include the processor class)")
            elif (m.group(1) == '"' and target.startswith(ENGINE_OFFLINE) and relative.startswith("engine/")
                  and not relative.startswith(ENGINE_OFFLINE)):
                problems.append(f"{where}  (only src/engine/offline may include it)")
    for p in problems:
        print(p)
    if problems:
        print(f"include check: {len(problems)} include(s) outside the table", file=sys.stderr)
        return 1
    print("include check: every include follows the build order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
