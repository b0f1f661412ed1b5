#!/usr/bin/env python3
"""Makes a built pkgdown site work without a network.

    python3 tools/site-offline.py SITE_DIR CACHE_DIR

The template loads scripts and stylesheets from CDNs (and MathJax from a
file:// path). Each of those tags in every page of SITE_DIR is pointed at a
copy under SITE_DIR/deps/, taken from the npm registry (`npm pack` of the
same version, cached in CACHE_DIR) or from a Debian package; the page
contents plugin, published on neither, is replaced by tools/site-toc.js.
A favicon.ico is drawn and linked from every page. An external script or
stylesheet this table does not know stops the build, so a new template
cannot bring a CDN back unnoticed.
"""
import base64
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MATHJAX = "/usr/share/javascript/mathjax"  # Debian's libjs-mathjax

# URL pattern -> (source, directory under deps/, files or trees to copy,
# path of the tag's file inside that directory). A source is "npm:SPEC",
# "debian:DIR" (with the Debian package to name when it is missing), or
# "tools:FILE".
ASSETS = [
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/font-awesome/5\.12\.1/css/(all|v4-shims)\.min\.css$",
     "npm:@fortawesome/fontawesome-free@5.12.1", "font-awesome-5.12.1",
     ["css", "webfonts"], r"css/\1.min.css"),
    (r"^https://cdn\.jsdelivr\.net/gh/afeld/bootstrap-toc@v1\.0\.1/dist/bootstrap-toc\.min\.js$",
     "tools:site-toc.js", "toc", ["site-toc.js"], "site-toc.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/headroom/0\.11\.0/(headroom|jQuery\.headroom)\.min\.js$",
     "npm:headroom.js@0.11.0", "headroom-0.11.0",
     ["dist/headroom.min.js", "dist/jQuery.headroom.min.js"], r"dist/\1.min.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/clipboard\.js/2\.0\.6/clipboard\.min\.js$",
     "npm:clipboard@2.0.6", "clipboard-2.0.6", ["dist/clipboard.min.js"], "dist/clipboard.min.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/fuse\.js/6\.4\.6/fuse\.js$",
     "npm:fuse.js@6.4.6", "fuse-6.4.6", ["dist/fuse.js"], "dist/fuse.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/autocomplete\.js/0\.38\.0/autocomplete\.jquery\.min\.js$",
     "npm:autocomplete.js@0.38.0", "autocomplete-0.38.0",
     ["dist/autocomplete.jquery.min.js"], "dist/autocomplete.jquery.min.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/mark\.js/8\.11\.1/mark\.min\.js$",
     "npm:mark.js@8.11.1", "mark-8.11.1", ["dist/mark.min.js"], "dist/mark.min.js"),
    # MathJax.js and its configuration must come from one release: both
    # from Debian's copy, which the Debian build of pkgdown already names.
    (r"^file:///usr/share/javascript/mathjax/MathJax\.js$",
     "debian:" + MATHJAX + ":libjs-mathjax", "mathjax",
     ["MathJax.js", "config/TeX-AMS-MML_HTMLorMML.js", "extensions", "jax", "fonts", "localization"],
     "MathJax.js"),
    (r"^https://cdnjs\.cloudflare\.com/ajax/libs/mathjax/2\.7\.\d+/config/TeX-AMS-MML_HTMLorMML\.js$",
     "debian:" + MATHJAX + ":libjs-mathjax", "mathjax",
     ["MathJax.js", "config/TeX-AMS-MML_HTMLorMML.js", "extensions", "jax", "fonts", "localization"],
     "config/TeX-AMS-MML_HTMLorMML.js"),
]

TAG = re.compile(r"<(script|link)\b[^>]*>", re.I)
ATTR = re.compile(r"""\s(src|href|rel|integrity|crossorigin)\s*=\s*("[^"]*"|'[^']*')""", re.I)
# Conditional comments are read by Internet Explorer 9 and older alone.
OLD_IE = re.compile(r"<!--\[if lt IE 9\]>.*?<!\[endif\]-->\s*", re.S)


def fail(msg):
    print("site-offline:", msg, file=sys.stderr)
    sys.exit(1)


def npm_package(spec, cache):
    """The unpacked `package/` directory of an npm tarball, fetched once."""
    name = spec.rsplit("@", 1)[0].lstrip("@").replace("/", "-")
    version = spec.rsplit("@", 1)[1]
    tgz = os.path.join(cache, f"{name}-{version}.tgz")
    root = os.path.join(cache, f"{name}-{version}")
    if not os.path.isdir(root):
        if not os.path.exists(tgz):
            if not shutil.which("npm"):
                fail(f"needs npm to fetch {spec} (Debian: apt-get install npm)")
            print(f"site-offline: fetching {spec} from the npm registry")
            # npm's own download cache goes under CACHE_DIR too, not ~/.npm.
            env = dict(os.environ, npm_config_cache=os.path.join(cache, "npm"))
            r = subprocess.run(["npm", "pack", spec, "--silent", "--pack-destination", cache],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            if r.returncode != 0 or not os.path.exists(tgz):
                fail(f"npm pack {spec} failed:\n{r.stderr.strip()}")
        tmp = root + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        with tarfile.open(tgz) as t:
            members = [m for m in t.getmembers()
                       if m.isfile() or m.isdir()]  # no links out of the cache
            for m in members:
                if m.name.startswith("/") or ".." in m.name.split("/"):
                    fail(f"{tgz}: unsafe path {m.name}")
            t.extractall(tmp, members=members)
        os.rename(os.path.join(tmp, "package"), root)
        shutil.rmtree(tmp)
    return root


def source_dir(source, cache):
    kind, _, rest = source.partition(":")
    if kind == "npm":
        return npm_package(rest, cache)
    if kind == "tools":
        return HERE
    path, _, package = rest.rpartition(":")
    if not os.path.isdir(path):
        fail(f"needs {path} (Debian: apt-get install {package})")
    return path


def install(asset, site, cache, done):
    source, dest, items = asset[1], asset[2], asset[3]
    if dest in done:
        return
    src = source_dir(source, cache)
    out = os.path.join(site, "deps", dest)
    shutil.rmtree(out, ignore_errors=True)
    for item in items:
        s, d = os.path.join(src, item), os.path.join(out, item)
        os.makedirs(os.path.dirname(d), exist_ok=True)
        if os.path.isdir(s):
            shutil.copytree(s, d)  # Debian's font files are symlinks: copies follow them
        elif os.path.exists(s):
            shutil.copyfile(s, d)
        else:
            fail(f"{source} has no {item}")
    done.add(dest)


def matches_integrity(path, integrity):
    algo, _, want = integrity.partition("-")
    if algo not in ("sha256", "sha384", "sha512"):
        return False
    with open(path, "rb") as f:
        return base64.b64encode(hashlib.new(algo, f.read()).digest()).decode() == want


def favicon():
    """A 16x16 icon (bits of a byte, dark on the template's blue) as an ICO
    holding one PNG."""
    blue, dark, light = (0x0d, 0x6e, 0xfd), (0x10, 0x1e, 0x3c), (0xff, 0xff, 0xff)
    byte = 0b10110010
    rows = []
    for y in range(16):
        row = bytearray([0])  # filter type: none
        for x in range(16):
            c = blue
            if 2 <= y <= 13 and 1 <= x <= 14 and (x - 1) % 7 < 6:
                bit = (byte >> (7 - ((y - 2) // 3 * 2 + (x - 1) // 7))) & 1
                c = light if bit else dark
            row += bytes(c)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png), 22) + png


def rewrite(page, site, cache, done, notes):
    with open(page, encoding="utf-8") as f:
        html = f.read()
    html = OLD_IE.sub("", html)
    root = os.path.relpath(site, os.path.dirname(page)).replace(os.sep, "/") + "/"
    root = "" if root == "./" else root
    unknown = []

    def local(m):
        tag = m.group(0)
        attrs = {k.lower(): v[1:-1] for k, v in ATTR.findall(tag)}
        url = attrs.get("src") if m.group(1).lower() == "script" else attrs.get("href")
        if not url or (m.group(1).lower() == "link" and attrs.get("rel", "").lower() != "stylesheet"):
            return tag
        if not re.match(r"^([a-z][a-z0-9+.-]*:|//)", url, re.I):
            return tag  # already relative to the site
        for asset in ASSETS:
            hit = re.match(asset[0], url)
            if hit:
                install(asset, site, cache, done)
                rel = hit.expand(asset[4])
                path = os.path.join(site, "deps", asset[2], rel)
                if "integrity" in attrs and not asset[1].startswith("tools:") and url not in notes \
                        and not matches_integrity(path, attrs["integrity"]):
                    notes[url] = f"deps/{asset[2]}/{rel} is not byte-identical to {url}"
                # A local file needs no integrity check, and `crossorigin`
                # would make a page opened from file:// refuse it.
                tag = re.sub(r"""\s(integrity|crossorigin)\s*=\s*("[^"]*"|'[^']*')""", "", tag)
                return tag.replace(url, f"{root}deps/{asset[2]}/{rel}")
        unknown.append(url)
        return tag

    html = TAG.sub(local, html)
    if unknown:
        fail(f"{os.path.relpath(page, site)}: no local copy known for " + ", ".join(unknown))
    if not re.search(r"""<link\b[^>]*\brel\s*=\s*["']?(shortcut )?icon\b""", html, re.I):
        html = re.sub(r"(<meta charset[^>]*>)", rf'\1\n<link rel="icon" href="{root}favicon.ico">',
                      html, count=1, flags=re.I)
    with open(page, "w", encoding="utf-8") as f:
        f.write(html)


def main():
    site, cache = sys.argv[1], sys.argv[2]
    os.makedirs(cache, exist_ok=True)
    done, notes, pages = set(), {}, 0
    for top, _, files in os.walk(site):
        for name in files:
            if name.endswith(".html"):
                rewrite(os.path.join(top, name), site, cache, done, notes)
                pages += 1
    with open(os.path.join(site, "favicon.ico"), "wb") as f:
        f.write(favicon())
    for note in sorted(notes.values()):
        print("site-offline: note:", note)
    print(f"site-offline: {pages} pages use local copies of {len(done)} libraries under deps/")


if __name__ == "__main__":
    main()
