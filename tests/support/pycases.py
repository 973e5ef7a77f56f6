"""Python test cases for CTest.

`pycases.py --list MODULE` prints the ids of the module's cases, one a line;
`pycases.py ID...` runs the cases or modules named and exits with 77 when
any of them was skipped, so that CTest shows a case that could not run on
this machine as not run rather than as passed. The suites import their
shared helpers (harness.py, beside this file) from here.
"""
import os
import sys
import unittest

SKIPPED = 77


def case_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from case_ids(test)
        elif isinstance(test, unittest.loader._FailedTest):
            raise SystemExit("cannot load %s" % test.id())
        else:
            yield test.id()


def main(args):
    sys.path.insert(0, os.getcwd())  # the suite's folder, as with python -m unittest
    sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))  # harness.py
    loader = unittest.defaultTestLoader
    if args[:1] == ["--list"]:
        for module in args[1:]:
            for case in case_ids(loader.loadTestsFromName(module)):
                print(case)
        return 0
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(loader.loadTestsFromNames(args))
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
