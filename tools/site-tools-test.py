#!/usr/bin/env python3
"""Tests of the site tools on small hand-made sites.

    python3 tools/site-tools-test.py

site-check.py must fail on a console error, an uncaught exception, a
resource on another host and a broken link or anchor, and pass a clean
site; site-offline.py must point known CDN tags at local copies, refuse an
unknown one, and leave a valid favicon. The page contents script is run in
Chromium on a page whose own script reports a wrong table as a console
error, so the checker is its judge.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))
JQUERY = "/usr/share/javascript/jquery/jquery.min.js"  # Debian's libjs-jquery
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def page(head="", body=""):
    return f'<!DOCTYPE html>\n<html><head><meta charset="utf-8">{head}</head><body>{body}</body></html>\n'


def run(tool, *args):
    r = subprocess.run([sys.executable, os.path.join(TOOLS, tool), *args],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    return r.returncode, r.stdout


# A page of sections as the site's articles have them, the contents script,
# and a check of the table it builds: nesting, text without the anchor
# link, and every link landing on an element of the page.
TOC_PAGE = page(
    '<script src="../jquery.js"></script><script src="../toc.js"></script>',
    '<main>'
    '<div class="section level2"><h2 id="one">One<a class="anchor" href="#one"></a></h2>'
    '<div class="section level3"><h3 id="one-a">One A</h3></div>'
    '<div class="section level3"><h3>One B, no id</h3></div></div>'
    '<div class="section level2" id="two"><h2>Two</h2>'
    '<h4>Too deep</h4><h3 data-toc-skip>Skipped</h3></div>'
    '</main><aside><nav id="toc"><h2>On this page</h2></nav></aside>'
    '<script>$(function() {'
    ' Toc.init({$nav: $("#toc"), $scope: $("main h2, main h3, main h4, main h5, main h6")});'
    ' var got = $("#toc > ul > li").map(function() {'
    '   var $li = $(this);'
    '   return $li.children("a").text() + "[" + $li.find("ul a").map(function() {'
    '     return $(this).text(); }).get().join(",") + "]"; }).get().join(" ");'
    ' var want = "One[One A,One B, no id] Two[]";'
    ' if (got !== want) console.error("contents: got " + got);'
    ' $("#toc a").each(function() {'
    '   var id = $(this).attr("href").slice(1);'
    '   if (!document.getElementById(id)) console.error("contents: no element " + id); });'
    '});</script>')


DARK_DUMP = ("<pre>00000000  "
             + " ".join(f"<span style='color: #000000; background-color: #{c};'>0{i}</span>"
                        for i, c in enumerate(["00BBBB", "BBBB00", "00BB00", "BB00BB", "0000BB", "BB0000"]))
             + " <span style='color: #555555;'>00</span></pre>")


@unittest.skipUnless(CHROMIUM, "needs Chromium")
class CheckerTest(unittest.TestCase):
    def test_fails_on_each_kind_of_fault(self):
        with tempfile.TemporaryDirectory() as site:
            write(site, {
                "index.html": page(body='<script>console.error("boom")</script>'),
                "reference/index.html": page(
                    body='<a href="../nowhere.html">x</a><a href="../index.html#gone">y</a>'),
                "articles/formats.html": page(
                    '<script src="https://cdn.invalid/lib.js"></script>',
                    '<script>notDefined()</script>'),
                # console colours as fansi writes them: black on dark blue
                "reference/dk_annotate.html": page(body=DARK_DUMP),
                "reference/dk_hexdump.html": page(),
            })
            status, out = run("site-check.py", site, os.path.join(site, "shots"))
            self.assertEqual(status, 1, out)
            for want in ["index.html: console error: boom",
                         "reference/index.html: ../nowhere.html (no such file)",
                         "reference/index.html: ../index.html#gone (no such anchor)",
                         "articles/formats.html: failed to load",
                         "articles/formats.html: exception: ReferenceError: notDefined",
                         "reference/dk_annotate.html: unreadable coloured output: "
                         "rgb(0, 0, 0) on rgb(0, 0, 187)"]:
                self.assertIn(want, out)

    @unittest.skipUnless(os.path.exists(JQUERY), "needs libjs-jquery")
    def test_passes_a_clean_site_and_judges_the_contents_script(self):
        with tempfile.TemporaryDirectory() as site:
            write(site, {
                "index.html": page(body='<a href="reference/index.html#top">ref</a>'),
                "reference/index.html": page(body='<h1 id="top">Reference</h1>'),
                "articles/formats.html": TOC_PAGE,
                # the same colours, lightened by the site's stylesheet
                "reference/dk_annotate.html": page('<link rel="stylesheet" href="../extra.css">',
                                                   DARK_DUMP),
                "reference/dk_hexdump.html": page(),
            })
            shutil.copyfile(os.path.join(TOOLS, "..", "pkgdown", "extra.css"),
                            os.path.join(site, "extra.css"))
            shutil.copyfile(JQUERY, os.path.join(site, "jquery.js"))
            shutil.copyfile(os.path.join(TOOLS, "site-toc.js"), os.path.join(site, "toc.js"))
            with open(os.path.join(site, "favicon.ico"), "wb") as f:
                f.write(b"\0\0\1\0\0\0")
            status, out = run("site-check.py", site, os.path.join(site, "shots"))
            self.assertEqual(status, 0, out)
            self.assertIn("site check passed", out)
            self.assertTrue(os.path.getsize(os.path.join(site, "shots", "articles_formats.png")) > 0)


class OfflineTest(unittest.TestCase):
    TOC_URL = "https://cdn.jsdelivr.net/gh/afeld/bootstrap-toc@v1.0.1/dist/bootstrap-toc.min.js"

    def test_points_known_tags_at_local_copies(self):
        head = (f'<script src="{self.TOC_URL}" integrity="sha256-AAAA" crossorigin="anonymous"></script>'
                '<link rel="preconnect" href="https://fonts.example.org">'
                '<!--[if lt IE 9]>\n<script src="https://oss.example.com/respond.min.js"></script>\n<![endif]-->'
                '<script src="../pkgdown.js"></script>')
        with tempfile.TemporaryDirectory() as tmp:
            site, cache = os.path.join(tmp, "site"), os.path.join(tmp, "cache")
            write(site, {"index.html": page(head.replace("../", "")),
                         "articles/guide/page.html": page(head.replace("../", "../../"))})
            for _ in range(2):  # a second run finds nothing left to do
                status, out = run("site-offline.py", site, cache)
                self.assertEqual(status, 0, out)
                with open(os.path.join(site, "articles/guide/page.html"), encoding="utf-8") as f:
                    html = f.read()
                self.assertIn('<script src="../../deps/toc/site-toc.js"></script>', html)
                self.assertNotIn("integrity", html)
                self.assertNotIn("respond.min.js", html)
                self.assertIn('<script src="../../pkgdown.js">', html)
                self.assertIn('href="https://fonts.example.org"', html)  # not a script or stylesheet
                self.assertEqual(html.count('<link rel="icon" href="../../favicon.ico">'), 1)
            with open(os.path.join(site, "index.html"), encoding="utf-8") as f:
                html = f.read()
            self.assertIn('<script src="deps/toc/site-toc.js"></script>', html)
            self.assertIn('<link rel="icon" href="favicon.ico">', html)
            with open(os.path.join(TOOLS, "site-toc.js"), "rb") as a, \
                    open(os.path.join(site, "deps/toc/site-toc.js"), "rb") as b:
                self.assertEqual(a.read(), b.read())
            if shutil.which("file"):
                kind = subprocess.run(["file", "-b", os.path.join(site, "favicon.ico")],
                                      stdout=subprocess.PIPE, text=True).stdout
                self.assertIn("icon resource", kind)
                self.assertIn("PNG image data, 16 x 16", kind)

    def test_refuses_an_unknown_external_asset(self):
        cases = ['<script src="https://cdn.example.com/new.js"></script>',
                 '<link rel="stylesheet" href="//cdn.example.com/new.css">',
                 '<script src="https://cdnjs.cloudflare.com/ajax/libs/clipboard.js/9.9.9/clipboard.min.js"></script>']
        for tag in cases:
            with self.subTest(tag=tag), tempfile.TemporaryDirectory() as tmp:
                site = os.path.join(tmp, "site")
                write(site, {"news/index.html": page(tag)})
                status, out = run("site-offline.py", site, os.path.join(tmp, "cache"))
                self.assertEqual(status, 1, out)
                self.assertIn("news/index.html: no local copy known for", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
