#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

Engine (teskpdf-core/src, tests, fuzz): core <- repair <- jobs <- text <- images, forms
<- organise <- engine. Application (src/): platform <- shell <- files, printing, cloud,
zotero, ai (cloud and zotero may use files). The libraries json/ and url/ sit below both and
any layer may use them; they include nothing of ours but json. An include names its folder first
("core/model.hpp"); includes without a known folder are not layered (test support, system).
A job's tests (jobs and above) may also drive it end to end through engine/, the run-job body.
Usage: check_layers.py [REPO_ROOT]. Exit 0 when clean, 1 with one line per violation.
"""
import os
import re
import sys

ENGINE_USES = {
    "core": {"core"},
    "repair": {"core", "repair"},
    "jobs": {"core", "repair", "jobs"},
    "text": {"core", "repair", "jobs", "text"},
    "images": {"core", "repair", "jobs", "text", "images"},
    "forms": {"core", "repair", "jobs", "text", "forms"},
    "organise": {"core", "repair", "jobs", "text", "images", "forms", "organise"},
}
ENGINE_USES["engine"] = set(ENGINE_USES) | {"engine"}
ENGINE = set(ENGINE_USES)

APP_USES = {
    "platform": {"platform"},
    "shell": {"platform", "shell"},
    "files": {"platform", "shell", "files"},
    "printing": {"platform", "shell", "printing"},
    "ai": {"platform", "shell", "ai"},
    "cloud": {"platform", "shell", "files", "cloud"},
    "zotero": {"platform", "shell", "files", "zotero"},
}
APP = set(APP_USES)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc")


def layer_of(rel_parts, roots):
    """The layer folder a file sits in: the first path part below one of the roots."""
    for root in roots:
        n = len(root)
        if tuple(rel_parts[:n]) == root and len(rel_parts) > n:
            return rel_parts[n]
    return None


def check_tree(top, base, roots, uses, foreign, foreign_name, errors, test_extra=None):
    """Files under top/base; `roots` are path prefixes (relative to base) whose next part is
    the layer. Includes of `foreign` folders are refused outright."""
    base_dir = os.path.join(top, base)
    if not os.path.isdir(base_dir):
        return
    for dirpath, _dirs, files in os.walk(base_dir):
        for name in files:
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, base_dir).split(os.sep)
            layer = layer_of(rel, roots)
            if layer not in uses:
                continue
            allowed = uses[layer]
            if test_extra and rel[0] == "tests":
                allowed = allowed | test_extra.get(layer, set())
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    shown = os.path.relpath(path, top)
                    if target in foreign:
                        errors.append(f"{shown}:{lineno}: {layer} includes {foreign_name} header {target}/")
                    elif target in uses and target not in allowed:
                        errors.append(f"{shown}:{lineno}: {layer} includes higher or sibling layer {target}/")


# Our headers each library may include, besides its own files.
LIBRARY_HEADERS = {
    "json": {"tesk/json.hpp", "tesk/memory_hint.hpp"},
    "url": {"tesk/json.hpp", "tesk/url.hpp"},
}
LIBRARY_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]*)"')


def check_libraries(top, errors):
    """json/ and url/ reach neither the engine nor the application, nor each other upwards."""
    for lib, allowed in LIBRARY_HEADERS.items():
        base_dir = os.path.join(top, lib)
        if not os.path.isdir(base_dir):
            continue
        for dirpath, _dirs, files in os.walk(base_dir):
            for name in files:
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = LIBRARY_INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1)
                        folder = target.split("/", 1)[0]
                        shown = os.path.relpath(path, top)
                        if folder in ENGINE or folder in APP:
                            errors.append(f"{shown}:{lineno}: library {lib} includes {folder}/")
                        elif folder == "tesk" and target not in allowed:
                            errors.append(f"{shown}:{lineno}: library {lib} includes {target}")


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    errors = []
    engine_roots = [("src",), ("tests",), ("fuzz",)]
    end_to_end = {layer: {"engine"} for layer in ENGINE_USES if layer not in ("core", "repair")}
    check_tree(top, "teskpdf-core", engine_roots, ENGINE_USES, APP, "application", errors, end_to_end)
    app_roots = [(), ("tests",)]
    check_tree(top, "src", app_roots, APP_USES, set(), "", errors)
    # The platform layer knows the OS, not the engine.
    check_tree(top, "src", app_roots, {"platform": {"platform"}}, ENGINE, "engine", errors)
    check_libraries(top, errors)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) point up a layer", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
