#!/usr/bin/env python3
"""The link checker of the guides on pages made for each case: that it finds
what is broken, and takes what holds."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402


class AnchorRule(unittest.TestCase):
    def test_headings_of_the_guides(self):
        cases = [
            ("Exit status", "exit-status"),
            ("`zurhost --gui`: the windowed host", "zurhost---gui-the-windowed-host"),
            ("Store and forward: `STOREFORWARD`", "store-and-forward-storeforward"),
            ("The settings file KESTO.ini", "the-settings-file-kestoini"),
            ("Keepalive for the data source (psqlODBC)", "keepalive-for-the-data-source-psqlodbc"),
            ("A [linked](x.md) *word*", "a-linked-word"),
            ("数据库参数设置…", "数据库参数设置"),
            ("snake_case and 2 numbers", "snake_case-and-2-numbers"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(check_links.anchor_of(heading), anchor)


class Pages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        os.mkdir(os.path.join(self.root, "docs"))
        self.write("docs/guide.md", "# Guide\n\n## Part one\n\n## Part one\n\n"
                   "```\n## Not a heading\n```\n")
        self.write("docs/picture.png", "")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def broken(self, readme):
        self.write("README.md", "# Top\n\n" + readme + "\n")
        return check_links.check(self.root)

    def test_links_that_hold(self):
        count, broken = self.broken(
            "[a](docs/guide.md) [b](docs/guide.md#part-one) [c](docs/guide.md#part-one-1) "
            "[d](#top) ![e](docs/picture.png) [f](https://example.invalid/x) "
            "`[g](in/code.md)`")
        self.assertEqual(broken, [])
        self.assertEqual(count, 5)

    def test_links_that_are_broken(self):
        cases = [
            ("[x](docs/missing.md)", "no file docs/missing.md"),
            ("[x](docs/guide.md#part-two)", "no heading with the anchor #part-two"),
            ("[x](docs/guide.md#part-one-2)", "no heading with the anchor #part-one-2"),
            ("[x](docs/guide.md#not-a-heading)", "no heading with the anchor #not-a-heading"),
            ("[x](#nowhere)", "no heading with the anchor #nowhere in README.md"),
            ("![x](docs/picture.jpg)", "no file docs/picture.jpg"),
            ("[x](docs/picture.png#top)", "not Markdown"),
        ]
        for link, why in cases:
            with self.subTest(link=link):
                count, broken = self.broken(link)
                self.assertEqual(count, 1)
                self.assertEqual(len(broken), 1, broken)
                self.assertIn(why, broken[0])
                self.assertTrue(broken[0].startswith("README.md:3: "), broken[0])

    def test_links_of_a_guide_are_taken_from_its_folder(self):
        self.write("docs/other.md", "# Other\n\n[up](../README.md#top) [side](guide.md) "
                   "[wrong](docs/guide.md)\n")
        _, broken = self.broken("")
        self.assertEqual(len(broken), 1, broken)
        self.assertIn("docs/other.md:3: docs/guide.md: no file docs/docs/guide.md", broken[0])


if __name__ == "__main__":
    unittest.main()
