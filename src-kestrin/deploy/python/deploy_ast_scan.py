"""Static analysis of a deployment package, run with the project's own interpreter.

  trace <entry_file> <search_root_dir>
      Follows the imports of the entry module through the local Python files below the search
      root and prints every file reached (the entry among them) as a JSON array of absolute,
      resolved paths, sorted.
  credentials <package_dir>
      Prints the distinct credential key names that the package's code passes to
      get_credential as string literals, as a sorted JSON array.

Usage: deploy_ast_scan.py <trace|credentials> ...

Only the standard library is used: the environment holds nothing but the project's packages.
Problems with single files go to standard error; the output on standard output is one line.
"""

import ast
import json
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Set


def resolve_module(name: str, root: Path) -> Optional[Path]:
    # A module file wins over a package of the same name, as the import system decides.
    parts = name.split(".")
    module_file = root.joinpath(*parts[:-1], parts[-1] + ".py").resolve()
    if module_file.exists():
        return module_file
    package_init = root.joinpath(*parts, "__init__.py").resolve()
    if package_init.exists():
        return package_init
    # An installed package, or an attribute or class of a module.
    return None


def import_candidates(node: ast.AST, current: Path, root: Path) -> Iterator[str]:
    if isinstance(node, ast.Import):
        for alias in node.names:
            yield alias.name
        return
    if not isinstance(node, ast.ImportFrom):
        return
    if node.level == 0:
        if not node.module:
            return
        yield node.module
        for alias in node.names:
            # An imported name may be a submodule.
            yield node.module + "." + alias.name
        return
    try:
        folders = list(current.relative_to(root).parent.parts)
    except ValueError:
        return
    drop = min(node.level - 1, len(folders))
    anchor = folders[: len(folders) - drop]
    if node.module:
        base = ".".join(anchor + node.module.split("."))
        yield base
        for alias in node.names:
            yield base + "." + alias.name
    else:
        for alias in node.names:
            yield ".".join(anchor + [alias.name])


def parse_file(path: Path, purpose: str) -> Optional[ast.AST]:
    try:
        source = path.read_bytes().decode("utf-8")
        return ast.parse(source, filename=str(path))
    except Exception as exc:
        print(
            f"[deploy_ast_scan] Could not parse {path} for {purpose}: {exc}",
            file=sys.stderr,
        )
        return None


def trace_imports(entry: Path, root: Path) -> List[str]:
    root = root.resolve()
    work = [entry.resolve()]
    visited: Set[Path] = set()
    while work:
        current = work.pop()
        if current in visited:
            continue
        visited.add(current)
        tree = parse_file(current, "import tracing")
        if tree is None:
            # The file stays in the result; only its own imports are not followed.
            continue
        for node in ast.walk(tree):
            for name in import_candidates(node, current, root):
                found = resolve_module(name, root)
                if found is not None and found not in visited:
                    work.append(found)
    return [str(path) for path in sorted(visited)]


def scan_credentials(package_dir: Path) -> List[str]:
    keys: Set[str] = set()
    for path in sorted(package_dir.rglob("*.py")):
        if not path.is_file():
            continue
        tree = parse_file(path, "credential tracing")
        if tree is None:
            continue
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call):
                continue
            if not isinstance(node.func, ast.Name) or node.func.id != "get_credential":
                continue
            if not node.args:
                continue
            first = node.args[0]
            if isinstance(first, ast.Constant) and isinstance(first.value, str):
                keys.add(first.value)
    return sorted(keys)


def command_trace(args: List[str]) -> int:
    if len(args) != 2:
        print("Usage: deploy_ast_scan.py trace <entry_file> <search_root_dir>", file=sys.stderr)
        return 2
    entry, search_root = Path(args[0]), Path(args[1])
    if not entry.exists():
        print(f"[deploy_ast_scan] Entry file not found: {entry}", file=sys.stderr)
        return 1
    if not search_root.is_dir():
        print(f"[deploy_ast_scan] Search root not found: {search_root}", file=sys.stderr)
        return 1
    print(json.dumps(trace_imports(entry, search_root)))
    return 0


def command_credentials(args: List[str]) -> int:
    if len(args) != 1:
        print("Usage: deploy_ast_scan.py credentials <package_dir>", file=sys.stderr)
        return 2
    package_dir = Path(args[0])
    if not package_dir.is_dir():
        print(f"[deploy_ast_scan] Package dir not found: {package_dir}", file=sys.stderr)
        return 1
    print(json.dumps(scan_credentials(package_dir)))
    return 0


def main(argv: List[str]) -> int:
    if not argv:
        print("Usage: deploy_ast_scan.py <trace|credentials> ...", file=sys.stderr)
        return 2
    command, rest = argv[0], argv[1:]
    if command == "trace":
        return command_trace(rest)
    if command == "credentials":
        return command_credentials(rest)
    print(f"[deploy_ast_scan] Unknown command: {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
