#!/usr/bin/env bash
# The sandbox's image list covers every image reference the carried component values and the
# browser catalogue name by default, so that an install against the sandbox finds all its images.
# Reads the carried files only; needs no running sandbox.
set -uo pipefail
templates=$KIV_SOURCE_DIR/assets/templates
list=$KIV_SOURCE_DIR/sandbox/images.list

missing=$(python3 - "$templates" "$list" <<'PY'
import glob, os, re, sys
templates, listing = sys.argv[1], sys.argv[2]
wanted = set()
for path in sorted(glob.glob(os.path.join(templates, "values_*"))):
    lines = open(path).read().splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*)image:\s*$", line)
        if not m:
            continue
        indent, fields = len(m.group(1)), {}
        for child in lines[i + 1:]:
            if child.strip() and len(child) - len(child.lstrip()) <= indent:
                break
            c = re.match(r"^\s*(name|tag):\s*(.*?)\s*$", child)
            if c:
                fields[c.group(1)] = c.group(2).strip("\"'")
        if "name" in fields and "tag" in fields:
            wanted.add("%s:%s (%s)" % (fields["name"], fields["tag"], os.path.basename(path)))
browsers = os.path.join(templates, "browsers.json")
if os.path.exists(browsers):
    for ref in re.findall(r'"\{\{\s*\.cfg\.kiv\.registry\s*\}\}/([^"]+)"', open(browsers).read()):
        wanted.add("%s (browsers.json)" % ref)
listed = {re.sub(r"#.*", "", l).strip() for l in open(listing)} - {""}
if not wanted:
    print("no image reference found in %s" % templates)
for w in sorted(wanted):
    if w.split(" ")[0] not in listed:
        print(w)
PY
)
if [ -n "$missing" ]; then
  echo "FAIL: references missing from sandbox/images.list:"
  echo "$missing"
  exit 1
fi
echo "all default image references are in sandbox/images.list"
