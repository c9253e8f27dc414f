#!/usr/bin/env python3
"""The folders' layering: every #include "app/X/..." (or "cmd/...") of a file below the areas in
ORDER must name a folder below its own, and the graph of folders must have no cycle.
Run from the source tree's root, or with KIV_SOURCE_DIR naming it."""
import os, re, sys, collections
os.chdir(os.environ.get('KIV_SOURCE_DIR', '.'))
# bottom first; folders on one line are peers that must not include each other
ORDER = [
    ['build', 'interrupt', 'backoff'],
    ['log'],
    ['text'],
    ['host'],
    ['config'],
]
def folder(path):
    p = path.split('/')
    if p[0] == 'src' and len(p) > 2 and p[1] == 'app':
        return p[2]
    if p[0] == 'src' and len(p) > 2:
        return p[1]
    return None
edges = collections.defaultdict(set)
where = collections.defaultdict(list)
for root, _, files in os.walk('src'):
    for f in files:
        if not f.endswith(('.h', '.cpp')):
            continue
        path = os.path.join(root, f)
        src = folder(path)
        if src is None:
            continue
        for n, line in enumerate(open(path), 1):
            m = re.match(r'#include "(?:app/)?([a-z_]+)/', line)
            if not m:
                continue
            dst = m.group(1)
            if dst != src:
                edges[src].add(dst)
                where[(src, dst)].append('%s:%d' % (path, n))
rank = {}
for i, level in enumerate(ORDER):
    for name in level:
        rank[name] = i
top = len(ORDER)
bad = 0
for src, dsts in sorted(edges.items()):
    for dst in sorted(dsts):
        rs, rd = rank.get(src, top), rank.get(dst, top)
        if src in rank and (dst not in rank or rd >= rs):
            print('upward or sideways: %s -> %s (%s)' % (src, dst, ', '.join(where[(src, dst)][:3])))
            bad += 1
# cycles among all folders
state = {}
def visit(n, stack):
    state[n] = 1
    for d in sorted(edges.get(n, ())):
        if state.get(d) == 1:
            print('cycle: ' + ' -> '.join(stack[stack.index(d):] + [d]) if d in stack else d)
            return False
        if state.get(d) is None and not visit(d, stack + [d]):
            return False
    state[n] = 2
    return True
nodes = set(edges) | {d for ds in edges.values() for d in ds}
for n in sorted(nodes):
    if state.get(n) is None and not visit(n, [n]):
        bad += 1
        break
# a topological order of the rest, for the notes
order, seen = [], set()
def topo(n):
    if n in seen: return
    seen.add(n)
    for d in sorted(edges.get(n, ())): topo(d)
    order.append(n)
for n in sorted(nodes): topo(n)
print('order, bottom first:', ' < '.join(order))
print('FAIL' if bad else 'OK')
sys.exit(1 if bad else 0)
