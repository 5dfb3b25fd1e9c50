#!/usr/bin/env python3
"""Checks that includes and links follow the layers of the tree.

Layers, by path: base/; shell/; simulated_mac/ (the simulated Mac); src/ (the application, except
src/main*.cpp, which are the executables); driver/ (the plug-in); tools/; tests/ and bench/ (top).
Includes are read from the sources; links from CMake's file API (codemodel-v2) in a configured build
directory. Prints one line per violation and exits 1 when there is any, 2 when it cannot check.

    python3 tools/check_deps.py --source . --build build/default
"""

import argparse
import fnmatch
import json
import os
import re
import sys

# The build directory needs this query before it is configured; CMake answers it on every configure.
QUERY = os.path.join(".cmake", "api", "v1", "query", "client-tovali", "codemodel-v2")
CLIENT = "client-tovali"

BASE, SHELL, SIM, APP, EXE, PLUGIN, TOOLS, TOP = "base", "shell", "sim", "app", "exe", "plugin", "tools", "top"
EVERY_LAYER = {BASE, SHELL, SIM, APP, EXE, PLUGIN, TOOLS, TOP, None}

# What each layer may use; None is a file outside every layer (web/, cmake/, ...).
ALLOWED = {
    BASE: {BASE},
    SHELL: {BASE, SHELL},
    SIM: {BASE, SIM},
    APP: {BASE, SHELL, SIM, APP},
    EXE: EVERY_LAYER - {TOP},
    PLUGIN: {BASE, SIM, PLUGIN},
    TOOLS: {BASE, TOOLS},
    TOP: EVERY_LAYER,
}

SUBJECT = {
    BASE: "base",
    SHELL: "the shell",
    SIM: "the simulated Mac",
    APP: "the application",
    EXE: "an executable",
    PLUGIN: "the plug-in",
    TOOLS: "tools",
    TOP: "tests and benchmarks",
}

NAME = {BASE: "base", SHELL: "shell", SIM: "the simulated Mac", APP: "the application", PLUGIN: "the plug-in",
        TOOLS: "tools"}
ORDER = [BASE, SHELL, SIM, APP, PLUGIN, TOOLS]

SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".m", ".mm")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LINK_COMMANDS = {"target_link_libraries", "link_libraries"}
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}


class CheckError(Exception):
    """The check could not run (no reply, unreadable reply, wrong tree)."""


def layer_of(rel):
    """The layer of a path relative to the source root ('/'-separated)."""
    top = rel.split("/", 1)[0]
    if top in ("tests", "bench"):
        return TOP
    if top == "src":
        return EXE if fnmatch.fnmatchcase(rel, "src/main*.cpp") and rel.count("/") == 1 else APP
    return {"base": BASE, "shell": SHELL, "simulated_mac": SIM, "driver": PLUGIN, "tools": TOOLS}.get(top)


def listing(items):
    """"a", "a and b", "a, b and c"."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def rule(layer, verb):
    """Why a use by `layer` is refused: "the shell may include only base and shell"."""
    return f"{SUBJECT[layer]} may {verb} only {listing([NAME[l] for l in ORDER if l in ALLOWED[layer]])}"


def refusal(user, used, verb, what):
    """None when `user` may use `used`, else the reason. Executables may use all but tests/ and bench/."""
    if used in ALLOWED.get(user, set()):
        return None
    if used == TOP:
        return f"only tests and benchmarks may {verb} {what} of tests/ and bench/"
    return rule(user, verb)


def to_rel(path):
    return path.replace(os.sep, "/")


def is_build_dir(path):
    return os.path.isfile(os.path.join(path, "CMakeCache.txt"))


def walk_tree(root, skip):
    """Every file of the tree ('/'-separated, relative to root), leaving out build and hidden folders."""
    files = []
    for folder, dirs, names in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        kept = []
        for d in sorted(dirs):
            full = os.path.join(folder, d)
            if d.startswith(".") or os.path.realpath(full) in skip or is_build_dir(full):
                continue
            if rel_folder == "." and (d == "build" or d.startswith("build-")):
                continue
            kept.append(d)
        dirs[:] = kept
        for name in sorted(names):
            # Regular files only: opening a FIFO someone left in the tree would wait forever.
            if not os.path.isfile(os.path.join(folder, name)):
                continue
            rel = name if rel_folder == "." else os.path.join(rel_folder, name)
            files.append(to_rel(rel))
    return files


def include_folders(files):
    """The tree's own angle-include folders: every folder named include."""
    folders = set()
    for rel in files:
        parts = rel.split("/")[:-1]
        for i, part in enumerate(parts):
            if part == "include":
                folders.add("/".join(parts[: i + 1]))
    return sorted(folders)


def resolve(name, kind, including, tree, inc_dirs):
    """The tree file an include names, or None for a header from outside the tree."""
    if name.startswith("/"):
        return None
    here = including.rsplit("/", 1)[0] if "/" in including else ""
    # Quoted: the including file's folder, then the root, then what the compiler would search next.
    bases = [here, ""] + inc_dirs if kind == '"' else inc_dirs + [""]
    for base in bases:
        rel = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if rel == ".." or rel.startswith("../"):
            continue
        if rel in tree:
            return rel
    return None


def check_includes(root, files):
    tree = set(files)
    inc_dirs = include_folders(files)
    violations = []
    for rel in files:
        if not rel.endswith(SOURCE_EXTENSIONS):
            continue
        user = layer_of(rel)
        if user is None or user == TOP:
            continue
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    target = resolve(m.group(2).strip(), m.group(1), rel, tree, inc_dirs)
                    if target is None:
                        continue
                    why = refusal(user, layer_of(target), "include", "files")
                    if why:
                        violations.append(f"{rel}:{number} includes {target}: {why}")
        except OSError as e:
            raise CheckError(f"cannot read {rel}: {e.strerror}")
    return violations


def read_json(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise CheckError(f"cannot read {what} {path}: {e.strerror}")
    except (ValueError, RecursionError) as e:
        raise CheckError(f"{what} {path} is not valid JSON: {e}")


def codemodel_file(build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    try:
        indexes = sorted(n for n in os.listdir(reply) if n.startswith("index-") and n.endswith(".json"))
    except OSError:
        indexes = []
    if not indexes:
        raise CheckError(f"{build} has no file-API reply: create {os.path.join(build, QUERY)} and configure again")
    index = read_json(os.path.join(reply, indexes[-1]), "file-API index")
    answers = index.get("reply") if isinstance(index, dict) else None
    if not isinstance(answers, dict):
        raise CheckError(f"file-API index {indexes[-1]} has no reply object")
    # Ours first; the shared query or another client's (an IDE's) answers the same question.
    candidates = [answers.get(CLIENT, {}).get("codemodel-v2") if isinstance(answers.get(CLIENT), dict) else None,
                  answers.get("codemodel-v2")]
    candidates += [v.get("codemodel-v2") for k, v in sorted(answers.items())
                   if k.startswith("client-") and isinstance(v, dict)]
    for c in candidates:
        if isinstance(c, dict) and "jsonFile" in c:
            return reply, c["jsonFile"]
    for c in candidates:
        if isinstance(c, dict) and "error" in c:
            raise CheckError(f"CMake refused the codemodel query: {c['error']}")
    raise CheckError(f"{build} has no codemodel-v2 reply: create {os.path.join(build, QUERY)} and configure again")


class Target:
    def __init__(self, data):
        self.name = data.get("name", "?")
        self.id = data.get("id", self.name)
        self.type = data.get("type", "")
        self.folder = (data.get("paths") or {}).get("source", ".")
        self.sources = [s.get("path", "") for s in data.get("sources", []) if not s.get("isGenerated")]
        self.artifacts = [a.get("path", "") for a in data.get("artifacts", [])]
        graph = data.get("backtraceGraph") or {}
        self._nodes = graph.get("nodes", [])
        self._commands = graph.get("commands", [])
        self._files = graph.get("files", [])
        self.dependencies = [(d.get("id"), d.get("backtrace")) for d in data.get("dependencies", [])]
        self.link_items = [f.get("fragment", "") for f in (data.get("link") or {}).get("commandFragments", [])
                           if f.get("role") == "libraries"]
        self.layer = None
        self.spans = []

    def origin(self, backtrace):
        """(command, "file:line") of a backtrace node, or (None, None)."""
        if not isinstance(backtrace, int) or not 0 <= backtrace < len(self._nodes):
            return None, None
        node = self._nodes[backtrace]
        command = node.get("command")
        command = self._commands[command] if isinstance(command, int) and command < len(self._commands) else None
        file = node.get("file")
        file = self._files[file] if isinstance(file, int) and file < len(self._files) else None
        where = f"{to_rel(file)}:{node['line']}" if file and "line" in node else None
        return command, where


def load_targets(source, build):
    reply, name = codemodel_file(build)
    model = read_json(os.path.join(reply, name), "codemodel")
    paths = model.get("paths") or {}
    configured = paths.get("source")
    if configured and os.path.realpath(configured) != os.path.realpath(source):
        raise CheckError(f"{build} was configured from {configured}, not {source}")
    configurations = model.get("configurations") or []
    if not configurations:
        raise CheckError(f"codemodel {name} has no configuration")
    targets = {}
    for entry in configurations[0].get("targets", []):
        t = Target(read_json(os.path.join(reply, entry.get("jsonFile", "")), "target reply"))
        targets[t.id] = t
    return targets, os.path.realpath(paths.get("build") or build)


def source_rel(path, source, build):
    """A source's path relative to the source root, or None when it lies outside or in the build tree."""
    full = os.path.realpath(os.path.join(source, path))
    if full == build or full.startswith(build + os.sep):
        return None
    rel = os.path.relpath(full, source)
    if rel == ".." or rel.startswith(".." + os.sep):
        return None
    return to_rel(rel)


def assign_layers(targets, source, build):
    violations = []
    for t in targets.values():
        folder = to_rel(t.folder)
        # Test programs are defined under tests/ and bench/, even when built from an application source.
        if layer_of(folder) == TOP:
            t.layer = TOP
            continue
        by_layer = {}
        for s in t.sources:
            rel = source_rel(s, source, build)
            if rel is not None:
                by_layer.setdefault(layer_of(rel), rel)
        if len(by_layer) > 1:
            spans = listing(sorted(f"{SUBJECT[l]} ({f})" for l, f in by_layer.items()))
            violations.append(f"{t.name} has sources in {spans}: a target's sources belong to one layer")
            t.layer = "spans"
        elif by_layer:
            t.layer = next(iter(by_layer))
        else:
            # Generated sources only (a page table) or none: the folder that defines it.
            t.layer = layer_of(folder + "/CMakeLists.txt") if folder != "." else None
    return violations


def link_edges(targets):
    """Link dependencies by target id: {id: {dep_id: "file:line" or None}}. Build-order-only ones are left out."""
    edges = {}
    for t in targets.values():
        if t.type == "UTILITY":
            continue
        out = edges.setdefault(t.id, {})
        for dep, backtrace in t.dependencies:
            if dep not in targets or targets[dep].type == "UTILITY":
                continue
            command, where = t.origin(backtrace)
            if command is None or command in LINK_COMMANDS:
                out.setdefault(dep, where)
    return edges


def reachable(edges, start):
    seen, stack = set(), [start]
    while stack:
        for nxt in edges.get(stack.pop(), {}):
            if nxt not in seen:
                seen.add(nxt)
                stack.append(nxt)
    return seen


def check_links(targets, edges):
    """Layer rule on each link that no other link of the same target already implies."""
    violations = []
    reach = {tid: reachable(edges, tid) for tid in edges}
    for tid, deps in edges.items():
        t = targets[tid]
        if t.layer not in ALLOWED:
            continue
        for dep, where in deps.items():
            if any(dep in reach[other] for other in deps if other != dep and other in reach):
                continue
            if targets[dep].layer == "spans":
                continue
            why = refusal(t.layer, targets[dep].layer, "link", "targets")
            if why:
                at = f" ({where})" if where else ""
                violations.append(f"{t.name} links {targets[dep].name}{at}: {why}")
    return violations


def strongly_connected(edges):
    """Tarjan's components with more than one member, iteratively."""
    index, low, on_stack, stack, counter, found = {}, {}, set(), [], [0], []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(component)
    return found


def repeated_blocks(items):
    """Runs of two or more distinct entries that follow themselves at once: how CMake links a cycle."""
    blocks = []
    i = 0
    while i < len(items):
        for size in range(2, (len(items) - i) // 2 + 1):
            block = items[i:i + size]
            if block == items[i + size:i + 2 * size] and len(set(block)) == size:
                blocks.append(block)
                i += 2 * size - 1
                break
        i += 1
    return blocks




def check_cycles(targets, edges, build):
    violations, reported = [], set()
    libraries = {tid for tid, t in targets.items() if t.type in LIBRARY_TYPES}
    graph = {tid: {d: w for d, w in deps.items() if d in libraries} for tid, deps in edges.items() if tid in libraries}
    for component in strongly_connected(graph):
        names = frozenset(targets[m].name for m in component)
        reported.add(names)
        violations.append(f"link cycle: {listing(sorted(names))} depend on each other")
    # CMake keeps its target graph acyclic by dropping a link inside a cycle of static libraries, and
    # links such a cycle repeated as a block into every program that uses it.
    by_artifact = {}
    for tid in libraries:
        for a in targets[tid].artifacts:
            by_artifact[os.path.normpath(os.path.join(build, a))] = targets[tid].name
    for t in sorted(targets.values(), key=lambda t: t.name):
        items = [by_artifact.get(os.path.normpath(os.path.join(build, f)), "\0" + f) for f in t.link_items]
        for block in repeated_blocks(items):
            names = frozenset(block)
            if any(n.startswith("\0") for n in names) or names in reported:
                continue
            reported.add(names)
            violations.append(f"link cycle: {listing(sorted(names))} depend on each other (repeated in the link of {t.name})")
    return violations


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks includes and links against the layers of the tree.")
    parser.add_argument("--source", default=os.path.dirname(here), help="the source tree (default: this tree)")
    parser.add_argument("--build", required=True, help="a configured build directory with the file-API reply")
    args = parser.parse_args(argv)
    source = os.path.realpath(args.source)
    build = os.path.realpath(args.build)
    if not os.path.isdir(source):
        print(f"check_deps: no source tree {args.source}", file=sys.stderr)
        return 2
    try:
        files = walk_tree(source, {build})
        violations = check_includes(source, files)
        try:
            targets, build = load_targets(source, build)
            violations += assign_layers(targets, source, build)
            edges = link_edges(targets)
            violations += check_links(targets, edges)
            violations += check_cycles(targets, edges, build)
        except (AttributeError, TypeError, KeyError, IndexError, ValueError) as e:
            raise CheckError(f"the file-API reply in {args.build} is not what CMake writes ({e!r})")
    except CheckError as e:
        print(f"check_deps: {e}", file=sys.stderr)
        return 2
    for v in violations:
        print(v)
    if violations:
        print(f"check_deps: {len(violations)} violation(s)", file=sys.stderr)
        return 1
    print(f"check_deps: ok ({len(files)} files, {len(targets)} targets)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
