"""The manual pages as man shows them: no markup left showing, no words run together, and what they
say of a command is what its --help says.

    manpages_test.py MAN_DIR CONFIG_PAGE BIN_DIR
"""
import os
import re
import subprocess
import sys
import unittest

MAN_DIR, CONFIG_PAGE, BIN_DIR = sys.argv[1:4]
del sys.argv[1:4]
PAGES = [os.path.join(MAN_DIR, name) for name in ("cvzuzi.1", "CVZuziSvc.8", "CVZuziUI.1")] + [CONFIG_PAGE]


def rendered(page):
    """The page as a reader sees it, its words one blank apart (no hyphenation, no justification)."""
    run = subprocess.run(["man", "--nh", "--nj", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                         env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8"), check=True)
    return " ".join(run.stdout.split())


class ManualPages(unittest.TestCase):
    def test_no_markup_shows_and_no_words_run_together(self):
        for page in PAGES:
            with self.subTest(page=os.path.basename(page)):
                text = rendered(page)
                shown = re.search(r"\S*`\S*", text)
                self.assertIsNone(shown, "a code span left as written: %s" % (shown and shown[0]))
                joined = re.search(r"\S*\)[:;,]?[a-z]\S*", text)
                self.assertIsNone(joined, "words run together after a parenthesis: %s" % (joined and joined[0]))

    def test_the_configuration_page_names_only_what_is_installed_and_says_what_is_written(self):
        text = rendered(CONFIG_PAGE)
        self.assertNotIn("tests/", text, "the suite's files are not installed")
        self.assertNotIn("only the values that differ from their defaults", text)
        self.assertIn("always writing the folders and the extension lists", text)

    def test_the_json_answers_are_documented_member_by_member(self):
        text = rendered(PAGES[0])
        self.assertIn('every failure has the one shape {"ok": false, "exit": code, "error": text}', text)
        for member in ("service", "connectedTo", "reachable", "running", "pause", "reason", "until", "missingKeys",
                       "detail", "version", "started", "documents", "bytes", "lastSuccess", "bandwidthLimit",
                       "bandwidthUntil", "waiting", "waitingNames", "uploads", "lastError", "nextAttempt", "msg",
                       "passed", "problems", "lines"):
            self.assertIn('"%s"' % member, text)

    def test_drop_says_alike_in_help_and_page_what_happens_to_a_folder(self):
        run = subprocess.run([os.path.join(BIN_DIR, "cvzuzi"), "drop", "--help"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        for where, text in (("--help", " ".join(run.stdout.split())), ("cvzuzi(1)", rendered(PAGES[0]))):
            with self.subTest(where=where):
                self.assertNotIn("sub-folders are not sent", text)
                self.assertRegex(text, r"sub-folder.{0,40}refuses the whole drop|refuses the whole drop")
                self.assertIn("tmp.zip", text, "a folder's name does not travel")
                self.assertIn("set_title.json", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
