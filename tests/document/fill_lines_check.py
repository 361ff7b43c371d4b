#!/usr/bin/python3
"""Independent check of scan-line fills with shapely.

Reads cases from the file named by the first argument, coordinates in DAC
counts:
    case <id> <label>
    scan <x|y> <step>          fill lines run along x (or y), step counts apart
    ring <n> x y ...           a closed outline; rings combine even-odd
    lines <m> x0 y0 x1 y1 ...  the fill lines the engine marked
    end
and prints "ok <id> <worst>" or "bad <id> <label> <what>" per case, then
"done <count> <worst>".

Shapely gives the area the rings enclose. At every scan line marked, what
was marked must lie within the tolerance (second argument, counts) of the
area, cover the line's part of the area shrunk by as much, and not be
longer than the line's part of the area grown by as much (no line marked
twice). The marked lines are cut to whole counts, so the tolerance is
widened by the cut's own reach (the diagonal of one count). The scan lines
must be the step apart and reach across the area to within two steps of
its edges.
"""

import math
import sys

try:
    from shapely.geometry import LineString, MultiLineString, Point, Polygon
    from shapely.ops import unary_union
except ImportError:
    print("shapely missing")
    sys.exit(2)

CUT = math.sqrt(2.0)  # counts: how far cutting to whole counts moves a point
SLACK = 0.01  # counts of length left over by shapely's own arithmetic


def area_of(rings):
    area = None
    for ring in rings:
        p = Polygon(ring).buffer(0)
        area = p if area is None else area.symmetric_difference(p)
    return area


def check(scan, step, rings, lines, tol):
    if scan == "y":
        rings = [[(y, x) for x, y in r] for r in rings]
        lines = [(y0, x0, y1, x1) for x0, y0, x1, y1 in lines]
    area = area_of(rings)
    allowed = tol + CUT
    grown, shrunk = area.buffer(allowed), area.buffer(-allowed)
    minx, miny, maxx, maxy = area.bounds
    rows = {}
    for x0, y0, x1, y1 in lines:
        if abs(y0 - y1) > 0.5:
            return None, "line (%g %g)-(%g %g) is not along the scan" % (x0, y0, x1, y1)
        rows.setdefault(round(y0), []).append((min(x0, x1), max(x0, x1)))
    if not rows:
        return None, "no fill lines"
    ys = sorted(rows)
    # The first line is a step in from the area's edge; the polyline's last
    # stops up to a step before the last step.
    if ys[0] > miny + 2 * step + allowed or ys[-1] < maxy - 2 * step - allowed:
        return None, "lines %g to %g do not reach across %g to %g" % (ys[0], ys[-1], miny, maxy)
    if ys[0] < miny - allowed or ys[-1] > maxy + allowed:
        return None, "lines %g to %g reach beyond %g to %g" % (ys[0], ys[-1], miny, maxy)
    for a, b in zip(ys, ys[1:]):
        # Each line's place is cut to a whole count, toward zero.
        if abs((b - a) - step) > 2.0:
            return None, "scan lines %g and %g are not %g apart" % (a, b, step)
    worst = 0.0
    for y in ys:
        segs = rows[y]
        across = LineString([(minx - 10.0, y), (maxx + 10.0, y)])
        marked = unary_union(MultiLineString([[(a, y), (b, y)] for a, b in segs if b > a]))
        off = marked.difference(grown).length
        if off > SLACK:
            return None, "line at %g marks %.3f counts outside the area" % (y, off)
        inside = across.intersection(shrunk)
        missed = inside.difference(marked.buffer(allowed)).length if not inside.is_empty else 0.0
        if missed > SLACK:
            return None, "line at %g misses %.3f counts of the area" % (y, missed)
        extra = sum(b - a for a, b in segs) - across.intersection(grown).length
        if extra > SLACK:
            return None, "line at %g marks %.3f counts more than the area holds" % (y, extra)
        # How far the marked ends lie from the outline, for the report.
        for a, b in segs:
            for x in (a, b):
                worst = max(worst, area.boundary.distance(Point(x, y)))
    return worst, None


def main():
    path = sys.argv[1]
    tol = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    count = 0
    worst = 0.0
    case = None
    with open(path) as f:
        for raw in f:
            fields = raw.split()
            if not fields:
                continue
            tag = fields[0]
            if tag == "case":
                case = {"id": fields[1], "label": fields[2] if len(fields) > 2 else "", "rings": [], "lines": []}
            elif tag == "scan":
                case["scan"], case["step"] = fields[1], float(fields[2])
            elif tag == "ring":
                v = [float(x) for x in fields[2:]]
                case["rings"].append([(v[2 * i], v[2 * i + 1]) for i in range(int(fields[1]))])
            elif tag == "lines":
                v = [float(x) for x in fields[2:]]
                case["lines"] = [tuple(v[4 * i:4 * i + 4]) for i in range(int(fields[1]))]
            elif tag == "end":
                result, problem = check(case["scan"], case["step"], case["rings"], case["lines"], tol)
                if problem is None:
                    worst = max(worst, result)
                    print("ok %s %.3f" % (case["id"], result))
                else:
                    print("bad %s %s %s" % (case["id"], case["label"], problem))
                count += 1
    print("done %d %.3f" % (count, worst))


if __name__ == "__main__":
    main()
