#!/usr/bin/env python3
"""The dependency check over small trees configured by CMake: a clean one, one with a violation of each
kind, and build directories whose file-API reply is missing or broken.

CMAKE_COMMAND, CMAKE_GENERATOR and CMAKE_CXX_COMPILER name what to configure the trees with (CTest sets
them to the build's own)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_deps.py")
sys.path.insert(0, HERE)
import check_deps  # noqa: E402

CLEAN = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.20)
project(fixture CXX)
add_library(fx_base STATIC base/b.cpp)
target_include_directories(fx_base PUBLIC ${CMAKE_SOURCE_DIR})
add_library(fx_shell STATIC shell/s.cpp)
target_link_libraries(fx_shell PUBLIC fx_base)
add_library(fx_sim STATIC simulated_mac/fault/fault.cpp)
target_include_directories(fx_sim PUBLIC simulated_mac/fault/include)
target_link_libraries(fx_sim PUBLIC fx_base)
add_library(fx_app STATIC src/app/a.cpp)
target_link_libraries(fx_app PUBLIC fx_shell fx_sim)
add_executable(fx src/main.cpp)
target_link_libraries(fx PRIVATE fx_app)
add_library(fx_driver SHARED driver/d.cpp)
target_link_libraries(fx_driver PRIVATE fx_sim)
add_executable(fx_tool tools/t.cpp)
target_link_libraries(fx_tool PRIVATE fx_base)
add_library(fx_support STATIC tests/support/h.cpp)
add_subdirectory(src/gen)
add_subdirectory(tests)
""",
    # Generated sources only: the folder decides the layer. Running a tool to build it is no link.
    "src/gen/CMakeLists.txt": """add_custom_command(OUTPUT gen.cpp COMMAND fx_tool > gen.cpp DEPENDS fx_tool)
add_library(fx_generated STATIC ${CMAKE_CURRENT_BINARY_DIR}/gen.cpp)
target_link_libraries(fx_generated PRIVATE fx_shell)
""",
    # fx_sim named before fx_app, which needs it too: CMake links it twice, which is no cycle. And a
    # test program built from an application source.
    "tests/CMakeLists.txt": """add_executable(fx_test t_test.cpp)
target_link_libraries(fx_test PRIVATE fx_sim fx_app fx_support)
add_executable(fx_test_app ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(fx_test_app PRIVATE fx_app fx_support fx_generated)
""",
    "base/b.h": "#pragma once\nint b();\n",
    "base/b.cpp": '#include "base/b.h"\n#include <vector>\n#include "generated/config.h"\nint b() { return 0; }\n',
    "shell/s.h": '#pragma once\n#include "base/b.h"\n',
    "shell/s.cpp": '#include "s.h"\n#include "../../outside.h"\n#include "/usr/include/stdio.h"\nint s() { return b(); }\n',
    "simulated_mac/fault/include/tovali_sim/fault.h": "#pragma once\n",
    "simulated_mac/fault/fault.cpp": '#include <tovali_sim/fault.h>\n#include "base/b.h"\n',
    "src/app/a.h": '#pragma once\n#include "shell/s.h"\n',
    "src/app/a.cpp": '#include "src/app/a.h"\n#include <tovali_sim/fault.h>\n#include <string>\n',
    "src/main.cpp": '#include "src/app/a.h"\n#include "driver/d.h"\nint main() { return 0; }\n',
    "driver/d.h": "#pragma once\n",
    "driver/d.cpp": '#include "driver/d.h"\n#include <tovali_sim/fault.h>\n#include "base/b.h"\n',
    "tools/t.cpp": '#include "base/b.h"\n#include <cstdio>\nint main() { std::puts("int g;"); }\n',
    "tests/support/h.h": "#pragma once\n",
    "tests/support/h.cpp": '#include "h.h"\n',
    "tests/t_test.cpp": '#include "tests/support/h.h"\n#include "src/app/a.h"\n#include "driver/d.h"\nint main() {}\n',
    "web/index.html": "<!doctype html>\n",
}

# Each kind of violation once, over the clean tree.
DIRTY = dict(CLEAN)
DIRTY.update({
    "base/b.cpp": '#include "base/b.h"\n#include <vector>\n#include "shell/s.h"\nint b() { return 0; }\n',
    "shell/webkit/x.cpp": "// padding\n" * 20 + '#include "simulated_mac/coregraphics/stand_in.h"\n',
    "shell/s.cpp": '#include "s.h"\n#include <CoreGraphics/CoreGraphics.h>\nint s() { return b(); }\n',
    "simulated_mac/coregraphics/stand_in.h": "#pragma once\n",
    "simulated_mac/coregraphics/include/CoreGraphics/CoreGraphics.h": "#pragma once\n",
    "src/app/a.cpp": '#include "src/app/a.h"\n#include "tests/support/h.h"\n',
    "simulated_mac/cycle/one.cpp": "int one() { return 1; }\n",
    "simulated_mac/cycle/two.cpp": "int two() { return 2; }\n",
    "base/extra.cpp": "int extra() { return 3; }\n",
    "base/extra2.cpp": "int extra2() { return 6; }\n",
    "src/app/m.cpp": "int m() { return 4; }\n",
    "shell/m.cpp": "int n() { return 5; }\n",
})
DIRTY["CMakeLists.txt"] = CLEAN["CMakeLists.txt"].replace(
    "add_library(fx_shell STATIC shell/s.cpp)", "add_library(fx_shell STATIC shell/s.cpp shell/webkit/x.cpp)") + """
add_library(fx_one STATIC simulated_mac/cycle/one.cpp)
add_library(fx_two STATIC simulated_mac/cycle/two.cpp)
target_link_libraries(fx_one PUBLIC fx_two)
target_link_libraries(fx_two PUBLIC fx_one)
target_link_libraries(fx_app PUBLIC fx_one)
add_library(fx_base_extra STATIC base/extra.cpp)
target_link_libraries(fx_base_extra PRIVATE fx_shell)
# Reaches fx_shell only through fx_base_extra: the violation is fx_base_extra's alone.
add_library(fx_base_extra2 STATIC base/extra2.cpp)
target_link_libraries(fx_base_extra2 PRIVATE fx_base_extra)
add_library(fx_mixed STATIC shell/m.cpp src/app/m.cpp)
"""
TLL_BASE_EXTRA = DIRTY["CMakeLists.txt"].splitlines().index("target_link_libraries(fx_base_extra PRIVATE fx_shell)") + 1

EXPECTED_DIRTY = {
    "base/b.cpp:3 includes shell/s.h: base may include only base",
    "shell/webkit/x.cpp:21 includes simulated_mac/coregraphics/stand_in.h: the shell may include only base and shell",
    "shell/s.cpp:2 includes simulated_mac/coregraphics/include/CoreGraphics/CoreGraphics.h: "
    "the shell may include only base and shell",
    "src/app/a.cpp:2 includes tests/support/h.h: only tests and benchmarks may include files of tests/ and bench/",
    "fx_one and fx_two depend on each other",
    f"fx_base_extra links fx_shell (CMakeLists.txt:{TLL_BASE_EXTRA}): base may link only base",
    "fx_mixed has sources in the application (src/app/m.cpp) and the shell (shell/m.cpp): "
    "a target's sources belong to one layer",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def configure(root, with_query=True):
    build = os.path.join(root, "build")
    if with_query:
        query = os.path.join(build, check_deps.QUERY)
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "w").close()
    command = [os.environ.get("CMAKE_COMMAND", "cmake"), "-S", root, "-B", build]
    if os.environ.get("CMAKE_GENERATOR"):
        command += ["-G", os.environ["CMAKE_GENERATOR"]]
    if os.environ.get("CMAKE_CXX_COMPILER"):
        command += [f"-DCMAKE_CXX_COMPILER={os.environ['CMAKE_CXX_COMPILER']}"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"configuring the fixture failed:\n{done.stdout}")
    return build


def run_check(source, build):
    done = subprocess.run([sys.executable, CHECK, "--source", source, "--build", build],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


class FixtureTrees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check_deps_test.")
        cls.clean = os.path.join(cls.scratch, "clean")
        cls.dirty = os.path.join(cls.scratch, "dirty")
        write_tree(cls.clean, CLEAN)
        # Anyone may leave a FIFO in the tree; reading it would never end.
        os.mkfifo(os.path.join(cls.clean, "src", "app", "pipe.h"))
        write_tree(cls.dirty, DIRTY)
        cls.clean_build = configure(cls.clean)
        cls.dirty_build = configure(cls.dirty)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_clean_tree_passes(self):
        rc, out, err = run_check(self.clean, self.clean_build)
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith("check_deps: ok"), out)

    def test_clean_tree_links_a_library_twice_without_a_cycle(self):
        # The case above must really reach the cycle finder: fx_sim twice in fx_test's link.
        targets, build = check_deps.load_targets(os.path.realpath(self.clean), os.path.realpath(self.clean_build))
        fx_test = next(t for t in targets.values() if t.name == "fx_test")
        self.assertGreater(sum("fx_sim" in item for item in fx_test.link_items), 1, fx_test.link_items)

    def test_each_violation_is_reported_once(self):
        rc, out, err = run_check(self.dirty, self.dirty_build)
        self.assertEqual(rc, 1)
        cycle = [line for line in out if line.startswith("link cycle: ")]
        self.assertEqual(len(cycle), 1, out)
        # Where CMake shows the cycle depends on the link lines it wrote; the pair is what matters.
        out = [line.split(" (repeated in the link of ")[0].replace("link cycle: ", "") for line in out]
        self.assertEqual(sorted(out), sorted(EXPECTED_DIRTY))
        self.assertEqual(len(out), len(EXPECTED_DIRTY))
        self.assertIn("7 violation(s)", err)

    def test_reply_problems_are_errors_that_say_what_to_do(self):
        def no_reply(reply):
            shutil.rmtree(reply)

        def garbage_index(reply):
            index = sorted(n for n in os.listdir(reply) if n.startswith("index-"))[-1]
            with open(os.path.join(reply, index), "w") as f:
                f.write("{" * 100000)

        def missing_target(reply):
            for name in os.listdir(reply):
                if name.startswith("target-fx_app-"):
                    os.remove(os.path.join(reply, name))

        def no_codemodel(reply):
            index = sorted(n for n in os.listdir(reply) if n.startswith("index-"))[-1]
            with open(os.path.join(reply, index), "w") as f:
                json.dump({"reply": {}}, f)

        def wrong_shape(reply):
            for name in os.listdir(reply):
                if name.startswith("target-fx_app-"):
                    with open(os.path.join(reply, name), "w") as f:
                        json.dump({"name": "fx_app", "sources": [{"path": 7}], "dependencies": "fx_shell"}, f)

        cases = [
            (no_reply, "has no file-API reply: create "),
            (wrong_shape, "is not what CMake writes"),
            (garbage_index, "is not valid JSON"),
            (missing_target, "cannot read target reply "),
            (no_codemodel, "has no codemodel-v2 reply: create "),
        ]
        for damage, text in cases:
            with self.subTest(damage.__name__):
                build = os.path.join(self.scratch, "broken-" + damage.__name__)
                shutil.copytree(self.clean_build, build, symlinks=True)
                damage(os.path.join(build, ".cmake", "api", "v1", "reply"))
                rc, out, err = run_check(self.clean, build)
                self.assertEqual((rc, out), (2, []))
                self.assertIn(text, err)
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_build_directory_of_another_tree_is_refused(self):
        rc, out, err = run_check(self.clean, self.dirty_build)
        self.assertEqual((rc, out), (2, []))
        self.assertIn("was configured from", err)


if __name__ == "__main__":
    unittest.main()
