#!/usr/bin/python3
"""Independent check of banner-window clipping with shapely.

Reads cases from the file named by the first argument, five lines each,
coordinates in DAC counts unless said otherwise:
    case <id> <label>
    band <minx> <miny> <maxx> <maxy>          the band of the banner step
    exact line <x0> <y0> <x1> <y1>            the stroke as drawn, or
    exact arc <cx> <cy> <aa> <bb> <phi> <start> <end> <full> <kx> <ky>
                                              (inches and degrees as in the arc
                                              block; kx, ky counts per inch)
    stroke <n> x y ...                        the stroke as the engine marks it unclipped
    marked <m> x0 y0 x1 y1 ...                the segments the engine marked clipped
and prints "ok <id> <excess>" or "bad <id> <label> <what>" per case, then
"done <count> <worst excess>".

Shapely clips the exact stroke to the band. The marked segments must agree
with that clip within the tolerance (second argument, counts) beyond the
generator's own deviation from the exact stroke, measured on the unclipped
stroke: every marked point lies that close to the stroke's part in the band
grown by as much, and every point of the stroke's part in the band shrunk
by as much lies that close to what was marked. Along the band's boundary
either is right.
"""

import math
import sys

try:
    import numpy as np
    from shapely.geometry import LineString, MultiLineString, box
except ImportError:
    print("shapely missing")
    sys.exit(2)

SAMPLE_STEP = 4.0  # counts between the points a distance is measured from
NEAR = 64.0  # counts: segments farther from a group of points are not looked at


def lines_of(geom):
    if geom.is_empty:
        return []
    if geom.geom_type == "LineString":
        return [geom]
    if hasattr(geom, "geoms"):
        out = []
        for g in geom.geoms:
            out.extend(lines_of(g))
        return out
    return []


def segments_of(lines):
    segs = []
    for line in lines:
        c = np.asarray(line.coords)
        if len(c) >= 2:
            segs.append(np.hstack([c[:-1], c[1:]]))
    return np.vstack(segs) if segs else np.zeros((0, 4))


def sample(segs):
    """Points along the segments, in order, at most SAMPLE_STEP apart, ends included."""
    if len(segs) == 0:
        return np.zeros((0, 2))
    a = segs[:, 0:2]
    d = segs[:, 2:4] - a
    n = np.maximum(1, (np.hypot(d[:, 0], d[:, 1]) / SAMPLE_STEP).astype(int))
    owner = np.repeat(np.arange(len(segs)), n + 1)
    first = np.repeat(np.cumsum(n + 1) - (n + 1), n + 1)
    t = (np.arange(len(owner)) - first) / n[owner]
    return a[owner] + t[:, None] * d[owner]


def worst_distance(points, segs):
    """Largest distance from the points to the nearest of the segments;
    distances beyond NEAR are only known to be beyond it."""
    if len(points) == 0:
        return 0.0
    if len(segs) == 0:
        return math.inf
    lo = np.minimum(segs[:, 0:2], segs[:, 2:4])
    hi = np.maximum(segs[:, 0:2], segs[:, 2:4])
    worst = 0.0
    for chunk in range(0, len(points), 256):
        p = points[chunk:chunk + 256]
        near = np.all((lo <= p.max(axis=0) + NEAR) & (hi >= p.min(axis=0) - NEAR), axis=1)
        if not near.any():
            return math.inf
        a = segs[near, 0:2]
        d = segs[near, 2:4] - a
        dd = np.maximum((d * d).sum(axis=1), 1e-12)
        q = p[:, None, :]
        t = np.clip(((q - a) * d).sum(axis=2) / dd, 0.0, 1.0)
        dist = np.sqrt(((q - (a + t[:, :, None] * d)) ** 2).sum(axis=2)).min(axis=1)
        worst = max(worst, float(dist.max()))
    return worst


def exact_stroke(fields):
    kind = fields[0]
    v = [float(x) for x in fields[1:]]
    if kind == "line":
        return [(v[0], v[1]), (v[2], v[3])]
    cx, cy, aa, bb, phi, start, end, full, kx, ky = v
    clockwise = aa < 0
    if full:
        sweep = 360.0
    else:
        sweep = (start - end if clockwise else end - start) % 360.0
        if sweep == 0.0:
            sweep = 360.0
    r1, r2 = abs(aa), bb
    pts = []
    n = max(8, int(sweep * 4))
    ph = math.radians(phi)
    for i in range(n + 1):
        angle = start + (-1 if clockwise else 1) * sweep * i / n
        t = math.radians(angle - phi)
        x = cx + r1 * math.cos(t) * math.cos(ph) - r2 * math.sin(t) * math.sin(ph)
        y = cy - (r1 * math.cos(t) * math.sin(ph) + r2 * math.sin(t) * math.cos(ph))
        pts.append((x * kx, -y * ky))
    return pts


def check(band, exact, stroke, marked, tol):
    exact_line = LineString(exact)
    exact_segs = segments_of([exact_line])
    stroke_segs = segments_of([LineString(stroke)]) if len(stroke) >= 2 else np.zeros((0, 4))
    # The generator's own error, both ways.
    deviation = max(worst_distance(sample(stroke_segs), exact_segs), worst_distance(sample(exact_segs), stroke_segs))
    if not math.isfinite(deviation):
        return None, "no stroke"
    allowed = tol + deviation
    rect = box(*band)
    wide = segments_of(lines_of(exact_line.intersection(rect.buffer(allowed, join_style=2))))
    narrow_rect = rect.buffer(-allowed, join_style=2)
    narrow = segments_of(lines_of(exact_line.intersection(narrow_rect))) if not narrow_rect.is_empty else []
    marked_segs = np.array(marked, dtype=float).reshape(-1, 4)
    off = worst_distance(sample(marked_segs), wide)
    if off > allowed:
        return None, "marked %.3f counts off the band's part (generator %.3f)" % (off, deviation)
    missed = worst_distance(sample(narrow), marked_segs) if len(narrow) else 0.0
    if missed > allowed:
        return None, "band's part missed by %.3f counts (generator %.3f)" % (missed, deviation)
    return max(off, missed) - deviation, None


def numbers(line, tag):
    fields = line.split()
    if not fields or fields[0] != tag:
        raise ValueError("expected %s, got %r" % (tag, line[:40]))
    return fields[1:]


def main():
    path = sys.argv[1]
    tol = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    count = 0
    worst = 0.0
    for k in range(0, len(lines), 5):
        head = lines[k].split()
        case_id, label = head[1], head[2] if len(head) > 2 else ""
        band = [float(v) for v in numbers(lines[k + 1], "band")]
        exact = exact_stroke(numbers(lines[k + 2], "exact"))
        s = [float(v) for v in numbers(lines[k + 3], "stroke")]
        m = [float(v) for v in numbers(lines[k + 4], "marked")]
        stroke = [(s[1 + 2 * i], s[2 + 2 * i]) for i in range(int(s[0]))]
        marked = [m[1 + 4 * i:5 + 4 * i] for i in range(int(m[0]))]
        excess, problem = check(band, exact, stroke, marked, tol)
        if problem is None:
            worst = max(worst, excess)
            print("ok %s %.3f" % (case_id, excess))
        else:
            print("bad %s %s %s" % (case_id, label, problem))
        count += 1
    print("done %d %.3f" % (count, worst))


if __name__ == "__main__":
    main()
