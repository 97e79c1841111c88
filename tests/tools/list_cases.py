#!/usr/bin/env python3
"""Prints the cases of one unittest file, one "<class>.<method>" a line, as unittest.main would run
them when the file runs as a program. CMake calls it when it configures the build, so that each
case becomes a CTest test of its own (tests/tools/CMakeLists.txt)."""

import importlib.util
import os
import sys
import unittest


def main():
    sys.dont_write_bytecode = True  # nothing written into the source tree
    path = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    loader = unittest.TestLoader()
    for attr in sorted(dir(module)):
        obj = getattr(module, attr)
        if isinstance(obj, type) and issubclass(obj, unittest.TestCase):
            for method in loader.getTestCaseNames(obj):
                print(attr + "." + method)


if __name__ == "__main__":
    main()
